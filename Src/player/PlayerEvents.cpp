#include "PlayerEvents.h"

#include "FFBasePlay.h"
#include "FFLogWorker.h"
#include "SDLLoader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <pthread.h>

// ---------------------------------------------------------------------------
// Event queue

void TEventQueue::Push(const SDL_Event& Event)
{
  {
    std::lock_guard L(FLock);
    FRing[FWrite] = Event;
    FWrite = (FWrite + 1) % Capacity;
    if (FWrite == FRead)
      FRead = (FRead + 1) % Capacity; // full: the oldest goes
  }
  FCond.notify_all();
}

bool TEventQueue::PopLocked(SDL_Event& Event)
{
  if (FRead == FWrite)
    return false;
  Event = FRing[FRead];
  FRing[FRead] = SDL_Event{};
  FRead = (FRead + 1) % Capacity;
  return true;
}

bool TEventQueue::Pop(SDL_Event& Event)
{
  std::lock_guard L(FLock);
  return PopLocked(Event);
}

bool TEventQueue::WaitPop(SDL_Event& Event, int64_t TimeoutMicroseconds)
{
  std::unique_lock L(FLock);
  const uint64_t Wakes = FWakes;
  if (TimeoutMicroseconds > 0)
    FCond.wait_for(L, std::chrono::microseconds(TimeoutMicroseconds),
                   [&] { return FRead != FWrite || FWakes != Wakes; });
  return PopLocked(Event);
}

void TEventQueue::Wake()
{
  {
    std::lock_guard L(FLock);
    ++FWakes;
  }
  FCond.notify_all();
}

void TEventQueue::Clear()
{
  std::lock_guard L(FLock);
  FRead = FWrite = 0;
  FRing.fill(SDL_Event{});
}

int TEventQueue::Count()
{
  std::lock_guard L(FLock);
  return (FWrite - FRead + Capacity) % Capacity;
}

// ---------------------------------------------------------------------------
// Notice ring

void TNoticeRing::PushNotice(const TPlayerNotice& Notice)
{
  std::lock_guard L(FLock);
  const int Newest = (FWrite + Capacity - 1) % Capacity;
  if (FRead == FWrite || FRing[Newest].Kind != Notice.Kind) {
    FWrite = (FWrite + 1) % Capacity;
    if (FWrite == FRead)
      FRead = (FRead + 1) % Capacity;
  }
  FRing[(FWrite + Capacity - 1) % Capacity] = Notice;
  FNotEmpty.SetEvent();
}

bool TNoticeRing::PopNotice(TPlayerNotice& Notice)
{
  std::lock_guard L(FLock);
  if (FRead == FWrite) {
    // Set by a clear with nothing in the ring: left set, the event thread
    // would find it set again at once and spin until the next notice.
    FNotEmpty.ResetEvent();
    Notice = TPlayerNotice{};
    return true;
  }
  Notice = FRing[FRead];
  FRing[FRead] = TPlayerNotice{};
  FRead = (FRead + 1) % Capacity;
  if (FRead == FWrite)
    FNotEmpty.ResetEvent();
  return true;
}

void TNoticeRing::ClearNotices()
{
  std::lock_guard L(FLock);
  FRead = FWrite = 0;
  FRing.fill(TPlayerNotice{});
  FNotEmpty.SetEvent();
}

// ---------------------------------------------------------------------------
// Owned threads

void TOwnedThread::Start(std::function<void()> Body, const char* Name)
{
  Join();
  FDone = false;
  FThread = std::thread([this, Body = std::move(Body), ThreadName = std::string(Name)] {
    pthread_setname_np(pthread_self(), ThreadName.substr(0, 15).c_str());
    try {
      Body();
    } catch (...) {
    }
    FDone = true;
    // A main thread joining it waits with pumping: it need not sleep out its slice.
    WakePumpingWaits();
  });
}

void TOwnedThread::Join()
{
  if (!FThread.joinable())
    return;
  if (IsCurrent()) {
    // A thread cannot join itself; its owner joins it later.
    return;
  }
  // The thread may wait for the main thread: keep the queue going.
  if (IsMainThread())
    WaitWithPumping([this] { return FDone.load(); });
  FThread.join();
}

// ---------------------------------------------------------------------------
// Player list

TPlayerList& TPlayerList::Instance()
{
  static TPlayerList* List = new TPlayerList;
  return *List;
}

void TPlayerList::Add(TFFBasePlayer* Player)
{
  std::lock_guard L(FLock);
  FPlayers.push_back(Player);
}

void TPlayerList::Remove(TFFBasePlayer* Player)
{
  std::lock_guard L(FLock);
  FPlayers.erase(std::remove(FPlayers.begin(), FPlayers.end(), Player), FPlayers.end());
}

int TPlayerList::Count()
{
  std::lock_guard L(FLock);
  return static_cast<int>(FPlayers.size());
}

void TPlayerList::SdlEventDispatch(const SDL_Event& Event)
{
  std::lock_guard L(FLock);
  for (TFFBasePlayer* Player : FPlayers) {
    if (Event.type == SDL_WINDOWEVENT) {
      if ((Event.window.event == SDL_WINDOWEVENT_RESIZED || Event.window.event == SDL_WINDOWEVENT_EXPOSED) &&
          Player->SdlWindowID != 0 && Event.window.windowID == Player->SdlWindowID)
        Player->EventQueue().Push(Event);
    } else if (Event.type == SDL_QUIT) {
      Player->RequestClose(Player->StreamState());
    }
  }
}

// ---------------------------------------------------------------------------
// The shared SDL event thread

namespace {

struct TSdlEventThread {
  std::mutex Lock; // start and stop
  std::thread Thread;
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Running{false};
  // Wakes the idle thread: SDL queued an event, or the thread is to stop.
  std::mutex WakeLock;
  std::condition_variable Wake;
  bool Queued = false;
};

TSdlEventThread& SdlEvents()
{
  static TSdlEventThread* T = new TSdlEventThread;
  return *T;
}

// SDL calls its event watchers just before it queues an event, on the
// queuing thread.
int SDLCALL EventQueued(void*, SDL_Event*)
{
  TSdlEventThread& T = SdlEvents();
  {
    std::lock_guard L(T.WakeLock);
    T.Queued = true;
  }
  T.Wake.notify_one();
  return 1;
}

// Until an event is queued or the thread is to stop. The X11 driver reads
// its connection only when pumped, so the wait has a short limit.
void WaitForEvents(TSdlEventThread& T, bool JustWoken)
{
  // A watcher runs just before its event is queued: look again soon.
  const auto Limit = std::chrono::milliseconds(JustWoken ? 1 : 10);
  std::unique_lock L(T.WakeLock);
  T.Wake.wait_for(L, Limit, [&T] { return T.Queued || T.Terminated || ApplicationTerminating; });
}

void SdlEventThreadBody()
{
  TSdlEventThread& T = SdlEvents();
  sdl::SDL_AddEventWatch(EventQueued, nullptr);
  bool JustWoken = false;
  while (!ApplicationTerminating && !T.Terminated) {
    {
      std::lock_guard L(T.WakeLock);
      JustWoken = std::exchange(T.Queued, false);
    }
    SDL_Event Event;
    int Got;
    {
      // Pumping walks SDL's window list: no window may come or go meanwhile.
      std::lock_guard W(SDLLoader().WindowLock());
      sdl::SDL_PumpEvents();
      if (ApplicationTerminating || T.Terminated)
        break;
      Got = sdl::SDL_PeepEvents(&Event, 1, SDL_GETEVENT, 0, 0xFFFF);
    }
    if (ApplicationTerminating || T.Terminated)
      break;
    if (Got < 0) {
      SDL_Event Quit{};
      Quit.type = SDL_QUIT;
      TPlayerList::Instance().SdlEventDispatch(Quit);
      const char* Text = sdl::SDL_GetError();
      AVLogFmtAsync(nullptr, AV_LOG_INFO, "SDL_PeepEvents(): %s\n", Text ? Text : "");
      break;
    }
    if (Got == 0) {
      WaitForEvents(T, JustWoken);
      continue;
    }
    if (Event.type == SDL_QUIT) {
      TPlayerList::Instance().SdlEventDispatch(Event);
      break;
    }
    if (Event.type == SDL_WINDOWEVENT &&
        (Event.window.event == SDL_WINDOWEVENT_RESIZED || Event.window.event == SDL_WINDOWEVENT_EXPOSED))
      TPlayerList::Instance().SdlEventDispatch(Event);
  }
  sdl::SDL_DelEventWatch(EventQueued, nullptr);
  if (sdl::SDL_TLSCleanup)
    sdl::SDL_TLSCleanup();
  T.Running = false;
}

} // namespace

void StartSdlEventThread()
{
  // Not under our lock: SDL's quit takes its own lock and then ours.
  SDLLoader().SetStopEventThread(StopSdlEventThread);
  TSdlEventThread& T = SdlEvents();
  std::lock_guard L(T.Lock);
  if (T.Running)
    return;
  if (T.Thread.joinable())
    T.Thread.join(); // ended on its own (quit event or error)
  T.Terminated = false;
  T.Running = true;
  T.Thread = std::thread([] {
    pthread_setname_np(pthread_self(), "SDLEventThread");
    SdlEventThreadBody();
  });
}

void StopSdlEventThread()
{
  TSdlEventThread& T = SdlEvents();
  std::lock_guard L(T.Lock);
  {
    std::lock_guard W(T.WakeLock);
    T.Terminated = true;
  }
  T.Wake.notify_one();
  if (T.Thread.joinable())
    T.Thread.join();
  T.Running = false;
}

bool SdlEventThreadRunning() { return SdlEvents().Running; }

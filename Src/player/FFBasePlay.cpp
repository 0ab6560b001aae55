#include "FFBasePlay.h"

#include "SDLLoader.h"

#include <algorithm>

#include <cmath>
#include <exception>

struct TFFBasePlayer::TEventRun {
  TOwnedThread Thread;
  std::atomic<bool> Stop{false};
  // Let go by its player: after the send it waits in, it ends at once.
  std::atomic<bool> Abandoned{false};
  TSendGate Gate;
};

namespace {

// Event runs let go inside their own handler; joined once they have ended.
struct TEventRunReaper {
  std::mutex Lock;
  std::vector<std::shared_ptr<void>> Runs; // each points at its run's thread
};

TEventRunReaper& Reaper()
{
  static TEventRunReaper R;
  return R;
}

// Joins the runs that have ended; the rest stay for a later call.
void ReapEndedRuns()
{
  auto& R = Reaper();
  std::lock_guard L(R.Lock);
  for (size_t I = 0; I < R.Runs.size();) {
    auto* Thread = static_cast<TOwnedThread*>(R.Runs[I].get());
    if (Thread->Running()) {
      ++I;
      continue;
    }
    Thread->Join();
    R.Runs.erase(R.Runs.begin() + static_cast<std::ptrdiff_t>(I));
  }
}

} // namespace

TFFBasePlayer::TFFBasePlayer(TComponent* AOwner) : TFFBaseComponent(AOwner)
{
  FMessageWindow = AllocateMessageWindow([this](TMessage& Msg) {
    if (Msg.Msg == WM_PLAYER_POSITION)
      DoPosition();
    else if (Msg.Msg == WM_PLAYER_STATE)
      DoState(reinterpret_cast<TEventRun*>(Msg.WParam));
    else if (Msg.Msg == WM_PLAYER_OPEN_FAILED)
      DoOpenFailed();
  });
  TPlayerList::Instance().Add(this);
}

TFFBasePlayer::~TFFBasePlayer()
{
  TPlayerList::Instance().Remove(this);
  JoinPlayerThreads();
  {
    std::lock_guard L(FFailLock);
    FFailThreads.clear();
  }
  LockPlayer(INFINITE_WAIT);
  delete FIs.exchange(nullptr);
  UnlockPlayer();
  FNotices.ClearNotices();
  DeallocateMessageWindow(FMessageWindow);
  SDLLoader().Release(this);
}

// ---------------------------------------------------------------------------
// Slots

void TFFBasePlayer::CloseStream()
{
  LockPlayer(INFINITE_WAIT);
  struct TUnlock {
    TFFBasePlayer* P;
    ~TUnlock() { P->UnlockPlayer(); }
  } Unlock{this};
  delete FIs.exchange(nullptr);
  PlayState = psStop;
  ResetPositionState();
}

void TFFBasePlayer::Stop(bool WaitForStop)
{
  if (TStreamState* Is = FIs.load())
    RequestClose(Is);
  if (WaitForStop && FPlayThread.Joinable())
    WaitWithPumping([this] { return PlayThreadFinished.WaitFor(0) == TWaitResult::wrSignaled; });
}

void TFFBasePlayer::DoOpenFailed()
{
  std::function<void(TObject*)> Handler;
  {
    std::lock_guard L(FHandlerLock);
    Handler = FOnOpenFailed;
  }
  if (Handler)
    Handler(this);
}

// ---------------------------------------------------------------------------
// Threads

bool TFFBasePlayer::LockPlayer(uint32_t Timeout)
{
  if (FPlayerLock.WaitFor(Timeout) != TWaitResult::wrSignaled)
    return false;
  if (FPlayerLockDepth++ == 0)
    FPlayerLockOwner = std::this_thread::get_id();
  return true;
}

bool TFFBasePlayer::LockPlayerPumping(const std::function<bool()>& GiveUp)
{
  bool Locked = false;
  WaitWithPumping([&] {
    Locked = LockPlayer(IsMainThread() ? 0 : 5);
    return Locked || GiveUp();
  });
  return Locked;
}

void TFFBasePlayer::UnlockPlayer()
{
  if (FPlayerLockOwner.load() == std::this_thread::get_id() && --FPlayerLockDepth == 0)
    FPlayerLockOwner = std::thread::id();
  FPlayerLock.Release();
}

void TFFBasePlayer::RequestClose(TStreamState* Is)
{
  SDL_Event Event{};
  Event.type = FF_QUIT_EVENT;
  Event.user.data1 = Is;
  FEventQueue.Push(Event);
}

void TFFBasePlayer::RequestRefresh(TStreamState* Is)
{
  SDL_Event Event{};
  Event.type = FF_REFRESH_EVENT;
  Event.user.data1 = Is;
  FEventQueue.Push(Event);
}

void TFFBasePlayer::StartPlayThreads()
{
  // A previous stream's threads have ended by now (Stop waited for them).
  FPlayThread.Join();
  // The open stopped it already; stopping again would clear the notices
  // the decoding threads pushed meanwhile (the paused state of a paused
  // open, say).
  if (FEventRun)
    StopEventThread();
  FEventRun = std::make_unique<TEventRun>();
  TEventRun* Run = FEventRun.get();
  Run->Thread.Start([this, Run] { EventThreadBody(Run); }, "FFEventThread");
  PlayThreadStarted = false;
  PlayThreadFinished.ResetEvent();
  FPlayThread.Start([this] { PlayThreadBody(); }, "PlayThread");
  WaitWithPumping([this] { return PlayThreadStarted || !FPlayThread.Running(); });
  StartSdlEventThread();
}

void TFFBasePlayer::StopEventThread()
{
  if (FEventRun) {
    FEventRun->Stop = true;
    FNotices.NotEmpty().SetEvent();
    const bool Main = IsMainThread();
    if (Main && std::find(FRunsInHandler.begin(), FRunsInHandler.end(), FEventRun.get()) != FRunsInHandler.end()) {
      // It waits for the handler this call comes from: joined once it has
      // returned, by whoever stops or starts a run next.
      FEventRun->Abandoned = true;
      auto& R = Reaper();
      std::lock_guard L(R.Lock);
      TEventRun* Run = FEventRun.release();
      R.Runs.push_back(std::shared_ptr<void>(&Run->Thread, [Run](void*) { delete Run; }));
    } else {
      // The main thread pumps while it joins, so a pending state notice is
      // still delivered; elsewhere nobody would take it.
      if (!Main)
        CloseSendGate(FEventRun->Gate);
      FEventRun->Thread.Join();
      FEventRun.reset();
    }
  }
  ReapEndedRuns();
  FNotices.ClearNotices();
  std::lock_guard L(FPositionLock);
  FLastSentTime = AV_NOPTS_VALUE;
  FLastSentBytePos = -1;
}

void TFFBasePlayer::JoinPlayerThreads()
{
  if (FPlayThread.Joinable()) {
    if (FIs.load())
      RequestClose(FIs.load());
    FPlayThread.Join();
  }
  // A loop left because the application terminates did not close it.
  if (FIs.load())
    CloseStream();
  std::vector<std::unique_ptr<TOwnedThread>> Fails;
  {
    std::lock_guard L(FFailLock);
    Fails.swap(FFailThreads);
  }
  for (auto& T : Fails) {
    if (T->IsCurrent()) {
      // The player ends from its own failure handler, on this very thread:
      // joined once it has returned, by whoever reaps next.
      auto& R = Reaper();
      std::lock_guard L(R.Lock);
      R.Runs.push_back(std::shared_ptr<void>(T.release(), [](void* Thread) { delete static_cast<TOwnedThread*>(Thread); }));
      continue;
    }
    T->Join();
  }
  // The event thread ends after the final stop notice.
  if (FEventRun) {
    if (IsMainThread())
      WaitWithPumping([this] { return !FEventRun->Thread.Running(); }, 2000);
    StopEventThread();
  }
}

void TFFBasePlayer::StartFailThread()
{
  // An earlier failure thread may still be inside its handler (which opens
  // again, say): it is joined later, not here.
  std::lock_guard L(FFailLock);
  for (size_t I = 0; I < FFailThreads.size();) {
    if (FFailThreads[I]->Running() || FFailThreads[I]->IsCurrent()) {
      ++I;
      continue;
    }
    FFailThreads[I]->Join();
    FFailThreads.erase(FFailThreads.begin() + static_cast<std::ptrdiff_t>(I));
  }
  FFailThreads.push_back(std::make_unique<TOwnedThread>());
  // On the main thread the report is posted, not sent: its handler may end
  // the player, whose end joins this thread, which must not wait for it.
  FFailThreads.back()->Start(
      [this] {
        if (TriggerEventInMainThread)
          PostMessageTo(FMessageWindow, WM_PLAYER_OPEN_FAILED);
        else
          DoOpenFailed();
      },
      "FailThread");
}

void TFFBasePlayer::PlayThreadBody()
{
  try {
    SetPlayState(psPlay);
    try {
      PlayLoop();
    } catch (const std::exception& E) {
      LogWorker().Log(this, llFatal, std::string("PlayThread Exception: ") + E.what());
      CloseStream(); // under the player lock, which the unwinding let go
    } catch (...) {
      LogWorker().Log(this, llFatal, "PlayThread Exception: unknown exception");
      CloseStream();
    }
    SetPlayState(psStop);
    PlayThreadEnds();
  } catch (...) {
  }
  // Whoever closed the stream, SDL's per-thread data (its error text) goes
  // with the thread.
  if (sdl::SDL_TLSCleanup)
    sdl::SDL_TLSCleanup();
  PlayThreadFinished.SetEvent();
  WakePumpingWaits(); // touches no player state
}

void TFFBasePlayer::PlayLoop()
{
  PlayThreadStarted = true;
  WakePumpingWaits();
  // The first refresh makes the renderer: while the first picture decodes,
  // not once it has (the video thread waits for the renderer's formats).
  if (LockPlayer(INFINITE_WAIT)) {
    if (TStreamState* Is = FIs.load())
      Is->ForceRefresh = true;
    UnlockPlayer();
  }
  while (!ApplicationTerminating) {
    SDL_Event Event{};
    if (!RefreshWaitEvent(Event))
      Event.type = 0;
    if (ApplicationTerminating || !FIs.load() || !LockPlayer(INFINITE_WAIT))
      break;
    struct TUnlock {
      TFFBasePlayer* P;
      ~TUnlock() { P->UnlockPlayer(); }
    } Unlock{this};
    TStreamState* Is = FIs.load();
    if (!Is) {
      CloseStream();
      break;
    }
    switch (Event.type) {
    case SDL_QUIT:
    case FF_QUIT_EVENT:
      CloseStream();
      return;
    case SDL_WINDOWEVENT:
      if (Event.window.event == SDL_WINDOWEVENT_RESIZED) {
        ScreenWidth = Is->Width = Event.window.data1;
        ScreenHeight = Is->Height = Event.window.data2;
        if (Is->VisTexture) {
          sdl::SDL_DestroyTexture(Is->VisTexture);
          Is->VisTexture = nullptr;
        }
        Is->ForceRefresh = true;
      } else if (Event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        Is->ForceRefresh = true;
      }
      break;
    case FF_USER_EVENT:
      HandleUserEvent(Is);
      break;
    case FF_REFRESH_EVENT:
    case FF_REFRESH_EVENT2:
      Is->ForceRefresh = true;
      break;
    default:
      break;
    }
    if (!FIs.load())
      break;
  }
}

bool TFFBasePlayer::RefreshWaitEvent(SDL_Event& Event)
{
  double RemainingTime = 0.0;
  while (!ApplicationTerminating) {
    // Waits the remaining time, but wakes at once for an event.
    if (FEventQueue.WaitPop(Event, RemainingTime > 0 ? std::llround(RemainingTime * 1000000.0) : 0))
      return true;
    RemainingTime = 0.01;
    if (!FIs.load() || !LockPlayer(INFINITE_WAIT))
      return false;
    struct TUnlock {
      TFFBasePlayer* P;
      ~TUnlock() { P->UnlockPlayer(); }
    } Unlock{this};
    // Read under the lock: a forced close on the main thread frees it.
    TStreamState* Is = FIs.load();
    if (!Is)
      return false;
    if (!Is->Paused || Is->ForceRefresh || Is->SeekStage != 0 || Is->OpenPausedCountdown != 0)
      VideoRefresh(Is, RemainingTime);
  }
  return false;
}

void TFFBasePlayer::EventThreadBody(TEventRun* Run)
{
  bool StopDelivered = false;
  auto Terminated = [Run] { return ApplicationTerminating || Run->Stop; };
  auto SendState = [this, Run](TPlayState State) {
    {
      std::lock_guard L(FDeliveryLock);
      FDeliveredState = State;
    }
    return SendMessageTo(FMessageWindow, WM_PLAYER_STATE, reinterpret_cast<uintptr_t>(Run), 0, &Run->Gate);
  };
  try {
    while (!Terminated()) {
      TPlayerNotice Notice;
      if (!FNotices.PopNotice(Notice))
        break;
      if (Notice.Kind == nkPosition) {
        {
          std::lock_guard L(FDeliveryLock);
          FDeliveredTime = Notice.Time;
          FDeliveredBytePos = Notice.BytePos;
        }
        PostMessageCoalesced(FMessageWindow, WM_PLAYER_POSITION);
      } else if (Notice.Kind == nkState) {
        const auto State = static_cast<TPlayState>(Notice.State);
        const bool Sent = SendState(State);
        if (Run->Abandoned)
          return; // the player may be gone
        if (!Sent)
          break; // nobody will take it
        if (State == psStop) {
          StopDelivered = true;
          break;
        }
      } else if (Notice.Kind == nkEnd) {
        break;
      }
      while (!Terminated() && FNotices.NotEmpty().WaitFor(10) == TWaitResult::wrTimeout) {
      }
    }
    if (!StopDelivered && !ApplicationTerminating && !Run->Abandoned)
      SendState(psStop);
  } catch (const std::exception& E) {
    LogWorker().Log(this, llError, std::string("FFEventThread Exception: ") + E.what());
  }
}

// ---------------------------------------------------------------------------
// Event delivery

void TFFBasePlayer::SetPlayState(TPlayState State)
{
  PlayState = State;
  TPlayerNotice Notice;
  if (HasStateHandler()) {
    Notice.Kind = nkState;
    Notice.State = State;
  } else if (State == psStop) {
    Notice.Kind = nkEnd;
  } else {
    return;
  }
  FNotices.PushNotice(Notice);
}

void TFFBasePlayer::ResetPositionState()
{
  std::lock_guard L(FPositionLock);
  FLastSentTime = AV_NOPTS_VALUE;
  FLastSentBytePos = -1;
  Position = -1;
  CurrentBytePos = -1;
}

void TFFBasePlayer::PositionTick()
{
  TStreamState* Is = FIs.load();
  if (!Is || Is->ImageSequence)
    return;
  const bool HasVideo = Is->VideoSt != nullptr;
  const bool HasAudio = Is->AudioSt != nullptr;
  const int64_t StartTime = Is->InputStartTime == AV_NOPTS_VALUE ? 0 : Is->InputStartTime;
  auto ToTime = [StartTime](double Raw) -> int64_t {
    return std::isnan(Raw) ? 0 : std::llround(Raw * 1000000.0) - StartTime;
  };
  double ClockValue;
  int64_t Time, BytePos;
  // Paused on a picture of the current serial (after a paused seek, say),
  // the position is that picture's even before a second one is queued: the
  // sound decoded meanwhile ran ahead of it.
  const bool PausedOnPicture = HasVideo && Is->Paused && !std::isnan(GetClock(Is->Vidclk));
  if (!HasVideo || (HasAudio && Is->PicturesSinceSeek < 2 && !PausedOnPicture)) {
    if (!HasAudio || Is->AudioChunkMarker != 1)
      return;
    ClockValue = GetClock(Is->Audclk);
    Time = ToTime(GetClock(Is->Audclk, false));
    BytePos = Is->Sampq.LastPosition();
    if (BytePos < 0 && HasVideo)
      BytePos = Is->Pictq.LastPosition();
  } else {
    const TPlayerClock* Clock;
    if (!std::isnan(GetClock(Is->Vidclk, false)))
      Clock = &Is->Vidclk;
    else if (HasAudio && MasterSyncType(Is) != AV_SYNC_VIDEO_MASTER)
      Clock = &Is->Audclk;
    else
      Clock = &Is->Extclk;
    ClockValue = GetClock(*Clock);
    Time = ToTime(GetClock(*Clock, false));
    BytePos = Is->Pictq.LastPosition();
    if (BytePos < 0 && HasAudio)
      BytePos = Is->Sampq.LastPosition();
  }
  bool EndOfRange = false;
  {
    std::lock_guard L(FPositionLock);
    Position = Time;
    if (BytePos >= 0)
      CurrentBytePos = BytePos;
    else if (Is->Ic && Is->Ic->pb)
      CurrentBytePos = ff::avio_seek(Is->Ic->pb, 0, SEEK_CUR);
    else
      CurrentBytePos = -1;
    const int64_t Duration = Is->InputDuration;
    if (Duration > 0 && Time >= Duration) {
      Time = Duration;
      if (FLastSentTime != Duration)
        FLastSentTime = 0;
    }
    const bool Due = FLastSentTime == AV_NOPTS_VALUE || std::llabs(Time - FLastSentTime) > PositionInterval ||
                     FLastSentBytePos < 0 || BytePos != FLastSentBytePos;
    if (Due) {
      FLastSentTime = Time;
      FLastSentBytePos = BytePos;
      if (HasPositionHandler()) {
        TPlayerNotice Notice;
        Notice.Kind = nkPosition;
        Notice.Time = Time;
        Notice.BytePos = BytePos;
        FNotices.PushNotice(Notice);
      }
    }
    const int64_t RangeDuration = OptDuration;
    if (RangeDuration != AV_NOPTS_VALUE && !std::isnan(ClockValue)) {
      const int64_t RangeStart = OptStartTime == AV_NOPTS_VALUE ? 0 : OptStartTime.load();
      EndOfRange = Time >= RangeStart + RangeDuration;
    }
  }
  if (EndOfRange)
    RunEndAction();
}

void TFFBasePlayer::RunEndAction()
{
  auto SeekToStart = [this] {
    const int64_t Start = OptStartTime;
    if (Start == AV_NOPTS_VALUE)
      Seek(1, false, 0);
    else
      Seek(0, false, Start);
  };
  switch (EndAction.load()) {
  case 1: Stop(false); break;
  case 2: SeekToStart(); break;
  case 3: Pause(); break;
  case 4:
    Pause();
    SeekToStart();
    break;
  case 5: SetPlayState(psEnd); break;
  default: break;
  }
}

void TFFBasePlayer::DoPosition()
{
  int64_t Time, BytePos;
  {
    std::lock_guard L(FDeliveryLock);
    Time = FDeliveredTime;
    BytePos = FDeliveredBytePos;
  }
  TPositionEvent OnPos;
  TPosition2Event OnPos2;
  {
    std::lock_guard L(FHandlerLock);
    OnPos = FOnPosition;
    OnPos2 = FOnPosition2;
  }
  if (OnPos)
    OnPos(this, Time);
  if (OnPos2)
    OnPos2(this, Time, BytePos);
}

void TFFBasePlayer::DoState(TEventRun* Run)
{
  TPlayState State;
  {
    std::lock_guard L(FDeliveryLock);
    State = FDeliveredState;
  }
  TPlayStateEvent OnSt;
  {
    std::lock_guard L(FHandlerLock);
    OnSt = FOnState;
  }
  if (!OnSt)
    return;
  // The handler may open again or end the player: see StopEventThread.
  const std::weak_ptr<int> Alive = FLifeToken;
  FRunsInHandler.push_back(Run);
  try {
    OnSt(this, State);
  } catch (...) {
    if (!Alive.expired())
      FRunsInHandler.pop_back();
    throw;
  }
  if (!Alive.expired())
    FRunsInHandler.pop_back();
}

void TFFBasePlayer::ReportError(const std::string& Msg, bool Keep)
{
  LogWorker().Log(this, llError, Msg);
  if (Keep)
    SetLastError(Msg);
}

std::string TFFBasePlayer::LastError() const
{
  std::lock_guard L(FErrorLock);
  return FLastError;
}

void TFFBasePlayer::SetLastError(const std::string& Value)
{
  std::lock_guard L(FErrorLock);
  FLastError = Value;
}

void TFFBasePlayer::SetOnPosition(TPositionEvent Value)
{
  std::lock_guard L(FHandlerLock);
  FOnPosition = std::move(Value);
}

void TFFBasePlayer::SetOnPosition2(TPosition2Event Value)
{
  std::lock_guard L(FHandlerLock);
  FOnPosition2 = std::move(Value);
}

void TFFBasePlayer::SetOnState(TPlayStateEvent Value)
{
  std::lock_guard L(FHandlerLock);
  FOnState = std::move(Value);
}

void TFFBasePlayer::SetOnAudioHook(TAudioHookEvent Value)
{
  {
    std::lock_guard L(FHandlerLock);
    FOnAudioHook = std::move(Value);
  }
  // A call already running ends first (unless this is that call): the
  // caller may free what the old hook uses once this returns. The main
  // thread pumps meanwhile, for a hook that waits for it.
  const auto Idle = [this] {
    std::lock_guard L(FHandlerLock);
    return !FAudioHookRunning || FAudioHookThread == std::this_thread::get_id();
  };
  if (IsMainThread()) {
    WaitWithPumping(Idle);
  } else {
    std::unique_lock L(FHandlerLock);
    FAudioHookIdle.wait(L, [this] { return !FAudioHookRunning || FAudioHookThread == std::this_thread::get_id(); });
  }
}

void TFFBasePlayer::SetOnOpenFailed(std::function<void(TObject*)> Value)
{
  std::lock_guard L(FHandlerLock);
  FOnOpenFailed = std::move(Value);
}

bool TFFBasePlayer::HasPositionHandler() const
{
  std::lock_guard L(FHandlerLock);
  return FOnPosition || FOnPosition2;
}

bool TFFBasePlayer::HasStateHandler() const
{
  std::lock_guard L(FHandlerLock);
  return static_cast<bool>(FOnState);
}

bool TFFBasePlayer::CallAudioHook(int64_t APTS, uint8_t* ASample, int ASize, int ASampleRate, int AChannels)
{
  // Called outside the handler lock: a hook that waits for the main thread
  // must not block the main thread's handler calls and settings.
  TAudioHookEvent Hook;
  {
    std::lock_guard L(FHandlerLock);
    if (!FOnAudioHook)
      return false;
    Hook = FOnAudioHook;
    FAudioHookRunning = true;
    FAudioHookThread = std::this_thread::get_id();
  }
  struct TDone {
    TFFBasePlayer* P;
    ~TDone()
    {
      {
        std::lock_guard L(P->FHandlerLock);
        P->FAudioHookRunning = false;
        P->FAudioHookThread = {};
      }
      P->FAudioHookIdle.notify_all();
      WakePumpingWaits();
    }
  } Done{this};
  Hook(this, APTS, ASample, ASize, ASampleRate, AChannels);
  return true;
}

// ---------------------------------------------------------------------------
// TStreamUse

TStreamUse::TStreamUse(TFFBasePlayer& Player, uint64_t Opens) : FPlayer(Player)
{
  const auto Gone = [&Player, Opens] {
    return ApplicationTerminating || !Player.StreamState() || Player.OpenCount() != Opens;
  };
  if (Gone() || !Player.LockPlayerPumping(Gone))
    return;
  FLocked = true;
  if (!Gone())
    FIs = Player.StreamState();
}

TStreamUse::~TStreamUse()
{
  if (FLocked)
    FPlayer.UnlockPlayer();
}

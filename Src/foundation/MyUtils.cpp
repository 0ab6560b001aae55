/*
 * Gives the engine its own waitable locks, a queue that carries work to the process's main thread,
 * and the splitting and quoting of argument strings. Workers put calls and messages into one
 * shared queue under a single lock, then wake the main thread; ProcessOneMessage takes them out,
 * synchronised calls first, and runs them with the lock released. A worker that needs an answer
 * sleeps until its call is done or withdrawn. Termination and a closed gate withdraw what still
 * waits, and WaitWithPumping keeps the queue moving while the main thread itself waits.
 */
#include "MyUtils.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <sys/types.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Locks

void TMutex::Acquire()
{
  if (WaitFor(INFINITE_WAIT) != TWaitResult::wrSignaled)
    throw std::system_error(FLastError, std::generic_category(), "Mutex wait failed");
}

TWaitResult TMutex::WaitFor(uint32_t Timeout)
{
  // FLock is held only while the fields are read or changed; ownership of the TMutex itself is
  // FOwner with FCount above 0. The owner re-enters by raising FCount, so two waits need two
  // releases before another thread gets in. A Timeout of 0 tests once and returns.
  std::unique_lock Lock(FLock);
  const auto Me = std::this_thread::get_id();
  if (FCount > 0 && FOwner == Me) {
    ++FCount;
    return TWaitResult::wrSignaled;
  }
  auto IsFree = [this] { return FCount == 0; };
  if (Timeout == INFINITE_WAIT)
    FFree.wait(Lock, IsFree);
  else if (!FFree.wait_for(Lock, std::chrono::milliseconds(Timeout), IsFree))
    return TWaitResult::wrTimeout;
  FOwner = Me;
  FCount = 1;
  return TWaitResult::wrSignaled;
}

void TMutex::Release()
{
  std::lock_guard Lock(FLock);
  if (FCount == 0 || FOwner != std::this_thread::get_id()) {
    FLastError = EPERM;
    throw std::system_error(EPERM, std::generic_category(), "Mutex released by a thread that does not own it");
  }
  if (--FCount == 0) {
    FOwner = {};
    FFree.notify_one();
  }
}

void TEventX::SetEvent()
{
  std::lock_guard Lock(FLock);
  FSignaled = true;
  FCond.notify_all();
}

void TEventX::ResetEvent()
{
  std::lock_guard Lock(FLock);
  FSignaled = false;
}

TWaitResult TEventX::WaitFor(uint32_t Timeout)
{
  std::unique_lock Lock(FLock);
  auto IsSet = [this] { return FSignaled; };
  if (Timeout == INFINITE_WAIT)
    FCond.wait(Lock, IsSet);
  else if (!FCond.wait_for(Lock, std::chrono::milliseconds(Timeout), IsSet))
    return TWaitResult::wrTimeout;
  return TWaitResult::wrSignaled;
}

// ---------------------------------------------------------------------------
// Threads

std::atomic<bool> SyncToMainThread{true};
std::atomic<bool> ApplicationTerminating{false};

uint32_t CurrentThreadID() { return static_cast<uint32_t>(gettid()); }
uint32_t MainThreadID() { return static_cast<uint32_t>(getpid()); }
// On Linux the first thread's kernel id equals the process id, which is all this test needs.
bool IsMainThread() { return gettid() == getpid(); }

namespace {

// One synchronised call. It lives on the waiting caller's stack and the queue holds just a
// pointer, so the caller must not return before State is Done or Withdrawn. State and Error change
// under the queue's lock.
struct TSyncCall {
  enum class TState { Pending, Running, Done, Withdrawn };
  const std::function<void()>* Method = nullptr;
  const TSendGate* Gate = nullptr; // sends only
  std::exception_ptr Error;
  TState State = TState::Pending;
};

// The main thread's queue. Never destroyed: workers and static destructors
// may still reach it while the process ends.
struct TMainQueue {
  std::mutex Lock;
  std::condition_variable WorkCond; // work arrived for the main thread
  std::condition_variable DoneCond; // a synchronised call finished or was withdrawn
  std::deque<TSyncCall*> Calls;
  std::deque<TMessage> Posted;
  std::map<HWND, std::shared_ptr<TMessageMethod>> Windows;
  // Numbers are not reused, so a late post to a freed endpoint cannot reach a newer one; 0 is left
  // for WM_QUIT.
  HWND NextWindow = 1;
  std::function<void()> WakeUpHook;
  std::function<void()> HostEventHook;
  std::function<void(const std::string&, const std::string&)> MessageBoxHook;
  uint64_t Nudges = 0; // WakePumpingWaits

  void Wake()
  {
    WorkCond.notify_all();
    // The hook is copied and then called without the lock, so it may itself use the queue.
    std::function<void()> Hook;
    {
      std::lock_guard L(Lock);
      Hook = WakeUpHook;
    }
    if (Hook)
      Hook();
  }
};

TMainQueue& Queue()
{
  static TMainQueue* Q = new TMainQueue;
  return *Q;
}

} // namespace

void SetApplicationTerminating()
{
  // WaitForMainThreadCall tests the flag under the lock that guards Calls. A caller therefore
  // either sees it and gives up, or is already in Calls and is withdrawn here. A call already
  // taken out to run is no longer in Calls and finishes normally.
  ApplicationTerminating = true;
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  for (TSyncCall* Call : Q.Calls)
    Call->State = TSyncCall::TState::Withdrawn;
  Q.Calls.clear();
  Q.DoneCond.notify_all();
}

// Queues Method for the main thread and waits until it ran (true) or was
// withdrawn by termination or a closed gate (false).
static bool WaitForMainThreadCall(const std::function<void()>& Method, const TSendGate* Gate)
{
  auto& Q = Queue();
  TSyncCall Call;
  Call.Method = &Method;
  Call.Gate = Gate;
  {
    std::lock_guard L(Q.Lock);
    if (ApplicationTerminating || (Gate && Gate->Closed()))
      return false;
    Q.Calls.push_back(&Call);
  }
  Q.Wake();
  {
    std::unique_lock L(Q.Lock);
    Q.DoneCond.wait(L, [&] {
      return Call.State == TSyncCall::TState::Done || Call.State == TSyncCall::TState::Withdrawn;
    });
  }
  if (Call.Error)
    std::rethrow_exception(Call.Error);
  return Call.State == TSyncCall::TState::Done;
}

bool RunInMainThread(const std::function<void()>& Method)
{
  if (!SyncToMainThread || IsMainThread()) {
    Method();
    return true;
  }
  return WaitForMainThreadCall(Method, nullptr);
}

HWND AllocateMessageWindow(TMessageMethod Method)
{
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  HWND Window = Q.NextWindow++;
  Q.Windows.emplace(Window, std::make_shared<TMessageMethod>(std::move(Method)));
  return Window;
}

void DeallocateMessageWindow(HWND Window)
{
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  Q.Windows.erase(Window);
}

bool PostMessageTo(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam)
{
  auto& Q = Queue();
  {
    std::lock_guard L(Q.Lock);
    if (!Q.Windows.count(Window))
      return false;
    Q.Posted.push_back({Window, Msg, WParam, LParam});
  }
  Q.Wake();
  return true;
}

void PostQuitMessage()
{
  auto& Q = Queue();
  {
    std::lock_guard L(Q.Lock);
    Q.Posted.push_back({0, WM_QUIT, 0, 0});
  }
  Q.Wake();
}

bool PostMessageCoalesced(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam)
{
  auto& Q = Queue();
  {
    std::lock_guard L(Q.Lock);
    if (!Q.Windows.count(Window))
      return false;
    // The search runs from the newest message back, and a match keeps its place in the queue: a
    // post of 10 followed by one of 20 leaves one message carrying 20, where the first one stood.
    for (auto It = Q.Posted.rbegin(); It != Q.Posted.rend(); ++It)
      if (It->Window == Window && It->Msg == Msg) {
        It->WParam = WParam;
        It->LParam = LParam;
        return true; // already announced to the host
      }
    Q.Posted.push_back({Window, Msg, WParam, LParam});
  }
  Q.Wake();
  return true;
}

void CloseSendGate(TSendGate& Gate)
{
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  // Set under the queue's lock, so a send is either refused at its gate test or found by the loop
  // below.
  Gate.FClosed = true;
  for (auto It = Q.Calls.begin(); It != Q.Calls.end();) {
    if ((*It)->Gate == &Gate) {
      (*It)->State = TSyncCall::TState::Withdrawn;
      It = Q.Calls.erase(It);
    } else {
      ++It;
    }
  }
  Q.DoneCond.notify_all();
}

bool SendMessageTo(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam, TSendGate* Gate)
{
  auto& Q = Queue();
  // Looked up when it runs: the endpoint may go while the message waits.
  auto Deliver = [&Q, Window, Msg, WParam, LParam] {
    std::shared_ptr<TMessageMethod> Method;
    {
      std::lock_guard L(Q.Lock);
      if (auto It = Q.Windows.find(Window); It != Q.Windows.end())
        Method = It->second;
    }
    if (Method && *Method) {
      TMessage M{Window, Msg, WParam, LParam};
      (*Method)(M);
    }
  };
  {
    std::lock_guard L(Q.Lock);
    if (!Q.Windows.count(Window))
      return false;
  }
  if (IsMainThread()) {
    Deliver();
    return true;
  }
  // This object must outlive the wait, since the queued call points to it. The wait is entered
  // directly, so SyncToMainThread has no say in a send.
  const std::function<void()> Method = Deliver;
  return WaitForMainThreadCall(Method, Gate);
}

bool ProcessOneMessage(TMessage& Msg)
{
  if (!IsMainThread())
    return false;
  auto& Q = Queue();
  std::unique_lock L(Q.Lock);
  if (!Q.Calls.empty()) {
    TSyncCall* Call = Q.Calls.front();
    Q.Calls.pop_front();
    Call->State = TSyncCall::TState::Running;
    // The method runs unlocked, because it may post, send or pump in turn. Its exception is kept
    // for the waiting caller; one from a posted message's method, further down, leaves
    // ProcessOneMessage instead.
    L.unlock();
    std::exception_ptr Error;
    try {
      (*Call->Method)();
    } catch (...) {
      Error = std::current_exception();
    }
    L.lock();
    // The caller may return as soon as it sees Done: Call is not touched after.
    Call->Error = Error;
    Call->State = TSyncCall::TState::Done;
    Q.DoneCond.notify_all();
    Msg = {};
    return true;
  }
  if (Q.Posted.empty())
    return false;
  Msg = Q.Posted.front();
  Q.Posted.pop_front();
  if (Msg.Msg == WM_QUIT)
    return true;
  // The shared pointer keeps the method alive even if it deallocates its own endpoint while
  // running.
  std::shared_ptr<TMessageMethod> Method;
  if (auto It = Q.Windows.find(Msg.Window); It != Q.Windows.end())
    Method = It->second;
  L.unlock();
  if (Method && *Method)
    (*Method)(Msg);
  return true;
}

bool ProcessOneMessage()
{
  TMessage Msg;
  return ProcessOneMessage(Msg);
}

void ProcessPendingMessages()
{
  TMessage Msg;
  while (ProcessOneMessage(Msg)) {
  }
}

void SetMainThreadWakeUpHook(std::function<void()> Hook)
{
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  Q.WakeUpHook = std::move(Hook);
}

void SetHostEventHook(std::function<void()> Hook)
{
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  Q.HostEventHook = std::move(Hook);
}

bool WaitWithPumping(const std::function<bool()>& Done, uint32_t TimeoutMs)
{
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  const bool Main = IsMainThread();
  auto& Q = Queue();
  for (;;) {
    if (Done())
      return true;
    if (Main) {
      ProcessPendingMessages();
      std::function<void()> HostEvents;
      {
        std::lock_guard L(Q.Lock);
        HostEvents = Q.HostEventHook;
      }
      if (HostEvents)
        HostEvents();
      if (Done())
        return true;
    }
    // A condition that turns true without a nudge is noticed after about one slice.
    auto Slice = std::chrono::milliseconds(5);
    if (TimeoutMs != INFINITE_WAIT) {
      const auto Now = Clock::now();
      if (Now >= Deadline)
        return false;
      // The cast drops the fraction, and the added millisecond keeps the last wait from becoming
      // zero and spinning: 2.7 ms left gives 2 + 1 = 3 ms, 20 ms left gives the 5 ms slice.
      Slice = std::min(Slice, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now) +
                                  std::chrono::milliseconds(1));
    }
    std::unique_lock L(Q.Lock);
    const uint64_t Nudges = Q.Nudges;
    Q.WorkCond.wait_for(L, Slice,
                        [&] { return Q.Nudges != Nudges || (Main && (!Q.Calls.empty() || !Q.Posted.empty())); });
  }
}

void WakePumpingWaits()
{
  auto& Q = Queue();
  {
    std::lock_guard L(Q.Lock);
    ++Q.Nudges;
  }
  Q.WorkCond.notify_all();
}

void SetMessageBoxHook(std::function<void(const std::string&, const std::string&)> Hook)
{
  auto& Q = Queue();
  std::lock_guard L(Q.Lock);
  Q.MessageBoxHook = std::move(Hook);
}

void ShowMessageBox(const std::string& Caption, const std::string& Text)
{
  auto& Q = Queue();
  std::function<void(const std::string&, const std::string&)> Hook;
  {
    std::lock_guard L(Q.Lock);
    Hook = Q.MessageBoxHook;
  }
  if (!Hook) {
    std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
    return;
  }
  RunInMainThread([&] { Hook(Caption, Text); });
}

// ---------------------------------------------------------------------------
// Argument strings

void BuildArgv(const char* Text, char** Table, char* Chars, size_t& CharCount, size_t& ArgCount)
{
  // Counting and filling take the same path, so both passes agree on the sizes. The text "a b"
  // c\"d gives the arguments a b and c"d: 4 + 4 bytes with their terminators, so CharCount is 8,
  // and ArgCount is 3 with the null entry.
  const char* P = Text;
  CharCount = 0;
  ArgCount = 0;
  auto Emit = [&](char C) {
    if (Chars)
      Chars[CharCount] = C;
    ++CharCount;
  };
  for (;;) {
    while (*P == ' ' || *P == '\t')
      ++P;
    if (*P == '\0')
      break;
    if (Table)
      Table[ArgCount] = Chars + CharCount;
    ++ArgCount;
    bool InQuote = false;
    for (;;) {
      bool Copy = true;
      size_t Slashes = 0;
      while (*P == '\\') {
        ++P;
        ++Slashes;
      }
      if (*P == '"') {
        // An even run of backslashes leaves the quote as a delimiter, an odd run makes it literal;
        // either way half the run is written. Backslashes before anything else are copied
        // unchanged.
        if (Slashes % 2 == 0) {
          if (InQuote && P[1] == '"')
            ++P; // "" inside quotes: one literal quote
          else
            Copy = false;
          InQuote = !InQuote;
        }
        Slashes /= 2;
      }
      while (Slashes-- > 0)
        Emit('\\');
      if (*P == '\0' || (!InQuote && (*P == ' ' || *P == '\t')))
        break;
      if (Copy)
        Emit(*P);
      ++P;
    }
    Emit('\0');
  }
  if (Table)
    Table[ArgCount] = nullptr;
  ++ArgCount;
}

int RunWithCommandLine(const std::string& Text, TArgvBlock& Block,
                       const std::function<int(void*, int, char**)>& Parser, void* Owner)
{
  size_t CharCount = 0, ArgCount = 0;
  BuildArgv(Text.c_str(), nullptr, nullptr, CharCount, ArgCount);
  // The table comes first because it needs pointer alignment; the characters follow it. With
  // 8-byte pointers and 16-byte units, the example in BuildArgv takes 3 * 8 + 8 = 32 bytes, or 2
  // units. The pointers lead into Block, so argv is valid only while Block keeps this data.
  const size_t Bytes = ArgCount * sizeof(char*) + CharCount;
  const size_t Units = (Bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  Block.FData = std::make_unique<std::max_align_t[]>(Units);
  char** Table = Block.Argv();
  char* Chars = reinterpret_cast<char*>(Table + ArgCount);
  BuildArgv(Text.c_str(), Table, Chars, CharCount, ArgCount);
  Block.FArgc = static_cast<int>(ArgCount - 1);
  return Parser(Owner, Block.FArgc, Table);
}

std::string QuoteArg(const std::string& Arg)
{
  // Always between quotes, so that every name in an argument string reads
  // the same; backslashes not followed by a quote stay literal.
  std::string Out = "\"";
  for (size_t I = 0; I < Arg.size();) {
    size_t Slashes = 0;
    while (I < Arg.size() && Arg[I] == '\\') {
      ++I;
      ++Slashes;
    }
    if (I == Arg.size()) {
      Out.append(Slashes * 2, '\\'); // the closing quote follows
    } else if (Arg[I] == '"') {
      // One extra backslash makes the run odd, so BuildArgv takes the quote as a character: a"b
      // becomes "a\"b".
      Out.append(Slashes * 2 + 1, '\\');
      Out += '"';
      ++I;
    } else {
      Out.append(Slashes, '\\');
      Out += Arg[I++];
    }
  }
  Out += '"';
  return Out;
}

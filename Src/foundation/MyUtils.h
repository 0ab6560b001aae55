// Process-level services of the engine: locks with a uniform wait, the
// main-thread queue (synchronised calls, posted messages, pumping waits), the
// termination flag, and the splitting of argument strings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------
// Locks

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Base of the waitable objects. Timeout in milliseconds; INFINITE_WAIT waits
// without limit.
inline constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

class THandleObjectX {
public:
  explicit THandleObjectX(bool UseCOMWait = false) : FUseCOMWait(UseCOMWait) {}
  virtual ~THandleObjectX() = default;
  THandleObjectX(const THandleObjectX&) = delete;
  THandleObjectX& operator=(const THandleObjectX&) = delete;

  virtual void Acquire() {}
  virtual void Release() {}
  virtual TWaitResult WaitFor(uint32_t Timeout) = 0;

  int LastError() const { return FLastError; }
  bool UseCOMWait() const { return FUseCOMWait; }

protected:
  int FLastError = 0;

private:
  bool FUseCOMWait;
};

// A recursive mutex that can be waited for with a time limit. Release by a
// thread that does not own it raises, as the operating system's mutex does.
class TMutex : public THandleObjectX {
public:
  explicit TMutex(bool UseCOMWait = false) : THandleObjectX(UseCOMWait) {}
  void Acquire() override;
  void Release() override;
  // Signalled means the caller now owns the mutex.
  TWaitResult WaitFor(uint32_t Timeout) override;

private:
  std::mutex FLock;
  std::condition_variable FFree;
  std::thread::id FOwner;
  unsigned FCount = 0;
};

// A manual-reset event.
class TEventX : public THandleObjectX {
public:
  explicit TEventX(bool InitialState = false) : FSignaled(InitialState) {}
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t Timeout) override;

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSignaled;
};

class TMyCriticalSection {
public:
  void Enter() { FLock.lock(); }
  void Leave() { FLock.unlock(); }
  bool TryEnter() { return FLock.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // BasicLockable, for std::lock_guard.
  void lock() { Enter(); }
  void unlock() { Leave(); }

private:
  std::recursive_mutex FLock;
};

// ---------------------------------------------------------------------------
// Threads

// Kernel id of the calling thread (32 bits, as log lines show it).
uint32_t CurrentThreadID();
// The process's main thread is the one whose id is the process id.
bool IsMainThread();
uint32_t MainThreadID();

// True at start; the player turns it off around its own blocking waits.
extern std::atomic<bool> SyncToMainThread;
// False at start; set once when the application begins to terminate. From then
// on no worker blocks on the main thread: pending synchronised calls are
// withdrawn and their callers released.
extern std::atomic<bool> ApplicationTerminating;
void SetApplicationTerminating();

// Runs Method on the main thread and waits for it, when SyncToMainThread is on
// and the caller is a worker; otherwise runs it at once in the caller's
// thread. An exception thrown by Method reaches the caller. Returns false only
// when the call was withdrawn because the application is terminating.
bool RunInMainThread(const std::function<void()>& Method);

// Messages of the main-thread queue. WM_QUIT is taken from the queue and never
// dispatched.
using HWND = uintptr_t;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_USER = 0x0400;

struct TMessage {
  HWND Window = 0;
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
};

using TMessageMethod = std::function<void(TMessage&)>;

// A message endpoint on the main-thread queue. Messages posted to it are
// delivered to Method on the main thread; with no Method they are dropped.
// Posts to a deallocated endpoint are dropped.
HWND AllocateMessageWindow(TMessageMethod Method);
void DeallocateMessageWindow(HWND Window);
// Any thread. False when the endpoint does not exist.
bool PostMessageTo(HWND Window, uint32_t Msg, uintptr_t WParam = 0, intptr_t LParam = 0);
void PostQuitMessage();

// Any thread. A post that replaces the parameters of a message to the same
// endpoint with the same Msg still waiting in the queue instead of queueing
// another one (positions: the latest value wins). False when the endpoint
// does not exist.
bool PostMessageCoalesced(HWND Window, uint32_t Msg, uintptr_t WParam = 0, intptr_t LParam = 0);

// Lets the owner of a sending thread withdraw the sends that thread waits in,
// when the main thread will not handle them (the owner is tearing the thread
// down and nobody pumps). Closing is final until Open.
class TSendGate {
public:
  void Open() { FClosed = false; }
  bool Closed() const { return FClosed; }

private:
  friend void CloseSendGate(TSendGate&);
  std::atomic<bool> FClosed{false};
};
// Withdraws every send waiting through Gate and makes later ones fail at once.
void CloseSendGate(TSendGate& Gate);

// Delivers the message to the endpoint's method on the main thread and waits
// until it has been handled (on the main thread it is handled at once). False
// when the endpoint does not exist, when Gate was closed before the main
// thread took the message, or when the application terminates.
bool SendMessageTo(HWND Window, uint32_t Msg, uintptr_t WParam = 0, intptr_t LParam = 0, TSendGate* Gate = nullptr);

// Main thread only. Runs one pending synchronised call, or else dispatches one
// posted message; false when nothing waited.
bool ProcessOneMessage(TMessage& Msg);
bool ProcessOneMessage();
void ProcessPendingMessages();

// The host (the Qt application) is told when work waits on the main-thread
// queue, from any thread; the event hook lets it handle its own events while
// the main thread waits for a worker.
void SetMainThreadWakeUpHook(std::function<void()> Hook);
void SetHostEventHook(std::function<void()> Hook);

// The one pumping wait of the main thread: until Done() holds or TimeoutMs
// passes (INFINITE_WAIT: no limit), runs the queue and the host's events. On a
// worker thread it just waits. True when Done() held.
bool WaitWithPumping(const std::function<bool()>& Done, uint32_t TimeoutMs = INFINITE_WAIT);
// Has every WaitWithPumping look at its condition again now, not at its
// next slice: for a worker that has just made one true.
void WakePumpingWaits();

// Shows a message to the user (on the main thread, through the host's hook).
// Without a hook the text goes to standard error.
void SetMessageBoxHook(std::function<void(const std::string& Caption, const std::string& Text)> Hook);
void ShowMessageBox(const std::string& Caption, const std::string& Text);

// ---------------------------------------------------------------------------
// Argument strings

// Splits Text the way the Windows C run-time splits a command line. With
// null outputs it only counts: CharCount receives the bytes the arguments need
// (zero terminators included), ArgCount the table entries including the
// terminating null.
void BuildArgv(const char* Text, char** Table, char* Chars, size_t& CharCount, size_t& ArgCount);

// One allocation: the pointer table (ArgCount + 1 entries, the last null)
// followed by the strings.
class TArgvBlock {
public:
  char** Argv() const { return reinterpret_cast<char**>(FData.get()); }
  int Argc() const { return FArgc; }
  void Reset() { FData.reset(); FArgc = 0; }

private:
  friend int RunWithCommandLine(const std::string&, TArgvBlock&,
                                const std::function<int(void*, int, char**)>&, void*);
  std::unique_ptr<std::max_align_t[]> FData;
  int FArgc = 0;
};

// Splits Text into Block and returns Parser(Owner, argc, argv). Entry 0 is the
// first argument (no program name).
int RunWithCommandLine(const std::string& Text, TArgvBlock& Block,
                       const std::function<int(void*, int, char**)>& Parser, void* Owner);

// The exact inverse of BuildArgv for one argument: BuildArgv splits the result
// back into Arg, whatever bytes it holds. The result is always between double
// quotes; inside, only quotes and the backslashes before them are escaped.
// Every file name placed in an argument string goes through it.
std::string QuoteArg(const std::string& Arg);

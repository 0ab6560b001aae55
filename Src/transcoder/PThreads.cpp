#include "PThreads.h"

#include "FFApi.h"
#include "TranscoderAssert.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

void ThreadEntry(ThreadRec* Thread) noexcept
{
  try {
    Thread->Result = Thread->Proc(Thread->Arg);
  } catch (...) {
    Thread->Result = reinterpret_cast<void*>(static_cast<intptr_t>(AVERROR_BUG));
  }
}

// Threads of the whole system that run or wait for a processor now (the
// fourth field of /proc/loadavg, "running/total"), or -1.
int RunnableThreads()
{
  const int Fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (Fd < 0)
    return -1;
  char Buf[128];
  const ssize_t N = ::read(Fd, Buf, sizeof Buf - 1);
  ::close(Fd);
  if (N <= 0)
    return -1;
  Buf[N] = 0;
  int Running = -1;
  const char* P = Buf;
  for (int Field = 0; Field < 3 && P; ++Field)
    if ((P = std::strchr(P, ' ')))
      ++P;
  if (!P || std::sscanf(P, "%d/", &Running) != 1)
    return -1;
  return Running;
}

// The largest wait in milliseconds; it stands for "no time limit".
constexpr int64_t InfiniteMs = 0xFFFFFFFFll;

// Milliseconds from now until the deadline, clipped to 0 .. InfiniteMs.
int64_t MillisecondsUntil(const TimeSpecRec& Deadline)
{
  TW_ASSERT("w32pthreads", ff::av_gettime != nullptr);
  constexpr int64_t Limit = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (Deadline.tv_sec >= Limit)
    return InfiniteMs;
  if (Deadline.tv_sec <= -Limit)
    return 0;
  const int64_t Ms = Deadline.tv_sec * 1000 + Deadline.tv_nsec / 1000000 - ff::av_gettime() / 1000;
  if (Ms < 0)
    return 0;
  return Ms > InfiniteMs ? InfiniteMs : Ms;
}

} // namespace

int ThreadCreate(ThreadRec* Thread, const void* /*Attr*/, TThreadProc Proc, void* Arg)
{
  // Assigning over a running thread would end the process.
  TW_ASSERT("w32pthreads", !Thread->Handle.joinable());
  Thread->Proc = Proc;
  Thread->Arg = Arg;
  Thread->Result = nullptr;
  try {
    Thread->Handle = std::thread(ThreadEntry, Thread);
  } catch (const std::system_error& E) {
    return E.code().value() > 0 ? E.code().value() : 1;
  } catch (...) {
    return 1;
  }
  return 0;
}

int ThreadJoin(ThreadRec* Thread, void** Result)
{
  if (!Thread->Handle.joinable())
    return AVERROR(EINVAL);
  try {
    Thread->Handle.join();
  } catch (const std::system_error& E) {
    return E.code() == std::errc::invalid_argument ? AVERROR(EINVAL) : AVERROR(EDEADLK);
  }
  if (Result)
    *Result = Thread->Result;
  return 0;
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

bool SpinningHelps()
{
  static const int Processors = [] {
    cpu_set_t Set;
    return sched_getaffinity(0, sizeof Set, &Set) != 0 ? 2 : CPU_COUNT(&Set);
  }();
  if (Processors < 2)
    return false;
  // A waiter that spins while every processor has other work keeps the
  // thread it waits for (or another program) from running: on a busy
  // machine spinning doubled the processor time of a stream copy and made
  // it slower as well. The kernel's count of runnable threads is looked at
  // again every 20 ms.
  static std::atomic<int64_t> NextLook{0};
  static std::atomic<bool> Helps{true};
  const int64_t Now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t Next = NextLook.load(std::memory_order_relaxed);
  if (Now >= Next && NextLook.compare_exchange_strong(Next, Now + 20000, std::memory_order_relaxed)) {
    const int Running = RunnableThreads();
    Helps.store(Running < 0 || Running <= Processors, std::memory_order_relaxed);
  }
  return Helps.load(std::memory_order_relaxed);
}

void LockBriefly(std::mutex& Mutex)
{
  // Most locks are free: those need no look at the machine's load.
  if (Mutex.try_lock())
    return;
  const int Tries = SpinningHelps() ? 200 : 0;
  for (int I = 0; I < Tries; ++I) {
    if (Mutex.try_lock())
      return;
    CpuRelax();
  }
  Mutex.lock();
}

int MutexInit(MutexRec* /*Mutex*/, const void* /*Attr*/) { return 0; }

int MutexDestroy(MutexRec* /*Mutex*/) { return 0; }

int MutexLock(MutexRec* Mutex)
{
  Mutex->Lock.lock();
  return 0;
}

int MutexUnlock(MutexRec* Mutex)
{
  Mutex->Lock.unlock();
  return 0;
}

int CondInit(CondRec* /*Cond*/, const void* /*Attr*/) { return 0; }

int CondDestroy(CondRec* /*Cond*/) { return 0; }

int CondSignal(CondRec* Cond)
{
  Cond->Cond.notify_one();
  return 0;
}

int CondBroadcast(CondRec* Cond)
{
  Cond->Cond.notify_all();
  return 0;
}

int CondWait(CondRec* Cond, MutexRec* Mutex)
{
  // The caller holds the mutex and keeps holding it after the wait.
  std::unique_lock<std::mutex> Held(Mutex->Lock, std::adopt_lock);
  Cond->Cond.wait(Held);
  Held.release();
  return 0;
}

int CondTimedWait(CondRec* Cond, MutexRec* Mutex, const TimeSpecRec* Deadline)
{
  const int64_t Ms = MillisecondsUntil(*Deadline);
  std::unique_lock<std::mutex> Held(Mutex->Lock, std::adopt_lock);
  std::cv_status Status = std::cv_status::no_timeout;
  if (Ms >= InfiniteMs)
    Cond->Cond.wait(Held);
  else
    Status = Cond->Cond.wait_for(Held, std::chrono::milliseconds(Ms));
  Held.release();
  return Status == std::cv_status::timeout ? AVERROR(ETIMEDOUT) : 0;
}

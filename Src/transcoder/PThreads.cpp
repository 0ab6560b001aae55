#include "PThreads.h"

#include "FFApi.h"
#include "TranscoderAssert.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <sched.h>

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
  static const bool Helps = [] {
    cpu_set_t Set;
    return sched_getaffinity(0, sizeof Set, &Set) != 0 || CPU_COUNT(&Set) > 1;
  }();
  return Helps;
}

void LockBriefly(std::mutex& Mutex)
{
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

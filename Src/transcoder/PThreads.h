// Threads, mutexes and condition variables in the style of POSIX threads,
// over std::thread, std::mutex and std::condition_variable. The scheduler,
// the queues and the stages of the transcoder are written against these calls.
//
// Codes: 0 is success; failures are negative FFmpeg error codes, except
// ThreadCreate, which answers a positive errno value that callers negate.
//
// Every record here is a constructed C++ object that holds its std::thread,
// std::mutex or std::condition_variable: it lives inside its owner (itself a
// constructed object), never in zero-filled memory. The Init and Destroy
// calls therefore have nothing to do and exist for the callers' symmetry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

using TThreadProc = void* (*)(void* Arg);

// A thread: handle, procedure, argument and the procedure's result (written
// by the thread when the procedure returns). It must stay in place while the
// thread runs.
struct ThreadRec {
  std::thread Handle;
  TThreadProc Proc = nullptr;
  void* Arg = nullptr;
  void* Result = nullptr;
};

// Not recursive: a thread must not lock a mutex that it holds.
struct MutexRec {
  std::mutex Lock;
};

// May wake spuriously: every wait belongs in a loop that rechecks its
// predicate.
struct CondRec {
  std::condition_variable Cond;
};

// An absolute deadline on the clock of av_gettime (microseconds since the
// epoch): seconds and nanoseconds.
struct TimeSpecRec {
  int64_t tv_sec = 0;
  int32_t tv_nsec = 0;
};

// Stores the procedure and its argument and starts the thread. 0, or the
// errno value of the failed creation (1 when none is known). A procedure
// that throws ends with the result AVERROR_BUG: nothing escapes the thread.
int ThreadCreate(ThreadRec* Thread, const void* Attr, TThreadProc Proc, void* Arg);
// Waits without limit for the thread to end, then stores the procedure's
// result in *Result when Result is given. 0; AVERROR(EINVAL) when there is no
// thread to wait for (never started, or already joined); AVERROR(EDEADLK) for
// any other failure (a thread joining itself).
int ThreadJoin(ThreadRec* Thread, void** Result);

int MutexInit(MutexRec* Mutex, const void* Attr);
int MutexDestroy(MutexRec* Mutex);
int MutexLock(MutexRec* Mutex);
// Whether a busy wait can see another thread progress: false when the
// process may run on one processor only, or when the system has at least as
// many runnable threads as the process has processors (looked at again every
// 20 ms); a waiter that spins then keeps the thread it waits for from
// running.
bool SpinningHelps();
// Locks a mutex whose holders keep it for a few hundred cycles: tries for
// about as long before it sleeps, since a sleep and its wake-up cost more
// (with one processor it sleeps at once).
void LockBriefly(std::mutex& Mutex);
// Sleeps would cost more than a short wait: one round of a busy wait.
void CpuRelax();
int MutexUnlock(MutexRec* Mutex);

int CondInit(CondRec* Cond, const void* Attr);
int CondDestroy(CondRec* Cond);
// One waiter, or all waiters.
int CondSignal(CondRec* Cond);
int CondBroadcast(CondRec* Cond);
// Mutex is held by the caller; it is released during the wait and held again
// on return. 0.
int CondWait(CondRec* Cond, MutexRec* Mutex);
// As CondWait, until the absolute deadline: 0 when woken, AVERROR(ETIMEDOUT)
// when the time ran out. A deadline already past times out at once unless
// woken. A deadline too far away to count waits without limit.
int CondTimedWait(CondRec* Cond, MutexRec* Mutex, const TimeSpecRec* Deadline);

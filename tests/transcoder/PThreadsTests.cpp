/*
 * Exercises the thread, mutex and condition calls from PThreads.h by running real threads through
 * them and checking the codes and results that come back. Small procedures run in the threads and
 * share a counter or a gate record with the test body through their void* argument. Shared plain
 * fields are touched under the record's mutex while threads run, and read without it only after
 * the joins. Timed waits take absolute deadlines, built from the same clock that av_gettime reads.
 */
#include "FFApi.h"
#include "PThreads.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class PThreadsTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

// The pointer carries a plain integer and is never dereferenced: 41 in gives 42 out, and a null
// argument counts as 0.
void* ReturnArgPlusOne(void* Arg) { return reinterpret_cast<void*>(reinterpret_cast<intptr_t>(Arg) + 1); }

void* Throws(void*) { throw 42; }

// A deadline Ms milliseconds from now on the clock of av_gettime.
TimeSpecRec DeadlineIn(int64_t Ms)
{
  const int64_t Us = ff::av_gettime() + Ms * 1000;
  TimeSpecRec T;
  T.tv_sec = Us / 1000000;
  // The remainder is below 1000000, so the product is at most 999999000 and fits in 32 bits. For
  // example, Us = 5250000 gives 5 s and 250000000 ns.
  T.tv_nsec = static_cast<int32_t>(Us % 1000000 * 1000);
  return T;
}

// Count is a plain integer, so an update made without holding Lock could be lost.
struct TCounterState {
  MutexRec Lock;
  int64_t Count = 0;
};

void* AddMany(void* Arg)
{
  auto* S = static_cast<TCounterState*>(Arg);
  for (int I = 0; I < 100000; ++I) {
    MutexLock(&S->Lock);
    ++S->Count;
    MutexUnlock(&S->Lock);
  }
  return nullptr;
}

// Lock guards the three plain fields. The one Cond carries two messages, that a waiter has arrived
// and that the gate is open, so whoever wakes must check its own condition again.
struct TGate {
  MutexRec Lock;
  CondRec Cond;
  bool Open = false;
  int Waiting = 0;
  int Passed = 0;
};

void* WaitAtGate(void* Arg)
{
  auto* G = static_cast<TGate*>(Arg);
  MutexLock(&G->Lock);
  ++G->Waiting;
  // Tells the test body that Waiting has grown. A signal could wake another waiter at the gate
  // instead, and the body would sleep on.
  CondBroadcast(&G->Cond);
  while (!G->Open)
    CondWait(&G->Cond, &G->Lock);
  ++G->Passed;
  MutexUnlock(&G->Lock);
  return nullptr;
}

} // namespace

TEST_F(PThreadsTest, CreateAndJoinGiveTheProcedureResult)
{
  TWatchdog Dog(20s, "CreateAndJoinGiveTheProcedureResult");
  ThreadRec T;
  ASSERT_EQ(ThreadCreate(&T, nullptr, ReturnArgPlusOne, reinterpret_cast<void*>(41)), 0);
  void* Result = nullptr;
  ASSERT_EQ(ThreadJoin(&T, &Result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(Result), 42);
  EXPECT_EQ(T.Proc, &ReturnArgPlusOne);
  EXPECT_EQ(reinterpret_cast<intptr_t>(T.Arg), 41);
}

TEST_F(PThreadsTest, JoinOfAFinishedThreadReturnsAtOnce)
{
  TWatchdog Dog(20s, "JoinOfAFinishedThreadReturnsAtOnce");
  ThreadRec T;
  ASSERT_EQ(ThreadCreate(&T, nullptr, ReturnArgPlusOne, reinterpret_cast<void*>(6)), 0);
  // Gives the procedure ample time to return, so that the join meets a thread that has already
  // ended.
  std::this_thread::sleep_for(100ms);
  const auto Start = Clock::now();
  void* Result = nullptr;
  ASSERT_EQ(ThreadJoin(&T, &Result), 0);
  EXPECT_LT(Clock::now() - Start, 10s); // no wait: the bound is for a hang only
  EXPECT_EQ(reinterpret_cast<intptr_t>(Result), 7);
}

TEST_F(PThreadsTest, JoinWithoutResultPlaceAndJoinTwice)
{
  TWatchdog Dog(20s, "JoinWithoutResultPlaceAndJoinTwice");
  ThreadRec T;
  ASSERT_EQ(ThreadCreate(&T, nullptr, ReturnArgPlusOne, nullptr), 0);
  EXPECT_EQ(ThreadJoin(&T, nullptr), 0);
  // Nothing left to wait for.
  EXPECT_EQ(ThreadJoin(&T, nullptr), AVERROR(EINVAL));
  ThreadRec NeverStarted;
  EXPECT_EQ(ThreadJoin(&NeverStarted, nullptr), AVERROR(EINVAL));
}

TEST_F(PThreadsTest, ARecordCanRunASecondThreadAfterItsJoin)
{
  TWatchdog Dog(20s, "ARecordCanRunASecondThreadAfterItsJoin");
  ThreadRec T;
  void* Result = nullptr;
  ASSERT_EQ(ThreadCreate(&T, nullptr, ReturnArgPlusOne, reinterpret_cast<void*>(1)), 0);
  ASSERT_EQ(ThreadJoin(&T, &Result), 0);
  // The second result, 3, differs from the first, 2, so a stale value left in Result would show.
  ASSERT_EQ(ThreadCreate(&T, nullptr, ReturnArgPlusOne, reinterpret_cast<void*>(2)), 0);
  ASSERT_EQ(ThreadJoin(&T, &Result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(Result), 3);
}

TEST_F(PThreadsTest, AThrowingProcedureEndsWithAVERROR_BUG)
{
  TWatchdog Dog(20s, "AThrowingProcedureEndsWithAVERROR_BUG");
  ThreadRec T;
  ASSERT_EQ(ThreadCreate(&T, nullptr, Throws, nullptr), 0);
  void* Result = nullptr;
  ASSERT_EQ(ThreadJoin(&T, &Result), 0);
  // The error code comes back in the pointer itself; the signed cast keeps its negative value for
  // the comparison.
  EXPECT_EQ(reinterpret_cast<intptr_t>(Result), AVERROR_BUG);
}

TEST_F(PThreadsTest, MutexSerialisesFourThreads)
{
  TWatchdog Dog(60s, "MutexSerialisesFourThreads");
  TCounterState S;
  ASSERT_EQ(MutexInit(&S.Lock, nullptr), 0);
  ThreadRec T[4];
  for (auto& Th : T)
    ASSERT_EQ(ThreadCreate(&Th, nullptr, AddMany, &S), 0);
  for (auto& Th : T)
    ASSERT_EQ(ThreadJoin(&Th, nullptr), 0);
  // Four threads add 100000 each. Reading without the lock is sound here because all of them have
  // been joined.
  EXPECT_EQ(S.Count, 400000);
  EXPECT_EQ(MutexDestroy(&S.Lock), 0);
}

TEST_F(PThreadsTest, TimedWaitWithAPastDeadlineTimesOutAtOnce)
{
  TWatchdog Dog(20s, "TimedWaitWithAPastDeadlineTimesOutAtOnce");
  MutexRec M;
  CondRec C;
  // One millisecond, one second and about 28 hours in the past.
  for (const int64_t Ms : {-1, -1000, -100000000}) {
    const TimeSpecRec Deadline = DeadlineIn(Ms);
    MutexLock(&M);
    const auto Start = Clock::now();
    EXPECT_EQ(CondTimedWait(&C, &M, &Deadline), AVERROR(ETIMEDOUT));
    EXPECT_LT(Clock::now() - Start, 10s); // no wait: the bound is for a hang only
    // The mutex is held again: unlocking it is valid.
    MutexUnlock(&M);
  }
  // The epoch itself.
  TimeSpecRec Zero;
  MutexLock(&M);
  EXPECT_EQ(CondTimedWait(&C, &M, &Zero), AVERROR(ETIMEDOUT));
  MutexUnlock(&M);
}

TEST_F(PThreadsTest, TimedWaitWaitsUntilTheDeadline)
{
  TWatchdog Dog(20s, "TimedWaitWaitsUntilTheDeadline");
  MutexRec M;
  CondRec C;
  const TimeSpecRec Deadline = DeadlineIn(150);
  MutexLock(&M);
  int Ret;
  // Spurious wake-ups answer 0: wait again until the time-out.
  while ((Ret = CondTimedWait(&C, &M, &Deadline)) == 0) {
  }
  MutexUnlock(&M);
  EXPECT_EQ(Ret, AVERROR(ETIMEDOUT));
  // Against the deadline's own clock: a busy machine may start the wait
  // late, but it never ends before the deadline (milliseconds are whole).
  const int64_t DeadlineUs = int64_t{Deadline.tv_sec} * 1000000 + Deadline.tv_nsec / 1000;
  EXPECT_GE(ff::av_gettime(), DeadlineUs - 1000);
}

TEST_F(PThreadsTest, TimedWaitWokenBeforeTheDeadlineAnswersZero)
{
  TWatchdog Dog(20s, "TimedWaitWokenBeforeTheDeadlineAnswersZero");
  TGate G;
  ThreadRec Opener;
  auto Open = [](void* Arg) -> void* {
    auto* G = static_cast<TGate*>(Arg);
    std::this_thread::sleep_for(50ms);
    MutexLock(&G->Lock);
    G->Open = true;
    CondSignal(&G->Cond);
    MutexUnlock(&G->Lock);
    return nullptr;
  };
  const TimeSpecRec Deadline = DeadlineIn(10000);
  // Taken before the opener starts, so it cannot set Open until the wait below releases the mutex.
  // The signal therefore cannot come before the wait and be missed.
  MutexLock(&G.Lock);
  ASSERT_EQ(ThreadCreate(&Opener, nullptr, Open, &G), 0);
  int Ret = 0;
  // A spurious wake-up returns 0 with Open still false and waits again. The deadline is absolute,
  // so repeated waits do not extend it.
  while (!G.Open && Ret == 0)
    Ret = CondTimedWait(&G.Cond, &G.Lock, &Deadline);
  MutexUnlock(&G.Lock);
  EXPECT_EQ(Ret, 0);
  EXPECT_TRUE(G.Open);
  ASSERT_EQ(ThreadJoin(&Opener, nullptr), 0);
}

TEST_F(PThreadsTest, DeadlineTooFarAwayWaitsWithoutLimitUntilWoken)
{
  TWatchdog Dog(20s, "DeadlineTooFarAwayWaitsWithoutLimitUntilWoken");
  TGate G;
  ThreadRec Opener;
  auto Open = [](void* Arg) -> void* {
    auto* G = static_cast<TGate*>(Arg);
    std::this_thread::sleep_for(50ms);
    MutexLock(&G->Lock);
    G->Open = true;
    CondBroadcast(&G->Cond);
    MutexUnlock(&G->Lock);
    return nullptr;
  };
  TimeSpecRec Far;
  // This many seconds cannot be expressed in microseconds in 64 bits. The wait must neither fail
  // nor time out early because of that.
  Far.tv_sec = INT64_MAX;
  MutexLock(&G.Lock);
  ASSERT_EQ(ThreadCreate(&Opener, nullptr, Open, &G), 0);
  int Ret = 0;
  while (!G.Open && Ret == 0)
    Ret = CondTimedWait(&G.Cond, &G.Lock, &Far);
  MutexUnlock(&G.Lock);
  EXPECT_EQ(Ret, 0);
  ASSERT_EQ(ThreadJoin(&Opener, nullptr), 0);
}

TEST_F(PThreadsTest, BroadcastWakesEveryWaiter)
{
  TWatchdog Dog(20s, "BroadcastWakesEveryWaiter");
  TGate G;
  ASSERT_EQ(CondInit(&G.Cond, nullptr), 0);
  ThreadRec T[3];
  for (auto& Th : T)
    ASSERT_EQ(ThreadCreate(&Th, nullptr, WaitAtGate, &G), 0);
  MutexLock(&G.Lock);
  // A waiter raises Waiting under the lock and gives the lock up only inside CondWait. Seeing 3
  // here means that all three have reached their wait.
  while (G.Waiting < 3)
    CondWait(&G.Cond, &G.Lock);
  G.Open = true;
  MutexUnlock(&G.Lock);
  // Broadcasting after the unlock loses nothing: Open was set under the lock, so a waiter that
  // checks later sees it and one already asleep is woken.
  CondBroadcast(&G.Cond);
  for (auto& Th : T)
    ASSERT_EQ(ThreadJoin(&Th, nullptr), 0);
  EXPECT_EQ(G.Passed, 3);
  EXPECT_EQ(CondDestroy(&G.Cond), 0);
}

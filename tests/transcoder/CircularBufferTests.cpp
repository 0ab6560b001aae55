/*
 * Checks a byte ring, first from one thread and then with a reader or writer on a second one. The
 * single-threaded cases are a table of named lambdas, and one parameterised test hands each of
 * them a new 8192-byte ring. A case that fills a ring which may not grow also turns blocking
 * writes off, since no other thread could make room. The threaded tests wait until the ring counts
 * a blocked call and then wake it by abort, end of data or destruction. Every written byte is
 * computed from its position in the stream, so a piece can be checked knowing only where it
 * starts.
 */
#include "CircularBuffer.h"

#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bytes N, N+1, ... (mod 251, so the pattern does not line up with any power
// of two).
std::vector<uint8_t> Pattern(int64_t Start, int Count)
{
  std::vector<uint8_t> V(Count);
  // Positions one ring length apart differ by 8192 % 251 = 160, so a byte from the wrong lap does
  // not match.
  for (int I = 0; I < Count; ++I)
    V[I] = static_cast<uint8_t>((Start + I) % 251);
  return V;
}

// Reads Count bytes that must continue the pattern at Start.
void ExpectPattern(TCircularBuffer& B, int64_t Start, int Count)
{
  std::vector<uint8_t> Got(Count);
  // A Read may return less than asked, so callers may only ask for bytes the ring already holds.
  ASSERT_EQ(B.Read(Got.data(), Count), Count);
  EXPECT_EQ(Got, Pattern(Start, Count));
}

// Passes on the ring's own result: the count written, 0 when a non-blocking write finds no room,
// or -1 after an abort.
int WritePattern(TCircularBuffer& B, int64_t Start, int Count)
{
  const auto V = Pattern(Start, Count);
  return B.Write(V.data(), Count);
}

// Name becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits or underscores.
struct TRingCase {
  const char* Name;
  std::function<void(TCircularBuffer&)> Check;
};

// GoogleTest finds this by argument lookup; without it, a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const TRingCase& C, std::ostream* Os) { *Os << C.Name; }

class CircularBufferCases : public ::testing::TestWithParam<TRingCase> {};

TEST_P(CircularBufferCases, Behaves)
{
  TCircularBuffer B(8192);
  GetParam().Check(B);
}

const TRingCase RingCases[] = {
  {"CapacitiesRoundUpToWholeGranules",
   [](TCircularBuffer& B) {
     // Sizes go up to the next multiple of 8192: 8193 needs a second granule and gives 16384,
     // while 0 stays 0.
     for (auto [Asked, Got] : {std::pair{1000, 8192}, {1, 8192}, {8192, 8192}, {8193, 16384}, {0, 0}}) {
       B.SetCapacity(Asked);
       EXPECT_EQ(B.Capacity(), Got) << Asked;
     }
     EXPECT_EQ(TCircularBuffer().Capacity(), 1024 * 1024);
     EXPECT_EQ(TCircularBuffer(1000).Capacity(), 8192);
   }},
  {"OneByteStaysFree",
   [](TCircularBuffer& B) {
     EXPECT_TRUE(B.IsEmpty());
     EXPECT_EQ(B.FreeBytes(), 8191);
     // With growth on, the last one-byte write would enlarge the ring; with blocking on, it would
     // wait for a reader that does not exist.
     B.SetGrowable(false);
     B.SetBlockingWrite(false);
     EXPECT_EQ(WritePattern(B, 0, 8191), 8191);
     EXPECT_EQ(B.UsedBytes(), 8191);
     EXPECT_EQ(B.FreeBytes(), 0);
     EXPECT_EQ(WritePattern(B, 0, 1), 0);
   }},
  {"OrderIsKeptAcrossTheWrap",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 6000), 6000);
     ExpectPattern(B, 0, 5000);
     // 1000 bytes are still held, so this makes 7000, which fits the usable 8191 without growing.
     ASSERT_EQ(WritePattern(B, 6000, 6000), 6000); // runs over the end
     EXPECT_EQ(B.Capacity(), 8192);
     ExpectPattern(B, 5000, 3000);
     ExpectPattern(B, 8000, 4000);
     EXPECT_TRUE(B.IsEmpty());
     EXPECT_EQ(B.TotalWritten(), 12000);
     EXPECT_EQ(B.TotalRead(), 12000);
   }},
  {"AReadTakesWhatIsThere",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 100), 100);
     std::vector<uint8_t> Got(1000);
     // A blocking read waits only while the ring is empty; it does not wait for the other 900
     // bytes.
     EXPECT_EQ(B.Read(Got.data(), 1000), 100);
   }},
  {"EmptyReadAtTheEndOfDataGivesMinusOne",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 10), 10);
     B.SetEndOfData();
     ExpectPattern(B, 0, 10); // what was written still comes out
     uint8_t X;
     EXPECT_EQ(B.Read(&X, 1), -1);
     B.Reset();
     // With the end mark gone, an empty read would block again, so blocking has to go off first.
     B.SetBlockingRead(false);
     EXPECT_EQ(B.Read(&X, 1), 0); // Reset clears the mark
   }},
  {"NonBlockingReadOfAnEmptyRingGivesZero",
   [](TCircularBuffer& B) {
     B.SetBlockingRead(false);
     uint8_t X;
     EXPECT_EQ(B.Read(&X, 1), 0);
   }},
  {"FullNonBlockingWriteGivesZero",
   [](TCircularBuffer& B) {
     B.SetGrowable(false);
     B.SetBlockingWrite(false);
     ASSERT_EQ(WritePattern(B, 0, 8000), 8000);
     // Only 191 bytes are free; a non-blocking write takes the whole piece or none of it.
     EXPECT_EQ(WritePattern(B, 8000, 500), 0);
     EXPECT_EQ(B.UsedBytes(), 8000); // nothing of it went in
     ExpectPattern(B, 0, 8000);
   }},
  {"AtTheGrowthLimitTheRingStopsGrowing",
   [](TCircularBuffer& B) {
     // Growth stays allowed here, but the limit equals the present capacity, so the ring behaves
     // like a fixed one.
     B.SetGrowthLimit(8192);
     B.SetBlockingWrite(false);
     ASSERT_EQ(WritePattern(B, 0, 8000), 8000);
     EXPECT_EQ(WritePattern(B, 8000, 500), 0);
     EXPECT_EQ(B.Capacity(), 8192);
   }},
  {"GrowthKeepsTheDataInOrder",
   [](TCircularBuffer& B) {
     // Held bytes wrap round the end when the ring has to grow.
     ASSERT_EQ(WritePattern(B, 0, 5000), 5000);
     ExpectPattern(B, 0, 3000);
     ASSERT_EQ(WritePattern(B, 5000, 6000), 6000);
     ASSERT_EQ(B.Capacity(), 8192);
     // 8000 held, 191 free: 3809 missing takes two steps (2048 + 2560).
     ASSERT_EQ(WritePattern(B, 11000, 4000), 4000);
     // 8192 + 2048 + 2560 is 12800, which takes two granules.
     EXPECT_EQ(B.Capacity(), 16384);
     EXPECT_EQ(B.UsedBytes(), 12000);
     ExpectPattern(B, 3000, 12000);
     EXPECT_EQ(B.TotalWritten(), 15000);
   }},
  {"AWriteLargerThanTheRingGrowsItAtOnce",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 100), 100);
     ASSERT_EQ(WritePattern(B, 100, 100000), 100000);
     // 100 bytes held, 100000 new ones and the byte that stays free.
     EXPECT_GE(B.Capacity(), 100101);
     EXPECT_EQ(B.Capacity() % 8192, 0);
     ExpectPattern(B, 0, 100100);
   }},
  {"SetCapacityKeepsWhatFits",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 6000), 6000);
     ExpectPattern(B, 0, 4000);
     ASSERT_EQ(WritePattern(B, 6000, 4000), 4000);
     B.SetCapacity(20000);
     EXPECT_EQ(B.Capacity(), 24576);
     ExpectPattern(B, 4000, 6000);
     ASSERT_EQ(WritePattern(B, 10000, 9000), 9000);
     B.SetCapacity(8192); // too small for 9000 bytes: starts empty
     EXPECT_TRUE(B.IsEmpty());
   }},
  {"SkipDropsAtMostWhatIsHeld",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 300), 300);
     EXPECT_EQ(B.Skip(100), 100);
     ExpectPattern(B, 100, 50);
     EXPECT_EQ(B.Skip(1000), 150);
     EXPECT_TRUE(B.IsEmpty());
   }},
  {"AfterAbortEveryCallFailsUntilReset",
   [](TCircularBuffer& B) {
     ASSERT_EQ(WritePattern(B, 0, 10), 10);
     B.Abort();
     uint8_t X = 0;
     // Unlike the end of data, an abort wins over the 10 bytes still held.
     EXPECT_EQ(B.Read(&X, 1), -1);
     EXPECT_EQ(B.Write(&X, 1), -1);
     EXPECT_EQ(B.Skip(1), -1);
     B.Reset();
     EXPECT_FALSE(B.Aborted());
     EXPECT_EQ(B.Write(&X, 1), 1);
   }},
  {"ZeroCapacityHoldsNothingButGrowsOnWrite",
   [](TCircularBuffer& B) {
     B.SetCapacity(0);
     EXPECT_EQ(B.UsedBytes(), 0);
     EXPECT_EQ(B.FreeBytes(), 0);
     ASSERT_EQ(WritePattern(B, 0, 10), 10);
     EXPECT_EQ(B.Capacity(), 8192);
     ExpectPattern(B, 0, 10);
   }},
  {"NegativeCountsAreRefused",
   [](TCircularBuffer& B) {
     uint8_t X = 0;
     EXPECT_EQ(B.Write(&X, -1), -1);
     EXPECT_EQ(B.Read(&X, -1), -1);
     EXPECT_EQ(B.Skip(-1), -1);
   }},
};

INSTANTIATE_TEST_SUITE_P(Ring, CircularBufferCases, ::testing::ValuesIn(RingCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Waits until the reader or writer thread is blocked inside the ring, however
// late the machine schedules it (the test's watchdog catches a hang).
void WaitUntilBlocked(TCircularBuffer& B)
{
  // Call this only when the other thread is sure to block: a call that returns at once may never
  // be seen here, and the loop would spin on.
  while (B.BlockedCalls() == 0)
    std::this_thread::yield();
}

TEST(CircularBuffer, AbortWakesABlockedReader)
{
  TWatchdog Dog(20s, "AbortWakesABlockedReader");
  TCircularBuffer B(8192);
  // 1 means "not returned yet": nothing is ever written, so the read cannot give it.
  std::atomic<int> Result{1};
  std::thread Reader([&] {
    uint8_t X;
    Result = B.Read(&X, 1);
  });
  WaitUntilBlocked(B);
  EXPECT_EQ(Result.load(), 1);
  B.Abort();
  Reader.join();
  EXPECT_EQ(Result.load(), -1);
}

TEST(CircularBuffer, AbortWakesABlockedWriter)
{
  TWatchdog Dog(20s, "AbortWakesABlockedWriter");
  TCircularBuffer B(8192);
  B.SetGrowable(false);
  ASSERT_EQ(WritePattern(B, 0, 8000), 8000);
  std::atomic<int> Result{1};
  // 191 bytes are free and nobody reads, so only the abort can end this write.
  std::thread Writer([&] { Result = WritePattern(B, 0, 1000); });
  WaitUntilBlocked(B);
  EXPECT_EQ(Result.load(), 1);
  B.Abort();
  Writer.join();
  EXPECT_EQ(Result.load(), -1);
}

TEST(CircularBuffer, EndOfDataWakesABlockedReader)
{
  TWatchdog Dog(20s, "EndOfDataWakesABlockedReader");
  TCircularBuffer B(8192);
  std::atomic<int> Result{1};
  std::thread Reader([&] {
    uint8_t X;
    Result = B.Read(&X, 1);
  });
  WaitUntilBlocked(B);
  B.SetEndOfData();
  Reader.join();
  EXPECT_EQ(Result.load(), -1);
}

TEST(CircularBuffer, DestroyingWakesABlockedReaderFirst)
{
  TWatchdog Dog(20s, "DestroyingWakesABlockedReaderFirst");
  auto B = std::make_unique<TCircularBuffer>(8192);
  std::atomic<int> Result{1};
  // The raw pointer is captured by value because B.reset() changes B while this thread is running.
  std::thread Reader([&, Ring = B.get()] {
    uint8_t X;
    Result = Ring->Read(&X, 1);
  });
  WaitUntilBlocked(*B);
  // The destructor has to wake the reader and let it leave before the ring's memory goes.
  B.reset();
  Reader.join();
  EXPECT_EQ(Result.load(), -1);
}

// A blocking writer on a ring that may not grow and a reader taking odd-sized
// pieces: every byte arrives once, in order.
TEST(CircularBuffer, StreamsBetweenThreadsInOrder)
{
  TWatchdog Dog(60s, "StreamsBetweenThreadsInOrder");
  constexpr int64_t Total = 4 * 1024 * 1024;
  for (bool Growable : {false, true}) {
    SCOPED_TRACE(Growable ? "growable" : "fixed");
    TCircularBuffer B(8192);
    B.SetGrowable(Growable);
    B.SetGrowthLimit(65536);
    std::thread Writer([&] {
      std::mt19937 Rng(1);
      int64_t Done = 0;
      while (Done < Total) {
        // Pieces of 1 to 7000 bytes stay below the 8191 a fixed ring can hold; the fixed seed
        // repeats the same sizes on each run.
        const int N = static_cast<int>(std::min<int64_t>(Total - Done, 1 + Rng() % 7000));
        if (WritePattern(B, Done, N) != N)
          return;
        Done += N;
      }
      B.SetEndOfData();
    });
    std::mt19937 Rng(2);
    std::vector<uint8_t> Buf(9000);
    int64_t Got = 0;
    bool InOrder = true;
    for (;;) {
      const int N = B.Read(Buf.data(), static_cast<int>(1 + Rng() % Buf.size()));
      if (N < 0)
        break;
      ASSERT_GT(N, 0);
      // After the first mismatch comparing stops but reading goes on, so the writer is not left
      // blocked and the total still counts.
      for (int I = 0; I < N && InOrder; ++I)
        InOrder = Buf[I] == static_cast<uint8_t>((Got + I) % 251);
      Got += N;
    }
    Writer.join();
    EXPECT_TRUE(InOrder);
    EXPECT_EQ(Got, Total);
    EXPECT_EQ(B.TotalWritten(), Total);
    // The growing ring may end up to two granules above its limit: 65536 + 16384 = 81920.
    if (!Growable)
      EXPECT_EQ(B.Capacity(), 8192);
    else
      EXPECT_LE(B.Capacity(), 65536 + 8192 * 2);
  }
}

} // namespace

/*
 * Tests the bounded queue that hands packets and frames from producer threads to one consumer,
 * each item tagged with a stream index. A producer sends on a stream and later finishes it; the
 * consumer receives the items, then one end for that stream, and index -1 once all streams are
 * over. Smart pointers own the packets and queues, and pts values label the packets so that a test
 * can check order, loss and ownership. Tests that may block hold a watchdog with a time limit.
 */
#include "FFApi.h"
#include "FFmpegHeader.h"
#include "TestLibraries.h"
#include "ThreadQueue.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// av_packet_free takes the address of a pointer and clears it; here that is the deleter's own
// copy, which is enough because the unique_ptr has already given the packet up.
struct TPacketFree {
  void operator()(AVPacket* P) const { ff::av_packet_free(&P); }
};
using TPacket = std::unique_ptr<AVPacket, TPacketFree>;

// The payload is filled with the low seven bits of Pts, so a later check can tell whether the
// bytes survived: pts 3 gives bytes of 3. With Size 0 the packet has no payload, and a failed
// packet allocation gives a null result.
TPacket NewPacket(int64_t Pts, int Size = 0)
{
  TPacket P(ff::av_packet_alloc());
  if (P && Size > 0 && ff::av_new_packet(P.get(), Size) == 0)
    std::memset(P->data, static_cast<int>(Pts & 0x7F), Size);
  if (P)
    P->pts = Pts;
  return P;
}

struct TQueueFree {
  void operator()(ThreadQueueRec* Q) const { FreeThreadQueue(&Q); }
};
using TQueue = std::unique_ptr<ThreadQueueRec, TQueueFree>;

TQueue NewPacketQueue(uint32_t Streams, size_t Capacity)
{
  ObjPoolRec* Pool = CreatePacketPool();
  ThreadQueueRec* Q = CreateThreadQueue(Streams, Capacity, Pool, PacketMove);
  // A created queue owns the pool. Only when creation fails is the pool still ours to free.
  if (!Q)
    FreeObjPool(&Pool);
  return TQueue(Q);
}

class ThreadQueueTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

// Sends a packet with the given pts.
int SendPts(ThreadQueueRec* Q, uint32_t Stream, int64_t Pts)
{
  TPacket P = NewPacket(Pts, 8);
  // P is freed on return in either case: after a successful send it is a blank shell, after a
  // refusal it still holds its payload.
  return ThreadQueueSend(Q, Stream, P.get());
}

} // namespace

TEST_F(ThreadQueueTest, CreateGivesEmptyOpenStreams)
{
  TQueue Q = NewPacketQueue(3, 8);
  ASSERT_TRUE(Q);
  EXPECT_EQ(Q->NbStreams, 3u);
  for (uint32_t I = 0; I < 3; ++I)
    EXPECT_EQ(Q->Finished[I], 0);
  // The capacity is counted for the whole queue and not per stream: three streams share 8 places.
  EXPECT_EQ(ff::av_fifo_can_write(Q->Fifo), 8u);
}

TEST_F(ThreadQueueTest, SendMovesTheContentAndReceiveMovesItOut)
{
  TWatchdog Dog(20s, "SendMovesTheContentAndReceiveMovesItOut");
  TQueue Q = NewPacketQueue(2, 4);
  TPacket In = NewPacket(5, 32);
  // Remembered before the send, because the move blanks In. Finding the same address in Out proves
  // that the buffer itself travelled.
  uint8_t* const Data = In->data;
  ASSERT_EQ(ThreadQueueSend(Q.get(), 1, In.get()), 0);
  EXPECT_EQ(In->data, nullptr); // moved: the source is blank
  EXPECT_EQ(In->pts, AV_NOPTS_VALUE);

  TPacket Out(ff::av_packet_alloc());
  // -2 is neither a stream index nor the -1 for the end of all streams, so a receive that does not
  // set the index is noticed.
  int Stream = -2;
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Stream, 1);
  EXPECT_EQ(Out->data, Data); // no copy
  EXPECT_EQ(Out->pts, 5);
  EXPECT_EQ(Out->size, 32);
}

TEST_F(ThreadQueueTest, SendFinishedStreamDeliversItsItemsThenOneEndThenWaits)
{
  TWatchdog Dog(20s, "SendFinishedStreamDeliversItsItemsThenOneEndThenWaits");
  TQueue Q = NewPacketQueue(2, 8);
  ASSERT_EQ(SendPts(Q.get(), 0, 10), 0);
  ASSERT_EQ(SendPts(Q.get(), 0, 11), 0);
  ThreadQueueSendFinish(Q.get(), 0);
  EXPECT_EQ(SendPts(Q.get(), 0, 12), AVERROR(EINVAL)); // the producer said it had finished

  TPacket Out(ff::av_packet_alloc());
  int Stream = -2;
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Stream, 0);
  EXPECT_EQ(Out->pts, 10);
  // Out is emptied before it is used again, so that the next receive moves into a blank packet.
  ff::av_packet_unref(Out.get());
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Out->pts, 11);
  ff::av_packet_unref(Out.get());
  EXPECT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, 0);
  // By now the producer has finished stream 0 and the consumer has been given its end.
  EXPECT_EQ(Q->Finished[0], 3);

  // Stream 1 is open: the next receive waits until it has something to say.
  std::atomic<bool> Returned{false};
  int Ret = 0;
  int Stream2 = -2;
  // The thread writes Ret and Stream2 without a lock; they are read only after the join. Returned
  // is looked at while the thread runs, so it is atomic.
  std::thread Consumer([&] {
    TPacket P(ff::av_packet_alloc());
    Ret = ThreadQueueReceive(Q.get(), &Stream2, P.get());
    Returned = true;
  });
  // Waiting cannot be observed directly. The pause gives a wrong early return time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Returned.load());
  ThreadQueueSendFinish(Q.get(), 1);
  Consumer.join();
  EXPECT_EQ(Ret, AVERROR_EOF);
  EXPECT_EQ(Stream2, 1);

  // Every stream has ended: at once, with index -1, as often as asked.
  for (int I = 0; I < 2; ++I) {
    EXPECT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
    EXPECT_EQ(Stream, -1);
  }
}

TEST_F(ThreadQueueTest, EndsAreReportedInStreamOrderOnceEach)
{
  TWatchdog Dog(20s, "EndsAreReportedInStreamOrderOnceEach");
  TQueue Q = NewPacketQueue(3, 8);
  // The finishes are made as 2, then 0, on purpose: the ends must still come as 0, then 2.
  ThreadQueueSendFinish(Q.get(), 2);
  ThreadQueueReceiveFinish(Q.get(), 1); // the consumer's own: no end report for it
  ThreadQueueSendFinish(Q.get(), 0);
  TPacket Out(ff::av_packet_alloc());
  int Stream = -2;
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, 0);
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, 2);
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, -1);
}

TEST_F(ThreadQueueTest, ItemsOfAReceiveFinishedStreamAreDropped)
{
  TWatchdog Dog(20s, "ItemsOfAReceiveFinishedStreamAreDropped");
  TQueue Q = NewPacketQueue(2, 8);
  ASSERT_EQ(SendPts(Q.get(), 0, 1), 0);
  ASSERT_EQ(SendPts(Q.get(), 1, 2), 0);
  ASSERT_EQ(SendPts(Q.get(), 0, 3), 0);
  ASSERT_EQ(SendPts(Q.get(), 1, 4), 0);
  // Called after the sends, so pts 1 and 3 are already in the queue and have to be skipped on the
  // way to pts 2 and 4.
  ThreadQueueReceiveFinish(Q.get(), 0);

  TPacket Out(ff::av_packet_alloc());
  int Stream = -2;
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Stream, 1);
  EXPECT_EQ(Out->pts, 2);
  ff::av_packet_unref(Out.get());
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Stream, 1);
  EXPECT_EQ(Out->pts, 4);
  ff::av_packet_unref(Out.get());

  // The producer of stream 0 learns once that nobody listens, then is refused.
  TPacket P = NewPacket(5, 8);
  EXPECT_EQ(ThreadQueueSend(Q.get(), 0, P.get()), AVERROR_EOF);
  // A refused send leaves the packet untouched, which is why the same P can be offered again
  // below.
  EXPECT_EQ(P->pts, 5);
  EXPECT_EQ(ThreadQueueSend(Q.get(), 0, P.get()), AVERROR(EINVAL));
  EXPECT_EQ(P->pts, 5);
  EXPECT_NE(P->data, nullptr);

  ThreadQueueSendFinish(Q.get(), 1);
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, 1);
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, -1);
}

TEST_F(ThreadQueueTest, ProducerBlockedOnAFullQueueIsWokenWithEOFByReceiveFinish)
{
  TWatchdog Dog(20s, "ProducerBlockedOnAFullQueueIsWokenWithEOFByReceiveFinish");
  TQueue Q = NewPacketQueue(2, 2);
  std::atomic<int> Sent{0};
  std::atomic<bool> Returned{false};
  int ThirdRet = 0;
  int FourthRet = 0;
  TPacket Third = NewPacket(3, 64);
  uint8_t* const ThirdData = Third->data;

  std::thread Producer([&] {
    for (int64_t Pts = 1; Pts <= 2; ++Pts)
      if (SendPts(Q.get(), 0, Pts) == 0)
        ++Sent;
    ThirdRet = ThreadQueueSend(Q.get(), 0, Third.get()); // blocks: the queue is full
    Returned = true;
    FourthRet = ThreadQueueSend(Q.get(), 0, Third.get());
  });

  // Two counted sends mean that the queue of 2 is full. The pause after the loop lets the producer
  // reach its third send and block there.
  while (Sent.load() < 2)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Returned.load()) << "the producer should wait for room";

  // This makes no room, as both items stay queued. The producer must be woken by the finish alone.
  ThreadQueueReceiveFinish(Q.get(), 0);
  Producer.join();
  EXPECT_EQ(ThirdRet, AVERROR_EOF);
  EXPECT_EQ(FourthRet, AVERROR(EINVAL));
  // The packet was not consumed.
  EXPECT_EQ(Third->data, ThirdData);
  EXPECT_EQ(Third->size, 64);
  EXPECT_EQ(Third->pts, 3);
  // The last byte of the payload still has the fill value that NewPacket derived from pts 3.
  EXPECT_EQ(Third->data[63], 3);

  // The two queued items of stream 0 still fill the queue: the consumer's
  // next receive drops them, which makes room for stream 1, still open.
  TPacket Out(ff::av_packet_alloc());
  int Stream = -2;
  int Ret = 0;
  // The receive needs a thread of its own: the send below finds a full queue and has to wait until
  // this receive has dropped the two old items. On a single thread it would wait for good.
  std::thread Consumer([&] { Ret = ThreadQueueReceive(Q.get(), &Stream, Out.get()); });
  ASSERT_EQ(SendPts(Q.get(), 1, 9), 0);
  Consumer.join();
  ASSERT_EQ(Ret, 0);
  EXPECT_EQ(Stream, 1);
  EXPECT_EQ(Out->pts, 9);
  EXPECT_EQ(ff::av_fifo_can_read(Q->Fifo), 0u);
}

TEST_F(ThreadQueueTest, ReceiveMakesRoomForABlockedProducer)
{
  TWatchdog Dog(20s, "ReceiveMakesRoomForABlockedProducer");
  // With a single place, the second send cannot return before the first packet is taken.
  TQueue Q = NewPacketQueue(1, 1);
  ASSERT_EQ(SendPts(Q.get(), 0, 1), 0);
  std::atomic<bool> Returned{false};
  int Ret = -1;
  std::thread Producer([&] {
    Ret = SendPts(Q.get(), 0, 2);
    Returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Returned.load());
  TPacket Out(ff::av_packet_alloc());
  int Stream = -2;
  // Taking pts 1 frees the only place, and this one call must be enough to let the producer go on.
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Out->pts, 1);
  Producer.join();
  EXPECT_EQ(Ret, 0);
  ff::av_packet_unref(Out.get());
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Out->pts, 2);
}

// Wake-ups are saved while the other side keeps busy; none may be saved
// where a side would then wait for good. A producer blocked on a full queue
// must go on after a single receive even when the consumer then waits for
// that producer's next item elsewhere; a lone item must reach a consumer
// that waits, and so must an end.
TEST_F(ThreadQueueTest, SavedWakeUpsNeverStrandAWaiter)
{
  TWatchdog Dog(20s, "SavedWakeUpsNeverStrandAWaiter");
  TQueue Full = NewPacketQueue(1, 8);
  TQueue Other = NewPacketQueue(1, 1);
  for (int I = 0; I < 8; ++I)
    ASSERT_EQ(SendPts(Full.get(), 0, I), 0);
  std::thread Producer([&] {
    EXPECT_EQ(SendPts(Full.get(), 0, 8), 0);  // blocks until one is taken
    EXPECT_EQ(SendPts(Other.get(), 0, 100), 0); // what the consumer waits for
    // The pause lets the consumer drain pts 1 to 8 and start to wait, so that pts 9 arrives alone.
    // The next pause does the same for the end.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(SendPts(Full.get(), 0, 9), 0); // alone, to a waiting consumer
    std::this_thread::sleep_for(20ms);
    ThreadQueueSendFinish(Full.get(), 0);
  });
  TPacket Out(ff::av_packet_alloc());
  int Stream = -2;
  // This receive leaves 7 of 8 items, after which the consumer turns to Other. Without a wake-up
  // here both threads would be stuck: the producer waiting for room in Full, the consumer waiting
  // for pts 100.
  ASSERT_EQ(ThreadQueueReceive(Full.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Out->pts, 0);
  ff::av_packet_unref(Out.get());
  ASSERT_EQ(ThreadQueueReceive(Other.get(), &Stream, Out.get()), 0);
  EXPECT_EQ(Out->pts, 100);
  for (int64_t Want = 1; Want <= 9; ++Want) {
    ff::av_packet_unref(Out.get());
    ASSERT_EQ(ThreadQueueReceive(Full.get(), &Stream, Out.get()), 0);
    EXPECT_EQ(Out->pts, Want);
  }
  ff::av_packet_unref(Out.get());
  EXPECT_EQ(ThreadQueueReceive(Full.get(), &Stream, Out.get()), AVERROR_EOF);
  EXPECT_EQ(Stream, 0);
  Producer.join();
}

TEST_F(ThreadQueueTest, PoolFailureLeavesTheItemWithTheCaller)
{
  TWatchdog Dog(20s, "PoolFailureLeavesTheItemWithTheCaller");
  // The first callback is the pool's allocator and always fails, so the queue gets no packet to
  // move the sent content into. The other two blank and free a packet.
  ObjPoolRec* Pool = CreateObjPool([]() -> void* { return nullptr; },
                                   [](void* P) { ff::av_packet_unref(static_cast<AVPacket*>(P)); },
                                   [](void** P) {
                                     // av_packet_free needs an AVPacket pointer variable, so a
                                     // typed copy is passed. It clears only that copy, hence the
                                     // separate reset of *P.
                                     auto* Packet = static_cast<AVPacket*>(*P);
                                     ff::av_packet_free(&Packet);
                                     *P = nullptr;
                                   });
  ASSERT_NE(Pool, nullptr);
  TQueue Q(CreateThreadQueue(1, 4, Pool, PacketMove));
  ASSERT_TRUE(Q);
  TPacket P = NewPacket(4, 16);
  // The failure has to come before the content is moved and before anything is queued, so P keeps
  // its fields and the fifo stays empty.
  EXPECT_EQ(ThreadQueueSend(Q.get(), 0, P.get()), AVERROR(ENOMEM));
  EXPECT_EQ(P->pts, 4);
  EXPECT_EQ(P->size, 16);
  EXPECT_EQ(ff::av_fifo_can_read(Q->Fifo), 0u);
}

TEST_F(ThreadQueueTest, FreeingAQueueWithQueuedItemsFreesThem)
{
  // AddressSanitizer reports anything left behind.
  TQueue Q = NewPacketQueue(2, 8);
  // I % 2 alternates the streams, so pts 0, 2 and 4 wait on stream 0 and 1, 3 and 5 on stream 1
  // when the queue is freed.
  for (int I = 0; I < 6; ++I)
    ASSERT_EQ(SendPts(Q.get(), I % 2, I), 0);
  // The queue is taken out of the unique_ptr, which would otherwise free it a second time.
  ThreadQueueRec* Raw = Q.release();
  FreeThreadQueue(&Raw);
  EXPECT_EQ(Raw, nullptr);
  // Freeing through a pointer that is already null has to be accepted too.
  ThreadQueueRec* None = nullptr;
  FreeThreadQueue(&None);
}

TEST_F(ThreadQueueTest, FramesTravelThroughAFrameQueue)
{
  TWatchdog Dog(20s, "FramesTravelThroughAFrameQueue");
  ObjPoolRec* Pool = CreateFramePool();
  TQueue Q(CreateThreadQueue(1, 2, Pool, FrameMove));
  ASSERT_TRUE(Q);
  AVFrame* In = ff::av_frame_alloc();
  // Format, sample count and channel layout must be set before av_frame_get_buffer, which works
  // out the buffer sizes from them.
  In->format = AV_SAMPLE_FMT_FLTP;
  In->nb_samples = 32;
  In->pts = 77;
  ff::av_channel_layout_default(&In->ch_layout, 2);
  ASSERT_EQ(ff::av_frame_get_buffer(In, 0), 0);
  // FLTP is planar, so data[1] is the plane of the second channel. The same address on the other
  // side shows that the samples were not copied.
  uint8_t* const Data = In->data[1];
  ASSERT_EQ(ThreadQueueSend(Q.get(), 0, In), 0);
  EXPECT_EQ(In->buf[0], nullptr);
  ThreadQueueSendFinish(Q.get(), 0);
  AVFrame* Out = ff::av_frame_alloc();
  int Stream = -2;
  ASSERT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out), 0);
  EXPECT_EQ(Out->pts, 77);
  EXPECT_EQ(Out->data[1], Data);
  EXPECT_EQ(ThreadQueueReceive(Q.get(), &Stream, Out), AVERROR_EOF);
  EXPECT_EQ(Stream, 0);
  // The send took the content of In but not the frame itself, which is still ours to free.
  ff::av_frame_free(&In);
  ff::av_frame_free(&Out);
}

// Three producers send 10 000 packets each on their own stream through a
// queue of 8; the consumer sees each producer's packets in order and each end
// exactly once, then the end of every stream.
TEST_F(ThreadQueueTest, StressThreeProducersKeepOrderAndEndOnce)
{
  TWatchdog Dog(120s, "StressThreeProducersKeepOrderAndEndOnce");
  constexpr int Producers = 3;
  constexpr int64_t PerProducer = 10000;
  TQueue Q = NewPacketQueue(Producers, 8);
  ASSERT_TRUE(Q);

  std::vector<std::thread> Threads;
  std::atomic<int> SendErrors{0};
  // P is captured by value, because the loop changes it while the threads run.
  for (int P = 0; P < Producers; ++P)
    Threads.emplace_back([&, P] {
      TPacket Packet(ff::av_packet_alloc());
      for (int64_t Seq = 0; Seq < PerProducer; ++Seq) {
        // A successful send blanks the packet, so each round needs a new payload.
        if (ff::av_new_packet(Packet.get(), 4) < 0) {
          ++SendErrors;
          break;
        }
        Packet->pts = Seq;
        Packet->pos = P; // the producer
        if (ThreadQueueSend(Q.get(), P, Packet.get()) < 0)
          ++SendErrors;
        // After a successful send there is nothing left to release. After a failed one this drops
        // the payload before the packet is used again.
        ff::av_packet_unref(Packet.get());
      }
      ThreadQueueSendFinish(Q.get(), P);
    });

  // Next[S] is the pts expected next from stream S. Counting starts at 0, so a complete stream
  // ends at 10000, the value compared when its end arrives.
  int64_t Next[Producers] = {};
  int Ends[Producers] = {};
  int Disorder = 0;
  int Misrouted = 0;
  int64_t Total = 0;
  TPacket Out(ff::av_packet_alloc());
  for (;;) {
    int Stream = -2;
    const int Ret = ThreadQueueReceive(Q.get(), &Stream, Out.get());
    if (Ret == AVERROR_EOF) {
      if (Stream < 0)
        break;
      ++Ends[Stream];
      if (Next[Stream] != PerProducer)
        ++Disorder; // the end came before the stream's last packet
      continue;
    }
    ASSERT_EQ(Ret, 0);
    ASSERT_GE(Stream, 0);
    ASSERT_LT(Stream, Producers);
    if (Out->pos != Stream)
      ++Misrouted;
    if (Out->pts != Next[Stream])
      ++Disorder;
    // Follows what really arrived, so one gap is counted once: if 5 is expected and 6 comes,
    // Disorder rises by one and 7 is expected next.
    Next[Stream] = Out->pts + 1;
    ++Total;
    ff::av_packet_unref(Out.get());
  }
  for (auto& T : Threads)
    T.join();

  EXPECT_EQ(SendErrors.load(), 0);
  EXPECT_EQ(Disorder, 0);
  EXPECT_EQ(Misrouted, 0);
  EXPECT_EQ(Total, Producers * PerProducer);
  for (int P = 0; P < Producers; ++P) {
    EXPECT_EQ(Ends[P], 1) << "stream " << P;
    EXPECT_EQ(Next[P], PerProducer) << "stream " << P;
  }
}

// Several producers on one stream (a filter graph's queue fed by several
// decoders): every packet arrives once, each producer's in order.
TEST_F(ThreadQueueTest, StressProducersSharingOneStream)
{
  TWatchdog Dog(120s, "StressProducersSharingOneStream");
  constexpr int Producers = 3;
  constexpr int64_t PerProducer = 5000;
  TQueue Q = NewPacketQueue(1, 8);
  std::vector<std::thread> Threads;
  std::atomic<int> Done{0};
  for (int P = 0; P < Producers; ++P)
    Threads.emplace_back([&, P] {
      TPacket Packet(ff::av_packet_alloc());
      for (int64_t Seq = 0; Seq < PerProducer; ++Seq) {
        // These packets carry no payload. Both fields are set in every round because a send blanks
        // them.
        Packet->pts = Seq;
        Packet->pos = P;
        ThreadQueueSend(Q.get(), 0, Packet.get());
      }
      // Only the last producer may finish the shared stream, since a finished stream refuses
      // further sends. The atomic increment lets exactly one thread see the value 3.
      if (++Done == Producers)
        ThreadQueueSendFinish(Q.get(), 0);
    });

  int64_t Next[Producers] = {};
  int Disorder = 0;
  int Ends = 0;
  TPacket Out(ff::av_packet_alloc());
  for (;;) {
    int Stream = -2;
    const int Ret = ThreadQueueReceive(Q.get(), &Stream, Out.get());
    if (Ret == AVERROR_EOF) {
      if (Stream < 0)
        break;
      ++Ends;
      continue;
    }
    ASSERT_EQ(Ret, 0);
    // All packets come on stream 0, so pos is what tells the producers apart. It is checked
    // against the range before it indexes Next.
    const int P = static_cast<int>(Out->pos);
    ASSERT_GE(P, 0);
    ASSERT_LT(P, Producers);
    if (Out->pts != Next[P])
      ++Disorder;
    Next[P] = Out->pts + 1;
  }
  for (auto& T : Threads)
    T.join();
  EXPECT_EQ(Disorder, 0);
  EXPECT_EQ(Ends, 1);
  // With no disorder counted, a final value of 5000 means that pts 0 to 4999 each arrived once.
  for (int P = 0; P < Producers; ++P)
    EXPECT_EQ(Next[P], PerProducer);
}

using ThreadQueueDeathTest = ThreadQueueTest;

TEST_F(ThreadQueueDeathTest, StreamIndexOutOfRangeIsAnAssertionNamingTheUnit)
{
  // The threadsafe style starts the test program anew for each death check instead of continuing
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TQueue Q = NewPacketQueue(2, 4);
  TPacket P = NewPacket(1);
  // The queue has streams 0 and 1, so 2 is the first index out of range. The second argument is
  // matched against what the dying process writes to stderr.
  EXPECT_DEATH(ThreadQueueSend(Q.get(), 2, P.get()), "ThreadQueue");
  EXPECT_DEATH(ThreadQueueSendFinish(Q.get(), 7), "ThreadQueue");
  EXPECT_DEATH(ThreadQueueReceiveFinish(Q.get(), 2), "ThreadQueue");
}

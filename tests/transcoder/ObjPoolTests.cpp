/*
 * Drives an object pool through get, release and free, using allocate, reset and free routines
 * that count their calls in one shared global. Each fixture test starts with zeroed counts and a
 * new pool, and compares object addresses with the pool's own slots and count to pin down capacity
 * and reuse order. The last two tests take the packet and frame pools instead, where the fields of
 * the libav objects show whether a release has reset them.
 */
#include "FFApi.h"
#include "ObjPool.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// Objects counted by the routines of a test pool.
struct TCounts {
  int Allocated = 0;
  int Reset = 0;
  int Freed = 0;
  bool FailAlloc = false;
};
// Global because the pool calls its routines without a context argument, so they have no other way
// to reach a counter.
TCounts Counts;

struct TItem {
  int Id;
  int Content;
};

void* AllocItem()
{
  if (Counts.FailAlloc)
    return nullptr;
  // Content starts at 1 so that the 0 written by ResetItem can be told apart from a new item.
  return new TItem{++Counts.Allocated, 1};
}

void ResetItem(void* Obj)
{
  ++Counts.Reset;
  static_cast<TItem*>(Obj)->Content = 0;
}

void FreeItem(void** Obj)
{
  ++Counts.Freed;
  delete static_cast<TItem*>(*Obj);
  *Obj = nullptr;
}

class ObjPoolTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    // Cleared before the pool exists; otherwise the frees of the previous test's tear-down would
    // be counted here.
    Counts = TCounts{};
    Pool = CreateObjPool(AllocItem, ResetItem, FreeItem);
    ASSERT_NE(Pool, nullptr);
  }
  // Also runs after a test has freed the pool itself, which works because FreeObjPool nulls the
  // pointer and accepts a null one.
  void TearDown() override { FreeObjPool(&Pool); }

  ObjPoolRec* Pool = nullptr;
};

} // namespace

TEST_F(ObjPoolTest, ThirtyThreeReleasesKeepThirtyTwoAndFreeTheLast)
{
  std::vector<void*> Objects(33);
  for (auto& Obj : Objects)
    ASSERT_EQ(ObjPoolGet(Pool, &Obj), 0);
  EXPECT_EQ(Counts.Allocated, 33);

  for (int I = 0; I < 32; ++I) {
    void* Released = Objects[I];
    ObjPoolRelease(Pool, &Objects[I]);
    EXPECT_EQ(Objects[I], nullptr);
    EXPECT_EQ(Pool->Pool[I], Released);
  }
  EXPECT_EQ(Pool->PoolCount, 32u);
  EXPECT_EQ(Counts.Freed, 0);

  ObjPoolRelease(Pool, &Objects[32]);
  EXPECT_EQ(Objects[32], nullptr);
  EXPECT_EQ(Pool->PoolCount, 32u);
  // The 33rd object finds 32 kept ones and is freed, yet it is reset like the others: 33 resets, 1
  // free.
  EXPECT_EQ(Counts.Reset, 33);
  EXPECT_EQ(Counts.Freed, 1);

  FreeObjPool(&Pool);
  EXPECT_EQ(Pool, nullptr);
  EXPECT_EQ(Counts.Freed, 33);
}

TEST_F(ObjPoolTest, GetIsLastInFirstOutAndClearsTheSlot)
{
  void* A = nullptr;
  void* B = nullptr;
  void* C = nullptr;
  ASSERT_EQ(ObjPoolGet(Pool, &A), 0);
  ASSERT_EQ(ObjPoolGet(Pool, &B), 0);
  ASSERT_EQ(ObjPoolGet(Pool, &C), 0);
  // Release nulls the caller's pointer, so the addresses are saved first for the comparisons
  // below.
  void* const Addr[3] = {A, B, C};
  ObjPoolRelease(Pool, &A);
  ObjPoolRelease(Pool, &B);
  ObjPoolRelease(Pool, &C);
  EXPECT_EQ(static_cast<TItem*>(Addr[1])->Content, 0); // reset on release

  void* X = nullptr;
  void* Y = nullptr;
  void* Z = nullptr;
  ASSERT_EQ(ObjPoolGet(Pool, &X), 0);
  EXPECT_EQ(X, Addr[2]);
  EXPECT_EQ(Pool->Pool[2], nullptr);
  EXPECT_EQ(Pool->PoolCount, 2u);
  ASSERT_EQ(ObjPoolGet(Pool, &Y), 0);
  EXPECT_EQ(Y, Addr[1]);
  // Putting Y back and getting again must return the same object, since the last one released is
  // the first handed out.
  ObjPoolRelease(Pool, &Y);
  ASSERT_EQ(ObjPoolGet(Pool, &Y), 0);
  EXPECT_EQ(Y, Addr[1]);
  ASSERT_EQ(ObjPoolGet(Pool, &Z), 0);
  EXPECT_EQ(Z, Addr[0]);
  EXPECT_EQ(Pool->PoolCount, 0u);
  EXPECT_EQ(Counts.Allocated, 3); // nothing new while the pool held some

  ObjPoolRelease(Pool, &X);
  ObjPoolRelease(Pool, &Y);
  ObjPoolRelease(Pool, &Z);
  EXPECT_EQ(Pool->PoolCount, 3u);
}

TEST_F(ObjPoolTest, FailingAllocatorGivesENOMEMAndNil)
{
  Counts.FailAlloc = true;
  // A non-null start value, so that the null afterwards proves that ObjPoolGet wrote it.
  void* Obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(ObjPoolGet(Pool, &Obj), AVERROR(ENOMEM));
  EXPECT_EQ(Obj, nullptr);

  // A kept object is still handed out.
  Counts.FailAlloc = false;
  ASSERT_EQ(ObjPoolGet(Pool, &Obj), 0);
  ObjPoolRelease(Pool, &Obj);
  Counts.FailAlloc = true;
  EXPECT_EQ(ObjPoolGet(Pool, &Obj), 0);
  EXPECT_NE(Obj, nullptr);
  // The object is outside the pool at this point, so the tear-down would not free it.
  FreeItem(&Obj);
}

TEST_F(ObjPoolTest, NilReleaseAndNilFreeAreAllowed)
{
  void* Obj = nullptr;
  ObjPoolRelease(Pool, &Obj);
  EXPECT_EQ(Counts.Reset, 0);
  EXPECT_EQ(Pool->PoolCount, 0u);
  ObjPoolRec* None = nullptr;
  FreeObjPool(&None);
  EXPECT_EQ(None, nullptr);
}

TEST(ObjPoolTypes, PacketPoolResetsAndReusesPackets)
{
  LoadTestLibraries(EncoderLibs);
  ObjPoolRec* Pool = CreatePacketPool();
  ASSERT_NE(Pool, nullptr);
  void* Obj = nullptr;
  ASSERT_EQ(ObjPoolGet(Pool, &Obj), 0);
  auto* Packet = static_cast<AVPacket*>(Obj);
  ASSERT_EQ(ff::av_new_packet(Packet, 100), 0);
  Packet->pts = 7;
  ObjPoolRelease(Pool, &Obj);
  ASSERT_EQ(ObjPoolGet(Pool, &Obj), 0);
  EXPECT_EQ(Obj, Packet);
  EXPECT_EQ(Packet->buf, nullptr);
  EXPECT_EQ(Packet->size, 0);
  EXPECT_EQ(Packet->pts, AV_NOPTS_VALUE);
  // Kept with its data when the pool is freed: the pool frees it.
  ASSERT_EQ(ff::av_new_packet(Packet, 10), 0);
  // With a reset that does nothing, the packet goes back with its 10-byte buffer still attached;
  // the unreferencing reset is restored before the pool is freed.
  Pool->Reset = [](void*) {};
  ObjPoolRelease(Pool, &Obj);
  Pool->Reset = [](void* P) { ff::av_packet_unref(static_cast<AVPacket*>(P)); };
  FreeObjPool(&Pool);
}

TEST(ObjPoolTypes, FramePoolResetsAndReusesFrames)
{
  LoadTestLibraries(EncoderLibs);
  ObjPoolRec* Pool = CreateFramePool();
  ASSERT_NE(Pool, nullptr);
  void* Obj = nullptr;
  ASSERT_EQ(ObjPoolGet(Pool, &Obj), 0);
  auto* Frame = static_cast<AVFrame*>(Obj);
  Frame->format = AV_SAMPLE_FMT_S16;
  Frame->nb_samples = 64;
  ff::av_channel_layout_default(&Frame->ch_layout, 2);
  // The buffer size follows from format, sample count and channel layout, so all three are set
  // before this call.
  ASSERT_EQ(ff::av_frame_get_buffer(Frame, 0), 0);
  ObjPoolRelease(Pool, &Obj);
  ASSERT_EQ(ObjPoolGet(Pool, &Obj), 0);
  EXPECT_EQ(Obj, Frame);
  EXPECT_EQ(Frame->buf[0], nullptr);
  EXPECT_EQ(Frame->nb_samples, 0);
  ObjPoolRelease(Pool, &Obj);
  FreeObjPool(&Pool);
}

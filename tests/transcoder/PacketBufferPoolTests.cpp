#include "FFApi.h"
#include "FFHolders.h"
#include "FFmpegHeader.h"
#include "PacketBufferPool.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

namespace {

class PacketBufferPoolTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TPacketPtr PacketOf(int Size, int Fill)
{
  TPacketPtr P(ff::av_packet_alloc());
  if (P && ff::av_new_packet(P.get(), Size) == 0)
    std::memset(P->data, Fill, static_cast<size_t>(Size));
  return P;
}

// A demuxed packet as the demuxer thread hands it on: record attached and
// written, then held.
TPacketPtr Demuxed(TPacketBufferPool& Pool, int Size, int Fill)
{
  TPacketPtr P = PacketOf(Size, Fill);
  if (!P)
    return P;
  FrameOpaqueData* FD = Pool.AttachRecord(P.get()) < 0 ? nullptr : PacketDataOf(P.get());
  if (!FD)
    return nullptr;
  FD->idx = Fill;
  if (Pool.Hold(P.get()) < 0)
    return nullptr;
  return P;
}

} // namespace

// The consumer on another thread drops its packets; their data is freed by
// the pool's thread once it has looked them over, and a packet still in use
// is kept whole.
TEST_F(PacketBufferPoolTest, PacketsDroppedElsewhereAreFreedOnThePoolsThread)
{
  struct TFrees {
    std::mutex Lock;
    std::vector<std::pair<int, std::thread::id>> Done; // fill byte, freeing thread
  } Frees;
  auto Tracked = [&](TPacketBufferPool& Pool, int Fill) {
    TPacketPtr P(ff::av_packet_alloc());
    auto* Data = static_cast<uint8_t*>(ff::av_mallocz(4000 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memset(Data, Fill, 4000);
    P->buf = ff::av_buffer_create(
        Data, 4000, [](void* Opaque, uint8_t* D) {
          auto* F = static_cast<TFrees*>(Opaque);
          std::lock_guard<std::mutex> L(F->Lock);
          F->Done.emplace_back(D[0], std::this_thread::get_id());
          ff::av_free(D);
        },
        &Frees, 0);
    P->data = Data;
    P->size = 4000;
    EXPECT_EQ(Pool.AttachRecord(P.get()), 0);
    EXPECT_EQ(Pool.Hold(P.get()), 0);
    return P;
  };

  TPacketBufferPool Pool;
  std::vector<TPacketPtr> Sent;
  for (int I = 1; I <= 4; ++I)
    Sent.push_back(Tracked(Pool, I));
  TPacketPtr Kept = std::move(Sent.back());
  Sent.pop_back();
  EXPECT_EQ(ff::av_buffer_get_ref_count(Kept->buf), 2) << "the pool holds the data while the packet travels";
  std::thread Consumer([&] { Sent.clear(); });
  Consumer.join();
  EXPECT_TRUE(Frees.Done.empty()) << "the consumer only dropped its references";

  // Later packets make the pool look over what came back.
  for (int I = 0; I < 16; ++I)
    Tracked(Pool, 0x40 + I);
  std::vector<int> Freed;
  for (const auto& [Fill, Thread] : Frees.Done) {
    EXPECT_EQ(Thread, std::this_thread::get_id()) << Fill;
    Freed.push_back(Fill);
  }
  for (int Fill : {1, 2, 3})
    EXPECT_NE(std::find(Freed.begin(), Freed.end(), Fill), Freed.end()) << Fill;
  EXPECT_EQ(std::find(Freed.begin(), Freed.end(), 4), Freed.end());
  EXPECT_LE(Pool.HeldCount(), 1u + 8u) << "the kept packet's data, and at most a batch since the last look";
  for (int I = 0; I < 4000; ++I)
    ASSERT_EQ(Kept->data[I], 4) << I;
}

// Records come back holding what their last user wrote, encoder parameters
// included (the encoder stage sets them on packets whose record travelled
// from the demuxer): the next packet gets the record, reset.
TEST_F(PacketBufferPoolTest, RecordsComeBackResetForTheNextPacket)
{
  TPacketBufferPool Pool;
  TPacketPtr P = Demuxed(Pool, 10, 1);
  ASSERT_TRUE(P);
  FrameOpaqueData* FD = PacketDataOf(P.get());
  ASSERT_NE(FD, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(FD), P->opaque_ref->data) << "the packet's own record is used as it is";
  FD->dec_pts = 7;
  FD->wallclock[0] = 5;
  FD->par_enc = ff::avcodec_parameters_alloc();
  ASSERT_NE(FD->par_enc, nullptr);
  std::thread Consumer([&] { P.reset(); });
  Consumer.join();

  TPacketPtr Next = PacketOf(10, 2);
  ASSERT_EQ(Pool.AttachRecord(Next.get()), 0);
  ASSERT_NE(Next->opaque_ref, nullptr);
  const auto* Again = reinterpret_cast<const FrameOpaqueData*>(Next->opaque_ref->data);
  EXPECT_EQ(Again, FD) << "the record given back serves the next packet";
  EXPECT_EQ(Again->idx, 0);
  EXPECT_EQ(Again->dec_frame_num, INT64_MAX);
  EXPECT_EQ(Again->dec_pts, AV_NOPTS_VALUE);
  EXPECT_EQ(Again->wallclock[0], INT64_MIN);
  EXPECT_EQ(Again->par_enc, nullptr);

  // A packet that has a record keeps it.
  TPacketPtr Own = PacketOf(10, 3);
  ASSERT_NE(PacketDataOf(Own.get()), nullptr);
  const uint8_t* Before = Own->opaque_ref->data;
  ASSERT_EQ(Pool.AttachRecord(Own.get()), 0);
  EXPECT_EQ(Own->opaque_ref->data, Before);

  // Given back with parameters, the record frees them when the pool goes.
  reinterpret_cast<FrameOpaqueData*>(Next->opaque_ref->data)->par_enc = ff::avcodec_parameters_alloc();
}

// The task ends while a later stage still holds packets: they stay readable
// and are freed by whoever drops them last.
TEST_F(PacketBufferPoolTest, PacketsOutliveTheirPool)
{
  TPacketPtr Kept;
  {
    TPacketBufferPool Pool;
    Kept = Demuxed(Pool, 5000, 0x33);
    ASSERT_TRUE(Kept);
    TPacketPtr NoData(ff::av_packet_alloc());
    ASSERT_EQ(Pool.Hold(NoData.get()), 0) << "nothing to hold";
  }
  for (int I = 0; I < 5000; ++I)
    ASSERT_EQ(Kept->data[I], 0x33) << I;
  EXPECT_EQ(ff::av_buffer_get_ref_count(Kept->buf), 1);
  EXPECT_EQ(PacketDataOf(Kept.get())->idx, 0x33) << "the record too";
}

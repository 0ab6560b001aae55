#include "FFApi.h"
#include "FFHolders.h"
#include "FFmpegHeader.h"
#include "PacketBufferPool.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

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
// written.
TPacketPtr Demuxed(TPacketBufferPool& Pool, int Size, int Fill)
{
  TPacketPtr P = PacketOf(Size, Fill);
  if (!P)
    return P;
  FrameOpaqueData* FD = Pool.AttachRecord(P.get()) < 0 ? nullptr : PacketDataOf(P.get());
  if (!FD)
    return nullptr;
  FD->idx = Fill;
  return P;
}

} // namespace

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
  }
  for (int I = 0; I < 5000; ++I)
    ASSERT_EQ(Kept->data[I], 0x33) << I;
  EXPECT_EQ(ff::av_buffer_get_ref_count(Kept->buf), 1);
  EXPECT_EQ(PacketDataOf(Kept.get())->idx, 0x33) << "the record too";
}

#include "FFApi.h"
#include "FFHolders.h"
#include "FFmpegHeader.h"
#include "PacketBufferPool.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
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

} // namespace

TEST_F(PacketBufferPoolTest, RehomedPacketsKeepTheirBytesAndReuseBlocks)
{
  TPacketBufferPool Pool;
  for (int Size : {1, 1000, 1024, 70000}) {
    SCOPED_TRACE(Size);
    TPacketPtr P = PacketOf(Size, 0x5A);
    ASSERT_TRUE(P);
    const uint8_t* Before = P->data;
    ASSERT_EQ(Pool.Rehome(P.get()), 0);
    EXPECT_NE(P->data, Before);
    EXPECT_EQ(P->size, Size);
    EXPECT_EQ(P->data, P->buf->data);
    EXPECT_GE(P->buf->size, size_t(Size) + AV_INPUT_BUFFER_PADDING_SIZE);
    for (int I = 0; I < Size; ++I)
      ASSERT_EQ(P->data[I], 0x5A) << I;
    for (int I = 0; I < AV_INPUT_BUFFER_PADDING_SIZE; ++I)
      ASSERT_EQ(P->data[Size + I], 0) << I;
    // A block given back serves the next packet of its class.
    const uint8_t* Block = P->data;
    ff::av_packet_unref(P.get());
    TPacketPtr Next = PacketOf(Size, 0x11);
    ASSERT_EQ(Pool.Rehome(Next.get()), 0);
    EXPECT_EQ(Next->data, Block);
    EXPECT_EQ(Next->data[0], 0x11);
  }
  // Nothing to move: no data of its own, or none at all.
  TPacketPtr Empty(ff::av_packet_alloc());
  EXPECT_EQ(Pool.Rehome(Empty.get()), 0);
  EXPECT_EQ(Empty->buf, nullptr);
  static uint8_t Borrowed[16] = {1, 2, 3};
  Empty->data = Borrowed;
  Empty->size = 3;
  EXPECT_EQ(Pool.Rehome(Empty.get()), 0);
  EXPECT_EQ(Empty->data, Borrowed);
}

TEST_F(PacketBufferPoolTest, PacketsOutliveTheirPool)
{
  TPacketPtr Kept = PacketOf(5000, 0x33);
  {
    TPacketBufferPool Pool;
    ASSERT_EQ(Pool.Rehome(Kept.get()), 0);
    TPacketPtr Returned = PacketOf(5000, 0x44);
    ASSERT_EQ(Pool.Rehome(Returned.get()), 0);
  }
  // The stage holding the packet still reads it; dropping it frees the rest.
  for (int I = 0; I < 5000; ++I)
    ASSERT_EQ(Kept->data[I], 0x33) << I;
  TPacketPtr Copy(ff::av_packet_clone(Kept.get()));
  ASSERT_TRUE(Copy);
  Kept.reset();
  EXPECT_EQ(Copy->data[4999], 0x33);
}

// Records come back holding what their last user wrote, encoder parameters
// included (the encoder stage sets them on packets whose record travelled
// from the demuxer): the next packet gets a fresh one, nothing leaks.
TEST_F(PacketBufferPoolTest, PacketsGetAFreshDataRecordFromThePool)
{
  TPacketBufferPool Pool;
  TPacketPtr P = PacketOf(100, 1);
  ASSERT_EQ(Pool.Rehome(P.get()), 0);
  ASSERT_NE(P->opaque_ref, nullptr);
  FrameOpaqueData* FD = PacketDataOf(P.get());
  ASSERT_NE(FD, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(FD), P->opaque_ref->data) << "the pooled record is used as it is";
  EXPECT_EQ(FD->dec_frame_num, INT64_MAX);
  EXPECT_EQ(FD->dec_pts, AV_NOPTS_VALUE);
  FD->idx = 42;
  FD->dec_pts = 7;
  FD->wallclock[0] = 5;
  FD->par_enc = ff::avcodec_parameters_alloc();
  ASSERT_NE(FD->par_enc, nullptr);
  FD->par_enc->codec_type = AVMEDIA_TYPE_VIDEO;
  ff::av_packet_unref(P.get());

  TPacketPtr Next = PacketOf(100, 2);
  ASSERT_EQ(Pool.Rehome(Next.get()), 0);
  ASSERT_NE(Next->opaque_ref, nullptr);
  const auto* Again = reinterpret_cast<const FrameOpaqueData*>(Next->opaque_ref->data);
  EXPECT_EQ(Again, FD) << "the record given back serves the next packet";
  EXPECT_EQ(Again->idx, 0);
  EXPECT_EQ(Again->dec_pts, AV_NOPTS_VALUE);
  EXPECT_EQ(Again->wallclock[0], INT64_MIN);
  EXPECT_EQ(Again->par_enc, nullptr);

  // Given back with parameters, the record frees them when the pool goes.
  reinterpret_cast<FrameOpaqueData*>(Next->opaque_ref->data)->par_enc = ff::avcodec_parameters_alloc();
}

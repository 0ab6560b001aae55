/*
 * Checks small helpers that the transcoder builds on: merging of error codes, atomic cells, the
 * data record attached to frames and packets, moves, dictionary clean-up and array access. The
 * record tests follow one path: a first request creates the record in the frame's opaque_ref,
 * later requests return the same pointer, and a write request on a shared buffer gives that frame
 * its own copy. Tests that go through the ff:: calls use the fixture, which loads the libraries
 * first; the plain TEST cases run without that step.
 */
#include "FFApi.h"
#include "FFmpegHeader.h"
#include "LogCollector.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class FFmpegHeaderTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

} // namespace

TEST(MergeErrorCodes, FirstNegativeWins)
{
  // Compiles only if the function can be evaluated at compile time; the next line repeats the
  // check at run time.
  static_assert(MergeErrorCodes(-5, -7) == -5);
  EXPECT_EQ(MergeErrorCodes(-5, -7), -5);
  EXPECT_EQ(MergeErrorCodes(0, -7), -7);
  // Positive values are not passed on: 3 and 4 merge to 0, so a caller sees either a negative code
  // or 0.
  EXPECT_EQ(MergeErrorCodes(3, 4), 0);
  EXPECT_EQ(MergeErrorCodes(3, -1), -1);
  EXPECT_EQ(MergeErrorCodes(AVERROR_EOF, AVERROR(ENOMEM)), AVERROR_EOF);
  EXPECT_EQ(MergeErrorCodes(0, 0), 0);
}

TEST(Atomics, LoadStoreAndAddReturnTheOldValue)
{
  int32_t A = 0;
  AtomicStore(A, 41);
  EXPECT_EQ(AtomicLoad(A), 41);
  EXPECT_EQ(AtomicAdd(A, 1), 41);
  EXPECT_EQ(AtomicLoad(A), 42);
  EXPECT_EQ(AtomicAdd(A, -50), 42);
  EXPECT_EQ(A, -8);

  int64_t B = 0;
  AtomicStore64(B, INT64_C(1) << 40);
  EXPECT_EQ(AtomicLoad64(B), INT64_C(1) << 40);
}

TEST(Atomics, Add64CarriesFromTheLowWordIntoTheHighWord)
{
  // The low 32 bits are all ones, so adding 1 must clear them and set bit 32. Two separate 32-bit
  // adds without a carry would give 0.
  int64_t Cell = INT64_C(0xFFFFFFFF);
  EXPECT_EQ(AtomicAdd64(Cell, 1), INT64_C(0xFFFFFFFF));
  EXPECT_EQ(AtomicLoad64(Cell), INT64_C(0x100000000));
  Cell = INT64_C(0x1FFFFFFFF);
  AtomicAdd64(Cell, 2);
  EXPECT_EQ(Cell, INT64_C(0x200000001));
  // A negative addend has to borrow from the high word: 0x200000001 - 2 is 0x1FFFFFFFF again.
  AtomicAdd64(Cell, -2);
  EXPECT_EQ(Cell, INT64_C(0x1FFFFFFFF));
}

TEST(Atomics, ConcurrentAddsAreIndivisible)
{
  TWatchdog Dog(60s, "ConcurrentAddsAreIndivisible");
  struct {
    int32_t Count32 = 0;
    // Starts 256 below 2^32, so the carry into the high word happens early, while the threads may
    // still be competing for the cell.
    int64_t Count64 = INT64_C(0xFFFFFF00);
  } Cells;
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 100000; ++I) {
        AtomicAdd(Cells.Count32, 1);
        AtomicAdd64(Cells.Count64, 1);
      }
    });
  // The threads hold Cells by reference, so they must end before the totals are read and the
  // locals go.
  for (auto& T : Threads)
    T.join();
  EXPECT_EQ(AtomicLoad(Cells.Count32), 400000);
  EXPECT_EQ(AtomicLoad64(Cells.Count64), INT64_C(0xFFFFFF00) + 400000);
}

TEST_F(FFmpegHeaderTest, NewFrameDataHasItsDefaults)
{
  AVFrame* F = ff::av_frame_alloc();
  FrameOpaqueData* FD = FrameDataOf(F);
  ASSERT_NE(FD, nullptr);
  ASSERT_NE(F->opaque_ref, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(FD), F->opaque_ref->data);
  EXPECT_EQ(F->opaque_ref->size, sizeof(FrameOpaqueData));
  EXPECT_EQ(FD->idx, 0);
  // Unset fields hold extreme values instead of 0, so a real 0 can be told from "never written".
  EXPECT_EQ(FD->dec_frame_num, INT64_MAX);
  EXPECT_EQ(FD->dec_pts, AV_NOPTS_VALUE);
  EXPECT_EQ(FD->dec_tb.num, 0);
  EXPECT_EQ(FD->bits_per_raw_sample, 0);
  for (int64_t Probe : FD->wallclock)
    EXPECT_EQ(Probe, INT64_MIN);
  EXPECT_EQ(FD->par_enc, nullptr);
  // A private record is kept as it is.
  EXPECT_EQ(FrameDataOf(F), FD);
  EXPECT_EQ(FrameDataOfConst(F), FD);
  ff::av_frame_free(&F);
}

TEST_F(FFmpegHeaderTest, SharedFrameDataIsCopiedOnWriteWithItsEncoderParameters)
{
  AVFrame* A = ff::av_frame_alloc();
  A->format = AV_SAMPLE_FMT_S16;
  // Format, sample count and channel layout must be set before av_frame_get_buffer, which computes
  // the buffer size from them.
  A->nb_samples = 16;
  ff::av_channel_layout_default(&A->ch_layout, 1);
  ASSERT_EQ(ff::av_frame_get_buffer(A, 0), 0);
  FrameOpaqueData* Old = FrameDataOf(A);
  ASSERT_NE(Old, nullptr);
  Old->idx = 5;
  Old->dec_pts = 1234;
  Old->wallclock[LATENCY_PROBE_DEC_POST] = 99;
  Old->par_enc = ff::avcodec_parameters_alloc();
  ASSERT_NE(Old->par_enc, nullptr);
  Old->par_enc->codec_type = AVMEDIA_TYPE_VIDEO;
  Old->par_enc->codec_id = AV_CODEC_ID_H264;
  Old->par_enc->width = 640;

  AVFrame* B = ff::av_frame_alloc();
  // The new reference covers opaque_ref too, so both frames now point at one record. That is the
  // state in which a write must copy.
  ASSERT_EQ(ff::av_frame_ref(B, A), 0);
  ASSERT_EQ(B->opaque_ref->buffer, A->opaque_ref->buffer); // shared

  // Reading does not copy.
  EXPECT_EQ(FrameDataOfConst(B), Old);

  FrameOpaqueData* Mine = FrameDataOf(B);
  ASSERT_NE(Mine, nullptr);
  EXPECT_NE(Mine, Old);
  EXPECT_EQ(reinterpret_cast<FrameOpaqueData*>(A->opaque_ref->data), Old); // the other frame keeps the old one
  EXPECT_EQ(Mine->idx, 5);
  EXPECT_EQ(Mine->dec_pts, 1234);
  EXPECT_EQ(Mine->wallclock[LATENCY_PROBE_DEC_POST], 99);
  // This probe was never set in the old record, so the copy must carry its default along with the
  // written values.
  EXPECT_EQ(Mine->wallclock[LATENCY_PROBE_DEMUX], INT64_MIN);
  ASSERT_NE(Mine->par_enc, nullptr);
  // With only the pointer copied, the width of 320 set below would show up in the old record as
  // well.
  EXPECT_NE(Mine->par_enc, Old->par_enc); // copied, not shared
  EXPECT_EQ(Mine->par_enc->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(Mine->par_enc->width, 640);

  Mine->idx = 6;
  Mine->par_enc->width = 320;
  EXPECT_EQ(Old->idx, 5);
  EXPECT_EQ(Old->par_enc->width, 640);

  // Now A's record is A's alone again: written in place.
  EXPECT_EQ(FrameDataOf(A), Old);
  ff::av_frame_free(&A);
  ff::av_frame_free(&B);
}

TEST_F(FFmpegHeaderTest, PacketDataIsMadeAndKept)
{
  AVPacket* P = ff::av_packet_alloc();
  FrameOpaqueData* FD = PacketDataOf(P);
  ASSERT_NE(FD, nullptr);
  EXPECT_EQ(FD->dec_frame_num, INT64_MAX);
  FD->wallclock[LATENCY_PROBE_DEMUX] = 17;
  EXPECT_EQ(PacketDataOf(P), FD);

  // The packet's frame data travels with a move.
  AVPacket* Q = ff::av_packet_alloc();
  // The buffer reference itself changes hands, so Q returns the same record address and P is left
  // with none.
  PacketMove(Q, P);
  EXPECT_EQ(P->opaque_ref, nullptr);
  EXPECT_EQ(PacketDataOf(Q), FD);
  EXPECT_EQ(PacketDataOf(Q)->wallclock[LATENCY_PROBE_DEMUX], 17);
  ff::av_packet_free(&P);
  ff::av_packet_free(&Q);
}

TEST_F(FFmpegHeaderTest, FrameMoveLeavesTheSourceBlank)
{
  AVFrame* Src = ff::av_frame_alloc();
  AVFrame* Dst = ff::av_frame_alloc();
  Src->format = AV_SAMPLE_FMT_S16;
  Src->nb_samples = 16;
  Src->pts = 3;
  ff::av_channel_layout_default(&Src->ch_layout, 1);
  ASSERT_EQ(ff::av_frame_get_buffer(Src, 0), 0);
  // Kept before the move because the source frame is reset by it; equal addresses afterwards prove
  // that no samples were copied.
  uint8_t* const Data = Src->data[0];
  FrameMove(Dst, Src);
  EXPECT_EQ(Dst->data[0], Data);
  EXPECT_EQ(Dst->pts, 3);
  EXPECT_EQ(Src->buf[0], nullptr);
  EXPECT_EQ(Src->pts, AV_NOPTS_VALUE);
  ff::av_frame_free(&Src);
  ff::av_frame_free(&Dst);
}

TEST_F(FFmpegHeaderTest, RemoveDictKeysDeletesTheOtherDictionarysKeys)
{
  AVDictionary* A = nullptr;
  AVDictionary* B = nullptr;
  ff::av_dict_set(&A, "preset", "fast", 0);
  ff::av_dict_set(&A, "Crf", "20", 0);
  ff::av_dict_set(&A, "g", "50", 0);
  ff::av_dict_set(&B, "preset", "slow", 0);
  ff::av_dict_set(&B, "crf", "1", 0); // keys are compared with case
  ff::av_dict_set(&B, "absent", "1", 0);
  RemoveDictKeys(&A, B);
  // av_dict_get ignores case unless told otherwise, so the flag makes the lookups as strict as the
  // removal being tested.
  EXPECT_EQ(ff::av_dict_get(A, "preset", nullptr, AV_DICT_MATCH_CASE), nullptr);
  EXPECT_NE(ff::av_dict_get(A, "Crf", nullptr, AV_DICT_MATCH_CASE), nullptr);
  EXPECT_NE(ff::av_dict_get(A, "g", nullptr, 0), nullptr);
  // A null second dictionary names no keys, so nothing is removed.
  RemoveDictKeys(&A, nullptr);
  EXPECT_NE(ff::av_dict_get(A, "g", nullptr, 0), nullptr);
  ff::av_dict_free(&A);
  ff::av_dict_free(&B);
}

TEST_F(FFmpegHeaderTest, CheckUnusedOptionsNamesTheFirstLeftOverKey)
{
  TLogCollector Collector;
  TLogCapture Capture(Collector, llInfo);
  EXPECT_EQ(CheckUnusedOptions(nullptr), 0);
  AVDictionary* D = nullptr;
  ff::av_dict_set(&D, "bogus", "1", 0);
  ff::av_dict_set(&D, "other", "2", 0);
  EXPECT_EQ(CheckUnusedOptions(D), AVERROR_OPTION_NOT_FOUND);
  ff::av_dict_free(&D);
  const auto Lines = Collector.WaitFor(1);
  // Two keys were left over but a single line is logged, for the first one inserted; the null
  // dictionary above logged nothing.
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].Msg.find("Option bogus not found."), std::string::npos) << Lines[0].Msg;
  EXPECT_EQ(Lines[0].Level, llFatal);
}

TEST(RecordArrays, ElementAndAddressWithoutRangeCheck)
{
  int Values[3] = {7, 8, 9};
  EXPECT_EQ(ArrayItem(Values, 1), 8);
  // The element comes back as a reference, so the assignment writes into the array itself.
  ArrayItem(Values, 2) = 10;
  EXPECT_EQ(Values[2], 10);
  EXPECT_EQ(ArrayItemPtr(Values, 2), &Values[2]);
  // With pointers as elements, the item is the pointer: item 1 points at Values[1], which still
  // holds 8.
  int* Pointers[2] = {&Values[0], &Values[1]};
  EXPECT_EQ(*ArrayItem(Pointers, 1), 8);
}

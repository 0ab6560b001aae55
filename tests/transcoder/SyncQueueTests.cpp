/*
 * Feeds packets and frames with known timestamps into a sync queue and checks what it hands back,
 * when, and in which order. The helpers build media whose timestamps, sample values and memory
 * layout are known, so a wrong cut, shift or copy shows up as a number or an address. The fixture
 * supplies the queue and two drain loops, which receive until the queue answers with a negative
 * code: EAGAIN while it must wait, EOF once it is finished. Many tests also read the queue's own
 * fields, such as stream heads, finished flags and sample counters, so they depend on its internal
 * layout and not just on its functions. Debug lines arrive through a collector on another thread
 * and are therefore waited for.
 */
#include "FFApi.h"
#include "TestMedia.h"
#include "LogCollector.h"
#include "SyncQueue.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One video tick is 0.04 s, which is 1920 samples at 48000 Hz. A 1024-sample audio packet lasts
// about 0.0213 s, so the ends of audio and video items seldom coincide; the expected counts below
// rest on these numbers.
constexpr AVRational VideoTb{1, 25};
constexpr AVRational AudioTb{1, 48000};
constexpr int AudioRate = 48000;

// FreeSyncQueue wants the address of a pointer. The address of the parameter is enough, because
// unique_ptr forgets its own pointer anyway and does not call the deleter on null.
struct TQueueFree {
  void operator()(SyncQueueRec* Q) const { FreeSyncQueue(&Q); }
};
using TQueue = std::unique_ptr<SyncQueueRec, TQueueFree>;

// Returns null when an allocation fails. The dts equals the pts, and AV_NOPTS_VALUE may be passed
// as Pts to get a packet without timestamps. The timing is written after av_new_packet because
// that call sets the packet's fields to their defaults.
TPacketPtr NewPacket(int64_t Pts, int64_t Duration, AVRational Tb, int Size = 16)
{
  TPacketPtr P(ff::av_packet_alloc());
  if (!P || ff::av_new_packet(P.get(), Size) < 0)
    return nullptr;
  std::memset(P->data, static_cast<int>(Pts & 0x7F), Size);
  P->pts = Pts;
  P->dts = Pts;
  P->duration = Duration;
  P->time_base = Tb;
  return P;
}

// A small grey picture.
TFramePtr NewVideoFrame(int64_t Pts, int64_t Duration = 1, AVRational Tb = VideoTb)
{
  // The format and the size must be set before av_frame_get_buffer, which derives the plane's
  // memory from them.
  TFramePtr F(ff::av_frame_alloc());
  F->format = AV_PIX_FMT_GRAY8;
  F->width = 16;
  F->height = 16;
  if (ff::av_frame_get_buffer(F.get(), 0) < 0)
    return nullptr;
  // Fills the padding of each row too, since the length is line size times height and not width
  // times height.
  std::memset(F->data[0], static_cast<int>(Pts & 0xFF), F->linesize[0] * F->height);
  F->pts = Pts;
  F->duration = Duration;
  F->time_base = Tb;
  return F;
}

// Sample I of channel C in the whole stream: every value tells its place
// (32749 is prime, so a shift by any number of samples changes it).
int SampleValue(int64_t I, int C) { return static_cast<int>((I * 16 + C) % 32749); }

// Finds the plane and the index of one sample. Planar formats have a plane per channel, packed
// ones interleave all channels in plane 0: sample 3 of channel 1 in stereo is index 3 of plane 1
// when planar, and index 3 * 2 + 1 = 7 of plane 0 when packed. It goes through extended_data
// because data[] has room for just 8 planes.
uint8_t* SampleBase(const AVFrame* F, int I, int C, size_t& Index)
{
  const auto Fmt = static_cast<AVSampleFormat>(F->format);
  const bool Planar = ff::av_sample_fmt_is_planar(Fmt);
  Index = Planar ? I : static_cast<size_t>(I) * F->ch_layout.nb_channels + C;
  return F->extended_data[Planar ? C : 0];
}

// Values come from SampleValue and stay between 0 and 32748, so they fit int16_t and are exact as
// float. FAIL() returns from the function and therefore needs it to return void.
void SetSample(AVFrame* F, int I, int C, int V)
{
  size_t Index;
  uint8_t* Base = SampleBase(F, I, C, Index);
  switch (F->format) {
  case AV_SAMPLE_FMT_S16:
  case AV_SAMPLE_FMT_S16P:
    reinterpret_cast<int16_t*>(Base)[Index] = static_cast<int16_t>(V);
    break;
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_FLTP:
    reinterpret_cast<float*>(Base)[Index] = static_cast<float>(V);
    break;
  default:
    FAIL() << "format " << F->format;
  }
}

// An unhandled format gives -1, which SampleValue never yields for the non-negative positions used
// here, so the comparison with the expected value fails.
int GetSample(const AVFrame* F, int I, int C)
{
  size_t Index;
  const uint8_t* Base = SampleBase(F, I, C, Index);
  switch (F->format) {
  case AV_SAMPLE_FMT_S16:
  case AV_SAMPLE_FMT_S16P:
    return reinterpret_cast<const int16_t*>(Base)[Index];
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_FLTP:
    return static_cast<int>(reinterpret_cast<const float*>(Base)[Index]);
  }
  return -1;
}

// How the sample memory of a test frame lies.
enum class TLayout {
  Aligned,      // as av_frame_get_buffer makes it
  OddPointer,   // starts one sample into its buffer
  OddLineSize,  // line size not a multiple of the alignment
  LineSizeZero, // first line size 0
};

// NbSamples samples of the stream starting at sample First (its pts).
TFramePtr NewAudioFrame(AVSampleFormat Fmt, int Channels, int NbSamples, int64_t First, TLayout Layout = TLayout::Aligned)
{
  // Allocates, bends the layout as asked and fills in the samples last, so that they are written
  // through the final pointers. Frames made with consecutive First values form one continuous
  // stream.
  TFramePtr F(ff::av_frame_alloc());
  F->format = Fmt;
  ff::av_channel_layout_default(&F->ch_layout, Channels);
  F->sample_rate = AudioRate;
  F->time_base = AudioTb;
  F->pts = First;
  // Both odd layouts need room for one more sample. OddPointer skips the first one; OddLineSize
  // needs it because 1152 stereo S16 samples take 4608 bytes, a multiple of 64, while 1153 take
  // 4612, which is not.
  const bool Odd = Layout == TLayout::OddPointer || Layout == TLayout::OddLineSize;
  F->nb_samples = NbSamples + (Odd ? 1 : 0);
  // An alignment of 1 turns off the rounding of the line size; 0 lets FFmpeg choose an alignment
  // for the current CPU.
  if (ff::av_frame_get_buffer(F.get(), Layout == TLayout::OddLineSize ? 1 : 0) < 0)
    return nullptr;
  if (Layout == TLayout::OddPointer) {
    const bool Planar = ff::av_sample_fmt_is_planar(Fmt);
    // One sample of one channel when planar, one sample of all channels when packed, so the moved
    // pointer still starts at a sample boundary.
    const int Offset = ff::av_get_bytes_per_sample(Fmt) * (Planar ? 1 : Channels);
    for (int P = 0; P < (Planar ? Channels : 1); ++P) {
      F->extended_data[P] += Offset;
      // Up to 8 planes extended_data points at data itself, and a second addition would move the
      // plane twice. With more planes they are separate arrays, and the first 8 entries must be
      // kept equal by hand.
      if (F->extended_data != F->data && P < AV_NUM_DATA_POINTERS)
        F->data[P] += Offset;
    }
    // The pointer moved forward by Offset, so that much less memory remains behind it. The buffer
    // references are untouched and still free the whole block.
    F->linesize[0] -= Offset;
  }
  // Takes back the extra sample that was added just for the allocation.
  F->nb_samples = NbSamples;
  if (Layout == TLayout::LineSizeZero)
    F->linesize[0] = 0;
  for (int I = 0; I < NbSamples; ++I)
    for (int C = 0; C < Channels; ++C)
      SetSample(F.get(), I, C, SampleValue(First + I, C));
  return F;
}

// Makes a second reference to the same memory. A test can hold it after the queue has taken the
// original, and so compare addresses with the input later.
TFramePtr NewRef(const AVFrame* Src)
{
  TFramePtr F(ff::av_frame_alloc());
  if (ff::av_frame_ref(F.get(), Src) < 0)
    return nullptr;
  return F;
}

// True when the address lies in one of the frame's buffers.
bool InBuffersOf(const uint8_t* Address, const AVFrame* F)
{
  // The list in buf ends at its first null entry. Frames with more planes than data[] holds keep
  // the remaining buffers in extended_buf, so both lists must be searched.
  for (int I = 0; I < AV_NUM_DATA_POINTERS && F->buf[I]; ++I)
    if (Address >= F->buf[I]->data && Address < F->buf[I]->data + F->buf[I]->size)
      return true;
  for (int I = 0; I < F->nb_extended_buf; ++I)
    if (Address >= F->extended_buf[I]->data && Address < F->extended_buf[I]->data + F->extended_buf[I]->size)
      return true;
  return false;
}

// The time texts that the debug lines carry.
std::string TimeText(int64_t Ts, AVRational Tb)
{
  char Buf[AV_TS_MAX_STRING_SIZE] = {};
  return ff::av_ts_make_time_string2(Buf, Ts, Tb);
}

// Waits for a log line that ends with Text (the hub drops the line feed and
// puts the level in front); the queue's lines are delivered by the log
// thread.
bool HasLineEndingWith(TLogCollector& Collector, const std::string& Text)
{
  // Comparing the end, not just looking for the text, keeps a longer number from matching: a line
  // ending in "ts 0.044" is not taken for "ts 0.04".
  for (const std::string& Line : Collector.Texts())
    if (Line.size() >= Text.size() && Line.compare(Line.size() - Text.size(), Text.size(), Text) == 0)
      return true;
  return false;
}

// Searches again after each wait, for up to 60 s. The wait asks for one line more than are
// collected and is limited to 50 ms, so a line that slips in between the search and the count is
// still found on a later turn. On timeout every collected line is reported, to show what came
// instead.
bool WaitForLine(TLogCollector& Collector, const std::string& Text)
{
  const auto End = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < End) {
    if (HasLineEndingWith(Collector, Text))
      return true;
    Collector.WaitFor(Collector.Texts().size() + 1, 50ms);
  }
  for (const std::string& Line : Collector.Texts())
    ADD_FAILURE() << "collected: [" << Line << "]";
  return false;
}

class SyncQueueTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Created before the libraries are loaded and dropped in TearDown, so its 60 s span covers the
    // loading as well as the test body.
    Dog = std::make_unique<TWatchdog>(60s, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoadTestLibraries(EncoderLibs);
  }
  void TearDown() override { Dog.reset(); }

  // BufferDuration is in microseconds. The default of 10 s is longer than any span the tests using
  // it hold back, so no heartbeat disturbs them; tests of the heartbeat pass a shorter one.
  TQueue NewQueue(TSyncQueueKind Kind, int64_t BufferDuration = 10 * AV_TIME_BASE)
  {
    TQueue Q(CreateSyncQueue(Kind, nullptr, BufferDuration));
    EXPECT_TRUE(Q);
    return Q;
  }

  // Receives packets until the queue answers something other than an index.
  struct TPacketOut {
    // The index the queue answered with, which tells the source when any stream was asked for.
    int Stream;
    int64_t Pts;
    int64_t Duration;
  };
  // Returns the negative code that stopped the loop, so the caller can tell waiting (EAGAIN) from
  // the end (EOF). Items are appended to Out; a caller that wants one round alone must clear it
  // first. The one packet is reused, so its reference is dropped before the next receive.
  int DrainPackets(SyncQueueRec* Q, int Stream, std::vector<TPacketOut>& Out)
  {
    TPacketPtr P(ff::av_packet_alloc());
    for (;;) {
      const int Ret = SyncQueueReceive(Q, Stream, P.get());
      if (Ret < 0)
        return Ret;
      Out.push_back({Ret, P->pts, P->duration});
      ff::av_packet_unref(P.get());
    }
  }

  // Like DrainPackets, but with a new frame each turn, because the frames themselves move into Out
  // and stay alive for later checks of samples and addresses.
  int DrainFrames(SyncQueueRec* Q, int Stream, std::vector<std::pair<int, TFramePtr>>& Out)
  {
    for (;;) {
      TFramePtr F(ff::av_frame_alloc());
      const int Ret = SyncQueueReceive(Q, Stream, F.get());
      if (Ret < 0)
        return Ret;
      Out.emplace_back(Ret, std::move(F));
    }
  }

  std::unique_ptr<TWatchdog> Dog;
};

} // namespace

// ---------------------------------------------------------------------------
// Creation and streams

TEST_F(SyncQueueTest, CreateAndAddStreams)
{
  // A new queue has no head (-1), no alignment mask and no frame limit (INT64_MAX).
  for (TSyncQueueKind Kind : {sqkPackets, sqkFrames}) {
    TQueue Q = NewQueue(Kind, 250000);
    ASSERT_TRUE(Q);
    EXPECT_EQ(Q->Kind, Kind);
    EXPECT_EQ(Q->BufferDuration, 250000);
    EXPECT_EQ(Q->HeadStream, -1);
    EXPECT_EQ(Q->HeadFinishedStream, -1);
    EXPECT_EQ(Q->AlignMask, 0u);
    EXPECT_NE(Q->Pool, nullptr);

    EXPECT_EQ(AddSyncQueueStream(Q.get(), false), 0);
    EXPECT_EQ(Q->HasLimiting, 0);
    EXPECT_EQ(AddSyncQueueStream(Q.get(), true), 1);
    EXPECT_EQ(AddSyncQueueStream(Q.get(), false), 2);
    // Still set after a non-limiting stream was added behind the limiting one: the flag tells
    // whether any stream limits, not whether the last one does.
    EXPECT_EQ(Q->HasLimiting, 1);
    ASSERT_EQ(Q->NbStreams, 3u);
    for (uint32_t I = 0; I < 3; ++I) {
      const SyncQueueStream& St = Q->Streams[I];
      EXPECT_NE(St.Fifo, nullptr);
      EXPECT_EQ(St.TimeBase.num, 1);
      EXPECT_EQ(St.TimeBase.den, 1);
      EXPECT_EQ(St.HeadTs, AV_NOPTS_VALUE);
      EXPECT_EQ(St.FramesMax, INT64_MAX);
      EXPECT_EQ(St.FrameSamples, 0);
      EXPECT_EQ(St.Finished, 0);
      EXPECT_EQ(St.Limiting, I == 1 ? 1 : 0);
    }
  }
  // Freeing through a pointer that is already null must be accepted.
  SyncQueueRec* Nil = nullptr;
  FreeSyncQueue(&Nil);
  EXPECT_EQ(Nil, nullptr);
}

TEST_F(SyncQueueTest, FrameSizeSetsTheAlignmentMask)
{
  TQueue Q = NewQueue(sqkFrames);
  const int S = AddSyncQueueStream(Q.get(), false);
  SyncQueueFrameSamples(Q.get(), S, 1024);
  EXPECT_EQ(Q->Streams[S].FrameSamples, 1024);
  // The alignment is a power of two, so one less is a mask of the low address bits: 32 gives 31,
  // and an address that is 4 bytes off then has a non-zero masked value. The mask stays 0 until
  // some stream gets a frame size.
  EXPECT_EQ(Q->AlignMask, static_cast<uintptr_t>(ff::av_cpu_max_align()) - 1);
}

TEST_F(SyncQueueTest, FreeReturnsItemsStillQueued)
{
  // Nothing may leak (AddressSanitizer checks at exit).
  TQueue Packets = NewQueue(sqkPackets);
  TQueue Frames = NewQueue(sqkFrames);
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(AddSyncQueueStream(Packets.get(), true), I);
    ASSERT_EQ(AddSyncQueueStream(Frames.get(), true), I);
  }
  for (int64_t T = 0; T < 40; ++T) {
    TPacketPtr P = NewPacket(T, 1, VideoTb, 1000);
    ASSERT_EQ(SyncQueueSend(Packets.get(), 0, P.get()), 0);
    TFramePtr F = NewVideoFrame(T);
    ASSERT_EQ(SyncQueueSend(Frames.get(), 0, F.get()), 0);
    TFramePtr A = NewAudioFrame(AV_SAMPLE_FMT_FLTP, 2, 1024, T * 1024);
    ASSERT_EQ(SyncQueueSend(Frames.get(), 1, A.get()), 0);
  }
  // Nothing was received, so all 40 items are still in the fifos when the two queue pointers go
  // out of scope and free them.
  EXPECT_EQ(ff::av_fifo_can_read(Packets->Streams[0].Fifo), 40u);
  EXPECT_EQ(ff::av_fifo_can_read(Frames->Streams[0].Fifo), 40u);
}

// ---------------------------------------------------------------------------
// Sending and receiving

TEST_F(SyncQueueTest, WithoutLimitingStreamsItemsPassInOrderAndAreMovedNotCopied)
{
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 1);

  std::vector<const uint8_t*> Data;
  // The last digit of a pts names its stream. Stream 1 is sent first in each round, so Data[0]
  // belongs to the packet with pts 1, and the order of sending differs from the order of the
  // stream indices.
  for (int64_t T = 0; T < 3; ++T)
    for (int S = 1; S >= 0; --S) {
      TPacketPtr P = NewPacket(T * 10 + S, 10, AVRational{1, 1000}, 64);
      Data.push_back(P->data);
      ASSERT_EQ(SyncQueueSend(Q.get(), S, P.get()), 0);
      EXPECT_EQ(P->data, nullptr); // moved: the caller's packet is blank
      EXPECT_EQ(P->buf, nullptr);
    }

  // Stream by stream: only the asked stream's items.
  TPacketPtr Out(ff::av_packet_alloc());
  ASSERT_EQ(SyncQueueReceive(Q.get(), 1, Out.get()), 1);
  EXPECT_EQ(Out->pts, 1);
  EXPECT_EQ(Out->data, Data[0]); // the same memory
  EXPECT_EQ(Out->size, 64);
  ff::av_packet_unref(Out.get());

  // Any stream: the lowest index that may deliver.
  std::vector<TPacketOut> Got;
  EXPECT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR(EAGAIN));
  ASSERT_EQ(Got.size(), 5u);
  // Stream 0 is emptied before stream 1 gets its turn, although stream 1 was sent to first. Packet
  // 1 is absent because it was already received above.
  const int64_t Expected[5] = {0, 10, 20, 11, 21};
  for (size_t I = 0; I < Got.size(); ++I) {
    EXPECT_EQ(Got[I].Pts, Expected[I]);
    EXPECT_EQ(Got[I].Stream, Expected[I] % 10);
  }
}

TEST_F(SyncQueueTest, EndOfStreamAndReceiveOnFinishedStreams)
{
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 1);
  TPacketPtr P = NewPacket(0, 10, AVRational{1, 1000});
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, nullptr), 0);
  EXPECT_EQ(Q->Streams[0].Finished, 1);
  EXPECT_EQ(SyncQueueSend(Q.get(), 0, nullptr), 0); // ending twice is harmless

  // A finished stream accepts nothing; the item stays with the caller.
  P = NewPacket(10, 10, AVRational{1, 1000});
  const uint8_t* Data = P->data;
  // The refused packet must keep its data and pts, as the caller still owns it and has to free it.
  EXPECT_EQ(SyncQueueSend(Q.get(), 0, P.get()), AVERROR_EOF);
  EXPECT_EQ(P->data, Data);
  EXPECT_EQ(P->pts, 10);

  // Its queued item still leaves, then its end; the open stream waits.
  TPacketPtr Out(ff::av_packet_alloc());
  EXPECT_EQ(SyncQueueReceive(Q.get(), 1, Out.get()), AVERROR(EAGAIN));
  ASSERT_EQ(SyncQueueReceive(Q.get(), 0, Out.get()), 0);
  EXPECT_EQ(Out->pts, 0);
  ff::av_packet_unref(Out.get());
  EXPECT_EQ(SyncQueueReceive(Q.get(), 0, Out.get()), AVERROR_EOF);
  // Stream 0 is at its end, but stream 1 may still get items, so asking for any stream must answer
  // EAGAIN and not EOF.
  EXPECT_EQ(SyncQueueReceive(Q.get(), -1, Out.get()), AVERROR(EAGAIN));
  EXPECT_EQ(Q->Finished, 0);

  ASSERT_EQ(SyncQueueSend(Q.get(), 1, nullptr), 0);
  // The end of the last open stream finishes the whole queue, and from then on every ask, for one
  // stream or any, answers EOF however often it is repeated.
  EXPECT_EQ(Q->Finished, 1);
  for (int S : {-1, 0, 1, -1})
    EXPECT_EQ(SyncQueueReceive(Q.get(), S, Out.get()), AVERROR_EOF) << S;
}

TEST_F(SyncQueueTest, ReceiveOnAQueueWithoutStreamsIsTheEnd)
{
  TQueue Q = NewQueue(sqkFrames);
  TFramePtr Out(ff::av_frame_alloc());
  // The answer is EOF and not EAGAIN: with no stream there is nothing to wait for, and a caller
  // draining until the end would otherwise never stop.
  EXPECT_EQ(SyncQueueReceive(Q.get(), -1, Out.get()), AVERROR_EOF);
}

TEST_F(SyncQueueTest, TimeBaseIsTakenFromTheItemsAndTheHeadRescaledWhenItChanges)
{
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0);
  TPacketPtr P = NewPacket(0, 40, AVRational{1, 1000});
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  EXPECT_EQ(Q->Streams[0].TimeBase.den, 1000);
  // The head is the end of the latest item: pts 0 plus duration 40.
  EXPECT_EQ(Q->Streams[0].HeadTs, 40);

  // Once the queue is empty the time base may change; the head follows it.
  TPacketPtr Out(ff::av_packet_alloc());
  ASSERT_EQ(SyncQueueReceive(Q.get(), 0, Out.get()), 0);
  P = NewPacket(0, 1800, AVRational{1, 90000}); // ends at 0.02 s, before the head
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  EXPECT_EQ(Q->Streams[0].TimeBase.den, 90000);
  // The old head of 40 ms becomes 40 * 90 = 3600 ticks. The new packet ends at 1800, which is
  // earlier, and the head does not go back.
  EXPECT_EQ(Q->Streams[0].HeadTs, 3600);
  P = NewPacket(3600, 3600, AVRational{1, 90000});
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  EXPECT_EQ(Q->Streams[0].HeadTs, 7200);
}

TEST_F(SyncQueueTest, AudioFrameDurationComesFromItsSamples)
{
  struct TCase {
    AVRational Tb;
    int64_t Pts;
    // The head is the pts plus the length of 1024 samples in the frame's time base. In
    // milliseconds that is 21.33, rounded to 21, so the second case ends at 121.
    int64_t ExpectedHead;
  } const Cases[] = {
      {AudioTb, 2048, 2048 + 1024},
      {AVRational{1, 1000}, 100, 100 + 21}, // 1024 / 48 ms
  };
  for (const TCase& C : Cases) {
    TQueue Q = NewQueue(sqkFrames);
    ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0);
    TFramePtr F = NewAudioFrame(AV_SAMPLE_FMT_S16, 2, 1024, 0);
    F->time_base = C.Tb;
    F->pts = C.Pts;
    F->duration = 5; // wrong: replaced
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, F.get()), 0);
    EXPECT_EQ(Q->Streams[0].HeadTs, C.ExpectedHead);
    EXPECT_EQ(Q->Streams[0].SamplesQueued, 1024u);
    EXPECT_EQ(Q->Streams[0].SamplesSent, 1024u);
    EXPECT_EQ(Q->Streams[0].FramesSent, 1u);
    TFramePtr Out(ff::av_frame_alloc());
    ASSERT_EQ(SyncQueueReceive(Q.get(), 0, Out.get()), 0);
    EXPECT_EQ(Out->duration, C.ExpectedHead - C.Pts);
    // Receiving takes the samples off the queued count.
    EXPECT_EQ(Q->Streams[0].SamplesQueued, 0u);
  }
}

// ---------------------------------------------------------------------------
// Heads and limiting streams

TEST_F(SyncQueueTest, HeadStreamIsKnownOnceEveryLimitingStreamHasATimestamp)
{
  // Streams 0 and 2 limit, stream 1 does not. The queue's head can be known as soon as both
  // limiting streams have a timestamp, whatever stream 1 has.
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 1);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 2);

  // Stream 2 has no timestamp yet: no head, and nothing is held back.
  TPacketPtr P = NewPacket(0, 10, VideoTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  P = NewPacket(0, 48000, AudioTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  EXPECT_EQ(Q->HeadStream, -1);
  std::vector<TPacketOut> Got;
  EXPECT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR(EAGAIN));
  EXPECT_EQ(Got.size(), 2u);

  // The smallest head of the limiting streams is the head; the
  // non-limiting stream never is.
  P = NewPacket(0, 12000, AudioTb); // 0.25 s
  ASSERT_EQ(SyncQueueSend(Q.get(), 2, P.get()), 0);
  EXPECT_EQ(Q->HeadStream, 2);
  P = NewPacket(12000, 6000, AudioTb); // 0.375 s
  ASSERT_EQ(SyncQueueSend(Q.get(), 2, P.get()), 0);
  EXPECT_EQ(Q->HeadStream, 2);
  P = NewPacket(18000, 30000, AudioTb); // 1 s: stream 0 (0.4 s) is behind now
  ASSERT_EQ(SyncQueueSend(Q.get(), 2, P.get()), 0);
  EXPECT_EQ(Q->HeadStream, 0);
  // The change from 1/48000 to 1/1000 is allowed because the drain above left stream 1 without
  // queued items.
  P = NewPacket(2000, 10, AVRational{1, 1000}); // the non-limiting stream far ahead
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  EXPECT_EQ(Q->HeadStream, 0);
}

TEST_F(SyncQueueTest, AudioAheadOfVideoWaitsUntilTheVideoHeadPassesItsEnd)
{
  TQueue Q = NewQueue(sqkPackets, 10 * AV_TIME_BASE);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0); // video
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 1); // audio

  TPacketPtr P = NewPacket(0, 1, VideoTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  for (int64_t K = 0; K < 20; ++K) { // audio up to 0.43 s
    P = NewPacket(K * 1024, 1024, AudioTb);
    ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  }

  int64_t AudioOut = 0; // audio packets delivered so far
  // At the start of round V, video packets 0 to V - 1 have been sent, so the video head is V
  // ticks. Each round drains first and then sends the next video packet, so the audio count is
  // checked against one known head.
  for (int64_t V = 1; V <= 12; ++V) {
    std::vector<TPacketOut> Got;
    ASSERT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR(EAGAIN));
    for (const TPacketOut& O : Got) {
      // Video packets are skipped here; the audio must come out in order and without gaps.
      if (O.Stream == 1) {
        EXPECT_EQ(O.Pts, AudioOut * 1024);
        ++AudioOut;
      }
    }
    // Exactly the audio that ends by the video head (V frames of 1/25 s).
    const int64_t Allowed = std::min<int64_t>(20, V * 48000 / 25 / 1024);
    // For example, at V = 1 the head is at 1920 samples: packet 0 ends at 1024 and leaves, packet
    // 1 ends at 2048 and waits. At V = 10 it is 19200 / 1024 = 18 packets, and from V = 11 on all
    // 20 are out.
    EXPECT_EQ(AudioOut, Allowed) << "video head " << V;
    P = NewPacket(V, 1, VideoTb);
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  }
}

TEST_F(SyncQueueTest, ItemsWithoutTimestampsAreNotHeldBack)
{
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 1);
  TPacketPtr P = NewPacket(0, 1, VideoTb); // the head: 0.04 s
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  P = NewPacket(AV_NOPTS_VALUE, 1024, AudioTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  P = NewPacket(48000, 1024, AudioTb); // 1 s: far ahead
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  // This packet could leave by itself, but it is queued behind the one at 1 s. It shows that
  // missing timestamps do not let an item overtake its own stream.
  P = NewPacket(AV_NOPTS_VALUE, 1024, AudioTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  EXPECT_EQ(Q->HeadStream, 0);

  TPacketPtr Out(ff::av_packet_alloc());
  ASSERT_EQ(SyncQueueReceive(Q.get(), 1, Out.get()), 1);
  EXPECT_EQ(Out->pts, AV_NOPTS_VALUE);
  ff::av_packet_unref(Out.get());
  // The 1 s packet waits, and the one behind it in the same stream too:
  // each stream leaves in order.
  EXPECT_EQ(SyncQueueReceive(Q.get(), 1, Out.get()), AVERROR(EAGAIN));
  EXPECT_EQ(ff::av_fifo_can_read(Q->Streams[1].Fifo), 2u);
}

TEST_F(SyncQueueTest, HeartbeatLetsAStreamThatRunsAheadLeaveAfterTheBufferDuration)
{
  // The collector and the capture are declared before the queue, so they are destroyed after it,
  // and the capture goes before the collector it feeds. The expected texts must match the queue's
  // lines letter for letter, "heardbeat" included.
  TLogCollector Collector;
  TLogCapture Capture(Collector, llDebug);
  TQueue Q = NewQueue(sqkPackets, 100000); // 0.1 s
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0); // video, stuck at its first frame
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 1); // audio, 1024 samples a packet

  TPacketPtr P = NewPacket(0, 1, VideoTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  std::vector<TPacketOut> Got;
  ASSERT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR(EAGAIN));
  ASSERT_EQ(Got.size(), 1u);

  std::vector<int64_t> AudioOut;
  for (int64_t K = 0; K < 12; ++K) {
    P = NewPacket(K * 1024, 1024, AudioTb);
    ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
    Got.clear();
    ASSERT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR(EAGAIN));
    for (const TPacketOut& O : Got) {
      ASSERT_EQ(O.Stream, 1);
      AudioOut.push_back(O.Pts);
    }

    // The first packet ends before the video head (0.04 s) and leaves; the
    // rest waits until the audio head is 0.1 s past the oldest waiting
    // packet's end (the seventh packet), then each heartbeat moves the
    // video head one tick on and the audio that ends by it leaves.
    static const size_t Expected[12] = {1, 1, 1, 1, 1, 1, 3, 3, 5, 5, 7, 7};
    // 0.1 s is 4800 samples. After K = 5 the audio head is 6144 and the oldest waiting end 2048, a
    // span of 4096: no heartbeat. After K = 6 the span is 7168 - 2048 = 5120, so the video head
    // goes to 0.08 s (3840 samples) and the packets ending at 2048 and 3072 leave, three in all.
    // The same happens at K = 8 and K = 10.
    ASSERT_EQ(AudioOut.size(), Expected[K]) << "after audio packet " << K;
    // What waits spans less than the buffer duration.
    const int64_t OldestWaitingEnd = (static_cast<int64_t>(AudioOut.size()) + 1) * 1024;
    EXPECT_LT(ff::av_rescale_q((K + 1) * 1024 - OldestWaitingEnd, AudioTb, AV_TIME_BASE_Q), 100000) << K;
  }
  for (size_t I = 0; I < AudioOut.size(); ++I)
    EXPECT_EQ(AudioOut[I], static_cast<int64_t>(I) * 1024);
  // Three heartbeats moved the head from 1 to 4 although no video packet came; the stream itself
  // stays open.
  EXPECT_EQ(Q->Streams[0].HeadTs, 4); // fake: 0.16 s
  EXPECT_EQ(Q->Streams[0].Finished, 0);

  // The first heartbeat moved the video head from 0.04 s to the next tick.
  EXPECT_TRUE(WaitForLine(Collector, "sq: 0 overflow heardbeat 0.04 -> 0.08"));

  // The video goes on normally once it moves again: to 0.2 s.
  P = NewPacket(4, 1, VideoTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  Got.clear();
  ASSERT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR(EAGAIN));
  size_t Video = 0;
  for (const TPacketOut& O : Got)
    Video += O.Stream == 0 ? 1 : 0;
  // The video packet starts at the faked head and is still accepted and delivered: a heartbeat
  // moves the head without closing the stream to later items.
  EXPECT_EQ(Video, 1u);
  EXPECT_EQ(AudioOut.size() + Got.size() - Video, 9u); // 9 x 1024 / 48000 = 0.192 s
}

TEST_F(SyncQueueTest, HeartbeatForOneStreamAndItsLimits)
{
  // The queued audio spans from its first end at 0.064 s to 0.256 s, thus 0.192 s: more than a
  // buffer of 0.1 s, less than one of 1 s.
  struct TCase {
    const char* Name;
    int64_t Buffer;
    int AskStream;
    bool AudioLeaves;
  } const Cases[] = {
      {"overflowing", 100000, 1, true},
      {"overflowing, any stream", 100000, -1, true},
      {"within the buffer", 1000000, 1, false},
      {"asked for the stream behind", 100000, 0, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TQueue Q = NewQueue(sqkPackets, C.Buffer);
    ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);  // video
    ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 1);  // audio
    ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 2); // finished early: no fake head
    TPacketPtr P = NewPacket(0, 10, AVRational{1, 1000});
    ASSERT_EQ(SyncQueueSend(Q.get(), 2, P.get()), 0);
    ASSERT_EQ(SyncQueueSend(Q.get(), 2, nullptr), 0);
    P = NewPacket(0, 1, VideoTb);
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
    for (int64_t K = 2; K < 12; ++K) { // the first audio ends at 0.064 s
      P = NewPacket(K * 1024, 1024, AudioTb);
      ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
    }
    TPacketPtr Out(ff::av_packet_alloc());
    ASSERT_EQ(SyncQueueReceive(Q.get(), 2, Out.get()), 2);
    ff::av_packet_unref(Out.get());
    // The video packet has to be taken out first in these cases, so that the receive under test
    // finds nothing of stream 0 left to deliver.
    if (C.AskStream == 0 || C.AskStream == -1) {
      ASSERT_EQ(SyncQueueReceive(Q.get(), C.AskStream, Out.get()), 0);
      ff::av_packet_unref(Out.get());
    }
    const int Ret = SyncQueueReceive(Q.get(), C.AskStream, Out.get());
    if (C.AudioLeaves) {
      EXPECT_EQ(Ret, 1);
      EXPECT_EQ(Out->pts, 2 * 1024);
    } else
      EXPECT_EQ(Ret, AVERROR(EAGAIN));
    // One tick of heartbeat takes the video head to 0.08 s, past the first audio end at 0.064 s.
    // Asking for stream 0 must not move it, since that stream has no item and a faked head would
    // not give it one.
    EXPECT_EQ(Q->Streams[0].HeadTs, C.AudioLeaves ? 2 : 1);
    // The finished stream keeps its real head of 10 ms; a heartbeat must not touch it, although it
    // is furthest behind.
    EXPECT_EQ(Q->Streams[2].HeadTs, 10);
  }
}

// ---------------------------------------------------------------------------
// Ends and frame limits

TEST_F(SyncQueueTest, FrameLimitFinishesTheLimitingStreamAndTheStreamsAheadOfIt)
{
  TLogCollector Collector;
  TLogCapture Capture(Collector, llDebug);
  TQueue Q = NewQueue(sqkFrames);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);  // video, 10 frames
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 1); // audio ahead
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 2); // audio behind
  // The limit is set before anything is sent, so it takes effect during the tenth send and not in
  // this call.
  SyncQueueLimitFrames(Q.get(), 0, 10);
  EXPECT_EQ(Q->Streams[0].FramesMax, 10);
  EXPECT_EQ(Q->Streams[0].Finished, 0);

  for (int64_t K = 0; K < 24; ++K) { // to 0.512 s
    TFramePtr A = NewAudioFrame(AV_SAMPLE_FMT_FLTP, 2, 1024, K * 1024);
    ASSERT_EQ(SyncQueueSend(Q.get(), 1, A.get()), 0);
  }
  for (int64_t K = 0; K < 10; ++K) { // to 0.213 s
    TFramePtr A = NewAudioFrame(AV_SAMPLE_FMT_S16, 1, 1024, K * 1024);
    ASSERT_EQ(SyncQueueSend(Q.get(), 2, A.get()), 0);
  }
  for (int64_t V = 0; V < 10; ++V) {
    EXPECT_EQ(Q->Streams[0].Finished, 0) << V;
    TFramePtr F = NewVideoFrame(V);
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, F.get()), 0);
  }
  // The tenth frame ended the video (0.4 s) and the audio ahead of it.
  EXPECT_EQ(Q->Streams[0].Finished, 1);
  EXPECT_EQ(Q->Streams[1].Finished, 1);
  // This stream reaches just 0.213 s, short of the end at 0.4 s, so it stays open and must go on
  // accepting frames.
  EXPECT_EQ(Q->Streams[2].Finished, 0);
  EXPECT_EQ(Q->HeadFinishedStream, 0);
  TFramePtr F = NewVideoFrame(10);
  EXPECT_EQ(SyncQueueSend(Q.get(), 0, F.get()), AVERROR_EOF);
  EXPECT_NE(F->buf[0], nullptr); // not taken
  TFramePtr A = NewAudioFrame(AV_SAMPLE_FMT_FLTP, 2, 1024, 24 * 1024);
  EXPECT_EQ(SyncQueueSend(Q.get(), 1, A.get()), AVERROR_EOF);

  // The stream behind ends once it reaches 0.4 s; the frame that gets
  // there is still taken.
  int64_t K = 10;
  for (; K < 30; ++K) {
    A = NewAudioFrame(AV_SAMPLE_FMT_S16, 1, 1024, K * 1024);
    const int Ret = SyncQueueSend(Q.get(), 2, A.get());
    if (Ret == AVERROR_EOF)
      break;
    ASSERT_EQ(Ret, 0);
  }
  EXPECT_EQ(K, 19); // the frame 18 ends at 0.405 s
  // Stream 2 was the last open one. It passed the end with frame 18, and that frame was accepted
  // but will not be delivered.
  EXPECT_EQ(Q->Finished, 1);

  // Everything that ends by 0.4 s leaves, then the end.
  std::vector<std::pair<int, TFramePtr>> Got;
  // EOF and not EAGAIN, even though items beyond 0.4 s were still queued: once the queue is
  // finished, nothing can come that would release them.
  EXPECT_EQ(DrainFrames(Q.get(), -1, Got), AVERROR_EOF);
  int Count[3] = {};
  for (auto& [Stream, Frame] : Got) {
    ASSERT_GE(Stream, 0);
    ASSERT_LT(Stream, 3);
    // The running count of each stream gives the expected pts, so a lost, repeated or swapped
    // frame shows here.
    EXPECT_EQ(Frame->pts, Count[Stream] * (Stream == 0 ? 1 : 1024)) << Stream;
    ++Count[Stream];
  }
  EXPECT_EQ(Count[0], 10);
  EXPECT_EQ(Count[1], 18); // 18 x 1024 / 48000 = 0.384 s
  EXPECT_EQ(Count[2], 18);
  TFramePtr Out(ff::av_frame_alloc());
  for (int S : {-1, 0, 1, 2})
    EXPECT_EQ(SyncQueueReceive(Q.get(), S, Out.get()), AVERROR_EOF) << S;

  EXPECT_TRUE(WaitForLine(Collector, "sq: 0 frames_max 10 reached"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish 0; head ts 0.4"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish secondary 1; head ts 0.512"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish 2; head ts " + TimeText(19 * 1024, AudioTb)));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish queue"));
  // Stream 2 finished through its own send, not as a consequence of stream 0. The absence is
  // checked after the lines above have arrived, as it would prove nothing while lines are still on
  // their way.
  EXPECT_FALSE(Collector.Contains("sq: finish secondary 2"));
}

TEST_F(SyncQueueTest, EndOfALimitingStreamEndsTheStreamsAheadOfIt)
{
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 1);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 2); // nothing sent yet
  for (int64_t V = 0; V < 5; ++V) {
    TPacketPtr P = NewPacket(V, 1, VideoTb);
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  }
  for (int64_t K = 0; K < 12; ++K) {
    TPacketPtr P = NewPacket(K * 1024, 1024, AudioTb);
    ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  }
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, nullptr), 0);
  // The video ended at 5 ticks, 0.2 s. The audio head is 12 * 1024 / 48000 = 0.256 s, already past
  // that, so it ends too.
  EXPECT_EQ(Q->Streams[1].Finished, 1);
  EXPECT_EQ(Q->Streams[2].Finished, 0); // no timestamp yet: not ahead
  EXPECT_EQ(Q->Finished, 0);

  // The finished audio hands out what ends by 0.2 s; the rest waits while
  // the queue is open.
  std::vector<TPacketOut> Got;
  // Three audio packets end after 0.2 s and stay behind. While stream 2 is open the answer is
  // EAGAIN; the same leftovers give EOF once the queue is finished.
  EXPECT_EQ(DrainPackets(Q.get(), 1, Got), AVERROR(EAGAIN));
  EXPECT_EQ(Got.size(), 9u); // 9 x 1024 / 48000 = 0.192 s

  // A stream that starts beyond the end ends at its first item.
  TPacketPtr P = NewPacket(10, 1, VideoTb);
  // Ends at 11 ticks, 0.44 s. The send succeeds and takes the packet, but the packet never comes
  // out, as the zero count for stream 2 below shows.
  ASSERT_EQ(SyncQueueSend(Q.get(), 2, P.get()), 0);
  EXPECT_EQ(Q->Streams[2].Finished, 1);
  EXPECT_EQ(Q->Finished, 1);

  Got.clear();
  EXPECT_EQ(DrainPackets(Q.get(), -1, Got), AVERROR_EOF);
  int Count[3] = {};
  for (const TPacketOut& O : Got)
    ++Count[O.Stream];
  EXPECT_EQ(Count[0], 5);
  EXPECT_EQ(Count[1], 0);
  EXPECT_EQ(Count[2], 0);
}

TEST_F(SyncQueueTest, FrameLimitAlreadyReachedFinishesAtOnce)
{
  struct TCase {
    int Sent;
    int64_t Limit;
    // A limit below the number already sent does not take packets back: with 3 sent and a limit of
    // 2, all 3 still leave. A limit of 0 ends a stream that never had an item.
    bool Finished;
  } const Cases[] = {{0, 0, true}, {3, 3, true}, {3, 2, true}, {3, 5, false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Sent) + " sent, limit " + std::to_string(C.Limit));
    TQueue Q = NewQueue(sqkPackets);
    ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0);
    for (int64_t I = 0; I < C.Sent; ++I) {
      TPacketPtr P = NewPacket(I, 1, VideoTb);
      ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
    }
    SyncQueueLimitFrames(Q.get(), 0, C.Limit);
    EXPECT_EQ(Q->Streams[0].Finished, C.Finished ? 1 : 0);
    TPacketPtr P = NewPacket(C.Sent, 1, VideoTb);
    EXPECT_EQ(SyncQueueSend(Q.get(), 0, P.get()), C.Finished ? AVERROR_EOF : 0);
    std::vector<TPacketOut> Got;
    EXPECT_EQ(DrainPackets(Q.get(), 0, Got), C.Finished ? AVERROR_EOF : AVERROR(EAGAIN));
    EXPECT_EQ(static_cast<int>(Got.size()), C.Finished ? C.Sent : C.Sent + 1);
  }
}

// ---------------------------------------------------------------------------
// Audio frame sizes

struct TChunkCase {
  AVSampleFormat Format;
  int Channels;
  TLayout Layout;
};

// The names must be unique and consist of letters, digits and underscores to be valid for
// googletest. Layouts is indexed by the value of TLayout, so both must keep the same order. Any
// format besides the two float ones is named S16Packed, so a new format in the list of cases needs
// its own branch.
std::string ChunkCaseName(const ::testing::TestParamInfo<TChunkCase>& Info)
{
  static const char* const Layouts[] = {"Aligned", "OddPointer", "OddLineSize", "LineSizeZero"};
  const char* Format = Info.param.Format == AV_SAMPLE_FMT_FLTP ? "FltPlanar"
                       : Info.param.Format == AV_SAMPLE_FMT_FLT ? "FltPacked"
                                                                 : "S16Packed";
  return Format + std::to_string(Info.param.Channels) + "ch" + Layouts[static_cast<int>(Info.param.Layout)];
}

class SyncQueueChunkTest : public SyncQueueTest, public ::testing::WithParamInterface<TChunkCase> {};

TEST_P(SyncQueueChunkTest, FramesOf1152AreCutTo1024WithContinuousSamplesAndTimestamps)
{
  const TChunkCase& C = GetParam();
  TQueue Q = NewQueue(sqkFrames);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 1); // open: the queue does not end
  SyncQueueFrameSamples(Q.get(), 0, 1024);

  std::vector<TFramePtr> Sent; // extra references: where the inputs lie
  std::vector<std::pair<int, TFramePtr>> Got;
  for (int64_t K = 0; K < 5; ++K) {
    TFramePtr F = NewAudioFrame(C.Format, C.Channels, 1152, K * 1152, C.Layout);
    ASSERT_TRUE(F);
    // Holding a reference to every input also keeps its memory from being freed and reused, which
    // would make a new output buffer look shared.
    Sent.push_back(NewRef(F.get()));
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, F.get()), 0);
    EXPECT_EQ(F->buf[0], nullptr);
    ASSERT_EQ(DrainFrames(Q.get(), -1, Got), AVERROR(EAGAIN));
    // Only whole frames of 1024 leave while the stream is open.
    EXPECT_EQ(Got.size(), static_cast<size_t>((K + 1) * 1152 / 1024)) << K;
    // Each input adds 1152 samples and one frame of 1024 leaves, so the rest grows by 128 a round,
    // from 128 to 640.
    EXPECT_EQ(Q->Streams[0].SamplesQueued, static_cast<uint64_t>((K + 1) * 1152 % 1024)) << K;
  }
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, nullptr), 0);
  // Ending the stream releases the last 640 samples as a short frame. The answer is EOF although
  // stream 1 is open, because only stream 0 was asked for.
  EXPECT_EQ(DrainFrames(Q.get(), 0, Got), AVERROR_EOF);
  EXPECT_EQ(Q->Streams[0].SamplesQueued, 0u);

  ASSERT_EQ(Got.size(), 6u);
  int64_t Sample = 0;
  for (size_t I = 0; I < Got.size(); ++I) {
    SCOPED_TRACE("frame " + std::to_string(I));
    const AVFrame* F = Got[I].second.get();
    EXPECT_EQ(Got[I].first, 0);
    // 5 * 1152 = 5760 samples make five frames of 1024 and a rest of 640.
    const int Expected = I < 5 ? 1024 : 640;
    ASSERT_EQ(F->nb_samples, Expected);
    EXPECT_EQ(F->pts, Sample);
    EXPECT_EQ(F->duration, Expected);
    EXPECT_EQ(F->format, C.Format);
    EXPECT_EQ(F->ch_layout.nb_channels, C.Channels);
    EXPECT_EQ(F->sample_rate, AudioRate);
    EXPECT_EQ(av_cmp_q(F->time_base, AudioTb), 0);
    // Code that reads data[] must see the same planes as code that reads extended_data, including
    // when the two are separate arrays, as with 10 planar channels.
    for (int P = 0; P < AV_NUM_DATA_POINTERS && P < C.Channels; ++P)
      EXPECT_EQ(F->data[P], F->extended_data[P]) << P;
    // Counted first and checked once, so that a shift does not print a failure for every sample.
    int Wrong = 0;
    for (int S = 0; S < F->nb_samples; ++S)
      for (int Ch = 0; Ch < C.Channels; ++Ch)
        Wrong += GetSample(F, S, Ch) != SampleValue(Sample + S, Ch);
    EXPECT_EQ(Wrong, 0);
    Sample += F->nb_samples;

    // Aligned input is cut by reference (the first piece of the first
    // frame) or passed on whole (the rest of the last frame); anything
    // else is assembled in a new buffer.
    bool Shared = false;
    // One plane lying in any input's buffer is enough to count as shared. Frame 1, for example,
    // takes 128 samples from input 0 and 896 from input 1 and cannot be a plain reference.
    for (const TFramePtr& In : Sent)
      for (int P = 0; P < (ff::av_sample_fmt_is_planar(C.Format) ? C.Channels : 1); ++P)
        Shared |= InBuffersOf(F->extended_data[P], In.get());
    const bool ExpectShared = C.Layout == TLayout::Aligned && (I == 0 || I == 5);
    EXPECT_EQ(Shared, ExpectShared);
  }
  EXPECT_EQ(Sample, 5 * 1152);
  if (C.Layout == TLayout::Aligned) {
    EXPECT_EQ(Got[0].second->extended_data[0], Sent[0]->extended_data[0]);
    const bool Planar = ff::av_sample_fmt_is_planar(C.Format);
    const int Bytes = ff::av_get_bytes_per_sample(C.Format) * (Planar ? 1 : C.Channels);
    // The last frame starts at sample 5120 and input 4 at sample 4608, so it begins 512 samples
    // into that input.
    EXPECT_EQ(Got[5].second->extended_data[0], Sent[4]->extended_data[0] + 512 * Bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SyncQueueChunkTest,
    ::testing::Values(TChunkCase{AV_SAMPLE_FMT_FLTP, 2, TLayout::Aligned},
                      TChunkCase{AV_SAMPLE_FMT_S16, 2, TLayout::Aligned},
                      TChunkCase{AV_SAMPLE_FMT_FLT, 2, TLayout::Aligned},
                      TChunkCase{AV_SAMPLE_FMT_FLTP, 10, TLayout::Aligned}, // more planes than data[] holds
                      TChunkCase{AV_SAMPLE_FMT_FLTP, 2, TLayout::OddPointer},
                      TChunkCase{AV_SAMPLE_FMT_S16, 2, TLayout::OddPointer},
                      TChunkCase{AV_SAMPLE_FMT_FLTP, 10, TLayout::OddPointer},
                      TChunkCase{AV_SAMPLE_FMT_FLTP, 2, TLayout::OddLineSize},
                      TChunkCase{AV_SAMPLE_FMT_S16, 2, TLayout::OddLineSize},
                      TChunkCase{AV_SAMPLE_FMT_FLTP, 2, TLayout::LineSizeZero},
                      TChunkCase{AV_SAMPLE_FMT_S16, 2, TLayout::LineSizeZero}),
    ChunkCaseName);

TEST_F(SyncQueueTest, FramesOfTheRightSizeAndFramesWithoutAFrameSizePassWhole)
{
  TQueue Q = NewQueue(sqkFrames);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 0); // frame size 1024
  ASSERT_EQ(AddSyncQueueStream(Q.get(), false), 1); // none
  SyncQueueFrameSamples(Q.get(), 0, 1024);
  // Each frame is received right after it is sent: neither a frame of exactly 1024 samples nor one
  // in a stream without a frame size may be held for more input. The unchanged data address shows
  // that no copy was made.
  for (int S = 0; S < 2; ++S) {
    for (int64_t K = 0; K < 3; ++K) {
      TFramePtr F = NewAudioFrame(AV_SAMPLE_FMT_FLTP, 2, S == 0 ? 1024 : 1152, K * 1152);
      const uint8_t* Data = F->data[0];
      ASSERT_EQ(SyncQueueSend(Q.get(), S, F.get()), 0);
      TFramePtr Out(ff::av_frame_alloc());
      ASSERT_EQ(SyncQueueReceive(Q.get(), S, Out.get()), S);
      EXPECT_EQ(Out->data[0], Data);
      EXPECT_EQ(Out->nb_samples, S == 0 ? 1024 : 1152);
    }
  }
}

TEST_F(SyncQueueTest, FrameLimitWithAFrameSizeHandsOutNoMoreThanTheLimitsFrames)
{
  // With a frame size the limit counts frames of 1024 samples going out, not the frames sent. A
  // limit of 3 needs 3072 samples: two inputs give 2304, the third gives 3456 and ends the stream,
  // so the fourth is refused.
  struct TCase {
    int64_t Limit;
    int Frames;       // 1152-sample frames accepted
    int LastSamples;  // of the last frame leaving
  } const Cases[] = {
      {3, 3, 1024},  // 3456 samples sent: 384 beyond the third frame are dropped
      {9, 8, 1024},  // 9216 = 9 x 1024 exactly
      {20, 5, 640},  // the limit is not reached: the end leaves as it is
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE("limit " + std::to_string(C.Limit));
    TQueue Q = NewQueue(sqkFrames);
    ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);
    SyncQueueFrameSamples(Q.get(), 0, 1024);
    SyncQueueLimitFrames(Q.get(), 0, C.Limit);
    int Accepted = 0;
    // Low limits are fed up to 12 frames until the queue refuses one. The limit of 20 is meant not
    // to be reached, so that case stops after 5.
    for (int64_t K = 0; K < 5 || (C.Limit < 20 && K < 12); ++K) {
      TFramePtr F = NewAudioFrame(AV_SAMPLE_FMT_S16, 2, 1152, K * 1152);
      const int Ret = SyncQueueSend(Q.get(), 0, F.get());
      if (Ret == AVERROR_EOF)
        break;
      ASSERT_EQ(Ret, 0);
      ++Accepted;
    }
    EXPECT_EQ(Accepted, C.Frames);
    ASSERT_EQ(SyncQueueSend(Q.get(), 0, nullptr), 0);
    std::vector<std::pair<int, TFramePtr>> Got;
    EXPECT_EQ(DrainFrames(Q.get(), -1, Got), AVERROR_EOF);
    // The rounding up counts a short last frame: 5760 samples give 6 frames, 9216 give exactly 9,
    // and 3456 would give 4 but are cut to the limit of 3.
    const int64_t Expected = std::min<int64_t>(C.Limit, (C.Frames * 1152 + 1023) / 1024);
    ASSERT_EQ(static_cast<int64_t>(Got.size()), Expected);
    for (size_t I = 0; I + 1 < Got.size(); ++I)
      EXPECT_EQ(Got[I].second->nb_samples, 1024);
    EXPECT_EQ(Got.back().second->nb_samples, C.LastSamples);
    EXPECT_EQ(Got.back().second->pts, static_cast<int64_t>(Got.size() - 1) * 1024);
    // Samples beyond the limit are dropped and also taken off the counter, so it does not keep a
    // rest of 384 in the first case.
    EXPECT_EQ(Q->Streams[0].SamplesQueued, 0u);
  }
}

// ---------------------------------------------------------------------------
// Debug lines

TEST_F(SyncQueueTest, DebugLinesOfSendReceiveAndEnd)
{
  TLogCollector Collector;
  TLogCapture Capture(Collector, llDebug);
  TQueue Q = NewQueue(sqkPackets);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 0);
  ASSERT_EQ(AddSyncQueueStream(Q.get(), true), 1);
  TPacketPtr P = NewPacket(0, 1, VideoTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 0, P.get()), 0);
  TPacketPtr Out(ff::av_packet_alloc());
  ASSERT_EQ(SyncQueueReceive(Q.get(), 0, Out.get()), 0); // before any head
  ff::av_packet_unref(Out.get());
  // 960 samples end at 0.02 s, before the video's 0.04 s, so stream 1 becomes the head and its
  // packet may leave at once.
  P = NewPacket(0, 960, AudioTb);
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, P.get()), 0);
  ASSERT_EQ(SyncQueueReceive(Q.get(), 1, Out.get()), 1);
  // One end closes everything: stream 0 is already at 0.04 s, past the final head of 0.02 s, so it
  // finishes as secondary, and with it the queue.
  ASSERT_EQ(SyncQueueSend(Q.get(), 1, nullptr), 0);

  EXPECT_TRUE(WaitForLine(Collector, "sq: send 0 ts 0.04"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: receive 0 ts 0.04 queue head -1 ts N/A"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: send 1 ts 0.02"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: receive 1 ts 0.02 queue head 1 ts 0.02"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: 1 EOF"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish 1; head ts 0.02"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish secondary 0; head ts 0.04"));
  EXPECT_TRUE(WaitForLine(Collector, "sq: finish queue"));
}

// ---------------------------------------------------------------------------
// Assertions

using SyncQueueDeathTest = SyncQueueTest;

TEST_F(SyncQueueDeathTest, BrokenInvariantsAreAssertionsNamingTheUnit)
{
  // This style starts the test program anew for each case and runs the test up to the dying
  // statement there, which is the suitable way when other threads, such as the log thread, are
  // running. It makes the cases slow.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Takes the slow cases out of the 60 s limit. TearDown resets the pointer again, which does
  // nothing when it is empty.
  Dog.reset();
  TQueue Packets = NewQueue(sqkPackets);
  TQueue Frames = NewQueue(sqkFrames);
  ASSERT_EQ(AddSyncQueueStream(Packets.get(), false), 0);
  ASSERT_EQ(AddSyncQueueStream(Frames.get(), false), 0);
  TPacketPtr Queued = NewPacket(0, 1, VideoTb);
  ASSERT_EQ(SyncQueueSend(Packets.get(), 0, Queued.get()), 0);

  // Each call runs in the child process alone, so the two queues in this process stay as set up
  // and all cases can share them.
  struct TCase {
    const char* Name;
    std::function<void()> Call;
  } const Cases[] = {
      {"send to a stream out of range", [&] { SyncQueueSend(Packets.get(), 1, nullptr); }},
      {"receive from a stream out of range", [&] {
         TPacketPtr P(ff::av_packet_alloc());
         SyncQueueReceive(Packets.get(), 1, P.get());
       }},
      {"receive from stream -2", [&] {
         TPacketPtr P(ff::av_packet_alloc());
         // -1 means any stream, so -2 is the first negative number that must be refused.
         SyncQueueReceive(Packets.get(), -2, P.get());
       }},
      {"frame limit out of range", [&] { SyncQueueLimitFrames(Packets.get(), 3, 1); }},
      {"frame size out of range", [&] { SyncQueueFrameSamples(Frames.get(), 1, 1024); }},
      {"frame size on a packets queue", [&] { SyncQueueFrameSamples(Packets.get(), 0, 1024); }},
      {"time base change after items were queued", [&] {
         // Stream 0 still holds a packet in 1/25, so a packet in 1/30 breaks the rule that the
         // time base may change just while nothing is queued.
         TPacketPtr P = NewPacket(1, 1, AVRational{1, 30});
         SyncQueueSend(Packets.get(), 0, P.get());
       }},
      {"time base 0/1", [&] {
         TFramePtr F = NewVideoFrame(0, 1, AVRational{0, 1});
         SyncQueueSend(Frames.get(), 0, F.get());
       }},
      {"time base -1/25", [&] {
         TFramePtr F = NewVideoFrame(0, 1, AVRational{-1, 25});
         SyncQueueSend(Frames.get(), 0, F.get());
       }},
      {"time base 1/0", [&] {
         TPacketPtr P = NewPacket(0, 1, AVRational{1, 0});
         SyncQueueSend(Packets.get(), 0, P.get());
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The text must appear in the error output of the dying process. A crash without the unit's
    // name in its message fails the case, as does a call that returns.
    EXPECT_DEATH(C.Call(), "SyncQueue");
  }
}

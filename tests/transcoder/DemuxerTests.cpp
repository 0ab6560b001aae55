/*
 * Runs the demuxer node on generated media files and checks which packets come out, then tests its
 * timestamp repair on single hand-made packets. In the graph tests Open builds the input record,
 * CopyAll links each of its streams to a muxer node that only records, and Run starts the
 * scheduler and waits for the end; they must be called in that order. The recording happens on a
 * node thread, so its list may be read only after Run has returned. The timestamp tests need no
 * scheduler: they call the repair and rewind functions directly on records owned by their fixture.
 */
#include "Demuxer.h"
#include "FFApi.h"
#include "FFHolders.h"
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "OutputStream.h"
#include "Scheduler.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

using namespace std::chrono_literals;

namespace {

constexpr AVRational Us{1, 1000000};

const char* SinkItemName(void*) { return "sink"; }
const AVClass SinkClass = [] {
  AVClass C{};
  C.class_name = "TestSink";
  C.item_name = SinkItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

// Lines of the node threads arrive through the log worker's queue.
bool WaitForText(TLogCollector& Log, const std::string& Text)
{
  return Log.WaitForText(Text);
}

// DtsUs is the packet's own dts; EstimatedDtsUs is the value attached to the packet by the
// demuxer. Both are in microseconds, and either may be AV_NOPTS_VALUE.
struct TSeenPacket {
  int Stream;
  int64_t DtsUs;
  int64_t EstimatedDtsUs;
};

// A muxer node that only records what reaches it.
struct TSink {
  // Has to stay the first member: FFmpeg's logging takes a pointer to any struct and reads the
  // AVClass pointer from its start.
  const AVClass* Class = &SinkClass;
  Scheduler* Sch = nullptr;
  // Set by CopyAll before the scheduler starts; SinkRun casts it to unsigned, so -1 must not reach
  // it.
  int Mux = -1;
  std::vector<TSeenPacket> Seen; // read after the scheduler stopped
};

int SinkRun(void* Arg)
{
  TSink* S = static_cast<TSink*>(Arg);
  TPacketPtr Pkt(ff::av_packet_alloc());
  for (;;) {
    const int Ret = ReceiveForMuxer(S->Sch, static_cast<uint32_t>(S->Mux), Pkt.get());
    if (Ret == AVERROR_EOF && Pkt->stream_index >= 0)
      continue; // that stream ended; others may go on
    // An end without a stream index means that all streams are done, which is a success for the
    // node; other errors become its result.
    if (Ret < 0 || Pkt->stream_index < 0)
      return Ret == AVERROR_EOF ? 0 : Ret;
    int64_t Est = AV_NOPTS_VALUE;
    if (Pkt->opaque_ref)
      Est = reinterpret_cast<const FrameOpaqueData*>(Pkt->opaque_ref->data)->idx;
    // AV_NOPTS_VALUE is a marker and not a time, so it must not go through the rescaling.
    S->Seen.push_back({Pkt->stream_index,
                       Pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : ff::av_rescale_q(Pkt->dts, Pkt->time_base, Us),
                       Est});
    ff::av_packet_unref(Pkt.get());
  }
}

int SinkHeader(void*) { return 0; }

// Custom I/O over a file that fails with EIO once FailAt bytes were served.
struct TFailingReader {
  std::vector<uint8_t> Data;
  size_t Pos = 0;
  // The default is never reached, so a reader without a set limit ends with a plain end of file.
  size_t FailAt = SIZE_MAX;
};

int FailingRead(void* Opaque, uint8_t* Buf, int Size)
{
  TFailingReader* R = static_cast<TFailingReader*>(Opaque);
  if (R->Pos >= R->FailAt)
    return AVERROR(EIO);
  if (R->Pos >= R->Data.size())
    return AVERROR_EOF;
  // The read stops short at the failure point, so the bytes before it are still delivered. With
  // FailAt 10000 and Pos 8192, a request for 4096 gives 1808, and the next call gives EIO.
  const size_t N = std::min({static_cast<size_t>(Size), R->Data.size() - R->Pos, R->FailAt - R->Pos});
  std::memcpy(Buf, R->Data.data() + R->Pos, N);
  R->Pos += N;
  return static_cast<int>(N);
}

int64_t FailingSeek(void* Opaque, int64_t Offset, int Whence)
{
  TFailingReader* R = static_cast<TFailingReader*>(Opaque);
  // This asks for the size only and must leave the position alone.
  if (Whence == AVSEEK_SIZE)
    return static_cast<int64_t>(R->Data.size());
  if (Whence == SEEK_CUR)
    Offset += static_cast<int64_t>(R->Pos);
  else if (Whence == SEEK_END)
    Offset += static_cast<int64_t>(R->Data.size());
  if (Offset < 0)
    return AVERROR(EINVAL);
  // Seeking beyond FailAt succeeds; it is the next read there that fails.
  R->Pos = static_cast<size_t>(Offset);
  return Offset;
}

struct TAvioFree {
  void operator()(AVIOContext* C) const
  {
    // avio_context_free does not free the buffer. It is taken from the context because libavformat
    // may have replaced the one given at creation.
    ff::av_freep(&C->buffer);
    ff::avio_context_free(&C);
  }
};

class DemuxerTest : public ::testing::Test {
protected:
  // The fixture owns a task, which needs the libraries before it is built.
  static void SetUpTestSuite() { LoadTestLibraries(EncoderLibs); }
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    SchTaskLink Link;
    Link.Task = &Task;
    Sch = CreateScheduler(Link);
    ASSERT_NE(Sch, nullptr);
    Sink.Sch = Sch;
  }
  void TearDown() override
  {
    // The scheduler goes first, as its demuxer nodes hold pointers to the input files closed
    // below.
    FreeScheduler(&Sch);
    for (auto& F : Task.InputFiles)
      CloseInputFile(F);
    Task.InputFiles.clear();
  }

  // The file as the opener leaves it for a plain "-i" without options: every
  // stream out of use, timestamps moved to start at 0. Pb: custom I/O.
  InputFile* Open(const std::filesystem::path& File, AVIOContext* Pb = nullptr, int KeepStreams = -1)
  {
    Task.InputFiles.push_back(std::make_unique<InputFile>());
    InputFile* F = Task.InputFiles.back().get();
    F->index = static_cast<int32_t>(Task.InputFiles.size() - 1);
    F->task = &Task;
    std::snprintf(F->log_name, sizeof F->log_name, "in#%d", F->index);
    AVFormatContext* Ic = ff::avformat_alloc_context();
    if (Pb) {
      // With this flag, closing the input leaves Pb open, so it stays with its owner.
      Ic->pb = Pb;
      Ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    EXPECT_EQ(ff::avformat_open_input(&Ic, File.c_str(), nullptr, nullptr), 0);
    F->ctx.reset(Ic);
    EXPECT_GE(ff::avformat_find_stream_info(Ic, nullptr), 0);
    F->sch = Sch;
    F->sch_idx = AddDemuxerNode(Sch, DemuxerThreadProc, F);
    // A file that starts at 10 s gets -10000000, in microseconds, which brings its first packets
    // to about 0.
    F->ts_offset = Ic->start_time == AV_NOPTS_VALUE ? 0 : -Ic->start_time;
    F->nb_streams_warn = static_cast<int32_t>(Ic->nb_streams);
    // A smaller KeepStreams leaves the later streams of the file without an InputStream record.
    const unsigned Count = KeepStreams < 0 ? Ic->nb_streams : static_cast<unsigned>(KeepStreams);
    for (unsigned I = 0; I < Count; ++I) {
      AVStream* St = Ic->streams[I];
      F->streams.push_back(std::make_unique<InputStream>());
      InputStream* Ist = F->streams.back().get();
      Ist->file = F;
      Ist->index = static_cast<int32_t>(I);
      Ist->st = St;
      Ist->task = &Task;
      Ist->par.reset(ff::avcodec_parameters_alloc());
      ff::avcodec_parameters_copy(Ist->par.get(), St->codecpar);
      Ist->codec_desc = ff::avcodec_descriptor_get(St->codecpar->codec_id);
      St->discard = AVDISCARD_ALL;
      std::snprintf(Ist->log_name, sizeof Ist->log_name, "ist#%d:%u", F->index, I);
    }
    return F;
  }

  // Every kept stream is copied to one mux stream of the sink.
  void CopyAll(InputFile* F)
  {
    Sink.Mux = AddMuxerNode(Sch, SinkRun, SinkHeader, &Sink, 0, 0);
    ASSERT_GE(Sink.Mux, 0);
    for (auto& Ist : F->streams) {
      Outputs.push_back(std::make_unique<OutputStream>());
      const int Src = AddInputStreamOutput(Ist.get(), Outputs.back().get());
      ASSERT_GE(Src, 0);
      const int Ms = AddMuxStreamNode(Sch, static_cast<uint32_t>(Sink.Mux));
      // Equal numbers on both sides let SeenOf take the index of the input stream.
      ASSERT_EQ(Ms, Ist->index);
      ASSERT_EQ(ConnectNodes(Sch, DemuxStreamRef(F->sch_idx, Src), MuxStreamRef(Sink.Mux, Ms)), 0);
    }
    // Streams are declared ready only after all of them have been added and connected.
    for (size_t I = 0; I < F->streams.size(); ++I)
      ASSERT_GE(MuxStreamReady(Sch, Sink.Mux, static_cast<uint32_t>(I)), 0);
  }

  // Runs the graph to its end; the scheduler's answer. Between: called once
  // the graph runs.
  int Run(const std::function<void()>& Between = nullptr)
  {
    TWatchdog Dog(60s, "demuxer run");
    int Ret = StartScheduler(Sch);
    if (Ret < 0)
      return Ret;
    if (Between)
      Between();
    int64_t Ts = 0;
    while (!WaitScheduler(Sch, 100000, &Ts)) {
    }
    // The node threads have ended once this returns, which makes Sink.Seen free to read; the
    // result carries a node's error.
    return StopScheduler(Sch, nullptr);
  }

  // Reads the file directly with libavformat, without the demuxer node or the failing reader, so
  // the expected count is independent of the code under test.
  size_t CountFileStream(const std::filesystem::path& File, int Stream)
  {
    AVFormatContext* Ic = nullptr;
    EXPECT_EQ(ff::avformat_open_input(&Ic, File.c_str(), nullptr, nullptr), 0);
    TInputContext Owner(Ic);
    TPacketPtr Pkt(ff::av_packet_alloc());
    size_t N = 0;
    while (ff::av_read_frame(Ic, Pkt.get()) >= 0) {
      N += Pkt->stream_index == Stream;
      ff::av_packet_unref(Pkt.get());
    }
    return N;
  }

  std::vector<TSeenPacket> SeenOf(int Stream) const
  {
    std::vector<TSeenPacket> R;
    std::copy_if(Sink.Seen.begin(), Sink.Seen.end(), std::back_inserter(R),
                 [&](const TSeenPacket& P) { return P.Stream == Stream; });
    return R;
  }

  // Declared first and so destroyed last, because the scheduler, the input files and their streams
  // point to it.
  TFFmpeg Task;
  Scheduler* Sch = nullptr;
  TSink Sink;
  std::vector<std::unique_ptr<OutputStream>> Outputs;
  TFixtureFolder Fixtures;
};

TEST_F(DemuxerTest, CopiesEveryPacketFromZeroAndCountsThem)
{
  const auto File = Fixtures.Write(TFixtureKind::H264LateStart);
  InputFile* F = Open(File);
  CopyAll(F);
  ASSERT_EQ(Run(), 0);
  for (auto& Ist : F->streams) {
    const auto Seen = SeenOf(Ist->index);
    EXPECT_EQ(Seen.size(), CountFileStream(File, Ist->index)) << Ist->index;
    EXPECT_EQ(Ist->nb_packets, Seen.size());
    ASSERT_FALSE(Seen.empty());
    // The late start (10 s) is taken off: copies start near 0.
    EXPECT_LT(std::abs(Seen.front().EstimatedDtsUs), 200000) << Ist->index;
    for (const auto& P : Seen)
      EXPECT_NE(P.EstimatedDtsUs, AV_NOPTS_VALUE);
  }
  EXPECT_EQ(F->read_started, 1);
  EXPECT_EQ(Task.GetRunError(), 0);
}

TEST_F(DemuxerTest, StreamLoopReadsTheFileThreeTimesWithRisingTimestamps)
{
  const auto File = Fixtures.Write(TFixtureKind::H264AacMkv);
  InputFile* F = Open(File);
  // The count is of repeats: 2 means three passes in all.
  F->loop = 2;
  CopyAll(F);
  ASSERT_EQ(Run(), 0);
  for (auto& Ist : F->streams) {
    const auto Seen = SeenOf(Ist->index);
    EXPECT_EQ(Seen.size(), 3 * CountFileStream(File, Ist->index)) << Ist->index;
    // This also covers the seams between passes, where a missing loop offset would send the time
    // back to 0.
    for (size_t I = 1; I < Seen.size(); ++I)
      ASSERT_GT(Seen[I].EstimatedDtsUs, Seen[I - 1].EstimatedDtsUs) << "stream " << Ist->index << " packet " << I;
    // Three passes of a 2 s file.
    EXPECT_GT(Seen.back().EstimatedDtsUs, 5700000) << Ist->index;
    EXPECT_LT(Seen.back().EstimatedDtsUs, 6100000) << Ist->index;
  }
  EXPECT_EQ(F->loop, 0);
}

TEST_F(DemuxerTest, RecordingTimeEndsTheCopiesAndTheReading)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llVerbose);
  const auto File = Fixtures.Write(TFixtureKind::H264AacMkv);
  InputFile* F = Open(File);
  F->recording_time = 1000000;
  CopyAll(F);
  ASSERT_EQ(Run(), 0);
  for (auto& Ist : F->streams) {
    const auto Seen = SeenOf(Ist->index);
    ASSERT_FALSE(Seen.empty());
    for (const auto& P : Seen)
      EXPECT_LT(P.EstimatedDtsUs, 1000000);
    EXPECT_EQ(Ist->finished, 1);
  }
  // Once both copies have passed the limit nobody takes packets any more, and the demuxer stops
  // before the end of the file.
  EXPECT_TRUE(WaitForText(Log, "All consumers are done"));
}

TEST_F(DemuxerTest, AStreamUnknownAtOpeningIsReportedOnceAndDropped)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  const auto File = Fixtures.Write(TFixtureKind::H264AacMkv);
  // Only the video stream has a record, as if the audio appeared later.
  InputFile* F = Open(File, nullptr, 1);
  // Open counted the audio stream as known; lowering the number to 1 makes index 1 a new stream.
  F->nb_streams_warn = 1;
  CopyAll(F);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(SeenOf(0).size(), CountFileStream(File, 0));
  EXPECT_EQ(SeenOf(1).size(), 0u);
  EXPECT_TRUE(WaitForText(Log, "New audio stream"));
  const auto Texts = Log.Texts();
  const auto Count = std::count_if(Texts.begin(), Texts.end(), [](const std::string& T) {
    return T.find("New audio stream with index 1 at pos:") != std::string::npos && T.find(" and DTS:") != std::string::npos;
  });
  EXPECT_EQ(Count, 1);
}

class DemuxerReadErrorTest : public DemuxerTest {
protected:
  // A file whose reads fail with EIO after half of it.
  InputFile* OpenFailing()
  {
    const auto File = Fixtures.Write(TFixtureKind::H264AacMkv);
    std::ifstream In(File, std::ios::binary);
    Reader.Data.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    // The first half is enough to open the file and find its streams, so the error comes up while
    // packets are being read.
    Reader.FailAt = Reader.Data.size() / 2;
    constexpr int BufSize = 4096;
    // The buffer must come from av_malloc, since libavformat may free or replace it.
    uint8_t* Buf = static_cast<uint8_t*>(ff::av_malloc(BufSize));
    Pb.reset(ff::avio_alloc_context(Buf, BufSize, 0, &Reader, FailingRead, nullptr, FailingSeek));
    Total = CountFileStream(File, 0);
    return Open(File, Pb.get());
  }
  TFailingReader Reader;
  // Points to Reader, so it is declared after it and freed before it; TearDown has closed the
  // input by then.
  std::unique_ptr<AVIOContext, TAvioFree> Pb;
  size_t Total = 0;
};

TEST_F(DemuxerReadErrorTest, EndsTheInputWithWhatWasReadAndReportsTheError)
{
  InputFile* F = OpenFailing();
  CopyAll(F);
  // A read error ends the input like an end of file, so the run itself succeeds and only the task
  // keeps the error.
  ASSERT_EQ(Run(), 0);
  const size_t Got = SeenOf(0).size();
  EXPECT_GT(Got, 0u);
  EXPECT_LT(Got, Total);
  std::string Text;
  EXPECT_EQ(Task.GetRunError(&Text), AVERROR(EIO));
  EXPECT_NE(Text.find("Error during demuxing"), std::string::npos) << Text;
}

TEST_F(DemuxerReadErrorTest, WithExitOnErrorFailsTheRun)
{
  Task.ExitOnError = 1;
  InputFile* F = OpenFailing();
  CopyAll(F);
  EXPECT_EQ(Run(), AVERROR(EIO));
}

TEST_F(DemuxerReadErrorTest, AStopRequestIsNoReadError)
{
  Task.StopRequested = true;
  InputFile* F = OpenFailing();
  CopyAll(F);
  // The result is left open here; what counts is that the task records no error although the
  // reader would fail.
  Run();
  EXPECT_EQ(Task.GetRunError(), 0);
}

TEST_F(DemuxerTest, ReadRatePacesAfterTheInitialBurstAndDoesNotCatchUpAfterAPause)
{
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMkv);
  Recipe.Seconds = 3.0;
  Recipe.AudioEncoder.clear();
  const auto File = Fixtures.Write(Recipe);
  for (const bool Pause : {false, true}) {
    SCOPED_TRACE(Pause ? "paused for 1 s" : "no pause");
    if (Pause) {
      // The second round needs a new scheduler and new inputs. Seen and Outputs are not touched by
      // TearDown and have to be cleared by hand.
      TearDown();
      SetUp();
      Sink.Seen.clear();
      Outputs.clear();
    }
    InputFile* F = Open(File);
    F->readrate = 1.0f;
    F->readrate_initial_burst = 0.5;
    CopyAll(F);
    const auto Start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run([&] {
                if (!Pause)
                  return;
                std::this_thread::sleep_for(1s);
                const auto PauseStart = std::chrono::steady_clock::now();
                SetSchedulerPaused(Sch, true);
                std::this_thread::sleep_for(1s);
                // The pause is booked before the scheduler resumes; otherwise the demuxer would
                // take it for a delay and read faster to make up for it.
                Task.PausedTime += std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - PauseStart)
                                       .count();
                SetSchedulerPaused(Sch, false);
              }),
              0);
    // The pause should bring the run to about 3.5 s. If the demuxer caught up, it would end after
    // about 2.5 s and miss the lower bound of 3.2.
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // 3 s of media minus the 0.5 s burst, plus the pause; generous bounds.
    EXPECT_GT(Seconds, Pause ? 3.2 : 2.2);
    EXPECT_LT(Seconds, Pause ? 8.0 : 7.0);
  }
}

// ---------------------------------------------------------------------------
// Timestamp repair on single packets.

class DemuxerTimestampTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadTestLibraries(EncoderLibs); }
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    AVFormatContext* Ic = ff::avformat_alloc_context();
    // Only the format is set and no file is opened: the repair can tell a transport stream by it.
    Ic->iformat = ff::av_find_input_format("mpegts");
    F.ctx.reset(Ic);
    St = ff::avformat_new_stream(Ic, nullptr);
    St->time_base = {1, 90000};
    St->pts_wrap_bits = 33;
    St->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    F.task = &Task;
    Ist.file = &F;
    Ist.st = St;
    Ist.task = &Task;
    Ist.par.reset(ff::avcodec_parameters_alloc());
    ff::avcodec_parameters_copy(Ist.par.get(), St->codecpar);
    Pkt.reset(ff::av_packet_alloc());
    F.last_ts = AV_NOPTS_VALUE;
  }
  void TearDown() override
  {
    if (F.ctx)
      F.ctx->iformat = nullptr; // never opened: nothing of the format to close
  }

  TFFmpeg Task;
  InputFile F;
  InputStream Ist;
  AVStream* St = nullptr;
  TPacketPtr Pkt;
};

TEST_F(DemuxerTimestampTest, WrapCorrectionTakesOnePeriodOffTimestampsNearTheTop)
{
  // With 33 bits the counter starts again after 2^33 ticks, about 26.5 hours at 90000 ticks per
  // second.
  const int64_t Period = int64_t(1) << 33;
  struct {
    int64_t In;
    int64_t Out;
  } Cases[] = {
      {Period - 9000, -9000},               // just below the wrap: one period off
      {Period / 2 + 90000 + 1, Period / 2 + 90000 + 1 - Period},
      {Period / 2 + 90000 - 1, Period / 2 + 90000 - 1}, // less than half a period above the start
      {180000, 180000},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.In);
    // The state is cleared so that each case is treated as the first packet of its stream;
    // otherwise a case would depend on the one before.
    Ist.wrap_correction_done = 0;
    Ist.saw_first_ts = 0;
    Ist.next_dts = AV_NOPTS_VALUE;
    F.ts_offset_discont = 0;
    F.last_ts = AV_NOPTS_VALUE;
    // The border is the start plus half a period, 90000 + 2^32 ticks: one tick above it is
    // corrected, one below is left as it is.
    F.start_time_effective = 1000000; // 1 s = 90000 ticks
    Pkt->pts = Pkt->dts = C.In;
    DemuxerFixTimestamps(&F, &Ist, Pkt.get());
    EXPECT_EQ(Pkt->dts, C.Out);
    EXPECT_EQ(Pkt->pts, C.Out);
  }
}

TEST_F(DemuxerTimestampTest, OffsetScaleAndLoopDurationApplyInTheStreamTimeBase)
{
  // The offset is applied before the scale and the loop duration after it; scaling first would
  // give 2 * 2 - 1 + 5 = 8 s.
  F.ts_offset = -1000000;       // -1 s
  Ist.ts_scale = 2.0;
  F.duration = {5, {1, 1}};     // a 5 s pass already played
  Pkt->pts = Pkt->dts = 180000; // 2 s
  Pkt->duration = 3600;
  DemuxerFixTimestamps(&F, &Ist, Pkt.get());
  // (2 s - 1 s) * 2 + 5 s
  EXPECT_EQ(Pkt->pts, 7 * 90000);
  EXPECT_EQ(Pkt->dts, 7 * 90000);
  // The maximum includes the packet's duration, so it marks where the pass ends; the minimum is
  // the bare pts.
  EXPECT_EQ(F.max_pts.ts, 7 * 90000 + 3600);
  EXPECT_EQ(F.min_pts.ts, 7 * 90000);
  EXPECT_EQ(Ist.dts, 7000000);
  // The scale does not touch the duration: 3600 ticks stay 40 ms.
  EXPECT_EQ(Ist.next_dts, 7000000 + 40000);
}

TEST_F(DemuxerTimestampTest, TimestampsNearTheLimitDoNotOverflow)
{
  // Converted to stream ticks this is still about 4.5 % of INT64_MAX, far more than the 10 ticks
  // left, so the sum cannot be represented and the timestamps become unset.
  F.ts_offset = INT64_MAX / 2;
  Pkt->pts = Pkt->dts = INT64_MAX - 10;
  DemuxerFixTimestamps(&F, &Ist, Pkt.get());
  EXPECT_EQ(Pkt->pts, AV_NOPTS_VALUE);
  EXPECT_EQ(Pkt->dts, AV_NOPTS_VALUE);
}

TEST_F(DemuxerTimestampTest, ADiscontinuityInATransportStreamMovesTheOffset)
{
  F.last_ts = AV_NOPTS_VALUE;
  Pkt->pts = Pkt->dts = 90000; // 1 s
  Pkt->duration = 3600;
  DemuxerFixTimestamps(&F, &Ist, Pkt.get());
  ASSERT_EQ(Ist.next_dts, 1040000);
  // A jump of 100 s: beyond the 10 s threshold, so it is taken out.
  Pkt->pts = Pkt->dts = 90000 + 3600 + 100 * 90000;
  DemuxerFixTimestamps(&F, &Ist, Pkt.get());
  // The packet says 101.04 s where 1.04 s was predicted, so the difference of 100 s goes into the
  // offset and the packet lands on the prediction.
  EXPECT_EQ(F.ts_offset_discont, -100000000);
  EXPECT_EQ(Pkt->dts, 90000 + 3600);
  EXPECT_EQ(Ist.dts, 1040000);
}

TEST_F(DemuxerTimestampTest, RewindExtendsTheLoopDurationAndCountsDown)
{
  // Stands in for a file: the rewind seeks an opened input.
  TFixtureFolder Fixtures;
  const auto File = Fixtures.Write(TFixtureKind::H264AacMkv);
  AVFormatContext* Ic = nullptr;
  ASSERT_EQ(ff::avformat_open_input(&Ic, File.c_str(), nullptr, nullptr), 0);
  F.ctx->iformat = nullptr;
  // St and Ist.st pointed into the old context, so they must not be used from here on.
  F.ctx.reset(Ic);
  F.min_pts = {0, {1, 1000}};
  F.max_pts = {1960, {1, 1000}};
  F.loop = 2;
  // The decoder's end at 2 s is later than the last packet's end at 1.96 s, so it decides the
  // length of the pass, in its own time base.
  ASSERT_EQ(DemuxerSeekToStart(&F, 2000000, 1, 1000000), 0); // a decoder's end at 2 s
  EXPECT_EQ(F.duration.ts, 2000000);
  EXPECT_EQ(F.duration.tb.den, 1000000);
  EXPECT_EQ(F.loop, 1);
  // A negative count repeats without end and is not counted down.
  F.loop = -1;
  ASSERT_EQ(DemuxerSeekToStart(&F, AV_NOPTS_VALUE, 1, 1), 0);
  EXPECT_EQ(F.loop, -1);
  // Closed here because TearDown clears the format of any context it finds, which would skip the
  // closing that this opened file needs.
  F.ctx.reset();
}

} // namespace

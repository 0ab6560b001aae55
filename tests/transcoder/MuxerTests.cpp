/*
 * Checks the muxing steps one at a time by calling them directly on an output file record built by
 * hand. A test sets up the record, passes in packets with chosen timestamps, and looks at the
 * return code, the packet as changed in place and the log. The stream record carries state from
 * call to call, such as the last DTS written and whether copying has begun, so the order of calls
 * matters. Tests that touch the disk open the output themselves and set file_opened, which decides
 * whether freeing the record may remove the file.
 */
#include "FFmpegHeader.h"
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "Muxer.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace {

namespace fs = std::filesystem;

// An output file record with one stream, built by hand around a muxer
// context that has no file.
struct THandFile {
  // The output record points back to this task, so the task is declared first and outlives it.
  TFFmpeg Task;
  std::unique_ptr<OutputFile> Of = std::make_unique<OutputFile>();
  // Borrowed from the list in Of, so it must not be used after FreeOutputFile.
  OutputStream* Ost = nullptr;

  // The URL is only stored here and no file is opened; a test that needs one opens fc->pb itself.
  explicit THandFile(const char* Format, AVMediaType Type = AVMEDIA_TYPE_VIDEO, const char* Url = "hand.out")
  {
    AVFormatContext* Oc = nullptr;
    EXPECT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, Format, Url), 0);
    Of->fc.reset(Oc);
    Of->format = Oc->oformat;
    Of->task = &Task;
    std::snprintf(Of->log_name, sizeof(Of->log_name), "out#0/%s", Format);
    AVStream* St = ff::avformat_new_stream(Oc, nullptr);
    // Milliseconds, the same unit the tests give their packets, so the numbers can be compared
    // without converting.
    St->time_base = AVRational{1, 1000};
    St->codecpar->codec_type = Type;
    Of->streams.push_back(std::make_unique<OutputStream>());
    Ost = Of->streams.back().get();
    Ost->file = Of.get();
    Ost->st = St;
    Ost->type = Type;
    Ost->par_in.reset(ff::avcodec_parameters_alloc());
    std::snprintf(Ost->log_name, sizeof(Ost->log_name), "vost#0:0/copy");
  }
  // A test may have freed the record already. FreeOutputFile leaves the pointer null and accepts a
  // null one, so the second call does nothing.
  ~THandFile() { FreeOutputFile(Of); }
};

TPacketPtr MakePacket(int64_t Pts, int64_t Dts, AVRational Tb, bool Key = true, int64_t DtsEst = AV_NOPTS_VALUE)
{
  TPacketPtr P(ff::av_packet_alloc());
  P->pts = Pts;
  P->dts = Dts;
  P->time_base = Tb;
  P->flags = Key ? AV_PKT_FLAG_KEY : 0;
  // The estimated DTS travels in the packet's attached data, in microseconds and not in the
  // packet's time base. Without an estimate the attached data is left untouched.
  if (DtsEst != AV_NOPTS_VALUE)
    PacketDataOf(P.get())->idx = DtsEst;
  return P;
}

// True once some collected line contains Text; waits up to five seconds.
bool WaitForText(TLogCollector& Log, const std::string& Text)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Log.Contains(Text)) {
    const auto Now = std::chrono::steady_clock::now();
    if (Now >= Deadline)
      return false;
    // Asks for one line more than there is now, so the loop sleeps until something new arrives.
    // Passing only the time left keeps repeated waits within the one deadline.
    Log.WaitFor(Log.Texts().size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now));
  }
  return true;
}

class Muxer : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

// Times are in milliseconds. A null ExpectText means that no line about DTS may appear at all.
struct TMonotonicCase {
  const char* Name;
  AVMediaType Type;
  int64_t LastDts;
  int64_t Dts;
  int64_t Pts;
  bool Xerror;
  int ExpectRet;
  int64_t ExpectDts;
  int64_t ExpectPts;
  const char* ExpectText; // part of the log
};

TEST_F(Muxer, TimestampRepairFollowsTheMonotonicRules)
{
  // A DTS not above the last one becomes the last plus one, and a PTS that would then lie below it
  // is raised too: 2000/2000 after 2000 gives 2001/2001. A DTS above its PTS is replaced, with the
  // PTS, by the middle of both and the last DTS plus one: 300, 200 and 101 give 200. With xerror
  // the packet keeps its values and the call fails.
  const TMonotonicCase Cases[] = {
      {"equal DTS is raised by one", AVMEDIA_TYPE_VIDEO, 1000, 1000, 1040, false, 0, 1001, 1040,
       "Non-monotonic DTS; previous: 1000, current: 1000; changing to 1001. This may result in incorrect timestamps "
       "in the output file."},
      // Other values than the case before: the log folds a repeated line.
      {"PTS follows a raised DTS", AVMEDIA_TYPE_VIDEO, 2000, 2000, 2000, false, 0, 2001, 2001, "changing to 2001"},
      {"with xerror the file fails", AVMEDIA_TYPE_VIDEO, 1000, 1000, 1040, true, AVERROR(EINVAL), 1000, 1040,
       "aborting."},
      {"large values print whole", AVMEDIA_TYPE_VIDEO, 5000000000LL, 4999999999LL, 5000000040LL, false, 0,
       5000000001LL, 5000000040LL, "previous: 5000000000, current: 4999999999; changing to 5000000001"},
      {"DTS above PTS takes the median", AVMEDIA_TYPE_VIDEO, 100, 300, 200, false, 0, 200, 200,
       "Invalid DTS: 300 PTS: 200, replacing by guess"},
      // Found by fuzzing a damaged file: with no DTS before, the median of
      // negative times and the lowest value overflowed in a sum.
      {"first DTS above a negative PTS", AVMEDIA_TYPE_VIDEO, AV_NOPTS_VALUE, -900, -1004, false, 0, -1004, -1004,
       "Invalid DTS: -900 PTS: -1004, replacing by guess"},
      {"increasing DTS is kept", AVMEDIA_TYPE_AUDIO, 1000, 1021, 1021, false, 0, 1021, 1021, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TLogCollector Log;
    TLogCapture Capture(Log, llDebug);
    THandFile F("mp4", C.Type); // strict timestamps
    F.Task.ExitOnError = C.Xerror;
    F.Ost->enc_ctx.reset(ff::avcodec_alloc_context3(nullptr)); // encoded: no copy-audio rescale
    // Puts the stream in the state it would have after a packet with this DTS was written;
    // AV_NOPTS_VALUE stands for no packet yet.
    F.Ost->last_mux_dts = C.LastDts;
    TPacketPtr P = MakePacket(C.Pts, C.Dts, AVRational{1, 1000});
    EXPECT_EQ(FixPacketTimestamps(F.Of.get(), F.Ost, P.get()), C.ExpectRet);
    EXPECT_EQ(P->dts, C.ExpectDts);
    EXPECT_EQ(P->pts, C.ExpectPts);
    // Node-thread lines are queued, and a message may come in pieces: wait
    // for the text itself.
    if (C.ExpectText)
      EXPECT_TRUE(WaitForText(Log, C.ExpectText)) << C.ExpectText;
    else {
      // Proving that a line is absent needs a short wait, as a queued one could otherwise turn up
      // after the check.
      Log.WaitFor(1, std::chrono::milliseconds(200));
      EXPECT_FALSE(Log.Contains("DTS"));
    }
  }
}

TEST_F(Muxer, StreamCopyHoldsBackUntilTheFirstKeyFrameAndEndsAtTheLimit)
{
  THandFile F("matroska");
  F.Of->recording_time = 10 * AV_TIME_BASE;
  const AVRational Tb{1, 1000};

  TPacketPtr NonKey = MakePacket(0, 0, Tb, false, 0);
  // EAGAIN means that the packet is dropped and the stream goes on; it is not a failure.
  EXPECT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, NonKey.get()), AVERROR(EAGAIN));
  TPacketPtr Key = MakePacket(40, 40, Tb, true, 40000);
  EXPECT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, Key.get()), 0);
  // Once started, later packets pass without the key flag.
  TPacketPtr Later = MakePacket(80, 80, Tb, false, 80000);
  EXPECT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, Later.get()), 0);
  // The estimated DTS reaching the limit ends the stream.
  TPacketPtr Last = MakePacket(10000, 10000, Tb, true, 10 * AV_TIME_BASE);
  EXPECT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, Last.get()), AVERROR_EOF);

  // A second record is needed because F has already started and would let a packet without the key
  // flag pass anyway.
  THandFile G("matroska");
  G.Ost->copy_initial_nonkeyframes = 1;
  TPacketPtr Kept = MakePacket(0, 0, Tb, false, 0);
  EXPECT_EQ(StreamCopyPacket(G.Of.get(), G.Ost, Kept.get()), 0);
}

TEST_F(Muxer, StreamCopyShiftsByTheOutputStart)
{
  THandFile F("matroska");
  F.Of->start_time = 2 * AV_TIME_BASE;
  const AVRational Tb{1, 1000};
  // The packet is a keyframe but its estimate of 1 s lies before the output start of 2 s, so it is
  // dropped on time alone.
  TPacketPtr Early = MakePacket(1000, 1000, Tb, true, 1 * AV_TIME_BASE);
  EXPECT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, Early.get()), AVERROR(EAGAIN));
  TPacketPtr P = MakePacket(2500, 2400, Tb, true, 2400000);
  ASSERT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, P.get()), 0);
  // The start of 2 s is 2000 in the packet's time base: 2500 becomes 500 and 2400 becomes 400.
  EXPECT_EQ(P->pts, 500);
  EXPECT_EQ(P->dts, 400);
  // A packet without DTS gets its estimate.
  TPacketPtr NoDts = MakePacket(3000, AV_NOPTS_VALUE, Tb, true, 2960000);
  ASSERT_EQ(StreamCopyPacket(F.Of.get(), F.Ost, NoDts.get()), 0);
  // The estimate of 2960000 microseconds is 2960 ms, less the start of 2000.
  EXPECT_EQ(NoDts->dts, 960);
}

TEST_F(Muxer, TrailerWithoutHeaderFailsAndTheEmptyFileGoes)
{
  TTempDir Dir;
  const fs::path Out = Dir / "never.mkv";
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  THandFile F("matroska", AVMEDIA_TYPE_VIDEO, Out.c_str());
  // Opening for writing already creates the file on disk, which is why there is something to
  // remove although no header follows.
  ASSERT_GE(ff::avio_open2(&F.Of->fc->pb, Out.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  F.Of->file_opened = 1;
  EXPECT_EQ(WriteMuxerTrailer(F.Of.get()), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains(
      "Nothing was written into output file, because at least one of its streams received no packets."));
  // The failed trailer leaves the file in place; removing it is the work of FreeOutputFile.
  ASSERT_TRUE(fs::exists(Out));
  FreeOutputFile(F.Of);
  EXPECT_FALSE(fs::exists(Out));
}

TEST_F(Muxer, FreeNeverRemovesAFileThisTaskDidNotOpen)
{
  TTempDir Dir;
  const fs::path Out = Dir / "users.mkv";
  std::ofstream(Out).close(); // the user's own empty file
  THandFile F("matroska", AVMEDIA_TYPE_VIDEO, Out.c_str());
  // The open was refused (overwrite check): file_opened stays 0.
  FreeOutputFile(F.Of);
  EXPECT_TRUE(fs::exists(Out));
}

TEST_F(Muxer, HeaderThenNoPacketIsAFailedRun)
{
  TTempDir Dir;
  const fs::path Out = Dir / "empty.mkv";
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  THandFile F("matroska", AVMEDIA_TYPE_AUDIO, Out.c_str());
  // The muxer refuses a header for a stream it cannot describe, so the codec, rate and channel
  // layout are filled in and copied to the stream.
  F.Ost->par_in->codec_type = AVMEDIA_TYPE_AUDIO;
  F.Ost->par_in->codec_id = AV_CODEC_ID_PCM_S16LE;
  F.Ost->par_in->sample_rate = 8000;
  ff::av_channel_layout_default(&F.Ost->par_in->ch_layout, 1);
  ASSERT_GE(ff::avcodec_parameters_copy(F.Ost->st->codecpar, F.Ost->par_in.get()), 0);
  ASSERT_GE(ff::avio_open2(&F.Of->fc->pb, Out.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  F.Of->file_opened = 1;
  ASSERT_EQ(WriteMuxerHeader(F.Of.get()), 0);
  // Counts the outputs whose header is done; with this single file it has to be one.
  EXPECT_EQ(F.Task.OutputsDumped.load(), 1);
  EXPECT_EQ(WriteMuxerTrailer(F.Of.get()), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Output file is empty, nothing was encoded"));
  ASSERT_TRUE(fs::exists(Out));
  // The file has bytes in it and is still removed below, so its size alone does not decide that;
  // the run without packets does.
  EXPECT_GT(fs::file_size(Out), 0u); // header and trailer
  FreeOutputFile(F.Of);
  EXPECT_FALSE(fs::exists(Out));
}

TEST_F(Muxer, SizeLimitEndsTheFileWithoutError)
{
  TTempDir Dir;
  const fs::path Out = Dir / "limit.bin";
  THandFile F("matroska", AVMEDIA_TYPE_VIDEO, Out.c_str());
  ASSERT_GE(ff::avio_open2(&F.Of->fc->pb, Out.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  F.Of->file_opened = 1;
  const uint8_t Junk[100] = {};
  // These 100 bytes go straight to the output and bypass the muxer, which puts the file over the
  // limit of 50 before the first packet.
  ff::avio_write(F.Of->fc->pb, Junk, sizeof(Junk));
  F.Of->limit_filesize = 50;
  TPacketPtr P = MakePacket(0, 0, AVRational{1, 1000});
  // No header was written, so the limit has to be noticed before the packet reaches the muxer. The
  // end-of-file code closes the stream without counting as an error, and the packet is not counted
  // as written.
  EXPECT_EQ(WritePacket(F.Of.get(), F.Ost, P.get()), AVERROR_EOF);
  EXPECT_EQ(GetOutputFileSize(F.Of.get()), 100);
  EXPECT_EQ(F.Ost->packets_written.load(), 0u);
}

TEST_F(Muxer, FreeingHalfBuiltFilesIsSafe)
{
  std::unique_ptr<OutputFile> None;
  FreeOutputFile(None);
  // Building a file can stop at any point, so this record has no format context and no task, and
  // its list holds an untouched stream and a null entry.
  auto Bare = std::make_unique<OutputFile>();
  Bare->streams.push_back(std::make_unique<OutputStream>());
  Bare->streams.push_back(nullptr);
  FreeOutputFile(Bare);
  // The function takes the pointer by reference and clears it, which is what lets the destructor
  // of THandFile call it again.
  EXPECT_EQ(Bare, nullptr);
}

} // namespace

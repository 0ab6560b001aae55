// Runs that once ended the whole program, lost memory safety or hung: each
// must end as a task, with its result and text, and leave the process alone.
#include "FFApi.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class TaskFault : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  // 2 s of 160x120 H.264 and AAC.
  fs::path Input(const std::string& Name = "in.mp4", double Seconds = 2.0)
  {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Width = 160;
    R.Height = 120;
    R.Seconds = Seconds;
    return Folder.Write(R, Name);
  }

  TLogCollector Log;
  TLogCapture Capture{Log, llInfo};
  TFixtureFolder Folder;
};

// A file of one stream (Type, Codec) with Packets packets of 64 bytes, 40 ms
// apart, written by the named muxer.
void WriteOneStreamFile(const fs::path& File, const char* Format, AVMediaType Type, AVCodecID Codec, int Width,
                        int Height, int Packets, const std::vector<uint8_t>& Data = {})
{
  AVFormatContext* Oc = nullptr;
  if (ff::avformat_alloc_output_context2(&Oc, nullptr, Format, File.c_str()) < 0 || !Oc)
    throw std::runtime_error("no muxer " + std::string(Format));
  AVStream* St = ff::avformat_new_stream(Oc, nullptr);
  St->codecpar->codec_type = Type;
  St->codecpar->codec_id = Codec;
  St->codecpar->width = Width;
  St->codecpar->height = Height;
  St->time_base = AVRational{1, 1000};
  int R = ff::avio_open(&Oc->pb, File.c_str(), AVIO_FLAG_WRITE);
  if (R >= 0)
    R = ff::avformat_write_header(Oc, nullptr);
  for (int I = 0; R >= 0 && I < Packets; ++I) {
    AVPacket* P = ff::av_packet_alloc();
    if (!Data.empty()) {
      ff::av_new_packet(P, static_cast<int>(Data.size()));
      std::memcpy(P->data, Data.data(), Data.size());
    } else {
      ff::av_new_packet(P, 64);
      for (int K = 0; K < 64; ++K)
        P->data[K] = static_cast<uint8_t>(K * 7 + I);
    }
    P->pts = P->dts = ff::av_rescale_q(I * 40, AVRational{1, 1000}, St->time_base);
    P->duration = ff::av_rescale_q(40, AVRational{1, 1000}, St->time_base);
    P->flags = AV_PKT_FLAG_KEY;
    P->stream_index = 0;
    R = ff::av_interleaved_write_frame(Oc, P);
    ff::av_packet_free(&P);
  }
  if (R >= 0)
    R = ff::av_write_trailer(Oc);
  ff::avio_closep(&Oc->pb);
  ff::avformat_free_context(Oc);
  if (R < 0)
    throw std::runtime_error("cannot write " + File.string());
}

} // namespace

// ---------------------------------------------------------------------------
// A decoder that fails before the first frame

// The decoder ends before any frame reached its filter graph: the graph was
// never configured, so its outputs know no format. Flushing them opened the
// encoder with a frame of unknown format, whose check ended the program.
TEST_F(TaskFault, ADecoderFailingBeforeTheFirstFrameFailsTheTask)
{
  TWatchdog Dog(120s, "decoder failing before the first frame");
  const fs::path In = Input();
  // A PNG decoder forced onto H.264 refuses every packet; -xerror makes the
  // first refusal end the decoder.
  const char* const Cases[] = {"-an", "-c:a aac"};
  for (const char* Sound : Cases) {
    SCOPED_TRACE(Sound);
    const std::string Args = "-xerror -c:v png -i " + QuoteArg(In.string()) + " -c:v mpeg4 " + Sound + " -y " +
                             QuoteArg((Folder / "out.mkv").string());
    const TRunResult End = RunTask(Args);
    EXPECT_TRUE(End.Ended);
    EXPECT_FALSE(End.Refused) << End.Text;
    EXPECT_FALSE(End.Finished);
    EXPECT_TRUE(End.Exception);
    EXPECT_FALSE(End.Text.empty());
  }
}

// ---------------------------------------------------------------------------
// Sub2video

// A subtitle input drawn onto the video whose end arrives before the video
// gave the graph its format: the end is kept, and configuring the graph
// closes that source. Before, the overlay waited for subtitles forever,
// held every picture, and the thread's check ended the program.
TEST_F(TaskFault, ASubtitleOverlayThatEndsBeforeTheVideoStillLetsEveryPictureThrough)
{
  TWatchdog Dog(120s, "sub2video end before configuration");
  TFixtureRecipe V = FixtureRecipe(TFixtureKind::H264AacMp4);
  V.Width = 640;
  V.Height = 480;
  V.Seconds = 1.0;
  V.AudioEncoder.clear();
  const fs::path Video = Folder.Write(V, "video.mp4");
  const fs::path Subs = Folder / "subs.mkv";
  // One subtitle that shows nothing: its size, the offset of its control
  // block, and that block (no delay, the last one, start and stop display).
  const std::vector<uint8_t> Blank = {0x00, 0x0B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0xFF};
  WriteOneStreamFile(Subs, "matroska", AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_DVD_SUBTITLE, 640, 480, 1, Blank);
  const fs::path Out = Folder / "out.mkv";
  // The subtitle file comes first: its demuxer starts first and ends at
  // once, while the first large picture is still being decoded.
  const std::string Args = "-i " + QuoteArg(Subs.string()) + " -i " + QuoteArg(Video.string()) +
                           " -filter_complex \"[1:v][0:s]overlay\" -c:v mpeg4 -q:v 2 -y " + QuoteArg(Out.string());
  const TRunResult End = RunTask(Args);
  std::string Lines;
  for (const std::string& L : Log.Texts())
    Lines += L + "\n";
  ASSERT_TRUE(End.Ended) << End.Text << Lines;
  EXPECT_TRUE(End.Finished) << End.Text << Lines;
  EXPECT_FALSE(End.Exception) << End.Text;
  const TFixtureReadBack R = ReadFixture(Out);
  EXPECT_EQ(R.Frames, FrameRange(V.FrameCount()));
}

// ---------------------------------------------------------------------------
// -copy_unknown

// A stream of a type the library has no name for, copied with
// -copy_unknown: its null type name went into a string.
TEST_F(TaskFault, CopyUnknownTakesAStreamOfUnknownType)
{
  TWatchdog Dog(120s, "copy of an unknown stream type");
  const fs::path In = Folder / "in.ts";
  WriteOneStreamFile(In, "mpegts", AVMEDIA_TYPE_DATA, AV_CODEC_ID_BIN_DATA, 0, 0, 20);
  TRIZoraruv E;
  ASSERT_TRUE(E.LoadLibraries(GetProgramFolder() + "LibAV"));
  // What a demuxer that cannot tell the type reports.
  E.OnBeforeFindStreamInfo = [](TObject*, AVFormatContext* C) {
    for (unsigned I = 0; I < C->nb_streams; ++I)
      C->streams[I]->codecpar->codec_type = AVMEDIA_TYPE_UNKNOWN;
  };
  std::atomic<bool> Final{false};
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
    if (I.TaskIndex < 0)
      Final = true;
  };
  ASSERT_EQ(E.AddTask("-copy_unknown -i " + QuoteArg(In.string()) + " -map 0 -c copy -f mpegts -y " +
                          QuoteArg((Folder / "out.ts").string())),
            0)
      << E.LastErrMsg;
  const OutputFile* Of = E.Tasks(0)->OutputFiles.at(0).get();
  ASSERT_EQ(Of->streams.size(), 1u);
  EXPECT_EQ(Of->streams[0]->type, AVMEDIA_TYPE_UNKNOWN);
  // Whether the muxer takes such a stream is its own affair; the run ends.
  E.StartTask(1);
  EXPECT_TRUE(WaitWithPumping([&] { return Final.load(); }, 60000));
}

// ---------------------------------------------------------------------------
// Handlers

// A progress handler that throws (here on the run thread) ends the loop
// while the node threads run: they are stopped and the output closed before
// the files are freed, and the task ends with the handler's text.
TEST_F(TaskFault, AProgressHandlerThatThrowsEndsTheTaskWithItsText)
{
  TWatchdog Dog(120s, "throwing progress handler");
  const fs::path In = Input();
  const fs::path Out = Folder / "out.mkv";
  TRIZoraruv E;
  ASSERT_TRUE(E.LoadLibraries(GetProgramFolder() + "LibAV"));
  E.TriggerEventInMainThread = false;
  E.SetProgressInterval(10);
  std::mutex Lock;
  std::vector<TTerminateInfo> Ends;
  E.OnProgress = [](TObject*, PProgressInfo) { throw std::runtime_error("progress handler failed"); };
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
    std::lock_guard L(Lock);
    Ends.push_back(I);
  };
  // Read at the input's own rate, so the nodes run while progress comes.
  ASSERT_EQ(E.AddTask("-re -i " + QuoteArg(In.string()) + " -c:v mpeg4 -c:a aac -y " + QuoteArg(Out.string())), 0)
      << E.LastErrMsg;
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping(
      [&] {
        std::lock_guard L(Lock);
        return Ends.size() == 2;
      },
      60000));
  std::lock_guard L(Lock);
  EXPECT_EQ(Ends[0].TaskIndex, 0);
  EXPECT_FALSE(Ends[0].Finished);
  EXPECT_TRUE(Ends[0].Exception);
  EXPECT_EQ(Ends[0].ExceptionMsg, "progress handler failed");
  // What was written up to then is a file that can be read.
  EXPECT_NO_THROW(ReadFixture(Out));
}

// The output name a progress handler asks for is there while the task runs
// and empty once the run has freed its files.
TEST_F(TaskFault, OutputFileNameAfterTheRunIsEmpty)
{
  TWatchdog Dog(120s, "output name after the run");
  const fs::path In = Input();
  const fs::path Out = Folder / "out.mkv";
  TRIZoraruv E;
  ASSERT_TRUE(E.LoadLibraries(GetProgramFolder() + "LibAV"));
  E.SetProgressInterval(10);
  std::string DuringRun;
  bool Final = false;
  E.OnProgress = [&](TObject*, PProgressInfo) {
    if (DuringRun.empty())
      DuringRun = E.OutputFileName(0, 0);
  };
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) { Final = Final || I.TaskIndex < 0; };
  ASSERT_EQ(E.AddTask("-i " + QuoteArg(In.string()) + " -c copy -y " + QuoteArg(Out.string())), 0) << E.LastErrMsg;
  EXPECT_EQ(E.OutputFileName(0, 0), Out.string());
  E.StartTask(1);
  ASSERT_TRUE(WaitWithPumping([&] { return Final; }, 60000));
  EXPECT_EQ(DuringRun, Out.string());
  EXPECT_EQ(E.OutputFileName(0, 0), "");
  EXPECT_EQ(E.OutputFileName(0, 1), "");
  EXPECT_EQ(E.OutputFileName(3, 0), "");
}

// A leak inside the MP4 muxer's trailer, kept apart from the other transcoder
// tests: its suppression names the library function on the allocation stack,
// which only the full unwinder finds, and this suite alone runs with it.
#include "FFApi.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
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

  TLogCollector Log;
  TLogCapture Capture{Log, llInfo};
  TFixtureFolder Folder;
};

// The media type of every stream of File as the demuxer reports it.
std::vector<int> StreamTypes(const fs::path& File)
{
  AVFormatContext* Ctx = nullptr;
  if (ff::avformat_open_input(&Ctx, File.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + File.string());
  ff::avformat_find_stream_info(Ctx, nullptr);
  std::vector<int> Types;
  for (unsigned I = 0; I < Ctx->nb_streams; ++I)
    Types.push_back(Ctx->streams[I]->codecpar->codec_type);
  ff::avformat_close_input(&Ctx);
  return Types;
}} // namespace

// The stream-copy fuzz target's find: the program's fast cut into MP4 of a
// WebM whose Opus packets lie about a millisecond apart. The MP4 muxer's
// trailer writes the Opus pre-roll groups, finds a roll distance above 32
// packets and returns without freeing its table: a leak inside the library
// (suppressed in tools/lsan.supp), while the engine frees all of its own.
// The cut still ends well and its file is readable.
TEST_F(TaskFault, AFastCutIntoMp4OfOpusPacketsAMillisecondApartEndsWell)
{
  TWatchdog Dog(120s, "fast cut of dense Opus packets");
  const fs::path In = Folder / "in";
  {
    AVFormatContext* Oc = nullptr;
    ASSERT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "webm", In.c_str()), 0);
    AVStream* St = ff::avformat_new_stream(Oc, nullptr);
    AVCodecParameters* Par = St->codecpar;
    Par->codec_type = AVMEDIA_TYPE_AUDIO;
    Par->codec_id = AV_CODEC_ID_OPUS;
    Par->sample_rate = 48000;
    ff::av_channel_layout_default(&Par->ch_layout, 2);
    Par->initial_padding = 312;
    // OpusHead: version 1, 2 channels, pre-skip 312, 48 kHz, gain 0, family 0.
    static const uint8_t Head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
    Par->extradata = static_cast<uint8_t*>(ff::av_mallocz(sizeof Head + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(Par->extradata, Head, sizeof Head);
    Par->extradata_size = sizeof Head;
    ASSERT_GE(ff::avio_open(&Oc->pb, In.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(ff::avformat_write_header(Oc, nullptr), 0);
    const AVRational Ms{1, 1000};
    for (int I = 0; I < 400; ++I) {
      AVPacket* P = ff::av_packet_alloc();
      ff::av_new_packet(P, 40);
      P->data[0] = 0xFC; // 20 ms CELT frame, stereo, one frame
      for (int K = 1; K < 40; ++K)
        P->data[K] = static_cast<uint8_t>(K * 31 + I);
      P->pts = P->dts = ff::av_rescale_q(I, Ms, St->time_base);
      P->duration = ff::av_rescale_q(1, Ms, St->time_base);
      P->flags = AV_PKT_FLAG_KEY;
      ASSERT_GE(ff::av_interleaved_write_frame(Oc, P), 0);
      ff::av_packet_free(&P);
    }
    ASSERT_GE(ff::av_write_trailer(Oc), 0);
    ff::avio_closep(&Oc->pb);
    ff::avformat_free_context(Oc);
  }
  const fs::path Out = Folder / "cut.mp4";
  const TRunResult End = RunTask("-ss 0.1 -accurate_seek -i " + QuoteArg(In.string()) +
                                 " -codec copy -avoid_negative_ts 2 -t 0.1  " + QuoteArg(Out.string()));
  EXPECT_TRUE(End.Ended);
  EXPECT_TRUE(End.Finished) << End.Text;
  EXPECT_FALSE(End.Exception) << End.Text;
  const std::vector<int> Types = StreamTypes(Out);
  EXPECT_EQ(Types, std::vector<int>{AVMEDIA_TYPE_AUDIO});
}

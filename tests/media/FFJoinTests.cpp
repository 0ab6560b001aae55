// The joined source and its "ffjoin" input: filter texts, the registry of
// live sources, opening, reading file after file, seeking, the lock against
// changes while a reader holds the source, and Clear under a running read.
#include "CmdUtils.h"
#include "FFApi.h"
#include "FFHolders.h"
#include "FFJoin.h"
#include "FFUtils.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto MediaLimit = std::chrono::seconds(240);
// In microseconds, the unit of the 1/1000000 time base that the joined streams carry, so packet
// times and durations compare with it directly.
constexpr int64_t FrameUs = 40000; // 25 per second

// GoogleTest builds a new fixture object for each test, so file names such as "a" and "b" can be
// used again from test to test.
class TFFJoin : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The libraries come first, because the format cannot be registered while libavformat is not
    // loaded. A failed assertion here makes GoogleTest skip the test body.
    LoadTestLibraries(EncoderLibs);
    ASSERT_TRUE(RegisterFFJoinFormat());
  }

  TFixtureFolder Folder;
};

// Starts from the H.264/AAC MP4 recipe and overrides size, length and sample rate. The picture
// counts in the tests follow from Seconds at 25 per second: 0.4 gives 10, 0.6 gives 15.
TFixtureRecipe JoinRecipe(const std::string& Name, int Width, int Height, double Seconds, bool Audio = true)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = Name;
  R.Width = Width;
  R.Height = Height;
  R.Seconds = Seconds;
  R.SampleRate = 44100;
  // An empty encoder name gives a file without sound, and the joined input then has a single
  // stream.
  if (!Audio)
    R.AudioEncoder.clear();
  return R;
}

// An open "ffjoin" input, or the code of the failed open.
struct TJoinedInput {
  // Stays empty when the open fails, so Ret has to be checked before Ctx is dereferenced or Stream
  // is called.
  TInputContext Ctx;
  int Ret = 0;
  explicit TJoinedInput(const std::string& Name)
  {
    const AVInputFormat* Format = FindOwnDemuxer("ffjoin");
    if (!Format) {
      Ret = AVERROR_DEMUXER_NOT_FOUND;
      return;
    }
    // avformat_open_input allocates the context itself and frees it on failure. The holder
    // therefore takes ownership only after success.
    AVFormatContext* Raw = nullptr;
    Ret = ff::avformat_open_input(&Raw, Name.c_str(), Format, nullptr);
    if (Ret >= 0)
      Ctx.reset(Raw);
  }
  // The "file name" of a joined source is its identity in decimal, which the demuxer looks up
  // among the live sources.
  explicit TJoinedInput(const TCustomJoiner& J) : TJoinedInput(std::to_string(J.Identity())) {}
  // Returns the first stream of the given kind, or null when the input has none. A caller that
  // goes on to read its index must know that the stream exists.
  AVStream* Stream(AVMediaType Type) const
  {
    for (unsigned I = 0; I < Ctx->nb_streams; ++I)
      if (Ctx->streams[I]->codecpar->codec_type == Type)
        return Ctx->streams[I];
    return nullptr;
  }
};

// Plain values copied out of a packet, so they outlast its buffer. Pattern stays -1 for sound.
struct TReadPacket {
  int StreamIndex;
  int64_t PTS;
  int64_t Duration;
  int Size;
  int Pattern = -1;
};

// Reads to the end (or an error, whose code goes to Ret).
std::vector<TReadPacket> ReadAll(AVFormatContext* Ctx, int& Ret, const std::function<void(const AVPacket*)>& Each = {})
{
  // Ret ends up as the code of the last av_read_frame call: AVERROR_EOF after a complete read,
  // another negative code after a failure.
  std::vector<TReadPacket> Out;
  TPacketPtr Pkt(ff::av_packet_alloc());
  while ((Ret = ff::av_read_frame(Ctx, Pkt.get())) >= 0) {
    TReadPacket P{Pkt->stream_index, Pkt->pts, Pkt->duration, Pkt->size};
    const AVCodecParameters* Par = Ctx->streams[Pkt->stream_index]->codecpar;
    // Joined video is raw, with the luma plane first and no padding between rows. The pattern can
    // be read from the start of the packet with the width as the stride.
    if (Par->codec_type == AVMEDIA_TYPE_VIDEO)
      P.Pattern = ReadFramePattern(Pkt->data, Par->width, Par->width, Par->height);
    // The callback sees the packet before it is unreferenced, and must not keep pointers to its
    // data.
    if (Each)
      Each(Pkt.get());
    Out.push_back(P);
    ff::av_packet_unref(Pkt.get());
    // Stops a source that never ends. Ret is then not negative, so a test expecting AVERROR_EOF
    // fails instead of hanging.
    if (Out.size() > 100000)
      break;
  }
  return Out;
}

// Keeps the packets in the order they were read, so timestamps and patterns can be compared by
// position.
std::vector<TReadPacket> Only(const std::vector<TReadPacket>& All, int StreamIndex)
{
  std::vector<TReadPacket> Out;
  for (const TReadPacket& P : All)
    if (P.StreamIndex == StreamIndex)
      Out.push_back(P);
  return Out;
}

// Turns an expected exception into text for a plain comparison. The placeholder makes a missing
// exception show up as a mismatch instead of an empty string.
std::string ThrownText(const std::function<void()>& F)
{
  try {
    F();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "(nothing thrown)";
}

} // namespace

// ---------------------------------------------------------------------------
// Filter texts and identities

TEST(FFJoinFilterText, Table)
{
  LoadTestLibraries(EncoderLibs);
  const int Yuv = AV_PIX_FMT_YUV420P;
  // In the first row, 480 * 1280 / 720 is 853.33, which becomes the even width 852, and the bars
  // start at (852 - 640) / 2 = 106. That row pads before it scales up. The row going from 640x360
  // to 320x240 scales down first and then pads, with y = (240 - 180) / 2 = 30.
  struct TCase {
    int W, H, DW, DH;
    // In degrees. A quarter turn swaps the sides before fitting: 1920x1080 turned by 90 is
    // 1080x1920, and at height 720 its width is 405, made even as 404, with x = (1280 - 404) / 2 =
    // 438. At 45 degrees a 100x100 picture needs 100 * 1.414, so 141 on each side.
    double Rotation;
    const char* Color;
    // When false, the picture is stretched to the target with a bare scale and gets no bars.
    bool Keep;
    // Pixel formats before and after. A format filter is expected in the row where they differ,
    // even though its size already matches.
    int Src, Dst;
    // An empty text means the picture already fits and no filter is needed.
    const char* Text;
  } Cases[] = {
      {640, 480, 1280, 720, 0, "black", true, Yuv, Yuv,
       "pad=width=852:height=480:x=106:y=0:color=black,scale=width=1280:height=720"},
      {1920, 1080, 1280, 720, 90, "black", true, Yuv, Yuv,
       "transpose=clock,scale=width=404:height=720,pad=width=1280:height=720:x=438:y=0:color=black"},
      {1920, 1080, 1920, 1080, 270, "black", true, Yuv, Yuv,
       "transpose=cclock,scale=width=608:height=1080,pad=width=1920:height=1080:x=656:y=0:color=black"},
      {1920, 1080, 1920, 1080, 180, "black", true, Yuv, Yuv, "hflip,vflip"},
      {1920, 1080, 1920, 1080, 0, "black", true, Yuv, Yuv, ""},
      {1280, 720, 1920, 1080, 0, "black", true, Yuv, Yuv, "scale=width=1920:height=1080"},
      // Rounding to even sizes misses an odd target: an exact scale follows.
      {640, 480, 853, 480, 0, "black", true, Yuv, Yuv,
       "pad=width=852:height=480:x=106:y=0:color=black,scale=width=853:height=480"},
      {640, 360, 320, 240, 0, "violet", true, Yuv, Yuv,
       "scale=width=320:height=180,pad=width=320:height=240:x=0:y=30:color=violet"},
      {320, 240, 640, 360, 0, "violet", false, Yuv, Yuv, "scale=width=640:height=360"},
      // A colour the parser rejects never reaches the filter text.
      {640, 480, 1280, 720, 0, "nosuchcolour:x=1", true, Yuv, Yuv,
       "pad=width=852:height=480:x=106:y=0:color=violet,scale=width=1280:height=720"},
      {320, 240, 320, 240, 0, "black", true, AV_PIX_FMT_YUVJ420P, Yuv, "format=pix_fmts=yuv420p"},
      // The turned picture is as large as the turned frame, then fitted.
      {100, 100, 100, 100, 45, "black", true, Yuv, Yuv,
       "rotate=45.00*PI/180:ow=141:oh=141,scale=width=100:height=100"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(JoinFilterText(C.W, C.H, C.DW, C.DH, C.Rotation, C.Color, C.Keep, C.Src, C.Dst), C.Text);
  }
}

TEST(FFJoinRegistry, ParsesIdentitiesStrictly)
{
  // Digits alone are accepted: signs, spaces, hex and trailing letters are refused. Leading zeros
  // are allowed, and a value one above UINT64_MAX is refused instead of wrapping to 0.
  struct TCase {
    const char* Text;
    bool Ok;
    uint64_t Value;
  } Cases[] = {
      {"1", true, 1},
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"12a", false, 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    // A marker that is none of the expected values. It must survive a refused text, which shows
    // that the output is written on success alone.
    uint64_t Value = 12345;
    EXPECT_EQ(ParseJoinerIdentity(C.Text, Value), C.Ok);
    EXPECT_EQ(Value, C.Ok ? C.Value : 12345u);
  }
  uint64_t Value = 0;
  // A null name is refused like any other bad text, without being read.
  EXPECT_FALSE(ParseJoinerIdentity(nullptr, Value));
}

TEST(FFJoinRegistry, IdentitiesAreLiveAndNeverReused)
{
  // Outlives the inner scope, so the identity can be looked up after its source is destroyed.
  uint64_t Gone;
  {
    TVUZireze A;
    Gone = A.Identity();
    EXPECT_TRUE(JoinerExists(Gone));
  }
  EXPECT_FALSE(JoinerExists(Gone));
  TVUZireze B, C;
  // Identities keep rising after a source has gone, so an old name cannot open a newer source by
  // accident.
  EXPECT_GT(B.Identity(), Gone);
  EXPECT_GT(C.Identity(), B.Identity());
  EXPECT_TRUE(JoinerExists(B.Identity()));
  // 0 parses as a number but belongs to no source, which is why opening "0" reports an invalid
  // source and not a parse error.
  EXPECT_FALSE(JoinerExists(0));
}

TEST(FFJoinRegistry, RefusesAnotherLibraryVersion)
{
  std::string Why;
  // Major and minor have to match. 61.7 is accepted and leaves the reason empty, while 61.6, 62.7
  // and 60.16 are refused.
  EXPECT_TRUE(FFJoinFormatUsable(AV_VERSION_INT(61, 7, 103), Why));
  EXPECT_EQ(Why, "");
  for (uint32_t Version : {AV_VERSION_INT(61, 6, 100), AV_VERSION_INT(62, 7, 100), AV_VERSION_INT(60, 16, 100)}) {
    EXPECT_FALSE(FFJoinFormatUsable(Version, Why));
    EXPECT_NE(Why.find("\"ffjoin\" is unavailable"), std::string::npos) << Why;
    // The reason must name the major and minor that were found, for example "61.6".
    EXPECT_NE(Why.find(std::to_string(VersionMajor(Version)) + "." + std::to_string(VersionMinor(Version))),
              std::string::npos)
        << Why;
  }
  // Version 0 stands for a library that is not loaded and has its own message, because there is no
  // version to name.
  EXPECT_FALSE(FFJoinFormatUsable(0, Why));
  EXPECT_EQ(Why, "The input format \"ffjoin\" is unavailable: libavformat is not loaded.");
}

TEST(FFJoinComponent, PropertiesAndSetters)
{
  LoadTestLibraries(EncoderLibs);
  TVUZireze J;
  EXPECT_EQ(J.PadColor(), "violet");
  EXPECT_TRUE(J.KeepAspect());
  EXPECT_FALSE(J.Locked());
  EXPECT_EQ(J.CurrentFile(), -1);
  EXPECT_EQ(J.DesirePixelFormat(), -1);
  EXPECT_EQ(J.DesireSampleFormat(), 1);
  EXPECT_EQ(J.GetJoinedFrameRate().num, 30);

  J.SetPadColor("black");
  EXPECT_EQ(J.PadColor(), "black");
  // An empty colour restores the default instead of being stored.
  J.SetPadColor("");
  EXPECT_EQ(J.PadColor(), "violet");
  // The colour goes into the filter text, where a comma would begin another filter. The whole
  // string has to parse as a colour, and a refused one leaves the previous value in place.
  EXPECT_EQ(ThrownText([&] { J.SetPadColor("blak,scale=1:1"); }),
            "Invalid 0xRRGGBB[AA] color string: 'blak,scale=1:1'");
  EXPECT_EQ(J.PadColor(), "violet");

  // The two flags are independent.
  J.SetDisableVideo(true);
  J.SetDisableAudio(false);
  EXPECT_TRUE(J.DisableVideo());
  EXPECT_FALSE(J.DisableAudio());
  J.SetDisableVideo(false);
  EXPECT_FALSE(J.DisableVideo());
  EXPECT_FALSE(J.DisableAudio());

  // These calls report failure through their result, false or -1, and leave the text in
  // LastErrMsg. A refused file is not counted.
  EXPECT_FALSE(J.PrepareFiles());
  EXPECT_EQ(J.LastErrMsg(), "VUZireze is empty.");
  EXPECT_EQ(J.AddFile("/nonexistent/file.mp4"), -1);
  EXPECT_NE(J.LastErrMsg(), "");
  EXPECT_EQ(J.FileCount(), 0);
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(TFFJoin, BadOpensSayWhy)
{
  TWatchdog Dog(MediaLimit, "bad opens");
  const fs::path A = Folder.Write(JoinRecipe("a", 160, 120, 0.5));
  TLogCollector Log;
  // Captures from here on, because a failed open returns just a code and gives its reason in the
  // log.
  TLogCapture Capture(Log, llInfo);

  // The identity of a source that has already been destroyed: it parses correctly but no longer
  // names anything live.
  uint64_t Gone;
  {
    TVUZireze Dead;
    Gone = Dead.Identity();
  }
  TVUZireze Empty;
  TVUZireze Neither;
  ASSERT_EQ(Neither.AddFile(A.string()), 0) << Neither.LastErrMsg();
  // The file itself is good. With both kinds disabled, no stream is left to offer, so the open has
  // to fail.
  Neither.SetDisableAudio(true);
  Neither.SetDisableVideo(true);
  TVUZireze BadFormat;
  ASSERT_EQ(BadFormat.AddFile(A.string()), 0) << BadFormat.LastErrMsg();
  BadFormat.SetDesireSampleFormat(5);

  struct TCase {
    std::string Name;
    const char* Text;
  } Cases[] = {
      {"abc", "Could not parse VUZireze: \"abc\", it should be address of VUZireze"},
      {"-5", "Could not parse VUZireze: \"-5\", it should be address of VUZireze"},
      {"0", "Invalid VUZireze"},
      {std::to_string(Gone), "Invalid VUZireze"},
      {"99999999999999999", "Invalid VUZireze"},
      {std::to_string(Empty.Identity()), "VUZireze is empty."},
      {std::to_string(Neither.Identity()), "no video/audio"},
      {std::to_string(BadFormat.Identity()), "unsupported audio sample format, must be one of u8, s16 or s32"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TJoinedInput In(C.Name);
    // The rows share one error code, so the log text is what tells the causes apart.
    EXPECT_EQ(In.Ret, AVERROR(EINVAL));
    EXPECT_TRUE(Log.Contains(C.Text)) << C.Text;
  }
  // No failed open leaves a source held.
  for (TCustomJoiner* J : {&Empty, &Neither, &BadFormat})
    EXPECT_FALSE(J->Locked());
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(TFFJoin, ReadsTwoFilesAsOne)
{
  TWatchdog Dog(MediaLimit, "joined read");
  const fs::path A = Folder.Write(JoinRecipe("a", 320, 240, 2.0));
  const fs::path B = Folder.Write(JoinRecipe("b", 640, 360, 1.0));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  ASSERT_EQ(J.AddFile(B.string()), 1) << J.LastErrMsg();
  TFileStreamInfo InfoA;
  // The duration measured from A is used below, because B starts where A really ends and not at
  // the nominal 2 s.
  ASSERT_TRUE(J.FileDecoder(0)->GetFileStreamInfo(InfoA));

  TJoinedInput In(J);
  ASSERT_EQ(In.Ret, 0);
  EXPECT_TRUE(J.Locked());
  ASSERT_EQ(In.Ctx->nb_streams, 2u);
  const AVStream* V = In.Stream(AVMEDIA_TYPE_VIDEO);
  const AVStream* Au = In.Stream(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(V && Au);
  EXPECT_EQ(V->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
  // Without a desired size the joined picture takes that of the first file, so A passes unchanged
  // and B is fitted into 320x240.
  EXPECT_EQ(V->codecpar->width, 320);
  EXPECT_EQ(V->codecpar->height, 240);
  EXPECT_EQ(V->codecpar->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(av_cmp_q(V->avg_frame_rate, AVRational{25, 1}), 0);
  EXPECT_EQ(Au->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(Au->codecpar->ch_layout.nb_channels, 2);
  EXPECT_EQ(Au->codecpar->sample_rate, 44100);
  for (const AVStream* St : {V, Au})
    EXPECT_EQ(av_cmp_q(St->time_base, AVRational{1, 1000000}), 0);
  // 2 s and 1 s make about 3000000; the bound leaves 0.1 s for how the files report their lengths.
  EXPECT_GT(In.Ctx->duration, 2900000);

  bool Violet = true;
  int Ret = 0;
  int VideoSeen = 0;
  const auto All = ReadAll(In.Ctx.get(), Ret, [&](const AVPacket* Pkt) {
    if (Pkt->stream_index != V->index)
      return;
    // Pictures of B are letterboxed: rows 0-29 of the violet padding.
    if (++VideoSeen > 50) {
      // Planes follow one another without gaps: 320 * 240 bytes of luma, then two chroma planes of
      // 160 * 120, together the 115200 bytes checked below.
      const uint8_t* U = Pkt->data + 320 * 240;
      const uint8_t* Vp = U + 160 * 120;
      // B is 640x360 and fits as 320x180, which leaves bars of (240 - 180) / 2 = 30 rows. Violet
      // is 166, 159, 168 in limited-range YUV, and the margin of 12 absorbs rounding.
      for (int Row = 0; Row < 30; ++Row)
        Violet &= std::abs(Pkt->data[Row * 320 + 10] - 166) < 12;
      // Chroma has half the rows, so the 30 luma rows of the bar are 15 here.
      for (int Row = 0; Row < 15; ++Row)
        Violet &= std::abs(U[Row * 160 + 5] - 159) < 12 && std::abs(Vp[Row * 160 + 5] - 168) < 12;
    }
  });
  EXPECT_EQ(Ret, AVERROR_EOF);
  EXPECT_TRUE(Violet);

  const auto Video = Only(All, V->index);
  const auto Audio = Only(All, Au->index);
  // 2 s of A give 50 pictures and 1 s of B gives 25.
  ASSERT_EQ(Video.size(), 75u);
  std::vector<int> Patterns;
  for (size_t I = 0; I < Video.size(); ++I) {
    EXPECT_EQ(Video[I].Size, 115200);
    EXPECT_EQ(Video[I].Duration, FrameUs);
    // B's pattern stands in the 320x180 picture between the bars.
    Patterns.push_back(I < 50 ? Video[I].Pattern : -2);
    if (I > 0) {
      EXPECT_GT(Video[I].PTS, Video[I - 1].PTS) << I;
    }
  }
  // Positions from 50 on hold -2 on both sides, so the comparison checks A's patterns and the
  // total length.
  std::vector<int> Expected = FrameRange(50);
  Expected.resize(75, -2);
  EXPECT_EQ(Patterns, Expected);
  // B's timestamps are shifted by the duration of A: its first picture may be at most one frame
  // away from A's end.
  EXPECT_NEAR(static_cast<double>(Video[50].PTS), static_cast<double>(InfoA.Duration), FrameUs);
  // The last picture starts one frame before the end: 3000000 - 40000 = 2960000.
  EXPECT_NEAR(static_cast<double>(Video.back().PTS), 2960000.0, 2.0 * FrameUs);

  ASSERT_FALSE(Audio.empty());
  int64_t Bytes = 0;
  for (size_t I = 0; I < Audio.size(); ++I) {
    // One stereo s16 sample frame takes 2 * 2 = 4 bytes, and a packet must not split one.
    EXPECT_EQ(Audio[I].Size % 4, 0);
    Bytes += Audio[I].Size;
  }
  // Dividing by 4 bytes and 44100 frames per second turns the total into seconds, so sound must
  // cover both files too.
  EXPECT_NEAR(static_cast<double>(Bytes) / 4 / 44100, 3.0, 0.15);
  EXPECT_LT(Audio.front().PTS, FrameUs);

  // Closing the input is what lets go of the source.
  In.Ctx.reset();
  EXPECT_FALSE(J.Locked());
}

TEST_F(TFFJoin, PatternsOfEveryFileComeInOrder)
{
  TWatchdog Dog(MediaLimit, "patterns");
  // Same size and kind: the second file's patterns are legible as they stand.
  const fs::path A = Folder.Write(JoinRecipe("a", 320, 240, 1.0));
  // Both files are 4:3, so B is halved to 320x240 without bars and its pattern fills the picture
  // just as A's does.
  const fs::path B = Folder.Write(JoinRecipe("b", 640, 480, 1.0));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  ASSERT_EQ(J.AddFile(B.string()), 1) << J.LastErrMsg();
  TJoinedInput In(J);
  ASSERT_EQ(In.Ret, 0);
  int Ret = 0;
  std::vector<int> Patterns;
  for (const TReadPacket& P : Only(ReadAll(In.Ctx.get(), Ret), In.Stream(AVMEDIA_TYPE_VIDEO)->index))
    Patterns.push_back(P.Pattern);
  EXPECT_EQ(Ret, AVERROR_EOF);
  // Patterns count from 0 in each file, so the expected run is 0 to 24 twice.
  std::vector<int> Expected = FrameRange(25);
  const std::vector<int> Second = FrameRange(25);
  Expected.insert(Expected.end(), Second.begin(), Second.end());
  EXPECT_EQ(Patterns, Expected);
}

TEST_F(TFFJoin, OddTargetGivesExactPictures)
{
  TWatchdog Dog(MediaLimit, "odd target");
  const fs::path A = Folder.Write(JoinRecipe("a", 640, 480, 0.4, false));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  // An odd width cannot come out of the even rounding used for the bars: padding gives 852, and
  // the last scale makes it exactly 853.
  J.SetDesireVideoWidth(853);
  J.SetDesireVideoHeight(480);
  TJoinedInput In(J);
  ASSERT_EQ(In.Ret, 0);
  ASSERT_EQ(In.Ctx->nb_streams, 1u);
  EXPECT_EQ(J.FileDecoder(0)->VideoFilters,
            "pad=width=852:height=480:x=106:y=0:color=violet,scale=width=853:height=480");
  int Ret = 0;
  const auto All = ReadAll(In.Ctx.get(), Ret);
  EXPECT_EQ(Ret, AVERROR_EOF);
  ASSERT_EQ(All.size(), 10u);
  // Chroma width rounds up for an odd picture: 853 * 480 + 2 * 427 * 240 = 614400 bytes.
  for (const TReadPacket& P : All)
    EXPECT_EQ(P.Size, ff::av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 853, 480, 1));
}

TEST_F(TFFJoin, DisabledKindIsNotRead)
{
  TWatchdog Dog(MediaLimit, "disabled kinds");
  const fs::path A = Folder.Write(JoinRecipe("a", 160, 120, 0.6));
  for (bool NoVideo : {true, false}) {
    SCOPED_TRACE(NoVideo);
    TVUZireze J;
    ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
    J.SetDisableVideo(NoVideo);
    J.SetDisableAudio(!NoVideo);
    TJoinedInput In(J);
    ASSERT_EQ(In.Ret, 0);
    // The disabled kind gets no stream at all, so the remaining one has index 0 whether it is
    // sound or video.
    ASSERT_EQ(In.Ctx->nb_streams, 1u);
    EXPECT_EQ(In.Ctx->streams[0]->codecpar->codec_type, NoVideo ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO);
    int Ret = 0;
    const auto All = ReadAll(In.Ctx.get(), Ret);
    EXPECT_EQ(Ret, AVERROR_EOF);
    EXPECT_FALSE(All.empty());
    for (const TReadPacket& P : All)
      EXPECT_EQ(P.StreamIndex, 0);
    // Opening and reading must leave the caller's flags as they were set.
    EXPECT_EQ(J.DisableVideo(), NoVideo);
    EXPECT_EQ(J.DisableAudio(), !NoVideo);
  }
}

TEST_F(TFFJoin, SeeksAcrossFiles)
{
  TWatchdog Dog(MediaLimit, "seeking");
  const fs::path A = Folder.Write(JoinRecipe("a", 320, 240, 1.0, false));
  const fs::path B = Folder.Write(JoinRecipe("b", 320, 240, 1.0, false));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  ASSERT_EQ(J.AddFile(B.string()), 1) << J.LastErrMsg();
  TFileStreamInfo InfoA;
  ASSERT_TRUE(J.FileDecoder(0)->GetFileStreamInfo(InfoA));
  TJoinedInput In(J);
  ASSERT_EQ(In.Ret, 0);
  TPacketPtr Pkt(ff::av_packet_alloc());
  // Reads one picture and returns its pattern. -9 marks a failed read, and the packet is released
  // before the next call.
  const auto Next = [&] {
    const int Ret = ff::av_read_frame(In.Ctx.get(), Pkt.get());
    EXPECT_EQ(Ret, 0);
    const int Pattern = Ret < 0 ? -9 : ReadFramePattern(Pkt->data, 320, 320, 240);
    ff::av_packet_unref(Pkt.get());
    return Pattern;
  };
  // Into B and back to the start, which plays A and then B again in full.
  ASSERT_GE(ff::av_seek_frame(In.Ctx.get(), -1, InfoA.Duration, AVSEEK_FLAG_BACKWARD), 0);
  // The seek switches files at once, before a packet is read. A's duration is the point where B
  // begins, so the next picture is B's first, with pattern 0.
  EXPECT_EQ(J.CurrentFile(), 1);
  EXPECT_EQ(Next(), 0);
  ASSERT_GE(ff::av_seek_frame(In.Ctx.get(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
  EXPECT_EQ(J.CurrentFile(), 0);
  int Ret = 0;
  std::vector<int> Patterns;
  for (const TReadPacket& P : ReadAll(In.Ctx.get(), Ret))
    Patterns.push_back(P.Pattern);
  std::vector<int> Expected = FrameRange(25);
  const std::vector<int> Second = FrameRange(25);
  Expected.insert(Expected.end(), Second.begin(), Second.end());
  EXPECT_EQ(Patterns, Expected);

  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // The library refuses byte seeks before they reach the format.
  EXPECT_LT(ff::av_seek_frame(In.Ctx.get(), -1, 100, AVSEEK_FLAG_BYTE), 0);
  // Frame numbers are not a position this format accepts, so the seek reaches it and is refused
  // with a log line.
  EXPECT_LT(ff::av_seek_frame(In.Ctx.get(), 0, 3, AVSEEK_FLAG_FRAME), 0);
  EXPECT_TRUE(Log.Contains("VUZireze doesn't support seeking in frames"));
}

TEST_F(TFFJoin, SecondOpenReadsFromTheStart)
{
  TWatchdog Dog(MediaLimit, "second open");
  const fs::path A = Folder.Write(JoinRecipe("a", 320, 240, 0.6));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  // The first round reads to the end and closes. The second must rewind the source instead of
  // starting at its end, and gets the same 15 pictures.
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    TJoinedInput In(J);
    ASSERT_EQ(In.Ret, 0);
    int Ret = 0;
    std::vector<int> Patterns;
    for (const TReadPacket& P : Only(ReadAll(In.Ctx.get(), Ret), In.Stream(AVMEDIA_TYPE_VIDEO)->index))
      Patterns.push_back(P.Pattern);
    EXPECT_EQ(Ret, AVERROR_EOF);
    EXPECT_EQ(Patterns, FrameRange(15));
  }
}

// ---------------------------------------------------------------------------
// Failures while reading

TEST_F(TFFJoin, FileFailingPartWayEndsTheReadNamingIt)
{
  TWatchdog Dog(MediaLimit, "failing file");
  // One raw H.264 stream whose pictures grow half-way.
  TFixtureRecipe Small = JoinRecipe("small", 320, 240, 0.4, false);
  // Raw H.264 can be joined by appending bytes, which an MP4 file does not allow. Large is copied
  // from Small afterwards and inherits this.
  Small.Format = Small.Extension = "h264";
  TFixtureRecipe Large = Small;
  Large.Name = "large";
  Large.Width = 640;
  Large.Height = 360;
  const fs::path S = Folder.Write(Small);
  const fs::path L = Folder.Write(Large);
  const fs::path Mixed = Folder / "mixed.h264";
  {
    std::ofstream Out(Mixed, std::ios::binary);
    for (const fs::path& P : {S, L}) {
      std::ifstream In(P, std::ios::binary);
      Out << In.rdbuf();
    }
  }
  const fs::path Good = Folder.Write(JoinRecipe("good", 320, 240, 0.4, false));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(Mixed.string()), 0) << J.LastErrMsg();
  // A good file follows, so the test can tell an error that ends the read from one that is skipped
  // over.
  ASSERT_EQ(J.AddFile(Good.string()), 1) << J.LastErrMsg();
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TJoinedInput In(J);
  // The open still succeeds, because the stream is described by its first pictures of 320x240.
  ASSERT_EQ(In.Ret, 0);
  int Ret = 0;
  const auto All = ReadAll(In.Ctx.get(), Ret);
  // The change of size surfaces as an I/O error after the 10 small pictures, not as an ordinary
  // end of file.
  EXPECT_EQ(Ret, AVERROR(EIO));
  EXPECT_EQ(All.size(), 10u); // the small pictures
  const std::string Text = Mixed.string() + ": picture 640x360@yuv420p differs from the joined 320x240@yuv420p";
  EXPECT_EQ(J.LastErrMsg(), Text);
  EXPECT_TRUE(Log.Contains(Text));
}

// ---------------------------------------------------------------------------
// The lock

TEST_F(TFFJoin, HeldSourceRefusesChanges)
{
  TWatchdog Dog(MediaLimit, "lock");
  const fs::path A = Folder.Write(JoinRecipe("a", 160, 120, 0.4));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  {
    TJoinedInput In(J);
    ASSERT_EQ(In.Ret, 0);
    EXPECT_TRUE(J.Locked());
    EXPECT_EQ(J.CurrentFile(), 0);
    EXPECT_EQ(J.AddFile(A.string()), -1);
    EXPECT_EQ(J.LastErrMsg(), "VUZireze is locked.");
    // Setters have no result to report through, so on a held source they throw, while AddFile and
    // PrepareFiles return failure with the same text.
    const std::function<void()> Setters[] = {
        [&] { J.SetDesireVideoWidth(640); },    [&] { J.SetDesireVideoHeight(480); },
        [&] { J.SetDesireAudioChannels(1); },   [&] { J.SetDesireAudioSampleRate(22050); },
        [&] { J.SetDisableAudio(true); },       [&] { J.SetDisableVideo(true); },
    };
    for (const auto& Set : Setters)
      EXPECT_EQ(ThrownText(Set), "VUZireze is locked.");
    EXPECT_FALSE(J.PrepareFiles());
    EXPECT_EQ(J.LastErrMsg(), "VUZireze is locked.");

    // A second reader is refused, and its failed open leaves the first
    // reader's hold in place.
    TLogCollector Log;
    TLogCapture Capture(Log, llInfo);
    {
      TJoinedInput Second(J);
      EXPECT_EQ(Second.Ret, AVERROR(EINVAL));
    }
    EXPECT_TRUE(Log.Contains("VUZireze is locked."));
    EXPECT_TRUE(J.Locked());
    // Still refused after the second reader has gone, so its cleanup did not release the first
    // reader's hold.
    EXPECT_EQ(J.AddFile(A.string()), -1);
    int Ret = 0;
    EXPECT_FALSE(ReadAll(In.Ctx.get(), Ret).empty());
    EXPECT_EQ(Ret, AVERROR_EOF);
  }
  EXPECT_FALSE(J.Locked());
  // The index is 1, so the refused calls above added nothing, and closing the input made the
  // source changeable again.
  EXPECT_EQ(J.AddFile(A.string()), 1) << J.LastErrMsg();
  J.SetDesireVideoWidth(320);
  EXPECT_EQ(J.DesireVideoWidth(), 320);
}

// A thousand rounds in eight shards that CTest can run side by side.
class TFFJoinClearRounds : public TFFJoin, public ::testing::WithParamInterface<int> {};

// A round (two files opened, a read, a reset) mostly waits for the reader
// thread to be scheduled: eight shards beside other work on a busy machine
// took 1 to 2 s a round under AddressSanitizer, about 0.2 s alone, and more
// under ThreadSanitizer. Only a hang reaches this limit.
constexpr auto ClearRoundsLimit = std::chrono::seconds(1180);

// Clear or destruction runs on this thread while another one reads. The reader must get
// AVERROR(EIO) whichever of the two happens, and wherever in a read or seek it is caught.
TEST_P(TFFJoinClearRounds, ClearDuringReadResetsTheReader)
{
  TWatchdog Dog(ClearRoundsLimit, "clear during read");
  // Small pictures and sparse sound: the rounds are about the hand-over.
  TFixtureRecipe Small = JoinRecipe("a", 64, 48, 0.4);
  Small.SampleRate = 8000;
  Small.Channels = 1;
  const fs::path A = Folder.Write(Small);
  Small.Name = "b";
  Small.Width = 96;
  const fs::path B = Folder.Write(Small);
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  // 125 rounds in each of 8 shards make the thousand.
  constexpr int Rounds = 125;
  // One decoding thread per file keeps a round cheap.
  const std::string Options = "-threads 1";
  // Seeded from the shard number, so shards differ from one another but a shard draws the same
  // waits on each run.
  std::mt19937 Random(19 + GetParam());
  int Resets = 0;
  for (int Round = 0; Round < Rounds; ++Round) {
    SCOPED_TRACE(Round);
    // Held by pointer so that a round can destroy the source while the input is still open.
    auto J = std::make_unique<TVUZireze>();
    ASSERT_EQ(J->AddFile(A.string(), Options), 0) << J->LastErrMsg();
    ASSERT_EQ(J->AddFile(B.string(), Options), 1) << J->LastErrMsg();
    TJoinedInput In(*J);
    ASSERT_EQ(In.Ret, 0);
    // The number of reads to let through first. With 0 the reset may arrive before the reader has
    // started.
    const int Wait = std::uniform_int_distribution<int>(0, 12)(Random);
    // A third of the rounds destroy the source instead of clearing it. Adding the shard number
    // moves which ones: 2, 5, 8 in shard 0 and 1, 4, 7 in shard 1.
    const bool Destroy = (Round + GetParam()) % 3 == 2;
    // Shared by the two threads, hence atomic: Read tells this thread when to reset, and Last
    // carries the reader's final code back.
    std::atomic<int> Read{0};
    std::atomic<int> Last{0};
    std::thread Reader([&] {
      TPacketPtr Pkt(ff::av_packet_alloc());
      for (;;) {
        int Ret = ff::av_read_frame(In.Ctx.get(), Pkt.get());
        ff::av_packet_unref(Pkt.get());
        // The short files may end before the reset comes. The reader keeps trying, because leaving
        // here would end the round without a reset to observe.
        if (Ret == AVERROR_EOF) {
          std::this_thread::yield();
          continue;
        }
        if (Ret < 0) {
          Last = Ret;
          return;
        }
        // Now and then the reader seeks back, which also holds the source;
        // a refused seek is followed by the read that tells why.
        if (++Read % 7 == 0 && ff::av_seek_frame(In.Ctx.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0) {
          Last = ff::av_read_frame(In.Ctx.get(), Pkt.get());
          ff::av_packet_unref(Pkt.get());
          return;
        }
      }
    });
    WaitWithPumping([&] { return Read >= Wait; }, 60000);
    if (Destroy)
      J.reset();
    else
      J->Clear();
    // The reader uses In.Ctx, so it has to finish before Last is judged and the context is closed.
    Reader.join();
    EXPECT_EQ(Last, AVERROR(EIO));
    Resets += Last == AVERROR(EIO);
    // Closing must also work when the source has already been destroyed.
    In.Ctx.reset();
    // J is null in the rounds that destroyed the source, which leaves nothing more to check.
    if (J) {
      EXPECT_FALSE(J->Locked());
      EXPECT_EQ(J->FileCount(), 0);
      EXPECT_EQ(J->CurrentFile(), -1);
      // The source works again after the reset.
      ASSERT_EQ(J->AddFile(A.string(), Options), 0) << J->LastErrMsg();
    }
  }
  // Counts the rounds that ended in a reset, so that none may finish in some other way.
  EXPECT_EQ(Resets, Rounds);
  EXPECT_TRUE(Log.Contains("VUZireze has been reset."));
}

INSTANTIATE_TEST_SUITE_P(Shards, TFFJoinClearRounds, ::testing::Range(0, 8));

// ---------------------------------------------------------------------------
// Seeks that fail, and failures of an earlier reader

// A seek inside a file works on the file's own timeline whichever of its
// streams was read last; a seek that the file refuses leaves reading where it
// was instead of skipping to the next file.
TEST_F(TFFJoin, AFailedSeekStaysInTheFileBeingRead)
{
  TWatchdog Dog(MediaLimit, "failed seek");
  const fs::path A = Folder.Write(JoinRecipe("a", 320, 240, 1.0));
  // 0.04 s is one picture at 25 per second.
  TFixtureRecipe Still = JoinRecipe("still", 320, 240, 0.04, false);
  Still.Format = "image2";
  Still.Extension = "png";
  Still.VideoEncoder = "png";
  // The options inherited from the H.264 recipe are meant for another encoder.
  Still.VideoOptions.clear();
  const fs::path B = Folder.Write(Still);
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  // A still picture cannot be sought.
  ASSERT_EQ(J.AddFile(B.string(), "-f image2"), 1) << J.LastErrMsg();
  TFileStreamInfo InfoA, InfoB;
  ASSERT_TRUE(J.FileDecoder(0)->GetFileStreamInfo(InfoA));
  ASSERT_TRUE(J.FileDecoder(1)->GetFileStreamInfo(InfoB));
  // The failing seek below aims 20000 past A's end, and this makes sure that the point lies inside
  // B.
  ASSERT_GT(InfoB.Duration, 20000);
  TJoinedInput In(J);
  ASSERT_EQ(In.Ret, 0);
  const int Video = In.Stream(AVMEDIA_TYPE_VIDEO)->index;
  TPacketPtr Pkt(ff::av_packet_alloc());
  // Skips sound and returns the next picture's pattern. -9 means a failed read and -8 that 100
  // packets held no picture; neither can be taken for a pattern.
  const auto NextPicture = [&] {
    for (int I = 0; I < 100; ++I) {
      if (ff::av_read_frame(In.Ctx.get(), Pkt.get()) < 0)
        return -9;
      const bool IsVideo = Pkt->stream_index == Video;
      const int Pattern = IsVideo ? ReadFramePattern(Pkt->data, 320, 320, 240) : -1;
      ff::av_packet_unref(Pkt.get());
      if (IsVideo)
        return Pattern;
    }
    return -8;
  };
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(NextPicture(), I);
  // A precondition of the test: the seek must start while A's decoder is set to its audio stream,
  // or it would not show that the timeline is independent of the last stream read.
  ASSERT_EQ(J.FileDecoder(0)->SeekStreamIndex(), J.FileDecoder(0)->AudioStreamIndex()) << "sound was read last";

  // 500000 lies between pictures 12 and 13, and seeking backward lands on the key frame at 12 *
  // 40000 = 480000.
  ASSERT_GE(ff::av_seek_frame(In.Ctx.get(), -1, 500000, AVSEEK_FLAG_BACKWARD), 0);
  EXPECT_EQ(J.FileDecoder(0)->SeekStreamIndex(), -1);
  EXPECT_EQ(J.CurrentFile(), 0);

  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // The target belongs to B, which refuses. The current file must remain A, and the error must
  // name B.
  EXPECT_EQ(ff::av_seek_frame(In.Ctx.get(), -1, InfoA.Duration + 20000, AVSEEK_FLAG_BACKWARD), -1);
  EXPECT_EQ(J.CurrentFile(), 0);
  EXPECT_EQ(J.LastErrMsg(), B.string() + ": \"image2\" format cannot to be seeked.");
  // Reading goes on after the first seek's point: the key frame at 0.48 s.
  EXPECT_EQ(NextPicture(), 12);
}

// A file whose reads fail part-way ends the joined read with an error naming
// it, not with a short end; the next reader starts without that failure.
TEST_F(TFFJoin, AFailedReadEndsTheReadAndIsForgottenByTheNextReader)
{
  TWatchdog Dog(MediaLimit, "failed read");
  const fs::path A = Folder.Write(JoinRecipe("a", 320, 240, 0.6));
  const fs::path B = Folder.Write(JoinRecipe("b", 320, 240, 4.0));
  TVUZireze J;
  ASSERT_EQ(J.AddFile(A.string()), 0) << J.LastErrMsg();
  ASSERT_EQ(J.AddFile(B.string()), 1) << J.LastErrMsg();
  // Done before the open, so B is already failing when the joined read moves on to it.
  J.FileDecoder(1)->CancelRead(); // every read of B fails from its first
  {
    TJoinedInput In(J);
    ASSERT_EQ(In.Ret, 0);
    int Ret = 0;
    const auto All = ReadAll(In.Ctx.get(), Ret);
    EXPECT_EQ(Ret, AVERROR(EIO));
    std::vector<int> Patterns;
    for (const TReadPacket& P : Only(All, In.Stream(AVMEDIA_TYPE_VIDEO)->index))
      Patterns.push_back(P.Pattern);
    // A whole, then what B's demuxer held from its probe, then the failure.
    ASSERT_GE(Patterns.size(), 15u);
    EXPECT_EQ(std::vector<int>(Patterns.begin(), Patterns.begin() + 15), FrameRange(15));
    // B has 4 s, so 100 pictures. Fewer than that shows that the read really broke off inside it.
    EXPECT_LT(Patterns.size(), 15u + 100u);
    const std::string Failure = JoinerReadFailure(J.Identity());
    // A search from the back limited to position 0 tests for a prefix. The number after "#" is
    // left open.
    EXPECT_EQ(Failure.rfind(B.string() + ": TZAVidivir.Decode() for video and/or audio: unknown error #", 0), 0u)
        << Failure;
    EXPECT_EQ(J.LastErrMsg(), Failure);
  }
  // The next reader loads the files again: both are read in full.
  TJoinedInput In(J);
  ASSERT_EQ(In.Ret, 0);
  // Opening clears the recorded failure, even though the previous reader ended with one.
  EXPECT_EQ(JoinerReadFailure(J.Identity()), "");
  int Ret = 0;
  const auto All = ReadAll(In.Ctx.get(), Ret);
  EXPECT_EQ(Ret, AVERROR_EOF);
  // 15 pictures of A and 100 of B, so the cancelled decoder has been replaced by a working one.
  EXPECT_EQ(Only(All, In.Stream(AVMEDIA_TYPE_VIDEO)->index).size(), 115u);
}

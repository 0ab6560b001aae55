// The media fixtures that the other suites build on: every kind is written,
// probed and read back frame by frame.
#include "TestMedia.h"
#include "MediaFixture.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;

namespace {

constexpr auto MediaLimit = std::chrono::seconds(180);

// ---------------------------------------------------------------------------
// A luma plane and the picture operations the pattern has to survive.

struct TPlane {
  int W = 0, H = 0;
  std::vector<uint8_t> Pixels;

  // Width is widened to size_t before the multiplication, so the pixel count is not computed in
  // int. Rows are packed without padding, which is why W also serves as the stride wherever a
  // plane is handed to the pattern functions.
  TPlane(int Width, int Height, uint8_t Level = 0) : W(Width), H(Height), Pixels(size_t(Width) * Height, Level) {}
  uint8_t& At(int X, int Y) { return Pixels[size_t(Y) * W + X]; }
  uint8_t At(int X, int Y) const { return Pixels[size_t(Y) * W + X]; }
  int Read() const { return ReadFramePattern(Pixels.data(), W, W, H); }

  static TPlane Pattern(int Width, int Height, int Number)
  {
    TPlane P(Width, Height);
    DrawFramePattern(P.Pixels.data(), Width, Width, Height, Number);
    return P;
  }
  // Turned Quarter x 90 degrees clockwise.
  TPlane Turned(int Quarter) const
  {
    // Wraps the count into 0 to 3, so 5 turns like 1 and -1 like 3, and the switch below covers
    // whatever is left.
    Quarter &= 3;
    // An odd number of quarter turns swaps the sides: 160x120 becomes 120x160.
    TPlane R(Quarter % 2 ? H : W, Quarter % 2 ? W : H);
    for (int Y = 0; Y < H; ++Y)
      for (int X = 0; X < W; ++X) {
        switch (Quarter) {
        case 0:
          R.At(X, Y) = At(X, Y);
          break;
        case 1:
          // Source rows become columns, the first row ending up rightmost: in a 160x120 plane (0,
          // 0) goes to (119, 0), the top right corner of the 120x160 result.
          R.At(H - 1 - Y, X) = At(X, Y);
          break;
        case 2:
          R.At(W - 1 - X, H - 1 - Y) = At(X, Y);
          break;
        case 3:
          // The opposite turn: (0, 0) of a 160x120 plane goes to (0, 159), the bottom left corner.
          R.At(Y, W - 1 - X) = At(X, Y);
          break;
        }
      }
    return R;
  }
  TPlane Mirrored() const
  {
    TPlane R(W, H);
    for (int Y = 0; Y < H; ++Y)
      for (int X = 0; X < W; ++X)
        R.At(W - 1 - X, Y) = At(X, Y);
    return R;
  }
  // Bilinear, like a scaler filter.
  TPlane Scaled(int NewW, int NewH) const
  {
    TPlane R(NewW, NewH);
    for (int Y = 0; Y < NewH; ++Y)
      for (int X = 0; X < NewW; ++X) {
        // Maps pixel centres, not corners, so the picture does not shift. Going from 160 to 97
        // columns, X = 0 samples at 0.5 * 160 / 97 - 0.5 = 0.32. Going up to 703 columns the same
        // sum gives -0.39, which the clamp brings back to the first column.
        const double SX = std::clamp((X + 0.5) * W / NewW - 0.5, 0.0, W - 1.0);
        const double SY = std::clamp((Y + 0.5) * H / NewH - 0.5, 0.0, H - 1.0);
        const int X0 = int(SX), Y0 = int(SY);
        // At the last column or row the second neighbour would lie outside the plane, so the edge
        // pixel is used twice.
        const int X1 = std::min(X0 + 1, W - 1), Y1 = std::min(Y0 + 1, H - 1);
        const double FX = SX - X0, FY = SY - Y0;
        const double V = (At(X0, Y0) * (1 - FX) + At(X1, Y0) * FX) * (1 - FY) +
                         (At(X0, Y1) * (1 - FX) + At(X1, Y1) * FX) * FY;
        // The four weights add up to 1, so the rounded value stays within 0 to 255 and the cast
        // loses nothing.
        R.At(X, Y) = uint8_t(std::lround(V));
      }
    return R;
  }
  // Placed at (X, Y) on a canvas of Level.
  TPlane Padded(int CanvasW, int CanvasH, int X0, int Y0, uint8_t Level) const
  {
    // Nothing is clipped: X0 + W must not exceed CanvasW, nor Y0 + H exceed CanvasH. Canvas pixels
    // outside the placed picture keep Level.
    TPlane R(CanvasW, CanvasH, Level);
    for (int Y = 0; Y < H; ++Y)
      for (int X = 0; X < W; ++X)
        R.At(X0 + X, Y0 + Y) = At(X, Y);
    return R;
  }
  TPlane Noisy(int Amplitude, unsigned Seed) const
  {
    TPlane R = *this;
    // The generator is seeded by the caller, so a failing noise case can be repeated. The sum
    // below is computed in int and clamped before it is narrowed; 250 + 60 becomes 255 instead of
    // wrapping to 54.
    std::mt19937 Gen(Seed);
    std::uniform_int_distribution<int> D(-Amplitude, Amplitude);
    for (auto& P : R.Pixels)
      P = uint8_t(std::clamp(P + D(Gen), 0, 255));
    return R;
  }
};

// ---------------------------------------------------------------------------
// The pattern alone

TEST(FramePattern, RoundTripsAtManySizesAndNumbers)
{
  // 8x6 leaves one pixel for each cell of the 8 by 6 grid that FlipCell below works on. 65x49 does
  // not divide evenly into that grid, and 48x200 is taller than wide.
  const std::pair<int, int> Sizes[] = {{8, 6}, {64, 48}, {65, 49}, {160, 120}, {320, 240}, {1280, 720}, {48, 200}};
  // The extremes, the steps from 127 to 128 and 255 to 256 where many bits change at once, and the
  // two alternating bit patterns.
  const int Numbers[] = {0, 1, 2, 127, 128, 255, 256, 0x5555, 0xAAAA, 12345, 65534, 65535};
  for (auto [W, H] : Sizes)
    for (int N : Numbers)
      EXPECT_EQ(TPlane::Pattern(W, H, N).Read(), N) << W << "x" << H << " #" << N;
  EXPECT_EQ(TPlane::Pattern(64, 48, 65536 + 7).Read(), 7) << "numbers wrap at 16 bits";
}

TEST(FramePattern, ReadsEveryNumberAtSmallSize)
{
  // Steps through 9363 numbers from 0 to 65534. As 7 is odd, the low bits still run through all
  // their combinations. ASSERT stops at the first mismatch, which keeps a broken reader from
  // printing thousands of failures.
  for (int N = 0; N < 65536; N += 7)
    ASSERT_EQ(TPlane::Pattern(16, 12, N).Read(), N);
}

// One way a picture may be altered on its way to the reader. Read is given no hint of which one
// was applied, so it has to find the pattern's place and orientation from the pixels alone.
struct TTransformCase {
  const char* Name;
  std::function<TPlane(const TPlane&)> Apply;
};

TEST(FramePattern, SurvivesTurningScalingPaddingAndNoise)
{
  // The sizes suit the 160x120 source. The pillarboxed picture fills columns 85 to 234 of 320,
  // leaving 85 on either side. The combined case turns it to 120x160, scales that to 101x135 and
  // puts it at column 70 of 240, leaving 69 columns on the right.
  const TTransformCase Cases[] = {
      {"turned 90", [](const TPlane& P) { return P.Turned(1); }},
      {"turned 180", [](const TPlane& P) { return P.Turned(2); }},
      {"turned 270", [](const TPlane& P) { return P.Turned(3); }},
      {"scaled down", [](const TPlane& P) { return P.Scaled(97, 61); }},
      {"scaled up", [](const TPlane& P) { return P.Scaled(703, 389); }},
      {"letterboxed", [](const TPlane& P) { return P.Scaled(320, 120).Padded(320, 240, 0, 60, 0); }},
      {"pillarboxed", [](const TPlane& P) { return P.Scaled(150, 240).Padded(320, 240, 85, 0, 16); }},
      {"turned, scaled and padded",
       [](const TPlane& P) { return P.Turned(1).Scaled(101, 135).Padded(240, 135, 70, 0, 0); }},
      {"noisy", [](const TPlane& P) { return P.Noisy(60, 7); }},
      {"full range", [](const TPlane& P) {
         TPlane R = P;
         for (auto& V : R.Pixels)
           V = V > 128 ? 255 : 0;
         return R;
       }},
  };
  for (auto& C : Cases)
    for (int N : {0, 1, 77, 0x8001, 65535})
      EXPECT_EQ(C.Apply(TPlane::Pattern(160, 120, N)).Read(), N) << C.Name << " #" << N;
}

TEST(FramePattern, RefusesPicturesWithoutAValidPattern)
{
  // Averages two planes of equal size, like a picture caught between two frames. 5 and 10 are 0101
  // and 1010 in binary, so the lowest four bits all disagree and no single number may be read from
  // the mix.
  auto Blend = [](const TPlane& A, const TPlane& B) {
    TPlane R = A;
    for (size_t I = 0; I < R.Pixels.size(); ++I)
      R.Pixels[I] = uint8_t((A.Pixels[I] + B.Pixels[I]) / 2);
    return R;
  };
  // Inverts one cell of the pattern's grid of 6 rows by 8 columns. On a 160x120 plane, row 2 and
  // column 3 cover Y 40 to 59 and X 60 to 79. The plane comes in by value, so the caller's copy
  // stays whole.
  auto FlipCell = [](TPlane P, int Row, int Col) {
    for (int Y = Row * P.H / 6; Y < (Row + 1) * P.H / 6; ++Y)
      for (int X = Col * P.W / 8; X < (Col + 1) * P.W / 8; ++X)
        P.At(X, Y) = P.At(X, Y) > 128 ? 16 : 235;
    return P;
  };
  // None of these may yield a number, not even a wrong one. The noise spans 1 to 255 around mid
  // grey, and 7x5 has fewer pixels each way than the grid has cells. Mirroring differs from the
  // turns accepted above: no rotation can undo it.
  const std::pair<const char*, TPlane> Cases[] = {
      {"black", TPlane(160, 120, 0)},
      {"mid grey", TPlane(160, 120, 128)},
      {"white", TPlane(160, 120, 255)},
      {"noise", TPlane(160, 120, 128).Noisy(127, 3)},
      {"mirrored", TPlane::Pattern(160, 120, 1234).Mirrored()},
      {"blend of two frames", Blend(TPlane::Pattern(160, 120, 5), TPlane::Pattern(160, 120, 10))},
      {"number bit without its complement", FlipCell(TPlane::Pattern(160, 120, 300), 2, 3)},
      {"complement bit without its number", FlipCell(TPlane::Pattern(160, 120, 300), 4, 3)},
      {"damaged marker", FlipCell(TPlane::Pattern(160, 120, 300), 0, 4)},
      {"too small", TPlane::Pattern(7, 5, 3)},
  };
  for (auto& [Name, Plane] : Cases)
    EXPECT_EQ(Plane.Read(), -1) << Name;
  // A null picture gives the same answer as one that holds no pattern.
  EXPECT_EQ(ReadFramePattern(nullptr), -1);
}

// A picture in a format without a luma plane goes through the scaler.
TEST(FramePattern, ReadsPicturesOfOtherPixelFormats)
{
  LoadTestLibraries(EncoderLibs);
  const TPlane Source = TPlane::Pattern(96, 72, 4321);
  TFramePtr Yuv(ff::av_frame_alloc());
  Yuv->format = AV_PIX_FMT_YUV420P;
  Yuv->width = 96;
  Yuv->height = 72;
  ASSERT_GE(ff::av_frame_get_buffer(Yuv.get(), 0), 0);
  // Copied row by row because a frame's linesize may be larger than the picture's width.
  for (int Y = 0; Y < 72; ++Y)
    std::copy_n(&Source.Pixels[size_t(Y) * 96], 96, Yuv->data[0] + Y * Yuv->linesize[0]);
  // The chroma planes are half as wide and half as high, 48x36. Their buffers start with undefined
  // content, so they are set to 128, neutral grey, to keep stray colour out of the RGB conversions
  // below.
  for (int P = 1; P <= 2; ++P)
    for (int Y = 0; Y < 36; ++Y)
      std::fill_n(Yuv->data[P] + Y * Yuv->linesize[P], 48, 128);
  EXPECT_EQ(ReadFramePattern(Yuv.get()), 4321);

  // Packed RGB, packed RGB with alpha, luma in 16-bit words, and planar RGB: in none of them can
  // plane 0 be read as 8-bit luma.
  for (AVPixelFormat Format : {AV_PIX_FMT_RGB24, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_GBRP}) {
    TFramePtr Other(ff::av_frame_alloc());
    Other->format = Format;
    Other->width = 96;
    Other->height = 72;
    ASSERT_GE(ff::av_frame_get_buffer(Other.get(), 0), 0);
    // Source and target sizes are equal, so this changes the pixel format without resampling the
    // picture.
    TSwsContextPtr Sws(ff::sws_getContext(96, 72, AV_PIX_FMT_YUV420P, 96, 72, Format, SWS_POINT, nullptr, nullptr,
                                          nullptr));
    ASSERT_TRUE(Sws);
    ff::sws_scale(Sws.get(), Yuv->data, Yuv->linesize, 0, 72, Other->data, Other->linesize);
    EXPECT_EQ(ReadFramePattern(Other.get()), 4321) << Format;
  }
}

// ---------------------------------------------------------------------------
// Probing

struct TProbe {
  // Owns the streams that Video and Audio point to; both pointers are good only as long as this
  // context is.
  TInputContext Ctx;
  const AVStream* Video = nullptr;
  const AVStream* Audio = nullptr;
  int VideoStreams = 0, AudioStreams = 0;
};

// Opens the file and finds its video and audio stream. With several streams of a kind the pointer
// ends up on the last one, so the tests check the counts before they use it.
TProbe Probe(const fs::path& File)
{
  TProbe P;
  std::string Error;
  P.Ctx = OpenMediaInput(File.string(), &Error);
  // ASSERT_TRUE needs a function returning void, so the failure is only recorded here and the
  // callers assert Ctx themselves before going on.
  EXPECT_TRUE(P.Ctx) << Error;
  if (!P.Ctx)
    return P;
  for (unsigned I = 0; I < P.Ctx->nb_streams; ++I) {
    const AVStream* St = P.Ctx->streams[I];
    if (St->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++P.VideoStreams;
      P.Video = St;
    } else if (St->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++P.AudioStreams;
      P.Audio = St;
    }
  }
  return P;
}

double StartOf(const AVStream* St)
{
  // Converts ticks to seconds: with the 90 kHz clock of MPEG-TS, 324000000 ticks are 3600 s. An
  // unset start becomes NaN, which fails any EXPECT_NEAR instead of passing for 0.
  return St->start_time == AV_NOPTS_VALUE ? std::nan("") : St->start_time * av_q2d(St->time_base);
}

// What the video packets of a file show, in file order.
struct TPacketScan {
  int Packets = 0;
  int KeyFrames = 0;
  bool FirstIsKey = false;
  bool Reordered = false; // some packet shows before one stored earlier
  // Some packet stored after a key frame other than the first shows before it.
  bool OpenGroups = false;
};

// Judges order by comparing each packet's pts with what was stored before it. It reads the context
// to its end, so the caller cannot read packets from it again without seeking.
TPacketScan ScanVideoPackets(AVFormatContext* In, int Stream)
{
  TPacketScan S;
  TPacketPtr Pkt(ff::av_packet_alloc());
  // MaxPts is the latest time seen so far; KeyPts is the time of the last key frame after the
  // first packet. AV_NOPTS_VALUE marks both as not yet set, and packets without a pts take no part
  // in the comparisons.
  int64_t MaxPts = AV_NOPTS_VALUE, KeyPts = AV_NOPTS_VALUE;
  while (ff::av_read_frame(In, Pkt.get()) >= 0) {
    if (Pkt->stream_index == Stream) {
      const bool Key = Pkt->flags & AV_PKT_FLAG_KEY;
      if (S.Packets++ == 0)
        S.FirstIsKey = Key;
      S.KeyFrames += Key;
      // Packets was already incremented above, so this leaves out the very first packet. A key
      // frame at 12 followed in the file by pictures at 10 and 11 marks an open group, as those
      // two show before the key frame they are stored behind.
      if (Key && S.Packets > 1)
        KeyPts = Pkt->pts;
      else if (KeyPts != AV_NOPTS_VALUE && Pkt->pts != AV_NOPTS_VALUE && Pkt->pts < KeyPts)
        S.OpenGroups = true;
      if (Pkt->pts != AV_NOPTS_VALUE) {
        // Times stored as 0, 3, 1, 2 set this at the third packet, because 1 is less than the
        // maximum of 3.
        if (MaxPts != AV_NOPTS_VALUE && Pkt->pts < MaxPts)
          S.Reordered = true;
        MaxPts = MaxPts == AV_NOPTS_VALUE ? Pkt->pts : std::max(MaxPts, Pkt->pts);
      }
    }
    // Packets of the other streams have to be released as well before the next read reuses the
    // same AVPacket.
    ff::av_packet_unref(Pkt.get());
  }
  return S;
}

double DisplayRotation(const AVStream* St)
{
  const AVPacketSideData* Side = ff::av_packet_side_data_get(St->codecpar->coded_side_data,
                                                             St->codecpar->nb_coded_side_data,
                                                             AV_PKT_DATA_DISPLAYMATRIX);
  if (!Side)
    return std::nan("");
  // The matrix is three by three 32-bit integers, 36 bytes. A stream without one has already
  // returned NaN, which tells it apart from a matrix with an angle of 0.
  EXPECT_EQ(Side->size, 9 * sizeof(int32_t));
  return ff::av_display_rotation_get(reinterpret_cast<const int32_t*>(Side->data));
}

// ---------------------------------------------------------------------------
// The ready-made kinds

struct TKindExpectation {
  TFixtureKind Kind;
  const char* Demuxer; // part of the detected input format's name
  AVCodecID Video;     // AV_CODEC_ID_NONE: no video stream
  AVCodecID Audio;
  // Checked twice: a true value requires a video_delay above 0, and the packet scan must find
  // reordering exactly when this is set.
  bool BFrames;
  bool OpenGroups;
  double MatrixAngle; // av_display_rotation_get of the stream's matrix; NaN: none
  double Start;       // seconds
};

// NaN is not equal even to itself, so test for it with std::isnan and not with ==.
constexpr double NoMatrix = std::numeric_limits<double>::quiet_NaN();

// The suite runs once for each row, so a kind is covered there only when it is listed. At 25
// pictures a second one picture lasts 0.04 s, hence 0.04 for a delay of one picture and 0.08 for
// two.
const TKindExpectation KindExpectations[] = {
    {TFixtureKind::H264AacMp4, "mp4", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, NoMatrix, 0.0},
    {TFixtureKind::H264AacMkv, "matroska", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, NoMatrix, 0.0},
    {TFixtureKind::Mpeg4Mp3Avi, "avi", AV_CODEC_ID_MPEG4, AV_CODEC_ID_MP3, false, false, NoMatrix, 0.0},
    {TFixtureKind::Vp9OpusWebm, "webm", AV_CODEC_ID_VP9, AV_CODEC_ID_OPUS, false, false, NoMatrix, 0.0},
    {TFixtureKind::Mp3Audio, "mp3", AV_CODEC_ID_NONE, AV_CODEC_ID_MP3, false, false, NoMatrix, 0.0},
    // Turned 90 degrees clockwise for display: the matrix angle counts the other way.
    {TFixtureKind::H264Rotated90, "mp4", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, -90.0, 0.0},
    {TFixtureKind::H264LateStart, "matroska", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, NoMatrix, 10.0},
    // MPEG-TS moves every stream later by the B-frames' decoding delay (two pictures).
    {TFixtureKind::H264AacTs, "mpegts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, NoMatrix, 0.08},
    {TFixtureKind::H264Mp3TsLate, "mpegts", AV_CODEC_ID_H264, AV_CODEC_ID_MP3, false, false, NoMatrix, 3600.0},
    {TFixtureKind::H264TsSparseKeys, "mpegts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, NoMatrix, 0.08},
    {TFixtureKind::H264AacTsOpenGop, "mpegts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, true, NoMatrix, 0.08},
    // MPEG-2 decodes one picture behind.
    {TFixtureKind::Mpeg2Mp2TsOpenGop, "mpegts", AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP2, true, true, NoMatrix, 0.04},
    {TFixtureKind::H264AacTsInterlaced, "mpegts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, true, false, NoMatrix, 0.08},
    {TFixtureKind::Mpeg2Mp2TsInterlaced, "mpegts", AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP2, true, true, NoMatrix, 0.04},
};

// GoogleTest finds this by argument-dependent lookup and prints the kind's name in place of the
// raw bytes. It has to stay in the namespace of TKindExpectation.
void PrintTo(const TKindExpectation& E, std::ostream* Out)
{
  *Out << FixtureKindName(E.Kind);
}

class FixtureKinds : public ::testing::TestWithParam<TKindExpectation> {};

// Works from the outside in: container, stream parameters, packets, and last the decoded pictures
// and sound. Checks that later lines depend on are ASSERTs; the others let the test go on and
// report everything that is off.
TEST_P(FixtureKinds, AreWrittenProbedAndReadBackFrameByFrame)
{
  const TKindExpectation& E = GetParam();
  LoadTestLibraries(EncoderLibs);
  TWatchdog Guard(MediaLimit, FixtureKindName(E.Kind));
  const TFixtureRecipe Recipe = FixtureRecipe(E.Kind);
  TFixtureFolder Folder;
  const fs::path File = Folder.Write(E.Kind);
  ASSERT_EQ(File, Folder / Recipe.FileName());
  ASSERT_TRUE(fs::is_regular_file(File));
  EXPECT_GT(fs::file_size(File), 1000u);

  TProbe P = Probe(File);
  ASSERT_TRUE(P.Ctx);
  EXPECT_NE(std::string(P.Ctx->iformat->name).find(E.Demuxer), std::string::npos) << P.Ctx->iformat->name;
  // Some containers count the duration from 0, not from the first timestamp.
  const double Duration = P.Ctx->duration / double(AV_TIME_BASE);
  EXPECT_GE(Duration, Recipe.Seconds - 0.15);
  // Together the two bounds admit both ways of counting. For the kind that starts at 10 s, the
  // duration may be just the recipe's length or 10 s more.
  EXPECT_LE(Duration, E.Start + Recipe.Seconds + 0.15);
  EXPECT_NEAR(P.Ctx->start_time / double(AV_TIME_BASE), E.Start, 0.1);

  const bool HasVideo = E.Video != AV_CODEC_ID_NONE;
  ASSERT_EQ(P.VideoStreams, HasVideo ? 1 : 0);
  ASSERT_EQ(P.AudioStreams, 1);
  if (HasVideo) {
    const AVCodecParameters* Par = P.Video->codecpar;
    EXPECT_EQ(Par->codec_id, E.Video);
    EXPECT_EQ(Par->width, Recipe.Width);
    EXPECT_EQ(Par->height, Recipe.Height);
    EXPECT_EQ(Par->format, AV_PIX_FMT_YUV420P);
    EXPECT_NEAR(av_q2d(P.Video->avg_frame_rate), 25.0, 0.01);
    EXPECT_NEAR(StartOf(P.Video), E.Start, 0.02);
    // EXPECT_NEAR fails whenever NaN is involved, so a kind without a matrix needs a check of its
    // own.
    if (std::isnan(E.MatrixAngle)) {
      EXPECT_TRUE(std::isnan(DisplayRotation(P.Video)));
    } else {
      EXPECT_NEAR(DisplayRotation(P.Video), E.MatrixAngle, 0.01);
    }
    if (E.BFrames) {
      EXPECT_GT(Par->video_delay, 0);
    }
  }
  const AVCodecParameters* APar = P.Audio->codecpar;
  EXPECT_EQ(APar->codec_id, E.Audio);
  EXPECT_EQ(APar->sample_rate, Recipe.SampleRate);
  EXPECT_EQ(APar->ch_layout.nb_channels, Recipe.Channels);
  EXPECT_NEAR(StartOf(P.Audio), E.Start, 0.05); // less the priming samples

  if (HasVideo) {
    // This uses up the packets of P.Ctx. ReadFixture below is given the path, not this context, so
    // it is not affected.
    const TPacketScan Scan = ScanVideoPackets(P.Ctx.get(), P.Video->index);
    EXPECT_EQ(Scan.Packets, Recipe.FrameCount());
    EXPECT_TRUE(Scan.FirstIsKey);
    EXPECT_GE(Scan.KeyFrames, 1);
    EXPECT_EQ(Scan.Reordered, E.BFrames);
    EXPECT_EQ(Scan.OpenGroups, E.OpenGroups);
  }

  const TFixtureReadBack R = ReadFixture(File);
  EXPECT_EQ(R.DecodeErrors, 0);
  if (HasVideo) {
    // Compares the numbers read out of the pictures, in order, so a lost, doubled or swapped
    // picture fails here even if the count is right.
    EXPECT_EQ(R.Frames, FrameRange(Recipe.FrameCount()));
    ASSERT_EQ(R.FrameTimes.size(), R.Frames.size());
    EXPECT_NEAR(R.FrameTimes.front(), E.Start, 0.02);
    for (size_t I = 1; I < R.FrameTimes.size(); ++I)
      EXPECT_NEAR(R.FrameTimes[I] - R.FrameTimes[I - 1], 0.04, 0.002) << "picture " << I;
    // Pictures are stored as drawn; the matrix only asks a player to turn them.
    EXPECT_EQ(R.Width, Recipe.Width);
    EXPECT_EQ(R.Height, Recipe.Height);
    // Every picture coded as the recipe says.
    EXPECT_EQ(R.Coding, std::string(R.Frames.size(), Recipe.Interlaced ? 't' : 'p'));
  } else {
    EXPECT_TRUE(R.Frames.empty());
  }
  EXPECT_EQ(R.SampleRate, Recipe.SampleRate);
  EXPECT_EQ(R.Channels, Recipe.Channels);
  // Lossy codecs add priming and padding samples, so the length is compared within 3 percent.
  EXPECT_NEAR(double(R.AudioSamples), double(Recipe.SampleCount()), 0.03 * Recipe.SampleCount());
  EXPECT_NEAR(R.ToneHz, Recipe.ToneHz, 0.01 * Recipe.ToneHz);
}

// The returned name becomes part of the test's name, so it must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, FixtureKinds, ::testing::ValuesIn(KindExpectations),
                         [](const auto& Info) { return FixtureKindName(Info.param.Kind); });

// ---------------------------------------------------------------------------
// Parameters of the writer

struct TRecipeCase {
  const char* Name;
  TFixtureRecipe Recipe;
  AVCodecID Video;
  // A range, since an encoder may insert key frames of its own. Equal bounds demand an exact
  // count, and both are 0 without video.
  int MinKeyFrames, MaxKeyFrames;
  bool Reordered;
};

void PrintTo(const TRecipeCase& C, std::ostream* Out)
{
  *Out << C.Name;
}

// Sets only the names; size, rate, length and the rest keep the defaults of TFixtureRecipe until
// the caller changes them. An empty encoder name leaves that stream out of the file.
TFixtureRecipe Custom(std::string Format, std::string Extension, std::string VideoEncoder, std::string AudioEncoder)
{
  TFixtureRecipe S;
  S.Name = "custom";
  S.Format = std::move(Format);
  S.Extension = std::move(Extension);
  S.VideoEncoder = std::move(VideoEncoder);
  S.AudioEncoder = std::move(AudioEncoder);
  return S;
}

// GoogleTest calls this while registering the tests, before any test body has run
// LoadTestLibraries, so the cases must be plain data that needs no loaded library.
std::vector<TRecipeCase> RecipeCases()
{
  std::vector<TRecipeCase> Cases;
  {
    TFixtureRecipe S = Custom("matroska", "mkv", "libx264", "");
    S.VideoOptions = {{"preset", "ultrafast"}};
    S.Width = 176;
    S.Height = 144;
    // 30000/1001 is about 29.97 pictures a second. One second with a GOP of 10 puts key frames at
    // pictures 0, 10 and 20, hence exactly 3.
    S.FrameRate = {30000, 1001};
    S.Seconds = 1.0;
    S.Gop = 10;
    Cases.push_back({"H264NtscRateGop10", S, AV_CODEC_ID_H264, 3, 3, false});
  }
  {
    TFixtureRecipe S = Custom("mp4", "mp4", "mpeg4", "aac");
    S.Width = 128;
    S.Height = 96;
    S.Seconds = 0.8;
    // 0.8 s at 25 pictures a second are 20 pictures, which a GOP of 5 splits into at least 4
    // groups.
    S.Gop = 5;
    S.BFrames = 2;
    S.SampleRate = 22050;
    S.Channels = 1;
    // This encoder may start a GOP early to end a run of B-frames.
    Cases.push_back({"Mpeg4BFramesGop5Mono", S, AV_CODEC_ID_MPEG4, 4, 10, true});
  }
  {
    // An encoder without yuv420p: pictures are converted for it, and read
    // back through the scaler.
    TFixtureRecipe S = Custom("avi", "avi", "png", "pcm_s16le");
    S.Width = 96;
    S.Height = 72;
    S.Seconds = 0.4;
    // PNG codes each picture on its own, so all 10 pictures of the 0.4 s are key frames.
    Cases.push_back({"PngInAviWithPcm", S, AV_CODEC_ID_PNG, 10, 10, false});
  }
  {
    TFixtureRecipe S = Custom("webm", "webm", "libvpx", "libvorbis");
    S.VideoOptions = {{"deadline", "realtime"}, {"cpu-used", "8"}};
    S.Width = 128;
    S.Height = 96;
    S.Seconds = 0.6;
    // 0.6 s at 25 pictures a second are 15 pictures, with key frames at 0, 6 and 12.
    S.Gop = 6;
    S.StartSeconds = 3.0;
    S.SampleRate = 44100;
    Cases.push_back({"Vp8VorbisStartingAt3s", S, AV_CODEC_ID_VP8, 3, 3, false});
  }
  {
    TFixtureRecipe S = Custom("wav", "wav", "", "pcm_s16le");
    S.Seconds = 1.5;
    S.SampleRate = 22050;
    S.Channels = 1;
    S.ToneHz = 1000.0;
    Cases.push_back({"WavMono1kHz", S, AV_CODEC_ID_NONE, 0, 0, false});
  }
  return Cases;
}

class FixtureRecipes : public ::testing::TestWithParam<TRecipeCase> {};

TEST_P(FixtureRecipes, HonourSizeRateLengthGopAndStart)
{
  const TRecipeCase& C = GetParam();
  const TFixtureRecipe& Recipe = C.Recipe;
  LoadTestLibraries(EncoderLibs);
  TWatchdog Guard(MediaLimit, C.Name);
  TFixtureFolder Folder;
  // The space in the file name puts such a path through the writer, the probe and the reader.
  const fs::path File = Folder.Write(Recipe, "custom file." + Recipe.Extension);
  ASSERT_TRUE(fs::is_regular_file(File));

  TProbe P = Probe(File);
  ASSERT_TRUE(P.Ctx);
  const bool HasVideo = C.Video != AV_CODEC_ID_NONE;
  ASSERT_EQ(P.VideoStreams, HasVideo ? 1 : 0);
  ASSERT_EQ(P.AudioStreams, Recipe.AudioEncoder.empty() ? 0 : 1);
  if (HasVideo) {
    EXPECT_EQ(P.Video->codecpar->codec_id, C.Video);
    EXPECT_EQ(P.Video->codecpar->width, Recipe.Width);
    EXPECT_EQ(P.Video->codecpar->height, Recipe.Height);
    EXPECT_NEAR(av_q2d(P.Video->avg_frame_rate), av_q2d(Recipe.FrameRate), 0.01);
    EXPECT_NEAR(StartOf(P.Video), Recipe.StartSeconds, 0.02);
  }
  if (P.Audio) {
    EXPECT_EQ(P.Audio->codecpar->sample_rate, Recipe.SampleRate);
    EXPECT_EQ(P.Audio->codecpar->ch_layout.nb_channels, Recipe.Channels);
    // A WAV file has no timestamps to start from.
    if (Recipe.Format != "wav") {
      EXPECT_NEAR(StartOf(P.Audio), Recipe.StartSeconds, 0.05);
    } else {
      EXPECT_EQ(P.Audio->start_time, AV_NOPTS_VALUE);
    }
  }
  if (HasVideo) {
    const TPacketScan Scan = ScanVideoPackets(P.Ctx.get(), P.Video->index);
    EXPECT_EQ(Scan.Packets, Recipe.FrameCount());
    EXPECT_GE(Scan.KeyFrames, C.MinKeyFrames);
    EXPECT_LE(Scan.KeyFrames, C.MaxKeyFrames);
    EXPECT_EQ(Scan.Reordered, C.Reordered);
  }

  const TFixtureReadBack R = ReadFixture(File);
  EXPECT_EQ(R.DecodeErrors, 0);
  EXPECT_EQ(R.Frames, HasVideo ? FrameRange(Recipe.FrameCount()) : std::vector<int>{});
  if (HasVideo) {
    EXPECT_NEAR(R.FrameTimes.front(), Recipe.StartSeconds, 0.02);
    EXPECT_EQ(R.Width, Recipe.Width);
    EXPECT_EQ(R.Height, Recipe.Height);
  }
  if (P.Audio) {
    EXPECT_EQ(R.Channels, Recipe.Channels);
    // Looser than for the ready-made kinds, because codec padding weighs more in short clips: 0.6
    // s at 44100 Hz are 26460 samples, and 5 percent of that allows 1323.
    EXPECT_NEAR(double(R.AudioSamples), double(Recipe.SampleCount()), 0.05 * Recipe.SampleCount());
    EXPECT_NEAR(R.ToneHz, Recipe.ToneHz, 0.01 * Recipe.ToneHz);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FixtureRecipes, ::testing::ValuesIn(RecipeCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// PCM needs no codec delay or padding, so its length is exact.
TEST(MediaFixture, PcmSoundHasExactlyTheRequestedSamples)
{
  LoadTestLibraries(EncoderLibs);
  TWatchdog Guard(MediaLimit, "pcm");
  TFixtureRecipe S = Custom("wav", "wav", "", "pcm_s16le");
  S.Seconds = 1.25;
  S.SampleRate = 8000;
  TFixtureFolder Folder;
  const TFixtureReadBack R = ReadFixture(Folder.Write(S));
  // 1.25 s * 8000 Hz. The sound has two channels, so samples are counted per channel, not summed
  // over both.
  EXPECT_EQ(R.AudioSamples, 10000);
  EXPECT_EQ(R.Channels, 2);
  EXPECT_TRUE(R.Frames.empty());
}

// ---------------------------------------------------------------------------
// Folder and failures

TEST(MediaFixture, FolderRemovesItsFilesAtTheEnd)
{
  LoadTestLibraries(EncoderLibs);
  TWatchdog Guard(MediaLimit, "folder");
  // Declared outside the inner block so that the paths outlive the folder object and can be
  // checked after its destructor has run.
  fs::path Dir, File;
  {
    TFixtureFolder Folder;
    Dir = Folder.Path();
    File = Folder.Write(TFixtureKind::Mp3Audio);
    EXPECT_EQ(File.parent_path(), Dir);
    EXPECT_TRUE(fs::is_regular_file(File));
  }
  EXPECT_FALSE(fs::exists(File));
  EXPECT_FALSE(fs::exists(Dir));
}

struct TFailureCase {
  const char* Name;
  // Breaks one thing in a recipe that is otherwise valid, so the error can be traced to that
  // change.
  std::function<void(TFixtureRecipe&)> Change;
  const char* Message; // part of the error text
};

TEST(MediaFixture, WriterFailsWithTheReason)
{
  LoadTestLibraries(EncoderLibs);
  TWatchdog Guard(MediaLimit, "failures");
  // The aac case names an encoder that exists but makes sound, and it must be refused like an
  // unknown one. Opus has no 44100 Hz mode, which makes it fit for the sample rate case.
  const TFailureCase Cases[] = {
      {"unknown video encoder", [](TFixtureRecipe& S) { S.VideoEncoder = "no-such-encoder"; },
       "no encoder no-such-encoder"},
      {"audio encoder as video", [](TFixtureRecipe& S) { S.VideoEncoder = "aac"; }, "no encoder aac"},
      {"unknown audio encoder", [](TFixtureRecipe& S) { S.AudioEncoder = "no-such-audio"; }, "no encoder no-such-audio"},
      {"unknown format", [](TFixtureRecipe& S) { S.Format = "no-such-format"; }, "no output format no-such-format"},
      {"misspelt encoder option", [](TFixtureRecipe& S) { S.VideoOptions.push_back({"presett", "fast"}); },
       "does not take option presett"},
      {"misspelt format option", [](TFixtureRecipe& S) { S.FormatOptions.push_back({"movflagz", "faststart"}); },
       "does not take option movflagz"},
      {"sample rate the encoder refuses", [](TFixtureRecipe& S) { S.AudioEncoder = "libopus"; S.SampleRate = 44100; },
       "does not take 44100 Hz"},
      {"no stream at all", [](TFixtureRecipe& S) { S.VideoEncoder.clear(); S.AudioEncoder.clear(); },
       "needs a video or an audio encoder"},
  };
  TFixtureFolder Folder;
  for (auto& C : Cases) {
    // A fresh recipe for each case, so that one change does not carry over into the next.
    TFixtureRecipe S = FixtureRecipe(TFixtureKind::H264AacMp4);
    C.Change(S);
    // Only std::runtime_error counts as the expected failure; another exception type leaves the
    // loop and fails the whole test.
    try {
      WriteFixture(S, Folder / "failed.mp4");
      ADD_FAILURE() << C.Name << ": no exception";
    } catch (const std::runtime_error& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.Name << ": " << E.what();
    }
  }
}

TEST(MediaFixture, WriterAndReaderNeedTheLibraries)
{
  TFixtureFolder Folder;
  // LoadTestLibraries is left out here on purpose. The test expects that nothing has loaded the
  // libraries earlier in the same process.
  EXPECT_THROW(WriteFixture(FixtureRecipe(TFixtureKind::Mp3Audio), Folder / "a.mp3"), std::runtime_error);
  EXPECT_THROW(ReadFixture(Folder / "a.mp3"), std::runtime_error);
}

TEST(MediaFixture, ReaderRefusesWhatIsNoMedia)
{
  LoadTestLibraries(EncoderLibs);
  TWatchdog Guard(MediaLimit, "no media");
  TFixtureFolder Folder;
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ReadFixture opens it. The mp4 extension alone must not make it pass for media.
  std::ofstream(Folder / "text.mp4") << "this is not a media file\n";
  EXPECT_THROW(ReadFixture(Folder / "text.mp4"), std::runtime_error);
  EXPECT_THROW(ReadFixture(Folder / "missing.mp4"), std::runtime_error);
}

} // namespace

// The player's self-contained pieces: picture geometry, texture formats,
// the visualisation's pixel work, the two filter graphs and the option table.
#include "FFApi.h"
#include "OptCommon.h"
#include "PlayerDisplay.h"
#include "PlayerFilters.h"
#include "PlayerOptions.h"
#include "PlayerVisual.h"
#include "TestLibraries.h"
#include "TestMedia.h"

#include <gtest/gtest.h>
#include <libswscale/swscale.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

namespace {

// --- Geometry ---------------------------------------------------------------

struct TRectCase {
  // Becomes the last part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique among the cases and hold only letters, digits and underscores.
  const char* Name;
  int DisplayWidth, DisplayHeight, PictureWidth, PictureHeight;
  // Shape of one pixel. A numerator of 0 means unknown and is treated as 1:1.
  AVRational Sar;
  // 0 takes the shape from the picture and Sar; a positive value replaces both.
  double Aspect;
  SDL_Rect Expected;
};

// Serves the parameterised cases and also a plain TEST_F further down. That one must not call
// GetParam(), because it runs without a parameter.
class TDisplayRect : public ::testing::TestWithParam<TRectCase> {
protected:
  void SetUp() override { LoadTestLibraries(DecoderLibs); }
};

TEST_P(TDisplayRect, PlacesThePicture)
{
  const TRectCase& C = GetParam();
  const SDL_Rect R =
      CalculateDisplayRect(0, 0, C.DisplayWidth, C.DisplayHeight, C.PictureWidth, C.PictureHeight, C.Sar, C.Aspect);
  EXPECT_EQ(R.x, C.Expected.x);
  EXPECT_EQ(R.y, C.Expected.y);
  EXPECT_EQ(R.w, C.Expected.w);
  EXPECT_EQ(R.h, C.Expected.h);
}

// The largest rectangle of the right shape is fitted and then centred. 1920x1080 at the full
// height of 480 would be 853 wide, so the width of 640 decides: 640 * 9 / 16 = 360 high, with (480
// - 360) / 2 = 60 above. For the anamorphic case 720 / 480 * 32 / 27 is also 16:9, hence the same
// rectangle. On the 1x1 display the height would come to 0.56, and the expected 1 shows that a
// side never shrinks to nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TDisplayRect,
    ::testing::Values(TRectCase{"FullHdInVga", 640, 480, 1920, 1080, {1, 1}, 0, {0, 60, 640, 360}},
                      TRectCase{"ForcedTwoToOne", 640, 480, 1920, 1080, {1, 1}, 2.0, {0, 80, 640, 320}},
                      TRectCase{"PillarBox", 640, 480, 320, 480, {1, 1}, 0, {160, 0, 320, 480}},
                      TRectCase{"AnamorphicSar", 640, 480, 720, 480, {32, 27}, 0, {0, 60, 640, 360}},
                      TRectCase{"UnknownSarIsSquare", 640, 480, 320, 240, {0, 1}, 0, {0, 0, 640, 480}},
                      TRectCase{"FillsWithPanelAspect", 640, 480, 1920, 1080, {1, 1}, 640.0 / 480, {0, 0, 640, 480}},
                      TRectCase{"TinyDisplayKeepsOnePixel", 1, 1, 1920, 1080, {1, 1}, 0, {0, 0, 1, 1}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A negative setting means "fill the panel" and turns into the panel's own ratio; 0 and positive
// values pass through unchanged.
TEST(PlayerDisplay, DisplayAspectFillsOnlyBelowZero)
{
  EXPECT_DOUBLE_EQ(DisplayAspect(-1, 640, 480), 640.0 / 480);
  EXPECT_DOUBLE_EQ(DisplayAspect(0, 640, 480), 0.0);
  EXPECT_DOUBLE_EQ(DisplayAspect(2.0, 640, 480), 2.0);
  // A panel without a size gives 0 rather than the NaN of 0.0 / 0, and CalculateDisplayRect reads
  // 0 as the picture's own shape.
  EXPECT_DOUBLE_EQ(DisplayAspect(-1, 0, 0), 0.0);
}

// A screen size of 0 leaves that side unbounded. With both at 0 the picture's size is used; with
// only the height set to 480, the width follows as 480 * 320 / 240 = 640.
TEST_F(TDisplayRect, DefaultWindowSizeFollowsScreenSize)
{
  int W = 0, H = 0;
  DefaultWindowSize(0, 0, 320, 240, {1, 1}, W, H);
  EXPECT_EQ(W, 320);
  EXPECT_EQ(H, 240);
  DefaultWindowSize(0, 480, 320, 240, {1, 1}, W, H);
  EXPECT_EQ(W, 640);
  EXPECT_EQ(H, 480);
}

// FFmpeg names the RGB formats by byte order in memory and SDL by position in a packed integer, so
// on a little-endian machine BGRA pairs with ARGB8888. BGRA is the one row here that carries
// alpha, and so the one that blends. Formats without a matching texture give UNKNOWN.
TEST(PlayerDisplay, TextureFormatTable)
{
  struct {
    int Format;
    uint32_t Texture;
    SDL_BlendMode Blend;
  } Cases[] = {
      {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV, SDL_BLENDMODE_NONE},
      {AV_PIX_FMT_BGRA, SDL_PIXELFORMAT_ARGB8888, SDL_BLENDMODE_BLEND},
      {AV_PIX_FMT_RGB0, SDL_PIXELFORMAT_BGR888, SDL_BLENDMODE_NONE},
      {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY, SDL_BLENDMODE_NONE},
      {AV_PIX_FMT_GRAY8, SDL_PIXELFORMAT_UNKNOWN, SDL_BLENDMODE_NONE},
      {AV_PIX_FMT_NONE, SDL_PIXELFORMAT_UNKNOWN, SDL_BLENDMODE_NONE},
  };
  for (const auto& C : Cases) {
    const TTextureFormat T = TextureFormatOf(C.Format);
    EXPECT_EQ(T.TextureFormat, C.Texture) << C.Format;
    EXPECT_EQ(T.Blend, C.Blend) << C.Format;
  }
  // The result keeps the renderer's order, leaves out NV12, which has no counterpart in the table,
  // and ends with AV_PIX_FMT_NONE as the terminator.
  const uint32_t Renderer[] = {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_NV12, SDL_PIXELFORMAT_IYUV};
  EXPECT_EQ(RendererPixelFormats(Renderer, 3), (std::vector<int>{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE}));
}

TEST(PlayerDisplay, PicturesTheRendererCannotTakeAreScaledIntoTheWindowsFormat)
{
  // A renderer without YUV textures (the software one) still gets YUV420P
  // from the graph, first; one with them keeps its own order.
  const uint32_t Software[] = {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_RGB888};
  EXPECT_EQ(DisplayPixelFormats(Software, 2),
            (std::vector<int>{AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR0, AV_PIX_FMT_NONE}));
  const uint32_t Accelerated[] = {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_IYUV};
  EXPECT_EQ(DisplayPixelFormats(Accelerated, 2),
            (std::vector<int>{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE}));
  EXPECT_FALSE(RendererTakes(Software, 2, SDL_PIXELFORMAT_IYUV));
  EXPECT_TRUE(RendererTakes(Accelerated, 2, SDL_PIXELFORMAT_IYUV));
  // UNKNOWN is what TextureFormatOf gives for an unmatched format, so it must not count as
  // something the renderer takes.
  EXPECT_FALSE(RendererTakes(Accelerated, 2, SDL_PIXELFORMAT_UNKNOWN));

  // An RGB window format is used as it stands, paired with the pixel format of the same memory
  // layout. SDL's RGB888 fills 32 bits with an unused top byte, which is why BGRA fits it. Unknown
  // and YUV window formats fall back to ARGB8888.
  struct {
    uint32_t Window, Texture;
    AVPixelFormat Format;
  } Cases[] = {
      {SDL_PIXELFORMAT_RGB888, SDL_PIXELFORMAT_RGB888, AV_PIX_FMT_BGRA},
      {SDL_PIXELFORMAT_RGB565, SDL_PIXELFORMAT_RGB565, AV_PIX_FMT_RGB565LE},
      {SDL_PIXELFORMAT_BGR888, SDL_PIXELFORMAT_BGR888, AV_PIX_FMT_RGB0},
      {SDL_PIXELFORMAT_UNKNOWN, SDL_PIXELFORMAT_ARGB8888, AV_PIX_FMT_BGRA},
      {SDL_PIXELFORMAT_IYUV, SDL_PIXELFORMAT_ARGB8888, AV_PIX_FMT_BGRA},
  };
  for (const auto& C : Cases) {
    const TConvertedTexture T = ConvertedTexture(C.Window);
    EXPECT_EQ(T.TextureFormat, C.Texture) << C.Window;
    EXPECT_EQ(T.Format, C.Format) << C.Window;
  }

  // Scaled down to the rectangle, never up.
  struct {
    // Each side is the smaller of picture and rectangle, taken separately: 1920x1080 shown in
    // 1920x540 keeps its width and halves only its height.
    int PictureW, PictureH;
    SDL_Rect Rect;
    int W, H;
  } Sizes[] = {
      {1920, 1080, {0, 60, 640, 360}, 640, 360},
      {320, 240, {0, 0, 640, 480}, 320, 240},
      {1920, 1080, {0, 0, 1920, 540}, 1920, 540},
      {1918, 1080, {1, 0, 1918, 1080}, 1918, 1080},
  };
  for (const auto& S : Sizes) {
    int W = 0, H = 0;
    ConvertedSize(S.PictureW, S.PictureH, S.Rect, W, H);
    EXPECT_EQ(W, S.W);
    EXPECT_EQ(H, S.H);
  }
}

TEST(PlayerDisplay, ScalerColoursFollowTheConversionModes)
{
  // Full range wins over the colour space: the first row is tagged BT.709 but expects the BT.601
  // coefficients, matching SDL's JPEG mode, which is BT.601 at full range. These rows must agree
  // with YuvConversionModes below, or the same picture would change colour depending on whether it
  // is scaled or uploaded directly.
  struct {
    AVColorRange Range;
    AVColorSpace Space;
    int ColourSpace;
    bool Full;
  } Cases[] = {
      {AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, SWS_CS_ITU601, true},
      {AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, SWS_CS_ITU709, false},
      {AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, SWS_CS_ITU601, false},
      {AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, SWS_CS_ITU601, false},
  };
  for (const auto& C : Cases) {
    // Both outputs start with values the case does not expect, so a function that leaves one unset
    // fails.
    int ColourSpace = -1;
    bool Full = !C.Full;
    ScalerColourDetails(C.Range, C.Space, ColourSpace, Full);
    EXPECT_EQ(ColourSpace, C.ColourSpace) << C.Range << " " << C.Space;
    EXPECT_EQ(Full, C.Full) << C.Range << " " << C.Space;
  }
}

TEST(PlayerDisplay, YuvConversionModes)
{
  EXPECT_EQ(YuvConversionModeOf(AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709), SDL_YUV_CONVERSION_JPEG);
  EXPECT_EQ(YuvConversionModeOf(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709), SDL_YUV_CONVERSION_BT709);
  EXPECT_EQ(YuvConversionModeOf(AV_PIX_FMT_UYVY422, AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M), SDL_YUV_CONVERSION_BT601);
  // Untagged HD pictures are not converted on the way: shown as BT.601, as
  // the conversion read them.
  EXPECT_EQ(YuvConversionModeOf(AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED),
            SDL_YUV_CONVERSION_BT601);
  // An RGB picture needs no YUV conversion, so its range and colour space tags are ignored.
  EXPECT_EQ(YuvConversionModeOf(AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709), SDL_YUV_CONVERSION_AUTOMATIC);
}

// --- Visualisation ----------------------------------------------------------

std::vector<int16_t> ToneRing(int Channels, double Period, double Amplitude = 20000)
{
  // Samples are interleaved and Period counts samples per channel. The first channel has the full
  // amplitude and any other has half, which lets the tests tell channels apart.
  std::vector<int16_t> Ring(VisualRingSize);
  for (int I = 0; I < VisualRingSize / Channels; ++I)
    for (int Ch = 0; Ch < Channels; ++Ch)
      Ring[I * Channels + Ch] = static_cast<int16_t>(Amplitude * std::sin(2 * M_PI * I / Period) * (Ch ? 0.5 : 1));
  return Ring;
}

TEST(PlayerVisual, StartIndexWrapsAndKeepsAtLeastTheSamplesUsed)
{
  // Indices count single samples, not frames. The start lies two widths of 100 frames back, and
  // with 2 channels that is 400 samples: 1000 - 400 = 600.
  EXPECT_EQ(VisualStartIndex(1000, 2, 100, 0, 0), RingIndex(1000 - 200 * 2));
  // A late callback cannot move the start past the newest samples.
  EXPECT_EQ(VisualStartIndex(1000, 2, 100, 0, 1000000), RingIndex(1000 - 100 * 2));
  // 10 - 200 is -190, which has to wrap round to the end of the ring instead of indexing in front
  // of it.
  EXPECT_EQ(VisualStartIndex(10, 1, 100, 0, 0), VisualRingSize - 190);
}

TEST(PlayerVisual, WaveTriggerStandsStillOnASteadyTone)
{
  // The two start positions are 37 samples apart on a tone with a period of 100. The triggers may
  // differ, but only by whole periods, so the drawn wave does not drift sideways.
  const auto Ring = ToneRing(1, 100);
  const int A = FindWaveTrigger(Ring.data(), 50000, 1);
  const int B = FindWaveTrigger(Ring.data(), 50037, 1);
  // In C++ the remainder of a negative number is negative; adding 100 before the second % brings
  // both phases into 0 to 99.
  EXPECT_EQ((A % 100 + 100) % 100, (B % 100 + 100) % 100);
}

TEST(PlayerVisual, WavesDrawOneBarPerColumnAndChannelAndSeparators)
{
  const auto Ring = ToneRing(2, 64);
  int Bars = 0, Lines = 0, MaxUp = 0;
  // The area starts at (10, 20) and measures 100x200. Two channels share its height, so each gets
  // 100 rows and the separator falls at 20 + 100 = 120.
  DrawWaves(
      Ring.data(), 0, 2, 10, 20, 100, 200,
      [&](int X, int Y, int W, int H) {
        ++Bars;
        EXPECT_GE(X, 10);
        EXPECT_LT(X, 110);
        EXPECT_EQ(W, 1);
        EXPECT_GE(Y, 20);
        EXPECT_LE(Y + H, 220);
        // The louder first channel sets this maximum; bars of the second reach only about half of
        // it.
        MaxUp = std::max(MaxUp, H);
      },
      [&](int X, int Y, int W, int H) {
        ++Lines;
        EXPECT_EQ(X, 10);
        EXPECT_EQ(Y, 120);
        EXPECT_EQ(W, 100);
        EXPECT_EQ(H, 1);
      });
  // 100 columns times 2 channels.
  EXPECT_EQ(Bars, 200);
  EXPECT_EQ(Lines, 1);
  // Channel height 100, 9/20 of it for full scale.
  EXPECT_NEAR(MaxUp, 20000 * 45 / 32768, 1);
}

// The result is the smallest power of two that holds twice the height, since a real transform of N
// points gives N / 2 usable bins. 240 needs 480 and gets 512, which is 9 bits; 257 needs 514 and
// so moves up to 1024, 10 bits.
TEST(PlayerVisual, SpectrumBits)
{
  EXPECT_EQ(SpectrumBits(1), 1);
  EXPECT_EQ(SpectrumBits(240), 9);
  EXPECT_EQ(SpectrumBits(256), 9);
  EXPECT_EQ(SpectrumBits(257), 10);
}

class TSpectrumTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(DecoderLibs); }
};

// Red shows the first channel, green the second and blue their mean. With mono input the single
// channel fills both, so every pixel must have equal red and green.
TEST_F(TSpectrumTest, MonoFillsRedAndGreenAlikeWithThePeakAtTheTone)
{
  const int Height = 128;
  const int Bits = SpectrumBits(Height); // 256-point transform, 128 bins
  TSpectrum S;
  ASSERT_TRUE(SpectrumPrepare(S.Refs(), Bits));
  // A period of 16 samples: bin 256 / 16 = 16.
  const auto Ring = ToneRing(1, 16);
  std::vector<uint32_t> Column(Height);
  // The buffer is one pixel wide, so the pitch is the size of one pixel and each row lands in the
  // next element of Column.
  SpectrumColumn(S.Refs(), Ring.data(), 1000, 1, reinterpret_cast<uint8_t*>(Column.data()), sizeof(uint32_t), Height);
  int PeakRow = -1;
  uint32_t Peak = 0;
  for (int Y = 0; Y < Height; ++Y) {
    const uint32_t P = Column[Y];
    const uint32_t R = (P >> 16) & 0xFF, G = (P >> 8) & 0xFF, B = P & 0xFF;
    EXPECT_EQ(R, G) << Y;
    EXPECT_EQ(B, (R + G) / 2) << Y;
    if (R > Peak) {
      Peak = R;
      PeakRow = Y;
    }
  }
  // Low frequencies are at the bottom: bin 0 is the last row, so bin 16 is row 127 - 16 = 111.
  EXPECT_EQ(PeakRow, Height - 1 - 16);
  EXPECT_GT(Peak, 100u);
}

TEST_F(TSpectrumTest, StereoSeparatesTheChannels)
{
  TSpectrum S;
  ASSERT_TRUE(SpectrumPrepare(S.Refs(), SpectrumBits(64)));
  const auto Ring = ToneRing(2, 16);
  std::vector<uint32_t> Column(64);
  SpectrumColumn(S.Refs(), Ring.data(), 0, 2, reinterpret_cast<uint8_t*>(Column.data()), sizeof(uint32_t), 64);
  // A height of 64 gives a 128-point transform, so a period of 16 samples peaks in bin 128 / 16 =
  // 8, counted up from the last row.
  const uint32_t P = Column[64 - 1 - 8];
  EXPECT_GT((P >> 16) & 0xFF, (P >> 8) & 0xFF); // the right channel is half as loud
}

// --- Filter graphs ----------------------------------------------------------

class TPlayerFilters : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(DecoderLibs);
    Context = std::make_unique<TTestFormatContext>();
    St = Context->AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
    St->time_base = AVRational{1, 25};
  }

  TFramePtr Picture(int Width, int Height)
  {
    // Width, height and format must be set before av_frame_get_buffer, which works out the plane
    // sizes from them.
    TFramePtr F(ff::av_frame_alloc());
    F->width = Width;
    F->height = Height;
    F->format = AV_PIX_FMT_YUV420P;
    EXPECT_GE(ff::av_frame_get_buffer(F.get(), 0), 0);
    // Flat grey: luma 100 and neutral chroma 128. The chroma planes of YUV420P have half the rows,
    // rounded up for odd heights.
    for (int P = 0; P < 3; ++P)
      std::memset(F->data[P], P ? 128 : 100, static_cast<size_t>(F->linesize[P]) * (P ? (Height + 1) / 2 : Height));
    return F;
  }

  // Filters the picture once; the size that comes out.
  std::pair<int, int> Run(TVideoFilterParams& P, bool& HasCrop)
  {
    TFilterGraphPtr Graph(ff::avfilter_graph_alloc());
    AVFilterContext *Src = nullptr, *Sink = nullptr;
    EXPECT_EQ(ConfigureVideoFilters(Graph.get(), P, Src, Sink), 0);
    HasCrop = ff::avfilter_graph_get_filter(Graph.get(), "ffplay_crop") != nullptr;
    // av_buffersrc_add_frame takes over the reference it is given and empties that frame. Passing
    // a clone keeps P.Frame usable, so a test can call Run again with the same parameters.
    TFramePtr In(ff::av_frame_clone(P.Frame));
    EXPECT_GE(ff::av_buffersrc_add_frame(Src, In.get()), 0);
    TFramePtr Out(ff::av_frame_alloc());
    EXPECT_GE(ff::av_buffersink_get_frame_flags(Sink, Out.get(), 0), 0);
    return {Out->width, Out->height};
  }

  std::unique_ptr<TTestFormatContext> Context;
  // Owned by Context; it must not be used after Context is gone.
  AVStream* St = nullptr;
};

// With true, sws_flags is written under the name flags, which the scale filter expects; with false
// the keys stay as they are. Entries are joined by colons with none at the end, and an empty
// dictionary gives an empty text.
TEST_F(TPlayerFilters, OptionTextsDropOnlyTheLastSeparator)
{
  TDictionary D;
  EXPECT_EQ(FilterOptionText(D.Get(), true), "");
  D.Set("sws_flags", "bicubic");
  D.Set("threads", "2");
  EXPECT_EQ(FilterOptionText(D.Get(), true), "flags=bicubic:threads=2");
  EXPECT_EQ(FilterOptionText(D.Get(), false), "sws_flags=bicubic:threads=2");
  // No fixed text limit.
  TDictionary Long;
  Long.Set("k", std::string(2000, 'v'));
  // "k=" and 2000 characters, without a trailing separator.
  EXPECT_EQ(FilterOptionText(Long.Get(), false).size(), 2002u);
}

// The crop needs both conditions: 640 is a multiple of 16 and loses 2 columns under the software
// renderer, while 642 leaves a remainder of 2 and stays whole. The height is untouched either way.
TEST_F(TPlayerFilters, SoftwareRendererCropsSixteenAlignedWidthsOnly)
{
  for (const auto& [Width, Software, Crop] :
       std::vector<std::tuple<int, bool, bool>>{{640, true, true}, {642, true, false}, {640, false, false}}) {
    TFramePtr F = Picture(Width, 240);
    TVideoFilterParams P;
    P.Frame = F.get();
    P.Stream = St;
    P.SoftwareRenderer = Software;
    bool HasCrop = false;
    const auto [W, H] = Run(P, HasCrop);
    EXPECT_EQ(HasCrop, Crop) << Width;
    EXPECT_EQ(W, Crop ? Width - 2 : Width);
    EXPECT_EQ(H, 240);
  }
}

TEST_F(TPlayerFilters, RotationFromTheStreamMatrixUnlessDisabled)
{
  // The matrix is nine 32-bit integers. It is stored in the stream's codec parameters, which own
  // the memory, so the test does not free it.
  int32_t* Matrix = reinterpret_cast<int32_t*>(ff::av_packet_side_data_new(
      &St->codecpar->coded_side_data, &St->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX,
      9 * sizeof(int32_t), 0)->data);
  ff::av_display_rotation_set(Matrix, -90); // 90 degrees clockwise
  TFramePtr F = Picture(320, 240);
  TVideoFilterParams P;
  P.Frame = F.get();
  P.Stream = St;
  bool HasCrop = false;
  // A quarter turn swaps the sides. The second run uses the same frame and matrix, so AutoRotate
  // alone accounts for the different size.
  EXPECT_EQ(Run(P, HasCrop), std::make_pair(240, 320));
  P.AutoRotate = false;
  EXPECT_EQ(Run(P, HasCrop), std::make_pair(320, 240));
}

TEST_F(TPlayerFilters, ACustomChainThatDoesNotParseFails)
{
  TFramePtr F = Picture(320, 240);
  TVideoFilterParams P;
  P.Frame = F.get();
  P.Stream = St;
  P.FilterText = "nosuchfilter";
  TFilterGraphPtr Graph(ff::avfilter_graph_alloc());
  AVFilterContext *Src = nullptr, *Sink = nullptr;
  EXPECT_LT(ConfigureVideoFilters(Graph.get(), P, Src, Sink), 0);
  P.FilterText = "hflip";
  // A new graph, so nothing the failed attempt may have added to the first can take part in this
  // one.
  TFilterGraphPtr Graph2(ff::avfilter_graph_alloc());
  EXPECT_EQ(ConfigureVideoFilters(Graph2.get(), P, Src, Sink), 0);
}

TEST_F(TPlayerFilters, AudioGraphGivesSigned16InTheDeviceLayout)
{
  AVChannelLayout Mono = AV_CHANNEL_LAYOUT_MONO, Stereo = AV_CHANNEL_LAYOUT_STEREO;
  TAudioFilterParams P;
  P.SampleRate = 44100;
  P.SampleFormat = AV_SAMPLE_FMT_FLTP;
  // The parameters hold pointers to the layouts, so Mono and Stereo have to live until the last
  // ConfigureAudioFilters call.
  P.Layout = &Mono;
  P.ForceOutput = true;
  P.TargetLayout = &Stereo;
  P.TargetRate = 48000;
  // Starts empty: unlike the video function, which is handed an allocated graph, the audio one
  // creates the graph itself. The second call reuses this pointer, and Src and Sink are then those
  // of the new graph.
  TFilterGraphPtr Graph;
  AVFilterContext *Src = nullptr, *Sink = nullptr;
  ASSERT_EQ(ConfigureAudioFilters(Graph, P, Src, Sink), 0);
  EXPECT_EQ(ff::av_buffersink_get_format(Sink), AV_SAMPLE_FMT_S16);
  EXPECT_EQ(ff::av_buffersink_get_sample_rate(Sink), 48000);
  EXPECT_EQ(ff::av_buffersink_get_channels(Sink), 2);
  // Without forcing, the layout and rate pass through.
  P.ForceOutput = false;
  ASSERT_EQ(ConfigureAudioFilters(Graph, P, Src, Sink), 0);
  EXPECT_EQ(ff::av_buffersink_get_sample_rate(Sink), 44100);
  EXPECT_EQ(ff::av_buffersink_get_channels(Sink), 1);
}

// --- Options ----------------------------------------------------------------

class TPlayerOptionTable : public ::testing::Test {
protected:
  // The common options go into the table first and the player's are added to it. Report collects
  // the handlers' messages so that tests can compare their exact text.
  void SetUp() override
  {
    LoadTestLibraries(DecoderLibs);
    InitCommonOptions(Table);
    AddPlayerOptions(Table, Options);
    Context.Options = &Options;
    Options.Report = [this](const std::string& Text) { Reported.push_back(Text); };
  }

  // Takes the words without a program name in front. They are passed by value because ParseArgs
  // wants writable char pointers; these point into Words and are valid only until Parse returns.
  int Parse(std::vector<std::string> Words)
  {
    std::vector<char*> Args;
    for (auto& W : Words)
      Args.push_back(W.data());
    // Ends the list as in argv; it is not included in the count.
    Args.push_back(nullptr);
    return ParseArgs(&Context, static_cast<int>(Words.size()), Args.data(), Table.data(), nullptr);
  }

  std::vector<TCmdOption> Table;
  TPlayerOptions Options;
  TPlayerOptionContext Context;
  std::vector<std::string> Reported;
};

TEST_F(TPlayerOptionTable, ScreenSizes)
{
  EXPECT_EQ(Parse({"-y", "480"}), 0);
  EXPECT_EQ(*Options.ScreenHeight, 480);
  // Setting one side leaves the other at 0, the value DefaultWindowSize treats as unbounded.
  EXPECT_EQ(*Options.ScreenWidth, 0);
  EXPECT_LT(Parse({"-x", "0"}), 0);
  EXPECT_EQ(*Options.ScreenWidth, 0);
  // The fraction is cut off, not rounded, so 640.7 becomes 640.
  EXPECT_EQ(Parse({"-x", "640.7"}), 0);
  EXPECT_EQ(*Options.ScreenWidth, 640);
}

TEST_F(TPlayerOptionTable, ValuesAndReset)
{
  ASSERT_EQ(Parse({"-an", "-pause", "-ast", "9", "-ss", "1.5", "-noautorotate", "-acodec", "aac", "-infbuf"}), 0);
  EXPECT_EQ(Options.AudioDisable, 1);
  EXPECT_EQ(Options.StartPaused, 1);
  // Read after Parse has destroyed its words, so text options must keep a copy and not the
  // argument pointer.
  EXPECT_STREQ(Options.WantedStreamSpec[AVMEDIA_TYPE_AUDIO], "9");
  // Times are stored in microseconds: 1.5 s is 1500000.
  EXPECT_EQ(Options.StartTime, 1500000);
  // The "no" prefix switches off a flag that is otherwise on, as the value after ResetForOpen
  // shows.
  EXPECT_EQ(Options.AutoRotate, 0);
  EXPECT_STREQ(Options.AudioCodecName, "aac");
  EXPECT_EQ(Options.InfiniteBuffer, 1);
  Options.ResetForOpen();
  EXPECT_EQ(Options.AudioDisable, 0);
  EXPECT_EQ(Options.WantedStreamSpec[AVMEDIA_TYPE_AUDIO], nullptr);
  EXPECT_EQ(Options.AutoRotate, 1);
  // The default is -1, distinct from both 0 and 1, so an option that was never given can be told
  // from an explicit choice.
  EXPECT_EQ(Options.InfiniteBuffer, -1);
  EXPECT_EQ(Options.AudioCodecName, nullptr);
  EXPECT_EQ(Options.StartTime, 1500000); // cleared by the close, not the parse
}

// Each failure must give a negative result and exactly one message. Option names appear in it
// without the leading dash but with their specifier, as in 'c:x'.
TEST_F(TPlayerOptionTable, HandlerErrors)
{
  struct {
    std::vector<std::string> Words;
    const char* Text;
  } Cases[] = {
      {{"-f", "nosuchformat"}, "Unknown input format: nosuchformat"},
      {{"-codec", "h264"}, "No media specifier was specified in 'h264' in option 'codec'"},
      {{"-c:x", "h264"}, "Invalid media specifier 'x' in option 'c:x'"},
  };
  for (const auto& C : Cases) {
    // All cases share one fixture, so messages of the previous case have to go before the count is
    // checked.
    Reported.clear();
    EXPECT_LT(Parse(C.Words), 0) << C.Text;
    ASSERT_EQ(Reported.size(), 1u) << C.Text;
    EXPECT_EQ(Reported[0], C.Text);
  }
  EXPECT_EQ(Parse({"-c:v", "h264", "-f", "mpegts"}), 0);
  EXPECT_STREQ(Options.VideoCodecName, "h264");
  // Stops the test here on null, because the next line reads through the pointer.
  ASSERT_NE(Options.InputFormat, nullptr);
  EXPECT_STREQ(Options.InputFormat->name, "mpegts");
}

} // namespace

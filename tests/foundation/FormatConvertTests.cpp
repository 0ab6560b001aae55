/*
 * Drives TFormatConverter through its whole cycle and checks the pixels that come out. A depth is
 * chosen, ToRGB turns a YUV picture into the converter's RGB buffer and, on request, copies it to
 * the bitmap; BitmapToBuffer takes painted pixels back, and FromRGB converts the buffer to YUV
 * again. Synthetic pictures with known colours and a direct scaler run serve as references. Failed
 * calls are checked for their message and for the state they leave behind, and the bitmap class is
 * tested alone at the end.
 */
#include "FFApi.h"
#include "FormatConvert.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// The conversion cases need the scaler library loaded first; the depth and bitmap cases are plain
// tests and do without it.
class TFormatConvert : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

// A picture in one buffer from the libraries' allocator, with slack at the
// end as the libraries' frames have. Align 1 packs the rows; the reference
// conversion pads them as frames are padded.
struct TImage {
  AVPixelFormat Format;
  int Width, Height;
  // Owns the pixels. The plane pointers in Pic point into this block, so they are valid only as
  // long as the image lives.
  TAVText Buffer;
  TAVPicture Pic{};

  TImage(AVPixelFormat AFormat, int AWidth, int AHeight, int Align = 1)
      : Format(AFormat), Width(AWidth), Height(AHeight)
  {
    // The same alignment must be used here and in av_image_fill_arrays, otherwise the planes would
    // not fit the block that was measured.
    const int Size = ff::av_image_get_buffer_size(Format, Width, Height, Align);
    EXPECT_GT(Size, 0);
    Buffer.reset(static_cast<char*>(ff::av_mallocz(Size + 256)));
    ff::av_image_fill_arrays(Pic.data, Pic.linesize, reinterpret_cast<uint8_t*>(Buffer.get()), Format, Width, Height,
                             Align);
  }
  // X and Y count in the plane's own samples, so chroma callers pass halved coordinates. The row
  // is widened before the multiplication to keep the offset out of int arithmetic.
  uint8_t& At(int Plane, int X, int Y) { return Pic.data[Plane][static_cast<ptrdiff_t>(Y) * Pic.linesize[Plane] + X]; }
  uint8_t* Row(int Y) { return Pic.data[0] + static_cast<ptrdiff_t>(Y) * Pic.linesize[0]; }
};

// Test picture of 854 x 480: a grey ramp from black to white, and a red block
// in the lower right (BT.601 limited range).
constexpr int W = 854, H = 480;
// All four values are even, so the block covers whole chroma samples: columns 300 to 399 and rows
// 150 to 219 in the half-size planes.
constexpr int RedX = 600, RedY = 300, RedW = 200, RedH = 140;

TImage MakeSource()
{
  TImage Img(AV_PIX_FMT_YUV420P, W, H);
  // Luma runs from 16 at X = 0 to 16 + 853 * 219 / 853 = 235 at the right edge, the limited-range
  // black and white.
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X)
      Img.At(0, X, Y) = static_cast<uint8_t>(16 + X * 219 / (W - 1));
  for (int Y = 0; Y < H / 2; ++Y)
    for (int X = 0; X < W / 2; ++X) {
      // 128 in both chroma planes means no colour, which leaves the ramp grey.
      Img.At(1, X, Y) = 128;
      Img.At(2, X, Y) = 128;
    }
  // The red block is written after the ramp because it overwrites part of it; luma and chroma must
  // cover the same area or its edges would be tinted.
  for (int Y = RedY; Y < RedY + RedH; ++Y)
    for (int X = RedX; X < RedX + RedW; ++X)
      Img.At(0, X, Y) = 81;
  for (int Y = RedY / 2; Y < (RedY + RedH) / 2; ++Y)
    for (int X = RedX / 2; X < (RedX + RedW) / 2; ++X) {
      Img.At(1, X, Y) = 90;
      Img.At(2, X, Y) = 240;
    }
  return Img;
}

// The same conversion made directly with the scaler.
TImage ReferenceConversion(TImage& Src, AVPixelFormat Format, int Flags)
{
  // These rows are padded to 64 bytes, unlike those of the bitmap, so comparisons have to go row
  // by row over the pixel bytes alone.
  TImage Dst(Format, Src.Width, Src.Height, 64);
  // Source and target sizes are equal, so only the pixel format changes. Passing the converter's
  // own flags is what makes a byte-for-byte comparison possible.
  SwsContext* Ctx = ff::sws_getContext(Src.Width, Src.Height, Src.Format, Src.Width, Src.Height, Format, Flags,
                                       nullptr, nullptr, nullptr);
  EXPECT_NE(Ctx, nullptr);
  ff::sws_scale(Ctx, Src.Pic.data, Src.Pic.linesize, 0, Src.Height, Dst.Pic.data, Dst.Pic.linesize);
  ff::sws_freeContext(Ctx);
  return Dst;
}

bool Near(int A, int B, int Tolerance = 3) { return std::abs(A - B) <= Tolerance; }

} // namespace

// ---------------------------------------------------------------------------
// Depth selection

TEST(FormatConverter, StartsAt32Bits)
{
  TFormatConverter C;
  EXPECT_EQ(C.BitsPixel(), 32);
  EXPECT_EQ(C.PixelFormat(), AV_PIX_FMT_BGRA);
  EXPECT_EQ(C.BitmapFormat(), pf32bit);
  EXPECT_EQ(C.Bitmap().PixelFormat(), pf32bit);
  EXPECT_EQ(C.ScalerFlags(), 4);
  EXPECT_EQ(C.Picture(), nullptr);
  EXPECT_EQ(C.BufferSize(), 0);
}

TEST(FormatConverter, SetBitsPixelSelectsTheDepthRow)
{
  // Storage is the number of bits a pixel occupies, so 15 reports 16. The two depths can be told
  // apart only by their formats.
  const struct {
    int Requested;
    TPixelFormat Bitmap;
    int Storage;
    AVPixelFormat Format;
  } Cases[] = {
      {8, pf8bit, 8, AV_PIX_FMT_BGR8},         {15, pf15bit, 16, AV_PIX_FMT_BGR555LE},
      {16, pf16bit, 16, AV_PIX_FMT_BGR565LE},  {24, pf24bit, 24, AV_PIX_FMT_BGR24},
      {32, pf32bit, 32, AV_PIX_FMT_BGRA},      {15, pf15bit, 16, AV_PIX_FMT_BGR555LE},
      {16, pf16bit, 16, AV_PIX_FMT_BGR565LE}, // 15 then 16: the 16-bit row
  };
  // One converter runs through the whole table. After 15 the reported depth is already 16, so a
  // request for 16 must still be recognised as a change.
  TFormatConverter C;
  for (const auto& Row : Cases) {
    C.SetBitsPixel(Row.Requested);
    EXPECT_EQ(C.BitmapFormat(), Row.Bitmap) << Row.Requested;
    EXPECT_EQ(C.BitsPixel(), Row.Storage) << Row.Requested;
    EXPECT_EQ(C.PixelFormat(), Row.Format) << Row.Requested;
    EXPECT_EQ(C.Bitmap().PixelFormat(), Row.Bitmap) << Row.Requested;
  }
}

TEST(FormatConverter, SetBitsPixelRefusesOtherDepths)
{
  TFormatConverter C;
  // Starting from 24 instead of the default 32 lets the check below tell an untouched setting from
  // one that was reset.
  C.SetBitsPixel(24);
  for (int Bits : {12, 0, -1, 1, 4, 33, 64}) {
    try {
      C.SetBitsPixel(Bits);
      ADD_FAILURE() << Bits << " was accepted";
    } catch (const std::runtime_error& E) {
      EXPECT_EQ(std::string(E.what()), "Invalid BitsPixel " + std::to_string(Bits));
    }
    EXPECT_EQ(C.PixelFormat(), AV_PIX_FMT_BGR24); // unchanged
  }
}

// ---------------------------------------------------------------------------
// Conversions

TEST_F(TFormatConvert, EveryBitmapRowHoldsItsConvertedSourceRow)
{
  TImage Src = MakeSource();
  for (int Bits : {8, 15, 16, 24, 32}) {
    TFormatConverter C;
    C.SetBitsPixel(Bits);
    // The height comes before the width in ToRGB and FromRGB, the opposite of the TImage
    // constructor.
    ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, H, W, AV_PIX_FMT_YUV420P)) << C.LastError();
    ASSERT_NE(C.Picture(), nullptr);
    TImage Ref = ReferenceConversion(Src, C.PixelFormat(), C.ScalerFlags());
    const TBitmap& B = C.Bitmap();
    ASSERT_EQ(B.Width(), W);
    ASSERT_EQ(B.Height(), H);
    // Uses the storage depth, so 15 bits count as 2 bytes: 854 * 16 / 8 = 1708. For 24 bits it is
    // 2562, with 2 bytes of padding up to the next multiple of 4.
    const int RowBytes = W * C.BitsPixel() / 8;
    ASSERT_GE(B.Stride(), RowBytes);
    EXPECT_EQ(B.Stride() % 4, 0);
    // The buffer has its own line size, which need not match the bitmap's stride, so its rows are
    // addressed separately.
    const TAVPicture* Pic = C.Picture();
    for (int Y = 0; Y < H; ++Y) {
      ASSERT_EQ(std::memcmp(B.ScanLine(Y), Ref.Row(Y), RowBytes), 0) << Bits << " bits, row " << Y;
      // The buffer itself holds the same picture.
      ASSERT_EQ(std::memcmp(Pic->data[0] + static_cast<ptrdiff_t>(Y) * Pic->linesize[0], Ref.Row(Y), RowBytes), 0)
          << Bits << " bits, row " << Y;
    }
  }
}

TEST_F(TFormatConvert, LastPixelsOfEveryRowAreConverted)
{
  // Widths the scaler converts in groups of pixels: a black picture first, so
  // that a pixel left unconverted in the reused buffer would stay black.
  for (int Bits : {24, 32})
    for (int Width : {850, 851, 853, 854, 855, 856, 857, 858, 33, 7}) {
      // The converter lives across both levels, so the white picture is written over the black
      // one; a new converter per level would hide a skipped pixel.
      TFormatConverter C;
      C.SetBitsPixel(Bits);
      for (uint8_t Level : {16, 235}) {
        TImage Src(AV_PIX_FMT_YUV420P, Width, 6);
        std::memset(Src.Pic.data[0], Level, static_cast<size_t>(Src.Pic.linesize[0]) * 6);
        // Six luma rows go with three chroma rows, as 4:2:0 halves the height.
        std::memset(Src.Pic.data[1], 128, static_cast<size_t>(Src.Pic.linesize[1]) * 3);
        std::memset(Src.Pic.data[2], 128, static_cast<size_t>(Src.Pic.linesize[2]) * 3);
        ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, 6, Width, AV_PIX_FMT_YUV420P)) << C.LastError();
      }
      // Counts colour bytes below 250 after the white pass. A converted pixel is near 255 and a
      // leftover black one near 0, so each missed pixel adds 3. K stops at 2, which leaves the
      // fourth byte of 32-bit pixels out.
      int Dark = 0;
      for (int Y = 0; Y < 6; ++Y)
        for (int X = 0; X < Width; ++X)
          for (int K = 0; K < 3; ++K)
            Dark += C.Bitmap().ScanLine(Y)[X * Bits / 8 + K] < 250;
      EXPECT_EQ(Dark, 0) << Bits << " bits, width " << Width;
    }
}

TEST_F(TFormatConvert, ColoursOf24BitBitmap)
{
  TImage Src = MakeSource();
  TFormatConverter C;
  C.SetBitsPixel(24);
  ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, H, W, AV_PIX_FMT_YUV420P)) << C.LastError();
  auto Pixel = [&](int X, int Y) { return C.Bitmap().ScanLine(Y) + X * 3; };
  // Red block: bytes B, G, R.
  const uint8_t* Red = Pixel(RedX + RedW / 2, RedY + RedH / 2);
  EXPECT_TRUE(Near(Red[0], 0) && Near(Red[1], 0) && Near(Red[2], 255))
      << int(Red[0]) << "," << int(Red[1]) << "," << int(Red[2]);
  // Ends of the grey ramp.
  for (auto [X, Level] : {std::pair{0, 0}, std::pair{W - 1, 255}, std::pair{W / 2, 128}}) {
    // Row 10 lies well above the red block, which starts at row 300. In the middle, X = 427 has
    // luma 16 + 109 = 125, which converts to about 127 and is within the tolerance of 128.
    const uint8_t* P = Pixel(X, 10);
    EXPECT_TRUE(Near(P[0], Level) && Near(P[1], Level) && Near(P[2], Level))
        << X << ": " << int(P[0]) << "," << int(P[1]) << "," << int(P[2]);
  }
  // Without the copy the bitmap is sized but left alone.
  TFormatConverter NoCopy;
  ASSERT_TRUE(NoCopy.ToRGB(Src.Pic.data, Src.Pic.linesize, false, H, W, AV_PIX_FMT_YUV420P));
  EXPECT_EQ(NoCopy.Bitmap().Width(), W);
  // NoCopy keeps the default 32 bits, hence 4 bytes per pixel. This middle pixel would be about
  // 127 if the copy had been made.
  EXPECT_EQ(NoCopy.Bitmap().ScanLine(10)[W / 2 * 4], 0);
}

TEST_F(TFormatConvert, PaintedRectangleSurvivesTheRoundTrip)
{
  // Pure green at each depth; in BT.601 limited range: Y 145, U 54, V 34.
  const struct {
    int Bits;
    // The pixel value as stored at that depth: 0x07E0 sets the six green bits of a 16-bit pixel
    // and 0x03E0 the five of a 15-bit one. At 32 bits the top byte is opaque alpha.
    uint32_t Green;
    bool Exact; // the grey ramp survives too (no depth reduction)
  } Cases[] = {{24, 0x00FF00, true}, {32, 0xFF00FF00, true}, {16, 0x07E0, false}, {15, 0x03E0, false}, {8, 0x38, false}};
  // Samples within 4 pixels of the painted edge are left out, because chroma is shared between
  // neighbouring pixels and mixes the colours there.
  constexpr int X0 = 100, Y0 = 100, RW = 200, RH = 100, Margin = 4;
  for (const auto& Case : Cases) {
    TImage Src = MakeSource();
    TFormatConverter C;
    C.SetBitsPixel(Case.Bits);
    ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, H, W, AV_PIX_FMT_YUV420P)) << C.LastError();
    const int Bpp = C.BitsPixel() / 8;
    for (int Y = Y0; Y < Y0 + RH; ++Y)
      for (int X = X0; X < X0 + RW; ++X)
        std::memcpy(C.Bitmap().ScanLine(Y) + X * Bpp, &Case.Green, Bpp); // little-endian
    // Must come after the painting and before FromRGB, which converts the buffer; without it the
    // old, unpainted picture would be converted.
    C.BitmapToBuffer();
    TImage Dst(AV_PIX_FMT_YUV420P, W, H);
    ASSERT_TRUE(C.FromRGB(Dst.Pic.data, Dst.Pic.linesize, H, W, AV_PIX_FMT_YUV420P)) << C.LastError();

    // 5-bit channels come back as 248, not 255.
    const int Tolerance = Case.Exact ? 3 : 6;
    // Deviations are counted and checked once per depth, so a broken conversion gives one failure
    // instead of thousands.
    int Bad = 0;
    // Stops at row 280 to stay clear of the red block that starts at row 300.
    for (int Y = 0; Y < 280; ++Y)
      for (int X = 0; X < W; ++X) {
        // Inside covers X 104 to 295 and Y 104 to 195. Outside begins beyond 96 and 304, or 96 and
        // 204; the band between them is not judged.
        const bool Inside = X >= X0 + Margin && X < X0 + RW - Margin && Y >= Y0 + Margin && Y < Y0 + RH - Margin;
        const bool Outside = X < X0 - Margin || X >= X0 + RW + Margin || Y < Y0 - Margin || Y >= Y0 + RH + Margin;
        if (Inside)
          Bad += !Near(Dst.At(0, X, Y), 145, Tolerance);
        else if (Outside && Case.Exact)
          Bad += !Near(Dst.At(0, X, Y), Src.At(0, X, Y));
      }
    // The same inner area in chroma samples: X 52 to 147 and Y 52 to 97.
    for (int Y = (Y0 + Margin) / 2; Y < (Y0 + RH - Margin) / 2; ++Y)
      for (int X = (X0 + Margin) / 2; X < (X0 + RW - Margin) / 2; ++X)
        Bad += !Near(Dst.At(1, X, Y), 54, Tolerance) + !Near(Dst.At(2, X, Y), 34, Tolerance);
    if (Case.Exact)
      for (int Y = 0; Y < (Y0 - Margin) / 2; ++Y)
        for (int X = 0; X < W / 2; ++X)
          Bad += !Near(Dst.At(1, X, Y), 128) + !Near(Dst.At(2, X, Y), 128);
    EXPECT_EQ(Bad, 0) << Case.Bits << " bits";
  }
}

TEST_F(TFormatConvert, BufferGrowsButNeverShrinks)
{
  // The second 640x480 step follows a smaller picture and must not grow the buffer, since the room
  // from the first one is still there. 700x480 then exceeds it.
  const struct {
    int Width, Height;
    bool Grows;
  } Steps[] = {{320, 240, true}, {640, 480, true}, {160, 120, false}, {640, 480, false}, {700, 480, true}};
  TFormatConverter C;
  int Previous = 0;
  for (const auto& S : Steps) {
    TImage Src(AV_PIX_FMT_YUV420P, S.Width, S.Height);
    ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, S.Height, S.Width, AV_PIX_FMT_YUV420P))
        << C.LastError();
    if (S.Grows)
      EXPECT_GT(C.BufferSize(), Previous) << S.Width << "x" << S.Height;
    else
      EXPECT_EQ(C.BufferSize(), Previous) << S.Width << "x" << S.Height;
    // At the default 32 bits a picture needs 4 bytes per pixel: 320 x 240 takes at least 307200.
    EXPECT_GE(C.BufferSize(), S.Width * S.Height * 4);
    EXPECT_GE(C.Picture()->linesize[0], S.Width * 4);
    EXPECT_EQ(C.Bitmap().Width(), S.Width);
    EXPECT_EQ(C.Bitmap().Height(), S.Height);
    Previous = C.BufferSize();
  }
}

TEST_F(TFormatConvert, BadPicturesFailCleanly)
{
  TImage Src = MakeSource();
  // Covers zero and negative sides as well as sizes whose byte count does not fit an int: 100000 x
  // 100000 is already 10^10 pixels.
  const struct {
    int Width, Height;
  } Sizes[] = {{0, 0}, {0, 480}, {854, 0}, {-2, 10}, {10, -2}, {100000, 100000}, {INT_MAX, 2}};
  TFormatConverter C;
  for (const auto& S : Sizes) {
    // A good conversion comes first in each round, so the null Picture below shows that the failed
    // call dropped it.
    ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, H, W, AV_PIX_FMT_YUV420P));
    EXPECT_FALSE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, S.Height, S.Width, AV_PIX_FMT_YUV420P));
    EXPECT_EQ(C.LastError(), "Invalid picture size " + std::to_string(S.Width) + "x" + std::to_string(S.Height));
    EXPECT_EQ(C.Picture(), nullptr);
    EXPECT_EQ(C.Bitmap().Width(), W); // left as it was
  }

  // The size is valid here, so the call gets past the size check and fails when the scaler context
  // is created.
  EXPECT_FALSE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, H, W, AV_PIX_FMT_NONE));
  EXPECT_EQ(C.LastError(), "Cannot initialize the toRGB conversion context");
  EXPECT_EQ(C.Picture(), nullptr);

  // YUV420P needs three planes; luma alone must be refused before the scaler reads through the
  // null pointers.
  uint8_t* NoChroma[4] = {Src.Pic.data[0], nullptr, nullptr, nullptr};
  EXPECT_FALSE(C.ToRGB(NoChroma, Src.Pic.linesize, true, H, W, AV_PIX_FMT_YUV420P));
  EXPECT_EQ(C.LastError(), "No source picture");
  EXPECT_FALSE(C.ToRGB(nullptr, nullptr, true, H, W, AV_PIX_FMT_YUV420P));
  EXPECT_EQ(C.LastError(), "No source picture");
}

TEST_F(TFormatConvert, FromRGBRefusesBadDestinations)
{
  TImage Src(AV_PIX_FMT_YUV420P, 64, 48);
  TFormatConverter C;
  // No bitmap copy is asked for: the conversion back needs just the buffer.
  ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, false, 48, 64, AV_PIX_FMT_YUV420P));
  // The target really has 50 rows, so the refusal is about the mismatch with the converted height
  // of 48, not about lacking room.
  TImage Big(AV_PIX_FMT_YUV420P, 64, 50);
  EXPECT_FALSE(C.FromRGB(Big.Pic.data, Big.Pic.linesize, 50, 64, AV_PIX_FMT_YUV420P));
  EXPECT_EQ(C.LastError(), "Invalid picture size 64x50 for a converted picture of 64x48");
  EXPECT_FALSE(C.FromRGB(Big.Pic.data, Big.Pic.linesize, 48, 64, AV_PIX_FMT_NONE));
  EXPECT_EQ(C.LastError(), "Cannot initialize the fromRGB conversion context");
  // Succeeds after two refusals, which shows that a failed FromRGB keeps the converted picture.
  EXPECT_TRUE(C.FromRGB(Big.Pic.data, Big.Pic.linesize, 48, 64, AV_PIX_FMT_YUV420P)) << C.LastError();
}

TEST_F(TFormatConvert, NewDepthDropsTheConvertedPicture)
{
  TImage Src(AV_PIX_FMT_YUV420P, 64, 48);
  TFormatConverter C;
  ASSERT_TRUE(C.ToRGB(Src.Pic.data, Src.Pic.linesize, true, 48, 64, AV_PIX_FMT_YUV420P));
  C.SetBitsPixel(32); // the current depth: nothing changes
  EXPECT_NE(C.Picture(), nullptr);
  // The buffer still holds pixels in the old format, so a real change of depth drops the picture
  // and a new ToRGB is needed before converting back.
  C.SetBitsPixel(24);
  EXPECT_EQ(C.Picture(), nullptr);
  EXPECT_EQ(C.Bitmap().PixelFormat(), pf24bit);
}

TEST_F(TFormatConvert, ConversionBackWithoutAPictureIsAProgrammingError)
{
  // In this style the death test starts the program anew for the child process rather than
  // continuing from a fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TImage Dst(AV_PIX_FMT_YUV420P, 64, 48);
  EXPECT_DEATH(
      {
        TFormatConverter C;
        C.FromRGB(Dst.Pic.data, Dst.Pic.linesize, 48, 64, AV_PIX_FMT_YUV420P);
      },
      "without a converted picture");
  EXPECT_DEATH(
      {
        TFormatConverter C;
        C.BitmapToBuffer();
      },
      "without a converted picture");
}

// ---------------------------------------------------------------------------
// Bitmap

TEST(Bitmap, RowsAndStride)
{
  // Rows are rounded up to a multiple of 4 bytes: three 15-bit pixels take 6 and become 8, and 854
  // pixels of 24 bits take 2562 and become 2564.
  const struct {
    TPixelFormat Format;
    int Width, Stride;
  } Cases[] = {
      {pf8bit, 5, 8}, {pf15bit, 3, 8}, {pf16bit, 2, 4}, {pf24bit, 854, 2564}, {pf32bit, 7, 28},
  };
  for (const auto& C : Cases) {
    TBitmap B;
    B.SetPixelFormat(C.Format);
    B.SetSize(C.Width, 3);
    EXPECT_EQ(B.Stride(), C.Stride) << C.Width;
    EXPECT_EQ(B.ScanLine(1) - B.ScanLine(0), C.Stride);
    EXPECT_EQ(B.ScanLine(0), B.Bits()); // top row first
    // The last byte of the last row, padding included where there is some, must be addressable and
    // zero after SetSize.
    EXPECT_EQ(B.ScanLine(2)[C.Stride - 1], 0);
  }
  TBitmap Empty;
  EXPECT_TRUE(Empty.Empty());
  EXPECT_EQ(Empty.Bits(), nullptr);
  EXPECT_THROW(Empty.SetSize(-1, 5), std::invalid_argument);
  // INT_MAX by 5 overflows an int even at one byte per pixel. A refused size throws and leaves the
  // bitmap empty.
  EXPECT_THROW(Empty.SetSize(INT_MAX, 5), std::invalid_argument);
  EXPECT_TRUE(Empty.Empty());
}

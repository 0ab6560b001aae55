/*
 * Converts pictures through one reusable RGB buffer, with a bitmap beside it that can be drawn on.
 * ToRGB fills the buffer and sets FPicture, the mark that a converted picture exists. The two row
 * copies move pixels between buffer and bitmap, and FromRGB converts the buffer, not the bitmap,
 * into the destination. Changing the depth drops the converted picture, so ToRGB has to run again
 * before the copies or FromRGB.
 */
#include "FormatConvert.h"

#include "FFApi.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// Requested is the depth asked for and StorageBits what a pixel occupies: 15 is stored in 16 bits,
// so BitsPixel() then reports 16.
struct TDepth {
  int Requested;
  TPixelFormat BitmapFormat;
  int StorageBits;
  AVPixelFormat PixelFormat;
};

const TDepth Depths[] = {
    {8, pf8bit, 8, AV_PIX_FMT_BGR8},
    {15, pf15bit, 16, AV_PIX_FMT_BGR555LE},
    {16, pf16bit, 16, AV_PIX_FMT_BGR565LE},
    {24, pf24bit, 24, AV_PIX_FMT_BGR24},
    {32, pf32bit, 32, AV_PIX_FMT_BGRA},
};

constexpr int64_t BufferSlack = 64;

// Rounds up by integer division, for values of zero or more: AlignUp(100, 32) is 131 / 32 * 32 =
// 128.
constexpr int64_t AlignUp(int64_t Value, int64_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

std::string SizeText(int Width, int Height) { return std::to_string(Width) + "x" + std::to_string(Height); }

} // namespace

TFormatConverter::TFormatConverter() { FBitmap.SetPixelFormat(FBitmapFormat); }

// The library entries are tested because they may be unbound; both free functions accept null, so
// a converter that never converted needs no special case.
TFormatConverter::~TFormatConverter()
{
  if (ff::sws_freeContext) {
    ff::sws_freeContext(FToRGBContext);
    ff::sws_freeContext(FFromRGBContext);
  }
  if (ff::av_free)
    ff::av_free(FBuffer);
}

void TFormatConverter::SetBitsPixel(int Bits)
{
  const TDepth* Row = nullptr;
  for (const TDepth& D : Depths)
    if (D.Requested == Bits)
      Row = &D;
  if (!Row)
    throw std::runtime_error("Invalid BitsPixel " + std::to_string(Bits));
  // Asking for the current depth again keeps the converted picture.
  if (Row->BitmapFormat == FBitmapFormat)
    return;
  FBitmapFormat = Row->BitmapFormat;
  FBitsPixel = Row->StorageBits;
  FPixelFormat = Row->PixelFormat;
  // The buffer's rows are still in the old format, so they no longer count as a picture. The
  // memory stays for the next ToRGB, which checks its size.
  FPicture = nullptr;
  FRGBPicture = {};
  FBitmap.SetPixelFormat(FBitmapFormat);
}

// Always returns false so that callers can record and return in one statement. The text stays
// until the next failure; success does not clear it.
bool TFormatConverter::Fail(const std::string& Error)
{
  FLastError = Error;
  return false;
}

bool TFormatConverter::ToRGB(const uint8_t* const SrcData[], const int SrcLineSizes[], bool CopyToBitmap, int Height,
                             int Width, AVPixelFormat SrcPixelFormat)
{
  // Any failure below therefore leaves Picture() null instead of showing the previous frame.
  FPicture = nullptr;
  // Checked before anything is allocated: the library refuses empty and
  // oversized pictures here.
  if (GetImageBufferSize(FPixelFormat, Width, Height) <= 0)
    return Fail("Invalid picture size " + SizeText(Width, Height));
  if (!SrcData || !SrcLineSizes)
    return Fail("No source picture");
  // An unknown format gives a negative count, which skips the loop; the support check then refuses
  // it.
  const int Planes = ff::av_pix_fmt_count_planes(SrcPixelFormat);
  for (int I = 0; I < Planes; ++I)
    if (!SrcData[I])
      return Fail("No source picture");
  // The scaler aborts on formats it does not know instead of failing.
  if (ff::sws_isSupportedInput(SrcPixelFormat) <= 0)
    return Fail("Cannot initialize the toRGB conversion context");

  // The scaler's fast paths convert whole groups of pixels: on rows packed
  // without padding they leave the last pixels of a row unconverted or write
  // past the end of the buffer. Rows are therefore padded to 32 pixels and 64
  // bytes, and the buffer ends with slack.
  const int64_t LineSize = AlignUp(AlignUp(Width, 32) * FBitsPixel / 8, 64);
  // At 24 bits, 20 pixels pad to 32, or 96 bytes, and the line to 128; 10 rows need 1280 + 64 =
  // 1344 bytes. The sum is 64-bit so that it can be tested before it is narrowed to int.
  const int64_t Needed = LineSize * Height + BufferSlack;
  if (Needed > INT_MAX)
    return Fail("Invalid picture size " + SizeText(Width, Height));

  FBitmap.SetSize(Width, Height);
  // The buffer only grows. Clearing pointer and size together keeps a failed allocation from
  // leaving a freed pointer for the destructor.
  if (FBuffer && FBufferSize < Needed) {
    ff::av_free(FBuffer);
    FBuffer = nullptr;
    FBufferSize = 0;
  }
  if (!FBuffer) {
    FBuffer = static_cast<uint8_t*>(ff::av_malloc(static_cast<size_t>(Needed)));
    if (!FBuffer)
      return Fail("Cannot allocate the RGB buffer of " + SizeText(Width, Height));
    FBufferSize = static_cast<int>(Needed);
  }
  // One plane: every format of the depth table is packed.
  FRGBPicture = {};
  FRGBPicture.data[0] = FBuffer;
  FRGBPicture.linesize[0] = static_cast<int>(LineSize);

  // The call returns the same context while the parameters match, else frees it and makes another,
  // so the result must replace the old pointer.
  FToRGBContext = ff::sws_getCachedContext(FToRGBContext, Width, Height, SrcPixelFormat, Width, Height, FPixelFormat,
                                           FScalerFlags, nullptr, nullptr, nullptr);
  if (!FToRGBContext)
    return Fail("Cannot initialize the toRGB conversion context");
  const int Ret =
      ff::sws_scale(FToRGBContext, SrcData, SrcLineSizes, 0, Height, FRGBPicture.data, FRGBPicture.linesize);
  if (Ret < 0)
    return Fail("Cannot convert the picture to RGB: " + AVErr2Str(Ret));
  FPicture = &FRGBPicture;
  FPictureWidth = Width;
  FPictureHeight = Height;
  if (CopyToBitmap)
    BufferToBitmap();
  return true;
}

// Only the picture's own bytes of each row are copied, and only what both
// sides hold: the bitmap may have been resized by whoever drew on it.
void TFormatConverter::BufferToBitmap()
{
  assert(FPicture && "TFormatConverter::BufferToBitmap without a converted picture");
  const int Rows = std::min(FPictureHeight, FBitmap.Height());
  // RowBytes leaves out the padding: 101 pixels at 24 bits are 303 bytes.
  const size_t Bytes = static_cast<size_t>(std::min(RowBytes(), FBitmap.Stride()));
  for (int Row = 0; Row < Rows; ++Row)
    std::memcpy(FBitmap.ScanLine(Row), FRGBPicture.data[0] + static_cast<ptrdiff_t>(Row) * FRGBPicture.linesize[0],
                Bytes);
}

// Whatever the bitmap no longer covers keeps its converted pixels in the buffer.
void TFormatConverter::BitmapToBuffer()
{
  assert(FPicture && "TFormatConverter::BitmapToBuffer without a converted picture");
  const int Rows = std::min(FPictureHeight, FBitmap.Height());
  const size_t Bytes = static_cast<size_t>(std::min(RowBytes(), FBitmap.Stride()));
  for (int Row = 0; Row < Rows; ++Row)
    std::memcpy(FRGBPicture.data[0] + static_cast<ptrdiff_t>(Row) * FRGBPicture.linesize[0], FBitmap.ScanLine(Row),
                Bytes);
}

// Source and destination sizes are equal, so nothing is scaled: a 320x240 destination gets the top
// left part of a 640x480 picture.
bool TFormatConverter::FromRGB(uint8_t* const DstData[], const int DstLineSizes[], int Height, int Width,
                               AVPixelFormat DstPixelFormat)
{
  assert(FPicture && "TFormatConverter::FromRGB without a converted picture");
  // A larger destination would read past the converted rows.
  if (Width <= 0 || Height <= 0 || Width > FPictureWidth || Height > FPictureHeight)
    return Fail("Invalid picture size " + SizeText(Width, Height) + " for a converted picture of " +
                SizeText(FPictureWidth, FPictureHeight));
  if (!DstData || !DstLineSizes)
    return Fail("No destination picture");
  const int Planes = ff::av_pix_fmt_count_planes(DstPixelFormat);
  for (int I = 0; I < Planes; ++I)
    if (!DstData[I])
      return Fail("No destination picture");
  if (ff::sws_isSupportedOutput(DstPixelFormat) <= 0)
    return Fail("Cannot initialize the fromRGB conversion context");
  // A context of its own keeps alternating ToRGB and FromRGB calls from rebuilding a shared one on
  // every frame.
  FFromRGBContext = ff::sws_getCachedContext(FFromRGBContext, Width, Height, FPixelFormat, Width, Height,
                                             DstPixelFormat, FScalerFlags, nullptr, nullptr, nullptr);
  if (!FFromRGBContext)
    return Fail("Cannot initialize the fromRGB conversion context");
  const int Ret = ff::sws_scale(FFromRGBContext, FRGBPicture.data, FRGBPicture.linesize, 0, Height, DstData,
                                DstLineSizes);
  if (Ret < 0)
    return Fail("Cannot convert the picture from RGB: " + AVErr2Str(Ret));
  return true;
}

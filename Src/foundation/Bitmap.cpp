/*
 * Sizes, allocates and addresses the pixel block of a bitmap. Both setters lead to one allocation
 * step, which checks the size, builds a zeroed block and then swaps it in. A row pointer taken
 * earlier is therefore stale after a real change of size or format.
 */
#include "Bitmap.h"

#include <cassert>
#include <climits>
#include <stdexcept>
#include <string>

int TBitmap::BitsPerPixel(TPixelFormat Format)
{
  switch (Format) {
  case pf8bit: return 8;
  case pf15bit:
  case pf16bit: return 16;
  case pf24bit: return 24;
  case pf32bit: return 32;
  }
  return 32;
}

void TBitmap::SetPixelFormat(TPixelFormat Value)
{
  if (Value != FPixelFormat)
    Allocate(FWidth, FHeight, Value);
}

void TBitmap::SetSize(int AWidth, int AHeight)
{
  if (AWidth != FWidth || AHeight != FHeight)
    Allocate(AWidth, AHeight, FPixelFormat);
}

void TBitmap::Allocate(int AWidth, int AHeight, TPixelFormat Format)
{
  if (AWidth < 0 || AHeight < 0)
    throw std::invalid_argument("Invalid bitmap size " + std::to_string(AWidth) + "x" + std::to_string(AHeight));
  // Rounds the row up to a multiple of 4: 5 pixels of pf24bit give 15 bytes, (15 + 3) & ~3 = 16.
  const int64_t Stride = (int64_t(AWidth) * BitsPerPixel(Format) / 8 + 3) & ~int64_t(3);
  if (Stride > INT_MAX || (AHeight > 0 && Stride > int64_t(SIZE_MAX / 2) / AHeight))
    throw std::invalid_argument("Invalid bitmap size " + std::to_string(AWidth) + "x" + std::to_string(AHeight));
  // Allocated before a field changes, so a failed allocation leaves the old bitmap whole.
  std::vector<uint8_t> Data(static_cast<size_t>(Stride) * static_cast<size_t>(AHeight));
  FData.swap(Data);
  FWidth = AWidth;
  FHeight = AHeight;
  FStride = static_cast<int>(Stride);
  FPixelFormat = Format;
}

uint8_t* TBitmap::ScanLine(int Row)
{
  assert(Row >= 0 && Row < FHeight);
  return FData.empty() ? nullptr : FData.data() + static_cast<size_t>(Row) * static_cast<size_t>(FStride);
}

const uint8_t* TBitmap::ScanLine(int Row) const
{
  assert(Row >= 0 && Row < FHeight);
  return FData.empty() ? nullptr : FData.data() + static_cast<size_t>(Row) * static_cast<size_t>(FStride);
}

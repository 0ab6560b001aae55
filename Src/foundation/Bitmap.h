// The engine's own bitmap: a block of pixel rows, top row first, each row
// Stride bytes long (a multiple of 4). The application wraps it for drawing.
//
// Byte layouts, as the frame converter writes them:
//   pf8bit   one byte: (msb) 2 blue, 3 green, 3 red (lsb) (BGR8)
//   pf15bit  little-endian 16 bits: (msb) 1 unused, 5 blue, 5 green, 5 red (BGR555LE)
//   pf16bit  little-endian 16 bits: (msb) 5 blue, 6 green, 5 red (BGR565LE)
//   pf24bit  bytes B, G, R (BGR24)
//   pf32bit  bytes B, G, R, A (BGRA)
#pragma once

#include <cstdint>
#include <vector>

enum TPixelFormat { pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

class TBitmap {
public:
  // Storage bits per pixel of a format.
  static int BitsPerPixel(TPixelFormat Format);

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Stride() const { return FStride; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  bool Empty() const { return FWidth == 0 || FHeight == 0; }

  // Both keep the rows when nothing changes; otherwise the rows are new and
  // zero-filled. A negative or unrepresentable size throws
  // std::invalid_argument.
  void SetPixelFormat(TPixelFormat Value);
  void SetSize(int AWidth, int AHeight);

  // Row 0 is the top row. Null for an empty bitmap.
  uint8_t* ScanLine(int Row);
  const uint8_t* ScanLine(int Row) const;
  uint8_t* Bits() { return FData.empty() ? nullptr : FData.data(); }
  const uint8_t* Bits() const { return FData.empty() ? nullptr : FData.data(); }

private:
  void Allocate(int AWidth, int AHeight, TPixelFormat Format);

  int FWidth = 0;
  int FHeight = 0;
  int FStride = 0;
  TPixelFormat FPixelFormat = pf32bit;
  std::vector<uint8_t> FData;
};

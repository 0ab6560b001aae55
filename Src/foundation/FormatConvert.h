// Converts decoded pictures of any pixel format into a bitmap of a chosen
// depth, and back. Used by one thread at a time: the buffer and both scaler
// contexts are reused from frame to frame.
//
// When a hook may draw on the picture: ToRGB (with the copy to the bitmap),
// draw on Bitmap(), BitmapToBuffer, FromRGB into the frame's own planes.
#pragma once

#include "Bitmap.h"
#include "FFUtils.h"

#include <string>

struct SwsContext;

class TFormatConverter {
public:
  TFormatConverter();
  ~TFormatConverter();
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  // 8, 15, 16, 24 or 32; another value throws std::runtime_error
  // "Invalid BitsPixel %d".
  void SetBitsPixel(int Bits);
  int BitsPixel() const { return FBitsPixel; }
  // The pixel format of the RGB buffer.
  AVPixelFormat PixelFormat() const { return FPixelFormat; }
  TPixelFormat BitmapFormat() const { return FBitmapFormat; }
  TBitmap& Bitmap() { return FBitmap; }
  // The converted picture over the buffer (rows padded beyond the picture's
  // width); null before a successful ToRGB.
  PAVPicture Picture() const { return FPicture; }
  int BufferSize() const { return FBufferSize; }
  int ScalerFlags() const { return FScalerFlags; }
  void SetScalerFlags(int Value) { FScalerFlags = Value; }
  const std::string& LastError() const { return FLastError; }

  // Converts the source picture into the buffer (and into the bitmap when
  // CopyToBitmap). False with LastError set on failure.
  bool ToRGB(const uint8_t* const SrcData[], const int SrcLineSizes[], bool CopyToBitmap, int Height, int Width,
             AVPixelFormat SrcPixelFormat);
  // Row copies between the buffer and the bitmap; both need a converted
  // picture.
  void BufferToBitmap();
  void BitmapToBuffer();
  // Converts the buffer into the destination picture, which may not be larger
  // than the converted one. The destination needs the padding of the
  // libraries' own frames: the scaler writes whole groups of pixels. False
  // with LastError set on failure.
  bool FromRGB(uint8_t* const DstData[], const int DstLineSizes[], int Height, int Width, AVPixelFormat DstPixelFormat);

private:
  bool Fail(const std::string& Error);
  int RowBytes() const { return FPictureWidth * FBitsPixel / 8; }

  AVPixelFormat FPixelFormat = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  TPixelFormat FBitmapFormat = pf32bit;
  TBitmap FBitmap;
  uint8_t* FBuffer = nullptr;
  int FBufferSize = 0;
  TAVPicture FRGBPicture{};
  PAVPicture FPicture = nullptr;
  int FPictureWidth = 0;
  int FPictureHeight = 0;
  int FScalerFlags = 4; // bicubic
  SwsContext* FToRGBContext = nullptr;
  SwsContext* FFromRGBContext = nullptr;
  std::string FLastError;
};

// Reading the frame number back from the picture a decoder holds.
#pragma once

#include "FFDecode.h"
#include "MediaFixture.h"

inline int PictureNumber(const TZAVidivir& D)
{
  const TAVPicture& P = D.Picture();
  AVFrame F{};
  F.format = D.PixelFormat();
  F.width = D.FrameWidth();
  F.height = D.FrameHeight();
  for (int I = 0; I < 4; ++I) {
    F.data[I] = P.data[I];
    F.linesize[I] = P.linesize[I];
  }
  return ReadFramePattern(&F);
}

// Decodes to the picture whose number is Number; false when it never comes.
inline bool DecodeTo(TZAVidivir& D, int Number)
{
  while (D.Decode())
    if (PictureNumber(D) == Number)
      return true;
  return false;
}

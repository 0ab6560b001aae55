// Pictures of the joiner: the engine's bitmaps as images, the rows'
// thumbnails and saved frames.
#pragma once

#include <QImage>

#include <string>

class TBitmap;
class TZAVidivir;

// A copy of the bitmap's pixels (24 and 32 bits per pixel); a null image for
// the other formats and an empty bitmap.
QImage BitmapToImage(const TBitmap& Bitmap);
// A row's thumbnail, Size x Size, black, with Picture fitted (never enlarged)
// above the bottom 15 pixels and centred there.
QImage MakeJoinThumbnail(const QImage& Picture, int Size);
// The thumbnail of the first picture of the file open on Decoder; all black
// when nothing decodes.
QImage DrawThumbnail(TZAVidivir& Decoder, int Size);
// Saves a captured picture as JPEG (Jpeg) or BMP; false when it cannot.
bool SaveCapture(const QImage& Picture, const std::string& Path, bool Jpeg);

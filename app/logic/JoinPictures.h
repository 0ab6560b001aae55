// Pictures of the joiner: the engine's bitmaps as images, the rows'
// thumbnails and saved frames.
#pragma once

#include "BitmapImage.h"

#include <QImage>

#include <string>

class TBitmap;
class TZAVidivir;

// A row's thumbnail, Size x Size, black, with Picture fitted (never enlarged)
// above the bottom 15 pixels and centred there.
QImage MakeJoinThumbnail(const QImage& Picture, int Size);
// The thumbnail of the first picture of the file open on Decoder; all black
// when nothing decodes.
QImage DrawThumbnail(TZAVidivir& Decoder, int Size);
// Saves a captured picture as JPEG (Jpeg) or BMP; false when it cannot.
bool SaveCapture(const QImage& Picture, const std::string& Path, bool Jpeg);

// The engine's bitmap as a QImage for drawing.
#pragma once

#include <QImage>

class TBitmap;

// A deep copy of the bitmap in a format Qt draws (32 bits, opaque); a null
// image for an empty bitmap.
QImage BitmapToImage(const TBitmap& Bitmap);

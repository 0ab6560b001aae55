// The pixel work of the drop shadow of the borderless windows: a white box
// on black blurred into a soft rim, turned into premultiplied colour with
// the blue channel as alpha. Pictures are QImage::Format_ARGB32.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>

inline constexpr int ShadowMargin = 16;

// I * J / 255 (integer division) for two bytes, from a table built once.
uint8_t AlphaTable(uint8_t I, uint8_t J);

// One in-place blur pass: every colour channel becomes the sum of the four
// pixels D away on the diagonals, shifted right by 2, with coordinates
// clamped to the edges. Rows and pixels run from the top left, so what was
// already blurred is read again. Alpha stays.
void BlurPass(QImage& Bitmap, int D);
// Passes 1, 2 and 3.
void BlurBitmap(QImage& Bitmap);
// With TakeAlpha each pixel's alpha becomes its blue byte first; then the
// colour channels become Colour's multiplied by that alpha.
void PaintShadow(QImage& Bitmap, QRgb Colour, bool TakeAlpha);

// Where the shadow of a form at FormFrame stands: ShadowMargin larger on
// every side.
QRect ShadowGeometry(const QRect& FormFrame);
// The whole picture of a rectangular form of that size: black, the form's
// box white, blurred, the box black again (nothing shows under the form),
// then coloured. Premultiplied ARGB in a Format_ARGB32 image.
QImage BuildShadowPicture(int FormWidth, int FormHeight, QRgb Colour);

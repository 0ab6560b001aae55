/*
 * Converts between mouse pixels, bar positions and media positions, and decides whether Play
 * starts over.
 */
#include "JoinPreview.h"

#include "UnitRapidtrimFunction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

int TrackBarPosFromX(int X, int Width, int Max)
{
  // Bars of 16 pixels or less leave here, which keeps the divisor below positive.
  if (X <= 8 || Width <= 16)
    return 0;
  if (X >= Width - 8)
    return Max;
  // With Width 216 and Max 1000, X 58 gives 50 * 1000 / 200 = 250.
  return int(std::lround(double(X - 8) * Max / double(Width - 16)));
}

int TrackBarFromPosition(int64_t V, int64_t Duration, int Max)
{
  if (Duration <= 0 || V <= 0)
    return 0;
  // A language file may set any maximum: the product needs more than 64
  // bits once V passes 2^32 with a maximum near 2^31.
  const __int128 Bar = static_cast<__int128>(Max) * V / Duration;
  // The bounds are ordered because clamp needs its low not above its high, even for a negative
  // Max.
  return int(std::clamp<__int128>(Bar, std::min(Max, 0), std::max(Max, 0)));
}

int64_t SeekPositionForBar(int Position, int Max, int64_t Duration)
{
  if (Duration <= 0 || Max <= 0)
    return -1;
  return int64_t(std::llround(double(Duration) * (double(Position) / Max)));
}

std::string PreviewPositionText(int64_t Position, int64_t Duration, bool ByBytes)
{
  if (ByBytes)
    return GroupThousands(Position) + " / " + GroupThousands(Duration);
  return FormatMicroTime(Position) + " / " + FormatMicroTime(Duration);
}

bool PlayRestartsFromStart(int64_t Position, int64_t Duration, int FrameRate)
{
  // At 25 frames a second Frame is 40000, so positions up to 80000 microseconds either side of
  // Duration count as the end.
  const int64_t Frame = std::llround(1000000.0 / (FrameRate > 0 ? FrameRate : 25));
  return std::llabs(Position - Duration) <= 2 * Frame;
}

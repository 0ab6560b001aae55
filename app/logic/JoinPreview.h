// The joiner's preview without its controls: the position bar, the position
// texts and when Play starts again from the beginning.
#pragma once

#include <cstdint>
#include <string>

// The bar's position for a click at X on a bar Width wide: the ends are 8
// pixels in from each side.
int TrackBarPosFromX(int X, int Width, int Max);
// The bar's position for a position report V of Duration (both microseconds,
// or bytes); 0..Max, for any Max.
int TrackBarFromPosition(int64_t V, int64_t Duration, int Max);
// Where a seek to the bar's position goes; -1 without a duration.
int64_t SeekPositionForBar(int Position, int Max, int64_t Duration);
// "Position / Duration" as times, or as grouped byte counts.
std::string PreviewPositionText(int64_t Position, int64_t Duration, bool ByBytes);
// Play at the end starts from 0: the position is within two frame durations
// of the end. An unknown frame rate (0 or less) counts as 25 frames a second.
bool PlayRestartsFromStart(int64_t Position, int64_t Duration, int FrameRate);

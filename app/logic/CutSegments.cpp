/*
 * Does the arithmetic behind a cutter window: it turns times in microseconds into pixels and
 * positions and back, and keeps a start and an end mark in order. TCutTags holds the only state,
 * each mark's pixel and time with the limits the other mark sets. Init resets these, SetTag moves
 * a mark by time, and a drag goes through DragTo for the pixel and DraggedTime for the time. The
 * remaining functions work on their arguments alone: typed and stepped times, row layout, label
 * texts, preview size, playback start and dropped files.
 */
#include "CutSegments.h"

#include "UnitRapidtrimFunction.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------
// Track bar and tags

int TimeToPixel(int X0, int X1, int64_t T, int64_t Duration)
{
  if (Duration <= 0)
    return X0;
  // Keeps the result within X0..X1. With X0 10, X1 210 and 2.5 s of 10 s, the pixel is 10 + 200 /
  // 4 = 60.
  T = std::clamp<int64_t>(T, 0, Duration);
  // 128 bits: a long file times a wide track stays exact.
  return X0 + static_cast<int>(static_cast<__int128>(X1 - X0) * T / Duration);
}

int64_t PositionToTime(int P, int Max, int64_t Duration)
{
  if (Duration <= 0 || Max <= 0)
    return 0;
  return std::llround(static_cast<long double>(Duration) * P / Max);
}

// Truncates where PositionToTime rounds, so a round trip can land one lower: with Max 3 and
// Duration 10, position 1 gives time 3, which gives position 0.
int TimeToPosition(int64_t T, int Max, int64_t Duration)
{
  if (Duration <= 0 || Max <= 0)
    return 0;
  T = std::clamp<int64_t>(T, 0, Duration);
  return static_cast<int>(static_cast<__int128>(Max) * T / Duration);
}

// std::clamp needs its bounds in order, hence the floor of 0 for a negative Max.
int PositionFromMouse(int X, int X0, int Max) { return std::clamp(X - X0, 0, std::max(Max, 0)); }

// Puts the marks at both ends of the track. FDuration is not set here, and SetTag refuses until it
// is positive.
void TCutTags::Init(int64_t EndTime, int AX0, int AX1)
{
  X0 = AX0;
  X1 = std::max(AX0, AX1);
  StartX = StartMinX = EndMinX = X0;
  StartMaxX = EndX = EndMaxX = X1;
  StartTag = 0;
  EndTag = EndTime;
  EndMinT = 0;
  StartMaxT = EndTime;
}

bool TCutTags::SetTag(TTagWhich Which, int64_t T, int* PixelOfT)
{
  if (FDuration <= 0)
    return false;
  T = std::clamp<int64_t>(T, 0, FDuration);
  int X = TimeToPixel(X0, X1, T, FDuration);
  if (PixelOfT)
    *PixelOfT = X;
  if (Which == tgStart) {
    // The start never passes the end: not by pixel and, where both share a
    // pixel, not by time either.
    if (X > StartMaxX || T > StartMaxT) {
      X = std::min(X, StartMaxX);
      StartTag = StartMaxT;
    } else
      StartTag = T;
    // The start's new place becomes the end's lower limit, in pixels and in time; the two must
    // change together.
    StartX = EndMinX = X;
    EndMinT = StartTag;
  } else {
    if (X < EndMinX || T < EndMinT) {
      X = std::max(X, EndMinX);
      EndTag = EndMinT;
    } else
      EndTag = T;
    EndX = StartMaxX = X;
    StartMaxT = EndTag;
  }
  return true;
}

// Moves the pixels only; the tags and time limits keep their values. False means the mark did not
// move, so nothing needs redrawing for it.
bool TCutTags::DragTo(TTagWhich Which, int X)
{
  if (Which == tgStart) {
    X = std::clamp(X, StartMinX, std::max(StartMinX, StartMaxX));
    if (X == StartX)
      return false;
    StartX = EndMinX = X;
  } else {
    X = std::clamp(X, std::min(EndMinX, EndMaxX), EndMaxX);
    if (X == EndX)
      return false;
    EndX = StartMaxX = X;
  }
  return true;
}

// One pixel can cover a long time, so at the other mark's pixel its exact time is taken. On a 200
// pixel track of 100 s, an end at 50.3 s lies on pixel 100; a start dragged there gets 50.3 s, not
// the 50.0 s of the pixel.
int64_t TCutTags::DraggedTime(TTagWhich Which, int P) const
{
  const int64_t T = PositionToTime(P, Max(), FDuration);
  const int X = P + X0;
  if (Which == tgStart)
    return (X >= StartMaxX) ? StartMaxT : std::min(T, StartMaxT);
  return (X <= EndMinX) ? EndMinT : std::max(T, EndMinT);
}

// ---------------------------------------------------------------------------
// Time edits

TCaretStep CaretStep(int Caret, int SelLength, int Remembered)
{
  // Only a selection of exactly one character names a digit of "00:00:00.000"; otherwise the
  // remembered place counts, and failing that the tens of seconds.
  int C = (Caret >= 0 && Caret <= 11 && SelLength == 1) ? Caret : Remembered;
  if (C < 0 || C > 11)
    C = 6;
  switch (C) {
  case 0:
    return {36000, 0};
  case 1:
    return {3600, 1};
  // A separator counts as the digit to its right: index 2 steps by 600 s and moves the caret to 3.
  case 2:
  case 3:
    return {600, 3};
  case 4:
    return {60, 4};
  case 5:
  case 6:
    return {10, 6};
  case 7:
    return {1, 7};
  case 8:
  case 9:
    return {0.1, 9};
  case 10:
    return {0.01, 10};
  default:
    return {0.001, 11};
  }
}

// The text is rewritten only when the time had to be replaced, so text and time agree on return.
TTypedTime ClampTypedStart(const std::string& Typed, int64_t EndTag)
{
  TTypedTime R;
  R.Text = ClampTimeText(Typed);
  R.T = ParseMicroTime(R.Text);
  if (R.T < EndTag) {
    if (R.T < 0) {
      R.T = 0;
      R.Text = "00:00:00.000";
    }
  } else {
    R.T = EndTag;
    R.Text = FormatMicroTime(R.T);
  }
  return R;
}

TTypedTime ClampTypedEnd(const std::string& Typed, int64_t StartTag, int64_t Duration)
{
  TTypedTime R;
  R.Text = ClampTimeText(Typed);
  R.T = ParseMicroTime(R.Text);
  if (R.T > StartTag) {
    if (R.T > Duration) {
      R.T = Duration;
      R.Text = FormatMicroTime(R.T);
    }
  } else {
    R.T = StartTag;
    R.Text = FormatMicroTime(R.T);
  }
  return R;
}

// Step is in seconds. A start at 5 s stepped by -10 s gives -5 s and is held at 0.
int64_t SteppedTime(TTagWhich Which, int Direction, double Step, int64_t StartTag, int64_t EndTag, int64_t Duration)
{
  const double Delta = Direction * Step * 1000000.0;
  if (Which == tgStart) {
    const int64_t T = std::llround(Delta + static_cast<double>(StartTag));
    return std::max<int64_t>(std::min(T, EndTag), 0);
  }
  const int64_t T = std::llround(Delta + static_cast<double>(EndTag));
  return std::max(std::min(T, Duration), StartTag);
}

// ---------------------------------------------------------------------------
// Segment rows

int RowTop(int Index) { return Index * RowPitch + 8; }

int ListPanelHeight(int Rows, int ScrollHeight) { return std::max(ScrollHeight, Rows * RowPitch + RowPitch); }

int AddButtonsTop(int Rows) { return Rows * RowPitch + 50; }

void SpanBarGeometry(int BarWidth, int StartX, int EndX, int X0, int X1, int& Left, int& Width)
{
  if (X1 <= X0) {
    Left = 0;
    Width = BarWidth;
    return;
  }
  const double Span = X1 - X0;
  Left = static_cast<int>(std::lround(BarWidth * (StartX - X0) / Span));
  // Subtracting rounded edges keeps the right edge in place. For a bar of 100, a track 0..300 and
  // marks at 50 and 100, the edges are 17 and 33, so the width is 16.
  Width = static_cast<int>(std::lround(BarWidth * (EndX - X0) / Span)) - Left;
}

// Count is the number of rows left: the next row moves up into the gap, the last row falls back by
// one, and an empty list gives -1.
int RowAfterRemoval(int Removed, int Count) { return Removed < Count ? Removed : Count - 1; }

// Scrolls no further than needed, and not at all for a row already in view.
int ScrollToShowRow(int Index, int Scroll, int Visible)
{
  const int Top = Index * RowPitch;
  if (Top < Scroll)
    return Top;
  if (Top + RowPitch > Scroll + Visible)
    return Top + RowPitch - Visible;
  return Scroll;
}

// ---------------------------------------------------------------------------
// Label texts

std::string VideoLenText(int64_t Position, int64_t Duration)
{
  return " " + FormatMicroTime(Position) + " / " + FormatMicroTime(Duration);
}

std::string LengthText(const std::string& LenText, int64_t Length) { return LenText + ": " + FormatMicroTime(Length); }

std::string TimeLabelText(const std::string& ClipText, int Row, const std::string& Length)
{
  return ClipText + " " + std::to_string(Row + 1) + " - " + Length;
}

std::string RangeText(int64_t Start, int64_t End) { return FormatMicroTime(Start) + "  -  " + FormatMicroTime(End); }

std::string ItemsText(const std::string& Items1, int Rows, int64_t Total)
{
  return ReplacePlaceholders(Items1, std::to_string(Rows), FormatMicroTime(Total));
}

// ---------------------------------------------------------------------------
// Preview and playback

void FitToArea(int AreaW, int AreaH, int W, int H, int& OutW, int& OutH)
{
  if (W <= 0 || H <= 0 || AreaW <= 0 || AreaH <= 0) {
    OutW = OutH = 0;
    return;
  }
  // The side that is tighter fills the area. 1920x1080 in 400x400 compares 2.7 with 4.8, so the
  // width becomes 400 and the height 225.
  if (static_cast<double>(H) / AreaH >= static_cast<double>(W) / AreaW) {
    OutH = AreaH;
    OutW = static_cast<int>(std::lround(static_cast<double>(W) * AreaH / H));
  } else {
    OutW = AreaW;
    OutH = static_cast<int>(std::lround(static_cast<double>(AreaW) * H / W));
  }
}

bool PlayRestartsAtZero(bool EndReported, int64_t Position, int64_t Duration, int64_t FrameDuration)
{
  return EndReported && std::llabs(Position - Duration) <= 5 * FrameDuration;
}

int64_t RowPlayFrom(int64_t StartTag, int64_t EndTag, int64_t Position, int64_t FrameDuration)
{
  // Playback continues from the position only inside the row and more than two frames before its
  // end; otherwise it starts at the row's start.
  return (StartTag < Position && Position < EndTag - 2 * FrameDuration) ? Position : StartTag;
}

// ---------------------------------------------------------------------------
// Opening files

bool DropAccepted(const std::string& FileName, const std::string& Filter)
{
  // The folder is cut off first, so that a dot in its name is not taken for the extension.
  const size_t Slash = FileName.rfind('/');
  const std::string Name = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
  const size_t Dot = Name.rfind('.');
  std::string Pattern = "*" + (Dot == std::string::npos ? std::string() : Name.substr(Dot));
  // Only the pattern is put in upper case, so Filter must hold its patterns in upper case.
  for (char& C : Pattern)
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Filter.find(Pattern) != std::string::npos;
}

// Both extremes of int64_t stand for no known key frame and must not enter time arithmetic.
bool KeyFrameKnown(int64_t KeyFrame)
{
  return KeyFrame != std::numeric_limits<int64_t>::min() && KeyFrame != std::numeric_limits<int64_t>::max();
}

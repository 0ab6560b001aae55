// The cutter's segment marking without widgets: the track bar's pixel-time
// mapping and its two tags, the typed and stepped times of the two time
// edits, the layout of the segment rows and the texts of their labels, and
// the small decisions of the preview (which picture size, where playback
// starts). The cutter window calls these and shows their results.
#pragma once

#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Track bar and tags

// Pixel of time T on a track from X0 to X1 for a file of Duration; X0 without
// a duration. T is clamped to 0 .. Duration.
int TimeToPixel(int X0, int X1, int64_t T, int64_t Duration);
// Time of track position P (pixels from X0) on a track of Max pixels,
// rounded; 0 without a duration or a track.
int64_t PositionToTime(int P, int Max, int64_t Duration);
// Track position of T: Max * T / Duration (0 without a duration).
int TimeToPosition(int64_t T, int Max, int64_t Duration);
// Track position under the mouse at X: the pixel offset from X0 within
// 0 .. Max, so that the thumb sits exactly under the pointer.
int PositionFromMouse(int X, int X0, int Max);

enum TTagWhich : int { tgStart = 0, tgEnd = 1 };

// The two tags of the track bar: their times and pixels, and the limits
// each puts on the other (the start never passes the end).
class TCutTags {
public:
  // Both tags back to the track's ends: start 0, end EndTime.
  void Init(int64_t EndTime, int X0, int X1);
  // Sets the file's duration that times are clamped to and mapped by.
  void SetDuration(int64_t Duration) { FDuration = Duration; }

  // The one way a tag moves by time. False (nothing changes) without a
  // duration. PixelOfT receives the pixel of the clamped T before the other
  // tag's limit applied.
  bool SetTag(TTagWhich Which, int64_t T, int* PixelOfT = nullptr);
  // A drag to pixel X, clamped to the tag's limits; false when the tag is
  // already there. The tag's time follows from the track position.
  bool DragTo(TTagWhich Which, int X);
  // Before the tags are set from a row: both may go anywhere again.
  void ReleaseLimits()
  {
    StartMaxX = X1;
    EndMinX = X0;
    StartMaxT = FDuration;
    EndMinT = 0;
  }
  // The time of a tag dragged to track position P: at its limit pixel the
  // other tag's time, else the position's time within the limit.
  int64_t DraggedTime(TTagWhich Which, int P) const;
  // Stores the time of a tag moved by dragging (no limits involved).
  void SetTagTime(TTagWhich Which, int64_t T)
  {
    if (Which == tgStart)
      StartTag = EndMinT = T;
    else
      EndTag = StartMaxT = T;
  }

  int64_t Duration() const { return FDuration; }
  int Max() const { return X1 - X0; }

  int X0 = 0, X1 = 0;
  int StartX = 0, StartMinX = 0, StartMaxX = 0;
  int EndX = 0, EndMinX = 0, EndMaxX = 0;
  int64_t StartTag = 0, EndTag = 0;
  // The limits by time: the start stays at or before StartMaxT, the end at
  // or after EndMinT.
  int64_t StartMaxT = 0, EndMinT = 0;

private:
  int64_t FDuration = 0;
};

// ---------------------------------------------------------------------------
// Time edits

struct TCaretStep {
  double Step = 10; // seconds
  int Caret = 6;
};
// The step of the digit at the caret of an "hh:mm:ss.zzz" edit: the caret
// when it lies in 0 .. 11 with exactly one character selected, else the
// remembered one (6 when that is out of range too). A caret on a separator
// moves to the digit right of it.
TCaretStep CaretStep(int Caret, int SelLength, int Remembered);

// A typed time after clamping to its tag's limits, with the text the edit
// then shows.
struct TTypedTime {
  int64_t T = 0;
  std::string Text;
};
// The start edit: never below 0, never at or past the end tag (the end
// tag's time then).
TTypedTime ClampTypedStart(const std::string& Typed, int64_t EndTag);
// The end edit: never at or before the start tag (its time then), never
// beyond the file.
TTypedTime ClampTypedEnd(const std::string& Typed, int64_t StartTag, int64_t Duration);
// An up (Direction 1) or down (-1) step of Step seconds from a tag, kept
// within its limits: the start within 0 .. EndTag, the end within
// StartTag .. Duration.
int64_t SteppedTime(TTagWhich Which, int Direction, double Step, int64_t StartTag, int64_t EndTag,
                    int64_t Duration);

// ---------------------------------------------------------------------------
// Segment rows

inline constexpr int MaxSegmentRows = 50;
inline constexpr int RowPitch = 108;
inline constexpr int RowHeight = 100;

int RowTop(int Index);
// The list panel: the scroll box's height, or Rows * 108 + 108 when more.
int ListPanelHeight(int Rows, int ScrollHeight);
// The in-list Open and Add buttons' top.
int AddButtonsTop(int Rows);
// The span bar of a row inside a bar BarWidth wide, from the tags' pixels.
void SpanBarGeometry(int BarWidth, int StartX, int EndX, int X0, int X1, int& Left, int& Width);
// The row to select after removing the selected row Removed; Count is the
// number of rows left (at least one).
int RowAfterRemoval(int Removed, int Count);
// The scroll position that brings the row Index into a view of Visible
// pixels scrolled to Scroll.
int ScrollToShowRow(int Index, int Scroll, int Visible);

// ---------------------------------------------------------------------------
// Label texts

// " 00:00:01.005 / 00:00:10.005": position and duration.
std::string VideoLenText(int64_t Position, int64_t Duration);
// LenText + ": " + the length.
std::string LengthText(const std::string& LenText, int64_t Length);
// "Clip 2 - Length: ..." for the row Row (0-based).
std::string TimeLabelText(const std::string& ClipText, int Row, const std::string& Length);
// "00:00:01.005  -  00:00:05.005".
std::string RangeText(int64_t Start, int64_t End);
// The items text with "1%" the row count and "2%" the total duration.
std::string ItemsText(const std::string& Items1, int Rows, int64_t Total);

// ---------------------------------------------------------------------------
// Preview and playback

// (FitSize, the thumbnail's fitting, is UnitJoinList's.)
// The size of a W x H picture shown in an area AreaW x AreaH, filling one
// side.
void FitToArea(int AreaW, int AreaH, int W, int H, int& OutW, int& OutH);
// Play after the end state: the position lies within five frames of the end.
bool PlayRestartsAtZero(bool EndReported, int64_t Position, int64_t Duration, int64_t FrameDuration);
// Where a row's playback starts: the position when it lies inside the
// segment (more than two frames before its end), else the start tag.
int64_t RowPlayFrom(int64_t StartTag, int64_t EndTag, int64_t Position, int64_t FrameDuration);

// ---------------------------------------------------------------------------
// Opening files

// A dropped file is taken when "*" + its extension in upper case occurs in
// the open dialog's filter (a file without an extension always: "*").
bool DropAccepted(const std::string& FileName, const std::string& Filter);
// A first key frame that tells where the first picture is (neither
// unknown nor a failed decode).
bool KeyFrameKnown(int64_t KeyFrame);

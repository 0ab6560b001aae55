// The joiner's file list without its controls: the rows' probed facts and
// signatures, the selection, the moves and the list's label text. The window
// keeps one control set per row and calls these on its records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

class TCustomDecoder;

struct TMyJoinItem {
  bool Selected = false;
  bool Playing = false;
  std::string FileName;
  int Width = 0;
  int Height = 0;
  int FrameRate = 0;
  int64_t Duration = 0; // microseconds; -1 when the decoder does not know it
  // Clockwise degrees the first video stream is turned by when shown.
  double Rotation = 0.0;
  // The duration was read from the streams or their timestamps, not guessed
  // from the bit rate.
  bool DurationMeasured = false;
  // Of the first video and the first sound stream; {0, 1} without one. A
  // stream copy keeps the first file's, so files whose differ cannot be
  // copied into one.
  AVRational VideoTimeBase{0, 1};
  AVRational AudioTimeBase{0, 1};
  std::string VideoSignature;
  std::string AudioSignature;
  std::string FormatName;
};
using TMyJoinItems = std::vector<TMyJoinItem>;

// Numerator / denominator rounded to the nearest integer, halves to even;
// 0 for an unset rate.
int RoundFrameRate(AVRational Rate);
// "h264-w640-h360-25"; the codec name lower-cased, a long name after "("
// dropped.
std::string MakeVideoSignature(const std::string& CodecName, int Width, int Height, int FrameRate);
// "aac48000-2".
std::string MakeAudioSignature(const std::string& CodecName, int SampleRate, int Channels);

// Opens FileName on Decoder, fills Item from its streams and closes it again
// (leaves it open with KeepOpen). False when the file does not open.
bool ProbeJoinItem(TCustomDecoder& Decoder, const std::string& FileName, TMyJoinItem& Item, bool KeepOpen = false);
// A row was appended at Index; its file is still open on the decoder (the
// window draws the thumbnail from it).
using TJoinRowAdded = std::function<void(TCustomDecoder& Decoder, int Index)>;
// Probes every name in order and appends a row for each one that opens; the
// others are skipped, and named in Skipped when given. Between files
// AfterEach runs (the window lets its events run there). The number of rows
// added.
int AddJoinRows(TMyJoinItems& Items, const std::vector<std::string>& Names, TCustomDecoder& Decoder,
                const std::function<void()>& AfterEach = {}, const TJoinRowAdded& RowAdded = {},
                std::vector<std::string>* Skipped = nullptr);
// The box that names the files that were not added: Text, then one name per
// line; empty when none was skipped.
std::string SkippedFilesText(const std::string& Text, const std::vector<std::string>& Skipped);

// Adding files from the open dialog or a drop: the libraries are loaded when
// needed and the joined source's input format registered once, then every
// name is probed. While it runs, Loading() is true: the window refuses
// drops, its commands and closing, and a second call adds nothing.
class TJoinFileLoader {
public:
  std::function<bool()> LibrariesLoaded;
  std::function<bool()> LoadLibraries;
  std::function<void()> RegisterJoinFormat;

  // False with Error set when the libraries do not load (no rows added), or
  // with Error empty when a load is already running. Skipped (when given)
  // receives the names that did not open.
  bool AddJoinFiles(TMyJoinItems& Items, const std::vector<std::string>& Names, TCustomDecoder& Decoder,
                    const std::function<void()>& AfterEach, const std::string& ErrorLib, std::string& Error,
                    const TJoinRowAdded& RowAdded = {}, std::vector<std::string>* Skipped = nullptr);
  bool Loading() const { return FLoading; }
  bool Registered() const { return FRegistered; }

private:
  bool FLoading = false;
  bool FRegistered = false;
};

// The row's "<Length>: 00:01:02.345\n<Size>: 360x640": an unknown length
// as "N/A", the size as the picture is shown (a quarter turn swaps it).
std::string JoinRowInfoText(const TMyJoinItem& Item, const std::string& LengthName, const std::string& SizeName);

// The sum of the rows' durations; an unknown (negative) duration counts 0.
int64_t JoinListDuration(const TMyJoinItems& Items);
// MS_Items1 with "1%" the row count and "2%" the total duration.
std::string JoinItemsLabelText(const std::string& Items1, const TMyJoinItems& Items);

// The picture size fitted into the box, never enlarged; the ratio applied.
double FitSize(int BoxWidth, int BoxHeight, int& Width, int& Height);

// The open dialog's filter; a dropped name is taken when "*" and its
// upper-cased extension occur in it. Folders are never taken.
extern const char* const JoinOpenFilter;
bool IsJoinableFile(const std::string& Name);

// Selection. Indexes outside the list are ignored.
void SelectJoinRow(TMyJoinItems& Items, int Index);
void DeselectAllRows(TMyJoinItems& Items);
int SelectedRowCount(const TMyJoinItems& Items);
// The nearest selected row above Index, else the first selected below it,
// else Index.
int NearestSelectedRow(const TMyJoinItems& Items, int Index);

enum class TRowButton { Left, Right };
// A mouse-down on row Index: Ctrl adds the row, Shift selects the range from
// the nearest selected row, a plain click selects the row alone, the right
// button selects it alone unless it already is selected.
void ClickJoinRow(TMyJoinItems& Items, int Index, TRowButton Button, bool Ctrl, bool Shift);

// The selected rows gather into one block one place above the first of them
// (up) or one place below the last of them (down); every other row keeps its
// order.
void MoveSelectedUp(TMyJoinItems& Items);
void MoveSelectedDown(TMyJoinItems& Items);

// The rows' layout in the list panel: one row every 86 pixels.
inline constexpr int JoinRowPitch = 86;
inline constexpr int JoinRowHeight = 80;
inline int JoinRowTop(int Index) { return Index * JoinRowPitch + 6; }
// The list panel's height: the scroll box's, or one row more than the rows.
int JoinListHeight(int Rows, int BoxHeight);
// The Open button inside the list, under the last row.
inline int JoinOpenButtonTop(int Rows) { return Rows * JoinRowPitch + 40; }
// The tops of the empty-slot marks painted under the rows: 12, 98, 184 ...
// while inside the panel.
std::vector<int> JoinPlaceholderTops(int PanelHeight);
// The scroll position that shows row Index whole; Position when it shows.
int JoinScrollForRow(int Index, int Position, int ClientHeight);
// The row a control belongs to from the tags of the control, its parent and
// its grandparent (a row panel's tag is its index + 1); -1 for none.
int JoinRowIndexOfTags(int Tag, int ParentTag, int GrandparentTag);
// Where a picture of Width x Height goes on a thumbnail: fitted, never
// enlarged, into the thumbnail less its bottom 15 pixels (the row's
// buttons), centred there.
struct TThumbPlace {
  int X = 0, Y = 0, Width = 0, Height = 0;
};
TThumbPlace JoinThumbPlace(int ThumbWidth, int ThumbHeight, int Width, int Height);

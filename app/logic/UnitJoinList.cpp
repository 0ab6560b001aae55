/*
 * Turns file names into join rows and does the list's arithmetic on a plain vector, where a row is
 * known by its index. TJoinFileLoader guards a load and hands the names to AddJoinRows, which has
 * ProbeJoinItem open each one on a single shared decoder and closes it before the next. The
 * selection is a flag inside each row, so it travels with the row when the moves reorder the
 * vector. The layout functions compute positions from JoinRowPitch and touch no control.
 */
#include "UnitJoinList.h"

#include "FFDecode.h"
#include "FFUTF8.h"
#include "OpenablePath.h"
#include "UnitRapidtrimFunction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

std::string ShortLowerName(const std::string& Name)
{
  // Without a "(" find gives npos, and substr then takes the whole name.
  std::string S = Name.substr(0, Name.find('('));
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  return S;
}

} // namespace

int RoundFrameRate(AVRational Rate)
{
  // Keeps a zero denominator out of the division. 30000/1001 gives 30, and 25/2, which is 12.5,
  // gives 12.
  if (Rate.num <= 0 || Rate.den <= 0)
    return 0;
  // The default rounding mode rounds halves to even.
  return int(std::nearbyint(double(Rate.num) / double(Rate.den)));
}

std::string MakeVideoSignature(const std::string& CodecName, int Width, int Height, int FrameRate)
{
  return ShortLowerName(CodecName) + "-w" + std::to_string(Width) + "-h" + std::to_string(Height) + "-" +
         std::to_string(FrameRate);
}

std::string MakeAudioSignature(const std::string& CodecName, int SampleRate, int Channels)
{
  return ShortLowerName(CodecName) + std::to_string(SampleRate) + "-" + std::to_string(Channels);
}

bool ProbeJoinItem(TCustomDecoder& Decoder, const std::string& FileName, TMyJoinItem& Item, bool KeepOpen)
{
  if (!Decoder.LoadFile(FileName))
    return false;
  // Reset only once the file is open: a failed load leaves the caller's record as it was, and a
  // reused record keeps nothing of an earlier file.
  Item = TMyJoinItem{};
  Item.FileName = FileName;
  TVideoStreamInfo V;
  if (Decoder.GetVideoStreamInfo(V)) {
    Item.Width = V.Width;
    Item.Height = V.Height;
    Item.FrameRate = RoundFrameRate(V.FrameRate);
    Item.VideoSignature = MakeVideoSignature(V.CodecName, Item.Width, Item.Height, Item.FrameRate);
    Item.Rotation = V.Rotation;
  }
  TAudioStreamInfo A;
  if (Decoder.GetAudioStreamInfo(A))
    Item.AudioSignature = MakeAudioSignature(A.CodecName, A.SampleRate, A.Channels);
  TFileStreamInfo F;
  Item.Duration = Decoder.GetFileStreamInfo(F) ? F.Duration : -1;
  if (const AVFormatContext* C = Decoder.FormatContext()) {
    Item.DurationMeasured = C->duration_estimation_method == AVFMT_DURATION_FROM_STREAM ||
                            C->duration_estimation_method == AVFMT_DURATION_FROM_PTS;
    auto TimeBaseOf = [C](int Index) {
      // A file without such a stream can give a negative index, so the sign is tested before the
      // cast to unsigned.
      return Index >= 0 && unsigned(Index) < C->nb_streams ? C->streams[Index]->time_base : AVRational{0, 1};
    };
    Item.VideoTimeBase = TimeBaseOf(Decoder.FirstVideoStreamIndex());
    Item.AudioTimeBase = TimeBaseOf(Decoder.FirstAudioStreamIndex());
  }
  std::string Format;
  Decoder.GetFormatName(Format);
  std::transform(Format.begin(), Format.end(), Format.begin(),
                 [](unsigned char C) { return char(std::tolower(C)); });
  Item.FormatName = Format;
  if (!KeepOpen)
    Decoder.CloseFile();
  return true;
}

int AddJoinRows(TMyJoinItems& Items, const std::vector<std::string>& Names, TCustomDecoder& Decoder,
                const std::function<void()>& AfterEach, const TJoinRowAdded& RowAdded,
                std::vector<std::string>* Skipped)
{
  int Added = 0;
  for (const std::string& Name : Names) {
    TMyJoinItem Item;
    // A pipe or a device would block the open for good: skipped like a file
    // that does not open.
    if (OpenableLocalPath(Name) && ProbeJoinItem(Decoder, Name, Item, true)) {
      // Appended before RowAdded runs, so that the index passed to it names a row already in the
      // list.
      Items.push_back(std::move(Item));
      ++Added;
      if (RowAdded)
        RowAdded(Decoder, int(Items.size()) - 1);
      // Closed only after RowAdded, which may still read pictures from the open file.
      Decoder.CloseFile();
    } else if (Skipped) {
      Skipped->push_back(Name);
    }
    if (AfterEach)
      AfterEach();
  }
  return Added;
}

bool TJoinFileLoader::AddJoinFiles(TMyJoinItems& Items, const std::vector<std::string>& Names,
                                   TCustomDecoder& Decoder, const std::function<void()>& AfterEach,
                                   const std::string& ErrorLib, std::string& Error, const TJoinRowAdded& RowAdded,
                                   std::vector<std::string>* Skipped)
{
  Error.clear();
  if (FLoading)
    return false;
  // An unset LibrariesLoaded counts as loaded. When it says no, LoadLibraries must be set and
  // succeed, or nothing is added.
  if (LibrariesLoaded && !LibrariesLoaded() && (!LoadLibraries || !LoadLibraries())) {
    Error = ErrorLib;
    return false;
  }
  if (!FRegistered) {
    if (RegisterJoinFormat)
      RegisterJoinFormat();
    FRegistered = true;
  }
  // Events run between files; the flag keeps the list and the window alive.
  FLoading = true;
  // Clears the flag on every way out, an exception from a callback included; otherwise each later
  // call would be refused as still loading.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } Reset{FLoading};
  // An extra run before the first file, with the flag already set: three names make four runs,
  // skipped names included.
  if (AfterEach)
    AfterEach();
  AddJoinRows(Items, Names, Decoder, AfterEach, RowAdded, Skipped);
  return true;
}

std::string SkippedFilesText(const std::string& Text, const std::vector<std::string>& Skipped)
{
  if (Skipped.empty())
    return {};
  std::string Result = Text;
  for (const std::string& Name : Skipped)
    Result += "\n" + Name;
  return Result;
}

std::string JoinRowInfoText(const TMyJoinItem& Item, const std::string& LengthName, const std::string& SizeName)
{
  // The pictures are turned as the decoder turns them: a quarter turn within
  // a degree swaps the sides, any other angle keeps them.
  const bool Quarter = std::fabs(Item.Rotation - 90.0) < 1.0 || std::fabs(Item.Rotation - 270.0) < 1.0;
  // A 640x360 picture with a rotation of 90 is reported as 360x640.
  const int W = Quarter ? Item.Height : Item.Width;
  const int H = Quarter ? Item.Width : Item.Height;
  const std::string Length = Item.Duration < 0 ? "N/A" : FormatMicroTime(Item.Duration);
  return LengthName + ": " + Length + "\n" + SizeName + ": " + std::to_string(W) + "x" + std::to_string(H);
}

int64_t JoinListDuration(const TMyJoinItems& Items)
{
  int64_t Sum = 0;
  for (const TMyJoinItem& I : Items)
    if (I.Duration > 0)
      Sum += I.Duration;
  return Sum;
}

std::string JoinItemsLabelText(const std::string& Items1, const TMyJoinItems& Items)
{
  return ReplacePlaceholders(Items1, std::to_string(Items.size()), FormatMicroTime(JoinListDuration(Items)));
}

double FitSize(int BoxWidth, int BoxHeight, int& Width, int& Height)
{
  // An empty size would divide by zero below, and a picture that already fits is not enlarged;
  // both keep their size.
  if (Width <= 0 || Height <= 0 || (BoxWidth >= Width && BoxHeight >= Height))
    return 1.0;
  // The smaller ratio makes both sides fit: 1920x1080 in a 160x65 box gives 0.0602, hence 116x65.
  const double Ratio = std::min(double(BoxWidth) / Width, double(BoxHeight) / Height);
  Width = int(std::lround(Width * Ratio));
  Height = int(std::lround(Height * Ratio));
  return Ratio;
}

const char* const JoinOpenFilter =
    "Video files|*.3GP;*.ASF;*.AVI;*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;*.NSV;*.OGM;*.RM;*.RMVB;"
    "*.TP;*.TS;*.VOB;*.WMV;*.WEBM;|All Files|*.*";

bool IsJoinableFile(const std::string& Name)
{
  struct stat St;
  // Only an existing folder is turned away here; a name that stat cannot find is still judged by
  // its extension.
  if (::stat(Name.c_str(), &St) == 0 && S_ISDIR(St.st_mode))
    return false;
  const std::string File = ExtractFileName(Name);
  const size_t Dot = File.rfind('.');
  std::string Ext = Dot == std::string::npos ? "" : File.substr(Dot);
  std::transform(Ext.begin(), Ext.end(), Ext.begin(), [](unsigned char C) { return char(std::toupper(C)); });
  return std::string(JoinOpenFilter).find("*" + Ext) != std::string::npos;
}

namespace {
bool InList(const TMyJoinItems& Items, int Index) { return Index >= 0 && size_t(Index) < Items.size(); }
} // namespace

void SelectJoinRow(TMyJoinItems& Items, int Index)
{
  if (InList(Items, Index))
    Items[size_t(Index)].Selected = true;
}

void DeselectAllRows(TMyJoinItems& Items)
{
  for (TMyJoinItem& I : Items)
    I.Selected = false;
}

int SelectedRowCount(const TMyJoinItems& Items)
{
  return int(std::count_if(Items.begin(), Items.end(), [](const TMyJoinItem& I) { return I.Selected; }));
}

int NearestSelectedRow(const TMyJoinItems& Items, int Index)
{
  // Rows above win whatever the distance: with rows 1 and 4 selected, index 3 gives 1. The min
  // keeps an index past the end inside the list.
  for (int I = std::min(Index, int(Items.size())) - 1; I >= 0; --I)
    if (Items[size_t(I)].Selected)
      return I;
  for (int I = std::max(Index + 1, 0); I < int(Items.size()); ++I)
    if (Items[size_t(I)].Selected)
      return I;
  return Index;
}

void ClickJoinRow(TMyJoinItems& Items, int Index, TRowButton Button, bool Ctrl, bool Shift)
{
  if (!InList(Items, Index))
    return;
  // A right click on a selected row leaves the whole selection alone, so a group is not lost by
  // it.
  if (Button == TRowButton::Right) {
    if (!Items[size_t(Index)].Selected) {
      DeselectAllRows(Items);
      SelectJoinRow(Items, Index);
    }
    return;
  }
  if (Ctrl) {
    SelectJoinRow(Items, Index);
  } else if (Shift) {
    // Must be found before the selection is cleared, since it is the range's other end. With row 1
    // selected, a click on row 4 selects 1 to 4; with nothing else selected D is Index itself, and
    // that row alone is selected.
    const int D = NearestSelectedRow(Items, Index);
    DeselectAllRows(Items);
    for (int I = std::min(D, Index); I <= std::max(D, Index); ++I)
      SelectJoinRow(Items, I);
  } else {
    DeselectAllRows(Items);
    SelectJoinRow(Items, Index);
  }
}

void MoveSelectedUp(TMyJoinItems& Items)
{
  const auto First = std::find_if(Items.begin(), Items.end(), [](const TMyJoinItem& I) { return I.Selected; });
  // The block starts one place above the first selected row, or at the top when that row is
  // already there. With C and E selected, A B C D E becomes A C E B D. Without a selection the
  // partition changes nothing.
  const ptrdiff_t S = First == Items.end() ? 0 : std::max<ptrdiff_t>(First - Items.begin() - 1, 0);
  std::stable_partition(Items.begin() + S, Items.end(), [](const TMyJoinItem& I) { return I.Selected; });
}

void MoveSelectedDown(TMyJoinItems& Items)
{
  if (Items.empty())
    return;
  const ptrdiff_t LastIndex = ptrdiff_t(Items.size()) - 1;
  const auto Last = std::find_if(Items.rbegin(), Items.rend(), [](const TMyJoinItem& I) { return I.Selected; });
  // The distance from Last to rend is the last selected row's index plus one, which is already the
  // row below it; the min holds it inside the list. With A and C selected, A B C D E becomes B D A
  // C E.
  const ptrdiff_t E = Last == Items.rend() ? LastIndex : std::min<ptrdiff_t>(Items.rend() - Last, LastIndex);
  std::stable_partition(Items.begin(), Items.begin() + E + 1, [](const TMyJoinItem& I) { return !I.Selected; });
}

int JoinListHeight(int Rows, int BoxHeight)
{
  // The spare row leaves room for the Open button under the last one: three rows need 4 * 86 = 344
  // pixels, and the button's top is at 298.
  return Rows <= 0 ? BoxHeight : std::max(BoxHeight, (Rows + 1) * JoinRowPitch);
}

std::vector<int> JoinPlaceholderTops(int PanelHeight)
{
  std::vector<int> Tops;
  for (int Y = 12; Y < PanelHeight; Y += JoinRowPitch)
    Tops.push_back(Y);
  return Tops;
}

int JoinScrollForRow(int Index, int Position, int ClientHeight)
{
  const int Top = Index * JoinRowPitch;
  if (Top < Position)
    return Top;
  // Scrolls just far enough to bring the row's lower edge to the bottom. Row 5 spans 430 to 516,
  // so a 300 pixel view at position 0 moves to 216.
  if (ClientHeight + Position < Top + JoinRowPitch)
    return Top - ClientHeight + JoinRowPitch;
  return Position;
}

int JoinRowIndexOfTags(int Tag, int ParentTag, int GrandparentTag)
{
  // The innermost positive tag wins. Tags are one higher than the index so that 0 can mean no row:
  // 0, 3, 0 gives row 2.
  for (int T : {Tag, ParentTag, GrandparentTag})
    if (T > 0)
      return T - 1;
  return -1;
}

TThumbPlace JoinThumbPlace(int ThumbWidth, int ThumbHeight, int Width, int Height)
{
  TThumbPlace P;
  P.Width = Width;
  P.Height = Height;
  // FitSize changes P's sides in place, and the centring below needs the fitted values. On a
  // 160x80 thumbnail, 1920x1080 becomes 116x65 at X 22, Y 0.
  FitSize(ThumbWidth, ThumbHeight - 15, P.Width, P.Height);
  P.X = (ThumbWidth - P.Width) / 2;
  P.Y = (ThumbHeight - P.Height - 15) / 2;
  return P;
}

// The joiner's list without its controls: signatures, selection, moves, the
// label and which dropped names are taken.
#include "UnitJoinList.h"

#include "FFDecode.h"
#include "MediaFixture.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each row is named after its starting index, so Order can read a permutation back after a move.
// The indices in Selected must lie below Count, as they are used unchecked.
TMyJoinItems Rows(int Count, std::initializer_list<int> Selected = {})
{
  TMyJoinItems Items(static_cast<size_t>(Count));
  for (int I = 0; I < Count; ++I)
    Items[size_t(I)].FileName = std::to_string(I);
  for (int S : Selected)
    Items[size_t(S)].Selected = true;
  return Items;
}

// Gives the starting indices in their present order. std::stoi throws on a name that is not a
// number, so this suits only lists made by Rows.
std::vector<int> Order(const TMyJoinItems& Items)
{
  std::vector<int> O;
  for (const auto& I : Items)
    O.push_back(std::stoi(I.FileName));
  return O;
}

// Gives positions, not names: after a move the two differ. They come out ascending, so the
// expected lists must be ascending too.
std::vector<int> SelectedOf(const TMyJoinItems& Items)
{
  std::vector<int> S;
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I].Selected)
      S.push_back(int(I));
  return S;
}

// 25/2 is 12.5 and goes down to 12, while 27/2 is 13.5 and goes up to 14: a half goes to the even
// neighbour. 30000/1001 is about 29.97 and gives 30. A zero numerator or denominator gives 0.
TEST(JoinList, FrameRateRoundsHalvesToEven)
{
  struct {
    AVRational Rate;
    int Want;
  } Cases[] = {{{25, 1}, 25}, {{30000, 1001}, 30}, {{24000, 1001}, 24}, {{25, 2}, 12}, {{27, 2}, 14},
               {{0, 1}, 0},   {{25, 0}, 0}};
  for (const auto& C : Cases)
    EXPECT_EQ(RoundFrameRate(C.Rate), C.Want) << C.Rate.num << "/" << C.Rate.den;
}

TEST(JoinList, Signatures)
{
  EXPECT_EQ(MakeVideoSignature("H264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)", 640, 360, 25), "h264-w640-h360-25");
  EXPECT_EQ(MakeAudioSignature("aac(AAC (Advanced Audio Coding))", 48000, 2), "aac48000-2");
}

// A move gathers scattered selected rows into one block, in their old order. Up puts the block one
// place above the first selected row: with 2 and 5 of 7 selected, row 2 goes to index 1 and 5
// follows it. Down puts its end one place below the last: of 8 rows, 5 goes to index 6 with 2 just
// before it. A block already at the edge stays.
TEST(JoinList, MovesGatherTheSelection)
{
  struct {
    const char* Name;
    int Count;
    std::initializer_list<int> Selected;
    bool Up;
    std::vector<int> Want;
  } Cases[] = {
      {"scattered up", 7, {2, 5}, true, {0, 2, 5, 1, 3, 4, 6}},
      {"scattered down", 8, {2, 5}, false, {0, 1, 3, 4, 6, 2, 5, 7}},
      {"first up", 5, {0}, true, {0, 1, 2, 3, 4}},
      {"last down", 5, {4}, false, {0, 1, 2, 3, 4}},
      {"one up", 5, {3}, true, {0, 1, 3, 2, 4}},
      {"one down", 5, {1}, false, {0, 2, 1, 3, 4}},
      {"none up", 3, {}, true, {0, 1, 2}},
      {"none down", 3, {}, false, {0, 1, 2}},
  };
  for (const auto& C : Cases) {
    TMyJoinItems Items = Rows(C.Count, C.Selected);
    C.Up ? MoveSelectedUp(Items) : MoveSelectedDown(Items);
    EXPECT_EQ(Order(Items), C.Want) << C.Name;
    // The selected mark travels with its row, so a move must neither lose nor add one.
    EXPECT_EQ(SelectedRowCount(Items), int(C.Selected.size())) << C.Name;
  }
  // An empty list has no first or last row to look at; both calls only have to return.
  TMyJoinItems Empty;
  MoveSelectedUp(Empty);
  MoveSelectedDown(Empty);
}

// Shift fills the range from the nearest selected row, looking above the click first: with 1 and 8
// selected, a click on 5 gives 1 to 5 and drops 8. Ctrl keeps the rest and comes before Shift. A
// right click on a selected row keeps the whole selection, so an action can apply to all of it.
TEST(JoinList, Clicks)
{
  struct {
    const char* Name;
    std::initializer_list<int> Before;
    int Row;
    TRowButton Button;
    bool Ctrl, Shift;
    std::vector<int> Want;
  } Cases[] = {
      {"shift from above", {2}, 5, TRowButton::Left, false, true, {2, 3, 4, 5}},
      {"shift from below", {8}, 5, TRowButton::Left, false, true, {5, 6, 7, 8}},
      {"shift prefers above", {1, 8}, 5, TRowButton::Left, false, true, {1, 2, 3, 4, 5}},
      {"shift alone", {}, 5, TRowButton::Left, false, true, {5}},
      {"ctrl adds", {2}, 5, TRowButton::Left, true, false, {2, 5}},
      {"ctrl wins over shift", {2}, 5, TRowButton::Left, true, true, {2, 5}},
      {"plain", {2, 3}, 5, TRowButton::Left, false, false, {5}},
      {"right on selected keeps", {2, 5}, 5, TRowButton::Right, false, false, {2, 5}},
      {"right elsewhere", {2, 5}, 4, TRowButton::Right, false, false, {4}},
      {"outside", {2}, 10, TRowButton::Left, false, false, {2}},
  };
  for (const auto& C : Cases) {
    // Ten rows have indices 0 to 9, so the "outside" case clicks one past the end and must leave
    // the selection alone.
    TMyJoinItems Items = Rows(10, C.Before);
    ClickJoinRow(Items, C.Row, C.Button, C.Ctrl, C.Shift);
    EXPECT_EQ(SelectedOf(Items), C.Want) << C.Name;
  }
  // With nothing selected the clicked row is its own nearest, which agrees with the "shift alone"
  // case selecting just row 5.
  EXPECT_EQ(NearestSelectedRow(Rows(10), 4), 4);
}

// Durations are in microseconds and -1 means unknown. The sum is 2000000 + 1500000 = 3500000, so
// the -1 is left out rather than subtracted, yet its row still counts in the quantity. The text
// shows 3.505 because 5 ms are added to a time above zero; an empty list shows plain zeros.
TEST(JoinList, LabelCountsUnknownDurationsAsNothing)
{
  TMyJoinItems Items = Rows(3);
  Items[0].Duration = 2000000;
  Items[1].Duration = -1;
  Items[2].Duration = 1500000;
  EXPECT_EQ(JoinListDuration(Items), 3500000);
  EXPECT_EQ(JoinItemsLabelText("Quantity 1%. Total duration 2%", Items), "Quantity 3. Total duration 00:00:03.505");
  EXPECT_EQ(JoinItemsLabelText("Quantity 1%. Total duration 2%", {}), "Quantity 0. Total duration 00:00:00.000");
}

// A row tells its length and the size its pictures show at: an unknown
// length is "N/A", a quarter turn swaps the sides.
TEST(JoinList, RowInfoText)
{
  // A duration of 0 is a known length and is printed as a time; only the -1 case reads "N/A". The
  // rotation need not be exact: 270.4 still counts as a quarter turn, while 45 and 180 leave the
  // sides as they are.
  const struct {
    int64_t Duration;
    double Rotation;
    const char* Text;
  } Cases[] = {
      {2000000, 0.0, "Length: 00:00:02.005\nSize: 640x360"},
      {0, 0.0, "Length: 00:00:00.000\nSize: 640x360"},
      {-1, 0.0, "Length: N/A\nSize: 640x360"},
      {1000000, 90.0, "Length: 00:00:01.005\nSize: 360x640"},
      {1000000, 270.4, "Length: 00:00:01.005\nSize: 360x640"},
      {1000000, 180.0, "Length: 00:00:01.005\nSize: 640x360"},
      {1000000, 45.0, "Length: 00:00:01.005\nSize: 640x360"},
  };
  for (const auto& C : Cases) {
    TMyJoinItem Item;
    Item.Width = 640;
    Item.Height = 360;
    Item.Duration = C.Duration;
    Item.Rotation = C.Rotation;
    EXPECT_EQ(JoinRowInfoText(Item, "Length", "Size"), C.Text) << C.Duration << " " << C.Rotation;
  }
}

// The tighter side sets the scale and the other is rounded. 640x360 in a 74x59 box gets the width
// 74 and the height 360 * 74 / 640 = 41.6, so 42. 360x640 gets the height 59 and the width 33.2,
// so 33.
TEST(JoinList, FitSizeNeverEnlarges)
{
  struct {
    int BoxW, BoxH, W, H, WantW, WantH;
  } Cases[] = {{74, 59, 32, 24, 32, 24}, {74, 59, 640, 360, 74, 42}, {74, 59, 360, 640, 33, 59}, {74, 59, 74, 59, 74, 59}};
  for (const auto& C : Cases) {
    // FitSize rewrites its last two arguments, so it works on copies and the table stays as it is.
    int W = C.W, H = C.H;
    FitSize(C.BoxW, C.BoxH, W, H);
    EXPECT_EQ(W, C.WantW);
    EXPECT_EQ(H, C.WantH);
  }
}

// Rows are 86 apart and the first starts at 6, so row 3 starts at 6 + 3 * 86 = 264. The open
// button keeps the same step from 40.
TEST(JoinList, RowLayout)
{
  EXPECT_EQ(JoinRowTop(0), 6);
  EXPECT_EQ(JoinRowTop(3), 264);
  EXPECT_EQ(JoinOpenButtonTop(0), 40);
  EXPECT_EQ(JoinOpenButtonTop(2), 212);
  // A list with rows is as high as one row more than it holds, but at least as high as its box: 4
  // rows need 5 * 86 = 430, and 1 row needs 172, which 400 covers. An empty list takes the box's
  // height, even when that is only 10.
  struct {
    int Rows, Box, Want;
  } Heights[] = {{0, 400, 400}, {0, 10, 10}, {1, 400, 400}, {4, 400, 430}, {10, 400, 946}};
  for (const auto& H : Heights)
    EXPECT_EQ(JoinListHeight(H.Rows, H.Box), H.Want) << H.Rows;
  // Placeholders start at 12 and follow every 86 while their top is below the given height. The
  // bound is exclusive: a height of 184 drops the one at 184, and 12 leaves none.
  EXPECT_EQ(JoinPlaceholderTops(200), (std::vector<int>{12, 98, 184}));
  EXPECT_EQ(JoinPlaceholderTops(184), (std::vector<int>{12, 98}));
  EXPECT_TRUE(JoinPlaceholderTops(12).empty());
}

// The view moves by the least that shows the whole row, and not at all when the row is inside. Row
// 4 ends at 430, so a 400 high view must start at 30.
TEST(JoinList, ScrollShowsTheSelectedRow)
{
  struct {
    int Index, Position, Client, Want;
  } Cases[] = {
      {0, 0, 400, 0},     // shows already
      {4, 0, 400, 30},    // 4 * 86 + 86 = 430 below 400: scroll down to show it
      {1, 200, 400, 86},  // above the view: up to its top
      {3, 100, 400, 100}, // inside
  };
  for (const auto& C : Cases)
    EXPECT_EQ(JoinScrollForRow(C.Index, C.Position, C.Client), C.Want) << C.Index;
}

// A tag holds the row index plus one, so the 0 of an untagged control cannot be mistaken for row
// 0. Without a positive tag the answer is -1.
TEST(JoinList, RowOfAControlFromItsTags)
{
  EXPECT_EQ(JoinRowIndexOfTags(3, 0, 0), 2);  // the row panel
  EXPECT_EQ(JoinRowIndexOfTags(0, 5, 0), 4);  // a label on it
  EXPECT_EQ(JoinRowIndexOfTags(0, 0, 1), 0);  // one further down
  EXPECT_EQ(JoinRowIndexOfTags(0, 0, 0), -1); // the list itself
  EXPECT_EQ(JoinRowIndexOfTags(-1, 0, 0), -1);
}

// The square is 74 by 74, but the picture is centred in its top 59 rows only. 640x360 becomes
// 74x42 at y (59 - 42) / 2 = 8.5, cut to 8; 360x640 becomes 33x59 at x 20.
TEST(JoinList, ThumbnailPlace)
{
  struct {
    int W, H;
    TThumbPlace Want;
  } Cases[] = {
      {640, 360, {0, 8, 74, 42}},   // wide: the width fills
      {360, 640, {20, 0, 33, 59}},  // tall: the free height fills
      {40, 30, {17, 14, 40, 30}},   // small: never enlarged, centred
      {74, 59, {0, 0, 74, 59}},
  };
  for (const auto& C : Cases) {
    const TThumbPlace P = JoinThumbPlace(74, 74, C.W, C.H);
    EXPECT_EQ(P.X, C.Want.X) << C.W << "x" << C.H;
    EXPECT_EQ(P.Y, C.Want.Y) << C.W << "x" << C.H;
    EXPECT_EQ(P.Width, C.Want.Width) << C.W << "x" << C.H;
    EXPECT_EQ(P.Height, C.Want.Height) << C.W << "x" << C.H;
  }
}

// Files are judged by name and need not exist: case does not matter, and a name without an
// extension is taken. Only the last path part counts, so "/x.mp4/f.txt" is refused. A real folder
// is refused as well.
TEST(JoinList, JoinableNames)
{
  TTempDir Dir;
  struct {
    std::string Name;
    bool Want;
  } Cases[] = {{"a.mp4", true},        {"/x/b.MKV", true},   {"c.txt", false},      {"d.M", true},
               {"noext", true},        {"e.webm", true},     {"/x.mp4/f.txt", false}, {Dir.Path().string(), false}};
  for (const auto& C : Cases)
    EXPECT_EQ(IsJoinableFile(C.Name), C.Want) << C.Name;
}

TEST(JoinList, AddingSkipsFilesThatDoNotOpen)
{
  LoadTestLibraries();
  TFixtureFolder Media;
  const fs::path Good = Media.Write(TFixtureKind::H264AacMp4);
  const fs::path Bad = Media / "bad.mp4";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // decoder tries the file.
  std::ofstream(Bad) << "not a video";
  TZAVidivir Decoder;
  TMyJoinItems Items;
  int Between = 0;
  // The result counts the rows added, while the callback runs once per name, the failing one
  // included. The same file given twice makes two rows.
  EXPECT_EQ(AddJoinRows(Items, {Good.string(), Bad.string(), Good.string()}, Decoder, [&] { ++Between; }), 2);
  EXPECT_EQ(Between, 3);
  ASSERT_EQ(Items.size(), 2u);
  const TMyJoinItem& R = Items[0];
  EXPECT_EQ(R.Width, 320);
  EXPECT_EQ(R.Height, 240);
  EXPECT_EQ(R.FrameRate, 25);
  EXPECT_EQ(R.VideoSignature, "h264-w320-h240-25");
  EXPECT_EQ(R.AudioSignature, "aac48000-2");
  EXPECT_NE(R.FormatName.find("mp4"), std::string::npos);
  // The length is in microseconds and may be off by up to 0.1 s, as the container's length need
  // not be exactly 2 s.
  EXPECT_NEAR(double(R.Duration), 2e6, 1e5);
  EXPECT_EQ(Items[1].VideoSignature, R.VideoSignature);
  EXPECT_EQ(Items[1].AudioSignature, R.AudioSignature);
  EXPECT_EQ(JoinListDuration(Items), 2 * R.Duration);
}

} // namespace

namespace {

TEST(JoinList, LoaderNeedsTheLibrariesAndRegistersOnce)
{
  LoadTestLibraries();
  TFixtureFolder Media;
  const std::string Good = Media.Write(TFixtureKind::H264AacMp4).string();
  TZAVidivir Decoder;
  TMyJoinItems Items;
  std::string Error;

  // The libraries are neither loaded nor loadable here. The caller's text must come back as the
  // error, with the list and the registration untouched.
  TJoinFileLoader NoLib;
  NoLib.LibrariesLoaded = [] { return false; };
  NoLib.LoadLibraries = [] { return false; };
  EXPECT_FALSE(NoLib.AddJoinFiles(Items, {Good}, Decoder, {}, "Can not load the library.", Error));
  EXPECT_EQ(Error, "Can not load the library.");
  EXPECT_TRUE(Items.empty());
  EXPECT_FALSE(NoLib.Registered());

  TJoinFileLoader Loader;
  int Registrations = 0;
  Loader.LibrariesLoaded = [] { return true; };
  Loader.RegisterJoinFormat = [&] { ++Registrations; };
  // Starts as true, so the later check for false also proves that the callback ran.
  bool Inner = true;
  auto AfterEach = [&] {
    EXPECT_TRUE(Loader.Loading());
    // A drop arriving while events run is refused.
    std::string InnerError;
    Inner = Loader.AddJoinFiles(Items, {Good}, Decoder, {}, "x", InnerError);
    EXPECT_TRUE(InnerError.empty());
  };
  EXPECT_TRUE(Loader.AddJoinFiles(Items, {Good}, Decoder, AfterEach, "x", Error));
  EXPECT_FALSE(Inner);
  EXPECT_FALSE(Loader.Loading());
  // A second call after the first has ended is accepted, so the loading mark was cleared. It must
  // not register the format again.
  EXPECT_TRUE(Loader.AddJoinFiles(Items, {Good}, Decoder, {}, "x", Error));
  // One row from each outer call; the refused inner call added none.
  EXPECT_EQ(Items.size(), 2u);
  EXPECT_EQ(Registrations, 1);
}

} // namespace

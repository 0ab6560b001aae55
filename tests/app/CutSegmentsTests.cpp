// The cutter's segment marking: tags, typed and stepped times, rows, texts.
#include "CutSegments.h"
#include "UnitJoinList.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks the cutter's segment marking against worked values: the mapping between track pixels and
// times, the start and end tags and how they limit each other, typed and stepped times, row
// layout, texts, preview sizes and playback starts. Times are whole microseconds. The track tests
// share one scale, pixels 10 to 510 for a 10 s file, so a second is 50 pixels. The fixture gives
// each tag test fresh tags on that scale, and within a test the calls build on each other, so
// their order matters. In the expected texts a time other than zero reads 5 ms later than its
// value.
constexpr int64_t Sec = 1000000;

TEST(CutTrackTest, PixelsAndTimes)
{
  EXPECT_EQ(TimeToPixel(10, 510, 0, 10 * Sec), 10);
  // 5 s of 10 s is half of the 500 pixels, counted from the left edge: 10 + 250.
  EXPECT_EQ(TimeToPixel(10, 510, 5 * Sec, 10 * Sec), 260);
  EXPECT_EQ(TimeToPixel(10, 510, 10 * Sec, 10 * Sec), 510);
  EXPECT_EQ(TimeToPixel(10, 510, 20 * Sec, 10 * Sec), 510); // clamped
  EXPECT_EQ(TimeToPixel(10, 510, -1, 10 * Sec), 10);
  EXPECT_EQ(TimeToPixel(10, 510, 5 * Sec, 0), 10); // no duration: no division
  // A very long file on a wide track does not overflow.
  EXPECT_EQ(TimeToPixel(0, 4000, std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::max() - 1),
            2000);

  EXPECT_EQ(PositionToTime(250, 500, 10 * Sec), 5 * Sec);
  EXPECT_EQ(PositionToTime(1, 3, 10), 3); // rounded
  EXPECT_EQ(PositionToTime(250, 500, 0), 0);
  EXPECT_EQ(PositionToTime(250, 0, 10 * Sec), 0);
  EXPECT_EQ(TimeToPosition(5 * Sec, 500, 10 * Sec), 250);
  EXPECT_EQ(TimeToPosition(5 * Sec, 500, 0), 0);

  // The position is X less X0, held to 0..Max: 260 gives 250, and 600 gives 590, cut to 500. A
  // negative Max still yields 0, so the lower bound wins.
  const struct {
    int X, X0, Max, P;
  } Mouse[] = {{0, 10, 500, 0}, {10, 10, 500, 0}, {11, 10, 500, 1}, {260, 10, 500, 250},
               {510, 10, 500, 500}, {600, 10, 500, 500}, {5, 10, -1, 0}};
  for (const auto& M : Mouse)
    EXPECT_EQ(PositionFromMouse(M.X, M.X0, M.Max), M.P) << M.X;
}

struct TTagsFixture : ::testing::Test {
  TCutTags Tags;
  void SetUp() override
  {
    Tags.SetDuration(10 * Sec);
    Tags.Init(10 * Sec, 10, 510);
  }
};

TEST_F(TTagsFixture, InitPutsTagsAtTheEnds)
{
  EXPECT_EQ(Tags.StartX, 10);
  EXPECT_EQ(Tags.EndX, 510);
  // Each tag's limit is the other tag's pixel, so at first both may travel the whole track.
  EXPECT_EQ(Tags.StartMaxX, 510);
  EXPECT_EQ(Tags.EndMinX, 10);
  EXPECT_EQ(Tags.Max(), 500);
  EXPECT_EQ(Tags.StartTag, 0);
  EXPECT_EQ(Tags.EndTag, 10 * Sec);
}

TEST_F(TTagsFixture, SetTagKeepsStartBeforeEnd)
{
  int Pixel = 0;
  ASSERT_TRUE(Tags.SetTag(tgEnd, 4 * Sec, &Pixel));
  EXPECT_EQ(Pixel, 210);
  EXPECT_EQ(Tags.EndX, 210);
  EXPECT_EQ(Tags.StartMaxX, 210);
  // The start cannot pass the end: it stops at the end's pixel and time.
  ASSERT_TRUE(Tags.SetTag(tgStart, 6 * Sec, &Pixel));
  // The returned pixel is that of the time asked for, 10 + 6 * 50, while StartX is held at the end
  // tag.
  EXPECT_EQ(Pixel, 310);
  EXPECT_EQ(Tags.StartX, 210);
  EXPECT_EQ(Tags.StartTag, 4 * Sec);
  // Nor within the same pixel by time.
  Tags.SetTag(tgStart, 1 * Sec);
  Tags.SetTag(tgEnd, 2 * Sec);
  // 5 ms is a quarter of a pixel here, so both tags share pixel 110 and a comparison of pixels
  // alone would let the start pass the end. The times have to be compared too.
  Tags.SetTag(tgStart, 2 * Sec + 5000);
  EXPECT_EQ(Tags.StartTag, 2 * Sec);
  // The end cannot come before the start.
  Tags.SetTag(tgStart, 1 * Sec);
  Tags.SetTag(tgEnd, Sec / 2);
  EXPECT_EQ(Tags.EndTag, 1 * Sec);
  EXPECT_EQ(Tags.EndX, Tags.StartX);
  // Times are clamped to the file.
  Tags.SetTag(tgEnd, 30 * Sec);
  EXPECT_EQ(Tags.EndTag, 10 * Sec);
  Tags.SetTag(tgStart, -5);
  EXPECT_EQ(Tags.StartTag, 0);
}

TEST_F(TTagsFixture, ReleasedLimitsLetARowsTagsGoAnywhere)
{
  Tags.SetTag(tgStart, 1 * Sec);
  Tags.SetTag(tgEnd, 2 * Sec);
  // Without this the start would stop at the old end of 2 s on its way to 6 s. Setting both tags
  // for another row therefore needs the limits released first.
  Tags.ReleaseLimits();
  Tags.SetTag(tgStart, 6 * Sec);
  Tags.SetTag(tgEnd, 8 * Sec);
  EXPECT_EQ(Tags.StartTag, 6 * Sec);
  EXPECT_EQ(Tags.EndTag, 8 * Sec);
}

TEST_F(TTagsFixture, NoDurationChangesNothing)
{
  TCutTags Empty;
  Empty.Init(0, 10, 510);
  // With a duration of 0 the call reports failure and leaves both time and pixel as Init set them.
  EXPECT_FALSE(Empty.SetTag(tgStart, Sec));
  EXPECT_EQ(Empty.StartTag, 0);
  EXPECT_EQ(Empty.StartX, 10);
}

TEST_F(TTagsFixture, DraggingStopsAtTheOtherTag)
{
  Tags.SetTag(tgEnd, 4 * Sec);
  EXPECT_TRUE(Tags.DragTo(tgStart, 400));
  EXPECT_EQ(Tags.StartX, 210); // the end tag's pixel
  // The result tells whether the tag moved, not whether the request was valid.
  EXPECT_FALSE(Tags.DragTo(tgStart, 300)); // already there
  // DraggedTime takes a position counted from X0, not a track pixel: 210 - 10 = 200, which is 4 s.
  EXPECT_EQ(Tags.DraggedTime(tgStart, Tags.StartX - Tags.X0), 4 * Sec);
  EXPECT_TRUE(Tags.DragTo(tgStart, 0));
  EXPECT_EQ(Tags.StartX, 10);
  EXPECT_EQ(Tags.DraggedTime(tgStart, 100), 2 * Sec);
  EXPECT_TRUE(Tags.DragTo(tgEnd, 0));
  EXPECT_EQ(Tags.EndX, 10);
  Tags.SetTagTime(tgStart, 0);
  EXPECT_EQ(Tags.DraggedTime(tgEnd, 0), 0);
}

TEST(CutEditTest, CaretStep)
{
  // Carets 0 to 11 index the characters of "00:00:00.000", and the step in seconds is the worth of
  // the digit there. On a separator (2, 5, 8) the caret moves on to the next digit: 2 becomes 3,
  // tens of minutes, 600 s.
  const struct {
    int Caret, Sel, Remembered;
    double Step;
    int NewCaret;
  } Cases[] = {
      {0, 1, 6, 36000, 0}, {1, 1, 6, 3600, 1}, {2, 1, 6, 600, 3},  {3, 1, 6, 600, 3},  {4, 1, 6, 60, 4},
      {5, 1, 6, 10, 6},    {6, 1, 0, 10, 6},   {7, 1, 6, 1, 7},    {8, 1, 6, 0.1, 9},  {9, 1, 6, 0.1, 9},
      {10, 1, 6, 0.01, 10}, {11, 1, 6, 0.001, 11},
      {0, 0, 4, 60, 4},   // no single selection: the remembered caret
      {0, 2, 7, 1, 7},
      {12, 1, 1, 3600, 1}, // out of range: the remembered caret
      {12, 1, 40, 10, 6},  // both out of range: 6
      {-1, 1, -3, 10, 6},
  };
  for (const auto& C : Cases) {
    const TCaretStep S = CaretStep(C.Caret, C.Sel, C.Remembered);
    EXPECT_DOUBLE_EQ(S.Step, C.Step) << C.Caret << "/" << C.Sel << "/" << C.Remembered;
    EXPECT_EQ(S.Caret, C.NewCaret) << C.Caret << "/" << C.Sel << "/" << C.Remembered;
  }
}

TEST(CutEditTest, TypedTimesAreClamped)
{
  const int64_t Hour = 3600 * Sec;
  // Tens of minutes above 5 become 5.
  auto S = ClampTypedStart("00:75:00.000", 2 * Hour);
  EXPECT_EQ(S.Text, "00:55:00.000");
  // The text shows 5 ms more than the time, so reading it back subtracts 5000. Zero is exempt, as
  // the case of 00:00:00.000 below shows, or it would turn negative.
  EXPECT_EQ(S.T, 55 * 60 * Sec - 5000);
  // ... and when that is at or beyond the end tag, the end tag's time.
  S = ClampTypedStart("00:75:00.000", 30 * 60 * Sec);
  EXPECT_EQ(S.T, 30 * 60 * Sec);
  EXPECT_EQ(S.Text, "00:30:00.005");
  S = ClampTypedStart("00:00:00.000", 10 * Sec);
  EXPECT_EQ(S.T, 0);
  EXPECT_EQ(S.Text, "00:00:00.000");

  auto E = ClampTypedEnd("00:00:20.000", 1 * Sec, 10 * Sec);
  EXPECT_EQ(E.T, 10 * Sec);
  EXPECT_EQ(E.Text, "00:00:10.005");
  E = ClampTypedEnd("00:00:00.500", 1 * Sec, 10 * Sec);
  EXPECT_EQ(E.T, 1 * Sec);
  EXPECT_EQ(E.Text, "00:00:01.005");
  // A text shown for 5 s reads back as exactly 5 s, so showing and retyping a time does not shift
  // it.
  E = ClampTypedEnd("00:00:05.005", 1 * Sec, 10 * Sec);
  EXPECT_EQ(E.T, 5 * Sec);
  EXPECT_EQ(E.Text, "00:00:05.005");
}

TEST(CutEditTest, SteppedTimesStayWithinTheirLimits)
{
  const int64_t D = 10 * 3600 * Sec;
  // Up 10 hours on the start: clamped to the end tag.
  EXPECT_EQ(SteppedTime(tgStart, 1, 36000, 0, 5 * Sec, D), 5 * Sec);
  // Down from 00:00:05.000 by 10 s: 0, not negative.
  EXPECT_EQ(SteppedTime(tgStart, -1, 10, 4995000, 8 * Sec, D), 0);
  EXPECT_EQ(SteppedTime(tgStart, 1, 0.001, 0, 8 * Sec, D), 1000);
  // The end is bounded by the file's duration above (608 s becomes 20 s) and by the start tag
  // below (8 s less 10 s becomes 3 s).
  EXPECT_EQ(SteppedTime(tgEnd, 1, 600, 0, 8 * Sec, 20 * Sec), 20 * Sec);
  EXPECT_EQ(SteppedTime(tgEnd, -1, 10, 3 * Sec, 8 * Sec, D), 3 * Sec);
  EXPECT_EQ(SteppedTime(tgEnd, -1, 0.1, 3 * Sec, 8 * Sec, D), 7900000);
}

TEST(CutRowsTest, Layout)
{
  EXPECT_EQ(RowTop(0), 8);
  // Rows lie 108 pixels apart after a margin of 8: 8 + 2 * 108.
  EXPECT_EQ(RowTop(2), 224);
  EXPECT_EQ(ListPanelHeight(0, 400), 400);
  EXPECT_EQ(ListPanelHeight(3, 400), 432);
  EXPECT_EQ(AddButtonsTop(0), 50);
  EXPECT_EQ(AddButtonsTop(2), 266);
  int Left = 0, Width = 0;
  // The segment's share of the track is scaled to the bar's width of 200: (60 - 10) / 500 * 200 =
  // 20 and (260 - 60) / 500 * 200 = 80.
  SpanBarGeometry(200, 60, 260, 10, 510, Left, Width);
  EXPECT_EQ(Left, 20);
  EXPECT_EQ(Width, 80);
  SpanBarGeometry(200, 10, 10, 10, 10, Left, Width); // no track
  EXPECT_EQ(Width, 200);
  // The selected middle row of three goes: its successor; the last: the new last.
  EXPECT_EQ(RowAfterRemoval(1, 2), 1);
  EXPECT_EQ(RowAfterRemoval(2, 2), 1);
  EXPECT_EQ(ScrollToShowRow(0, 100, 300), 0);
  // Row 5 begins at 548 and needs 100 pixels, so a view 300 high has to scroll to 648 - 300. A row
  // already in view, like row 1 below, leaves the scroll position alone.
  EXPECT_EQ(ScrollToShowRow(5, 0, 300), 348);
  EXPECT_EQ(ScrollToShowRow(1, 0, 300), 0);
}

TEST(CutRowsTest, Texts)
{
  EXPECT_EQ(VideoLenText(0, 10 * Sec), " 00:00:00.000 / 00:00:10.005");
  EXPECT_EQ(LengthText("Length", 10 * Sec), "Length: 00:00:10.005");
  // The row index counts from 0, the label from 1.
  EXPECT_EQ(TimeLabelText("Clip", 1, "Length: 00:00:10.005"), "Clip 2 - Length: 00:00:10.005");
  EXPECT_EQ(RangeText(0, 10 * Sec), "00:00:00.000  -  00:00:10.005");
  EXPECT_EQ(ItemsText("Quantity 1%. Total duration 2%", 3, 30 * Sec), "Quantity 3. Total duration 00:00:30.005");
  // Each occurrence of a placeholder is replaced, not just the first.
  EXPECT_EQ(ItemsText("1% / 1% (2%)", 2, 0), "2 / 2 (00:00:00.000)");
}

TEST(CutPreviewTest, Sizes)
{
  int W = 320, H = 240;
  // The smaller ratio decides, 92 / 320 = 0.2875 against 75 / 240 = 0.3125, and 240 * 0.2875 = 69.
  // A picture that already fits is not enlarged.
  EXPECT_DOUBLE_EQ(FitSize(92, 75, W, H), 92.0 / 320);
  EXPECT_EQ(W, 92);
  EXPECT_EQ(H, 69);
  W = 50, H = 40;
  EXPECT_DOUBLE_EQ(FitSize(92, 75, W, H), 1.0);
  EXPECT_EQ(W, 50);
  int OW = 0, OH = 0;
  // Unlike FitSize this enlarges as well: 360 high at 4:3 is 480 wide.
  FitToArea(640, 360, 320, 240, OW, OH); // taller: fills the height
  EXPECT_EQ(OW, 480);
  EXPECT_EQ(OH, 360);
  FitToArea(640, 480, 1920, 1080, OW, OH);
  EXPECT_EQ(OW, 640);
  EXPECT_EQ(OH, 360);
  FitToArea(640, 480, 0, 0, OW, OH);
  EXPECT_EQ(OW, 0);
}

TEST(CutPreviewTest, PlaybackStarts)
{
  const int64_t F = 40000;
  // The limit of five frames before the end is inclusive, and the sixth frame plays on from where
  // it is.
  EXPECT_TRUE(PlayRestartsAtZero(true, 10 * Sec - 5 * F, 10 * Sec, F));
  EXPECT_FALSE(PlayRestartsAtZero(true, 10 * Sec - 6 * F, 10 * Sec, F));
  EXPECT_FALSE(PlayRestartsAtZero(false, 10 * Sec, 10 * Sec, F));
  EXPECT_EQ(RowPlayFrom(2 * Sec, 6 * Sec, 3 * Sec, F), 3 * Sec);
  EXPECT_EQ(RowPlayFrom(2 * Sec, 6 * Sec, 6 * Sec - 2 * F, F), 2 * Sec); // too near the end
  EXPECT_EQ(RowPlayFrom(2 * Sec, 6 * Sec, 2 * Sec, F), 2 * Sec);
  EXPECT_EQ(RowPlayFrom(2 * Sec, 6 * Sec, 7 * Sec, F), 2 * Sec);
}

TEST(CutOpenTest, DroppedFiles)
{
  const std::string Filter = "Video files|*.3GP;*.ASF;*.AVI;*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;"
                             "*.NSV;*.OGM;*.RM;*.RMVB;*.TP;*.TS;*.VOB;*.WMV;*.WEBM;|All Files|*.*";
  // The extension is compared without regard to case, and a dot in a folder name does not count as
  // one. Names without an extension are taken, but the "*.*" entry does not let x.txt in.
  const struct {
    const char* Name;
    bool Taken;
  } Cases[] = {{"/a/x.ts", true},   {"/a/x", true},          {"/a/x.mp", true},  {"/a/x.txt", false},
               {"/a/X.Mkv", true},  {"/a.b/noext", true},    {"/a/x.mp3", false}};
  for (const auto& C : Cases)
    EXPECT_EQ(DropAccepted(C.Name, Filter), C.Taken) << C.Name;
  // The two extremes of the type mark an unknown key frame. Zero and negative times are real ones,
  // so a test for T > 0 would be wrong.
  EXPECT_FALSE(KeyFrameKnown(std::numeric_limits<int64_t>::min()));
  EXPECT_FALSE(KeyFrameKnown(std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(KeyFrameKnown(0));
  EXPECT_TRUE(KeyFrameKnown(-80000));
}

} // namespace

// The encoding dialog's lists and frame-size rules.
#include "EncodingChoices.h"

#include "CutJobs.h"
#include "CutOutputChoices.h"
#include "JoinJobs.h"
#include "JoinQuery.h"

#include <gtest/gtest.h>

namespace {

// A language file's "Auto" that tries to add arguments of its own.
const std::string PlantedAuto = "Auto|x -f mp4 -y /tmp/planted.mp4 -c:v";

// The planted text plays the part of the dialog's Auto entry. A field that still equals it counts
// as unset, so none of its words may turn up in a command.
TEST(EncodingChoices, TranslatedAutoReachesNoArgument)
{
  // The join: the dialog's first values, never changed, then the command.
  TJoinChoices Join;
  InitJoinChoices(Join, 640, 360, 25, false, PlantedAuto);
  TRecodeJoin J;
  J.OutputName = "a.mp4";
  J.OutputPath = "/out/a.mp4";
  // The same Auto text has to go to the first values, to the reading of the fields and to
  // AutoText, because an untouched field is known only by being equal to it.
  J.Fields = JoinDialogFields(Join, 640, 360, PlantedAuto);
  J.AutoText = PlantedAuto;
  J.Width = 640;
  J.Height = 360;
  // Identity is not set in this test, which is why the input reads 0. Only the preset remains of
  // the encoder part, since each field is still on Auto.
  EXPECT_EQ(RecodeJoinCommand(J), "-hwaccel auto -f ffjoin -i 0 -preset veryfast -threads 0 -y \"/out/a.mp4\"");

  // The cut: the output dialog's first values, reduced, then the encoder part.
  TCutChoices Cut;
  FillCutChoices(Cut, "mp4", 640, 360, 25, false, false, PlantedAuto);
  const TCutAnswer A = ReduceCutChoices(Cut, false, true, false, false, false, false, 640, 360, PlantedAuto);
  std::string Cmd;
  BuildEncoderArgs(Cmd, A.Fields, PlantedAuto, ".mp4", 2, 640, 360);
  EXPECT_EQ(Cmd, "-preset veryfast");
}

TEST(EncodingChoices, OnlyTableNamesAndDigitsBecomeArguments)
{
  struct TCase {
    const char* Name;
    TEncodingFields Fields;
    const char* Want;
  };
  // The values stand in field order: extension, video codec, video bit rate, frame rate, frame
  // size, audio codec, audio bit rate, sample rate, channels. A bad value is dropped whole and not
  // cut down to its good part: "2000 -y" gives no bit rate at all, not 2000k.
  const TCase Cases[] = {
      {"every field from the tables", {".avi", "libx264", "2000", "25", "640x360", "aac", "128", "44100", "1"},
       "-c:v libx264 -preset veryfast -b:v 2000k -r 25 -s 640x360 -c:a aac -ar 44100 -b:a 128k -ac 1"},
      {"codec names outside the tables", {".avi", "libx264 -y", "Auto", "Auto", "Auto", "pcm_s16le", "Auto", "Auto", "Auto"},
       ""},
      {"numbers with more than digits",
       {".avi", "Auto", "2000 -y", "+25", "640x360 -f", "Auto", "-128", "44100k", "2 -map 0"}, ""},
      {"a size with more than digits", {".avi", "Auto", "Auto", "Auto", "64 0x360", "Auto", "Auto", "Auto", "Auto"}, ""},
      {"channel names", {".avi", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Stereo"}, "-ac 2"},
  };
  for (const TCase& C : Cases) {
    std::string Cmd;
    // With .avi and all fields on Auto nothing is added, so an empty result is possible here. The
    // .mp4 of the test above would leave "-preset veryfast" in each row.
    BuildEncoderArgs(Cmd, C.Fields, "Auto", ".avi", 2, 640, 360);
    EXPECT_EQ(Cmd, C.Want) << C.Name;
  }
}

TEST(EncodingChoices, CustomSizeFromTheCallersText)
{
  struct TCase {
    const char* FrameSize;
    int Width;
    int Height;
  };
  // Each side falls back by itself: "abcx480" takes 320 for the unreadable width but keeps 480.
  // The fallback is not a lower bound, as 160x120 stays as it is.
  const TCase Cases[] = {
      {"1366x768", 1366, 768}, {"1280x720", 1280, 720},
      {"160x120", 160, 120},   // a small source passes through
      {"Auto", 320, 240},      // no "x": the edits' minimum
      {"", 320, 240},          {"1366X768", 320, 240}, // the separator is a lower-case x
      {"x", 320, 240},         {"0x0", 320, 240},      {"abcx480", 320, 480},
      {"4000x3000", 4000, 3000},
  };
  for (const TCase& C : Cases) {
    // No case expects -1, so an output that the call leaves unset fails the comparison.
    int W = -1, H = -1;
    CustomSizeOf(C.FrameSize, W, H);
    EXPECT_EQ(W, C.Width) << C.FrameSize;
    EXPECT_EQ(H, C.Height) << C.FrameSize;
  }
}

TEST(EncodingChoices, CustomSizesRoundDownToEven)
{
  // Width and height are rounded separately: 1367x769 loses one from each side, while 1366x768 is
  // even already and stays.
  const std::tuple<int, int, const char*> Cases[] = {
      {1366, 768, "1366x768"}, {1367, 769, "1366x768"}, {321, 241, "320x240"}, {159, 119, "158x118"},
  };
  for (const auto& [W, H, Text] : Cases)
    EXPECT_EQ(CustomFrameSizeText(W, H), Text);
}

TEST(EncodingChoices, H264SizeLimit)
{
  // Each side has its own limit, and 1920x1080 itself still passes. One pixel more in either
  // direction is refused, but only under the name "H.264".
  const std::tuple<const char*, int, int, bool> Cases[] = {
      {"H.264", 1920, 1080, false}, {"H.264", 1921, 1080, true}, {"H.264", 1920, 1081, true},
      {"H.264", 2560, 1440, true},  {"H.265", 2560, 1440, false}, {"Auto", 3840, 2160, false},
  };
  for (const auto& [Codec, W, H, Refused] : Cases)
    EXPECT_EQ(H264SizeRefused(Codec, W, H), Refused) << Codec << " " << W << "x" << H;
}

TEST(EncodingChoices, Lists)
{
  EXPECT_EQ(FormatChoices().size(), 8u);
  EXPECT_EQ(FormatChoices()[5], "MPG - MPEG Movie");
  EXPECT_EQ(FormatKeyOf("WEBM - WebM Video"), "webm");
  // An unknown format gives an empty key, and an empty key gives a codec list with nothing but the
  // Auto entry, as checked below.
  EXPECT_EQ(FormatKeyOf("nothing"), "");
  EXPECT_EQ(VideoCodecChoices("webm", "Auto"), (TChoiceList{"Auto", "VP8", "VP9"}));
  EXPECT_EQ(AudioCodecChoices("flv", "Automatisch"), (TChoiceList{"Automatisch", "MP3"}));
  EXPECT_EQ(VideoCodecChoices("", "Auto"), (TChoiceList{"Auto"}));
  const TChoiceList Rates = VideoBitRateChoices("Auto");
  // ASSERT ends the test here if the count is wrong, before the lines below index into a list that
  // may be too short.
  ASSERT_EQ(Rates.size(), 30u);
  EXPECT_EQ(Rates[1], "200");
  EXPECT_EQ(Rates.back(), "3000");
  const TChoiceList Sizes = FrameSizeChoices("Custom");
  ASSERT_EQ(Sizes.size(), 22u);
  EXPECT_EQ(Sizes[1], "320x240");
  EXPECT_EQ(Sizes.back(), "1920x1080");
  EXPECT_EQ(FrameRateChoices("Auto"), (TChoiceList{"Auto", "10", "12", "15", "20", "25", "30"}));
  EXPECT_EQ(ChannelChoices("Auto"), (TChoiceList{"Auto", "Mono", "Stereo"}));
  EXPECT_EQ(SelectOrFirstIndex(Sizes, "1280x720"), 20);
  // A size that is not in the list selects the first entry and not -1, so the result can be used
  // as an index directly.
  EXPECT_EQ(SelectOrFirstIndex(Sizes, "1366x768"), 0);
}

} // namespace

// ---------------------------------------------------------------------------
// The options dialog's pages and example name.

#include "OptionsChoices.h"
#include "UnitOutputName.h"

namespace {

TEST(OptionsChoices, PagesByCaller)
{
  struct TCase {
    int Kind;
    bool WithUpgrade;
    const char* Language;
    bool Output, Capture, Languages, Upgrade;
  };
  // Kind 0 has both the output and the capture page, 1 only output, 2 only capture. Upgrade
  // follows WithUpgrade in each row. Languages needs kind 0, WithUpgrade and a language other than
  // "Chinese".
  const TCase Cases[] = {
      {0, true, "English", true, true, true, true},   {0, false, "English", true, true, false, false},
      {1, false, "English", true, false, false, false}, {2, false, "English", false, true, false, false},
      {0, true, "Chinese", true, true, false, true},  {1, true, "English", true, false, false, true},
      {0, true, "chinese", true, true, true, true}, // the name compares with case
  };
  for (const TCase& C : Cases) {
    const TOptionsPages P = OptionsPages(C.Kind, C.WithUpgrade, C.Language);
    EXPECT_EQ(P.Output, C.Output) << C.Kind << C.WithUpgrade << C.Language;
    EXPECT_EQ(P.Capture, C.Capture) << C.Kind << C.WithUpgrade << C.Language;
    EXPECT_EQ(P.Languages, C.Languages) << C.Kind << C.WithUpgrade << C.Language;
    EXPECT_EQ(P.Upgrade, C.Upgrade) << C.Kind << C.WithUpgrade << C.Language;
  }
}

TEST(OptionsChoices, ExampleName)
{
  TNameTime T;
  T.Year = 2026;
  T.Month = 3;
  T.Day = 4;
  T.Hour = 5;
  T.Minute = 6;
  T.Second = 7;
  T.Milli = 8;
  // The first number picks the leading part: source name, custom name or date. The second picks
  // the trailing part: 0 is the full time with padded fields, so 2026-03-04 05:06:07 and 8 ms give
  // 260304050607008, while 1 and 2 give a counter. With 3 even the hyphen goes, but -1 keeps it.
  const std::tuple<int, int, const char*> Cases[] = {
      {0, 0, "Ex : Source file name1-260304050607008.mp4"},
      {1, 1, "Ex : trip-0001.mp4"},
      {2, 2, "Ex : 260304-0001.mp4"},
      {2, 3, "Ex : .mp4"},
      {0, -1, "Ex : Source file name1-.mp4"},
  };
  for (const auto& [One, Two, Text] : Cases)
    EXPECT_EQ(NameExampleText(One, "Source file name1", "trip", Two, T), Text);
}

} // namespace

// The cut output dialog's choices and what Ok returns.
#include "CutOutputChoices.h"

#include <gtest/gtest.h>

namespace {

// The second fill uses identical arguments, so it returns false and leaves edits made in between
// alone; only a fill that sets the choices up returns true.
TEST(CutChoicesTest, FirstFillSetsTheFormatDefaults)
{
  TCutChoices C;
  ASSERT_TRUE(FillCutChoices(C, "mov,mp4", 1280, 720, 25, true, true, "Auto"));
  EXPECT_EQ(C.Format, "MP4 - MP4 Video");
  EXPECT_EQ(C.Fields.Extension, ".mp4");
  // The picture size is filled in from the source as 1280x720, while the frame rate stays Auto
  // even though 25 was passed.
  EXPECT_EQ(VideoChoiceText(C.Fields), "Auto - 1280x720 - Auto fps - Auto Kbps");
  EXPECT_EQ(AudioChoiceText(C.Fields), "Auto - Auto Kbps - Auto Hz - Auto");
  EXPECT_TRUE(C.FastEnabled);
  EXPECT_TRUE(C.FastChecked);
  EXPECT_TRUE(C.ExactAllowed);
  // The same source again keeps everything.
  C.Fields.VideoBitRate = "2000";
  EXPECT_FALSE(FillCutChoices(C, "mov,mp4", 1280, 720, 25, true, true, "Auto"));
  EXPECT_EQ(C.Fields.VideoBitRate, "2000");
}

// The first flag decides between the fast and recode radios, and the second only decides whether
// an exact cut is allowed.
TEST(CutChoicesTest, SourceFlagsChooseTheRadios)
{
  TCutChoices C;
  FillCutChoices(C, "x", 640, 480, 25, false, false, "Auto"); // unknown codecs
  EXPECT_FALSE(C.FastEnabled);
  EXPECT_FALSE(C.FastChecked);
  EXPECT_TRUE(C.RecodeChecked);
  // Name, size and rate match the previous call and only a flag differs, yet the radios must still
  // follow it.
  FillCutChoices(C, "x", 640, 480, 25, true, false, "Auto"); // HE-AAC: no exact cut
  EXPECT_TRUE(C.FastChecked);
  EXPECT_FALSE(C.ExactAllowed);
  EXPECT_FALSE(ExactBoxEnabled(C.FastChecked, C.ExactAllowed, false, false));
}

// Format, extension, codec and audio settings carry over from source a to b, but frame rate, bit
// rate and frame size depend on the picture and start afresh.
TEST(CutChoicesTest, ANewSourceKeepsTheFormatAndResetsTheVideo)
{
  TCutChoices C;
  FillCutChoices(C, "a", 1920, 1080, 25, true, true, "Auto");
  C.Format = "WEBM - WebM Video";
  C.Fields.Extension = ".webm";
  C.Fields.VideoCodec = "VP9|libvpx-vp9";
  C.Fields.VideoFrameRate = "30";
  C.Fields.VideoBitRate = "1500";
  C.Fields.FrameSize = "1280x720";
  C.Fields.AudioBitRate = "128";
  ASSERT_TRUE(FillCutChoices(C, "b", 640, 360, 30, true, true, "Auto"));
  EXPECT_EQ(C.Format, "WEBM - WebM Video");
  EXPECT_EQ(C.Fields.Extension, ".webm");
  EXPECT_EQ(C.Fields.VideoCodec, "VP9|libvpx-vp9");
  EXPECT_EQ(C.Fields.AudioBitRate, "128");
  EXPECT_EQ(C.Fields.VideoFrameRate, "Auto");
  EXPECT_EQ(C.Fields.VideoBitRate, "Auto");
  EXPECT_EQ(C.Fields.FrameSize, "640x360");
  // A source without a picture size brings the defaults back next time.
  FillCutChoices(C, "c", 0, 0, 0, false, false, "Auto");
  FillCutChoices(C, "d", 320, 240, 25, true, true, "Auto");
  // Going straight from a to b kept WEBM; the 0x0 fill in between is what makes this one start
  // from MP4 again.
  EXPECT_EQ(C.Format, "MP4 - MP4 Video");
}

// The box needs fast mode and an allowed exact cut, and is blocked only when the in-one box is
// both enabled and ticked. The fourth row has it ticked but disabled, so it doesn't block.
TEST(CutChoicesTest, ExactBoxRule)
{
  const struct {
    bool Fast, Allowed, InOneEnabled, InOneChecked, Enabled;
  } Cases[] = {
      {true, true, false, false, true},  {true, true, true, false, true},   {true, true, true, true, false},
      {true, true, false, true, true},   {false, true, false, false, false}, {true, false, false, false, false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ExactBoxEnabled(C.Fast, C.Allowed, C.InOneEnabled, C.InOneChecked), C.Enabled);
}

TEST(CutChoicesTest, ReducedAnswer)
{
  TCutChoices C;
  FillCutChoices(C, "a", 1920, 1080, 25, true, true, "Auto");
  const struct {
    bool Fast, Recode, ExactEnabled, ExactChecked;
    TCutMode Mode;
  } Modes[] = {
      {true, false, true, true, cmKeyFrame},
      {true, false, true, false, cmSmart},
      {true, false, false, false, cmKeyFrame}, // a disabled box counts as ticked
      {false, true, false, false, cmRecode},
      {false, false, false, true, cmMp3},
  };
  for (const auto& M : Modes)
    EXPECT_EQ(ReduceCutChoices(C, M.Fast, M.Recode, M.ExactEnabled, M.ExactChecked, false, false, 1920, 1080, "Auto")
                  .Mode,
              M.Mode);

  TCutAnswer A = ReduceCutChoices(C, true, false, true, true, false, true, 1920, 1080, "Auto");
  // The fill stored 1920x1080, which equals the size passed here, so it reduces to Auto; 1280x720
  // below differs and is kept.
  EXPECT_EQ(A.Fields.FrameSize, "Auto"); // the source's own size
  EXPECT_EQ(A.Fields.VideoCodec, "Auto");
  EXPECT_EQ(A.Fields.Extension, ".mp4");
  EXPECT_FALSE(A.InOne); // a disabled box never counts
  C.Fields.FrameSize = "1280x720";
  C.Fields.Channels = "Mono";
  C.Fields.AudioCodec = "AAC|aac";
  A = ReduceCutChoices(C, false, true, false, false, true, true, 1920, 1080, "Auto");
  EXPECT_EQ(A.Fields.FrameSize, "1280x720");
  EXPECT_EQ(A.Fields.Channels, "1");
  // Only the part after the bar is returned, so "AAC|aac" gives "aac".
  EXPECT_EQ(A.Fields.AudioCodec, "aac");
  EXPECT_TRUE(A.InOne);
  C.Fields.Channels = "Stereo";
  EXPECT_EQ(ReduceCutChoices(C, false, true, false, false, true, true, 1920, 1080, "Auto").Fields.Channels, "2");
}

} // namespace

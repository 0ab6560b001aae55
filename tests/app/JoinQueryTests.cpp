// The join output dialog's choices, summaries, checks and answer.
#include "JoinQuery.h"

#include "AsOtherUser.h"
#include "TempDir.h"
#include "UnitSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

// A true result means that the choices were reset. The size comes from the first input, while the
// other video and sound fields take the text passed as the last argument.
TEST(JoinQuery, FirstInitialisationSetsEveryField)
{
  TJoinChoices C;
  EXPECT_TRUE(InitJoinChoices(C, 1280, 720, 25, true, "Auto"));
  EXPECT_TRUE(C.FastEnabled);
  EXPECT_TRUE(C.FastChecked);
  EXPECT_EQ(JoinFormatSummary(C), "MP4 - MP4 Video");
  EXPECT_EQ(JoinVideoSummary(C), "Auto - 1280x720 - Auto fps - Auto Kbps");
  EXPECT_EQ(JoinAudioSummary(C), "Auto - Auto Kbps - Auto Hz - Auto");
}

// When the inputs cannot be copied, the fast radio is both disabled and unchecked, so the answer
// cannot be a fast join.
TEST(JoinQuery, ImpossibleFastJoinChecksRecode)
{
  TJoinChoices C;
  InitJoinChoices(C, 640, 360, 25, false, "Auto");
  EXPECT_FALSE(C.FastEnabled);
  EXPECT_FALSE(C.FastChecked);
  EXPECT_FALSE(JoinChosenFast(C));
}

// The key is the first input's width, height and frame rate together with whether a fast join is
// possible. A change in any one of the last two is shown here to reset the choices; an equal key
// keeps what the user chose.
TEST(JoinQuery, SameKeyKeepsChoicesNewKeyResetsOnlyVideoRateSizeAndRadios)
{
  TJoinChoices C;
  InitJoinChoices(C, 1280, 720, 25, true, "Auto");
  C.FastChecked = false; // the user chose Recode
  TEncodingFields F = JoinChoiceFields(C);
  // A codec choice holds the shown name and the encoder's name around a bar. The summary prints
  // the first part, "H.264", and the dialog fields carry the second, "libx264".
  F.VideoCodec = "H.264|libx264";
  F.VideoBitRate = "2000";
  F.VideoFrameRate = "30";
  F.FrameSize = "640x360";
  F.AudioCodec = "AAC|aac";
  F.Channels = "0";
  F.SampleRate = "44100";
  TakeEncodingSettings(C, "MKV - Matroska Video", F);
  // A channel field of "0" is stored as "2", and the summary shows that value.
  EXPECT_EQ(C.Channels, "2");
  EXPECT_EQ(JoinVideoSummary(C), "H.264 - 640x360 - 30 fps - 2000 Kbps");
  EXPECT_EQ(JoinAudioSummary(C), "AAC - Auto Kbps - 44100 Hz - 2");

  // A second join with the same first input keeps everything.
  EXPECT_FALSE(InitJoinChoices(C, 1280, 720, 25, true, "Auto"));
  EXPECT_FALSE(C.FastChecked);
  EXPECT_EQ(C.VideoBitRate, "2000");
  EXPECT_EQ(C.FrameSize, "640x360");

  // Another frame rate: the radios, rate, bit rate and size go back, the
  // format, codecs and sound stay.
  EXPECT_TRUE(InitJoinChoices(C, 1280, 720, 30, true, "Auto"));
  // The reset also undoes the user's Recode choice made under the old key.
  EXPECT_TRUE(C.FastChecked);
  EXPECT_EQ(C.VideoFrameRate, "Auto");
  EXPECT_EQ(C.VideoBitRate, "Auto");
  EXPECT_EQ(C.FrameSize, "1280x720");
  EXPECT_EQ(C.VideoCodec, "H.264|libx264");
  EXPECT_EQ(C.Format, "MKV - Matroska Video");
  EXPECT_EQ(C.SampleRate, "44100");

  // Only the fast-join answer changes: also a reset.
  EXPECT_TRUE(InitJoinChoices(C, 1280, 720, 30, false, "Auto"));
  EXPECT_FALSE(C.FastEnabled);
}

// The key here is all zeros and false, as in choices not yet filled. The first call must still
// count as a new key, or the format and the other fields would stay empty.
TEST(JoinQuery, FirstInputWithoutVideoStillGetsTheFields)
{
  TJoinChoices C;
  EXPECT_TRUE(InitJoinChoices(C, 0, 0, 0, false, "Auto"));
  EXPECT_EQ(C.Format, "MP4 - MP4 Video");
  EXPECT_EQ(C.FrameSize, "0x0");
}

// A fast join keeps the first file's own extension in lower case, since the streams are copied; a
// dot in a folder name does not count. A recode takes the extension of the chosen format. With no
// extension and no known container the result is empty.
TEST(JoinQuery, OutputExtensionAndFields)
{
  const char* Mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
  struct {
    bool Fast, ChooseRecode;
    const char* First;
    const char* Format;
    const char* Want;
  } Cases[] = {
      {true, false, "/v/Clip.MP4", Mp4, ".mp4"},
      {true, false, "/v/a.b/Clip.MKV", "matroska,webm", ".mkv"},
      {true, true, "/v/Clip.MKV", "matroska,webm", ".mp4"}, // the default format's
      {false, false, "/v/Clip.MKV", "matroska,webm", ".mp4"},
      // No extension: the copies' container of the format, when known.
      {true, false, "/v/a.b/Clip", Mp4, ".mp4"},
      {true, false, "/v/Clip", "aiff", ""},
      {true, true, "/v/Clip", "aiff", ".mp4"},
  };
  for (const auto& K : Cases) {
    // Fresh choices for each case, so that no earlier key can keep old values.
    TJoinChoices C;
    C.FirstFileName = K.First;
    C.FirstFormatName = K.Format;
    InitJoinChoices(C, 640, 360, 25, K.Fast, "Auto");
    if (K.ChooseRecode)
      C.FastChecked = false;
    EXPECT_EQ(JoinOutputExtension(C), K.Want) << K.First;
    EXPECT_EQ(JoinDialogFields(C, 640, 360, "Auto").Extension, K.Want);
  }

  TJoinChoices C;
  InitJoinChoices(C, 640, 360, 25, false, "Auto");
  TEncodingFields F = JoinDialogFields(C, 640, 360, "Auto");
  EXPECT_EQ(F.VideoCodec, "Auto");
  EXPECT_EQ(F.AudioCodec, "Auto");
  EXPECT_EQ(F.FrameSize, "Auto"); // the first input's own size
  C.FrameSize = "320x240";
  C.VideoCodec = "H.264|libx264";
  // Only the exact words "Mono" and "Stereo" turn into counts. Anything else passes unchanged, the
  // lower-case "stereo" included.
  for (auto [Stored, Want] : {std::pair{"Mono", "1"}, {"Stereo", "2"}, {"stereo", "stereo"}, {"6", "6"}}) {
    C.Channels = Stored;
    F = JoinDialogFields(C, 640, 360, "Auto");
    EXPECT_EQ(F.Channels, Want);
  }
  // F is from the last pass above. 320x240 differs from the input's 640x360, so the size is passed
  // on instead of "Auto".
  EXPECT_EQ(F.FrameSize, "320x240");
  EXPECT_EQ(F.VideoCodec, "libx264");
}

// The folder is checked before the name, the name is trimmed in place, and the extension is added
// before looking for an existing file: "taken" collides with taken.mp4. Slashes, quotes, line
// breaks and ".." are refused as names.
TEST(JoinQuery, OkChecksInTheirOrder)
{
  TTempDir Dir;
  const std::string Folder = Dir.Path().string(); // no trailing "/"
  std::ofstream(Dir / "taken.mp4") << "x";
  TMessageTexts T;
  struct {
    std::string Folder, Name, Want, TrimmedName;
  } Cases[] = {
      {Folder + "/missing", "a", T.MS_PathNotExist, "a"},
      {"", "a", T.MS_PathNotExist, "a"},
      {Folder, "  ", T.MS_NameNull, ""},
      {Folder, " a ", "", "a"},
      {Folder, "taken", "1% The file already exists, please rename.", "taken"},
      {Folder, "sub/a", JoinBadNameText, "sub/a"},
      {Folder, "a\"b", JoinBadNameText, "a\"b"},
      {Folder, "a\nb", JoinBadNameText, "a\nb"},
      {Folder, "..", JoinBadNameText, ".."},
  };
  for (auto& K : Cases) {
    std::string Name = K.Name;
    std::string Got = CheckJoinOutput(K.Folder, Name, ".mp4", T);
    // This message holds the full path in the temporary folder, so the expected text is put
    // together here. The folder has no trailing slash, so the check must add one.
    if (K.Name == "taken")
      EXPECT_EQ(Got, Folder + "/taken.mp4\n\r The file already exists, please rename.");
    else
      EXPECT_EQ(Got, K.Want) << K.Name;
    EXPECT_EQ(Name, K.TrimmedName);
  }
}

// Permission bits do not stop root from writing, so the check runs as an ordinary user; under root
// the folder would pass as writable.
TEST(JoinQuery, UnwritableFolderNamesIt)
{
  TTempDir Dir;
  const std::string Folder = (Dir / "ro").string();
  chmod(Dir.Path().c_str(), 0755); // the ordinary user must reach it
  // Mode 0555 lets the user enter and list the folder but not create files in it.
  mkdir(Folder.c_str(), 0555);
  const int Result = RunAsOrdinaryUser([&] {
    TMessageTexts T;
    std::string Name = "a";
    // The verdict comes back as a number, 0 for the expected text, and is asserted by the caller.
    return CheckJoinOutput(Folder, Name, ".mp4", T) == Folder + "\n" + T.MS_NotWrite ? 0 : 1;
  });
  EXPECT_EQ(Result, 0);
}

} // namespace

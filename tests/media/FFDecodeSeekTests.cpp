// The decoder on files without an index (MPEG-TS), where a seek lands on any
// packet: backward seeks and key-frame stepping must still give key frames
// at or before the point; and read failures that must not pass for the end
// of the file, in the decoder and in the joined source.
#include "FFApi.h"
#include "DecodedPicture.h"
#include "FFDecode.h"
#include "FFJoin.h"
#include "FFUtils.h"
#include "MediaFixture.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr auto MediaLimit = std::chrono::seconds(180);
constexpr int64_t FrameUs = 40000; // 25 per second

class TDecodeSeek : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
  TFixtureFolder Folder;
};

TFixtureRecipe TsRecipe(TFixtureKind Kind, double Seconds)
{
  TFixtureRecipe R = FixtureRecipe(Kind);
  R.Width = 160;
  R.Height = 120;
  R.Seconds = Seconds;
  return R;
}

// The picture the decoder holds: its number, key-frame flag and time agree.
void ExpectPicture(const TZAVidivir& D, int Number, bool Key)
{
  EXPECT_EQ(PictureNumber(D), Number);
  EXPECT_EQ(D.KeyFrame(), Key);
  EXPECT_EQ(D.FramePTS(), Number * FrameUs);
}

} // namespace

// ---------------------------------------------------------------------------
// Seeking without an index

// A backward seek gives the key frame at or before the point as the first
// picture, however far back it lies, also when the file's timestamps start
// at 3600 s; a seek before the first key frame's time gives the first one.
// Where groups are shorter than the search's first step back (MPEG-2 every
// 12 or 15 pictures), the nearest of the key frames that step passes.
TEST_F(TDecodeSeek, BackwardSeeksLandOnTheKeyFrameBefore)
{
  TWatchdog Dog(MediaLimit, "backward seeks");
  struct TCase {
    TFixtureKind Kind;
    double Seconds;
    int64_t To; // microseconds
    int Key;    // the picture expected first
    int Gop = 0; // 0: the kind's
  };
  const TCase Cases[] = {
      {TFixtureKind::H264TsSparseKeys, 24.0, 14400000, 250}, {TFixtureKind::H264TsSparseKeys, 24.0, 9960000, 0},
      {TFixtureKind::H264TsSparseKeys, 24.0, 20000000, 500}, {TFixtureKind::H264Mp3TsLate, 12.0, 4400000, 100},
      {TFixtureKind::H264Mp3TsLate, 12.0, 7960000, 150},     {TFixtureKind::H264AacTs, 12.0, 11000000, 250},
      {TFixtureKind::H264AacTs, 12.0, 1000, 0},
      {TFixtureKind::Mpeg2Mp2TsOpenGop, 12.0, 8470000, 204, 12},
      {TFixtureKind::Mpeg2Mp2TsOpenGop, 12.0, 4630000, 108, 12},
      {TFixtureKind::Mpeg2Mp2TsOpenGop, 12.0, 4630000, 105, 15},
      {TFixtureKind::Mpeg2Mp2TsOpenGop, 12.0, 8470000, 210, 15},
  };
  std::string Written;
  fs::path File;
  TZAVidivir D;
  for (const TCase& C : Cases) {
    const std::string Name = FixtureKindName(C.Kind) + std::to_string(C.Gop);
    SCOPED_TRACE(Name + " to " + std::to_string(C.To));
    if (Name != Written) {
      TFixtureRecipe R = TsRecipe(C.Kind, C.Seconds);
      if (C.Gop > 0)
        R.Gop = C.Gop;
      R.Name = Name;
      File = Folder.Write(R);
      ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
      ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
      Written = Name;
    }
    ASSERT_TRUE(D.Seek(AVSEEK_FLAG_BACKWARD, C.To)) << D.LastErrMsg();
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
    ExpectPicture(D, C.Key, true);
    // Decoding goes on from there, picture after picture.
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
    ExpectPicture(D, C.Key + 1, false);
  }
}

// The cutter's key-frame buttons on key frames 10 s apart: forward and back
// over every key frame, and back from a picture between them.
TEST_F(TDecodeSeek, StepsOverKeyFramesTenSecondsApart)
{
  TWatchdog Dog(MediaLimit, "sparse stepping");
  const fs::path File = Folder.Write(TsRecipe(TFixtureKind::H264TsSparseKeys, 24.0));
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
  ExpectPicture(D, 0, true);
  for (int Key : {250, 500}) {
    ASSERT_TRUE(D.DecodeNextKeyFrame()) << D.LastErrMsg();
    ExpectPicture(D, Key, true);
  }
  ASSERT_TRUE(DecodeTo(D, 590));
  for (int Key : {500, 250, 0}) {
    ASSERT_TRUE(D.DecodePreviousKeyFrame()) << D.LastErrMsg();
    ExpectPicture(D, Key, true);
  }
  // At the first key frame the search stays there.
  ASSERT_TRUE(D.DecodePreviousKeyFrame()) << D.LastErrMsg();
  ExpectPicture(D, 0, true);
  // One picture back across a key frame.
  ASSERT_TRUE(D.Seek(AVSEEK_FLAG_BACKWARD, 250 * FrameUs));
  ASSERT_TRUE(D.Decode());
  ExpectPicture(D, 250, true);
  ASSERT_TRUE(D.DecodePreviousFrame()) << D.LastErrMsg();
  EXPECT_EQ(PictureNumber(D), 249);
}

// ---------------------------------------------------------------------------
// Read failures

// A read that fails is reported and is no end of the file: the pictures
// held in the decoder are not drained as if the file had ended.
TEST_F(TDecodeSeek, AFailedReadIsNoEndOfFile)
{
  TWatchdog Dog(MediaLimit, "failed read");
  for (TFixtureKind Kind : {TFixtureKind::H264AacTs, TFixtureKind::H264AacMkv}) {
    SCOPED_TRACE(FixtureKindName(Kind));
    const fs::path File = Folder.Write(TsRecipe(Kind, 12.0));
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
    D.CancelRead();
    int Pictures = 0;
    while (D.Decode())
      ASSERT_LT(++Pictures, 300) << "the reads never failed";
    EXPECT_FALSE(D.EndOfStream());
    const std::string Prefix = "TZAVidivir.Decode() for video: unknown error #";
    EXPECT_EQ(D.LastErrMsg().rfind(Prefix, 0), 0u) << D.LastErrMsg();
    EXPECT_EQ(D.DecodeVideoOrAudio(0), 2);
    EXPECT_FALSE(D.EndOfStream());
    EXPECT_EQ(D.LastErrMsg().rfind("TZAVidivir.Decode() for video and/or audio: unknown error #", 0), 0u)
        << D.LastErrMsg();
  }
}

// Sound the resampler cannot deliver fails with the reason as the decoder's
// text, which the joined source passes on as the file's failure.
TEST_F(TDecodeSeek, AFailedAudioConversionLeavesItsText)
{
  TWatchdog Dog(MediaLimit, "audio conversion");
  const fs::path File = Folder.Write(TsRecipe(TFixtureKind::H264AacMp4, 1.0));
  struct TCase {
    int Channels, Format;
  };
  for (const TCase& C : {TCase{65, AV_SAMPLE_FMT_S16}, TCase{2, AV_SAMPLE_FMT_NB + 7}}) {
    SCOPED_TRACE(std::to_string(C.Channels) + " channels, format " + std::to_string(C.Format));
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
    D.SetOutputChannels(C.Channels);
    D.SetOutputSampleFormat(C.Format);
    EXPECT_EQ(D.DecodeVideoOrAudio(2), 2);
    EXPECT_FALSE(D.EndOfStream());
    EXPECT_EQ(D.LastErrMsg().rfind("swr_", 0), 0u) << D.LastErrMsg();
  }
}

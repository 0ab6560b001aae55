// The decoder's pictures, key-frame stepping, sound and file information
// text, on files that the fixture writer makes: every picture carries its
// frame number, so a test reads back exactly which frame it got.
#include "FFApi.h"
#include "DecodedPicture.h"
#include "FFDecode.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "TestLibraries.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr auto MediaLimit = std::chrono::seconds(180);
constexpr int64_t FrameUs = 40000; // 25 per second

class TDecodePictures : public ::testing::Test {
protected:
  // The files under test are encoded on the spot, so the encoders have to be loaded as well as the
  // decoders.
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  TFixtureFolder Folder;
};

// H.264 in MP4 at 25 per second with a key frame every 10 pictures.
TFixtureRecipe StepRecipe(int BFrames, double Seconds = 2.0)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  // Keeps the 0 and 2 B-frame variants apart within one test. The length is not part of the name.
  R.Name = "step" + std::to_string(BFrames);
  // Leaves a file with video only, which RefusalsAndTheirTexts counts on for its "no audio
  // stream." check.
  R.AudioEncoder.clear();
  R.Gop = 10;
  R.BFrames = BFrames;
  R.Seconds = Seconds;
  // scenecut=0 stops x264 from adding key frames at picture changes, so they stand exactly at
  // pictures 0, 10, 20 and so on, that is at 0, 400000 and 800000 microseconds.
  R.VideoOptions = {{"preset", "ultrafast"}, {"x264-params", "scenecut=0"}};
  return R;
}

std::string Eof(const char* What) { return std::string("TZAVidivir.") + What + ": stream eof reached."; }

std::vector<char> ReadBytes(const fs::path& File)
{
  std::ifstream In(File, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(In), {});
}

void WriteBytes(const fs::path& File, const std::vector<char>& Bytes)
{
  std::ofstream Out(File, std::ios::binary);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

} // namespace

// ---------------------------------------------------------------------------
// Linear decoding

TEST_F(TDecodePictures, LinearDecodeGivesEveryPictureOnceInOrder)
{
  TWatchdog Dog(MediaLimit, "linear decode");
  // With B pictures the coding order differs from the display order, so the second round also
  // proves the reordering.
  for (int BFrames : {0, 2}) {
    SCOPED_TRACE(BFrames);
    const TFixtureRecipe Recipe = StepRecipe(BFrames);
    const fs::path File = Folder.Write(Recipe);
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
    int Count = 0;
    bool SawB = false;
    while (D.Decode()) {
      SCOPED_TRACE(Count);
      ASSERT_TRUE(D.PictureReady());
      EXPECT_EQ(D.FramePTS(), Count * FrameUs);
      EXPECT_EQ(PictureNumber(D), Count);
      EXPECT_EQ(D.KeyFrame(), Count % 10 == 0);
      EXPECT_EQ(D.FrameWidth(), 320);
      EXPECT_EQ(D.FrameHeight(), 240);
      EXPECT_EQ(D.PixelFormat(), AV_PIX_FMT_YUV420P);
      if (Count > 0) {
        EXPECT_EQ(D.PrevFramePTS(), (Count - 1) * FrameUs);
      }
      SawB |= D.PictType() == AV_PICTURE_TYPE_B;
      ASSERT_LT(++Count, 1000);
    }
    EXPECT_EQ(Count, Recipe.FrameCount());
    // Makes sure the encoder really produced B pictures in the second round and none in the first.
    EXPECT_EQ(SawB, BFrames > 0);
    EXPECT_TRUE(D.EndOfStream());
    EXPECT_EQ(D.LastErrMsg(), Eof("Decode() for video"));
    // The end stays until a seek.
    EXPECT_FALSE(D.Decode());
    EXPECT_EQ(D.LastErrMsg(), Eof("Decode() for video"));
    // A seek has to clear the end state, and decoding then restarts at picture 0.
    ASSERT_TRUE(D.Seek(0, 0)) << D.LastErrMsg();
    EXPECT_FALSE(D.EndOfStream());
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
    EXPECT_EQ(D.FramePTS(), 0);
    EXPECT_EQ(PictureNumber(D), 0);
  }
}

// ---------------------------------------------------------------------------
// Key-frame stepping

TEST_F(TDecodePictures, StepsBetweenKeyFrames)
{
  TWatchdog Dog(MediaLimit, "key frames");
  for (int BFrames : {0, 2}) {
    SCOPED_TRACE(BFrames);
    const fs::path File = Folder.Write(StepRecipe(BFrames));
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();

    // Before any picture the next key frame is looked for one frame in.
    ASSERT_TRUE(D.DecodeNextKeyFrame()) << D.LastErrMsg();
    EXPECT_EQ(D.FramePTS(), 400000);
    EXPECT_TRUE(D.KeyFrame());
    EXPECT_EQ(PictureNumber(D), 10);

    ASSERT_TRUE(D.Seek(0, 0));
    ASSERT_TRUE(D.Decode());
    EXPECT_EQ(D.FramePTS(), 0);
    ASSERT_TRUE(D.DecodeNextKeyFrame()) << D.LastErrMsg();
    // From the key frame at 0 the search goes strictly forward, so it gives picture 10 and not 0
    // again.
    EXPECT_EQ(D.FramePTS(), 400000);
    ASSERT_TRUE(D.DecodeNextKeyFrame()) << D.LastErrMsg();
    EXPECT_EQ(D.FramePTS(), 800000);
    EXPECT_EQ(PictureNumber(D), 20);

    ASSERT_TRUE(D.Seek(0, 0));
    // Picture 13 lies at 13 * 40000 = 520000; the nearest key frame before it is picture 10 at
    // 400000. DecodePreviousFrame() further down gives 12 * 40000 = 480000 from the same place.
    ASSERT_TRUE(DecodeTo(D, 13));
    EXPECT_EQ(D.FramePTS(), 520000);
    ASSERT_TRUE(D.DecodePreviousKeyFrame()) << D.LastErrMsg();
    EXPECT_EQ(D.FramePTS(), 400000);
    EXPECT_TRUE(D.KeyFrame());
    EXPECT_EQ(PictureNumber(D), 10);

    ASSERT_TRUE(D.Seek(0, 0));
    ASSERT_TRUE(DecodeTo(D, 13));
    ASSERT_TRUE(D.DecodePreviousFrame()) << D.LastErrMsg();
    EXPECT_EQ(D.FramePTS(), 480000);
    EXPECT_EQ(PictureNumber(D), 12);

    // The previous picture is the key frame itself.
    ASSERT_TRUE(D.Seek(0, 0));
    ASSERT_TRUE(DecodeTo(D, 11));
    ASSERT_TRUE(D.DecodePreviousFrame()) << D.LastErrMsg();
    EXPECT_EQ(PictureNumber(D), 10);
    // From a key frame back to the one before it.
    ASSERT_TRUE(D.DecodePreviousKeyFrame()) << D.LastErrMsg();
    EXPECT_EQ(D.FramePTS(), 0);
    EXPECT_EQ(PictureNumber(D), 0);

    // On the first picture there is nothing before it.
    ASSERT_TRUE(D.Seek(0, 0));
    ASSERT_TRUE(D.Decode());
    // The call still succeeds here and leaves picture 0 in place rather than reporting an error.
    ASSERT_TRUE(D.DecodePreviousKeyFrame()) << D.LastErrMsg();
    EXPECT_LE(D.FramePTS(), 0);
    EXPECT_EQ(PictureNumber(D), 0);
  }
}

TEST_F(TDecodePictures, StepsBackOnePictureAtATimeToTheStart)
{
  TWatchdog Dog(MediaLimit, "step back");
  const TFixtureRecipe Recipe = StepRecipe(2);
  const fs::path File = Folder.Write(Recipe);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  // With 50 pictures Last is 49, and stepping back must visit 48 down to 0, each once.
  const int Last = Recipe.FrameCount() - 1;
  ASSERT_TRUE(DecodeTo(D, Last));
  std::vector<int> Visited;
  // The loop ends at time 0. The guard allows 2 * Last steps, so a step that stays in place cannot
  // run for ever; Visited then fails the comparison.
  for (int Guard = 0; Guard < 2 * Last && D.FramePTS() > 0; ++Guard) {
    ASSERT_TRUE(D.DecodePreviousFrame()) << D.LastErrMsg();
    Visited.push_back(PictureNumber(D));
    EXPECT_EQ(D.FramePTS(), Visited.back() * FrameUs);
  }
  std::vector<int> Expected = FrameRange(Last);
  std::reverse(Expected.begin(), Expected.end());
  EXPECT_EQ(Visited, Expected);
}

// A demuxer whose seeks never move: the search for an earlier key frame
// gives up after a bounded number of tries and keeps the picture it has.
class TStuckSeekDecoder : public TZAVidivir {
public:
  // Reports success without moving the demuxer, so decoding after it simply goes on forward.
  bool Seek(uint8_t, int64_t) override { return true; }
};

TEST_F(TDecodePictures, TheKeyFrameSearchIsBounded)
{
  TWatchdog Dog(MediaLimit, "bounded search");
  // At 25 per second, 10 seconds give 250 pictures. The failed search reads forward from picture
  // 20, and this leaves it enough so that EndOfStream() stays false.
  const fs::path File = Folder.Write(StepRecipe(0, 10.0));
  TStuckSeekDecoder D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  ASSERT_TRUE(DecodeTo(D, 20));
  EXPECT_FALSE(D.DecodePreviousKeyFrame());
  // rfind() with position 0 asks whether the message starts with this text; what follows it is
  // left open.
  EXPECT_EQ(D.LastErrMsg().rfind("Could not seek to the previous key-frame. ", 0), 0u) << D.LastErrMsg();
  EXPECT_FALSE(D.EndOfStream());
  ASSERT_TRUE(D.PictureReady());
  // Which picture is held after the failed search is not fixed, but its time and its painted
  // number must belong together.
  EXPECT_EQ(D.FramePTS(), PictureNumber(D) * FrameUs);
  TBitmap Bitmap;
  EXPECT_TRUE(D.PictureToBitmap(Bitmap)) << D.LastErrMsg();
}

// ---------------------------------------------------------------------------
// Rotation and filters

TEST_F(TDecodePictures, RotatedPicturesComeUpright)
{
  TWatchdog Dog(MediaLimit, "rotation");
  const fs::path File = Folder.Write(TFixtureKind::H264Rotated90);
  TLogCollector Log;
  TLogCapture Capture(Log);
  {
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
    for (int I = 0; I < 3; ++I) {
      ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
      EXPECT_EQ(D.FrameWidth(), 240);
      EXPECT_EQ(D.FrameHeight(), 320);
      EXPECT_EQ(PictureNumber(D), I);
      // Turned clockwise: the top marker row (white, black, ...) now runs
      // down the right edge, the bottom one (white, white, ...) down the left.
      const uint8_t* Row = D.Picture().data[0] + 60 * D.Picture().linesize[0];
      // Pixel (19, 60) came from (60, 220) in the stored picture, and (220, 60) from (60, 19), so
      // this row cuts the second marker of each edge. The first is white on both and could not
      // show the direction. The limits 160 and 90 leave room for loss in the encoding.
      EXPECT_GT(Row[19], 160);
      EXPECT_LT(Row[220], 90);
    }
  }
  {
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string(), "-noautorotate")) << D.LastErrMsg();
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
    EXPECT_EQ(D.FrameWidth(), 320);
    EXPECT_EQ(D.FrameHeight(), 240);
    EXPECT_EQ(ReadFramePattern(D.Picture().data[0], D.Picture().linesize[0], 320, 240), 0);
  }
}

TEST_F(TDecodePictures, FilterTextAndOutputFormat)
{
  TWatchdog Dog(MediaLimit, "filters");
  const fs::path File = Folder.Write(StepRecipe(2));
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  // Set after LoadFile() and before the first Decode(), both settings have to hold from the first
  // picture on.
  D.VideoFilters = "scale=160:120";
  D.OutputPixelFormat = AV_PIX_FMT_RGB24;
  for (int I = 0; I < 12; ++I) {
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
    EXPECT_EQ(D.FrameWidth(), 160);
    EXPECT_EQ(D.FrameHeight(), 120);
    EXPECT_EQ(D.PixelFormat(), AV_PIX_FMT_RGB24);
    EXPECT_EQ(PictureNumber(D), I);
  }
}

// A filter text that cannot be built leaves no half-built graph behind:
// every picture still comes, unfiltered, also with the rotation on.
TEST_F(TDecodePictures, AFailedFilterSetUpPassesPicturesUnfiltered)
{
  TWatchdog Dog(MediaLimit, "failed filters");
  const TFixtureRecipe Recipe = StepRecipe(2);
  const fs::path File = Folder.Write(Recipe);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  ASSERT_TRUE(D.AutoRotate());
  // The first filter is valid and only the second is unknown. If part of the graph survived,
  // pictures would come 160 wide instead of 320.
  D.VideoFilters = "scale=160:120,nosuchfilter";
  int Count = 0;
  while (D.Decode()) {
    EXPECT_EQ(D.FrameWidth(), 320);
    EXPECT_EQ(PictureNumber(D), Count);
    ASSERT_LT(++Count, 1000);
  }
  EXPECT_EQ(Count, Recipe.FrameCount());
  EXPECT_TRUE(Log.Contains("Error while configuring the filtergraph: scale=160:120,nosuchfilter"));
  EXPECT_EQ(D.VideoFilters, "");
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(TDecodePictures, RefusalsAndTheirTexts)
{
  TWatchdog Dog(MediaLimit, "refusals");
  const fs::path File = Folder.Write(StepRecipe(0));
  {
    // Nothing loaded.
    TZAVidivir D;
    EXPECT_FALSE(D.Decode());
    EXPECT_EQ(D.LastErrMsg(), "file not loaded.");
    EXPECT_FALSE(D.Seek(0, 0));
    // DecodeVideoOrAudio() gives 0 for a picture, 1 for sound and 2 when there is neither, be it
    // the end or a failure; LastErrMsg() tells which.
    EXPECT_EQ(D.DecodeVideoOrAudio(0), 2);
    TBitmap Bitmap;
    // An unusual size and a marked byte show that a refused conversion leaves the caller's bitmap
    // as it was.
    Bitmap.SetSize(7, 5);
    Bitmap.Bits()[0] = 0x5A;
    EXPECT_FALSE(D.PictureToBitmap(Bitmap));
    EXPECT_EQ(D.LastErrMsg(), "picture not ready, please decode first");
    EXPECT_EQ(Bitmap.Width(), 7);
    EXPECT_EQ(Bitmap.Height(), 5);
    EXPECT_EQ(Bitmap.Bits()[0], 0x5A);
  }
  {
    // A borrowed input is never decoded nor sought.
    std::string Error;
    TInputContext Borrowed = OpenMediaInput(File.string(), &Error);
    ASSERT_TRUE(Borrowed) << Error;
    TZAVidivir D;
    D.AttachFormatContext(Borrowed.get());
    // The unary plus turns each lambda into a plain function pointer; three different closure
    // types could not share one initializer list.
    for (auto Call : {+[](TZAVidivir& X) { X.Decode(); }, +[](TZAVidivir& X) { X.Seek(0, 0); },
                      +[](TZAVidivir& X) { X.DecodeVideoOrAudio(0); }}) {
      try {
        Call(D);
        // Reached only when the call did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no exception";
      } catch (const FFmpegException& E) {
        EXPECT_STREQ(E.what(), "file cannot be seeked, handle is readonly.");
      }
      EXPECT_EQ(D.LastErrMsg(), "file cannot be seeked, handle is readonly.");
    }
    // Borrowed still owns the input, so the decoder lets go of it before the two are destroyed.
    D.AttachFormatContext(nullptr);
  }
  {
    // Bad stream choices.
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string()));
    EXPECT_FALSE(D.Decode(5));
    EXPECT_EQ(D.LastErrMsg(), "stream index #5 is invalid.");
    EXPECT_EQ(D.SelectAudioStream(), -1);
    EXPECT_EQ(D.LastErrMsg(), "no audio stream.");
    // Stream 0 exists but holds video, which gives another text than a file with no sound at all.
    EXPECT_EQ(D.SelectAudioStream(0), -1);
    EXPECT_EQ(D.LastErrMsg(), "stream #0 is not audio stream.");
    // The argument 2 asks for sound alone; without a sound stream the answer is 2 at once.
    EXPECT_EQ(D.DecodeVideoOrAudio(2), 2);
    // A picture converts to a bitmap of its size.
    ASSERT_TRUE(D.Decode());
    TBitmap Bitmap;
    ASSERT_TRUE(D.PictureToBitmap(Bitmap)) << D.LastErrMsg();
    EXPECT_EQ(Bitmap.Width(), 320);
    EXPECT_EQ(Bitmap.Height(), 240);
    EXPECT_EQ(Bitmap.PixelFormat(), pf32bit);
  }
}

TEST_F(TDecodePictures, AStillPictureIsDecodedOnceAndNeverSought)
{
  TWatchdog Dog(MediaLimit, "still picture");
  TFixtureRecipe Recipe;
  Recipe.Name = "still";
  Recipe.Format = "image2";
  Recipe.Extension = "png";
  Recipe.VideoEncoder = "png";
  Recipe.Seconds = 0.04;
  // The image2 muxer takes a file name as a numbered pattern unless update is 1, which writes to
  // the one name given.
  Recipe.FormatOptions = {{"update", "1"}};
  const fs::path File = Folder.Write(Recipe);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string(), "-f image2")) << D.LastErrMsg();
  ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
  EXPECT_EQ(PictureNumber(D), 0);
  // A second call succeeds too and keeps the same picture instead of reporting the end.
  EXPECT_TRUE(D.Decode());
  EXPECT_EQ(PictureNumber(D), 0);
  EXPECT_FALSE(D.Seek(0, 0));
  EXPECT_EQ(D.LastErrMsg(), "\"image2\" format cannot to be seeked.");
}

// Truncated and damaged files decode as far as they can and end with a text.
TEST_F(TDecodePictures, DamagedFilesEndWithAText)
{
  TWatchdog Dog(MediaLimit, "damaged");
  const fs::path Good = Folder.Write(FixtureRecipe(TFixtureKind::H264AacMkv));
  const std::vector<char> Bytes = ReadBytes(Good);
  // Without this size the damage from offset 2048 on could miss the file altogether.
  ASSERT_GT(Bytes.size(), 4096u);
  std::vector<char> Truncated(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(Bytes.size() / 2));
  std::vector<char> Flipped = Bytes;
  // The first 2048 bytes stay whole, which leaves the start of the file readable. After that every
  // 97th byte is inverted, at 2048, 2145, 2242 and so on; ~ changes all eight bits, so the byte is
  // sure to differ.
  for (size_t I = 2048; I < Flipped.size(); I += 97)
    Flipped[I] = static_cast<char>(~Flipped[I]);
  WriteBytes(Folder / "truncated.mkv", Truncated);
  WriteBytes(Folder / "flipped.mkv", Flipped);
  for (const char* Name : {"truncated.mkv", "flipped.mkv"}) {
    SCOPED_TRACE(Name);
    // -1 runs the file through Decode(), 0 through DecodeVideoOrAudio(0), with a new decoder for
    // each.
    for (int What : {-1, 0}) {
      TZAVidivir D;
      // Refusing the damaged file outright is accepted, provided that a reason is given.
      if (!D.LoadFile((Folder / Name).string())) {
        EXPECT_NE(D.LastErrMsg(), "");
        continue;
      }
      int Calls = 0;
      if (What < 0)
        while (D.Decode() && Calls < 10000)
          ++Calls;
      else
        while (D.DecodeVideoOrAudio(What) != 2 && Calls < 10000)
          ++Calls;
      // Reaching the limit would mean that decoding does not stop on damaged data.
      EXPECT_LT(Calls, 10000);
      EXPECT_GT(Calls, 0); // the part before the damage decodes
      // The end of the data reads as the end; anything else as an error.
      const std::string End = Eof(What < 0 ? "Decode() for video" : "Decode() for video and/or audio");
      if (D.EndOfStream())
        EXPECT_EQ(D.LastErrMsg(), End);
      else {
        EXPECT_NE(D.LastErrMsg(), "");
        EXPECT_NE(D.LastErrMsg(), End);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sound

TEST_F(TDecodePictures, SoundInTheOutputFormatIsCopiedUnchanged)
{
  TWatchdog Dog(MediaLimit, "wav");
  TFixtureRecipe Recipe;
  Recipe.Name = "tone";
  Recipe.Format = Recipe.Extension = "wav";
  Recipe.AudioEncoder = "pcm_s16le";
  Recipe.SampleRate = 44100;
  Recipe.Channels = 2;
  Recipe.Seconds = 1.0;
  const fs::path File = Folder.Write(Recipe);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  std::vector<int16_t> Samples;
  // Means no block yet, so the first one is not compared.
  int64_t Previous = AV_NOPTS_VALUE;
  int Result;
  while ((Result = D.DecodeVideoOrAudio(2)) == 1) {
    ASSERT_TRUE(D.AudioReady());
    // One frame is 4 bytes: two channels of two bytes. A block must hold whole frames.
    ASSERT_EQ(D.AudioBufferSize() % 4, 0);
    const auto* P = reinterpret_cast<const int16_t*>(D.AudioBuffer());
    const int64_t Frames = D.AudioBufferSize() / 4;
    // For example, 1024 frames last 1024 * 1e6 / 44100 = 23219.95, rounded to 23220 microseconds.
    EXPECT_EQ(D.AudioDuration(), std::llround(Frames * 1e6 / 44100));
    if (Previous != AV_NOPTS_VALUE) {
      EXPECT_GT(D.AudioPTS(), Previous);
    }
    Previous = D.AudioPTS();
    // Collected block by block, since AudioBuffer() shows only the latest; Frames * 2 counts the
    // values of both channels.
    Samples.insert(Samples.end(), P, P + Frames * 2);
  }
  EXPECT_EQ(Result, 2);
  EXPECT_EQ(D.LastErrMsg(), Eof("Decode() for video and/or audio"));
  // The writer's tone, sample for sample.
  ASSERT_EQ(static_cast<int64_t>(Samples.size()), Recipe.SampleCount() * 2);
  const double Step = 2 * std::numbers::pi * Recipe.ToneHz / Recipe.SampleRate;
  for (size_t I = 0; I < Samples.size(); ++I) {
    // I / 2 is an integer division, so values 0 and 1, the two channels of frame 0, get the same
    // expectation. The formula and its rounding must match the fixture writer's exactly, with a
    // peak of half of 32767.
    const auto Expected = static_cast<int16_t>(std::lround(0.5 * std::sin(Step * static_cast<double>(I / 2)) * 32767));
    ASSERT_EQ(Samples[I], Expected) << I;
  }
  // Input and output format agree, so no resampler may have been set up.
  EXPECT_FALSE(Log.Contains("need resample"));
}

TEST_F(TDecodePictures, SoundIsResampledToTheOutputSettings)
{
  TWatchdog Dog(MediaLimit, "resample");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  TAudioStreamInfo Info;
  ASSERT_TRUE(D.GetAudioStreamInfo(Info));
  D.SetOutputChannels(1);
  D.SetOutputSampleRate(44100);
  D.SetOutputSampleFormat(AV_SAMPLE_FMT_S16);
  int64_t Total = 0;
  while (D.DecodeVideoOrAudio(2) == 1) {
    EXPECT_EQ(D.AudioOutBytesPerSample(), 2);
    EXPECT_EQ(D.AudioOutBytesPerSecond(), 88200);
    Total += D.AudioBufferSize() / 2;
  }
  EXPECT_TRUE(Log.Contains("need resample 48000 Hz fltp 2 channels to 44100 Hz s16 1 channels"))
      << ::testing::PrintToString(Log.Texts());
  // Duration is in microseconds: 2 seconds would give 88200 samples, and 0.5 percent allows 441
  // either way for padding and the resampler's delay.
  const double Expected = Info.Duration / 1e6 * 44100;
  EXPECT_NEAR(static_cast<double>(Total), Expected, Expected * 0.005);

  // A change of the settings builds a new resampler.
  ASSERT_TRUE(D.Seek(0, 0));
  // The seek comes first because the loop above ran to the end. Channels and sample format keep
  // their values; only the rate changes.
  D.SetOutputSampleRate(22050);
  ASSERT_EQ(D.DecodeVideoOrAudio(2), 1);
  EXPECT_TRUE(Log.Contains("need resample 48000 Hz fltp 2 channels to 22050 Hz s16 1 channels"));
}

// Output settings with nothing to measure a block by give no duration and
// no crash.
TEST_F(TDecodePictures, ImpossibleOutputSettingsGiveNoSound)
{
  TWatchdog Dog(MediaLimit, "impossible sound");
  const fs::path File = Folder.Write(TFixtureKind::Mp3Audio);
  for (int Case = 0; Case < 3; ++Case) {
    SCOPED_TRACE(Case);
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
    // Each round spoils one of the three factors of the byte rate: channels, sample rate or sample
    // size.
    if (Case == 0)
      D.SetOutputChannels(0);
    else if (Case == 1)
      D.SetOutputSampleRate(0);
    else
      D.SetOutputSampleFormat(AV_SAMPLE_FMT_NONE);
    int Result = 1;
    for (int I = 0; I < 5 && Result == 1; ++I) {
      Result = D.DecodeVideoOrAudio(2);
      EXPECT_EQ(D.AudioDuration(), AV_NOPTS_VALUE) << Result;
    }
    // Sound that cannot be measured comes without a duration, or not at all
    // and with the reason.
    if (Result != 1) {
      EXPECT_NE(D.LastErrMsg(), "");
      // The plain end text would hide the real reason, so it is not accepted either.
      EXPECT_NE(D.LastErrMsg(), Eof("Decode() for video and/or audio"));
    }
  }
}

TEST_F(TDecodePictures, MixedDecodingGivesBothKindsToTheEnd)
{
  TWatchdog Dog(MediaLimit, "mixed");
  const TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  const fs::path File = Folder.Write(Recipe);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  int Pictures = 0;
  int64_t Samples = 0;
  // AV_NOPTS_VALUE is the smallest int64_t, so the first picture and the first block pass the
  // strictly-greater checks below.
  int64_t LastVideo = AV_NOPTS_VALUE, LastAudio = AV_NOPTS_VALUE;
  int Result;
  // Result is assigned inside the condition and read in the body; 2 ends the loop and Guard bounds
  // it.
  for (int Guard = 0; (Result = D.DecodeVideoOrAudio(0)) != 2 && Guard < 10000; ++Guard) {
    if (Result == 0) {
      EXPECT_EQ(PictureNumber(D), Pictures);
      EXPECT_GT(D.FramePTS(), LastVideo);
      LastVideo = D.FramePTS();
      ++Pictures;
    } else {
      ASSERT_EQ(Result, 1);
      ASSERT_NE(D.AudioPTS(), AV_NOPTS_VALUE);
      EXPECT_GT(D.AudioPTS(), LastAudio);
      LastAudio = D.AudioPTS();
      // No output settings are made here, so blocks come as 16-bit stereo, 4 bytes per frame, at
      // 44100 Hz, although the file's sound runs at 48000.
      Samples += D.AudioBufferSize() / 4;
    }
  }
  EXPECT_EQ(Pictures, Recipe.FrameCount());
  EXPECT_NEAR(static_cast<double>(Samples), Recipe.Seconds * 44100, Recipe.Seconds * 44100 * 0.005);
  EXPECT_TRUE(D.EndOfStream());
  EXPECT_EQ(D.LastErrMsg(), Eof("Decode() for video and/or audio"));
  EXPECT_EQ(D.DecodeVideoOrAudio(0), 2);
}

// ---------------------------------------------------------------------------
// File information text

TEST_F(TDecodePictures, FileInformationText)
{
  TWatchdog Dog(MediaLimit, "info text");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TZAVidivir D;
  // Old content shows that a refused call still replaces the text.
  std::string Text = "stale";
  D.GetFileInfoText(Text);
  EXPECT_EQ(Text, "");
  EXPECT_EQ(D.LastErrMsg(), "file not loaded.");

  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  D.GetFileInfoText(Text);
  const std::string Head = "File Name: " + File.string() +
                           "\r\nFormat Name: mov,mp4,m4a,3gp,3g2,mj2\r\nFormat Long Name: QuickTime / MOV\r\nFile Size: ";
  EXPECT_EQ(Text.rfind(Head, 0), 0u) << Text;
  EXPECT_NE(Text.find("\r\nDuration: 00:00:02."), std::string::npos) << Text;
  EXPECT_NE(Text.find(", start: 0.000000, bitrate: "), std::string::npos) << Text;
  EXPECT_NE(Text.find(" kb/s\r\n"), std::string::npos) << Text;
  // The MP4 muxer doubles the rate of 25 until it reaches at least 10000, which gives 25 * 512 =
  // 12800 for the time base.
  EXPECT_NE(Text.find("\r\n  Stream #0[0x1](und), 1/12800: Video: h264"), std::string::npos) << Text;
  EXPECT_NE(Text.find(", 25 fps, 25 tbr, 12800 tbn (default)"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\r\n  Stream #1[0x2](und), 1/48000: Audio: aac (LC)"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("No Program"), std::string::npos);
  EXPECT_EQ(Text.substr(Text.size() - 2), "\r\n");
  // Only "language" in a stream's metadata gives no block; the handler
  // names do.
  EXPECT_NE(Text.find("\r\n  Metadata:\r\n    handler_name    : "), std::string::npos) << Text;
}

TEST_F(TDecodePictures, MetadataWithLineBreaksAndRotation)
{
  TWatchdog Dog(MediaLimit, "info metadata");
  const fs::path File = Folder.Write(TFixtureKind::H264Rotated90);
  std::string Error;
  // The input is opened here so that the test can add metadata in memory before the decoder sees
  // it.
  TInputContext Input = OpenMediaInput(File.string(), &Error);
  ASSERT_TRUE(Input) << Error;
  ff::av_dict_set(&Input->metadata, "title", "a\nb", 0);
  ff::av_dict_set(&Input->metadata, "comment", "x\ry", 0);
  TZAVidivir D;
  D.AttachFormatContext(Input.get());
  std::string Text;
  D.GetFileInfoText(Text);
  EXPECT_NE(Text.find("\r\nMetadata:\r\n"), std::string::npos) << Text;
  // A line feed goes on in a new row with an empty name column; a carriage return becomes a space.
  // Names are padded to 16 columns.
  EXPECT_NE(Text.find("\r\n  title           : a\r\n                  : b\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\r\n  comment         : x y\r\n"), std::string::npos) << Text;
  // FFmpeg counts the angle counter-clockwise, so the clockwise quarter turn reads as -90.
  EXPECT_NE(Text.find("\r\n    Side data:\r\n      displaymatrix: rotation of -90.00 degrees\r\n"), std::string::npos)
      << Text;
  D.AttachFormatContext(nullptr);
}

// Side-data blocks shorter than what is read from them are reported, not read.
TEST_F(TDecodePictures, ShortSideDataIsInvalid)
{
  TTestFormatContext Ctx;
  ASSERT_TRUE(Ctx.P);
  // Content light level needs 8 bytes, two numbers of 4, and quality stats 5, so both appear
  // twice: one byte short and exactly long enough. The display matrix, nine numbers of 4 bytes, is
  // one short at 35. The exact rows must print the zeros.
  const struct {
    AVPacketSideDataType Type;
    size_t Size;
    const char* Text;
  } Cases[] = {
      {AV_PKT_DATA_DISPLAYMATRIX, 35, "displaymatrix: invalid data"},
      {AV_PKT_DATA_QUALITY_STATS, 4, "quality factor: invalid data"},
      {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, 7, "Content Light Level Metadata, invalid data"},
      {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, 8, "Mastering Display Metadata, invalid data"},
      {AV_PKT_DATA_DOVI_CONF, 7, "DOVI configuration record: invalid data"},
      {AV_PKT_DATA_REPLAYGAIN, 15, "replaygain: invalid data"},
      {AV_PKT_DATA_CPB_PROPERTIES, 39, "cpb: invalid data"},
      {AV_PKT_DATA_STEREO3D, 11, "stereo3d: invalid data"},
      {AV_PKT_DATA_SPHERICAL, 35, "spherical: invalid data"},
      {AV_PKT_DATA_AUDIO_SERVICE_TYPE, 3, "audio service type: invalid data"},
      {AV_PKT_DATA_S12M_TIMECODE, 12, "SMPTE ST 12-1:2014: invalid data"},
      {AV_PKT_DATA_PARAM_CHANGE, 3, "paramchange: unknown param"},
      {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, 8, "Content Light Level Metadata, MaxCLL=0, MaxFALL=0"},
      {AV_PKT_DATA_QUALITY_STATS, 5, "quality factor: 0, pict_type: ?"},
  };
  // One stream per block: a stream holds one block of each type.
  for (const auto& C : Cases) {
    AVStream* St = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
    ASSERT_TRUE(St);
    St->time_base = AVRational{1, 25};
    AVCodecParameters* Par = St->codecpar;
    // Zero-filled, each block its own size (the sanitizers see an overread).
    AVPacketSideData* Side = ff::av_packet_side_data_new(&Par->coded_side_data, &Par->nb_coded_side_data, C.Type,
                                                         C.Size, 0);
    ASSERT_TRUE(Side);
    std::memset(Side->data, 0, C.Size);
  }
  TZAVidivir D;
  D.AttachFormatContext(Ctx.P);
  std::string Text;
  D.GetFileInfoText(Text);
  // The line breaks on both sides make the check cover the whole line, so extra words after the
  // text fail.
  for (const auto& C : Cases)
    EXPECT_NE(Text.find(std::string("\r\n      ") + C.Text + "\r\n"), std::string::npos) << C.Text << "\n" << Text;
  D.AttachFormatContext(nullptr);
}

// The text is the same under a locale with a decimal comma.
TEST_F(TDecodePictures, InformationTextIgnoresTheNumericLocale)
{
  TWatchdog Dog(MediaLimit, "info locale");
  // Copied into a string, since a later setlocale() may overwrite the buffer that the pointer
  // refers to.
  const std::string Old = setlocale(LC_NUMERIC, nullptr);
  const char* German = nullptr;
  // The spelling of the name differs between systems. A failed setlocale() returns null and leaves
  // the locale alone.
  for (const char* Name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
    if (setlocale(LC_NUMERIC, Name)) {
      German = Name;
      break;
    }
  if (!German) {
    // Compiled into the test's own folder when the system has the sources.
    const std::string Command = "localedef -i de_DE -f UTF-8 '" + (Folder / "de_DE.UTF-8").string() +
                                "' >/dev/null 2>&1";
    if (std::system(Command.c_str()) == 0) {
      // LOCPATH tells glibc to look for compiled locales in this folder.
      setenv("LOCPATH", Folder.Path().c_str(), 1);
      if (setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        German = "de_DE.UTF-8";
    }
  }
  if (!German)
    GTEST_SKIP() << "no German locale available";
  // Without a decimal comma the comparison would prove nothing.
  EXPECT_STREQ(localeconv()->decimal_point, ",");
  // The file is written and loaded under the old locale; German is set only around the one call
  // compared, so a failed ASSERT in between leaves the process unchanged.
  setlocale(LC_NUMERIC, Old.c_str());
  const fs::path File = Folder.Write(TFixtureKind::H264Rotated90);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  std::string Plain, Localised;
  D.GetFileInfoText(Plain);
  setlocale(LC_NUMERIC, German);
  D.GetFileInfoText(Localised);
  setlocale(LC_NUMERIC, Old.c_str());
  EXPECT_EQ(Localised, Plain);
  // The expected text has a point; the comma locale would give 90,00 if it leaked in.
  EXPECT_NE(Plain.find("rotation of -90.00 degrees"), std::string::npos);
}

/*
 * Tests helpers that sit between the command line and the media libraries: choosing codec options
 * for a stream, finding preset files, reading text files, growing pointer arrays and working out a
 * video's rotation. The codec tests build format contexts in memory, run a dictionary through the
 * filter and compare the result as a sorted map. The file tests write what they need into a
 * temporary folder first. Results the helpers allocate belong to the test, which frees them with
 * the matching library call. Tests that need the libraries use the TCmdUtils fixture, which loads
 * them.
 */
#include "CmdUtils.h"
#include "FFApi.h"
#include "TestMedia.h"
#include "FFUTF8.h"
#include "LogCollector.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TCmdUtils : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

using TContext = TTestFormatContext;

// Owns its dictionary and frees it on destruction. Copying is deleted because two owners would
// free the same dictionary twice. P may stay null, which is how the libraries represent an empty
// dictionary.
struct TDict {
  AVDictionary* P = nullptr;
  TDict() = default;
  TDict(std::initializer_list<std::pair<const char*, const char*>> Entries)
  {
    for (auto& [K, V] : Entries)
      ff::av_dict_set(&P, K, V, 0);
  }
  ~TDict() { ff::av_dict_free(&P); }
  TDict(const TDict&) = delete;
  TDict& operator=(const TDict&) = delete;
};

// Iteration starts from a null entry, and a null dictionary ends it at once, so "nothing was
// passed on" compares equal to an empty map. The map also makes the comparison independent of
// entry order.
std::map<std::string, std::string> Entries(const AVDictionary* D)
{
  std::map<std::string, std::string> R;
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(D, E)))
    R[E->key] = E->value;
  return R;
}

using TEntries = std::map<std::string, std::string>;

// Binary mode keeps the bytes exactly as given, and the temporary stream is closed on return, so
// the file can be opened right away.
void WriteFile(const fs::path& Name, const std::string& Text)
{
  fs::create_directories(Name.parent_path());
  std::ofstream(Name, std::ios::binary) << Text;
}

// Reads from the current position to the end and leaves F open; the caller closes it.
std::string ReadAll(std::FILE* F)
{
  std::string Text;
  char Buf[256];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0)
    Text.append(Buf, N);
  return Text;
}

} // namespace

// ---------------------------------------------------------------------------
// Stream specifiers and codec options

TEST_F(TCmdUtils, CheckStreamSpecifier)
{
  // The order of creation matters: video becomes stream 0 and audio stream 1, which the specifiers
  // "0" and "1" rely on. "a:0" means the first audio stream, not stream 0.
  TContext Ctx("mp4");
  AVStream* Video = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVStream* Audio = Ctx.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  const struct {
    const char* Spec;
    int Video, Audio;
  } Cases[] = {
      {"v", 1, 0}, {"a", 0, 1}, {"a:0", 0, 1}, {"0", 1, 0}, {"1", 0, 1}, {"", 1, 1}, {"s", 0, 0},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(CheckStreamSpecifier(Ctx.P, Video, C.Spec), C.Video) << C.Spec;
    EXPECT_EQ(CheckStreamSpecifier(Ctx.P, Audio, C.Spec), C.Audio) << C.Spec;
  }

  TLogCollector Collector;
  TLogCapture Capture(Collector, llError);
  EXPECT_LT(CheckStreamSpecifier(Ctx.P, Video, "zz"), 0);
  EXPECT_TRUE(Collector.Contains("Invalid stream specifier: zz."));
  // A null specifier is an error, unlike the empty one above, which matches every stream.
  EXPECT_LT(CheckStreamSpecifier(Ctx.P, Video, nullptr), 0);
}

TEST_F(TCmdUtils, FilterCodecOptionsPerStream)
{
  // Encoding side: an output context, with the encoders registered for the ids.
  TContext Out("mp4");
  AVStream* Video = Out.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVStream* Audio = Out.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  const AVCodec* H264 = ff::avcodec_find_encoder(AV_CODEC_ID_H264);
  ASSERT_NE(H264, nullptr);
  // Guards the "crf" row: another H.264 encoder registered first would not necessarily have that
  // option, and the case would fail for a reason unrelated to the filter.
  ASSERT_STREQ(H264->name, "libx264"); // "crf" below is one of its own options

  // Each row gives one input option and what should reach each stream. The specifier and the media
  // prefix are dropped from the key, so "b:a" and "vb" both arrive as "b". In the "g:1" row the
  // specifier excludes the video stream, and the audio stream it does name has no use for "g", so
  // neither gets it.
  const struct {
    const char* Key;
    const char* Value;
    TEntries Video, Audio;
  } Cases[] = {
      {"b:a", "128k", {}, {{"b", "128k"}}},
      {"b:v", "1M", {{"b", "1M"}}, {}},
      {"b", "300k", {{"b", "300k"}}, {{"b", "300k"}}},
      {"g", "12", {{"g", "12"}}, {}},                // a video-only codec option
      {"ar", "44100", {}, {{"ar", "44100"}}},        // an audio-only one
      {"crf", "23", {{"crf", "23"}}, {}},            // private to the H.264 encoder
      {"vb", "2M", {{"b", "2M"}}, {}},               // media prefix letter + option
      {"aar", "22050", {}, {{"ar", "22050"}}},
      {"no_such_option", "1", {}, {}},
      {"g:1", "5", {}, {}},                          // stream 1 is audio
  };
  for (const auto& C : Cases) {
    TDict Opts{{C.Key, C.Value}};
    AVDictionary* V = nullptr;
    AVDictionary* A = nullptr;
    ASSERT_EQ(FilterCodecOptions(Opts.P, AV_CODEC_ID_H264, Out.P, Video, nullptr, &V), 0) << C.Key;
    ASSERT_EQ(FilterCodecOptions(Opts.P, AV_CODEC_ID_AAC, Out.P, Audio, nullptr, &A), 0) << C.Key;
    EXPECT_EQ(Entries(V), C.Video) << C.Key;
    EXPECT_EQ(Entries(A), C.Audio) << C.Key;
    EXPECT_EQ(Entries(Opts.P), (TEntries{{C.Key, C.Value}})) << "the input dictionary stays as it was";
    ff::av_dict_free(&V);
    ff::av_dict_free(&A);
  }
}

// One dictionary is filtered in three settings: for decoding, for an id without an encoder, and
// with a codec given by hand. R is reused, which works because av_dict_free sets it back to null.
TEST_F(TCmdUtils, FilterCodecOptionsDirectionAndMissingCodec)
{
  TDict Opts{{"b", "1M"}, {"threads", "2"}, {"anything", "x"}};

  // Decoding side: encoding-only options stay out.
  TContext In;
  AVStream* Video = In.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVDictionary* R = nullptr;
  ASSERT_EQ(FilterCodecOptions(Opts.P, AV_CODEC_ID_H264, In.P, Video, nullptr, &R), 0);
  EXPECT_EQ(Entries(R), (TEntries{{"threads", "2"}}));
  ff::av_dict_free(&R);

  // No encoder for the id: nothing can be checked, everything passes.
  TContext Out("mp4");
  AVStream* NoEncoder = Out.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6);
  ASSERT_EQ(ff::avcodec_find_encoder(AV_CODEC_ID_VP6), nullptr);
  ASSERT_EQ(FilterCodecOptions(Opts.P, AV_CODEC_ID_VP6, Out.P, NoEncoder, nullptr, &R), 0);
  EXPECT_EQ(Entries(R), (TEntries{{"b", "1M"}, {"threads", "2"}, {"anything", "x"}}));
  ff::av_dict_free(&R);

  // An explicit codec wins over the id's.
  const AVCodec* Mpeg4 = ff::avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  ASSERT_NE(Mpeg4, nullptr);
  TDict Private{{"crf", "20"}, {"data_partitioning", "1"}};
  // The id is H.264, whose encoder would take "crf". Getting only "data_partitioning" back shows
  // that the MPEG-4 codec was asked instead.
  ASSERT_EQ(FilterCodecOptions(Private.P, AV_CODEC_ID_H264, Out.P, NoEncoder, Mpeg4, &R), 0);
  EXPECT_EQ(Entries(R), (TEntries{{"data_partitioning", "1"}}));
  ff::av_dict_free(&R);
}

// The valid "ar" comes before the bad specifier, so the filter has already accepted an entry when
// it fails. It must drop that partial result and hand back null.
TEST_F(TCmdUtils, FilterCodecOptionsInvalidSpecifier)
{
  TLogCollector Collector;
  TLogCapture Capture(Collector, llError);
  TContext Out("mp4");
  AVStream* Audio = Out.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  TDict Opts{{"ar", "44100"}, {"b:zz", "128k"}};
  // A deliberately wrong non-null pointer, so the null check below proves that the function wrote
  // to R. It must never be freed or read as a dictionary.
  AVDictionary* R = reinterpret_cast<AVDictionary*>(&Opts); // must be reset
  const int Ret = FilterCodecOptions(Opts.P, AV_CODEC_ID_AAC, Out.P, Audio, nullptr, &R);
  EXPECT_LT(Ret, 0);
  EXPECT_EQ(R, nullptr);
  EXPECT_TRUE(Collector.Contains("Invalid stream specifier: zz."));
}

TEST_F(TCmdUtils, SetupFindStreamInfoOpts)
{
  TContext In;
  // Starts as a non-null pointer that is no array, to prove that the call with no streams
  // overwrites it.
  AVDictionary** Opts = reinterpret_cast<AVDictionary**>(&In);
  TDict Codec{{"threads", "3"}, {"lowres:v", "1"}};
  // No streams: no array.
  EXPECT_EQ(SetupFindStreamInfoOpts(In.P, Codec.P, &Opts), 0);
  EXPECT_EQ(Opts, nullptr);

  In.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MJPEG);
  In.AddStream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3);
  ASSERT_EQ(SetupFindStreamInfoOpts(In.P, Codec.P, &Opts), 0);
  ASSERT_NE(Opts, nullptr);
  EXPECT_EQ(Entries(Opts[0]), (TEntries{{"threads", "3"}, {"lowres", "1"}}));
  EXPECT_EQ(Entries(Opts[1]), (TEntries{{"threads", "3"}}));
  // The array holds one dictionary per stream, so each is freed before the array itself; freeing
  // only the array would leak them.
  for (unsigned I = 0; I < In.P->nb_streams; ++I)
    ff::av_dict_free(&Opts[I]);
  ff::av_freep(&Opts);

  // A failure on a later stream leaves nothing allocated (the leak check of
  // the sanitizer build sees to it).
  TDict Bad{{"threads", "3"}, {"b:zz", "1"}};
  EXPECT_LT(SetupFindStreamInfoOpts(In.P, Bad.P, &Opts), 0);
  EXPECT_EQ(Opts, nullptr);
}

// ---------------------------------------------------------------------------
// Files

TEST(OpenPresetFile, SearchOrderAndCodecFallback)
{
  // The same preset name exists in both folders with different text, so the text read shows which
  // folder won. "slow" exists in plain form only as a folder, which has to be skipped; it is found
  // only as "libx264-slow", and only when a codec name is given.
  TTempDir Dir;
  const fs::path Data = Dir / "data";
  const fs::path Home = Dir / "home";
  WriteFile(Data / "fast.ffpreset", "from data\n");
  WriteFile(Home / ".ffmpeg" / "fast.ffpreset", "fast from home\n");
  WriteFile(Home / ".ffmpeg" / "libx264-slow.ffpreset", "slow for x264\n");
  WriteFile(Home / ".ffmpeg" / "slow.ffpreset" / "x", ""); // a folder is not a preset
  setenv("FFMPEG_DATADIR", Data.c_str(), 1);
  setenv("HOME", Home.c_str(), 1);

  const struct {
    const char* Name;
    const char* Codec;
    fs::path Path;
    const char* Text;
  } Cases[] = {
      {"fast", nullptr, Data / "fast.ffpreset", "from data\n"},
      {"fast", "libx264", Data / "fast.ffpreset", "from data\n"},
      {"slow", "libx264", Home / ".ffmpeg" / "libx264-slow.ffpreset", "slow for x264\n"},
      {"slow", nullptr, "", nullptr},
      {"slow", "", "", nullptr},
      {"missing", "libx264", "", nullptr},
  };
  for (const auto& C : Cases) {
    // The stale value shows that a failed search clears Path instead of leaving the caller with an
    // old name.
    std::string Path = "stale";
    std::FILE* F = OpenPresetFile(Path, C.Name, false, C.Codec);
    if (!C.Text) {
      EXPECT_EQ(F, nullptr) << C.Name;
      EXPECT_EQ(Path, "");
      if (F)
        std::fclose(F);
      continue;
    }
    ASSERT_NE(F, nullptr) << C.Name;
    EXPECT_EQ(Path, C.Path.string());
    EXPECT_EQ(ReadAll(F), C.Text);
    std::fclose(F);
  }

  // Without FFMPEG_DATADIR (or with it empty) the home folder comes first.
  for (bool Empty : {false, true}) {
    if (Empty)
      setenv("FFMPEG_DATADIR", "", 1);
    else
      unsetenv("FFMPEG_DATADIR");
    std::string Path;
    std::FILE* F = OpenPresetFile(Path, "fast", false, nullptr);
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(Path, (Home / ".ffmpeg" / "fast.ffpreset").string());
    std::fclose(F);
  }
}

// With true as the third argument the name is used as a path as it stands: no folder search, no
// added extension and no codec fallback. The name holds spaces and non-ASCII bytes, which must
// come through unchanged. A missing file and a folder both give null.
TEST(OpenPresetFile, GivenPath)
{
  TTempDir Dir;
  const fs::path Name = Dir / "\xE6\x98\xA0 my preset.txt";
  WriteFile(Name, "b=1M\n");
  std::string Path;
  std::FILE* F = OpenPresetFile(Path, Name.string(), true, "libx264");
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(Path, Name.string());
  EXPECT_EQ(ReadAll(F), "b=1M\n");
  std::fclose(F);
  EXPECT_EQ(OpenPresetFile(Path, (Dir / "none").string(), true, nullptr), nullptr);
  EXPECT_EQ(OpenPresetFile(Path, Dir.Path().string(), true, nullptr), nullptr);
}

TEST_F(TCmdUtils, ReadFileToStr)
{
  TTempDir Dir;
  std::string Big;
  // Makes a text of 288890 bytes with multi-byte characters throughout, so it is unlikely to fit a
  // single small read buffer.
  for (int I = 0; I < 20000; ++I)
    Big += "line " + std::to_string(I) + " \xE6\x98\xA0\n";
  const struct {
    const char* Name;
    std::string Text;
  } Cases[] = {{"empty.txt", ""}, {"small.txt", "volume=0.5,\nscale=640:-2"}, {"big.txt", Big}};
  for (const auto& C : Cases) {
    WriteFile(Dir / C.Name, C.Text);
    TAVText Text = ReadFileToStr((Dir / C.Name).c_str());
    // An empty file must still give a non-null, empty text, because null is reserved for failure.
    ASSERT_NE(Text, nullptr) << C.Name;
    // Building the string from a bare pointer relies on the text ending in a zero byte.
    EXPECT_EQ(std::string(Text.get()), C.Text) << C.Name;
  }

  TLogCollector Collector;
  TLogCapture Capture(Collector, llError);
  const std::string Missing = (Dir / "missing.txt").string();
  EXPECT_EQ(ReadFileToStr(Missing.c_str()), nullptr);
  EXPECT_TRUE(Collector.Contains("Error opening file " + Missing + "."));
  EXPECT_EQ(ReadFileToStr(nullptr), nullptr);
}

// Items is an array of pointers, so growing it may move the array but not the elements. The number
// written to each element is checked after all five calls to show that earlier elements survive.
// Name[39] is the last byte of the name, which shows that zeroing covers the whole element.
TEST_F(TCmdUtils, AllocArrayElemAppendsZeroedElements)
{
  struct TItem {
    int64_t A;
    char Name[40];
  };
  TItem** Items = nullptr;
  int Count = 0;
  for (int I = 0; I < 5; ++I) {
    auto* Item = static_cast<TItem*>(AllocArrayElem(&Items, sizeof(TItem), &Count));
    ASSERT_NE(Item, nullptr);
    EXPECT_EQ(Count, I + 1);
    EXPECT_EQ(Items[I], Item);
    EXPECT_EQ(Item->A, 0);
    EXPECT_EQ(Item->Name[39], 0);
    Item->A = I;
  }
  for (int I = 0; I < Count; ++I) {
    EXPECT_EQ(Items[I]->A, I);
    ff::av_freep(&Items[I]);
  }
  ff::av_freep(&Items);
}

// ---------------------------------------------------------------------------
// Rotation

TEST_F(TCmdUtils, RotationOfDisplayMatrix)
{
  // Rotation is the clockwise turn, rounded and brought into 0 to 360: 90 counter-clockwise gives
  // 270, and -1.75 gives 2. Odd marks angles far from a multiple of 90. 91 is one degree off and
  // stays silent, while -100 is ten degrees off and warns.
  const struct {
    double CounterClockwise;
    double Rotation;
    bool Odd;
  } Cases[] = {
      {0, 0, false},   {90, 270, false},  {-90, 90, false}, {180, 180, false}, {270, 90, false},
      {91, 269, false}, {-1.75, 2, false}, {45, 315, true},  {-100, 100, true},
  };
  for (const auto& C : Cases) {
    // A new collector for each case, so a warning from one angle cannot be mistaken for the next
    // one's.
    TLogCollector Collector;
    TLogCapture Capture(Collector, llWarning);
    int32_t Matrix[9];
    ff::av_display_rotation_set(Matrix, -C.CounterClockwise); // takes a clockwise angle
    EXPECT_DOUBLE_EQ(GetRotation(Matrix), C.Rotation) << C.CounterClockwise;
    EXPECT_EQ(Collector.Contains("Odd rotation angle."), C.Odd) << C.CounterClockwise;
  }
  EXPECT_EQ(GetRotation(nullptr), 0);
  const int32_t Zero[9] = {};
  EXPECT_EQ(GetRotation(Zero), 0); // not a number
  int32_t Identity[9];
  ff::av_display_rotation_set(Identity, 0);
  // The sign is tested by itself because -0.0 compares equal to 0, so an equality check would not
  // notice it.
  EXPECT_FALSE(std::signbit(GetRotation(Identity))); // no "-0"
}

// The rotation is read from the display matrix stored in the stream's codec parameters. Without
// such a block, or without a stream, the answer is 0.
TEST_F(TCmdUtils, StreamRotationFromCodedSideData)
{
  TContext Ctx;
  AVStream* Plain = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  EXPECT_EQ(GetStreamRotation(Plain), 0);
  EXPECT_EQ(GetStreamRotation(nullptr), 0);

  AVStream* Phone = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVPacketSideData* Sd = ff::av_packet_side_data_new(&Phone->codecpar->coded_side_data,
                                                     &Phone->codecpar->nb_coded_side_data,
                                                     AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
  ASSERT_NE(Sd, nullptr);
  ff::av_display_rotation_set(reinterpret_cast<int32_t*>(Sd->data), -90); // 90 degrees counter-clockwise
  EXPECT_EQ(GetStreamRotation(Phone), 270);

  // A block too short to be a matrix is not read.
  AVStream* Short = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  // A display matrix is nine 32-bit numbers, 36 bytes. This block has the right type but only 8
  // bytes, so reading it as a matrix would run past its end.
  ASSERT_NE(ff::av_packet_side_data_new(&Short->codecpar->coded_side_data, &Short->codecpar->nb_coded_side_data,
                                        AV_PKT_DATA_DISPLAYMATRIX, 8, 0),
            nullptr);
  EXPECT_EQ(GetStreamRotation(Short), 0);
}

// The shared routines and tables of the application.
#include "UnitRapidtrimFunction.h"

#include "AsOtherUser.h"
#include "CutRunner.h"
#include "CutSegments.h"
#include "FFApi.h"
#include "FFUtils.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>

namespace {

// Checks the shared routines mostly by tables of inputs and expected results: time texts, text
// helpers, codec lookups, concat quoting and folders. Tests that need real codecs or demuxers call
// LoadTestLibraries before they use the ff:: functions, and compare the application's tables with
// what the loaded build reports. The folder tests change environment variables of the whole
// process. Where root would pass a permission check, the question is put as an ordinary user or
// against a read-only mount in a child process.
TEST(TimeTextTest, FormatMicroTime)
{
  // A positive time gets 5000 microseconds added and is then cut to milliseconds: 1234567 becomes
  // 1239567, shown as .239. Zero and negative times give plain zeros without the addition. Near
  // the top of the range the sum must not overflow, so the last row ends in .775 and not .780. The
  // largest value itself counts as no time, like AV_NOPTS_VALUE.
  const struct {
    int64_t T;
    const char* Text;
  } Cases[] = {
      {0, "00:00:00.000"},
      {1234567, "00:00:01.239"},
      {3599995000, "01:00:00.000"},
      {359999995000, "100:00:00.000"}, // hours are not wrapped
      {-1, "00:00:00.000"},
      {-5000, "00:00:00.000"},
      {AV_NOPTS_VALUE, "N/A"},
      {std::numeric_limits<int64_t>::max(), "N/A"},
      {std::numeric_limits<int64_t>::max() - 1, "2562047788:00:54.775"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(FormatMicroTime(C.T), C.Text) << C.T;
}

TEST(TimeTextTest, ParseMicroTime)
{
  // Reading takes off the 5000 microseconds that formatting adds: 1239000 becomes 1234000, and a
  // text of zeros gives -5000. A text without any colon gives a plain 0, with nothing taken off.
  const struct {
    const char* Text;
    int64_t T;
  } Cases[] = {
      {"00:00:01.239", 1234000},
      {"01:02:03.004", 3722999000},
      {"00:00:00.000", -5000},
      {"100:00:00.000", 359999995000},
      {"no colon", 0},
      {"", 0},
      {"ab:cd:ef.ghi", -5000},      // every malformed part reads as 0
      {"00:01", 60000000 - 5000},   // missing parts too
      {"99999999999999:00:00.000", -5000}, // hours beyond the range
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ParseMicroTime(C.Text), C.T) << C.Text;
}

TEST(TimeTextTest, ParseReadsBackWhatFormatWrites)
{
  // The round trip holds for positive whole milliseconds: 1000 is written as .006 and read back as
  // 6000 - 5000. Zero is not among them, as its text reads back as -5000, and fractions of a
  // millisecond are lost.
  for (const int64_t T : {int64_t(1000), int64_t(1234000), int64_t(59999000), int64_t(3722999000),
                          int64_t(359999995000)})
    EXPECT_EQ(ParseMicroTime(FormatMicroTime(T)), T) << T;
}

TEST(TimeTextTest, ClampTimeText)
{
  // Only the tens digit of minutes and seconds is lowered to 5; the units stay, so 79 becomes 59
  // and 95 becomes 55.
  EXPECT_EQ(ClampTimeText("00:79:95.000"), "00:59:55.000");
  EXPECT_EQ(ClampTimeText("12:34:56.789"), "12:34:56.789");
  EXPECT_EQ(ClampTimeText("1:99"), "1:59"); // short texts keep their length
  // A character that is no digit is left for the parser, which reads such a part as 0.
  EXPECT_EQ(ClampTimeText("0:a9:x9.000"), "0:a9:x9.000");
  EXPECT_EQ(ClampTimeText("no colon"), "00:00:00.000");
}

TEST(TextTest, ReplaceAll)
{
  EXPECT_EQ(ReplaceAll("1% of 2%", "1%", "3"), "3 of 2%");
  EXPECT_EQ(ReplaceAll("1% of 2%", "2%", "00:01:00.000"), "1% of 00:01:00.000");
  // A replacement holding the pattern is replaced once, not again.
  EXPECT_EQ(ReplaceAll("a%", "%", "%%"), "a%%");
  // The search goes on behind the inserted text; starting again at its beginning would never end
  // here.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  // An empty pattern would match at every position, so the text comes back unchanged.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("", "a", "b"), "");
}

TEST(TextTest, PlaceholdersAreReplacedInOnePass)
{
  EXPECT_EQ(ReplacePlaceholders("1% of 2%", "3", "5"), "3 of 5");
  // A first value ending in "2" before a "%" of the text is no second
  // placeholder.
  EXPECT_EQ(ReplacePlaceholders("1%% done, 2%", "2", "00:01:00.000"), "2% done, 00:01:00.000");
  EXPECT_EQ(ReplacePlaceholders("2% 1%", "1%", "2%"), "2% 1%");
  // Read from the left, "1" is followed by "2" and is no placeholder; "2%" is one, and the last
  // "%" stays.
  EXPECT_EQ(ReplacePlaceholders("12%%", "a", "b"), "1b%");
  // The texts built with them.
  EXPECT_EQ(RunNumText("1%% of 2%", 1, 5), "2% of 5");
  // The second value is written as a time text, unlike the plain count in RunNumText.
  EXPECT_EQ(ItemsText("1%% 2%", 2, 0), "2% 00:00:00.000");
}

TEST(TextTest, GroupThousands)
{
  // The leading group is filled up to three digits as well, and the sign stands before the zeros.
  EXPECT_EQ(GroupThousands(5), "005");
  EXPECT_EQ(GroupThousands(999), "999");
  EXPECT_EQ(GroupThousands(1000), "001,000");
  EXPECT_EQ(GroupThousands(1234567), "001,234,567");
  EXPECT_EQ(GroupThousands(0), "000");
  EXPECT_EQ(GroupThousands(-1234), "-001,234");
  // The positive counterpart of this value does not fit into int64_t, so simply negating it would
  // overflow.
  EXPECT_EQ(GroupThousands(std::numeric_limits<int64_t>::min()), "-009,223,372,036,854,775,808");
}

TEST(TextTest, SplitFromEndAndSplitText)
{
  // The old entry shows that the list is emptied first. The cut is at the first separator, and the
  // part behind it comes first: "Ok=yes", then the key. A text without a separator gives one item,
  // so callers can tell by the size.
  TStringList List{"old"};
  SplitFromEnd("Label1.Caption=Ok=yes", "=", List);
  EXPECT_EQ(List, (TStringList{"Ok=yes", "Label1.Caption"}));
  SplitFromEnd("no separator", "=", List);
  EXPECT_EQ(List, (TStringList{"no separator"}));
  SplitFromEnd("key=", "=", List);
  EXPECT_EQ(List, (TStringList{"", "key"}));

  // A separator at the end closes the last item and opens no empty one, while a leading separator
  // does give an empty first item.
  const struct {
    const char* Text;
    TStringList Items;
  } Cases[] = {
      {"a||b||", {"a", "b"}},
      {"a||b", {"a", "b"}},
      {"a||||b", {"a", "", "b"}}, // an empty part between separators counts
      {"||a", {"", "a"}},
      {"", {}},
      {"one", {"one"}},
  };
  for (const auto& C : Cases) {
    SplitText(C.Text, "||", List);
    EXPECT_EQ(List, C.Items) << C.Text;
  }
}

TEST(LookupTest, FormatsAndCodecEntries)
{
  EXPECT_EQ(FormatExtension("MPG - MPEG Movie"), ".mpeg");
  EXPECT_EQ(FormatExtension("MP4 - MP4 Video"), ".mp4");
  // The lookup wants the whole display name; a bare "mp4" finds nothing.
  EXPECT_EQ(FormatExtension("mp4"), "");

  EXPECT_EQ(VideoCodecEntry("MP4 - MP4 Video", "VP9"), "VP9|libvpx-vp9");
  // A codec name that is unknown or empty falls back to the default of the format. With an unknown
  // format too there is no default, and the entry is empty.
  EXPECT_EQ(VideoCodecEntry("MP4 - MP4 Video", "Unknown"), "H.264|libx264");
  EXPECT_EQ(VideoCodecEntry("FLV - Flash Video", ""), "Sorenson H.263|flv");
  EXPECT_EQ(VideoCodecEntry("Unknown", "Unknown"), "");
  EXPECT_EQ(AudioCodecEntry("MKV - MKV Video", "Auto"), "VORBIS|libvorbis");
  EXPECT_EQ(AudioCodecEntry("MPG - MPEG Movie", ""), "MP2|mp2");
  EXPECT_EQ(AudioCodecEntry("WMV - Windows Media Video", "WMAV2"), "WMAV2|wmav2");
  EXPECT_EQ(AudioCodecEntry("Unknown", "vp9"), ""); // names compare with case

  EXPECT_EQ(LeftOfBar("VP9|libvpx-vp9"), "VP9");
  EXPECT_EQ(RightOfBar("VP9|libvpx-vp9"), "libvpx-vp9");
  // The cut is at the first bar. Without a bar both halves return the whole text.
  EXPECT_EQ(RightOfBar("a|b|c"), "b|c");
  EXPECT_EQ(LeftOfBar("plain"), "plain");
  EXPECT_EQ(RightOfBar("plain"), "plain");
}

TEST(LookupTest, ParseFrameSize)
{
  // Only a small "x" separates, and each side is read on its own, with 0 for what is no number. In
  // "1x2x3" the height text is "2x3", which gives 0.
  const struct {
    const char* Text;
    int W, H;
  } Cases[] = {
      {"1280x720", 1280, 720}, {"1280X720", 0, 0}, {"axb", 0, 0},   {"640x", 640, 0},
      {"x480", 0, 480},        {"", 0, 0},         {"1x2x3", 1, 0},
  };
  for (const auto& C : Cases) {
    // Starting at -1 shows up a parser that leaves an output unset.
    int W = -1, H = -1;
    ParseFrameSize(C.Text, W, H);
    EXPECT_EQ(W, C.W) << C.Text;
    EXPECT_EQ(H, C.H) << C.Text;
  }
}

TEST(LookupTest, VolumeFromSlider)
{
  EXPECT_EQ(VolumeFromSlider(0), 0);
  // The curve is not linear: the middle of the slider gives 35 of 128, while both ends map to
  // themselves.
  EXPECT_EQ(VolumeFromSlider(64), 35);
  EXPECT_EQ(VolumeFromSlider(128), 128);
  // The volume may never fall as the slider rises; starting from 0 also rules out negative values.
  int Last = 0;
  for (int P = 0; P <= 128; ++P) {
    const int V = VolumeFromSlider(P);
    EXPECT_GE(V, Last) << P;
    EXPECT_LE(V, 128) << P;
    Last = V;
  }
}

TEST(TableTest, ChoicesNameRowsOfTheCodecTables)
{
  std::set<std::string> Keys;
  for (const auto& F : OutputFormats)
    Keys.insert(F.Key);
  // The set drops duplicates, so equal sizes mean that no key occurs twice.
  ASSERT_EQ(Keys.size(), OutputFormats.size());
  for (const auto& Choice : FormatCodecChoices) {
    EXPECT_TRUE(Keys.count(Choice.FormatKey)) << Choice.FormatKey;
    // Comparing addresses also catches a second row with the same key, since the search can return
    // only one of them.
    EXPECT_EQ(FindFormatCodecs(Choice.FormatKey), &Choice);
    // With an empty format there is no default to fall back on, so a misspelt codec name shows up
    // as an empty entry.
    for (const char* V : Choice.Video)
      EXPECT_NE(VideoCodecEntry("", V), "") << Choice.FormatKey << " " << V;
    for (const char* A : Choice.Audio)
      EXPECT_NE(AudioCodecEntry("", A), "") << Choice.FormatKey << " " << A;
  }
  EXPECT_EQ(FindFormatCodecs("mpeg"), nullptr);
  // The defaults of every format are rows of the codec tables.
  for (const auto& F : OutputFormats) {
    // The empty codec name asks for the default; the bar shows that a full table row was found.
    EXPECT_NE(VideoCodecEntry(F.DisplayName, "").find('|'), std::string::npos) << F.Key;
    EXPECT_NE(AudioCodecEntry(F.DisplayName, "").find('|'), std::string::npos) << F.Key;
  }
}

TEST(SourceCodecTest, NoKeysWithoutTheLibraries)
{
  // Asked before this file first loads the libraries: the answer has to be an empty text, not a
  // crash.
  EXPECT_EQ(SourceEncoderFor("mp3(MP3 (MPEG audio layer 3))"), "");
}

TEST(SourceCodecTest, EncoderForSourceCodec)
{
  LoadTestLibraries();
  EXPECT_EQ(SourceEncoderFor("MP3(MP3 (MPEG audio layer 3))"), "libmp3lame");
  // The key is the short name together with the long name in brackets; the short name alone does
  // not match.
  EXPECT_EQ(SourceEncoderFor("mp3"), "");
  EXPECT_EQ(SourceEncoderFor("h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)"), "libx264");
  EXPECT_EQ(SourceEncoderFor("vp9(Google VP9)"), "libvpx-vp9");
  EXPECT_EQ(SourceEncoderFor("nonesuch(Nothing)"), "");
}

// The keys are what the decoder reports for a stream, and every row yields
// an encoder that the loaded build has, when it has any for the codec.
TEST(SourceCodecTest, EveryKeyMatchesTheLoadedLibrary)
{
  LoadTestLibraries();
  // Adding or removing a row means changing this number too.
  ASSERT_EQ(SourceCodecs.size(), 170u);
  std::set<std::string> Seen;
  for (const auto& Row : SourceCodecs) {
    const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get_by_name(Row.Codec);
    ASSERT_NE(Desc, nullptr) << Row.Codec;
    // Everything but the id is zero, so the reported text depends on the codec alone.
    AVCodecParameters Par{};
    Par.codec_id = Desc->id;
    const std::string Reported = GetCodecNameText(&Par, false, true);
    EXPECT_EQ(SourceCodecKey(Row), Reported) << Row.Codec;
    // insert reports false for a key already seen; two rows with one key could not be told apart.
    EXPECT_TRUE(Seen.insert(Reported).second) << Row.Codec;
    const std::string Encoder = SourceEncoderFor(Reported);
    ASSERT_FALSE(Encoder.empty()) << Row.Codec;
    // If the build can encode the codec, the chosen encoder must exist in it. If not, the name
    // from the table is expected unchanged.
    if (ff::avcodec_find_encoder(Desc->id))
      EXPECT_NE(ff::avcodec_find_encoder_by_name(Encoder.c_str()), nullptr) << Row.Codec << " " << Encoder;
    else
      EXPECT_EQ(Encoder, Row.EncoderName());
  }
}

TEST(ConcatPathTest, QuoteConcatPath)
{
  // Inside single quotes the list format has no escape, so each apostrophe closes the quotes,
  // stands escaped by a backslash, and opens them again.
  EXPECT_EQ(QuoteConcatPath("/v/it's/a'b.mp4"), "/v/it'\\''s/a'\\''b.mp4");
  EXPECT_EQ(QuoteConcatPath("/plain.mp4"), "/plain.mp4");
}

// The quoted name goes through the concat demuxer's own reading of a list.
TEST(ConcatPathTest, ConcatListFindsTheNamedFile)
{
  LoadTestLibraries();
  TTempDir Dir;
  const std::string Media = (Dir / "it's a'b.wav").string();
  {
    std::ofstream Out(Media, std::ios::binary);
    // 44-byte PCM header and a few silent samples.
    const unsigned char Header[44] = {'R', 'I', 'F', 'F', 36 + 8, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't',
                                      ' ', 16,  0,   0,   0,   1,  0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E,
                                      0,   0,   2,   0,   16,  0,  'd', 'a', 't', 'a', 8, 0, 0, 0};
    Out.write(reinterpret_cast<const char*>(Header), sizeof Header);
    Out.write("\0\0\0\0\0\0\0\0", 8);
  }
  const std::string List = (Dir / "list.txt").string();
  // QuoteConcatPath leaves the outer quotes to its caller. The unnamed stream closes at the end of
  // this statement, so the list is complete on disk before it is opened.
  std::ofstream(List) << "file '" << QuoteConcatPath(Media) << "'\n";

  AVFormatContext* Ctx = nullptr;
  AVDictionary* Opts = nullptr;
  // By default the concat demuxer refuses absolute paths such as this one.
  ff::av_dict_set(&Opts, "safe", "0", 0);
  const int Ret = ff::avformat_open_input(&Ctx, List.c_str(), ff::av_find_input_format("concat"), &Opts);
  // Freed before the assertion, which leaves the test at once when it fails. A failed open leaves
  // no context to close.
  ff::av_dict_free(&Opts);
  ASSERT_GE(Ret, 0) << AVErr2Str(Ret);
  EXPECT_EQ(ff::avformat_find_stream_info(Ctx, nullptr), 0);
  EXPECT_EQ(Ctx->nb_streams, 1u);
  ff::avformat_close_input(&Ctx);
}

TEST(FolderTest, RandomDigitsName)
{
  const std::string Name = RandomDigitsName(6, ".tmp");
  ASSERT_EQ(Name.size(), 10u);
  // The first character that is no digit stands at index 6, so all six before it are digits.
  EXPECT_EQ(Name.find_first_not_of("0123456789"), 6u);
  EXPECT_EQ(Name.substr(6), ".tmp");
  std::set<std::string> Names;
  for (int I = 0; I < 20; ++I)
    Names.insert(RandomDigitsName(12, ""));
  // Asks only that the names are not all the same, since random names may repeat.
  EXPECT_GT(Names.size(), 1u);
}

TEST(FolderTest, TempAndAppFolders)
{
  TTempDir Dir;
  setenv("TMPDIR", Dir.Path().c_str(), 1);
  EXPECT_EQ(GetTempFolder("/fallback"), Dir.Path().string() + "/");
  setenv("TMPDIR", (Dir / "missing").c_str(), 1);
  // A missing or relative TMPDIR leads to /tmp, ahead of the fallback given by the caller.
  EXPECT_EQ(GetTempFolder("/fallback"), "/tmp/");
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(GetTempFolder("/fallback"), "/tmp/");
  unsetenv("TMPDIR");
  const std::string App = GetAppFolder();
  EXPECT_EQ(App.back(), '/');
  // Ties this test to the name of the test program, which has to lie in the folder found.
  EXPECT_TRUE(std::filesystem::exists(App + "app_tests"));
}

TEST(FolderTest, ShellFolderIsDocumentsElseHome)
{
  TTempDir Home;
  setenv("HOME", Home.Path().c_str(), 1);
  // Moved along with HOME so that the folder settings of whoever runs the tests cannot decide the
  // result.
  setenv("XDG_CONFIG_HOME", (Home / "config").c_str(), 1);
  EXPECT_EQ(GetShellFolder("Personal"), Home.Path().string());
  std::filesystem::create_directory(Home / "Documents");
  EXPECT_EQ(GetShellFolder("Personal"), (Home / "Documents").string());
  EXPECT_EQ(GetShellFolder("Other"), Home.Path().string());
}

TEST(FolderTest, WritableFolders)
{
  TTempDir Dir;
  EXPECT_TRUE(IsFolderWritable(Dir.Path().string()));
  EXPECT_TRUE(IsFolderWritable(Dir.Path().string() + "/"));
  EXPECT_FALSE(IsFolderWritable((Dir / "missing").string()));
  EXPECT_FALSE(IsFolderWritable(""));
  std::ofstream(Dir / "file") << "x";
  // The file can be written to, but it is no folder.
  EXPECT_FALSE(IsFolderWritable((Dir / "file").string()));
}

// A folder without write permission, as an ordinary user sees it.
TEST(FolderTest, ReadOnlyFolderIsNotWritable)
{
  TTempDir Dir;
  // Others need to pass through this folder to reach the two inside it.
  std::filesystem::permissions(Dir.Path(), std::filesystem::perms(0755));
  const std::string ReadOnly = (Dir / "ro").string();
  const std::string Open = (Dir / "open").string();
  ASSERT_EQ(mkdir(ReadOnly.c_str(), 0555), 0);
  ASSERT_EQ(mkdir(Open.c_str(), 0777), 0);
  // The umask may have cut the mode given to mkdir.
  ASSERT_EQ(chmod(Open.c_str(), 0777), 0);
  // Each wrong answer sets a bit of its own, so 3 would mean that both were wrong and 0 that both
  // were right.
  const int Result = RunAsOrdinaryUser(
      [&] { return (IsFolderWritable(ReadOnly) ? 1 : 0) | (IsFolderWritable(Open) ? 0 : 2); });
  EXPECT_EQ(Result, 0) << "1: the 0555 folder counted as writable; 2: the 0777 one did not; "
                          "-1: could not run as an ordinary user";
  // Root itself may write there: the check asks for the ids in effect.
  if (geteuid() == 0) {
    EXPECT_TRUE(IsFolderWritable(ReadOnly));
  }
}

// A read-only mount refuses root too. The mount lives in a child's own
// mount namespace.
TEST(FolderTest, ReadOnlyMountIsNotWritable)
{
  TTempDir Dir;
  const std::string Mount = (Dir / "ro").string();
  ASSERT_EQ(mkdir(Mount.c_str(), 0777), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // A new namespace can still share mount events with the old one, so the whole tree is made
    // private before mounting. The mount goes away with the child, which lets the parent delete
    // Dir.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", Mount.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
      _exit(77);
    // _exit skips the exit handlers that the child inherited from the test program. 77 stays apart
    // from the answers 0 and 1, so a refused mount is skipped and not taken for a result.
    _exit(IsFolderWritable(Mount) ? 1 : 0);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  if (WEXITSTATUS(Status) == 77)
    GTEST_SKIP() << "no permission to mount in a namespace of its own";
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "a read-only mount counted as writable";
}

} // namespace

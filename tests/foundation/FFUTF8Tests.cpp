/*
 * Checks the text, path, environment, number and time helpers on a Linux system, where names are
 * plain UTF-8 bytes. The conversions leave text as it is, file names go through unchanged whatever
 * their length or encoding, and failures show as -1, null or an empty optional instead of
 * exceptions. Time zone tests switch TZ for the whole process and put it back.
 */
#include "FFUTF8.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs Body with TZ set, restoring the previous zone afterwards.
template <class F> void InZone(const char* Zone, F Body)
{
  const char* Old = std::getenv("TZ");
  // A copy is needed, because setenv may invalidate the text that getenv points to.
  const std::string Saved = Old ? Old : "";
  setenv("TZ", Zone, 1);
  tzset();
  Body();
  // An unset TZ isn't the same as an empty one, so a variable that didn't exist is removed again.
  // Each tzset makes the C library take up the change.
  if (Old)
    setenv("TZ", Saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

} // namespace

TEST(TextConversions, KeepUtf8Unchanged)
{
  const std::string Cafe = "caf\xC3\xA9";
  const std::string Cjk = "\xE6\x98\xA0\xE7\x94\xBB";
  EXPECT_EQ(Utf8ToLatin1Str(Cafe.c_str()), Cafe);
  EXPECT_EQ(Utf8ToLatin1Str(Cjk.c_str()), Cjk);
  EXPECT_EQ(AnsiToUtf8Str(Cjk), Cjk);
  EXPECT_EQ(Utf8ToAnsiStr(nullptr), "");
  const std::string Long(5000, 'x');
  EXPECT_EQ(AnsiToUtf8Buf(Long), Long); // never truncated
}

TEST(FOpenUtf8, OpensLongAndNonLatinNames)
{
  TTempDir Dir;
  // Deeper than 260 characters, with a name outside Latin-1.
  fs::path Folder = Dir.Path();
  // Six folder names of 50 characters with their slashes add 306 to the path, while each name
  // stays below the usual limit of 255 for a single one.
  for (int I = 0; I < 6; ++I)
    Folder /= std::string(50, char('a' + I));
  fs::create_directories(Folder);
  const std::string Name = (Folder / "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE.txt").string();
  ASSERT_GT(Name.size(), 300u);
  std::FILE* F = FOpenUtf8(Name, "wb");
  ASSERT_NE(F, nullptr);
  std::fputs("hello", F);
  std::fclose(F);
  EXPECT_EQ(GetFileSizeByName(Name), 5);

  const std::string Invalid = (Dir.Path() / "bad\xFF\xFEname").string(); // not UTF-8: bytes as they are
  F = FOpenUtf8(Invalid, "wb");
  ASSERT_NE(F, nullptr);
  std::fclose(F);
  EXPECT_TRUE(FileExists(Invalid));
  // Opening a file doesn't create its folder, so the caller gets null and must test for it.
  EXPECT_EQ(FOpenUtf8((Dir.Path() / "missing" / "x").string(), "rb"), nullptr);
}

TEST(PathRoutines, SplitAndTestNames)
{
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
  EXPECT_EQ(ExtractFilePath("/a/b c/d.mp4"), "/a/b c/");
  EXPECT_EQ(ExtractFileName("/a/b c/d.mp4"), "d.mp4");
  // "\" and ":" are ordinary name characters here.
  EXPECT_EQ(ExtractFileName("/a/x\\y:z.mp4"), "x\\y:z.mp4");
  EXPECT_EQ(ExtractFilePath("name.mp4"), "");

  TTempDir Dir;
  // Folders and missing files both give -1, which keeps them apart from an empty file of size 0.
  EXPECT_EQ(GetFileSizeByName(Dir.Path().string()), -1); // a folder
  EXPECT_EQ(GetFileSizeByName((Dir.Path() / "none").string()), -1);
  EXPECT_FALSE(FileExists(Dir.Path().string()));
  EXPECT_TRUE(DirectoryExists(Dir.Path().string()));
  std::ofstream((Dir.Path() / "f").string()) << "12345678";
  EXPECT_EQ(GetFileSizeByName((Dir.Path() / "f").string()), 8);
  EXPECT_TRUE(FileExists((Dir.Path() / "f").string()));

  const std::string Prog = GetProgramFolder();
  ASSERT_FALSE(Prog.empty());
  EXPECT_EQ(Prog.back(), '/');
  EXPECT_TRUE(DirectoryExists(Prog));
  EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
}

TEST(GetEnvUtf8, ReadsSetVariablesOnly)
{
  setenv("TRIMWELD_TEST_VAR", "\xC3\xA9t\xC3\xA9", 1);
  EXPECT_EQ(GetEnvUtf8("TRIMWELD_TEST_VAR"), std::optional<std::string>("\xC3\xA9t\xC3\xA9"));
  unsetenv("TRIMWELD_TEST_VAR");
  EXPECT_EQ(GetEnvUtf8("TRIMWELD_TEST_VAR"), std::nullopt);
  EXPECT_EQ(GetEnvUtf8("BAD=NAME"), std::nullopt);
}

TEST(NumberRoutines, FormatByteSize)
{
  EXPECT_EQ(FormatByteSize(0), "0 Byte");
  // A unit starts only above its limit: 1024 is still shown in bytes, and 1025 / 1024 rounds to
  // 1.00 KB.
  EXPECT_EQ(FormatByteSize(1024), "1024 Byte");
  EXPECT_EQ(FormatByteSize(1025), "1.00 KB");
  EXPECT_EQ(FormatByteSize(1048577), "1.00 MB");
  EXPECT_EQ(FormatByteSize(1073741825), "1.00 GB");
  EXPECT_EQ(FormatByteSize(5LL * 1073741824 + 536870912), "5.50 GB");
}

TEST(NumberRoutines, ScanInt64ReadsLikeStrtoll)
{
  // End is the index just past the last character read. For "  -7z" that is 4: two blanks, the
  // sign and one digit. Base 0 goes by the prefix, so "017" is octal, 8 + 7 = 15.
  struct Case {
    const char* Text;
    int Base;
    int64_t Value;
    size_t End;
  };
  const Case Cases[] = {
      {"12", 0, 12, 2},      {"0x1F", 0, 31, 4},  {"  -7z", 0, -7, 4}, {"1F", 16, 31, 2},
      {"z", 10, 0, 0},       {"017", 0, 15, 3},   {"9223372036854775807", 10, INT64_MAX, 19},
  };
  for (const auto& C : Cases) {
    // Starts at a value no case expects, so the routine must set it even when it reads nothing, as
    // for "z".
    size_t End = 99;
    EXPECT_EQ(ScanInt64(C.Text, End, C.Base), C.Value) << C.Text;
    EXPECT_EQ(End, C.End) << C.Text;
  }
  EXPECT_EQ(StrSpan("0123abc", "0123456789"), 4u);
  EXPECT_EQ(StrLenA("abc"), 3u);
  EXPECT_EQ(StrLenA(nullptr), 0u);
}

TEST(NumberRoutines, Median3Int64)
{
  EXPECT_EQ(Median3Int64(1, 2, 3), 2);
  EXPECT_EQ(Median3Int64(3, 1, 2), 2);
  EXPECT_EQ(Median3Int64(2, 3, 1), 2);
  EXPECT_EQ(Median3Int64(5, 5, 1), 5);
  // The difference of these extremes doesn't fit into 64 bits, so the median has to come from
  // comparisons.
  EXPECT_EQ(Median3Int64(INT64_MIN, INT64_MAX, 0), 0);
}

TEST(TimeRoutines, UtcOffsetTextUsesTheConventionalSign)
{
  EXPECT_EQ(UtcOffsetText(0), "UTC");
  EXPECT_EQ(UtcOffsetText(8 * 3600), "UTC+08:00");
  EXPECT_EQ(UtcOffsetText(-5 * 3600), "UTC-05:00");
  EXPECT_EQ(UtcOffsetText(5 * 3600 + 45 * 60), "UTC+05:45");
  // POSIX zone strings count westward, so "CST-8" lies eight hours east of UTC and the text shows
  // a plus.
  InZone("CST-8", [] { EXPECT_EQ(GetUtcOffsetText(), "UTC+08:00"); });
  InZone("UTC0", [] { EXPECT_EQ(GetUtcOffsetText(), "UTC"); });
}

TEST(TimeRoutines, UnixTimeToLocalDateTimeAppliesDaylightSaving)
{
  InZone("UTC0", [] { EXPECT_DOUBLE_EQ(UnixTimeToLocalDateTime(0), 25569.0); });
  // 2024-07-01 12:00 UTC is 14:00 in Berlin (summer time), 2024-01-01 12:00 UTC is 13:00.
  InZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
    // The result counts in days, so its fraction times 24 is the local hour. The tolerance is
    // there because 14/24 has no exact binary form.
    const double Summer = UnixTimeToLocalDateTime(1719835200);
    EXPECT_NEAR((Summer - std::floor(Summer)) * 24.0, 14.0, 1e-6);
    const double Winter = UnixTimeToLocalDateTime(1704110400);
    EXPECT_NEAR((Winter - std::floor(Winter)) * 24.0, 13.0, 1e-6);
  });
}

// The settings and language files' INI reader and writer.
#include "IniFile.h"

#include "AsOtherUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadAll(const std::filesystem::path& File)
{
  std::ifstream In(File, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

class IniFileTest : public ::testing::Test {
protected:
  std::string Write(const std::string& Text)
  {
    std::ofstream(File, std::ios::binary) << Text;
    return File.string();
  }

  TTempDir Dir;
  std::filesystem::path File = Dir / "Options.ini";
};

TEST_F(IniFileTest, ReadsWithProfileRules)
{
  const TIniFile Ini(Write("\xEF\xBB\xBF; comment\r\n[Normal]\r\n Key = first value \r\nkey=second\r\n"
                           "Number=12\r\nBad=12a\r\nFlag=1\r\nno equals sign\r\n[Other]\r\nKey=other\r\n"
                           "[NORMAL]\r\nLate=yes\r\n"));
  EXPECT_TRUE(Ini.SectionExists("normal"));
  EXPECT_FALSE(Ini.SectionExists("missing"));
  EXPECT_EQ(Ini.ReadString("NORMAL", "KEY", "d"), "first value");
  EXPECT_EQ(Ini.ReadString("Other", "key", "d"), "other");
  EXPECT_EQ(Ini.ReadString("Normal", "Late", "d"), "yes"); // a section may come back
  EXPECT_EQ(Ini.ReadString("Normal", "missing", "d"), "d");
  EXPECT_EQ(Ini.ReadInteger("Normal", "Number", 5), 12);
  EXPECT_EQ(Ini.ReadInteger("Normal", "Bad", 5), 5);
  EXPECT_TRUE(Ini.ReadBool("Normal", "Flag", false));
  EXPECT_TRUE(Ini.ReadBool("Normal", "missing", true));
  const auto Values = Ini.ReadSectionValues("normal");
  ASSERT_EQ(Values.size(), 5u);
  EXPECT_EQ(Values[0], (std::pair<std::string, std::string>{"Key", "first value"}));
  EXPECT_EQ(Values[4].first, "Late");
}

TEST_F(IniFileTest, MissingFileReadsEmpty)
{
  const TIniFile Ini((Dir / "none.ini").string());
  EXPECT_EQ(Ini.ReadString("A", "B", "default"), "default");
  EXPECT_TRUE(Ini.ReadSectionValues("A").empty());
}

TEST_F(IniFileTest, WritingKeepsOrderCommentsAndUnknownEntries)
{
  TIniFile Ini(Write("; kept\n[NORMAL]\nUnknown=1\nlog=0\n\n[CUT]\nOpenPath=/v\n"));
  Ini.WriteBool("normal", "Log", true);
  Ini.WriteString("NORMAL", "CustomName", "a\nb=c\r\n[X]");
  Ini.WriteInteger("LANGUAGE", "Count", 3);
  ASSERT_TRUE(Ini.UpdateFile());
  EXPECT_EQ(ReadAll(File), "; kept\n[NORMAL]\nUnknown=1\nlog=1\nCustomName=a b=c  [X]\n\n[CUT]\nOpenPath=/v\n"
                           "\n[LANGUAGE]\nCount=3\n");
  const TIniFile Back(File.string());
  EXPECT_EQ(Back.ReadString("NORMAL", "CustomName", ""), "a b=c  [X]");
  EXPECT_FALSE(Back.SectionExists("X"));
}

TEST_F(IniFileTest, FailedWriteLeavesTheFileAndSaysWhy)
{
  TIniFile Ini((Dir / "missing" / "Options.ini").string());
  Ini.WriteString("A", "B", "C");
  std::string Error;
  EXPECT_FALSE(Ini.UpdateFile(&Error));
  EXPECT_NE(Error.find("missing/Options.ini"), std::string::npos) << Error;

  // A read-only file, as an ordinary user meets it.
  Write("[A]\nB=old\n");
  chmod(File.c_str(), 0444);
  chmod(Dir.Path().c_str(), 0777);
  const int Result = RunAsOrdinaryUser([&] {
    TIniFile ReadOnly(File.string());
    ReadOnly.WriteString("A", "B", "new");
    return ReadOnly.UpdateFile() ? 1 : 0;
  });
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(ReadAll(File), "[A]\nB=old\n");
}

TEST_F(IniFileTest, RewriteKeepsTheFileMode)
{
  Write("[A]\nB=1\n");
  chmod(File.c_str(), 0600);
  TIniFile Ini(File.string());
  Ini.WriteString("A", "B", "2");
  ASSERT_TRUE(Ini.UpdateFile());
  struct stat St;
  ASSERT_EQ(stat(File.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(File), "[A]\nB=2\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 1);
}

TEST_F(IniFileTest, AFileNotReadCompletelyIsNeverReplaced)
{
  // Write-only for an ordinary user: it exists, but nothing of it was read.
  Write("[UPDATE]\nHost=h\n[NORMAL]\nLog=0\n");
  chmod(File.c_str(), 0622);
  chmod(Dir.Path().c_str(), 0777);
  const int Result = RunAsOrdinaryUser([&] {
    TIniFile Ini(File.string());
    if (Ini.ReadComplete())
      return 2;
    Ini.WriteBool("NORMAL", "Log", true);
    std::string Error;
    return Ini.UpdateFile(&Error) || Error.find("Options.ini") == std::string::npos ? 1 : 0;
  });
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(ReadAll(File), "[UPDATE]\nHost=h\n[NORMAL]\nLog=0\n");

  // A folder in its place reads with an error: left alone too.
  const auto Folder = Dir / "Folder.ini";
  std::filesystem::create_directory(Folder);
  TIniFile Ini(Folder.string());
  EXPECT_FALSE(Ini.ReadComplete());
  Ini.WriteString("A", "B", "C");
  EXPECT_FALSE(Ini.UpdateFile());
  EXPECT_TRUE(std::filesystem::is_directory(Folder));

  // A missing file is complete, and is created.
  TIniFile Fresh((Dir / "new.ini").string());
  EXPECT_TRUE(Fresh.ReadComplete());
  Fresh.WriteString("A", "B", "C");
  EXPECT_TRUE(Fresh.UpdateFile());
  EXPECT_EQ(ReadAll(Dir / "new.ini"), "[A]\nB=C\n");
}

TEST_F(IniFileTest, ALinkIsWrittenThroughToItsTarget)
{
  namespace fs = std::filesystem;
  fs::create_directory(Dir / "real");
  std::ofstream(Dir / "real" / "target.ini") << "[A]\nB=1\n";
  fs::create_symlink("real/target.ini", File);
  fs::create_symlink(Dir / "real" / "later.ini", Dir / "dangling.ini");
  struct TCase {
    fs::path Link, Target;
    const char* Want;
  } Cases[] = {
      {File, Dir / "real" / "target.ini", "[A]\nB=2\n"},
      {Dir / "dangling.ini", Dir / "real" / "later.ini", "[A]\nB=2\n"},
  };
  for (const TCase& C : Cases) {
    TIniFile Ini(C.Link.string());
    Ini.WriteString("A", "B", "2");
    ASSERT_TRUE(Ini.UpdateFile()) << C.Link;
    EXPECT_TRUE(fs::is_symlink(C.Link)) << C.Link;
    EXPECT_EQ(ReadAll(C.Target), C.Want) << C.Link;
  }
  // A loop of links is no file to write.
  fs::create_symlink(Dir / "loop2.ini", Dir / "loop1.ini");
  fs::create_symlink(Dir / "loop1.ini", Dir / "loop2.ini");
  TIniFile Loop((Dir / "loop1.ini").string());
  Loop.WriteString("A", "B", "2");
  EXPECT_FALSE(Loop.UpdateFile());
}

TEST_F(IniFileTest, ASecondWriteOfAKeyWithALineBreakReplacesTheFirst)
{
  TIniFile Ini(File.string());
  Ini.WriteString("Sec\n", "Two\nLines", "1");
  Ini.WriteString("Sec\n", "Two\nLines", "2");
  ASSERT_TRUE(Ini.UpdateFile());
  EXPECT_EQ(ReadAll(File), "[Sec]\nTwo Lines=2\n");
}

} // namespace

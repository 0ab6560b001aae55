// The settings and language files' INI reader and writer.
#include "IniFile.h"

#include "AsOtherUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps each \r and \n as stored, so the comparisons below are exact to the byte. A
// file that can't be opened gives an empty string, not an error.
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
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader gets the path. Earlier content is replaced.
    std::ofstream(File, std::ios::binary) << Text;
    return File.string();
  }

  TTempDir Dir;
  // File is built from Dir, so it must stay declared after it: members are initialized in the
  // order of their declaration.
  std::filesystem::path File = Dir / "Options.ini";
};

TEST_F(IniFileTest, ReadsWithProfileRules)
{
  // The text starts with a byte order mark and has spaces around a key and its value, a repeated
  // key that differs only in case, a line without "=", and a section that returns under another
  // spelling.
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
  // A number followed by other characters is no number: "12a" gives the default 5, not 12.
  EXPECT_EQ(Ini.ReadInteger("Normal", "Bad", 5), 5);
  EXPECT_TRUE(Ini.ReadBool("Normal", "Flag", false));
  EXPECT_TRUE(Ini.ReadBool("Normal", "missing", true));
  const auto Values = Ini.ReadSectionValues("normal");
  // The five are Key, Number, Bad, Flag and Late. The second "key" and the line without "=" add
  // nothing, and Late comes last because the returning section is appended to the first.
  ASSERT_EQ(Values.size(), 5u);
  EXPECT_EQ(Values[0], (std::pair<std::string, std::string>{"Key", "first value"}));
  EXPECT_EQ(Values[4].first, "Late");
}

TEST_F(IniFileTest, SectionValuesUpToACount)
{
  // Duplicates do not count; a section that comes back goes on counting.
  const TIniFile Ini(Write("[A]\nOne=1\none=again\n[B]\nX=1\n[a]\nTwo=2\nThree=3\n"));
  const std::vector<std::string> All{"One", "Two", "Three"};
  for (size_t Max : {0, 1, 2, 3, 4}) {
    std::vector<std::string> Keys;
    for (const auto& [Key, Value] : Ini.ReadSectionValues("A", Max))
      Keys.push_back(Key);
    // With Max 2 the result must be One and Two, although "one=again" lies between them. Max 4
    // asks for more than there is, so min keeps the end iterator inside All.
    EXPECT_EQ(Keys, std::vector<std::string>(All.begin(), All.begin() + std::min(Max, All.size()))) << Max;
  }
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
  // An existing key keeps its place and its spelling, so "log" stays in lower case. A new key goes
  // after the section's last entry, before the blank line, and a new section goes to the end. Each
  // line break character in a value becomes one space, so "\r\n" leaves two.
  EXPECT_EQ(ReadAll(File), "; kept\n[NORMAL]\nUnknown=1\nlog=1\nCustomName=a b=c  [X]\n\n[CUT]\nOpenPath=/v\n"
                           "\n[LANGUAGE]\nCount=3\n");
  const TIniFile Back(File.string());
  EXPECT_EQ(Back.ReadString("NORMAL", "CustomName", ""), "a b=c  [X]");
  // Had the break in CustomName been written as it was, "[X]" would now start a section of its
  // own.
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
  // The open folder lets the ordinary user create and rename files in it, so only the mode of the
  // file itself stands in the way of the write.
  chmod(Dir.Path().c_str(), 0777);
  // Permission bits do not hold back root, so the write has to run as another user. The lambda
  // reports its outcome as a number, where 0 means the write was refused.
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
  // One entry in the folder means that the rewrite left no temporary file beside the settings.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 1);
}

TEST_F(IniFileTest, AFileNotReadCompletelyIsNeverReplaced)
{
  // Write-only for an ordinary user: it exists, but nothing of it was read.
  Write("[UPDATE]\nHost=h\n[NORMAL]\nLog=0\n");
  // Others get the write bit but not the read bit, so for the ordinary user a write would succeed
  // where the read has failed.
  chmod(File.c_str(), 0622);
  chmod(Dir.Path().c_str(), 0777);
  const int Result = RunAsOrdinaryUser([&] {
    TIniFile Ini(File.string());
    if (Ini.ReadComplete())
      return 2;
    Ini.WriteBool("NORMAL", "Log", true);
    std::string Error;
    // The result is 0 only if the update fails and its message names the file. The 2 above marks a
    // file that was read after all.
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
  // A relative target counts from the folder of the link, not from the working directory. The
  // second link is absolute and its target does not exist yet, so the write has to create it.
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
  // The key is looked up in its cleaned form, "Two Lines". If the raw text were compared with the
  // stored one, the second call would add a second line.
  Ini.WriteString("Sec\n", "Two\nLines", "1");
  Ini.WriteString("Sec\n", "Two\nLines", "2");
  ASSERT_TRUE(Ini.UpdateFile());
  EXPECT_EQ(ReadAll(File), "[Sec]\nTwo Lines=2\n");
}


// Qt's warnings while it lives.
class TWarnings {
public:
  // Qt has one message handler for the whole process, so the previous one is kept and put back by
  // the destructor.
  TWarnings() { Previous = qInstallMessageHandler(&TWarnings::Handle); }
  ~TWarnings() { qInstallMessageHandler(Previous); }
  // Static because Qt takes a plain function pointer, which carries no object. The lines therefore
  // outlive each TWarnings and have to be cleared before the next check.
  static std::vector<std::string>& Lines()
  {
    static std::vector<std::string> L;
    return L;
  }
  static bool Mention(const std::string& Text)
  {
    for (const auto& Line : Lines())
      if (Line.find(Text) != std::string::npos)
        return true;
    return false;
  }

private:
  static void Handle(QtMsgType, const QMessageLogContext&, const QString& Message)
  {
    Lines().push_back(Message.toStdString());
  }
  QtMessageHandler Previous;
};

// What the settings and language readers meet in place of a small file:
// nothing of it is read, nothing blocks, the refusal is logged, and the file
// is left as it is.
TEST_F(IniFileTest, OnlySmallRegularFilesAreRead)
{
  struct TCase {
    const char* Name;
    std::function<void(const std::filesystem::path&)> Make;
    size_t Limit;
    TReadResult Want;
  } const Cases[] = {
      {"a link to an endless device",
       [](const std::filesystem::path& P) { std::filesystem::create_symlink("/dev/zero", P); }, MaxSettingsFileSize,
       TReadResult::Refused},
      {"a named pipe without a writer", [](const std::filesystem::path& P) { ASSERT_EQ(::mkfifo(P.c_str(), 0600), 0); },
       MaxSettingsFileSize, TReadResult::Refused},
      {"a folder", [](const std::filesystem::path& P) { std::filesystem::create_directory(P); }, MaxSettingsFileSize,
       TReadResult::Refused},
      {"one byte over the limit",
       [](const std::filesystem::path& P) {
         // The two lines before the padding take 15 bytes, 9 and 6, so limit - 14 semicolons make
         // limit + 1. The padding is a comment and does not change what is read.
         std::ofstream(P, std::ios::binary) << "[NORMAL]\nLog=1\n" << std::string(MaxSettingsFileSize - 14, ';');
       },
       MaxSettingsFileSize, TReadResult::Refused},
      {"a language file's size",
       [](const std::filesystem::path& P) {
         // This file is 15 bytes over the settings limit and is read only because the case passes
         // the larger language limit.
         std::ofstream(P, std::ios::binary) << "[NORMAL]\nLog=1\n" << std::string(MaxSettingsFileSize, ';');
       },
       MaxLanguageFileSize, TReadResult::Read},
      {"just at the limit",
       [](const std::filesystem::path& P) {
         std::ofstream(P, std::ios::binary) << "[NORMAL]\nLog=1\n" << std::string(MaxSettingsFileSize - 15, ';');
       },
       MaxSettingsFileSize, TReadResult::Read},
      {"missing", [](const std::filesystem::path&) {}, MaxSettingsFileSize, TReadResult::Missing},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::filesystem::path P = Dir / "case.ini";
    // The cases share one path. For a link this removes the link itself and not what it points to.
    std::filesystem::remove_all(P);
    C.Make(P);
    std::error_code Ignored;
    // symlink_status does not follow a link, so the check at the end notices if the link was
    // replaced by a regular file.
    const auto Type = std::filesystem::symlink_status(P, Ignored).type();
    const auto Size = Type == std::filesystem::file_type::regular ? std::filesystem::file_size(P) : 0;
    // The old content shows that a refused read empties the text and does not merely leave it
    // alone.
    std::string Text = "stale";
    EXPECT_EQ(ReadSmallFile(P.string(), C.Limit, Text), C.Want);
    TWarnings::Lines().clear();
    // The handler has to be in place before the TIniFile is made, since the file is read and a
    // refusal logged there.
    TWarnings Warnings;
    TIniFile Ini(P.string(), C.Limit);
    const bool Read = C.Want == TReadResult::Read;
    EXPECT_EQ(Ini.ReadBool("NORMAL", "Log", false), Read);
    // A missing file counts as complete, because nothing in it could be lost by writing. Only a
    // refusal blocks the update.
    EXPECT_EQ(Ini.ReadComplete(), C.Want != TReadResult::Refused);
    EXPECT_EQ(TWarnings::Mention(P.string()), C.Want == TReadResult::Refused);
    if (C.Want == TReadResult::Refused) {
      EXPECT_TRUE(Text.empty());
      // Nothing unseen is replaced.
      Ini.WriteBool("NORMAL", "Log", true);
      EXPECT_FALSE(Ini.UpdateFile());
      EXPECT_EQ(std::filesystem::symlink_status(P, Ignored).type(), Type);
      if (Type == std::filesystem::file_type::regular) {
        EXPECT_EQ(std::filesystem::file_size(P), Size);
      }
    }
  }
}

} // namespace

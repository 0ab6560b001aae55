// Output names by the naming scheme, free output paths, and the private work
// folder.
#include "UnitOutputName.h"

#include "TempDir.h"
#include "UnitSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fixes the name clock and builds names from the scheme indexes, then asks for free paths past
// entries on disk and past a list of used names. A second fixture points TMPDIR at a temporary
// folder of its own and follows the work folder from its private creation, through the fresh one
// that serves when the name is taken, to its removal when empty. The clock and TMPDIR belong to
// the whole process, so each fixture sets its own before a test and drops it afterwards.
class OutputNameTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // 5 March 2024, 13:04:05.006.
    SetNameClock([] { return TNameTime{2024, 3, 5, 13, 4, 5, 6}; });
  }
  // Null also drops a clock that refers to a test's own variables, as the one in
  // TimeStampSchemeWaitsForTheClock does, before another test could call it.
  void TearDown() override { SetNameClock(nullptr); }

  // Fills a settings object of its own, so the program-wide AppSettings() stay as they are.
  TAppSettings Scheme(int One, int Two, const std::string& Custom = "xxx")
  {
    TAppSettings S;
    S.NameOneIdx = One;
    S.NameTwoIdx = Two;
    S.CustomName = Custom;
    return S;
  }

  TTempDir Dir;
};

// The first index picks the leading part: 0 the source's name, 1 the custom text, 2 none. The
// second picks the rest: 0 the time down to the millisecond, 1 the number, 2 date and number.
TEST_F(OutputNameTest, NamesByScheme)
{
  const struct {
    int One, Two;
    const char* Name;
  } Cases[] = {
      {0, 1, "holiday-0001.mp4"},
      {1, 2, "xxx-240305-0001.mp4"},
      {2, 0, "240305130405006.mp4"},
      {2, 1, "0001.mp4"},
      {0, 0, "holiday-240305130405006.mp4"},
      {0, 2, "holiday-240305-0001.mp4"},
      {7, 9, "240305-0001.mp4"}, // other values: no first part, date and number
  };
  for (const auto& C : Cases)
    EXPECT_EQ(MakeOutputName(Scheme(C.One, C.Two), "holiday", ".mp4", 1), C.Name) << C.One << C.Two;
  // With no extension the name ends at the number; no dot is added.
  EXPECT_EQ(MakeOutputName(Scheme(0, 1), "holiday", "", 3), "holiday-0003");
}

TEST_F(OutputNameTest, CustomNameCannotLeaveTheFolder)
{
  // The length 8 is given because the text holds a NUL, where a plain C string would end. Both
  // slashes and the NUL are dropped; the two dots may stay, as without a slash they name no parent
  // folder.
  const std::string Custom("../a/b\0c", 8);
  EXPECT_EQ(MakeOutputName(Scheme(1, 1, Custom), "x", ".mp4", 1), "..abc-0001.mp4");
}

// Four digits are the least width, not a limit: 12345 keeps all five.
TEST_F(OutputNameTest, PadNumber4)
{
  EXPECT_EQ(PadNumber4(1), "0001");
  EXPECT_EQ(PadNumber4(12), "0012");
  EXPECT_EQ(PadNumber4(123), "0123");
  EXPECT_EQ(PadNumber4(1234), "1234");
  EXPECT_EQ(PadNumber4(12345), "12345");
}

TEST_F(OutputNameTest, WithTrailingBackslash)
{
  // Empty stays empty; a slash added here would turn "no folder" into the root folder.
  EXPECT_EQ(WithTrailingBackslash(""), "");
  EXPECT_EQ(WithTrailingBackslash("/a"), "/a/");
  EXPECT_EQ(WithTrailingBackslash("/a/"), "/a/");
}

TEST_F(OutputNameTest, UniquePathCountsPastExistingFiles)
{
  const TAppSettings S = Scheme(0, 1);
  const std::string Folder = Dir.Path().string();
  std::string Path;
  MakeUniqueOutputPath(S, Folder, "/videos/holiday.mp4", ".mp4", Path);
  EXPECT_EQ(Path, Folder + "/holiday-0001.mp4");
  std::ofstream(Path) << "x";
  // A folder given with its slash must not get a second one; number 1 is now on disk, so 2 comes
  // next.
  MakeUniqueOutputPath(S, Folder + "/", "/videos/holiday.mp4", ".mp4", Path);
  EXPECT_EQ(Path, Folder + "/holiday-0002.mp4");
  // Any entry takes the name, a folder or a dangling link too.
  std::filesystem::create_directory(Dir / "holiday-0002.mp4");
  // The target does not exist, so a check that follows links would call this name free; the entry
  // itself has to count.
  std::filesystem::create_symlink(Dir / "nowhere", Dir / "holiday-0003.mp4");
  // File 1, folder 2 and link 3 are taken, which leaves 4. The source's own extension plays no
  // part in the name.
  MakeUniqueOutputPath(S, Folder, "holiday.mkv", ".mp4", Path);
  EXPECT_EQ(Path, Folder + "/holiday-0004.mp4");
  // An empty folder gives the bare name.
  MakeUniqueOutputPath(S, "", "holiday.mp4", ".mkv", Path);
  EXPECT_EQ(Path, "holiday-0001.mkv");
}

// Nothing is written to disk here, so the numbers rise through the list alone. The upper-case
// entry blocks 0001, and each call adds the path it hands out: one entry at the start, three at
// the end.
TEST_F(OutputNameTest, UsedNamesIgnoreCaseAndGrow)
{
  const TAppSettings S = Scheme(0, 2);
  const std::string Folder = Dir.Path().string() + "/";
  std::vector<std::string> Used{Folder + "HOLIDAY-240305-0001.MP4"};
  std::string Path;
  MakeUniqueOutputPath(S, Folder, "holiday.mp4", ".mp4", Path, &Used);
  EXPECT_EQ(Path, Folder + "holiday-240305-0002.mp4");
  MakeUniqueOutputPath(S, Folder, "holiday.mp4", ".mp4", Path, &Used);
  EXPECT_EQ(Path, Folder + "holiday-240305-0003.mp4");
  EXPECT_EQ(Used.size(), 3u);
}

TEST_F(OutputNameTest, TimeStampSchemeWaitsForTheClock)
{
  int Calls = 0;
  // This scheme has no number to raise, so only a later time can free the name. The first three
  // readings give millisecond 6, whose name is taken below; the fourth gives 7.
  SetNameClock([&] { return TNameTime{2024, 3, 5, 13, 4, 5, Calls++ < 3 ? 6 : 7}; });
  const std::string Folder = Dir.Path().string() + "/";
  std::ofstream(Folder + "240305130405006.mp4") << "x";
  std::string Path;
  MakeUniqueOutputPath(Scheme(2, 0), Folder, "a.mp4", ".mp4", Path);
  EXPECT_EQ(Path, Folder + "240305130405007.mp4");
}

TEST_F(OutputNameTest, DefaultSettingsAndClock)
{
  SetNameClock(nullptr);
  AppSettings().NameOneIdx = 2;
  AppSettings().NameTwoIdx = 0;
  // The overload without a settings argument reads AppSettings(). Twelve digits of date and time
  // plus three of milliseconds make 15, and the source name "x" is left out.
  const std::string Name = MakeOutputName("x", "", 1);
  EXPECT_EQ(Name.size(), 15u);
  EXPECT_EQ(Name.find_first_not_of("0123456789"), std::string::npos);
}

class WorkFolderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // World-writable with the sticky bit, like a usual /tmp, where other users can take names too.
    std::filesystem::permissions(Temp.Path(), std::filesystem::perms(01777));
    setenv("TMPDIR", Temp.Path().c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // The effective user id keeps users of one temporary folder apart. The result ends in a slash,
  // as GetWorkFolder returns it.
  std::string Expected() const { return Temp.Path().string() + "/TMWD-" + std::to_string(geteuid()) + "/"; }

  TTempDir Temp;
};

TEST_F(WorkFolderTest, CreatedOncePrivateToTheUser)
{
  // The argument has no effect on the result while TMPDIR names a usable folder.
  const std::string Folder = GetWorkFolder("/unused");
  EXPECT_EQ(Folder, Expected());
  struct stat St;
  ASSERT_EQ(stat(Folder.c_str(), &St), 0);
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  EXPECT_EQ(St.st_mode & 0777, 0700u);
  EXPECT_EQ(St.st_uid, geteuid());
  std::ofstream(Folder + "keep") << "x";
  // A second call finds the user's own folder and takes it as it is, contents included.
  EXPECT_EQ(GetWorkFolder("/unused"), Folder);
  EXPECT_TRUE(std::filesystem::exists(Folder + "keep"));
}

TEST_F(WorkFolderTest, OwnFolderWithLooseModeIsMadePrivate)
{
  const std::string Folder = Expected();
  ASSERT_EQ(mkdir(Folder.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, so chmod sets the loose mode for certain.
  ASSERT_EQ(chmod(Folder.c_str(), 0777), 0);
  EXPECT_EQ(GetWorkFolder("/unused"), Folder);
  struct stat St;
  ASSERT_EQ(stat(Folder.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0700u);
}

// Whoever took the name first (a link into another folder, a file, a folder
// of another user) cannot stop a cut: a fresh private folder beside it
// serves, the same one on every later call, and the planted entry is left
// alone.
TEST_F(WorkFolderTest, ATakenNameFallsBackToAFreshPrivateFolder)
{
  enum TTaken { tkLink, tkFile, tkForeignFolder };
  for (const TTaken Taken : {tkLink, tkFile, tkForeignFolder}) {
    SCOPED_TRACE(int(Taken));
    // Each case has a shared folder of its own, so neither an entry planted earlier nor a fresh
    // folder already in use can decide the next case.
    const std::filesystem::path Shared = Temp / ("shared" + std::to_string(int(Taken)));
    const std::filesystem::path Elsewhere = Temp / ("elsewhere" + std::to_string(int(Taken)));
    std::filesystem::create_directory(Shared);
    std::filesystem::create_directory(Elsewhere);
    std::filesystem::permissions(Shared, std::filesystem::perms(01777));
    setenv("TMPDIR", Shared.c_str(), 1);
    const std::string Name = Shared.string() + "/TMWD-" + std::to_string(geteuid());
    if (Taken == tkLink)
      std::filesystem::create_directory_symlink(Elsewhere, Name);
    else if (Taken == tkFile)
      std::ofstream(Name) << "x";
    else {
      ASSERT_EQ(mkdir(Name.c_str(), 0700), 0);
      if (chown(Name.c_str(), 65534, 65534) != 0)
        continue; // handing a folder to another user needs root
    }
    std::string Folder;
    ASSERT_NO_THROW(Folder = GetWorkFolder("/unused"));
    EXPECT_NE(Folder, Name + "/");
    // A search that may match only at position 0 is a test for the prefix: the taken name, a dash,
    // then something more.
    EXPECT_EQ(Folder.rfind(Name + "-", 0), 0u) << Folder;
    struct stat St;
    // The final slash has to go: with it lstat would follow a link and report the folder behind
    // it.
    ASSERT_EQ(lstat(Folder.substr(0, Folder.size() - 1).c_str(), &St), 0);
    EXPECT_TRUE(S_ISDIR(St.st_mode));
    EXPECT_EQ(St.st_mode & 0777, 0700u);
    EXPECT_EQ(St.st_uid, geteuid());
    EXPECT_EQ(GetWorkFolder("/unused"), Folder);
    std::FILE* F = CreateWorkFile(Folder + "J0000.tmp");
    ASSERT_NE(F, nullptr);
    std::fclose(F);
    // A file written through the planted link would have landed here.
    EXPECT_TRUE(std::filesystem::is_empty(Elsewhere));
    ASSERT_EQ(lstat(Name.c_str(), &St), 0);
    // For the foreign folder both checks expect false, so the entry must be neither link nor file.
    EXPECT_EQ(S_ISLNK(St.st_mode), Taken == tkLink);
    EXPECT_EQ(S_ISREG(St.st_mode), Taken == tkFile);
  }
}

TEST_F(WorkFolderTest, WorkFilesAreCreatedExclusively)
{
  const std::string Folder = GetWorkFolder("/unused");
  std::FILE* F = CreateWorkFile(Folder + "J0000.tmp");
  ASSERT_NE(F, nullptr);
  std::fputs("file 'a'\n", F);
  std::fclose(F);
  struct stat St;
  ASSERT_EQ(stat((Folder + "J0000.tmp").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  // The name exists by now, so creation has to fail rather than open or empty the first file.
  EXPECT_EQ(CreateWorkFile(Folder + "J0000.tmp"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // Exclusive creation does not follow a link, even a dangling one; otherwise the call would
  // create the target.
  std::filesystem::create_symlink(Temp / "target", Folder + "P1_link.mp4");
  EXPECT_EQ(CreateWorkFile(Folder + "P1_link.mp4"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Temp / "target"));
}

} // namespace

namespace {

// The fresh folders made when the shared name is taken, in Folder.
std::vector<std::string> FreshWorkFolders(const std::filesystem::path& Folder)
{
  // The closing dash leaves out the shared name itself, which ends at the user id.
  const std::string Prefix = "TMWD-" + std::to_string(geteuid()) + "-";
  std::vector<std::string> Found;
  for (const auto& E : std::filesystem::directory_iterator(Folder))
    if (E.path().filename().string().rfind(Prefix, 0) == 0)
      Found.push_back(E.path().string());
  return Found;
}

// A fresh folder is not left behind: it goes when empty, the shared one
// never; a file kept in it (a downloaded installer) keeps it.
TEST_F(WorkFolderTest, AFreshFolderGoesWhenEmptyAndStaysWithAFile)
{
  const std::string Shared = GetWorkFolder("/unused");
  // The shared folder is empty here and must still stay.
  RemoveEmptyWorkFolder();
  EXPECT_TRUE(std::filesystem::is_directory(Shared));
  std::filesystem::remove(Shared);
  // Puts a plain file where the shared folder was, so the next call has to make a fresh one.
  std::ofstream(Shared.substr(0, Shared.size() - 1)) << "taken";
  const std::string Fresh = GetWorkFolder("/unused");
  ASSERT_EQ(FreshWorkFolders(Temp.Path()), std::vector<std::string>{Fresh.substr(0, Fresh.size() - 1)});
  std::ofstream(Fresh + "installer.run") << "x";
  RemoveEmptyWorkFolder();
  EXPECT_TRUE(std::filesystem::exists(Fresh + "installer.run"));
  EXPECT_EQ(GetWorkFolder("/unused"), Fresh);
  std::filesystem::remove(Fresh + "installer.run");
  RemoveEmptyWorkFolder();
  EXPECT_TRUE(FreshWorkFolders(Temp.Path()).empty());
  // Asked again, another one serves.
  const std::string Again = GetWorkFolder("/unused");
  EXPECT_TRUE(std::filesystem::is_directory(Again));
  RemoveEmptyWorkFolder();
}

// At the program's exit, as above (the process that made the folder ends
// here; the test looks at what it left).
TEST_F(WorkFolderTest, AFreshFolderGoesAtExitWhenEmpty)
{
  const std::filesystem::path Shared = Temp / "shared";
  std::filesystem::create_directory(Shared);
  std::filesystem::permissions(Shared, std::filesystem::perms(01777));
  std::ofstream(Shared / ("TMWD-" + std::to_string(geteuid()))) << "taken";
  // The child runs this test afresh: it keeps the name its parent set.
  setenv("TRIMWELD_TEST_SHARED_TMP", Shared.c_str(), 0);
  // In this style the child is the test program started again, running this test from the top, so
  // it makes a Temp of its own before it reaches the statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty case has to come first: the folder kept by the other one stays in Shared and would
  // be counted.
  for (const bool Keep : {false, true}) {
    SCOPED_TRACE(Keep ? "a file kept" : "empty");
    // std::exit still runs the exit handlers, which _exit would skip, but no destructors of local
    // objects.
    EXPECT_EXIT(
        {
          // The child's own temporary folder goes first: nothing unwinds.
          std::error_code Ignored;
          std::filesystem::remove_all(Temp.Path(), Ignored);
          setenv("TMPDIR", getenv("TRIMWELD_TEST_SHARED_TMP"), 1);
          const std::string Fresh = GetWorkFolder("/unused");
          if (Keep)
            std::ofstream(Fresh + "installer.run") << "x";
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(FreshWorkFolders(Shared).size(), Keep ? 1u : 0u);
  }
  // The setenv above does not overwrite, so a value left here would win if the test ran again in
  // this process.
  unsetenv("TRIMWELD_TEST_SHARED_TMP");
}

} // namespace

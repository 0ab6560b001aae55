// The settings file Options.ini.
#include "UnitSettings.h"

#include "AsOtherUser.h"
#include "IniFile.h"
#include "TempDir.h"
#include "UnitRapidtrimFunction.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// Checks how the program's settings are loaded, repaired and saved, and where their folders lie.
// Each test works on throwaway folders: Dir stands in for the program's folder and Home for the
// user's home, reached through environment variables set before the test. A test writes an
// Options.ini, calls the load or save functions on a TAppSettings, and compares the fields or the
// file afterwards. By default ConfigFolder equals AppFolder, so the file in Dir is used directly.
// Tests that leave ConfigFolder empty go through the search for the user's own folder instead.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    setenv("HOME", Home.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Home / "config").c_str(), 1);
    // The environment outlives a test and there is no TearDown, so a value set by an earlier test
    // must be cleared here.
    unsetenv("XDG_STATE_HOME");
    // This is the output folder that the tests expect as the default and as the replacement for an
    // unusable one.
    std::filesystem::create_directory(Home / "Documents");
    // Folder strings end in "/" because the file name is appended to them directly, giving
    // ConfigFolder + "Options.ini".
    S.AppFolder = Dir.Path().string() + "/";
    S.ConfigFolder = S.AppFolder;
  }

  TTempDir Dir;
  TTempDir Home;
  TAppSettings S;
};

TEST_F(SettingsTest, MissingFileGivesEveryDefault)
{
  // Values other than the defaults go in first, so the checks show that a load without a file
  // overwrites fields instead of leaving them as they were.
  S.CustomName = "changed";
  S.LogType = 1;
  LoadSettings(S);
  EXPECT_EQ(S.LanguageName, "English");
  EXPECT_EQ(S.CaptureImgFormat, 0);
  EXPECT_EQ(S.OutputFolder, (Home / "Documents").string());
  EXPECT_EQ(S.CustomName, "xxx");
  EXPECT_EQ(S.NameOneIdx, 0);
  EXPECT_EQ(S.NameTwoIdx, 0);
  EXPECT_FALSE(S.Log);
  EXPECT_EQ(S.LogType, 16);
  EXPECT_EQ(S.MS_NeedMore, "Two or more videos are required.");
}

TEST_F(SettingsTest, StoredValuesAndTheirRepairs)
{
  // The temporary stream closes at the end of this statement, so the file is complete before
  // LoadSettings reads it.
  std::ofstream(Dir / "Options.ini") << "[LANGUAGE]\nDefault=\n[NORMAL]\nCaptureImgFormat=1\n"
                                        "OutputFolder=/deleted/folder\nCustomName=trip\nNameOneIdx=2\n"
                                        "NameTwoIdx=1\nLog=1\nLogType=48\n";
  LoadSettings(S);
  EXPECT_EQ(S.LanguageName, "English"); // empty reads as English
  EXPECT_EQ(S.CaptureImgFormat, 1);
  // A deleted folder gives the documents folder, without a trailing "/".
  EXPECT_EQ(S.OutputFolder, (Home / "Documents").string());
  EXPECT_EQ(S.CustomName, "trip");
  EXPECT_EQ(S.NameOneIdx, 2);
  EXPECT_EQ(S.NameTwoIdx, 1);
  EXPECT_TRUE(S.Log);
  EXPECT_EQ(S.LogType, 48);
}

TEST_F(SettingsTest, SaveAndLoadAgainKeepsOtherEntries)
{
  // One entry is in a section SaveSettings has no part in, the other is an extra key inside a
  // section it does write. Both have to survive the save.
  std::ofstream(Dir / "Options.ini") << "[CUT]\nOpenPath=/media\n[NORMAL]\nUpdateKey=abc\n";
  S.LanguageName = "Deutsch";
  S.CaptureImgFormat = 1;
  S.OutputFolder = Dir.Path().string() + "/";
  S.CustomName = "name";
  S.NameOneIdx = 1;
  S.NameTwoIdx = 2;
  S.Log = true;
  S.LogType = 40;
  ASSERT_TRUE(SaveSettings(S));
  // Only the folders are copied over, so every value compared below must have come from the file.
  TAppSettings Back;
  Back.AppFolder = S.AppFolder;
  Back.ConfigFolder = S.ConfigFolder;
  LoadSettings(Back);
  EXPECT_EQ(Back.LanguageName, "Deutsch");
  EXPECT_EQ(Back.CaptureImgFormat, 1);
  // An existing folder comes back exactly as stored, trailing "/" included. Only a folder that
  // cannot be used is replaced.
  EXPECT_EQ(Back.OutputFolder, S.OutputFolder);
  EXPECT_EQ(Back.CustomName, "name");
  EXPECT_EQ(Back.NameOneIdx, 1);
  EXPECT_EQ(Back.NameTwoIdx, 2);
  EXPECT_TRUE(Back.Log);
  EXPECT_EQ(Back.LogType, 40);
  const TIniFile Ini((Dir / "Options.ini").string());
  EXPECT_EQ(Ini.ReadString("NORMAL", "UpdateKey", ""), "abc");
  EXPECT_EQ(LoadOpenPath(Back, "CUT"), "/media");
}

TEST_F(SettingsTest, UpdateServiceSettingsAreReadAndKept)
{
  // There is no file yet, so this load shows the defaults: no host and no key, but a built-in
  // product id.
  LoadSettings(S);
  EXPECT_EQ(S.UpdateHost, "");
  EXPECT_EQ(S.UpdateProductId, "K7TZVQ2MPR4XNB8CHJ5DWS6GLE");
  EXPECT_EQ(S.UpdatePublicKey, "");
  std::ofstream(Dir / "Options.ini") << "[UPDATE]\nHost=updates.test:8443\nHostCn=cn.updates.test\n"
                                        "ProductId=ABCDEF\nPublicKey=c2lnbmluZyBrZXk=\n";
  LoadSettings(S);
  EXPECT_EQ(S.UpdateHost, "updates.test:8443");
  EXPECT_EQ(S.UpdateHostCn, "cn.updates.test");
  EXPECT_EQ(S.UpdateProductId, "ABCDEF");
  EXPECT_EQ(S.UpdatePublicKey, "c2lnbmluZyBrZXk=");
  // The program never writes them, and keeps them when it saves.
  ASSERT_TRUE(SaveSettings(S));
  const TIniFile Ini((Dir / "Options.ini").string());
  EXPECT_EQ(Ini.ReadString("UPDATE", "Host", ""), "updates.test:8443");
  EXPECT_EQ(Ini.ReadString("UPDATE", "PublicKey", ""), "c2lnbmluZyBrZXk=");
}

TEST_F(SettingsTest, SaveFailureIsNotRaised)
{
  // The folder is never created, so the file cannot be written. The failure must arrive as a false
  // result, not as an exception.
  S.ConfigFolder = (Dir / "gone").string() + "/";
  EXPECT_NO_THROW(EXPECT_FALSE(SaveSettings(S)));

  // A read-only Options.ini in a writable folder, as an ordinary user meets it.
  S.ConfigFolder = S.AppFolder;
  std::ofstream(Dir / "Options.ini") << "[NORMAL]\nLog=0\n";
  chmod((Dir / "Options.ini").c_str(), 0444);
  // The folder is opened to everyone so that the file's own mode is the only thing in the way of
  // the save.
  chmod(Dir.Path().c_str(), 0777);
  S.Log = true;
  // Root ignores permission bits and could write the file anyway, so the attempt has to run as an
  // ordinary user.
  const int Result = RunAsOrdinaryUser([&] {
    // The outcome has to travel back as a number, so an exception becomes 2 and stays distinct
    // from a save that succeeded.
    try {
      return SaveSettings(S) ? 1 : 0;
    } catch (...) {
      return 2;
    }
  });
  EXPECT_EQ(Result, 0) << "1: saved anyway; 2: raised";
  // Back starts with Log true, copied from S. The false below can therefore only come from the
  // untouched file.
  TAppSettings Back = S;
  LoadSettings(Back);
  EXPECT_FALSE(Back.Log);
}

TEST_F(SettingsTest, OpenPaths)
{
  // With nothing stored, the open path falls back to the home folder. Each section has its own
  // path, so saving JOIN leaves CUT on that fallback.
  EXPECT_EQ(LoadOpenPath(S, "JOIN"), Home.Path().string());
  ASSERT_TRUE(SaveOpenPath(S, "JOIN", "/videos/in"));
  EXPECT_EQ(LoadOpenPath(S, "JOIN"), "/videos/in");
  EXPECT_EQ(LoadOpenPath(S, "CUT"), Home.Path().string());
}

TEST_F(SettingsTest, SettingsAndLogsLiveInTheUsersFolders)
{
  // Whether or not the program's folder is writable.
  EXPECT_EQ(GetConfigFolder(), (Home / "config" / "Trimweld").string() + "/");
  // Asking for the folder also creates it, missing parents included.
  EXPECT_TRUE(std::filesystem::is_directory(Home / "config" / "Trimweld"));
  setenv("XDG_STATE_HOME", (Home / "state").c_str(), 1);
  EXPECT_EQ(GetStateFolder(), (Home / "state" / "Trimweld").string() + "/");
  EXPECT_TRUE(std::filesystem::is_directory(Home / "state" / "Trimweld"));
  // Unset or relative: the defaults under the home folder.
  unsetenv("XDG_CONFIG_HOME");
  // A relative value is treated as if the variable were not set, so it does not make the result
  // depend on the working directory.
  setenv("XDG_STATE_HOME", "state", 1);
  EXPECT_EQ(GetConfigFolder(), (Home / ".config" / "Trimweld").string() + "/");
  EXPECT_EQ(GetStateFolder(), (Home / ".local" / "state" / "Trimweld").string() + "/");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(GetStateFolder(), (Home / ".local" / "state" / "Trimweld").string() + "/");
}

TEST_F(SettingsTest, SettingsBesideTheProgramAreTakenOverOnce)
{
  std::ofstream(Dir / "Options.ini") << "[UPDATE]\nHost=old.test\n[NORMAL]\nCustomName=old\n";
  // An empty ConfigFolder makes LoadSettings find the user's folder itself and take over the file
  // beside the program.
  S.ConfigFolder.clear();
  LoadSettings(S);
  EXPECT_EQ(S.ConfigFolder, (Home / "config" / "Trimweld").string() + "/");
  EXPECT_EQ(S.UpdateHost, "old.test");
  EXPECT_EQ(S.CustomName, "old");
  S.CustomName = "new";
  ASSERT_TRUE(SaveSettings(S));
  // The copy is the settings file from now on; the old one is left alone.
  std::ofstream(Dir / "Options.ini") << "[NORMAL]\nCustomName=changed beside\n";
  TAppSettings Again;
  Again.AppFolder = S.AppFolder;
  LoadSettings(Again);
  EXPECT_EQ(Again.CustomName, "new");
  // SaveSettings does not write the host, so finding it here shows that the whole old file was
  // copied, not just the fields saved above.
  EXPECT_EQ(Again.UpdateHost, "old.test");
}

TEST_F(SettingsTest, ARelativeOutputFolderCountsAsMissing)
{
  const auto Cwd = std::filesystem::current_path();
  // From here the relative name "Documents" leads to a folder that exists. A mere check for
  // existence would accept it and return "Documents" instead of the full path.
  std::filesystem::current_path(Home.Path());
  std::ofstream(Dir / "Options.ini") << "[NORMAL]\nOutputFolder=Documents\n";
  LoadSettings(S);
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked.
  std::filesystem::current_path(Cwd);
  EXPECT_EQ(S.OutputFolder, (Home / "Documents").string());
}

TEST_F(SettingsTest, AnUnreadableFileKeepsEverySection)
{
  const std::string Text = "[UPDATE]\nHost=h\nPublicKey=k\n[CUT]\nOpenPath=/v\n";
  std::ofstream(Dir / "Options.ini") << Text;
  // Mode 0622 lets other users write the file but not read it. A save that started from an empty
  // reading would succeed and wipe out every section.
  chmod((Dir / "Options.ini").c_str(), 0622);
  chmod(Dir.Path().c_str(), 0777);
  const int Result = RunAsOrdinaryUser([&] {
    TAppSettings Mine = S;
    LoadSettings(Mine);
    // The "||" binds before the "?", so the result is 1 if either save reports success.
    // SaveOpenPath is tried only after SaveSettings has returned false.
    return SaveSettings(Mine) || SaveOpenPath(Mine, "JOIN", "/w") ? 1 : 0;
  });
  EXPECT_EQ(Result, 0);
  std::ifstream In(Dir / "Options.ini");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), Text);
}

TEST_F(SettingsTest, FoldersFilledWhenEmpty)
{
  setenv("XDG_STATE_HOME", (Home / "state").c_str(), 1);
  // Nothing is set beforehand, so LoadSettings has to fill in all three folders.
  TAppSettings Fresh;
  LoadSettings(Fresh);
  EXPECT_EQ(Fresh.AppFolder, GetAppFolder());
  EXPECT_EQ(Fresh.ConfigFolder, GetConfigFolder());
  EXPECT_EQ(Fresh.StateFolder, GetStateFolder());
  EXPECT_EQ(SettingsFileName(Fresh), Fresh.ConfigFolder + "Options.ini");
}

// A file deleted by the user must not be brought back from the old one beside the program. This
// has to hold whether the old file was copied just now or was passed over because settings already
// existed.
TEST_F(SettingsTest, OldSettingsComeOverOnceAndNotAfterTheyWereDeleted)
{
  const auto Config = Home / "config" / "Trimweld";
  struct TCase {
    const char* Name;
    bool ConfigHasSettings; // from a start before the old file was taken over
    const char* FirstCustomName;
  } const Cases[] = {
      {"taken over now", false, "old"},
      {"taken over at an earlier start", true, "earlier"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts without anything the previous one left in the config folder.
    std::filesystem::remove_all(Home / "config");
    std::ofstream(Dir / "Options.ini") << "[NORMAL]\nCustomName=old\n";
    if (C.ConfigHasSettings) {
      std::filesystem::create_directories(Config);
      std::ofstream(Config / "Options.ini") << "[NORMAL]\nCustomName=earlier\n";
    }
    TAppSettings First;
    First.AppFolder = S.AppFolder;
    LoadSettings(First);
    EXPECT_EQ(First.CustomName, C.FirstCustomName);

    // The user deletes the settings to start afresh.
    std::filesystem::remove(Config / "Options.ini");
    TAppSettings Fresh;
    Fresh.AppFolder = S.AppFolder;
    LoadSettings(Fresh);
    EXPECT_EQ(Fresh.CustomName, "xxx");
    // Loading the defaults does not write a file either.
    EXPECT_FALSE(std::filesystem::exists(Config / "Options.ini"));
    EXPECT_TRUE(std::filesystem::exists(Dir / "Options.ini")); // the old one is left alone
  }
}

TEST_F(SettingsTest, ConfigAndStateFoldersAreTheUsersAlone)
{
  // With a mask of 022 a plainly created folder would get 0755, so 0700 shows that the mode was
  // chosen on purpose. A fixed mask also keeps the result independent of the caller's.
  const mode_t OldMask = ::umask(022);
  setenv("XDG_STATE_HOME", (Home / "state").c_str(), 1);
  auto ModeOf = [](const std::filesystem::path& P) {
    struct stat St {};
    EXPECT_EQ(::stat(P.c_str(), &St), 0) << P;
    // This drops the file type bits and keeps the permissions: 040700 becomes 0700.
    return St.st_mode & 07777;
  };
  // Made fresh, with their missing parents.
  EXPECT_EQ(GetConfigFolder(), (Home / "config" / "Trimweld").string() + "/");
  EXPECT_EQ(GetStateFolder(), (Home / "state" / "Trimweld").string() + "/");
  EXPECT_EQ(ModeOf(Home / "config" / "Trimweld"), 0700u);
  EXPECT_EQ(ModeOf(Home / "config"), 0700u);
  EXPECT_EQ(ModeOf(Home / "state" / "Trimweld"), 0700u);
  // There already, from a version that made them readable by others.
  ::chmod((Home / "config" / "Trimweld").c_str(), 0755);
  ::chmod((Home / "state" / "Trimweld").c_str(), 0775);
  TAppSettings Fresh;
  Fresh.AppFolder = S.AppFolder;
  // Loading alone must tighten both existing folders, from 0755 and 0775 to 0700.
  LoadSettings(Fresh);
  EXPECT_EQ(ModeOf(Home / "config" / "Trimweld"), 0700u);
  EXPECT_EQ(ModeOf(Home / "state" / "Trimweld"), 0700u);
  ::umask(OldMask);
}

TEST_F(SettingsTest, ASettingsFileThatIsAPipeNeitherBlocksNorIsReplaced)
{
  // Opening a pipe for reading normally waits for a writer, so a plain open in the load would hang
  // the test.
  ASSERT_EQ(::mkfifo((Dir / "Options.ini").c_str(), 0600), 0);
  LoadSettings(S); // no writer ever comes
  EXPECT_EQ(S.CustomName, "xxx");
  EXPECT_EQ(LoadOpenPath(S, "CUT"), Home.Path().string());
  EXPECT_FALSE(SaveSettings(S));
  EXPECT_TRUE(std::filesystem::is_fifo(Dir / "Options.ini"));
}

TEST(MessageKeysTest, KeysNamedAsTheirFields)
{
  TMessageTexts Texts;
  // The count and the first and last keys pin the table's extent. Index 26 below pins an entry in
  // the middle, so an inserted, dropped or moved entry is likely to show.
  ASSERT_EQ(MessageKeys.size(), 49u);
  EXPECT_STREQ(MessageKeys.front().Key, "MS_Ok");
  EXPECT_STREQ(MessageKeys.back().Key, "MS_EndedEarly");
  for (const auto& K : MessageKeys)
    EXPECT_FALSE((Texts.*K.Text).empty()) << K.Key;
  EXPECT_EQ(Texts.*MessageKeys[26].Text, "Two or more videos are required.");
}

} // namespace

// The player's library load: the media libraries all or none, SoundTouch on
// its own (playback works without it).
#include "FFPlay.h"
#include "FFUTF8.h"
#include "LogCollector.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A library folder with the test's media libraries, where each name in
// Broken is a file that is no library: the loader fails on it rather than
// falling back to the system's copy.
fs::path LibraryFolder(const TTempDir& Temp, bool WithMedia, const std::vector<std::string>& Broken)
{
  const fs::path Folder = Temp / "LibAV";
  fs::create_directories(Folder);
  if (WithMedia)
    for (const auto& E : fs::directory_iterator(GetProgramFolder() + "LibAV"))
      fs::create_symlink(E.path(), Folder / E.path().filename());
  for (const auto& Name : Broken)
    std::ofstream(Folder / Name) << "not a library\n";
  return Folder;
}

// The loads stay in place afterwards: unloading the media libraries would
// drop what their dependencies still hold.
class PlayerLibraries : public ::testing::Test {
protected:
  void SetUp() override { FFLoader().UnloadLibraries(PlayerLibs | (TLibraryIds(1) << liSoundTouch)); }
  void TearDown() override { LoadTestLibraries(PlayerLibs); }
  TTempDir Temp;
};

} // namespace

TEST_F(PlayerLibraries, WithoutSoundTouchTheLoadWarnsAndSucceeds)
{
  const fs::path Folder = LibraryFolder(Temp, true, {TFFLoader::LibraryFileName(liSoundTouch)});
  TLogCollector Log;
  TDEZudura Player;
  {
    TLogCapture Capture(Log, llWarning);
    ASSERT_TRUE(Player.LoadLibraries(Folder.string())) << Player.LastError();
  }
  EXPECT_TRUE(FFLoader().AreLoaded(PlayerLibs));
  EXPECT_FALSE(FFLoader().IsLoaded(liSoundTouch));
  EXPECT_EQ(Player.LastError(), "");
  const std::string Text = FFLoader().GetLastError();
  ASSERT_NE(Text, "");
  EXPECT_TRUE(Log.Contains(Text)) << Text;
}

TEST_F(PlayerLibraries, WithoutTheMediaLibrariesTheLoadFailsWithTheLoadersText)
{
  const fs::path Folder = LibraryFolder(Temp, false, {TFFLoader::LibraryFileName(liAVUtil)});
  TDEZudura Player;
  EXPECT_FALSE(Player.LoadLibraries(Folder.string()));
  EXPECT_FALSE(FFLoader().IsLoaded(liAVUtil));
  EXPECT_FALSE(FFLoader().IsLoaded(liSDL2));
  const std::string Text = FFLoader().GetLastError();
  EXPECT_NE(Text.find(TFFLoader::LibraryFileName(liAVUtil)), std::string::npos) << Text;
  EXPECT_EQ(Player.LastError(), Text);
}

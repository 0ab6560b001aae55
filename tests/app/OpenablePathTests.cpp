// Which names the windows hand to a reader: only regular local files and
// addresses; a named pipe or a device is refused before anything opens it.
#include "OpenablePath.h"

#include "FFDecode.h"
#include "MediaFixture.h"
#include "TempDir.h"
#include "TestLibraries.h"
#include "UnitJoinList.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OpenablePath, OnlyRegularFilesAndAddresses)
{
  TTempDir Dir;
  std::ofstream(Dir / "clip.mp4") << "x";
  ASSERT_EQ(mkfifo((Dir / "pipe.mp4").c_str(), 0600), 0);
  fs::create_symlink(Dir / "clip.mp4", Dir / "link.mp4");
  fs::create_symlink(Dir / "pipe.mp4", Dir / "pipelink.mp4");
  fs::create_directory(Dir / "folder.mp4");
  struct {
    std::string Name;
    bool Want;
  } Cases[] = {{(Dir / "clip.mp4").string(), true},
               {(Dir / "link.mp4").string(), true},
               {(Dir / "pipe.mp4").string(), false},
               {(Dir / "pipelink.mp4").string(), false},
               {(Dir / "folder.mp4").string(), false},
               {(Dir / "missing.mp4").string(), false},
               {"/dev/null", false},
               {"/dev/zero", false},
               {"", false},
               {"https://example.invalid/clip.mp4", true},
               {"rtmp://example.invalid/live", true},
               {(Dir / "a://b.mp4").string(), false}};
  for (const auto& C : Cases)
    EXPECT_EQ(OpenableLocalPath(C.Name), C.Want) << C.Name;
}

// Adding a pipe to the joiner's list would block in the file protocol's
// open for good; it is skipped like a file that does not open.
TEST(OpenablePath, TheJoinerSkipsAPipe)
{
  TWatchdog Dog{60s, "adding a named pipe to the join list"};
  LoadTestLibraries();
  TFixtureFolder Media;
  const fs::path Good = Media.Write(TFixtureKind::H264AacMp4);
  const fs::path Pipe = Media / "pipe.mp4";
  ASSERT_EQ(mkfifo(Pipe.c_str(), 0600), 0);
  TZAVidivir Decoder;
  TMyJoinItems Items;
  int Between = 0;
  EXPECT_EQ(AddJoinRows(Items, {Pipe.string(), Good.string()}, Decoder, [&] { ++Between; }), 1);
  EXPECT_EQ(Between, 2);
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Items[0].FileName, Good.string());
}

} // namespace

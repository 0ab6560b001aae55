// The re-encoding join as the program runs it: a joined source read through
// its "ffjoin" input by a task.
#include "FFEncode.h"
#include "FFJoin.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One second at 25 frames per second gives each clip 25 frames, numbered 0 to 24.
TFixtureRecipe Clip(const std::string& Name, int Width, int Height)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = Name;
  R.Width = Width;
  R.Height = Height;
  R.Seconds = 1.0;
  return R;
}

TEST(JoinTask, TwoSizesBecomeOneFileWithEveryFrameInOrder)
{
  TWatchdog Dog(240s, "join through a task");
  LoadTestLibraries(EncoderLibs);
  // The format has to be registered before AddTask meets -f ffjoin in the arguments.
  ASSERT_TRUE(RegisterFFJoinFormat());
  TFixtureFolder Folder;
  const fs::path Big = Folder.Write(Clip("big", 640, 360));
  const fs::path Small = Folder.Write(Clip("small", 320, 240));

  // The task knows this object only by the number in its arguments, so it must live until the task
  // is done. Being declared before E, it is also destroyed after it.
  TVUZireze Join;
  // AddFile returns the index of the new file, 0 and then 1, not a plain success code.
  ASSERT_EQ(Join.AddFile(Big.string()), 0) << Join.LastErrMsg();
  ASSERT_EQ(Join.AddFile(Small.string()), 1) << Join.LastErrMsg();
  // The target has the shape of the big clip, 16:9. The small one is 4:3 and cannot fill it
  // undistorted, hence the pad colour.
  Join.SetDesireVideoWidth(640);
  Join.SetDesireVideoHeight(360);
  Join.SetPadColor("black");

  const fs::path Out = Folder / "joined.mp4";
  TRIZoraruv E;
  // Both start false, so a task that sends no record fails the check on Finished.
  bool Finished = false, Exception = false;
  std::string Text;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
    if (I.TaskIndex == 0) {
      Finished = I.Finished;
      Exception = I.Exception;
      Text = I.ExceptionMsg;
    }
  };
  // The joined source has no path: its identity, written as a decimal number, stands where the
  // file name would.
  const std::string Args = "-hwaccel auto -f ffjoin -i " + std::to_string(Join.Identity()) +
                           " -c:v libx264 -preset veryfast -c:a aac -y \"" + Out.string() + "\"";
  ASSERT_EQ(E.AddTask(Args), 0) << E.LastErrMsg;
  // The results are read right after this call with no wait between, so the test relies on
  // StartTask(0) returning only when the task has ended.
  E.StartTask(0);
  EXPECT_TRUE(Finished) << Text;
  EXPECT_FALSE(Exception) << Text;

  const TFixtureReadBack R = ReadFixture(Out);
  EXPECT_EQ(R.Width, 640);
  EXPECT_EQ(R.Height, 360);
  // The numbers 0 to 24 twice over. Comparing the whole list catches a lost, doubled or swapped
  // frame, also at the seam.
  std::vector<int> Expected;
  for (int File = 0; File < 2; ++File)
    for (int I = 0; I < 25; ++I)
      Expected.push_back(I);
  EXPECT_EQ(R.Frames, Expected);
  // Sound runs on across the seam: about the two files' length together.
  ASSERT_GT(R.SampleRate, 0);
  EXPECT_NEAR(double(R.AudioSamples) / R.SampleRate, 2.0, 0.1);
}

// A file that stops decoding part-way (its pictures change size) ends the
// task as failed, with the file named in the terminate text.
TEST(JoinTask, AFileFailingPartWayFailsTheTaskNamingIt)
{
  TWatchdog Dog(240s, "failing join through a task");
  LoadTestLibraries(EncoderLibs);
  ASSERT_TRUE(RegisterFFJoinFormat());
  TFixtureFolder Folder;
  TFixtureRecipe Small = Clip("small", 320, 240);
  // Without sound the clip can be written as a bare H.264 stream, and such streams can be joined
  // by appending their bytes.
  Small.AudioEncoder.clear();
  Small.Format = Small.Extension = "h264";
  // Copied after the changes above, so the two clips differ only in name and size.
  TFixtureRecipe Large = Small;
  Large.Name = "large";
  Large.Width = 640;
  Large.Height = 360;
  const fs::path S = Folder.Write(Small);
  const fs::path L = Folder.Write(Large);
  const fs::path Mixed = Folder / "mixed.h264";
  {
    std::ofstream Out(Mixed, std::ios::binary);
    // The small clip goes first, so the file opens as 320x240 and the 640x360 pictures are the
    // ones that differ.
    for (const fs::path& P : {S, L}) {
      std::ifstream In(P, std::ios::binary);
      Out << In.rdbuf();
    }
  }
  TVUZireze Join;
  // Adding the file succeeds, as the change of size lies further in and shows only while the task
  // decodes.
  ASSERT_EQ(Join.AddFile(Mixed.string()), 0) << Join.LastErrMsg();

  TRIZoraruv E;
  // Both start as the opposite of what is expected, so a missing record cannot pass for the
  // failure.
  bool Finished = true, Exception = false;
  std::string Text;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
    if (I.TaskIndex == 0) {
      Finished = I.Finished;
      Exception = I.Exception;
      Text = I.ExceptionMsg;
    }
  };
  const fs::path Out = Folder / "joined.mp4";
  ASSERT_EQ(E.AddTask("-f ffjoin -i " + std::to_string(Join.Identity()) + " -c:v libx264 -preset veryfast -y \"" +
                      Out.string() + "\""),
            0)
      << E.LastErrMsg;
  E.StartTask(0);
  EXPECT_FALSE(Finished);
  EXPECT_TRUE(Exception);
  // The path comes first and then the picture that did not fit, here the first size found after
  // the small clip.
  EXPECT_NE(Text.find(Mixed.string() + ": picture 640x360@yuv420p differs"), std::string::npos) << Text;
}

} // namespace

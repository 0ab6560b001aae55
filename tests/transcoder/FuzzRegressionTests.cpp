// Argument strings the task fuzz target (fuzz/) found faults with, kept as
// regular cases: each runs as a task over a small generated input.
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace fs = std::filesystem;

class TaskFuzzRegression : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  // 2 s of 160x120 H.264 and AAC, as the fuzz target's fixture.
  fs::path Input()
  {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Width = 160;
    R.Height = 120;
    R.Seconds = 2.0;
    return Folder.Write(R, "in.mp4");
  }

  TLogCollector Log;
  TLogCapture Capture{Log, llInfo};
  TFixtureFolder Folder;
};

} // namespace

// A cut that starts past the end gives the video encoder no picture, so it
// is opened at the end of the stream with the stream's parameters. When that
// open failed (here an unknown preset), the end-of-stream drain went on, the
// output was closed a second time and the encoder, which the failed open had
// left without a codec, was opened again (a null access). The run must end
// with the open's error.
TEST_F(TaskFuzzRegression, AnEncoderThatCannotOpenAtTheEndFailsTheRunOnce)
{
  TWatchdog Watchdog(std::chrono::seconds(120), "encoder open failure at the end");
  const fs::path In = Input();
  const char* const Sound[] = {"-an", "-c:a aac"};
  for (const char* S : Sound) {
    SCOPED_TRACE(S);
    const std::string Args = "-ss 3.4 -i " + QuoteArg(In.string()) + " -c:v libx264 -preset nosuch " + S + " " +
                             QuoteArg((Folder / "out.mp4").string());
    const TRunResult End = RunTask(Args);
    EXPECT_TRUE(End.Ended);
    EXPECT_FALSE(End.Refused) << End.Text;
    EXPECT_TRUE(End.Exception);
    EXPECT_NE(End.Text.find("Error while opening encoder"), std::string::npos) << End.Text;
  }
}

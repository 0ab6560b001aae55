#include "FFApi.h"
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "Scheduler.h"
#include "TaskOptions.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// OpenInputFile with a FileOptions filled by hand, as the parser fills it
// for one "-i".
struct TInputOpening {
  TInputOpening()
  {
    SchTaskLink Link;
    Link.Task = &Task;
    Sch = CreateScheduler(Link);
    InitFileOptions(&Task, O);
    O.g = &Group;
  }
  ~TInputOpening()
  {
    UninitFileOptions(&Task, O);
    for (auto& F : Task.InputFiles)
      CloseInputFile(F);
    FreeScheduler(&Sch);
  }
  int Open(const std::string& Name) { return OpenInputFile(&Task, &O, Name.c_str(), Sch); }
  void ForceFormat(const char* Name)
  {
    ff::av_freep(&O.f);
    O.f = ff::av_strdup(Name);
  }

  TFFmpeg Task;
  Scheduler* Sch = nullptr;
  TCmdGroup Group;
  FileOptions O;
};

class InputFileTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
  TFixtureFolder Fixtures;
};

TEST_F(InputFileTest, RefusedOpeningsGiveTheirTextAndCode)
{
  struct {
    const char* Name;
    std::function<void(TInputOpening&)> Set;
    std::string File; // empty: a real fixture
    int Code;
    const char* Text;
  } Cases[] = {
      {"-to before -ss",
       [](TInputOpening& T) {
         T.O.ss = 10000000;
         T.O.to = 5000000;
       },
       "", AVERROR(EINVAL), "-to value smaller than -ss; aborting."},
      // Between the two same texts: a file record that gets the first one's
      // address would have the second folded into it as a repeat.
      {"unknown format", [](TInputOpening& T) { T.ForceFormat("nosuch"); }, "", AVERROR(EINVAL),
       "Unknown input format: 'nosuch'"},
      {"-to equal to -ss",
       [](TInputOpening& T) {
         T.O.ss = 5000000;
         T.O.to = 5000000;
       },
       "", AVERROR(EINVAL), "-to value smaller than -ss; aborting."},
      {"missing file", [](TInputOpening&) {}, "/nonexistent/folder/a.mp4", AVERROR(ENOENT),
       "Error opening input: No such file or directory"},
      // The joined source's number is never taken for an address.
      {"joined source by number", [](TInputOpening& T) { T.ForceFormat("ffjoin"); }, "140737488355328",
       AVERROR(EINVAL), "Invalid VUZireze"},
      {"joined source by text", [](TInputOpening& T) { T.ForceFormat("ffjoin"); }, "0x7fff0000", AVERROR(EINVAL),
       "Could not parse VUZireze: \"0x7fff0000\", it should be address of VUZireze"},
  };
  const auto File = Fixtures.Write(TFixtureKind::H264AacMkv).string();
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TInputOpening In;
    TLogCollector Log;
    TLogCapture Capture(Log, llVerbose);
    C.Set(In);
    EXPECT_EQ(In.Open(C.File.empty() ? File : C.File), C.Code);
    EXPECT_TRUE(Log.Contains(C.Text)) << C.Text;
    // The half-built file stays in the task's list for its clean-up.
    ASSERT_EQ(In.Task.InputFiles.size(), 1u);
  }
}

TEST_F(InputFileTest, BothLimitsWarnAndKeepTheDuration)
{
  TInputOpening In;
  TLogCollector Log;
  TLogCapture Capture(Log, llVerbose);
  In.O.t = 3000000;
  In.O.to = 5000000;
  In.ForceFormat("nosuch"); // stop right after the limits
  EXPECT_EQ(In.Open("x"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("-t and -to cannot be used together; using -t."));
  EXPECT_FALSE(Log.Contains("-to value smaller"));
}

} // namespace

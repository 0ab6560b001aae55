// A re-encoding join through the joined source whose second file fails
// part-way: the task must fail naming that file, never end as a short
// success.
#include "FFEncode.h"
#include "FFJoin.h"
#include "MediaFixture.h"
#include "TaskRunner.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TFixtureRecipe Clip(const std::string& Name, TFixtureKind Kind, double Seconds)
{
  TFixtureRecipe R = FixtureRecipe(Kind);
  R.Name = Name;
  R.Width = 320;
  R.Height = 240;
  R.Seconds = Seconds;
  return R;
}

struct TFailureCase {
  const char* Name;
  TFixtureKind Kind;
  // Spoils the second file after it was added.
  std::function<void(TVUZireze&, const fs::path&)> Spoil;
};

class JoinFailure : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(JoinFailure, FailsTheTaskNamingTheFile)
{
  TWatchdog Dog(240s, GetParam().Name);
  LoadTestLibraries(EncoderLibs);
  ASSERT_TRUE(RegisterFFJoinFormat());
  TFixtureFolder Folder;
  const fs::path A = Folder.Write(Clip("a", GetParam().Kind, 1.0));
  const fs::path B = Folder.Write(Clip("b", GetParam().Kind, 6.0));
  TVUZireze Join;
  ASSERT_EQ(Join.AddFile(A.string()), 0) << Join.LastErrMsg();
  ASSERT_EQ(Join.AddFile(B.string()), 1) << Join.LastErrMsg();
  GetParam().Spoil(Join, B);

  const fs::path Out = Folder / "joined.mp4";
  const TRunResult R = RunTask("-f ffjoin -i " + std::to_string(Join.Identity()) +
                               " -c:v libx264 -preset veryfast -c:a aac -y \"" + Out.string() + "\"");
  ASSERT_TRUE(R.Ended);
  EXPECT_FALSE(R.Finished);
  EXPECT_TRUE(R.Exception);
  EXPECT_NE(R.Text.find(B.string() + ": "), std::string::npos) << R.Text;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, JoinFailure,
    ::testing::Values(
        // Every read of the file times out (a cancel fails reads as a time-out does).
        TFailureCase{"ReadsFail", TFixtureKind::H264AacMp4,
                     [](TVUZireze& J, const fs::path&) { J.FileDecoder(1)->CancelRead(); }},
        // Cut off after its header was read.
        TFailureCase{"TruncatedMkv", TFixtureKind::H264AacMkv,
                     [](TVUZireze&, const fs::path& B) { fs::resize_file(B, fs::file_size(B) / 2); }},
        TFailureCase{"TruncatedTs", TFixtureKind::H264AacTs,
                     [](TVUZireze&, const fs::path& B) { fs::resize_file(B, fs::file_size(B) / 2); }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace

// The test processes' temporary folders: one of its own for each process,
// gone when its tests end.
#include "TempDir.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Another test process started while this one runs, with this one's
// environment (as ctest starts them all): it works in a folder of its own.
TEST(TestMain, EveryTestProcessHasATemporaryFolderOfItsOwn)
{
  const char* Mine = std::getenv("TMPDIR");
  ASSERT_NE(Mine, nullptr);
  ASSERT_TRUE(fs::is_directory(Mine));
  // The child runs this test afresh: it keeps the name its parent set.
  setenv("TRIMWELD_TEST_OTHER_TMP", Mine, 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* Its = std::getenv("TMPDIR");
        const bool Own = Its && fs::is_directory(Its) && std::string(Its) != std::getenv("TRIMWELD_TEST_OTHER_TMP");
        std::exit(Own ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("TRIMWELD_TEST_OTHER_TMP");
}

// A test process that passed leaves nothing in the temporary folder it was
// given, though its test started another process.
TEST(TestMain, APassingProcessLeavesNothingBehind)
{
  TWatchdog Dog(120s, "a test process of its own");
  TTempDir Given;
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 1);
    ::dup2(Null, 2);
    ::setenv("TMPDIR", Given.Path().c_str(), 1);
    ::execl("/proc/self/exe", "support_tests", "--gtest_filter=TestMain.EveryTestProcessHasATemporaryFolderOfItsOwn",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_TRUE(fs::is_empty(Given.Path()));
}

} // namespace

// Every test binary runs its tests on the process's main thread, which the
// engine treats as the application's main thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit scans the thread-local blocks of libraries loaded
// at run time (the GL driver's) from what it learnt by intercepting
// __tls_get_addr. With this C library it guesses a block's start from a
// header that is no longer written there, and now and then the check reads
// a wild address and dies after the tests passed. Static thread-local
// storage is still scanned; options in ASAN_OPTIONS come after these.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
  return "intercept_tls_get_addr=0";
}
#endif

namespace {

// The process's own temporary folder, in the one it was given: the work
// folder and its fixed file names ("J0000.tmp") live in the temporary
// folder, and test processes that run at the same time must not see each
// other's files. It is open to all, as the shared one is; it goes with
// everything in it when the tests end.
class TProcessTempDir {
public:
  TProcessTempDir()
  {
    const char* Given = std::getenv("TMPDIR");
    std::error_code Error;
    std::string Parent = Given && Given[0] == '/' && std::filesystem::is_directory(Given, Error) ? Given : "/tmp";
    std::string Template = Parent + "/trimweld-tests-XXXXXX";
    if (!::mkdtemp(Template.data()) || ::chmod(Template.c_str(), 01777) != 0) {
      std::perror("trimweld tests: no temporary folder of their own");
      std::exit(1);
    }
    FPath = Template;
    ::setenv("TMPDIR", FPath.c_str(), 1);
  }
  ~TProcessTempDir()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TProcessTempDir(const TProcessTempDir&) = delete;
  TProcessTempDir& operator=(const TProcessTempDir&) = delete;

private:
  std::string FPath;
};

} // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  TProcessTempDir Temp;
  return RUN_ALL_TESTS();
}

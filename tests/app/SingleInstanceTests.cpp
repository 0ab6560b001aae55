// The single-instance lock.
#include "TempDir.h"
#include "UnitSingleInstance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Sets an environment variable for a scope.
class TEnv {
public:
  // The old value is copied because the pointer from getenv may no longer be valid after setenv. A
  // Value of nullopt removes the variable.
  TEnv(const char* Name, const std::optional<std::string>& Value) : FName(Name)
  {
    if (const char* Old = getenv(Name))
      FOld = Old;
    if (Value)
      setenv(Name, Value->c_str(), 1);
    else
      unsetenv(Name);
  }
  // Guards on the same variable may be nested: they end in reverse order, so each puts back what
  // it found.
  ~TEnv()
  {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }

private:
  // Only the pointer is kept, so the name must outlive the guard. String literals do.
  const char* FName;
  // Empty here means the variable was not set, which is not the same as set to "".
  std::optional<std::string> FOld;
};

TEST(SingleInstance, SecondHolderFindsTheFirstRunningUntilItEnds)
{
  TTempDir Dir;
  TEnv Runtime("XDG_RUNTIME_DIR", Dir.Path().string());
  EXPECT_EQ(SingleInstanceLockFile("QLN2013_Trimweld"), (Dir / "QLN2013_Trimweld").string());
  {
    TSingleInstance First("QLN2013_Trimweld");
    EXPECT_EQ(First.State(), TSingleInstance::siFirst);
    TSingleInstance Second("QLN2013_Trimweld");
    EXPECT_TRUE(Second.AlreadyRunning());
    TSingleInstance Other("SomethingElse");
    EXPECT_EQ(Other.State(), TSingleInstance::siFirst);
  }
  // The earlier holders ended with the block, so the same name can be taken again.
  TSingleInstance Again("QLN2013_Trimweld");
  EXPECT_EQ(Again.State(), TSingleInstance::siFirst);
}

TEST(SingleInstance, WithoutRuntimeFolderTheUsersStateFolderHoldsIt)
{
  TTempDir Dir;
  TTempDir State;
  TEnv Runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The temporary folder is pointed at an empty one, so a lock file put there would be noticed.
  TEnv Temp("TMPDIR", Dir.Path().string());
  TEnv StateHome("XDG_STATE_HOME", State.Path().string());
  const std::string Expected = (State / "Trimweld" / "X_Lock").string();
  EXPECT_EQ(SingleInstanceLockFile("X_Lock"), Expected);
  TSingleInstance First("X_Lock");
  EXPECT_EQ(First.State(), TSingleInstance::siFirst);
  EXPECT_TRUE(std::filesystem::is_regular_file(Expected));
  // Nothing in the shared temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));

  // A relative runtime folder does not count.
  TEnv Relative("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(SingleInstanceLockFile("X_Lock"), Expected);
}

TEST(SingleInstance, ALinkInPlaceOfTheLockFileIsNotFollowed)
{
  TTempDir Dir;
  TEnv Runtime("XDG_RUNTIME_DIR", Dir.Path().string());
  // The link's target does not exist. Creating the lock file through the link would make
  // "elsewhere" appear.
  std::filesystem::create_symlink(Dir / "elsewhere", Dir / "Linked");
  TSingleInstance Guard("Linked");
  EXPECT_EQ(Guard.State(), TSingleInstance::siNoLock);
  EXPECT_FALSE(std::filesystem::exists(Dir / "elsewhere"));
}

} // namespace

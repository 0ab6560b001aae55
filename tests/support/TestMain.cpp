// Every test binary runs its tests on the process's main thread, which the
// engine treats as the application's main thread.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

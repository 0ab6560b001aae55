// Every test binary runs its tests on the process's main thread, which the
// engine treats as the application's main thread.
#include <gtest/gtest.h>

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

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

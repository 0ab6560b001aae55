// The programs' allocator runs with the settings they are linked with: its
// own threads return freed pages within a second, whichever thread freed
// them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

extern "C" int mallctl(const char* Name, void* Old, size_t* OldLen, void* New, size_t NewLen);

namespace {

TEST(ProcessAllocator, ReturnsFreedPagesInTheBackground)
{
  bool Background = false;
  size_t Len = sizeof(Background);
  ASSERT_EQ(0, mallctl("opt.background_thread", &Background, &Len, nullptr, 0));
  EXPECT_TRUE(Background);
  Len = sizeof(Background);
  ASSERT_EQ(0, mallctl("background_thread", &Background, &Len, nullptr, 0));
  EXPECT_TRUE(Background) << "the allocator's background threads could not start";

  ssize_t DecayMs = 0;
  Len = sizeof(DecayMs);
  ASSERT_EQ(0, mallctl("opt.dirty_decay_ms", &DecayMs, &Len, nullptr, 0));
  // -1 would keep them for good.
  EXPECT_GE(DecayMs, 0);
  EXPECT_LE(DecayMs, 1000);
}

} // namespace

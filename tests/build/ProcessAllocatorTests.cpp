// The programs' allocator runs with the settings they are linked with: the
// pages a thread freed before it ended are returned within a second or so,
// though nothing uses that thread's arena again.
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

extern "C" int mallctl(const char* Name, void* Old, size_t* OldLen, void* New, size_t NewLen);

namespace {

using namespace std::chrono_literals;

template <typename T> T Setting(const std::string& Name)
{
  T Value{};
  size_t Len = sizeof(Value);
  EXPECT_EQ(0, mallctl(Name.c_str(), &Value, &Len, nullptr, 0)) << Name;
  return Value;
}

// Pages of Arena purged so far, as the allocator counts them now.
uint64_t PurgedPages(unsigned Arena)
{
  uint64_t Epoch = 1;
  size_t Len = sizeof(Epoch);
  EXPECT_EQ(0, mallctl("epoch", &Epoch, &Len, &Epoch, Len));
  return Setting<uint64_t>("stats.arenas." + std::to_string(Arena) + ".dirty_purged");
}

TEST(ProcessAllocator, ReturnsFreedPagesInTheBackground)
{
  EXPECT_TRUE(Setting<bool>("opt.background_thread"));
  EXPECT_TRUE(Setting<bool>("background_thread")) << "the allocator's background threads could not start";
  // -1 would keep them for good.
  const ssize_t DecayMs = Setting<ssize_t>("opt.dirty_decay_ms");
  EXPECT_GE(DecayMs, 0);
  EXPECT_LE(DecayMs, 1000);
  ASSERT_TRUE(Setting<bool>("config.stats")) << "the allocator keeps no counters";

  // A thread uses 64 MiB, frees it and ends.
  constexpr size_t Block = size_t(1) << 20;
  constexpr int Blocks = 64;
  unsigned Arena = 0;
  uint64_t Before = 0;
  std::thread([&] {
    Arena = Setting<unsigned>("thread.arena");
    Before = PurgedPages(Arena);
    std::vector<void*> Used;
    for (int I = 0; I < Blocks; ++I) {
      void* P = std::malloc(Block);
      ASSERT_NE(P, nullptr);
      std::memset(P, 1, Block);
      Used.push_back(P);
    }
    for (void* P : Used)
      std::free(P);
  }).join();

  const uint64_t Freed = Blocks * Block / Setting<size_t>("arenas.page");
  // By the allocator's own count; nothing here uses that arena again. With
  // the pages kept for reuse this waits until the hang limit.
  const auto Ceiling = std::chrono::steady_clock::now() + HangLimit(60s);
  while (PurgedPages(Arena) - Before < Freed) {
    ASSERT_LT(std::chrono::steady_clock::now(), Ceiling)
        << (PurgedPages(Arena) - Before) << " of " << Freed << " freed pages returned";
    std::this_thread::sleep_for(10ms);
  }
}

} // namespace

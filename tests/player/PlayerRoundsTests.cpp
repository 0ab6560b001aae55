// A hundred rounds of one player: open, play, seek, close. They leave no
// thread behind (and, under the sanitizers, no leak).
#include "PlayerComponentSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The threads of this process, by the kernel's count.
size_t ThreadCount()
{
  size_t Count = 0;
  for ([[maybe_unused]] const auto& Entry : fs::directory_iterator("/proc/self/task"))
    ++Count;
  return Count;
}

// Their names, for a failure message.
std::string ThreadNames()
{
  std::string Names;
  for (const auto& Entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream Comm(Entry.path() / "comm");
    std::string Name;
    std::getline(Comm, Name);
    Names += Name + " ";
  }
  return Names;
}

TEST(TPlayerRounds, AHundredOpensPlaysSeeksAndClosesLeaveNoThread)
{
  TWatchdog Dog{std::chrono::minutes(20), "player rounds"};
  TFixtureFolder Folder;
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("rounds", 2.0, 25));
  // One round first: what lives as long as the process (the log worker,
  // SDL's own threads) has started by then.
  auto Round = [&](int I) {
    ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << I << ": " << H.P().LastError();
    H.P().Seek(1, I % 2 == 0, 1000000);
    H.P().Stop(true);
    ASSERT_EQ(H.P().StreamState(), nullptr);
  };
  Round(0);
  TPlayerHarness::Pump(200ms);
  const size_t Before = ThreadCount();
  for (int I = 1; I <= 100; ++I) {
    Round(I);
    if (HasFatalFailure())
      return;
  }
  // The event thread of the last open ends with its stop notice.
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return ThreadCount() <= Before; }, 60s))
      << ThreadCount() << " threads, " << Before << " before: " << ThreadNames();
}

} // namespace

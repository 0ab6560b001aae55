/*
 * Runs encoder tasks to their end, which a flag set in the terminate callback signals to the
 * waiting loop, and makes fixture bytes by way of a scratch file.
 */
#include "FuzzTask.h"

#include "FFEncode.h"
#include "FuzzSupport.h"
#include "MediaFixture.h"
#include "MyUtils.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

void FuzzRunTasks(const std::vector<std::string>& Args, uint32_t BudgetMs)
{
  TRIZoraruv Encoder;
  std::atomic<bool> Final{false};
  Encoder.OnTerminate = [&Final](TObject*, const TTerminateInfo& Info) {
    // An index of 0 or more leaves the wait going; only a negative one ends it.
    if (Info.TaskIndex < 0)
      Final = true;
  };
  int Added = 0;
  for (const std::string& A : Args)
    if (Encoder.AddTask(A) >= 0)
      ++Added;
  if (Added > 0) {
    Encoder.StartTask(1);
    auto Ended = [&Final] { return Final.load(); };
    if (!WaitWithPumping(Ended, BudgetMs)) {
      Encoder.Stop(true);
      // Waits without a budget, so that the tasks are cleared only after the final notice.
      WaitWithPumping(Ended);
    }
  }
  Encoder.ClearTasks();
}

std::string FuzzFixtureBytes(const TFixtureRecipe& Recipe)
{
  const std::filesystem::path File = FuzzScratchFolder() + "/fixture-" + Recipe.FileName();
  try {
    WriteFixture(Recipe, File);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "fuzz: fixture %s: %s\n", Recipe.FileName().c_str(), E.what());
    std::abort();
  }
  std::ifstream In(File, std::ios::binary);
  std::string Bytes{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  std::error_code Ec;
  // With an error code, a failed removal doesn't throw and the bytes are still returned.
  std::filesystem::remove(File, Ec);
  return Bytes;
}

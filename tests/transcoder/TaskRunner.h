// Running argument strings as tasks of the encoder component, for the
// end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TRunResult {
  bool Ended = false; // a final notice arrived
  bool Finished = false;
  bool Exception = false;
  bool Refused = false; // AddTask refused the argument string
  std::string Text;
};

struct TRunOptions {
  int MaxParallel = 1;
  int ProgressInterval = 0; // ms; 0 keeps the default
  std::vector<TRunResult>* PerTask = nullptr;
  std::vector<int64_t>* Sizes = nullptr; // bytes of every progress report
};

// Runs argument strings through the encoder component and drains the
// main-thread queue until its final notice (at most 120 s). The first
// task's result.
TRunResult RunTasks(const std::vector<std::string>& Args, const TRunOptions& Opt = {});
inline TRunResult RunTask(const std::string& Args, const TRunOptions& Opt = {}) { return RunTasks({Args}, Opt); }

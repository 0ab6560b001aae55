// The engine's side of the benchmarks that run tasks.
#pragma once

#include "FFEncode.h"
#include "FFUTF8.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

// One task in the caller's thread; false with Error on failure.
inline bool RunEngineTask(const std::string& Args, std::string& Error)
{
  TRIZoraruv E;
  if (!E.LoadLibraries(GetProgramFolder() + "LibAV")) {
    Error = E.LastErrMsg;
    return false;
  }
  bool Failed = false;
  E.OnTerminate = [&](TObject*, const TTerminateInfo& Info) {
    if (Info.TaskIndex >= 0 && (Info.Exception || !Info.Finished)) {
      Failed = true;
      Error = Info.ExceptionMsg;
    }
  };
  if (E.AddTask(Args) < 0) {
    Error = E.LastErrMsg;
    return false;
  }
  E.StartTask(0);
  return !Failed;
}

// A benchmark case of the engine: the task Args, which writes Out, once per
// iteration, each time without an Out left before.
inline void RunEngineIterations(benchmark::State& State, const std::filesystem::path& Out, const std::string& Args)
{
  for (auto _ : State) {
    std::string Error;
    std::filesystem::remove(Out);
    if (!RunEngineTask(Args, Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
  }
}

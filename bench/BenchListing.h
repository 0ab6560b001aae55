// Start-up helpers of the benchmark programs.
#pragma once

#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Whether the program was only asked for the names of its cases (bench/run.sh
// asks, to pick the programs a filter matches): then it lists them without
// making its data.
inline bool ListingOnly(int argc, char** argv)
{
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--benchmark_list_tests") == 0 || std::strcmp(argv[I], "--benchmark_list_tests=true") == 0)
      return true;
  return false;
}

// The arguments with random interleaving of repetitions switched on (a flag
// given on the command line still wins): the machine is shared, and
// interleaved repetitions let a change of load hit the engine and its
// reference alike. The vector owns nothing; argv and a static string do.
inline std::vector<char*> WithInterleaving(int argc, char** argv)
{
  static char Interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> Args(argv, argv + argc);
  Args.insert(Args.begin() + 1, Interleave);
  return Args;
}

// The start every benchmark program shares. Asked only for its cases, it
// registers and lists them and answers 0 (the program ends there);
// otherwise it initialises the library (repetitions interleaved when asked),
// loads the media libraries from LibAV and quiets their log, and answers -1
// for going on, or 1 when the program must end with an error.
inline int StartBenchmarks(int argc, char** argv, void (*Register)(), bool Interleave)
{
  if (ListingOnly(argc, argv)) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  static std::vector<char*> Args;
  Args = Interleave ? WithInterleaving(argc, argv) : std::vector<char*>(argv, argv + argc);
  int Count = static_cast<int>(Args.size());
  benchmark::Initialize(&Count, Args.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Args.data()))
    return 1;
  TFFLoader& Loader = FFLoader();
  Loader.SetLibraryPath(GetProgramFolder() + "LibAV");
  if (!Loader.LoadLibraries(EncoderLibs)) {
    std::fprintf(stderr, "cannot load the media libraries: %s\n", Loader.GetLastError().c_str());
    return 1;
  }
  LogWorker().SetLogLevel(llWarning);
  return -1;
}

// Start-up helpers of the benchmark programs.
#pragma once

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

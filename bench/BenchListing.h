// Whether a benchmark program was only asked for the names of its cases
// (bench/run.sh asks, to pick the programs a filter matches): then it lists
// them without making its data.
#pragma once

#include <cstring>

inline bool ListingOnly(int argc, char** argv)
{
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--benchmark_list_tests") == 0 || std::strcmp(argv[I], "--benchmark_list_tests=true") == 0)
      return true;
  return false;
}

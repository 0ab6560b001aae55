// The figures every benchmark program prints: the median of each case's
// repetitions and the ratio of ours against the bare-library reference.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class TMedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& Reports) override
  {
    for (const Run& R : Reports)
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median")
        Medians[R.run_name.function_name] = R.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(Reports);
  }
  std::map<std::string, double> Medians; // in the benchmarks' time unit
};

// "median <What>: <OursLabel> x ms, bare loop y ms, ratio r (target <= t):
// met|MISSED"; nothing when a case was filtered out or ran once.
inline void PrintMedianRatio(const TMedianReporter& Reporter, const char* What, const char* OursLabel,
                             const char* Ours, const char* Bare, double Target, int Decimals = 1)
{
  const auto O = Reporter.Medians.find(Ours);
  const auto B = Reporter.Medians.find(Bare);
  if (O == Reporter.Medians.end() || B == Reporter.Medians.end() || B->second <= 0)
    return;
  const double Ratio = O->second / B->second;
  std::printf("median %s: %s %.*f ms, bare loop %.*f ms, ratio %.3f (target <= %.2f): %s\n", What, OursLabel,
              Decimals, O->second, Decimals, B->second, Ratio, Target, Ratio <= Target ? "met" : "MISSED");
}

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
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median") {
        Medians[R.run_name.function_name] = R.GetAdjustedRealTime();
        CpuMedians[R.run_name.function_name] = R.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(Reports);
  }
  std::map<std::string, double> Medians;    // in the benchmarks' time unit
  std::map<std::string, double> CpuMedians; // processor time, same unit
};

// "median <What>: <OursLabel> x ms, bare loop y ms, ratio r (target <= t):
// met|MISSED"; nothing when a case was filtered out or ran once. With
// ShowCpu (cases that measure the processor time of every thread) each side
// also shows its median processor time: "x ms (CPU c ms)".
inline void PrintMedianRatio(const TMedianReporter& Reporter, const char* What, const char* OursLabel,
                             const char* Ours, const char* Bare, double Target, int Decimals = 1,
                             bool ShowCpu = false)
{
  const auto O = Reporter.Medians.find(Ours);
  const auto B = Reporter.Medians.find(Bare);
  if (O == Reporter.Medians.end() || B == Reporter.Medians.end() || B->second <= 0)
    return;
  auto Side = [&](const std::string& Name, double Wall) {
    char Buf[96];
    int N = std::snprintf(Buf, sizeof Buf, "%.*f ms", Decimals, Wall);
    const auto C = Reporter.CpuMedians.find(Name);
    if (ShowCpu && C != Reporter.CpuMedians.end())
      std::snprintf(Buf + N, sizeof Buf - N, " (CPU %.*f ms)", Decimals, C->second);
    return std::string(Buf);
  };
  const double Ratio = O->second / B->second;
  std::printf("median %s: %s %s, bare loop %s, ratio %.3f (target <= %.2f): %s\n", What, OursLabel,
              Side(Ours, O->second).c_str(), Side(Bare, B->second).c_str(), Ratio, Target,
              Ratio <= Target ? "met" : "MISSED");
}

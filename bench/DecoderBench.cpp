// Open and probe of a 60-second 1080p H.264/AAC MP4: the decoder component's
// LoadFile against a bare avformat_open_input + avformat_find_stream_info
// loop on the same file, both closing the file again. The medians and their
// ratio are printed at the end (target: the component within 1.2x).
#include "BenchFixture.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

std::string BenchFile;

void BM_DecoderLoadFile(benchmark::State& State)
{
  TZAVidivir D;
  for (auto _ : State) {
    if (!D.LoadFile(BenchFile)) {
      State.SkipWithError(D.LastErrMsg().c_str());
      break;
    }
    D.CloseFile();
  }
}

void BM_BareOpenProbe(benchmark::State& State)
{
  for (auto _ : State) {
    AVFormatContext* C = nullptr;
    if (ff::avformat_open_input(&C, BenchFile.c_str(), nullptr, nullptr) < 0) {
      State.SkipWithError("avformat_open_input failed");
      break;
    }
    const int Ret = ff::avformat_find_stream_info(C, nullptr);
    ff::avformat_close_input(&C);
    if (Ret < 0) {
      State.SkipWithError("avformat_find_stream_info failed");
      break;
    }
  }
}

} // namespace

// Registered before any data is made, so that listing them is quick.
static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_DecoderLoadFile", &BM_DecoderLoadFile},
                          std::pair{"BM_BareOpenProbe", &BM_BareOpenProbe}})
    benchmark::RegisterBenchmark(Name, Fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(15)
        ->MinTime(0.2);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, false); Exit >= 0)
    return Exit;

  TTempDir Dir;
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  Recipe.Name = "probe1080p";
  Recipe.Width = 1920;
  Recipe.Height = 1080;
  Recipe.Seconds = 60.0;
  Recipe.VideoOptions = {{"preset", "ultrafast"}};
  BenchFile = WriteBenchFile(Recipe, Dir.Path());
  if (BenchFile.empty())
    return 1;

  RegisterBenchmarks();

  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\n");
  PrintMedianRatio(Reporter, "open+probe", "component", "BM_DecoderLoadFile", "BM_BareOpenProbe", 1.2, 3);
  return 0;
}

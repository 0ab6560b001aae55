// Frame stepping in a 60-second 1080p H.264 MP4 with B-frames and a key frame
// every 2 seconds, from the middle of the file: 50 steps back with the
// decoder component's DecodePreviousFrame, and 50 seeks to random frames
// (Seek, then Decode up to the frame), each against a bare av_seek_frame +
// decode loop that reaches the same frames in the same run. Both decode
// single-threaded, as the component does. The medians and their ratios are
// printed at the end (target: the component within 1.10x).
#include "BenchBareVideo.h"
#include "BenchFixture.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int Fps = 25;
constexpr int64_t FrameUs = 1000000 / Fps;
constexpr int Steps = 50;
constexpr int Middle = 30 * Fps; // frame number in the middle of the file

std::string BenchFile;
std::vector<int> RandomFrames; // the same targets for both loops

// The bare loop: one single-threaded decoder on one input.
class TBareDecoder : public TBareVideoInput {
public:
  // Seeks to the key frame at or before Frame and decodes up to it.
  bool SeekAndDecode(int Frame)
  {
    const int64_t Start = FStream->start_time == AV_NOPTS_VALUE ? 0 : FStream->start_time;
    const int64_t Target = Start + ff::av_rescale_q(Frame * FrameUs, AVRational{1, 1000000}, FStream->time_base);
    if (ff::av_seek_frame(FInput.get(), FIndex, Target, AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    ff::avcodec_flush_buffers(FCodec.get());
    bool Flushed = false;
    for (;;) {
      int Ret = ff::avcodec_receive_frame(FCodec.get(), FFrame.get());
      if (Ret >= 0) {
        const bool Reached = FFrame->best_effort_timestamp >= Target;
        ff::av_frame_unref(FFrame.get());
        if (Reached)
          return true;
        continue;
      }
      if (Ret != AVERROR(EAGAIN) || Flushed)
        return false;
      Ret = ff::av_read_frame(FInput.get(), FPacket.get());
      if (Ret < 0) {
        Flushed = true;
        ff::avcodec_send_packet(FCodec.get(), nullptr);
        continue;
      }
      if (FPacket->stream_index == FIndex)
        ff::avcodec_send_packet(FCodec.get(), FPacket.get());
      ff::av_packet_unref(FPacket.get());
    }
  }
};

bool ComponentTo(TZAVidivir& D, int Frame)
{
  if (!D.Seek(AVSEEK_FLAG_BACKWARD, Frame * FrameUs))
    return false;
  while (D.Decode())
    if (D.FramePTS() >= Frame * FrameUs)
      return true;
  return false;
}

void BM_ComponentStepBack(benchmark::State& State)
{
  TZAVidivir D;
  if (!D.LoadFile(BenchFile)) {
    State.SkipWithError(D.LastErrMsg().c_str());
    return;
  }
  for (auto _ : State) {
    State.PauseTiming();
    const bool Placed = ComponentTo(D, Middle);
    State.ResumeTiming();
    if (!Placed) {
      State.SkipWithError(D.LastErrMsg().c_str());
      break;
    }
    for (int I = 1; I <= Steps; ++I)
      if (!D.DecodePreviousFrame() || D.FramePTS() != (Middle - I) * FrameUs) {
        State.SkipWithError(("step back failed: " + D.LastErrMsg()).c_str());
        return;
      }
  }
}

void BM_BareStepBack(benchmark::State& State)
{
  TBareDecoder B;
  if (!B.Open(BenchFile)) {
    State.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : State) {
    State.PauseTiming();
    const bool Placed = B.SeekAndDecode(Middle);
    State.ResumeTiming();
    if (!Placed) {
      State.SkipWithError("seek failed");
      break;
    }
    for (int I = 1; I <= Steps; ++I)
      if (!B.SeekAndDecode(Middle - I)) {
        State.SkipWithError("step back failed");
        return;
      }
  }
}

void BM_ComponentRandomFrames(benchmark::State& State)
{
  TZAVidivir D;
  if (!D.LoadFile(BenchFile)) {
    State.SkipWithError(D.LastErrMsg().c_str());
    return;
  }
  for (auto _ : State)
    for (int Frame : RandomFrames)
      if (!ComponentTo(D, Frame) || D.FramePTS() != Frame * FrameUs) {
        State.SkipWithError(("seek and decode failed: " + D.LastErrMsg()).c_str());
        return;
      }
}

void BM_BareRandomFrames(benchmark::State& State)
{
  TBareDecoder B;
  if (!B.Open(BenchFile)) {
    State.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : State)
    for (int Frame : RandomFrames)
      if (!B.SeekAndDecode(Frame)) {
        State.SkipWithError("seek and decode failed");
        return;
      }
}

} // namespace

// Registered before any data is made, so that listing them is quick.
static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_ComponentStepBack", &BM_ComponentStepBack},
                          std::pair{"BM_BareStepBack", &BM_BareStepBack},
                          std::pair{"BM_ComponentRandomFrames", &BM_ComponentRandomFrames},
                          std::pair{"BM_BareRandomFrames", &BM_BareRandomFrames}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->Iterations(1);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;

  TTempDir Dir;
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  Recipe.Name = "step1080p";
  Recipe.AudioEncoder.clear();
  Recipe.Width = 1920;
  Recipe.Height = 1080;
  Recipe.Seconds = 60.0;
  Recipe.FrameRate = AVRational{Fps, 1};
  Recipe.Gop = 2 * Fps;
  Recipe.BFrames = 2;
  Recipe.VideoOptions = {{"preset", "ultrafast"}, {"x264-params", "scenecut=0"}};
  BenchFile = WriteBenchFile(Recipe, Dir.Path());
  if (BenchFile.empty())
    return 1;

  std::mt19937 Random(20240611);
  std::uniform_int_distribution<int> Pick(0, Recipe.FrameCount() - 1);
  for (int I = 0; I < Steps; ++I)
    RandomFrames.push_back(Pick(Random));

  RegisterBenchmarks();

  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\n");
  PrintMedianRatio(Reporter, "50 steps back", "component", "BM_ComponentStepBack", "BM_BareStepBack", 1.10);
  PrintMedianRatio(Reporter, "50 random frames", "component", "BM_ComponentRandomFrames", "BM_BareRandomFrames",
                   1.10);
  return 0;
}

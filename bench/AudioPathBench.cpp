// The player's audio path: 60 s of 48 kHz stereo AAC, decoded once into
// memory, queued frame by frame into the sample queue and pulled through
// AudioDecodeFrame by SDL's callback at volume 128, against a bare
// swr_convert loop over the same frames (target: within 1.10x). Beside it,
// the same path at speed 2.0 through SoundTouch, as a cost per second of
// audio.
#include "AudioOutput.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "FFBasePlay.h"
#include "FFHolders.h"
#include "MediaFixture.h"
#include "SoundTouchApi.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

std::vector<TFramePtr> Frames; // decoded AAC: planar float, 1024 samples
int64_t TotalSamples = 0;
constexpr int Rate = 48000;

class TBenchPlayer : public TFFBasePlayer {
public:
  ~TBenchPlayer() override { JoinPlayerThreads(); }
  std::string ClassName() const override { return "TBenchPlayer"; }
  void VideoRefresh(TStreamState*, double&) override {}
};

// The device side the player opens with: S16 stereo at 48 kHz, a 2048-sample
// hardware buffer.
void SetTarget(TStreamState* Is)
{
  Is->AudioTgt.Fmt = AV_SAMPLE_FMT_S16;
  Is->AudioTgt.Freq = Rate;
  ff::av_channel_layout_default(&Is->AudioTgt.ChLayout, 2);
  Is->AudioTgt.FrameSize = 4;
  Is->AudioTgt.BytesPerSec = Rate * 4;
  Is->AudioHwBufSize = 2048 * 4;
  Is->AudioSrc.Assign(Is->AudioTgt);
  Is->AudioDiffAvgCoef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
  Is->AudioDiffThreshold = static_cast<double>(Is->AudioHwBufSize) / Is->AudioTgt.BytesPerSec;
}

// One pass of the whole file through the player's path. Frames are handed to
// the sample queue as a decoding thread does (a reference each), eight at a
// time, and the callback asks for what they hold, so it never waits. Only
// the callbacks are timed (the handing over is the decoding thread's work);
// the seconds they took are returned.
double RunPlayerPath(double Speed, std::vector<uint8_t>& Device)
{
  double Seconds = 0;
  TBenchPlayer Player;
  TStreamState Is;
  Is.Owner = &Player;
  Is.Audioq.Init();
  Is.Sampq.Init(&Is.Audioq, SAMPLE_QUEUE_SIZE, true);
  InitClock(Is.Audclk, &Is.Audioq.Serial);
  InitClock(Is.Vidclk, &Is.Videoq.Serial);
  InitClock(Is.Extclk, nullptr);
  static AVStream Present{}; // an audio stream exists; its fields are not read here
  Is.AudioSt = &Present;
  Is.AudioStream = 0;
  Is.InputStartTime = 0;
  // The cutter and joiner show the picture, not the sound's waves.
  Is.ShowMode = SHOW_MODE_VIDEO;
  if (Speed != 1.0) {
    Is.AvSyncType = AV_SYNC_EXTERNAL_CLOCK;
    SetClockSpeedDirect(Is.Extclk, Speed);
  }
  SetTarget(&Is);
  Is.Audioq.Start();
  Player.AudioCallbackTime = ff::av_gettime_relative();
  size_t Next = 0;
  int64_t Queued = 0;
  while (Next < Frames.size()) {
    int Batch = 0;
    for (; Batch < SAMPLE_QUEUE_SIZE - 1 && Next < Frames.size(); Batch++, Next++) {
      TQueuedFrame* Af = Is.Sampq.PeekWritable();
      ff::av_frame_ref(Af->Frame.get(), Frames[Next].get());
      Af->Pts = static_cast<double>(Queued) / Rate;
      Af->Serial = Is.Audioq.Serial;
      Af->Pos = -1;
      Queued += Frames[Next]->nb_samples;
      Is.Sampq.Push();
    }
    int Bytes = 0;
    for (size_t I = Next - static_cast<size_t>(Batch); I < Next; I++)
      Bytes += Frames[I]->nb_samples * 4;
    if (Speed != 1.0)
      Bytes = static_cast<int>(Bytes / Speed) / 4 * 4;
    if (Device.size() < static_cast<size_t>(Bytes))
      Device.resize(static_cast<size_t>(Bytes));
    const auto Start = std::chrono::steady_clock::now();
    SdlAudioCallback(&Is, Device.data(), Bytes);
    Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  }
  Is.Audioq.Abort();
  return Seconds;
}

void BM_PlayerAudioPath(benchmark::State& State)
{
  std::vector<uint8_t> Device;
  for (auto _ : State)
    State.SetIterationTime(RunPlayerPath(1.0, Device));
}

void BM_BareSwrConvert(benchmark::State& State)
{
  std::vector<uint8_t> Out;
  for (auto _ : State) {
    const auto Start = std::chrono::steady_clock::now();
    AVChannelLayout Stereo{};
    ff::av_channel_layout_default(&Stereo, 2);
    SwrContext* Raw = nullptr;
    ff::swr_alloc_set_opts2(&Raw, &Stereo, AV_SAMPLE_FMT_S16, Rate, &Frames[0]->ch_layout,
                            static_cast<AVSampleFormat>(Frames[0]->format), Frames[0]->sample_rate, 0, nullptr);
    TSwrContextPtr Swr(Raw);
    ff::swr_init(Swr.get());
    for (const TFramePtr& F : Frames) {
      const size_t Need = static_cast<size_t>(F->nb_samples + 256) * 4;
      if (Out.size() < Need)
        Out.resize(Need);
      uint8_t* Planes[1] = {Out.data()};
      const int N = ff::swr_convert(Swr.get(), Planes, F->nb_samples + 256,
                                    const_cast<const uint8_t**>(F->extended_data), F->nb_samples);
      benchmark::DoNotOptimize(N);
    }
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
}

void BM_PlayerAudioPathSoundTouch2x(benchmark::State& State)
{
  if (!st::soundtouch_putSamples_i16) {
    State.SkipWithError("SoundTouch with 16-bit entry points not loaded");
    return;
  }
  std::vector<uint8_t> Device;
  for (auto _ : State)
    State.SetIterationTime(RunPlayerPath(2.0, Device));
}

bool DecodeAll(const std::string& File)
{
  AVFormatContext* Raw = nullptr;
  if (ff::avformat_open_input(&Raw, File.c_str(), nullptr, nullptr) < 0)
    return false;
  TInputContext Ic(Raw);
  if (ff::avformat_find_stream_info(Ic.get(), nullptr) < 0)
    return false;
  const int Index = ff::av_find_best_stream(Ic.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (Index < 0)
    return false;
  const AVCodec* Codec = ff::avcodec_find_decoder(Ic->streams[Index]->codecpar->codec_id);
  TCodecContext Dec(ff::avcodec_alloc_context3(Codec));
  ff::avcodec_parameters_to_context(Dec.get(), Ic->streams[Index]->codecpar);
  if (ff::avcodec_open2(Dec.get(), Codec, nullptr) < 0)
    return false;
  TPacketPtr Pkt(ff::av_packet_alloc());
  auto Drain = [&] {
    for (;;) {
      TFramePtr F(ff::av_frame_alloc());
      if (ff::avcodec_receive_frame(Dec.get(), F.get()) < 0)
        return;
      TotalSamples += F->nb_samples;
      Frames.push_back(std::move(F));
    }
  };
  while (ff::av_read_frame(Ic.get(), Pkt.get()) >= 0) {
    if (Pkt->stream_index == Index)
      ff::avcodec_send_packet(Dec.get(), Pkt.get());
    ff::av_packet_unref(Pkt.get());
    Drain();
  }
  ff::avcodec_send_packet(Dec.get(), nullptr);
  Drain();
  return !Frames.empty();
}

} // namespace

static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_PlayerAudioPath", &BM_PlayerAudioPath},
                          std::pair{"BM_BareSwrConvert", &BM_BareSwrConvert},
                          std::pair{"BM_PlayerAudioPathSoundTouch2x", &BM_PlayerAudioPathSoundTouch2x}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(15);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;
  if (!FFLoader().LoadLibrary(liSoundTouch))
    std::fprintf(stderr, "SoundTouch not loaded: %s\n", FFLoader().GetLastError().c_str());

  TTempDir Dir;
  TFixtureRecipe Recipe;
  Recipe.Name = "tone60";
  Recipe.Extension = "m4a";
  Recipe.Format = "mp4";
  Recipe.AudioEncoder = "aac";
  Recipe.Seconds = 60.0;
  Recipe.SampleRate = Rate;
  Recipe.Channels = 2;
  Recipe.ToneHz = 1000.0;
  try {
    WriteFixture(Recipe, Dir / Recipe.FileName());
  } catch (const std::exception& E) {
    std::fprintf(stderr, "cannot write the benchmark file: %s\n", E.what());
    return 1;
  }
  if (!DecodeAll((Dir / Recipe.FileName()).string())) {
    std::fprintf(stderr, "cannot decode the benchmark file\n");
    return 1;
  }
  std::printf("decoded %zu frames, %.1f s of %s audio\n", Frames.size(), static_cast<double>(TotalSamples) / Rate,
              ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Frames[0]->format)));

  RegisterBenchmarks();
  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\n");
  PrintMedianRatio(Reporter, "audio path (60 s, volume 128)", "player", "BM_PlayerAudioPath", "BM_BareSwrConvert",
                   1.10, 2);
  if (const auto It = Reporter.Medians.find("BM_PlayerAudioPathSoundTouch2x"); It != Reporter.Medians.end())
    std::printf("median audio path at speed 2.0 through SoundTouch: %.2f ms per second of audio (%.1f ms for %.1f s)\n",
                It->second / (static_cast<double>(TotalSamples) / Rate), It->second,
                static_cast<double>(TotalSamples) / Rate);
  Frames.clear();
  return 0;
}

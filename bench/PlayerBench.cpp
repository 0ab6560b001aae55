// The player component on a 60-second 1080p H.264/AAC MP4 (B-frames, a key
// frame every 2 seconds), headless as in the player tests ("offscreen"
// video, "dummy" audio, a window of the player's own), each case beside a
// bare-library loop in the same run:
// - a paused open until the first picture is on display, against a bare
//   open, probe and decode of the first picture (target: within 1.20x);
// - a paused seek to a random point until the key frame at or before it is
//   on display, against a bare seek and decode of the first picture after
//   the same seek (target: within 1.10x);
// - 20 s of playback at speed 1 on SDL's software renderer: the pictures
//   dropped as late (target: none on an idle machine), the 95th percentile
//   of the audio-video clock difference at each shown picture (target: 20 ms
//   at most), and the processor time of the whole process per second of
//   playback against a bare decode of the same 20 s of both streams
//   (target: within 1.30x).
// The open and the seeks run on "offscreen" (the render driver SDL picks,
// as in the player tests) and on "dummy" (SDL's software renderer on a
// window in memory); beside the wall-clock medians they print the medians of
// the whole process's processor time up to the picture, which a busy machine
// disturbs less. The bare decoders are set up as the player's are (threads
// "auto"). A picture counts as shown when the player's render hook fires for
// it; the times are taken there, on the play thread, so that the waiting of
// this program is not measured.
#include "BenchFixture.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "FFApi.h"
#include "FFHolders.h"
#include "FFLoad.h"
#include "FFPlay.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "SDLLoader.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Fps = 25;
constexpr int GopSeconds = 2;
constexpr int Seeks = 20;
constexpr double PlaySeconds = 20.0;

std::string BenchFile;
std::vector<int64_t> SeekTargets; // microseconds, the same for both loops

double ProcessCpuSeconds()
{
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

std::string LoadAverage()
{
  std::ifstream F("/proc/loadavg");
  std::string A, B, C;
  F >> A >> B >> C;
  return A + " " + B + " " + C;
}

// The key frame at or before a time of the fixture, in seconds.
double KeyFrameBefore(int64_t TargetUs)
{
  return static_cast<double>(TargetUs / (GopSeconds * 1000000LL) * GopSeconds);
}

// ---------------------------------------------------------------------------
// The bare loops: one input, its video decoder and, for playback, its audio
// decoder, opened as the player opens them.

class TBareInput {
public:
  bool Open(const std::string& File, bool WithAudio)
  {
    AVFormatContext* Raw = nullptr;
    if (ff::avformat_open_input(&Raw, File.c_str(), nullptr, nullptr) < 0)
      return false;
    FInput.reset(Raw);
    if (ff::avformat_find_stream_info(Raw, nullptr) < 0)
      return false;
    FVideo = ff::av_find_best_stream(Raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (FVideo < 0 || !OpenDecoder(FVideo, FVideoCodec))
      return false;
    if (WithAudio) {
      FAudio = ff::av_find_best_stream(Raw, AVMEDIA_TYPE_AUDIO, -1, FVideo, nullptr, 0);
      if (FAudio < 0 || !OpenDecoder(FAudio, FAudioCodec))
        return false;
    }
    FPacket.reset(ff::av_packet_alloc());
    FFrame.reset(ff::av_frame_alloc());
    return FPacket && FFrame;
  }

  // Reads and decodes until the first picture; its time in seconds, or NaN.
  double FirstPicture()
  {
    bool Flushed = false;
    for (;;) {
      int Ret = ff::avcodec_receive_frame(FVideoCodec.get(), FFrame.get());
      if (Ret >= 0) {
        const double Time = static_cast<double>(FFrame->best_effort_timestamp) *
                            av_q2d(FInput->streams[FVideo]->time_base);
        ff::av_frame_unref(FFrame.get());
        return Time;
      }
      if (Ret != AVERROR(EAGAIN) || Flushed)
        return NAN;
      if (ff::av_read_frame(FInput.get(), FPacket.get()) < 0) {
        Flushed = true;
        ff::avcodec_send_packet(FVideoCodec.get(), nullptr);
        continue;
      }
      if (FPacket->stream_index == FVideo)
        ff::avcodec_send_packet(FVideoCodec.get(), FPacket.get());
      ff::av_packet_unref(FPacket.get());
    }
  }

  // Seeks to the key frame at or before TargetUs and decodes the first
  // picture there; its time in seconds, or NaN.
  double SeekFirstPicture(int64_t TargetUs)
  {
    const AVStream* St = FInput->streams[FVideo];
    const int64_t Start = St->start_time == AV_NOPTS_VALUE ? 0 : St->start_time;
    const int64_t Ts = Start + ff::av_rescale_q(TargetUs, AVRational{1, 1000000}, St->time_base);
    if (ff::av_seek_frame(FInput.get(), FVideo, Ts, AVSEEK_FLAG_BACKWARD) < 0)
      return NAN;
    ff::avcodec_flush_buffers(FVideoCodec.get());
    return FirstPicture();
  }

  // Decodes both streams from the start until the first video packet whose
  // decoding time is after Seconds; the number of pictures.
  int DecodeUntil(double Seconds)
  {
    int Pictures = 0;
    auto Drain = [&](AVCodecContext* C, bool Video) {
      while (ff::avcodec_receive_frame(C, FFrame.get()) >= 0) {
        Pictures += Video;
        ff::av_frame_unref(FFrame.get());
      }
    };
    const AVStream* Vs = FInput->streams[FVideo];
    while (ff::av_read_frame(FInput.get(), FPacket.get()) >= 0) {
      const int Index = FPacket->stream_index;
      if (Index == FVideo && FPacket->dts != AV_NOPTS_VALUE &&
          static_cast<double>(FPacket->dts) * av_q2d(Vs->time_base) > Seconds) {
        ff::av_packet_unref(FPacket.get());
        break;
      }
      AVCodecContext* C = Index == FVideo ? FVideoCodec.get() : Index == FAudio ? FAudioCodec.get() : nullptr;
      if (C) {
        ff::avcodec_send_packet(C, FPacket.get());
        Drain(C, Index == FVideo);
      }
      ff::av_packet_unref(FPacket.get());
    }
    for (AVCodecContext* C : {FVideoCodec.get(), FAudioCodec.get()})
      if (C) {
        ff::avcodec_send_packet(C, nullptr);
        Drain(C, C == FVideoCodec.get());
      }
    return Pictures;
  }

private:
  bool OpenDecoder(int Index, TCodecContext& Codec)
  {
    const AVStream* St = FInput->streams[Index];
    const AVCodec* Dec = ff::avcodec_find_decoder(St->codecpar->codec_id);
    Codec.reset(ff::avcodec_alloc_context3(Dec));
    if (!Codec || ff::avcodec_parameters_to_context(Codec.get(), St->codecpar) < 0)
      return false;
    Codec->pkt_timebase = St->time_base;
    AVDictionary* Opts = nullptr;
    ff::av_dict_set(&Opts, "threads", "auto", 0);
    const int Ret = ff::avcodec_open2(Codec.get(), Dec, &Opts);
    ff::av_dict_free(&Opts);
    return Ret >= 0;
  }

  TInputContext FInput;
  TCodecContext FVideoCodec;
  TCodecContext FAudioCodec;
  TPacketPtr FPacket;
  TFramePtr FFrame;
  int FVideo = -1;
  int FAudio = -1;
};

// ---------------------------------------------------------------------------
// The player side

// What the render hook saw (play thread, under the player lock): the first
// picture of a serial other than OldSerial, and during playback the clock
// difference at every shown picture.
struct TShown {
  std::atomic<bool> Armed{false};
  std::atomic<int> OldSerial{INT_MIN};
  std::atomic<int64_t> AtNs{0};
  std::atomic<double> Pts{NAN};
  // Playback: the picture at or after UntilPts ends the measurement.
  double UntilPts = INFINITY;
  std::atomic<double> CpuAt{0};
  std::atomic<int> LateDrops{0};
  std::atomic<int> EarlyDrops{0};
  std::vector<double> Differences; // seconds, |audio - video|
  std::atomic<bool> Collect{false};
  // How fast the audio clock ran against the system clock (the first and
  // last shown picture with both clocks known), and the audio clock's lead
  // over the video clock at the picture before each one dropped as late.
  double FirstWall = NAN, FirstAudio = NAN, LastWall = NAN, LastAudio = NAN;
  double PreviousLead = NAN;
  int DropsSeen = 0;
  std::vector<double> LeadsBeforeDrops; // seconds

  void StartCollecting()
  {
    Differences.clear();
    LeadsBeforeDrops.clear();
    FirstWall = FirstAudio = LastWall = LastAudio = PreviousLead = NAN;
    DropsSeen = 0;
    Collect = true;
  }

  void Arm(int Old)
  {
    AtNs = 0;
    Pts = NAN;
    OldSerial = Old;
    Armed = true;
  }
  bool Done() const { return AtNs.load() != 0; }
};

class TBenchPlayer {
public:
  // VideoDriver "offscreen" renders as the player tests do (with the render
  // driver SDL picks); "dummy" has SDL's software renderer only, on a
  // window surface in memory, and is given the render-driver hint
  // "software" as the program sets it.
  explicit TBenchPlayer(const char* VideoDriver)
  {
    // The renderer is chosen when it is made: the hint must be there first.
    if (std::string(VideoDriver) == "dummy")
      setenv("SDL_RENDER_DRIVER", "software", 1);
    else
      unsetenv("SDL_RENDER_DRIVER");
    P.SetAudioDriver("dummy");
    P.SetVideoDriver(VideoDriver);
    P.OnVideoRender = [this](TObject*) { Rendered(); };
    // Handled as the cutter handles them, so that the notices flow.
    P.SetOnPosition([](TObject*, int64_t) {});
    P.SetOnState([](TObject*, TPlayState) {});
  }
  ~TBenchPlayer() { unsetenv("SDL_RENDER_DRIVER"); }

  // Opens and waits for the first picture; false with Error.
  bool OpenAndShow(const std::string& Options, std::string& Error)
  {
    Shown.Arm(INT_MIN);
    if (!P.Open(BenchFile, 0, Options)) {
      Error = P.LastError();
      return false;
    }
    return WaitShown(Error);
  }

  bool WaitShown(std::string& Error, uint32_t Ms = 30000)
  {
    if (!WaitWithPumping([this] { return Shown.Done(); }, Ms)) {
      Error = "no picture shown";
      return false;
    }
    return true;
  }

  // Lets the threads finish what follows a shown picture (reading ahead,
  // filling the queues) before the next measurement.
  static void Settle(int Ms) { WaitWithPumping([] { return false; }, static_cast<uint32_t>(Ms)); }

  std::string RendererName()
  {
    std::string Name = "none";
    P.WithRenderer([&](SDL_Renderer* R) {
      SDL_RendererInfo Info{};
      if (R && sdl::SDL_GetRendererInfo(R, &Info) == 0)
        Name = Info.name;
    });
    return Name;
  }

  TDEZudura P;
  TShown Shown;

private:
  void Rendered()
  {
    TStreamState* Is = P.StreamState();
    if (!Is)
      return;
    const TQueuedFrame* Vp = Is->Pictq.PeekLast();
    if (Shown.Collect) {
      const double A = GetClock(Is->Audclk), V = GetClock(Is->Vidclk);
      const int Drops = Is->FrameDropsLate.load();
      if (Drops > Shown.DropsSeen && !std::isnan(Shown.PreviousLead))
        Shown.LeadsBeforeDrops.push_back(Shown.PreviousLead);
      Shown.DropsSeen = Drops;
      if (!std::isnan(A) && !std::isnan(V)) {
        Shown.Differences.push_back(std::fabs(A - V));
        Shown.PreviousLead = A - V;
        const double Wall = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        if (std::isnan(Shown.FirstWall)) {
          Shown.FirstWall = Wall;
          Shown.FirstAudio = A;
        }
        Shown.LastWall = Wall;
        Shown.LastAudio = A;
      }
    }
    if (!Shown.Armed || Vp->Serial == Shown.OldSerial || Vp->Serial != Is->Videoq.Serial ||
        !(Vp->Pts >= Shown.UntilPts || Shown.UntilPts == INFINITY))
      return;
    Shown.Armed = false;
    Shown.CpuAt = ProcessCpuSeconds();
    if (Shown.Collect) {
      Shown.LateDrops = Is->FrameDropsLate.load();
      Shown.EarlyDrops = Is->FrameDropsEarly.load();
    }
    Shown.Pts = Vp->Pts;
    Shown.AtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
};

std::string FormatMs(double Seconds)
{
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f ms", Seconds * 1000);
  return Text;
}

double SecondsSince(Clock::time_point Start, int64_t AtNs)
{
  return std::chrono::duration<double>(Clock::time_point(std::chrono::nanoseconds(AtNs)) - Start).count();
}

// Processor time of the whole process from the start of each measured
// operation to its picture, per case (seconds); their medians are compared
// beside the wall-clock ones, being steadier on a busy machine.
std::map<std::string, std::vector<double>> CpuTimes;

void NoteCpu(const std::string& Case, double Seconds) { CpuTimes[Case].push_back(Seconds); }

std::mutex NotesLock;
std::map<std::string, std::string> Renderers; // case -> renderer name

void NoteRenderer(const std::string& Case, TBenchPlayer& B)
{
  std::lock_guard L(NotesLock);
  if (!Renderers.count(Case))
    Renderers[Case] = B.RendererName();
}

// ---------------------------------------------------------------------------
// Open to the first picture

void BM_PlayerOpenFirstPicture(benchmark::State& State, const char* VideoDriver)
{
  TBenchPlayer B(VideoDriver);
  std::string Error;
  // The shared SDL instance starts with the first open of a player; the
  // player of a window lives with it, so that start is not measured.
  if (!B.OpenAndShow(" -pause", Error)) {
    State.SkipWithError(Error.c_str());
    return;
  }
  NoteRenderer(std::string("open, ") + VideoDriver, B);
  B.P.Stop(true);
  const std::string Case = std::string("BM_PlayerOpenFirstPicture/") + VideoDriver;
  for (auto _ : State) {
    const double Cpu0 = ProcessCpuSeconds();
    const auto Start = Clock::now();
    if (!B.OpenAndShow(" -pause", Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
    State.SetIterationTime(SecondsSince(Start, B.Shown.AtNs));
    NoteCpu(Case, B.Shown.CpuAt - Cpu0);
    if (B.Shown.Pts.load() != 0.0) {
      State.SkipWithError("the first picture is not the file's first");
      break;
    }
    B.P.Stop(true);
  }
}

void BM_BareOpenFirstPicture(benchmark::State& State)
{
  for (auto _ : State) {
    const double Cpu0 = ProcessCpuSeconds();
    const auto Start = Clock::now();
    double Time;
    {
      TBareInput In;
      if (!In.Open(BenchFile, false)) {
        State.SkipWithError("cannot open the file");
        break;
      }
      Time = In.FirstPicture();
    }
    State.SetIterationTime(std::chrono::duration<double>(Clock::now() - Start).count());
    NoteCpu("BM_BareOpenFirstPicture", ProcessCpuSeconds() - Cpu0);
    if (Time != 0.0) {
      State.SkipWithError("the first picture is not the file's first");
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Paused seeks

void BM_PlayerPausedSeeks(benchmark::State& State, const char* VideoDriver)
{
  TBenchPlayer B(VideoDriver);
  std::string Error;
  if (!B.OpenAndShow(" -pause", Error)) {
    State.SkipWithError(Error.c_str());
    return;
  }
  NoteRenderer(std::string("seeks, ") + VideoDriver, B);
  const std::string Case = std::string("BM_PlayerPausedSeeks/") + VideoDriver;
  for (auto _ : State) {
    double Seconds = 0, Cpu = 0;
    for (int64_t Target : SeekTargets) {
      TBenchPlayer::Settle(150);
      TStreamState* Is = B.P.StreamState();
      if (!Is) {
        State.SkipWithError("the stream closed");
        return;
      }
      B.Shown.Arm(Is->Videoq.Serial);
      const double Cpu0 = ProcessCpuSeconds();
      const auto Start = Clock::now();
      B.P.Seek(1, false, Target);
      if (!B.WaitShown(Error)) {
        State.SkipWithError(Error.c_str());
        return;
      }
      Seconds += SecondsSince(Start, B.Shown.AtNs);
      Cpu += B.Shown.CpuAt - Cpu0;
      if (std::fabs(B.Shown.Pts.load() - KeyFrameBefore(Target)) > 0.001) {
        State.SkipWithError(("seek to " + std::to_string(Target) + " us showed " + std::to_string(B.Shown.Pts.load()))
                                .c_str());
        return;
      }
    }
    State.SetIterationTime(Seconds);
    NoteCpu(Case, Cpu);
  }
  B.P.Stop(true);
}

void BM_BarePausedSeeks(benchmark::State& State)
{
  TBareInput In;
  if (!In.Open(BenchFile, false) || std::isnan(In.FirstPicture())) {
    State.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : State) {
    double Seconds = 0, Cpu = 0;
    for (int64_t Target : SeekTargets) {
      const double Cpu0 = ProcessCpuSeconds();
      const auto Start = Clock::now();
      const double Time = In.SeekFirstPicture(Target);
      Seconds += std::chrono::duration<double>(Clock::now() - Start).count();
      Cpu += ProcessCpuSeconds() - Cpu0;
      if (std::fabs(Time - KeyFrameBefore(Target)) > 0.001) {
        State.SkipWithError("the bare seek missed its key frame");
        return;
      }
    }
    State.SetIterationTime(Seconds);
    NoteCpu("BM_BarePausedSeeks", Cpu);
  }
}

// ---------------------------------------------------------------------------
// Playback

struct TPlaybackRun {
  int LateDrops = 0;
  int EarlyDrops = 0;
  double P95 = 0;   // seconds
  double Wall = 0;  // seconds from the open to the picture at 20 s
  size_t Samples = 0;
  double AudioRate = NAN; // audio clock seconds per system-clock second
  std::vector<double> LeadsBeforeDrops;
};
std::vector<TPlaybackRun> PlaybackRuns;

// Processor time per second of playback is the iteration time.
void BM_PlayerPlayback(benchmark::State& State)
{
  TBenchPlayer B("dummy");
  std::string Error;
  if (!B.OpenAndShow(" -pause", Error)) {
    State.SkipWithError(Error.c_str());
    return;
  }
  NoteRenderer("playback, dummy", B);
  B.P.Stop(true);
  B.Shown.Differences.reserve(static_cast<size_t>(PlaySeconds * Fps * 4));
  for (auto _ : State) {
    B.Shown.UntilPts = PlaySeconds;
    B.Shown.StartCollecting();
    B.Shown.Arm(INT_MIN);
    const double Cpu0 = ProcessCpuSeconds();
    const auto Start = Clock::now();
    if (!B.P.Open(BenchFile, 0, "")) {
      State.SkipWithError(B.P.LastError().c_str());
      break;
    }
    if (!B.WaitShown(Error, static_cast<uint32_t>(PlaySeconds * 1000 * 3))) {
      State.SkipWithError(Error.c_str());
      break;
    }
    B.Shown.Collect = false;
    const double Cpu = B.Shown.CpuAt - Cpu0;
    State.SetIterationTime(Cpu / PlaySeconds);
    TPlaybackRun Run;
    Run.LateDrops = B.Shown.LateDrops;
    Run.EarlyDrops = B.Shown.EarlyDrops;
    Run.Wall = SecondsSince(Start, B.Shown.AtNs);
    B.P.Stop(true); // the render hook runs no more
    Run.AudioRate = (B.Shown.LastAudio - B.Shown.FirstAudio) / (B.Shown.LastWall - B.Shown.FirstWall);
    Run.LeadsBeforeDrops = B.Shown.LeadsBeforeDrops;
    std::vector<double>& D = B.Shown.Differences;
    Run.Samples = D.size();
    if (!D.empty()) {
      const size_t K = std::min(D.size() - 1, static_cast<size_t>(std::ceil(0.95 * static_cast<double>(D.size()))) - 1);
      std::nth_element(D.begin(), D.begin() + static_cast<std::ptrdiff_t>(K), D.end());
      Run.P95 = D[K];
    }
    State.counters["late"] = Run.LateDrops;
    State.counters["p95_ms"] = Run.P95 * 1000;
    PlaybackRuns.push_back(Run);
  }
}

void BM_BarePlaybackDecode(benchmark::State& State)
{
  for (auto _ : State) {
    const double Cpu0 = ProcessCpuSeconds();
    int Pictures;
    {
      TBareInput In;
      if (!In.Open(BenchFile, true)) {
        State.SkipWithError("cannot open the file");
        break;
      }
      Pictures = In.DecodeUntil(PlaySeconds);
    }
    State.SetIterationTime((ProcessCpuSeconds() - Cpu0) / PlaySeconds);
    if (Pictures < static_cast<int>(PlaySeconds * Fps)) {
      State.SkipWithError("the bare decode gave too few pictures");
      break;
    }
  }
}

} // namespace

// Registered before any data is made, so that listing them is quick.
static void RegisterBenchmarks()
{
  const auto Open = [](const char* Name, auto Fn) {
    return benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseManualTime();
  };
  for (const char* Driver : {"offscreen", "dummy"}) {
    Open((std::string("BM_PlayerOpenFirstPicture/") + Driver).c_str(),
         [Driver](benchmark::State& S) { BM_PlayerOpenFirstPicture(S, Driver); })
        ->Repetitions(7)
        ->Iterations(3);
    Open((std::string("BM_PlayerPausedSeeks/") + Driver).c_str(),
         [Driver](benchmark::State& S) { BM_PlayerPausedSeeks(S, Driver); })
        ->Repetitions(7)
        ->Iterations(1);
  }
  Open("BM_BareOpenFirstPicture", BM_BareOpenFirstPicture)->Repetitions(7)->Iterations(3);
  Open("BM_BarePausedSeeks", BM_BarePausedSeeks)->Repetitions(7)->Iterations(1);
  Open("BM_PlayerPlayback", BM_PlayerPlayback)->Repetitions(3)->Iterations(1);
  Open("BM_BarePlaybackDecode", BM_BarePlaybackDecode)->Repetitions(3)->Iterations(1);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;
  if (!FFLoader().LoadLibraries(PlayerLibs)) {
    std::fprintf(stderr, "cannot load the player's libraries: %s\n", FFLoader().GetLastError().c_str());
    return 1;
  }
  SDLLoader().RefreshLists();

  TTempDir Dir;
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  Recipe.Name = "play1080p";
  Recipe.Width = 1920;
  Recipe.Height = 1080;
  Recipe.Seconds = 60.0;
  Recipe.FrameRate = AVRational{Fps, 1};
  Recipe.Gop = GopSeconds * Fps;
  Recipe.VideoOptions = {{"preset", "ultrafast"}, {"x264-params", "scenecut=0"}};
  BenchFile = WriteBenchFile(Recipe, Dir.Path());
  if (BenchFile.empty())
    return 1;

  // Points anywhere but the last second, the same for both loops.
  std::mt19937 Random(20261217);
  std::uniform_int_distribution<int64_t> Pick(0, static_cast<int64_t>((Recipe.Seconds - 1) * 1e6));
  for (int I = 0; I < Seeks; ++I)
    SeekTargets.push_back(Pick(Random));

  std::printf("load average before: %s\n", LoadAverage().c_str());
  RegisterBenchmarks();
  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\nload average after: %s\n", LoadAverage().c_str());
  for (const auto& [Case, Name] : Renderers)
    std::printf("renderer of %s: %s\n", Case.c_str(), Name.c_str());
  for (const char* Driver : {"offscreen", "dummy"}) {
    const std::string Open = std::string("BM_PlayerOpenFirstPicture/") + Driver;
    const std::string Seek = std::string("BM_PlayerPausedSeeks/") + Driver;
    const std::string Label = std::string("player (") + Driver + ")";
    PrintMedianRatio(Reporter, "open to first picture", Label.c_str(), Open.c_str(), "BM_BareOpenFirstPicture", 1.20,
                     2);
    PrintMedianRatio(Reporter, "20 paused seeks to the picture", Label.c_str(), Seek.c_str(), "BM_BarePausedSeeks",
                     1.10, 2);
  }
  auto Median = [](std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? NAN : V[V.size() / 2];
  };
  for (const char* Driver : {"offscreen", "dummy"})
    for (const auto& [Ours, Bare, What, Target] :
         {std::tuple{std::string("BM_PlayerOpenFirstPicture/") + Driver, "BM_BareOpenFirstPicture",
                     "open to first picture", 1.20},
          std::tuple{std::string("BM_PlayerPausedSeeks/") + Driver, "BM_BarePausedSeeks",
                     "20 paused seeks to the picture", 1.10}}) {
      if (!CpuTimes.count(Ours) || !CpuTimes.count(Bare))
        continue;
      const double O = Median(CpuTimes[Ours]) * 1000, B = Median(CpuTimes[Bare]) * 1000;
      std::printf("median process CPU, %s: player (%s) %.2f ms, bare loop %.2f ms, ratio %.3f (target <= %.2f): %s\n",
                  What, Driver, O, B, O / B, Target, O / B <= Target ? "met" : "MISSED");
    }
  PrintMedianRatio(Reporter, "processor time per second of playback", "player (dummy, software)",
                   "BM_PlayerPlayback", "BM_BarePlaybackDecode", 1.30, 2);
  if (!PlaybackRuns.empty()) {
    int Late = 0, Early = 0;
    double WorstP95 = 0;
    std::vector<double> P95s;
    for (const TPlaybackRun& R : PlaybackRuns) {
      Late = std::max(Late, R.LateDrops);
      Early = std::max(Early, R.EarlyDrops);
      WorstP95 = std::max(WorstP95, R.P95);
      P95s.push_back(R.P95);
      std::string Leads;
      for (double L : R.LeadsBeforeDrops)
        Leads += (Leads.empty() ? "" : ", ") + FormatMs(L);
      std::printf("playback run: %.2f s to the picture at %.0f s, %d dropped late, %d early, "
                  "95th percentile of |A-V| %.1f ms over %zu pictures; the audio clock ran %.4f s per second "
                  "against the system clock%s%s\n",
                  R.Wall, PlaySeconds, R.LateDrops, R.EarlyDrops, R.P95 * 1000, R.Samples, R.AudioRate,
                  Leads.empty() ? "" : "; audio ahead of video before each late drop: ", Leads.c_str());
    }
    std::sort(P95s.begin(), P95s.end());
    const double MedianP95 = P95s[P95s.size() / 2];
    std::printf("playback (%.0f s, software renderer): most pictures dropped as late in a run %d (target 0): %s\n",
                PlaySeconds, Late, Late == 0 ? "met" : "MISSED");
    std::printf("playback: median 95th percentile of |A-V| %.1f ms, worst %.1f ms (target <= 20 ms): %s\n",
                MedianP95 * 1000, WorstP95 * 1000, MedianP95 <= 0.020 ? "met" : "MISSED");
  }
  return 0;
}

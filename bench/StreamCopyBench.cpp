// Stream copy through the engine against bare remux loops on the same files:
//  - a 5-minute cut of a 10-minute 1080p H.264/AAC MP4 (target: 1.35x),
//  - a join of 10 files by concat list (target: 1.60x), beside a diagnostic
//    bare loop over the same list through the library's concat reader,
//  - the peak resident memory of that cut, measured in a child process
//    (target: at most 64 MB above the child's size before the task).
// The source files are written once into the build folder's bench-data and
// reused by later runs.
#include "BenchEngine.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "FFApi.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace fs = std::filesystem;

namespace {

constexpr double CutStart = 120.0;
constexpr double CutLength = 300.0;
constexpr int JoinCount = 10;

fs::path DataDir;
fs::path BigFile;                 // 10 minutes, 1080p
std::vector<fs::path> JoinParts;  // JoinCount pieces of equal parameters
fs::path JoinList;
fs::path OutDir;

std::string CutArgs(const fs::path& Out)
{
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "-ss %g -accurate_seek -i ", CutStart);
  std::string S = Buf + QuoteArg(BigFile.string()) + " -codec copy -avoid_negative_ts 2 -t ";
  std::snprintf(Buf, sizeof Buf, "%g", CutLength);
  return S + Buf + "  " + QuoteArg(Out.string());
}

std::string JoinArgs(const fs::path& Out)
{
  return "-f concat -safe 0 -i " + QuoteArg(JoinList.string()) + " -c copy -y " + QuoteArg(Out.string());
}

// The bare remux: every stream copied, optionally from a seek point for a
// length, several inputs laid end to end. With ConcatList the one input is a
// concat list read through the library's concat reader (what the engine's
// join opens), else each input is a media file. 0 or a negative error.
int BareRemux(const std::vector<fs::path>& Inputs, const fs::path& Out, double Start, double Length,
              bool ConcatList = false)
{
  AVFormatContext* RawOut = nullptr;
  int Ret = ff::avformat_alloc_output_context2(&RawOut, nullptr, nullptr, Out.c_str());
  if (Ret < 0)
    return Ret;
  TOutputContext Oc(RawOut);
  AVDictionary* Opts = nullptr;
  if (Start > 0)
    ff::av_dict_set(&Opts, "avoid_negative_ts", "make_zero", 0);
  int64_t Offset = 0; // microseconds added to the current input
  bool HeaderDone = false;
  TPacketPtr Pkt(ff::av_packet_alloc());
  std::vector<int64_t> LastDts; // per output stream, in its time base
  for (const auto& In : Inputs) {
    AVFormatContext* RawIn = nullptr;
    AVDictionary* InOpts = nullptr;
    if (ConcatList)
      ff::av_dict_set(&InOpts, "safe", "0", 0);
    Ret = ff::avformat_open_input(&RawIn, In.c_str(), ConcatList ? ff::av_find_input_format("concat") : nullptr,
                                  &InOpts);
    ff::av_dict_free(&InOpts);
    if (Ret < 0)
      break;
    TInputContext Ic(RawIn);
    if ((Ret = ff::avformat_find_stream_info(RawIn, nullptr)) < 0)
      break;
    if (!HeaderDone) {
      for (unsigned I = 0; I < RawIn->nb_streams; I++) {
        AVStream* St = ff::avformat_new_stream(RawOut, nullptr);
        ff::avcodec_parameters_copy(St->codecpar, RawIn->streams[I]->codecpar);
        St->codecpar->codec_tag = 0;
        St->time_base = RawIn->streams[I]->time_base;
      }
      if ((Ret = ff::avio_open(&RawOut->pb, Out.c_str(), AVIO_FLAG_WRITE)) < 0)
        break;
      if ((Ret = ff::avformat_write_header(RawOut, &Opts)) < 0)
        break;
      HeaderDone = true;
      LastDts.assign(RawOut->nb_streams, AV_NOPTS_VALUE);
    }
    const int64_t Seek = int64_t(Start * AV_TIME_BASE);
    if (Start > 0 && (Ret = ff::avformat_seek_file(RawIn, -1, INT64_MIN, Seek, Seek, 0)) < 0)
      break;
    const int64_t Limit = Length > 0 ? int64_t(Length * AV_TIME_BASE) : INT64_MAX;
    std::vector<bool> Ended(RawIn->nb_streams, false);
    int64_t End = 0;
    while (ff::av_read_frame(RawIn, Pkt.get()) >= 0) {
      AVStream* Ist = RawIn->streams[Pkt->stream_index];
      const int64_t Dts = ff::av_rescale_q(Pkt->dts, Ist->time_base, AV_TIME_BASE_Q) - Seek;
      if (Pkt->dts == AV_NOPTS_VALUE || Ended[Pkt->stream_index] || Dts >= Limit) {
        Ended[Pkt->stream_index] = true;
        ff::av_packet_unref(Pkt.get());
        // Reading on to the end of the file would only slow the reference.
        if (std::find(Ended.begin(), Ended.end(), false) == Ended.end())
          break;
        continue;
      }
      const int64_t Shift = ff::av_rescale_q(Offset - Seek, AV_TIME_BASE_Q, Ist->time_base);
      End = std::max(End, ff::av_rescale_q(Pkt->pts + Pkt->duration, Ist->time_base, AV_TIME_BASE_Q));
      if (Pkt->pts != AV_NOPTS_VALUE)
        Pkt->pts += Shift;
      Pkt->dts += Shift;
      ff::av_packet_rescale_ts(Pkt.get(), Ist->time_base, RawOut->streams[Pkt->stream_index]->time_base);
      // Seams may overlap by an encoder delay: keep decoding times rising.
      int64_t& Last = LastDts[Pkt->stream_index];
      if (Last != AV_NOPTS_VALUE && Pkt->dts <= Last) {
        Pkt->dts = Last + 1;
        if (Pkt->pts != AV_NOPTS_VALUE && Pkt->pts < Pkt->dts)
          Pkt->pts = Pkt->dts;
      }
      Last = Pkt->dts;
      Pkt->pos = -1;
      if ((Ret = ff::av_interleaved_write_frame(RawOut, Pkt.get())) < 0)
        break;
    }
    if (Ret < 0)
      break;
    Offset += End;
  }
  ff::av_dict_free(&Opts);
  if (Ret >= 0 && HeaderDone)
    Ret = ff::av_write_trailer(RawOut);
  if (RawOut->pb)
    ff::avio_closep(&RawOut->pb);
  return Ret;
}

void BM_EngineCut(benchmark::State& State)
{
  const fs::path Out = OutDir / "engine-cut.mp4";
  RunEngineIterations(State, Out, CutArgs(Out));
}

void BM_BareCut(benchmark::State& State)
{
  const fs::path Out = OutDir / "bare-cut.mp4";
  for (auto _ : State) {
    fs::remove(Out);
    if (BareRemux({BigFile}, Out, CutStart, CutLength) < 0) {
      State.SkipWithError("bare cut failed");
      break;
    }
  }
}

void BM_EngineJoin(benchmark::State& State)
{
  const fs::path Out = OutDir / "engine-join.mp4";
  RunEngineIterations(State, Out, JoinArgs(Out));
}

void BM_BareJoin(benchmark::State& State)
{
  const fs::path Out = OutDir / "bare-join.mp4";
  for (auto _ : State) {
    fs::remove(Out);
    if (BareRemux(JoinParts, Out, 0, 0) < 0) {
      State.SkipWithError("bare join failed");
      break;
    }
  }
}

// Diagnostic only: the bare loop over the engine's join list through the
// library's concat reader, to split the join's cost between that reader and
// the engine's hand-off.
void BM_BareConcatJoin(benchmark::State& State)
{
  const fs::path Out = OutDir / "bare-concat-join.mp4";
  for (auto _ : State) {
    fs::remove(Out);
    if (BareRemux({JoinList}, Out, 0, 0, true) < 0) {
      State.SkipWithError("bare concat join failed");
      break;
    }
  }
}

// A value of /proc/self/status in kB, or -1.
int64_t StatusKB(const char* Key)
{
  std::ifstream F("/proc/self/status");
  std::string Line;
  const size_t N = std::strlen(Key);
  while (std::getline(F, Line))
    if (Line.compare(0, N, Key) == 0 && Line.size() > N && Line[N] == ':')
      return std::stoll(Line.substr(N + 1));
  return -1;
}

// The child's part: resident size before and peak after one cut.
int RssChild(const std::string& File, const std::string& Out)
{
  TFFLoader& Loader = FFLoader();
  Loader.SetLibraryPath(GetProgramFolder() + "LibAV");
  if (!Loader.LoadLibraries(EncoderLibs))
    return 2;
  LogWorker().SetLogLevel(llWarning);
  BigFile = File;
  // The engine's own set-up (libraries, log worker) counts as "before".
  {
    TRIZoraruv E;
    E.LoadLibraries(GetProgramFolder() + "LibAV");
  }
  const int64_t Before = StatusKB("VmRSS");
  std::string Error;
  if (!RunEngineTask(CutArgs(Out), Error)) {
    std::fprintf(stderr, "cut failed: %s\n", Error.c_str());
    return 3;
  }
  const int64_t Peak = StatusKB("VmHWM");
  std::printf("%" PRId64 " %" PRId64 "\n", Before, Peak);
  return 0;
}

bool MeasureRss(int64_t& Before, int64_t& Peak)
{
  const std::string Self = fs::read_symlink("/proc/self/exe").string();
  const std::string Out = (OutDir / "rss-cut.mp4").string();
  int Pipe[2];
  if (::pipe(Pipe) != 0)
    return false;
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::dup2(Pipe[1], 1);
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    ::execl(Self.c_str(), Self.c_str(), "--rss-child", BigFile.c_str(), Out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(Pipe[1]);
  std::string Text;
  char Buf[256];
  ssize_t N;
  while ((N = ::read(Pipe[0], Buf, sizeof Buf)) > 0)
    Text.append(Buf, size_t(N));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  long long B = 0, P = 0;
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || std::sscanf(Text.c_str(), "%lld %lld", &B, &P) != 2)
    return false;
  Before = B;
  Peak = P;
  return true;
}

// Writes the benchmark files unless an earlier run left them.
bool PrepareData(std::string& Error)
{
  DataDir = fs::path(GetProgramFolder()) / ".." / "bench-data";
  fs::create_directories(DataDir);
  OutDir = DataDir / "out";
  fs::create_directories(OutDir);
  // One 30-second piece, encoded once; the long file is 20 of them end to end.
  TFixtureRecipe Piece = FixtureRecipe(TFixtureKind::H264AacMp4);
  Piece.Name = "piece1080p-cbr";
  Piece.Width = 1920;
  Piece.Height = 1080;
  Piece.Seconds = 30.0;
  Piece.Gop = 50;
  // The pattern pictures compress to next to nothing: constant bit rate with
  // filler data gives the file the size of a real recording (3 Mbit/s).
  Piece.VideoOptions = {{"preset", "ultrafast"},
                        {"x264-params", "scenecut=0:nal-hrd=cbr:bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000"}};
  const fs::path PieceFile = DataDir / Piece.FileName();
  try {
    if (!fs::exists(PieceFile))
      WriteFixture(Piece, PieceFile);
  } catch (const std::exception& E) {
    Error = E.what();
    fs::remove(PieceFile);
    return false;
  }
  for (int I = 0; I < JoinCount; I++) {
    const fs::path P = DataDir / ("part-cbr" + std::to_string(I) + ".mp4");
    if (!fs::exists(P))
      fs::copy_file(PieceFile, P);
    JoinParts.push_back(P);
  }
  JoinList = DataDir / "J0000.tmp";
  {
    std::ofstream L(JoinList, std::ios::binary);
    for (const auto& P : JoinParts)
      L << "file '" << P.string() << "'\r\n";
  }
  BigFile = DataDir / "long1080p-cbr.mp4";
  if (!fs::exists(BigFile)) {
    const std::vector<fs::path> Pieces(20, PieceFile);
    if (const int Ret = BareRemux(Pieces, BigFile, 0, 0); Ret < 0) {
      fs::remove(BigFile);
      Error = "cannot write the long file: " + AVErr2Str(Ret);
      return false;
    }
  }
  return true;
}

// Processor time of every thread of the process so far.
double ProcessCpuMs()
{
  timespec T{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return T.tv_sec * 1e3 + T.tv_nsec / 1e6;
}

// One cut or join and nothing else, for a profiler or a quick comparison
// of two builds (--once cut|join|bare-cut|bare-join|bare-concat-join);
// prints its wall and processor time. 0, or 1 when it failed.
int RunOnce(const std::string& What)
{
  TFFLoader& Loader = FFLoader();
  Loader.SetLibraryPath(GetProgramFolder() + "LibAV");
  if (!Loader.LoadLibraries(EncoderLibs))
    return 1;
  LogWorker().SetLogLevel(llWarning);
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark files: %s\n", Error.c_str());
    return 1;
  }
  const fs::path Out = OutDir / ("once-" + What + ".mp4");
  fs::remove(Out);
  const auto Start = std::chrono::steady_clock::now();
  const double CpuStart = ProcessCpuMs();
  bool Ok;
  if (What == "bare-concat-join")
    Ok = BareRemux({JoinList}, Out, 0, 0, true) >= 0;
  else if (What == "bare-cut" || What == "bare-join") {
    const bool Cut = What == "bare-cut";
    Ok = BareRemux(Cut ? std::vector<fs::path>{BigFile} : JoinParts, Out, Cut ? CutStart : 0, Cut ? CutLength : 0) >= 0;
  } else
    Ok = RunEngineTask(What == "join" ? JoinArgs(Out) : CutArgs(Out), Error);
  if (!Ok) {
    std::fprintf(stderr, "%s failed: %s\n", What.c_str(), Error.c_str());
    return 1;
  }
  std::printf("%s: %.1f ms, CPU %.1f ms\n", What.c_str(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count(),
              ProcessCpuMs() - CpuStart);
  return 0;
}

} // namespace

// Where a join's time goes: the concat reader's share (its bare loop against
// the bare loop over the files) and the engine's own (the engine against the
// concat reader's loop). No target: a diagnostic beside the join's ratio.
static void PrintJoinSplit(const TMedianReporter& Reporter)
{
  const auto E = Reporter.Medians.find("BM_EngineJoin");
  const auto B = Reporter.Medians.find("BM_BareJoin");
  const auto C = Reporter.Medians.find("BM_BareConcatJoin");
  if (E == Reporter.Medians.end() || B == Reporter.Medians.end() || C == Reporter.Medians.end() || B->second <= 0 ||
      C->second <= 0)
    return;
  std::printf("join split: concat reader loop %.1f ms (CPU %.1f ms), %.3f x the bare loop; engine %.3f x the concat "
              "reader loop\n",
              C->second, Reporter.CpuMedians.at(C->first), C->second / B->second, E->second / C->second);
}

// Registered before any data is made, so that listing them is quick.
static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_EngineCut", &BM_EngineCut}, std::pair{"BM_BareCut", &BM_BareCut},
                          std::pair{"BM_EngineJoin", &BM_EngineJoin}, std::pair{"BM_BareJoin", &BM_BareJoin},
                          std::pair{"BM_BareConcatJoin", &BM_BareConcatJoin}})
    benchmark::RegisterBenchmark(Name, Fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime() // every thread's
        ->Repetitions(7)
        ->Iterations(1);
}

int main(int argc, char** argv)
{
  if (argc == 4 && std::strcmp(argv[1], "--rss-child") == 0)
    return RssChild(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0)
    return RunOnce(argv[2]);

  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;

  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark files: %s\n", Error.c_str());
    return 1;
  }
  const int64_t BigSize = GetFileSizeByName(BigFile.string());
  std::printf("files ready in %.1f s: %s (%" PRId64 " bytes, %s 200 MB), %d parts of %" PRId64 " bytes\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), BigFile.c_str(),
              BigSize, BigSize >= 200000000 ? "at least" : "below", JoinCount, GetFileSizeByName(JoinParts[0].string()));

  // jemalloc exports its control call; the C library's allocator has none.
  std::printf("allocator: %s\n", ::dlsym(RTLD_DEFAULT, "mallctl") ? "jemalloc" : "the C library's");

  RegisterBenchmarks();

  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\n");
  PrintMedianRatio(Reporter, "cut", "engine", "BM_EngineCut", "BM_BareCut", 1.35, 1, true);
  PrintMedianRatio(Reporter, "join", "engine", "BM_EngineJoin", "BM_BareJoin", 1.60, 1, true);
  PrintJoinSplit(Reporter);

  int64_t Before = 0, Peak = 0;
  if (MeasureRss(Before, Peak)) {
    const double Rise = (Peak - Before) / 1024.0;
    std::printf("cut memory: %.1f MB before, %.1f MB peak, rise %.1f MB (target <= 64): %s\n", Before / 1024.0,
                Peak / 1024.0, Rise, Rise <= 64.0 ? "met" : "MISSED");
  } else
    std::printf("cut memory: the child process failed\n");
  return 0;
}

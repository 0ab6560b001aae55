// Joins run by the join controller against their reference in one run:
// - a fast join of 10 files (1080p H.264/AAC MP4, 6 s each) through the
//   controller, against the engine's task with the same concat list started
//   by hand: the controller's own cost (target: 1.05x);
// - a re-encoding join of 3 files of different sizes (video only) through the
//   controller and the joined source, against a bare serial loop that
//   decodes each file, scales it to fit the first one's size, pads it in
//   black and encodes it with libx264 veryfast into MP4 (target: 1.10x).
// The sources are written once into the build folder's bench-data.
#include "BenchEngine.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFHolders.h"
#include "FFJoin.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "JoinJobs.h"
#include "JoinRunner.h"
#include "MediaFixture.h"
#include "MyUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace fs = std::filesystem;

namespace {

// Both are ratios of the medians, controller to reference: at 1.05, a reference of 200 ms leaves
// the controller 210 ms.
constexpr double FastTarget = 1.05;
constexpr double RecodeTarget = 1.10;

// Benchmark functions receive only their State, so the folders and rows reach them through these
// globals. PrepareData fills them and has to succeed before the benchmarks run.
fs::path DataDir;
fs::path OutDir;
fs::path WorkDir;
TMyJoinItems FastRows;
TMyJoinItems RecodeRows;

// Stands in for the window, so that a join runs without a user: it never asks to cancel, and keeps
// only the last text shown. RunJoin reads that text as the reason when a join fails.
class TQuietView : public IJoinRunView {
public:
  void ShowProgressPanel() override {}
  void HideProgressPanel() override {}
  void UpdateProgress(int, const std::string&, const std::string&, const std::string&) override {}
  void ShowCompletion(const std::string& Text) override { Result = Text; }
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool) override {}
  bool AskCancel() override { return false; }
  void ShowError(const std::string& Text) override { Result = Text; }
  void ShowWarning(const std::string& Text) override { Result = Text; }
  void ShowInFolder(const std::string&, const std::string&) override {}
  void ShowInfo(const std::string& Text) override { Result = Text; }
  std::string Result;
};

// Empties the output folder, so that each run starts without the file of the run before. The list
// file lies in WorkDir and is not touched.
void ClearOutputs()
{
  for (const auto& E : fs::directory_iterator(OutDir))
    fs::remove(E.path());
}

// One join through the controller with every field automatic; false with
// Error.
bool RunJoin(const TMyJoinItems& Rows, std::string& Error)
{
  // The engine, joiner, view and runner are made anew for each join, so loading the libraries
  // counts in the controller's time.
  TRIZoraruv E;
  if (!E.LoadLibraries(GetProgramFolder() + "LibAV")) {
    Error = E.LastErrMsg;
    return false;
  }
  TVUZireze Joiner;
  TQuietView View;
  // Declared after the three objects it is given, so it is destroyed before them.
  TJoinRunner Runner(E, Joiner, View);
  Runner.SetListDuration(JoinListDuration(Rows));
  TJoinPlaces Places;
  Places.OutputFolder = OutDir.string();
  Places.WorkFolder = WorkDir.string() + "/";
  // Answers the join dialog at once in place of a user. The output name is the same in every run,
  // which is why the callers clear the folder first.
  auto Dialog = [](const TMyJoinItem&, TJoinDialogAnswer& A) {
    A.OutputName = "joined.mp4";
    A.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
    return true;
  };
  if (!Runner.BtnJoinClick(Rows, Dialog, Places)) {
    Error = "the join did not start: " + View.Result;
    return false;
  }
  // A join that fails may stop without reaching Completed, so the wait also ends once the runner
  // is no longer busy. The check below tells the two endings apart.
  WaitWithPumping([&] { return Runner.State() == TJoinRunner::TState::Completed || !Runner.Busy(); });
  if (Runner.State() != TJoinRunner::TState::Completed || Runner.ErrorCount() > 0) {
    Error = View.Result;
    return false;
  }
  Runner.CancelClick(); // "Ok"
  return true;
}

void BM_ControllerFastJoin(benchmark::State& State)
{
  for (auto _ : State) {
    // Deleting the previous output is no part of a join, so the clock stands still meanwhile.
    State.PauseTiming();
    ClearOutputs();
    State.ResumeTiming();
    std::string Error;
    if (!RunJoin(FastRows, Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
  }
}

// The same list and command, written and run by hand.
void BM_HandFastJoin(benchmark::State& State)
{
  for (auto _ : State) {
    State.PauseTiming();
    ClearOutputs();
    State.ResumeTiming();
    std::string Error, BadName;
    const std::string List = (WorkDir / JoinListFileName).string();
    // The engine task starts only if the list was written. Either step leaves its reason in Error.
    const bool Ok = WriteListFile(List, JoinListText(FastRows, BadName), Error) &&
                    RunEngineTask(FastJoinCommand(List, (OutDir / "joined.mp4").string()), Error);
    // Removed before the result is looked at, so a failed run leaves no list behind either.
    fs::remove(List);
    if (!Ok) {
      State.SkipWithError(("hand-run join failed: " + Error).c_str());
      break;
    }
  }
}

// The call is the same as for the fast join, down to the dialog's answers; only the rows differ.
void BM_ControllerRecodeJoin(benchmark::State& State)
{
  for (auto _ : State) {
    State.PauseTiming();
    ClearOutputs();
    State.ResumeTiming();
    std::string Error;
    if (!RunJoin(RecodeRows, Error)) {
      State.SkipWithError(Error.c_str());
      break;
    }
  }
}

// The bare serial loop: every file decoded in turn, each picture scaled to
// fit the first file's size, centred on black, encoded and muxed.
class TBareJoin {
public:
  // Returns a negative FFmpeg error or the result of writing the trailer. The encoder is opened
  // once, before any file, and takes the pictures of all files in list order. An object serves one
  // run, as NextPts is not set back.
  int Run(const std::vector<std::string>& Files, int Width, int Height, const fs::path& Out)
  {
    W = Width;
    H = Height;
    AVFormatContext* RawOut = nullptr;
    int Ret = ff::avformat_alloc_output_context2(&RawOut, nullptr, nullptr, Out.c_str());
    if (Ret < 0)
      return Ret;
    Oc.reset(RawOut);
    if ((Ret = OpenEncoder()) < 0)
      return Ret;
    for (const std::string& F : Files)
      if ((Ret = DecodeFile(F)) < 0)
        return Ret;
    // A null frame drains the pictures that the encoder still holds back. This has to come before
    // the trailer, or the end of the last file would be missing.
    if ((Ret = Encode(nullptr)) < 0)
      return Ret;
    Ret = ff::av_write_trailer(Oc.get());
    ff::avio_closep(&Oc->pb);
    return Ret;
  }

private:
  // Each file gets its own decoder and scaler, since sizes may differ, while the encoder and the
  // output stay the same throughout.
  int DecodeFile(const std::string& File)
  {
    AVFormatContext* Raw = nullptr;
    int Ret = ff::avformat_open_input(&Raw, File.c_str(), nullptr, nullptr);
    if (Ret < 0)
      return Ret;
    // Owns the input from here on, so every return below closes it.
    TInputContext Ic(Raw);
    if ((Ret = ff::avformat_find_stream_info(Raw, nullptr)) < 0)
      return Ret;
    const int Vi = ff::av_find_best_stream(Raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (Vi < 0)
      return Vi;
    const AVStream* St = Raw->streams[Vi];
    const AVCodec* Codec = ff::avcodec_find_decoder(St->codecpar->codec_id);
    TCodecContext Dec(ff::avcodec_alloc_context3(Codec));
    if (!Dec)
      return AVERROR(ENOMEM);
    if ((Ret = ff::avcodec_parameters_to_context(Dec.get(), St->codecpar)) < 0)
      return Ret;
    Dec->pkt_timebase = St->time_base;
    AVDictionary* Opts = nullptr;
    ff::av_dict_set(&Opts, "threads", "auto", 0);
    Ret = ff::avcodec_open2(Dec.get(), Codec, &Opts);
    ff::av_dict_free(&Opts);
    if (Ret < 0)
      return Ret;
    // The fitted size, even, centred.
    const double Ratio = std::min(double(W) / St->codecpar->width, double(H) / St->codecpar->height);
    // Halving, rounding and doubling keeps the size even, as 4:2:0 chroma needs. For 640x480 in
    // 1280x720 the ratio is min(2, 1.5) = 1.5, which gives 960x720.
    const int SW = std::min(W, 2 * int(std::lround(St->codecpar->width * Ratio / 2)));
    const int SH = std::min(H, 2 * int(std::lround(St->codecpar->height * Ratio / 2)));
    // Clearing the lowest bit keeps the offset even, so that X / 2 and Y / 2 hit the matching
    // chroma sample. A 960 wide picture in 1280 starts at column 160, in chroma at 80.
    X = ((W - SW) / 2) & ~1;
    Y = ((H - SH) / 2) & ~1;
    Sws.reset(ff::sws_getContext(St->codecpar->width, St->codecpar->height, AVPixelFormat(St->codecpar->format), SW,
                                 SH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!Sws)
      return AVERROR(EINVAL);
    TPacketPtr Pkt(ff::av_packet_alloc());
    TFramePtr Frame(ff::av_frame_alloc());
    while ((Ret = ff::av_read_frame(Raw, Pkt.get())) >= 0) {
      // Packets of other streams are dropped. Ret then still holds the successful read, so the
      // check below lets the loop go on.
      if (Pkt->stream_index == Vi)
        Ret = Decode(Dec.get(), Pkt.get(), Frame.get());
      ff::av_packet_unref(Pkt.get());
      if (Ret < 0)
        return Ret;
    }
    // A null packet brings out the pictures the decoder still holds. They must be encoded before
    // the next file's, or the order would break.
    return Decode(Dec.get(), nullptr, Frame.get());
  }

  // Sends one packet, or null to drain, and encodes every picture that is ready. Because the loop
  // empties the decoder each time, the next send finds room.
  int Decode(AVCodecContext* Dec, const AVPacket* Pkt, AVFrame* Frame)
  {
    int Ret = ff::avcodec_send_packet(Dec, Pkt);
    if (Ret < 0)
      return Ret;
    while ((Ret = ff::avcodec_receive_frame(Dec, Frame)) >= 0) {
      Ret = ScaleAndEncode(Frame);
      ff::av_frame_unref(Frame);
      if (Ret < 0)
        return Ret;
    }
    // EAGAIN (more input needed) and EOF (fully drained) are the normal ends of the loop and count
    // as success.
    return Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF ? 0 : Ret;
  }

  int ScaleAndEncode(const AVFrame* In)
  {
    // A new frame for each picture: the encoder may keep a reference to an earlier one, whose
    // buffer must not be painted over.
    TFramePtr Out(ff::av_frame_alloc());
    Out->format = AV_PIX_FMT_YUV420P;
    Out->width = W;
    Out->height = H;
    int Ret = ff::av_frame_get_buffer(Out.get(), 0);
    if (Ret < 0)
      return Ret;
    // Paints the whole frame black first, 16 in luma and 128 in chroma; the picture then covers
    // its middle. It goes row by row because linesize can be larger than the visible width.
    for (int P = 0; P < 3; ++P) {
      const int Rows = P == 0 ? H : H / 2;
      const int Cols = P == 0 ? W : W / 2;
      for (int R = 0; R < Rows; ++R)
        std::memset(Out->data[P] + ptrdiff_t(R) * Out->linesize[P], P == 0 ? 16 : 128, size_t(Cols));
    }
    // The scaler writes straight into the frame at the offset, so no second copy is needed for the
    // padding.
    uint8_t* Dst[4] = {Out->data[0] + ptrdiff_t(Y) * Out->linesize[0] + X,
                       Out->data[1] + ptrdiff_t(Y / 2) * Out->linesize[1] + X / 2,
                       Out->data[2] + ptrdiff_t(Y / 2) * Out->linesize[2] + X / 2, nullptr};
    ff::sws_scale(Sws.get(), In->data, In->linesize, 0, In->height, Dst, Out->linesize);
    // The count runs on across files and ignores their own timestamps, so the joined timeline has
    // no gaps. After 200 pictures (0 to 199), the next file starts at 200, which is 8 s at 25 per
    // second.
    Out->pts = NextPts++;
    return Encode(Out.get());
  }

  int OpenEncoder()
  {
    const AVCodec* Codec = ff::avcodec_find_encoder_by_name("libx264");
    if (!Codec)
      return AVERROR_ENCODER_NOT_FOUND;
    Enc.reset(ff::avcodec_alloc_context3(Codec));
    if (!Enc)
      return AVERROR(ENOMEM);
    Enc->width = W;
    Enc->height = H;
    Enc->pix_fmt = AV_PIX_FMT_YUV420P;
    Enc->sample_aspect_ratio = {1, 1};
    Enc->time_base = {1, 25};
    Enc->framerate = {25, 1};
    // Has to be set before the encoder is opened: MP4 stores the parameter sets in its header,
    // taken from the codec parameters copied below.
    if (Oc->oformat->flags & AVFMT_GLOBALHEADER)
      Enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* Opts = nullptr;
    ff::av_dict_set(&Opts, "preset", "veryfast", 0);
    ff::av_dict_set(&Opts, "threads", "0", 0);
    int Ret = ff::avcodec_open2(Enc.get(), Codec, &Opts);
    ff::av_dict_free(&Opts);
    if (Ret < 0)
      return Ret;
    Ost = ff::avformat_new_stream(Oc.get(), nullptr);
    if (!Ost)
      return AVERROR(ENOMEM);
    if ((Ret = ff::avcodec_parameters_from_context(Ost->codecpar, Enc.get())) < 0)
      return Ret;
    // Only a wish: writing the header may choose another time base, so Encode reads the stream's
    // value again for each packet.
    Ost->time_base = Enc->time_base;
    Ost->avg_frame_rate = Enc->framerate;
    if ((Ret = ff::avio_open(&Oc->pb, Oc->url, AVIO_FLAG_WRITE)) < 0)
      return Ret;
    return ff::avformat_write_header(Oc.get(), nullptr);
  }

  int Encode(const AVFrame* Frame)
  {
    int Ret = ff::avcodec_send_frame(Enc.get(), Frame);
    if (Ret < 0)
      return Ret;
    TPacketPtr Pkt(ff::av_packet_alloc());
    while ((Ret = ff::avcodec_receive_packet(Enc.get(), Pkt.get())) >= 0) {
      // From the encoder's 1/25 s to the stream's units: with a stream time base of 1/12800, pts 3
      // becomes 1536.
      ff::av_packet_rescale_ts(Pkt.get(), Enc->time_base, Ost->time_base);
      Pkt->stream_index = Ost->index;
      // Takes over the packet's data and leaves the packet blank, ready for the next receive
      // without an unref.
      if ((Ret = ff::av_interleaved_write_frame(Oc.get(), Pkt.get())) < 0)
        return Ret;
    }
    return Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF ? 0 : Ret;
  }

  // W and H hold for the whole run; X and Y are set again for each file.
  int W = 0, H = 0, X = 0, Y = 0;
  int64_t NextPts = 0;
  TOutputContext Oc;
  TCodecContext Enc;
  TSwsContextPtr Sws;
  // Belongs to Oc, which frees it.
  AVStream* Ost = nullptr;
};

void BM_BareRecodeJoin(benchmark::State& State)
{
  std::vector<std::string> Files;
  for (const auto& R : RecodeRows)
    Files.push_back(R.FileName);
  for (auto _ : State) {
    State.PauseTiming();
    ClearOutputs();
    State.ResumeTiming();
    // A fresh object per run starts with a new encoder and timestamps at 0. The first row gives
    // the output size.
    if (const int Ret = TBareJoin().Run(Files, RecodeRows[0].Width, RecodeRows[0].Height, OutDir / "bare.mp4");
        Ret < 0) {
      State.SkipWithError(("bare join failed: " + AVErr2Str(Ret)).c_str());
      break;
    }
  }
}

// Writes the fixture only if no file of that name exists; an existing one is used without a look
// at its content. After changing a recipe, make sure the old file is not picked up.
bool WriteOnce(const TFixtureRecipe& R, fs::path& File, std::string& Error)
{
  File = DataDir / R.FileName();
  try {
    if (!fs::exists(File))
      WriteFixture(R, File);
  } catch (const std::exception& E) {
    Error = E.what();
    // A half-written file would pass for a finished one in the next run.
    fs::remove(File);
    return false;
  }
  return true;
}

bool ProbeRows(const std::vector<fs::path>& Files, TMyJoinItems& Rows, std::string& Error)
{
  std::vector<std::string> Names;
  for (const auto& F : Files)
    Names.push_back(F.string());
  TZAVidivir D;
  // Anything but one row per name counts as a failure, so the benchmarks never run on a shortened
  // list.
  if (AddJoinRows(Rows, Names, D) != int(Names.size())) {
    Error = "a source does not open";
    return false;
  }
  return true;
}

bool PrepareData(std::string& Error)
{
  DataDir = fs::path(GetProgramFolder()) / ".." / "bench-data";
  OutDir = DataDir / "join-out";
  WorkDir = DataDir / "join-work";
  fs::create_directories(OutDir);
  fs::create_directories(WorkDir);
  RegisterFFJoinFormat();

  TFixtureRecipe Piece = FixtureRecipe(TFixtureKind::H264AacMp4);
  Piece.Name = "join-piece1080p";
  Piece.Width = 1920;
  Piece.Height = 1080;
  Piece.Seconds = 6.0;
  Piece.Gop = 50;
  // A constant 3000 kbit/s gives the clips a realistic size in spite of the fast preset: about
  // 2.25 MB of video for 6 s.
  Piece.VideoOptions = {{"preset", "ultrafast"},
                        {"x264-params", "scenecut=0:nal-hrd=cbr:bitrate=3000:vbv-maxrate=3000:vbv-bufsize=3000"}};
  fs::path PieceFile;
  if (!WriteOnce(Piece, PieceFile, Error))
    return false;
  // Ten copies under their own names, as a user's ten clips.
  std::vector<fs::path> Pieces;
  for (int I = 0; I < 10; ++I) {
    const fs::path F = DataDir / ("join-clip" + std::to_string(I) + ".mp4");
    if (!fs::exists(F))
      fs::copy_file(PieceFile, F);
    Pieces.push_back(F);
  }
  if (!ProbeRows(Pieces, FastRows, Error))
    return false;
  // Without this check the fast benchmark could end up timing something other than a copy.
  if (!CanJoinByCopy(FastRows)) {
    Error = "the ten clips do not join by copy";
    return false;
  }

  std::vector<fs::path> Mixed;
  // The order matters: the first entry's 1280x720 becomes the output size. The 640x480 clip then
  // gets black bars at the sides, while 960x540 fills the frame.
  for (auto [Name, W, H] : {std::tuple{"join-mixed720p", 1280, 720}, std::tuple{"join-mixed480p", 640, 480},
                            std::tuple{"join-mixed540p", 960, 540}}) {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = Name;
    R.Width = W;
    R.Height = H;
    R.Seconds = 8.0;
    R.Gop = 50;
    R.AudioEncoder.clear(); // both sides then encode the same: pictures only
    R.VideoOptions = {{"preset", "veryfast"}};
    fs::path F;
    if (!WriteOnce(R, F, Error))
      return false;
    Mixed.push_back(F);
  }
  return ProbeRows(Mixed, RecodeRows, Error);
}

} // namespace

// One iteration per repetition makes each sample a single join. Real time is measured because much
// of the work runs on other threads, which the main thread's CPU time would miss.
static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_ControllerFastJoin", &BM_ControllerFastJoin},
                          std::pair{"BM_HandFastJoin", &BM_HandFastJoin}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->Iterations(1);
  for (auto [Name, Fn] : {std::pair{"BM_ControllerRecodeJoin", &BM_ControllerRecodeJoin},
                          std::pair{"BM_BareRecodeJoin", &BM_BareRecodeJoin}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->Iterations(1);
}

int main(int argc, char** argv)
{
  // Zero or more is an exit code to leave with; a negative value means go on and run.
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;

  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark sources: %s\n", Error.c_str());
    return 1;
  }
  std::printf("sources ready in %.1f s: 10 clips of 6 s at 1920x1080; 3 clips of 8 s at 1280x720, 640x480, 960x540\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());

  RegisterBenchmarks();
  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  // The benchmarks clear the folder before a run, not after it, so the last output is still there.
  ClearOutputs();

  std::printf("\n");
  PrintMedianRatio(Reporter, "fast join of 10 files", "controller", "BM_ControllerFastJoin", "BM_HandFastJoin",
                   FastTarget);
  PrintMedianRatio(Reporter, "re-encoding join of 3 files", "controller", "BM_ControllerRecodeJoin",
                   "BM_BareRecodeJoin", RecodeTarget);
  return 0;
}

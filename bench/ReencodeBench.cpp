// The program's re-encoding cut through the engine against a bare serial loop
// doing the same work (target: at most 1.0x, since the engine's stages run in
// parallel): seek, decode, drop what lies before the start, encode with
// libx264 veryfast, mux into MP4. Both leave the sound out (-an), and both let
// the libraries choose their thread counts (-threads 0, decoder threads auto).
// Repetitions of the two run interleaved in random order.
// The source (1280x720, 30 s, 25 fps, H.264 with B-frames and AAC) is written
// once into the build folder's bench-data and reused by later runs.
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

#include <benchmark/benchmark.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace fs = std::filesystem;

namespace {

// With a key frame every 2 s the seek lands at 10 s, so at 25 fps ten pictures are decoded only to
// be dropped. The cut ends at 25.4 s, inside the 30 s source.
constexpr double CutStart = 10.4; // between two key frames (every 2 s)
constexpr double CutLength = 15.0;
constexpr double Target = 1.0;

// Both paths are empty until PrepareData() fills them, so it must succeed before a benchmark runs.
fs::path Source;
fs::path OutDir;

// Buf serves twice: the first text is copied into S before the second snprintf overwrites it.
std::string CutArgs(const fs::path& Out)
{
  char Buf[96];
  std::snprintf(Buf, sizeof Buf, "-hwaccel auto -accurate_seek -ss %g -i ", CutStart);
  std::string S = Buf + QuoteArg(Source.string()) + " -an -preset veryfast -threads 0 -t ";
  std::snprintf(Buf, sizeof Buf, "%g", CutLength);
  return S + Buf + " " + QuoteArg(Out.string());
}

// The bare serial loop. The decoded pictures already have the encoder's
// pixel format, so, like the task's graph, it scales nothing.
class TBareCut {
public:
  // Good for one cut per object, since Encode() opens the encoder only while Enc is empty. Returns
  // 0 or a negative libav error.
  int Run(const fs::path& Out)
  {
    int Ret = OpenInput();
    if (Ret < 0)
      return Ret;
    AVFormatContext* RawOut = nullptr;
    if ((Ret = ff::avformat_alloc_output_context2(&RawOut, nullptr, nullptr, Out.c_str())) < 0)
      return Ret;
    Oc.reset(RawOut);
    // Stream -1 makes the seek count in AV_TIME_BASE units, here 10400000. The upper bound equals
    // the target, so the seek cannot land past the start and miss pictures the cut needs.
    const int64_t Seek = int64_t(CutStart * AV_TIME_BASE);
    if ((Ret = ff::avformat_seek_file(Ic.get(), -1, INT64_MIN, Seek, Seek, 0)) < 0)
      return Ret;
    TPacketPtr Pkt(ff::av_packet_alloc());
    TFramePtr Frame(ff::av_frame_alloc());
    bool Done = false;
    while (!Done && (Ret = ff::av_read_frame(Ic.get(), Pkt.get())) >= 0) {
      if (Pkt->stream_index == VideoIndex)
        Ret = Decode(Pkt.get(), Frame.get(), Done);
      // Released before Ret is checked, and for packets of other streams too, so the one packet
      // can be reused for each read.
      ff::av_packet_unref(Pkt.get());
      if (Ret < 0)
        return Ret;
    }
    // A null packet drains the pictures the decoder still holds. Once Done is set those all lie
    // past the end, so the drain is skipped.
    if (!Done && (Ret = Decode(nullptr, Frame.get(), Done)) < 0)
      return Ret;
    // No picture fell inside the cut, so there is no encoder to drain and no header for a trailer
    // to complete.
    if (!Enc)
      return AVERROR_INVALIDDATA;
    // libx264 holds pictures back for lookahead and B-frames; the null frame brings them out
    // before the trailer is written.
    if ((Ret = Encode(nullptr)) < 0)
      return Ret;
    Ret = ff::av_write_trailer(Oc.get());
    ff::avio_closep(&Oc->pb);
    return Ret;
  }

private:
  int OpenInput()
  {
    AVFormatContext* Raw = nullptr;
    int Ret = ff::avformat_open_input(&Raw, Source.c_str(), nullptr, nullptr);
    if (Ret < 0)
      return Ret;
    Ic.reset(Raw);
    if ((Ret = ff::avformat_find_stream_info(Raw, nullptr)) < 0)
      return Ret;
    VideoIndex = ff::av_find_best_stream(Raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (VideoIndex < 0)
      return VideoIndex;
    const AVStream* St = Raw->streams[VideoIndex];
    const AVCodec* Codec = ff::avcodec_find_decoder(St->codecpar->codec_id);
    Dec.reset(ff::avcodec_alloc_context3(Codec));
    if (!Dec)
      return AVERROR(ENOMEM);
    if ((Ret = ff::avcodec_parameters_to_context(Dec.get(), St->codecpar)) < 0)
      return Ret;
    Dec->pkt_timebase = St->time_base;
    AVDictionary* Opts = nullptr;
    ff::av_dict_set(&Opts, "threads", "auto", 0);
    Ret = ff::avcodec_open2(Dec.get(), Codec, &Opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not the call succeeded.
    ff::av_dict_free(&Opts);
    return Ret;
  }

  // Takes out every picture that is ready after each packet, so the decoder has room for the next
  // one. Done is only ever set here, never cleared.
  int Decode(const AVPacket* Pkt, AVFrame* Frame, bool& Done)
  {
    int Ret = ff::avcodec_send_packet(Dec.get(), Pkt);
    if (Ret < 0)
      return Ret;
    const AVRational Tb = Ic->streams[VideoIndex]->time_base;
    while ((Ret = ff::avcodec_receive_frame(Dec.get(), Frame)) >= 0) {
      // Microseconds from the start of the cut. With a start_time of 0, a picture at 10.0 s gives
      // -400000 and is dropped, one at 10.4 s gives 0 and is the first kept, and one at 25.4 s
      // gives 15000000 and ends the cut.
      const int64_t Us = ff::av_rescale_q(Frame->best_effort_timestamp, Tb, AV_TIME_BASE_Q) -
                         (Ic->start_time == AV_NOPTS_VALUE ? 0 : Ic->start_time) - int64_t(CutStart * AV_TIME_BASE);
      if (Us >= int64_t(CutLength * AV_TIME_BASE))
        Done = true;
      if (Us >= 0 && !Done) {
        // Back to the stream's time base, which OpenEncoder() also gives the encoder; the output
        // thus starts at 0.
        Frame->pts = ff::av_rescale_q(Us, AV_TIME_BASE_Q, Tb);
        Frame->pict_type = AV_PICTURE_TYPE_NONE; // the encoder chooses, as in the task
        Ret = Encode(Frame);
      }
      ff::av_frame_unref(Frame);
      if (Ret < 0)
        return Ret;
    }
    // EAGAIN asks for more input and EOF ends a drain; neither is a failure.
    return Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF ? 0 : Ret;
  }

  // Called with the first kept picture, which supplies the size and pixel format. The encoder must
  // be open before its parameters are copied to the stream, and the header comes last because it
  // needs them.
  int OpenEncoder(const AVFrame* Frame)
  {
    const AVCodec* Codec = ff::avcodec_find_encoder_by_name("libx264");
    if (!Codec)
      return AVERROR_ENCODER_NOT_FOUND;
    Enc.reset(ff::avcodec_alloc_context3(Codec));
    if (!Enc)
      return AVERROR(ENOMEM);
    const AVStream* Ist = Ic->streams[VideoIndex];
    Enc->width = Frame->width;
    Enc->height = Frame->height;
    Enc->pix_fmt = AVPixelFormat(Frame->format);
    Enc->sample_aspect_ratio = Frame->sample_aspect_ratio;
    Enc->time_base = Ist->time_base;
    Enc->framerate = Ist->avg_frame_rate;
    // MP4 keeps the H.264 parameter sets in its header, so the encoder must be told before it
    // opens to put them in extradata.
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
    // Only a request: the muxer may pick another time base while writing the header, which is why
    // Encode() rescales each packet.
    Ost->time_base = Ist->time_base;
    Ost->avg_frame_rate = Enc->framerate;
    if ((Ret = ff::avio_open(&Oc->pb, Oc->url, AVIO_FLAG_WRITE)) < 0)
      return Ret;
    return ff::avformat_write_header(Oc.get(), nullptr);
  }

  int Encode(const AVFrame* Frame)
  {
    int Ret = 0;
    if (Frame && !Enc && (Ret = OpenEncoder(Frame)) < 0)
      return Ret;
    if ((Ret = ff::avcodec_send_frame(Enc.get(), Frame)) < 0)
      return Ret;
    TPacketPtr Pkt(ff::av_packet_alloc());
    while ((Ret = ff::avcodec_receive_packet(Enc.get(), Pkt.get())) >= 0) {
      ff::av_packet_rescale_ts(Pkt.get(), Enc->time_base, Ost->time_base);
      Pkt->stream_index = Ost->index;
      // The call takes over the packet's data and leaves Pkt blank, ready for the next receive.
      if ((Ret = ff::av_interleaved_write_frame(Oc.get(), Pkt.get())) < 0)
        return Ret;
    }
    return Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF ? 0 : Ret;
  }

  TInputContext Ic;
  TOutputContext Oc;
  TCodecContext Dec, Enc;
  // Belongs to Oc and is freed with it.
  AVStream* Ost = nullptr;
  int VideoIndex = -1;
};

void BM_EngineReencode(benchmark::State& State)
{
  const fs::path Out = OutDir / "engine-reencode.mp4";
  RunEngineIterations(State, Out, CutArgs(Out));
}

void BM_BareReencode(benchmark::State& State)
{
  const fs::path Out = OutDir / "bare-reencode.mp4";
  for (auto _ : State) {
    fs::remove(Out);
    // A fresh object each time, destroyed within this statement, so opening and closing the codecs
    // is part of the measured time.
    if (const int Ret = TBareCut().Run(Out); Ret < 0) {
      State.SkipWithError(("bare re-encode failed: " + AVErr2Str(Ret)).c_str());
      break;
    }
  }
}

// Writes the source unless an earlier run left it.
bool PrepareData(std::string& Error)
{
  const fs::path DataDir = fs::path(GetProgramFolder()) / ".." / "bench-data";
  OutDir = DataDir / "out";
  fs::create_directories(OutDir);
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "reencode720p";
  R.Width = 1280;
  R.Height = 720;
  R.Seconds = 30.0;
  // 50 pictures at 25 fps make the 2 s key frame spacing CutStart relies on; scenecut=0 keeps x264
  // from adding others.
  R.Gop = 50;
  R.VideoOptions = {{"preset", "veryfast"}, {"x264-params", "scenecut=0"}};
  Source = DataDir / R.FileName();
  try {
    if (!fs::exists(Source))
      WriteFixture(R, Source);
  } catch (const std::exception& E) {
    Error = E.what();
    // A partly written file would pass the exists() test in the next run and be taken as the
    // source.
    fs::remove(Source);
    return false;
  }
  return true;
}

} // namespace

// Registered before any data is made, so that listing them is quick.
static void RegisterBenchmarks()
{
  // Each repetition is one whole cut. Real time is used because much of the work runs on other
  // threads.
  for (auto [Name, Fn] :
       {std::pair{"BM_EngineReencode", &BM_EngineReencode}, std::pair{"BM_BareReencode", &BM_BareReencode}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->Iterations(1);
}

int main(int argc, char** argv)
{
  // A negative result means carry on; anything else is the exit code.
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;

  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  if (!PrepareData(Error)) {
    std::fprintf(stderr, "cannot write the benchmark source: %s\n", Error.c_str());
    return 1;
  }
  std::printf("source ready in %.1f s: %s (%" PRId64 " bytes); cut %g s from %g s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), Source.c_str(),
              GetFileSizeByName(Source.string()), CutLength, CutStart);

  RegisterBenchmarks();
  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\n");
  PrintMedianRatio(Reporter, "re-encoding cut", "engine", "BM_EngineReencode", "BM_BareReencode", Target);
  // The exit code does not depend on whether the target was met.
  return 0;
}

// The preparation of one exact segment over many key frames where the
// decoder does not start afresh: a 720p H.264 MPEG-TS at about 19 Mb/s from
// x264's open groups (a recovery point every second, no IDR picture after
// the first), one segment from 0.5 s to the end. The probes (FindRowKeyFrames)
// read every key frame of the segment to find where a copy could follow a
// head, and find none. The reference: a bare loop that, in one open file,
// seeks to each of the same key frames, reads its packets and decodes its
// first picture. The medians and their ratio are printed at the end
// (target: the preparation within 1.50x).
#include "BenchBareVideo.h"
#include "BenchFixture.h"
#include "BenchListing.h"
#include "BenchReport.h"
#include "CutJobs.h"
#include "CutProbes.h"
#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "MediaFixture.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int Fps = 25;
constexpr int64_t SecondUs = 1000000;
constexpr int Seconds = 60;

std::string BenchFile;
std::vector<int64_t> KeyFrames; // the segment's key frames, on the cutter's timeline
TCutRow Segment;

// The bare loop: one single-threaded decoder on one open input.
class TBareDecoder : public TBareVideoInput {
public:
  // Seeks to the key frame at Time (cutter's timeline), reads up to its
  // packet and decodes the first picture from there. A file without an
  // index lands near the time, before or after the key frame's packet: the
  // seek goes back further until the packet is read.
  bool SeekAndDecodeFirst(int64_t Time)
  {
    const int64_t Start = FStream->start_time == AV_NOPTS_VALUE ? 0 : FStream->start_time;
    const int64_t Key = Start + ff::av_rescale_q(Time, AVRational{1, 1000000}, FStream->time_base);
    for (int64_t Back = SecondUs / 10; Back <= 8 * SecondUs; Back *= 2) {
      const int64_t At = Key - ff::av_rescale_q(Back, AVRational{1, 1000000}, FStream->time_base);
      if (ff::avformat_seek_file(FInput.get(), FIndex, INT64_MIN, At, At, 0) < 0)
        return false;
      const int Ret = DecodeFromKey(Key);
      if (Ret >= 0)
        return Ret > 0;
    }
    return false;
  }

private:
  // 1: the first picture from the key frame's packet decoded; 0: failed;
  // -1: the key frame's packet was not read (the seek landed after it).
  int DecodeFromKey(int64_t Key)
  {
    ff::avcodec_flush_buffers(FCodec.get());
    bool Found = false, Flushed = false;
    for (;;) {
      int Ret = ff::avcodec_receive_frame(FCodec.get(), FFrame.get());
      if (Ret >= 0) {
        ff::av_frame_unref(FFrame.get());
        return 1;
      }
      // The pictures stored after a recovery point that refer to the group
      // before it fail to decode: the decoder goes on.
      if (Flushed || (Ret != AVERROR(EAGAIN) && Ret != AVERROR_INVALIDDATA))
        return 0;
      Ret = ff::av_read_frame(FInput.get(), FPacket.get());
      if (Ret < 0) {
        if (!Found)
          return -1;
        Flushed = true;
        ff::avcodec_send_packet(FCodec.get(), nullptr);
        continue;
      }
      if (FPacket->stream_index == FIndex && !Found && (FPacket->flags & AV_PKT_FLAG_KEY) && FPacket->pts >= Key - 1) {
        if (FPacket->pts > Key + 1) {
          ff::av_packet_unref(FPacket.get());
          return -1;
        }
        Found = true;
      }
      if (FPacket->stream_index == FIndex && Found)
        ff::avcodec_send_packet(FCodec.get(), FPacket.get());
      ff::av_packet_unref(FPacket.get());
    }
  }

};

void BM_PrepareExactSegment(benchmark::State& State)
{
  TZAVidivir D;
  if (!D.LoadFile(BenchFile)) {
    State.SkipWithError(D.LastErrMsg().c_str());
    return;
  }
  for (auto _ : State) {
    std::vector<TCutRow> Rows{Segment};
    FindRowKeyFrames(D, cmSmart, Rows);
    // No key frame of the segment starts afresh: the head takes it whole.
    if (!Rows[0].NoKeyFrameToEnd || Rows[0].KeyFrame != UnknownTime) {
      State.SkipWithError("the probes found a key frame to copy from");
      return;
    }
  }
}

void BM_BareSeekAndDecodeEachKeyFrame(benchmark::State& State)
{
  TBareDecoder B;
  if (!B.Open(BenchFile)) {
    State.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : State)
    for (const int64_t Key : KeyFrames)
      if (!B.SeekAndDecodeFirst(Key)) {
        State.SkipWithError("seek and decode failed");
        return;
      }
}

} // namespace

// Registered before any data is made, so that listing them is quick.
static void RegisterBenchmarks()
{
  for (auto [Name, Fn] : {std::pair{"BM_PrepareExactSegment", &BM_PrepareExactSegment},
                          std::pair{"BM_BareSeekAndDecodeEachKeyFrame", &BM_BareSeekAndDecodeEachKeyFrame}})
    benchmark::RegisterBenchmark(Name, Fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->Iterations(1);
}

int main(int argc, char** argv)
{
  if (const int Exit = StartBenchmarks(argc, argv, RegisterBenchmarks, true); Exit >= 0)
    return Exit;

  TTempDir Dir;
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacTsOpenGop);
  Recipe.Name = "recovery720p";
  Recipe.Width = 1280;
  Recipe.Height = 720;
  Recipe.Seconds = Seconds;
  Recipe.FrameRate = AVRational{Fps, 1};
  Recipe.Gop = Fps;
  // A broadcast's rate: constant, filled up where the pictures need less.
  Recipe.VideoOptions = {{"preset", "ultrafast"},
                         {"b", "19M"},
                         {"maxrate", "19M"},
                         {"bufsize", "19M"},
                         {"x264-params", "scenecut=0:open-gop=1:nal-hrd=cbr:force-cfr=1"}};
  BenchFile = WriteBenchFile(Recipe, Dir.Path());
  if (BenchFile.empty())
    return 1;
  Segment.Start = SecondUs / 2;
  Segment.End = Seconds * SecondUs;
  for (int S = 1; S < Seconds; ++S)
    KeyFrames.push_back(S * SecondUs);
  {
    // The file is as meant: its key frames from 1 s on are no fresh starts.
    TZAVidivir D;
    if (!D.LoadFile(BenchFile) || KeyFrameStartsAfresh(D, KeyFrames.front()) ||
        KeyFrameStartsAfresh(D, KeyFrames.back())) {
      std::fprintf(stderr, "the benchmark file's key frames are not recovery points\n");
      return 1;
    }
  }
  std::printf("one exact segment from %.1f s to %.0f s over %zu recovery-point key frames\n", Segment.Start / 1e6,
              Segment.End / 1e6, KeyFrames.size());

  RegisterBenchmarks();

  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  std::printf("\n");
  PrintMedianRatio(Reporter, "preparation of one exact segment", "probes", "BM_PrepareExactSegment",
                   "BM_BareSeekAndDecodeEachKeyFrame", 1.50);
  return 0;
}

#include "CutProbes.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "FFUtils.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace {

bool KnownTime(int64_t T) { return T != UnknownTime && T != AV_NOPTS_VALUE; }

bool StopGiven(const TProbeStop* Stop) { return Stop && Stop->Stopped(); }

int StopRequested(void* Opaque) { return static_cast<const TProbeStop*>(Opaque)->Stopped() ? 1 : 0; }

} // namespace

void TProbeStop::Stop()
{
  FStopped.store(true);
  std::lock_guard Lock(FLock);
  if (FDecoder)
    FDecoder->CancelRead();
}

void TProbeStop::Use(TCustomDecoder* Decoder)
{
  std::lock_guard Lock(FLock);
  FDecoder = Decoder;
  if (FDecoder && FStopped.load())
    FDecoder->CancelRead();
}

TInputContext OpenLikeConcatReader(const std::string& File, const TProbeStop* Stop)
{
  AVFormatContext* C = ff::avformat_alloc_context();
  if (!C)
    return {};
  if (Stop) {
    C->interrupt_callback.callback = StopRequested;
    C->interrupt_callback.opaque = const_cast<TProbeStop*>(Stop);
  }
  // A failed open frees the context.
  if (ff::avformat_open_input(&C, File.c_str(), nullptr, nullptr) < 0)
    return {};
  TInputContext Owner(C);
  if (ff::avformat_find_stream_info(C, nullptr) < 0)
    return {};
  return Owner;
}

namespace {

// The exact cut's search on the decoder (see FindSegmentKeyFrames).
TKeyFramePair FindKeyFramesByDecoding(TZAVidivir& Decoder, int64_t Start, const TProbeStop* Stop)
{
  TKeyFramePair R;
  if (!Decoder.Seek(1, Start) || !Decoder.Decode())
    return R;
  // Each step must move on; a stream without timestamps ends the search.
  int64_t Last = Decoder.FramePTS();
  while (Decoder.FramePTS() < Start) {
    if (StopGiven(Stop) || !Decoder.DecodeNextKeyFrame() || Decoder.FramePTS() <= Last)
      break;
    Last = Decoder.FramePTS();
  }
  if (Decoder.FramePTS() == AV_NOPTS_VALUE || Decoder.FramePTS() < Start)
    return R;
  if (Decoder.KeyFrame())
    R.KeyFrame = Decoder.FramePTS();
  else if (Decoder.DecodeNextKeyFrame() && Decoder.KeyFrame() && Decoder.FramePTS() >= Start)
    R.KeyFrame = Decoder.FramePTS();
  if (R.KeyFrame != UnknownTime && Decoder.DecodeNextKeyFrame() && Decoder.KeyFrame() &&
      Decoder.FramePTS() > R.KeyFrame)
    R.Next = Decoder.FramePTS();
  return R;
}

// True when File's video stream Video holds no key frame from Start (on the
// cutter's timeline, from the video's first picture) to its end: its
// packets read to the end without one. False when one comes or the file
// cannot be read to its end.
bool NoKeyFrameFrom(const std::string& File, int Video, int64_t Start, const TProbeStop* Stop)
{
  TInputContext Owner = OpenLikeConcatReader(File, Stop);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!C || !Pkt || Video < 0 || unsigned(Video) >= C->nb_streams)
    return false;
  const AVStream* St = C->streams[Video];
  const int64_t First = St->start_time != AV_NOPTS_VALUE ? St->start_time : 0;
  const int64_t From = First + ff::av_rescale_q(Start, AVRational{1, 1000000}, St->time_base);
  const int64_t SeekTo = ff::av_rescale_q(From, St->time_base, AVRational{1, 1000000});
  if (ff::avformat_seek_file(C, -1, INT64_MIN, SeekTo, SeekTo, 0) < 0)
    ff::avformat_seek_file(C, -1, INT64_MIN, 0, 0, 0);
  for (;;) {
    if (StopGiven(Stop))
      return false;
    const int Ret = ff::av_read_frame(C, Pkt.get());
    if (Ret == AVERROR_EOF)
      return true;
    if (Ret < 0)
      return false;
    const bool Found = Pkt->stream_index == Video && (Pkt->flags & AV_PKT_FLAG_KEY) && Pkt->pts != AV_NOPTS_VALUE &&
                       Pkt->pts >= From;
    ff::av_packet_unref(Pkt.get());
    if (Found)
      return false;
  }
}

} // namespace

TKeyFramePair FindSegmentKeyFrames(TZAVidivir& Decoder, int64_t Start, const TProbeStop* Stop)
{
  TKeyFramePair R = FindKeyFramesByDecoding(Decoder, Start, Stop);
  if (StopGiven(Stop))
    return {};
  if (R.KeyFrame == UnknownTime && Decoder.VideoStreamCount() > 0)
    R.NoneToEnd = NoKeyFrameFrom(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), Start, Stop);
  return R;
}

bool ModeNeedsProbes(TCutMode Mode) { return Mode == cmSmart || Mode == cmKeyFrame; }

void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows, const TProbeStop* Stop,
                      const std::function<void(size_t Row)>& BeforeRow)
{
  // What the tail's seek point depends on.
  TCutSource Shape;
  TVideoStreamInfo Video;
  if (Decoder.VideoStreamCount() > 0 && Decoder.GetVideoStreamInfo(Video)) {
    const AVStream* St = Decoder.FormatContext()->streams[Decoder.FirstVideoStreamIndex()];
    if (const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(St->codecpar->codec_id))
      Shape.IntraOnly = (Desc->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    Shape.FrameDuration = SourceFrameDuration(Video.FrameRate);
  }
  for (TCutRow& Row : Rows) {
    Row.KeyFrame = Row.NextKeyFrame = UnknownTime;
    Row.NoKeyFrameToEnd = false;
    Row.CopyEnd = UnknownTime;
    Row.TailSoundLead = 0;
    Row.AfterNextKeyFrame = UnknownTime;
    Row.NextSoundLead = 0;
  }
  for (size_t I = 0; I < Rows.size() && ModeNeedsProbes(Mode) && !StopGiven(Stop); ++I) {
    if (BeforeRow)
      BeforeRow(I);
    TCutRow& Row = Rows[I];
    const TKeyFramePair K = FindSegmentKeyFrames(Decoder, Row.Start, Stop);
    Row.KeyFrame = K.KeyFrame;
    Row.NextKeyFrame = K.Next;
    Row.NoKeyFrameToEnd = K.NoneToEnd;
    if (Decoder.VideoStreamCount() > 0)
      Row.CopyEnd = ContiguousCopyEnd(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), Row.End, Stop);
    if (Mode == cmSmart && KnownTime(Row.KeyFrame) && Decoder.AudioStreamCount() > 0)
      Row.TailSoundLead =
          SoundLeadAt(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), Row.KeyFrame,
                      Row.KeyFrame + CopySeekShift(Shape, Row.KeyFrame, Row.NextKeyFrame), Stop);
    // A head shorter than that lead runs on to the next key frame (the head
    // starts within a frame of Start): the tail is copied from there. The
    // decoder stands on that key frame.
    if (Mode == cmSmart && KnownTime(Row.NextKeyFrame) && Decoder.AudioStreamCount() > 0 &&
        Row.TailSoundLead + Shape.FrameDuration >= Row.KeyFrame - Row.Start) {
      if (!StopGiven(Stop) && Decoder.DecodeNextKeyFrame() && Decoder.KeyFrame() &&
          Decoder.FramePTS() > Row.NextKeyFrame)
        Row.AfterNextKeyFrame = Decoder.FramePTS();
      Row.NextSoundLead =
          SoundLeadAt(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), Row.NextKeyFrame,
                      Row.NextKeyFrame + CopySeekShift(Shape, Row.NextKeyFrame, Row.AfterNextKeyFrame), Stop);
    }
  }
  // What a stop cut short is not known.
  if (StopGiven(Stop))
    for (TCutRow& Row : Rows) {
      Row.KeyFrame = Row.NextKeyFrame = UnknownTime;
      Row.NoKeyFrameToEnd = false;
      Row.CopyEnd = UnknownTime;
      Row.TailSoundLead = 0;
      Row.AfterNextKeyFrame = UnknownTime;
      Row.NextSoundLead = 0;
    }
}

namespace {

// The cutter's time 0 on the file's timeline, as ReadCutSource finds it.
int64_t CutterZero(const AVFormatContext* C, const AVStream* Video)
{
  int64_t Zero = C->start_time != AV_NOPTS_VALUE ? C->start_time : 0;
  if (Video->start_time != AV_NOPTS_VALUE)
    Zero = std::max(Zero, ff::av_rescale_q(Video->start_time, Video->time_base, AVRational{1, 1000000}));
  return Zero;
}

} // namespace

int64_t SoundLeadAt(const std::string& File, int Video, int64_t KeyFrame, int64_t SeekPoint, const TProbeStop* Stop)
{
  TInputContext Owner = OpenLikeConcatReader(File, Stop);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!C || !Pkt || Video < 0 || unsigned(Video) >= C->nb_streams)
    return 0;
  const AVRational Us{1, 1000000};
  const int64_t Zero = CutterZero(C, C->streams[Video]);
  // As the copy's reader seeks: a demuxer that searches by decoding times
  // is asked for a point before the reordered pictures, and the landing
  // must be a key frame at or before it. The copy keeps every sound packet
  // read from the landing on.
  int64_t At = SeekPoint + Zero;
  if (!(C->iformat->flags & AVFMT_SEEK_TO_PTS))
    for (unsigned I = 0; I < C->nb_streams; ++I)
      if (C->streams[I]->codecpar->video_delay) {
        At -= 3 * AV_TIME_BASE / 23;
        break;
      }
  if (SeekToKeyFrameAtOrBefore(C, At, FirstVideoStream(C)) < 0)
    return 0;
  const int64_t Key = ff::av_rescale_q(KeyFrame + Zero, Us, C->streams[Video]->time_base);
  int64_t Sound = AV_NOPTS_VALUE, Picture = AV_NOPTS_VALUE;
  for (int Count = 0; Count < 100000 && (Sound == AV_NOPTS_VALUE || Picture == AV_NOPTS_VALUE); ++Count) {
    if (StopGiven(Stop) || ff::av_read_frame(C, Pkt.get()) < 0)
      break;
    const AVStream* St = C->streams[Pkt->stream_index];
    if (Pkt->pts != AV_NOPTS_VALUE) {
      const int64_t T = ff::av_rescale_q(Pkt->pts, St->time_base, Us);
      // The copy's pictures start at its first key frame.
      if (Pkt->stream_index == Video && Picture == AV_NOPTS_VALUE && (Pkt->flags & AV_PKT_FLAG_KEY) &&
          Pkt->pts >= Key - 1)
        Picture = T;
      else if (St->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && Sound == AV_NOPTS_VALUE)
        Sound = T;
    }
    ff::av_packet_unref(Pkt.get());
  }
  if (Sound == AV_NOPTS_VALUE || Picture == AV_NOPTS_VALUE)
    return 0;
  return std::max<int64_t>(Picture - Sound, 0);
}

int64_t ContiguousCopyEnd(const std::string& File, int Video, int64_t End, const TProbeStop* Stop)
{
  TInputContext Owner = OpenLikeConcatReader(File, Stop);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!C || !Pkt || Video < 0 || unsigned(Video) >= C->nb_streams)
    return UnknownTime;
  const AVStream* St = C->streams[Video];
  const AVRational Us{1, 1000000};
  const int64_t Zero = CutterZero(C, St);
  // From well before the end (a file without an index lands anywhere near
  // the point): what comes after the landing in decoding order decides.
  const int64_t From = ff::av_rescale_q(std::max<int64_t>(End - 3000000, 0) + Zero, Us, St->time_base);
  if (ff::avformat_seek_file(C, Video, INT64_MIN, From, From, 0) < 0)
    return UnknownTime;
  struct TTimes {
    int64_t Pts, Dts;
  };
  std::vector<TTimes> Packets;
  while (Packets.size() < 20000) {
    if (StopGiven(Stop))
      return UnknownTime;
    const int Ret = ff::av_read_frame(C, Pkt.get());
    if (Ret == AVERROR_EOF)
      break;
    if (Ret < 0)
      return UnknownTime;
    if (Pkt->stream_index == Video && Pkt->pts != AV_NOPTS_VALUE && Pkt->dts != AV_NOPTS_VALUE)
      Packets.push_back({ff::av_rescale_q(Pkt->pts, St->time_base, Us) - Zero,
                         ff::av_rescale_q(Pkt->dts, St->time_base, Us) - Zero});
    ff::av_packet_unref(Pkt.get());
    // Two seconds of decoding past the end close every group that shows
    // a picture before it.
    if (!Packets.empty() && Packets.back().Dts > End + 2000000)
      break;
  }
  const size_t N = Packets.size();
  size_t LastNeeded = N;
  for (size_t I = 0; I < N; ++I)
    if (Packets[I].Pts < End)
      LastNeeded = I;
  if (LastNeeded == N)
    return UnknownTime;
  std::vector<int64_t> LaterMin(N + 1, std::numeric_limits<int64_t>::max());
  for (size_t I = N; I-- > 0;)
    LaterMin[I] = std::min(LaterMin[I + 1], Packets[I].Pts);
  int64_t Shown = std::numeric_limits<int64_t>::min();
  for (size_t I = 0; I < N; ++I) {
    Shown = std::max(Shown, Packets[I].Pts);
    if (I < LastNeeded)
      continue;
    if (I + 1 == N)
      break;
    // Nothing later in decoding order shows before what is kept: stop
    // between this packet and the next.
    if (LaterMin[I + 1] > Shown)
      return Packets[I].Dts + (Packets[I + 1].Dts - Packets[I].Dts) / 2;
  }
  return UnknownTime;
}

TCutProbeRun::~TCutProbeRun()
{
  Stop();
  if (FThread.joinable())
    FThread.join();
}

void TCutProbeRun::Start(const std::string& File, TCutMode Mode, std::vector<TCutRow> Rows,
                         std::function<void(size_t, size_t)> Progress,
                         std::function<void(std::vector<TCutRow>&)> Done)
{
  FRows = std::move(Rows);
  FThread = std::thread([this, File, Mode, Progress = std::move(Progress), Done = std::move(Done)] {
    try {
      TZAVidivir Decoder;
      // Let go of the decoder before it goes.
      struct TUsed {
        TProbeStop& Stop;
        ~TUsed() { Stop.Use(nullptr); }
      } Used{FStop};
      FStop.Use(&Decoder);
      if (!FStop.Stopped() && Decoder.LoadFile(File)) {
        const size_t Total = FRows.size();
        FindRowKeyFrames(Decoder, Mode, FRows, &FStop, [&](size_t Row) {
          if (Progress && Row > 0)
            Progress(Row, Total);
          if (BeforeRow)
            BeforeRow(Row);
        });
      } else if (!FStop.Stopped()) {
        LogWorker().LogFmt(nullptr, llError, "Cut: cannot read %s for its key frames: %s", File.c_str(),
                           Decoder.LastErrMsg().c_str());
      }
    } catch (const std::exception& E) {
      LogWorker().LogFmt(nullptr, llError, "Cut: the key-frame search failed: %s", E.what());
    } catch (...) {
      LogWorker().Log(nullptr, llError, "Cut: the key-frame search failed");
    }
    try {
      if (Done)
        Done(FRows);
    } catch (...) {
      LogWorker().Log(nullptr, llError, "Cut: the end of the key-frame search was not delivered");
    }
  });
}

std::vector<TCutRow> TCutProbeRun::Finish()
{
  if (FThread.joinable())
    FThread.join();
  return FRows;
}

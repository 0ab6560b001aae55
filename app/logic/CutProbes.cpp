#include "CutProbes.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "FFUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

namespace {

bool KnownTime(int64_t T) { return T != UnknownTime && T != AV_NOPTS_VALUE; }

bool StopGiven(const TReadStop* Stop) { return Stop && Stop->Stopped(); }

// An MPEG program stream (a disc's): its reader's name covers them all.
bool ProgramStream(const AVFormatContext* C) { return C->iformat && std::strcmp(C->iformat->name, "mpeg") == 0; }

// A reader of the probes: null after a stop; throws when File cannot be
// opened.
TInputContext OpenForProbe(const std::string& File, const TReadStop* Stop)
{
  std::string Error;
  TInputContext C = OpenLikeConcatReader(File, Stop, &Error);
  if (!C && !Error.empty())
    throw TProbeOpenError(Error);
  // A program stream stores a time with some packets only: its times are
  // worked out as the copy's reader works them out.
  if (C && ProgramStream(C.get()))
    C->flags |= AVFMT_FLAG_GENPTS;
  return C;
}

} // namespace

bool LoadForProbes(TZAVidivir& Decoder, const std::string& File, const TReadStop& Stop, std::string& Error)
{
  Error.clear();
  // Set before the open: a stop given at any time from now on reaches it.
  Decoder.SetStopFlag(&Stop.Flag());
  if (Decoder.LoadFile(File))
    return true;
  if (!Stop.Stopped())
    Error = Decoder.LastErrMsg().find(File) == std::string::npos ? File + ": " + Decoder.LastErrMsg()
                                                                   : Decoder.LastErrMsg();
  return false;
}

namespace {

// The exact cut's search on the decoder (see FindSegmentKeyFrames).
TKeyFramePair FindKeyFramesByDecoding(TZAVidivir& Decoder, int64_t Start, const TReadStop* Stop)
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
// packets read to the end without one. False when one comes, a read fails
// or Stop is given.
bool NoKeyFrameFrom(const std::string& File, int Video, int64_t Start, const TReadStop* Stop)
{
  TInputContext Owner = OpenForProbe(File, Stop);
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

TKeyFramePair FindSegmentKeyFrames(TZAVidivir& Decoder, int64_t Start, const TReadStop* Stop)
{
  TKeyFramePair R = FindKeyFramesByDecoding(Decoder, Start, Stop);
  if (StopGiven(Stop))
    return {};
  if (R.KeyFrame == UnknownTime && Decoder.VideoStreamCount() > 0)
    R.NoneToEnd = NoKeyFrameFrom(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), Start, Stop);
  return R;
}

bool ModeNeedsProbes(TCutMode Mode) { return Mode == cmSmart || Mode == cmKeyFrame; }

namespace {

std::span<const uint8_t> Bytes(const uint8_t* Data, int Size)
{
  return Data && Size > 0 ? std::span<const uint8_t>(Data, size_t(Size)) : std::span<const uint8_t>();
}

// AVI stores no presentation times: the pictures stored after a key frame
// that are shown before it cannot be told apart, nor left out.
bool ReorderedWithoutPresentationTimes(const AVFormatContext* C, const AVStream* Video)
{
  return std::strcmp(C->iformat->name, "avi") == 0 && Video->codecpar->video_delay > 0;
}

// The cutter's time 0 on the file's timeline, as ReadCutSource finds it.
int64_t CutterZero(const AVFormatContext* C, const AVStream* Video)
{
  int64_t Zero = C->start_time != AV_NOPTS_VALUE ? C->start_time : 0;
  if (Video->start_time != AV_NOPTS_VALUE)
    Zero = std::max(Zero, ff::av_rescale_q(Video->start_time, Video->time_base, AVRational{1, 1000000}));
  return Zero;
}

// Only H.264 and HEVC key frames can be pictures that count on from those
// before them; every other codec's key frame starts afresh.
bool KeyFramesCanBeStale(const AVStream* Video)
{
  const AVCodecID Id = Video->codecpar->codec_id;
  return Id == AV_CODEC_ID_H264 || Id == AV_CODEC_ID_HEVC;
}

// Walks the key frames of the video stream Video in the open file C from
// the key frame at or before From (cutter's timeline) on, by their packets
// alone, nothing decoded: Visit gets each one's time and whether the
// decoder starts afresh there, in the file's order, and ends the walk by
// returning false. It ends too at the file's end, at a failed seek or read
// and at a stop. C may be a decoder's file: that decoder seeks before it
// reads again.
template <class TVisit>
void WalkKeyFrames(AVFormatContext* C, int Video, int64_t From, const TReadStop* Stop, TVisit&& Visit)
{
  if (!C || Video < 0 || unsigned(Video) >= C->nb_streams)
    return;
  const AVStream* St = C->streams[Video];
  const AVCodecParameters* Par = St->codecpar;
  const bool Checked = KeyFramesCanBeStale(St);
  const int64_t Zero = CutterZero(C, St);
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt || SeekToKeyFrameAtOrBefore(C, From + Zero, Video) < 0)
    return;
  int64_t Last = std::numeric_limits<int64_t>::min();
  while (!StopGiven(Stop) && ff::av_read_frame(C, Pkt.get()) >= 0) {
    bool Go = true;
    // A key frame's packet read twice (a demuxer's resync) is seen once.
    if (Pkt->stream_index == Video && (Pkt->flags & AV_PKT_FLAG_KEY) && Pkt->pts != AV_NOPTS_VALUE &&
        Pkt->pts > Last) {
      Last = Pkt->pts;
      const bool Afresh = !Checked || PictureStartsAfresh(Par->codec_id == AV_CODEC_ID_HEVC,
                                                          Bytes(Par->extradata, Par->extradata_size),
                                                          Bytes(Pkt->data, Pkt->size));
      Go = Visit(ff::av_rescale_q(Pkt->pts, St->time_base, AVRational{1, 1000000}) - Zero, Afresh);
    }
    ff::av_packet_unref(Pkt.get());
    if (!Go)
      return;
  }
}

// The first key frame from From on (within half a frame) and before Before
// where the decoder starts afresh, and the key frame of any kind after it.
// Seen: the walk reached a key frame from From on.
struct TFreshStart {
  int64_t KeyFrame = UnknownTime;
  int64_t Next = UnknownTime;
  bool Seen = false;
};
TFreshStart FindFreshStart(AVFormatContext* C, int Video, int64_t From, int64_t Before, int64_t HalfFrame,
                           const TReadStop* Stop)
{
  TFreshStart R;
  WalkKeyFrames(C, Video, From, Stop, [&](int64_t T, bool Afresh) {
    if (T < From - HalfFrame)
      return true;
    R.Seen = true;
    if (KnownTime(R.KeyFrame)) {
      if (T <= R.KeyFrame + HalfFrame)
        return true;
      R.Next = T;
      return false;
    }
    if (T >= Before)
      return false;
    if (Afresh)
      R.KeyFrame = T;
    return true;
  });
  return R;
}

// The key frame at or before At (within half a frame), where a copy seeked
// there starts, and whether the decoder starts afresh there.
struct TKeyFrameAt {
  int64_t Time = UnknownTime;
  bool Afresh = true;
};
TKeyFrameAt KeyFrameAtOrBefore(AVFormatContext* C, int Video, int64_t At, int64_t HalfFrame, const TReadStop* Stop)
{
  TKeyFrameAt R;
  WalkKeyFrames(C, Video, At, Stop, [&](int64_t T, bool Afresh) {
    if (T > At + HalfFrame)
      return false;
    R = {T, Afresh};
    return true;
  });
  return R;
}

// The exact cut's copy follows its head: its key frame is the first one
// before the segment's end where the decoder starts afresh, the next key
// frame of any kind still the one its seek must stop short of. Without such
// a key frame the head takes the whole segment. The key frames are read in
// the decoder's own file, from the row's key frame on to the first that
// starts afresh.
void SkipKeyFramesThatCannotFollowAHead(TZAVidivir& Decoder, TCutRow& Row, int64_t HalfFrame, const TReadStop* Stop)
{
  AVFormatContext* C = Decoder.FormatContext();
  if (!KnownTime(Row.KeyFrame) || !C || Decoder.VideoStreamCount() == 0)
    return;
  const int Video = Decoder.FirstVideoStreamIndex();
  const AVStream* St = C->streams[Video];
  if (ReorderedWithoutPresentationTimes(C, St)) {
    // None of such a file's key frames can.
    Row.KeyFrame = Row.NextKeyFrame = UnknownTime;
    Row.NoKeyFrameToEnd = true;
    return;
  }
  if (!KeyFramesCanBeStale(St))
    return;
  const TFreshStart F = FindFreshStart(C, Video, Row.KeyFrame, Row.End, HalfFrame, Stop);
  // A walk that read nothing leaves the key frame as found.
  if (StopGiven(Stop) || !F.Seen || (KnownTime(F.KeyFrame) && std::llabs(F.KeyFrame - Row.KeyFrame) <= HalfFrame))
    return;
  Row.KeyFrame = F.KeyFrame;
  Row.NextKeyFrame = F.Next;
  if (!KnownTime(Row.KeyFrame)) {
    Row.NextKeyFrame = UnknownTime;
    Row.NoKeyFrameToEnd = true;
  }
}

void ClearProbes(TCutRow& Row)
{
  Row.KeyFrame = Row.NextKeyFrame = UnknownTime;
  Row.NoKeyFrameToEnd = false;
  Row.CopyEnd = UnknownTime;
  Row.TailSoundLead = 0;
  Row.LaterFreshKeyFrame = Row.AfterNextKeyFrame = UnknownTime;
  Row.NextSoundLead = 0;
  Row.StaleKeyFrame = Row.FreshKeyFrame = Row.AfterFreshKeyFrame = UnknownTime;
  Row.FreshSoundLead = 0;
}

} // namespace

void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows, const TReadStop* Stop,
                      const std::function<void(size_t Row)>& BeforeRow)
{
  // What the tail's seek point depends on.
  TCutSource Shape;
  TVideoStreamInfo Video;
  bool Stale = false; // the key frames may count on from those before them
  if (Decoder.VideoStreamCount() > 0 && Decoder.GetVideoStreamInfo(Video)) {
    const AVStream* St = Decoder.FormatContext()->streams[Decoder.FirstVideoStreamIndex()];
    if (const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(St->codecpar->codec_id))
      Shape.IntraOnly = (Desc->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    Shape.FrameDuration = SourceFrameDuration(Video.FrameRate);
    Stale = KeyFramesCanBeStale(St) && !ReorderedWithoutPresentationTimes(Decoder.FormatContext(), St);
  }
  const int64_t FD = Shape.FrameDuration;
  const bool Sound = Decoder.AudioStreamCount() > 0;
  const std::string File = Decoder.GetFileName();
  for (TCutRow& Row : Rows)
    ClearProbes(Row);
  for (size_t I = 0; I < Rows.size() && ModeNeedsProbes(Mode) && !StopGiven(Stop); ++I) {
    if (BeforeRow)
      BeforeRow(I);
    TCutRow& Row = Rows[I];
    const TKeyFramePair K = FindSegmentKeyFrames(Decoder, Row.Start, Stop);
    Row.KeyFrame = K.KeyFrame;
    Row.NextKeyFrame = K.Next;
    Row.NoKeyFrameToEnd = K.NoneToEnd;
    if (Mode == cmSmart)
      SkipKeyFramesThatCannotFollowAHead(Decoder, Row, FD / 2, Stop);
    const int VideoIndex = Decoder.FirstVideoStreamIndex();
    if (Decoder.VideoStreamCount() > 0)
      Row.CopyEnd = ContiguousCopyEnd(File, VideoIndex, Row.End, Stop);
    // A program stream stores its sound well after the pictures of its
    // time: a copy from key frames drops what it reads before its first
    // picture.
    if (Mode == cmKeyFrame && Decoder.VideoStreamCount() > 0 && Sound && ProgramStream(Decoder.FormatContext())) {
      // Seeked as the copy is: short of the key frame after its start.
      const int64_t Following = KnownTime(Row.KeyFrame) && Row.KeyFrame > Row.Start + Shape.FrameDuration / 2
                                    ? Row.KeyFrame
                                    : Row.NextKeyFrame;
      Row.TailSoundLead = SoundLeadAt(File, VideoIndex, UnknownTime,
                                      Row.Start + CopySeekShift(Shape, Row.Start, Following), Stop);
    }
    if (Mode == cmSmart && KnownTime(Row.KeyFrame) && Sound)
      Row.TailSoundLead = SoundLeadAt(File, VideoIndex, Row.KeyFrame,
                                      Row.KeyFrame + CopySeekShift(Shape, Row.KeyFrame, Row.NextKeyFrame), Stop);
    // A head shorter than that lead runs on to the first key frame after
    // the row's where the decoder starts afresh (the head starts within a
    // frame of Start), and a key frame before the first picture gives way
    // to it: the tail is copied from there. A program stream's tail drops
    // its lead instead, so only the second needs that key frame there.
    const bool LeadOutlastsHead = Sound && !ProgramStream(Decoder.FormatContext()) &&
                                  Row.TailSoundLead + FD >= Row.KeyFrame - Row.Start;
    if (Mode == cmSmart && KnownTime(Row.NextKeyFrame) && !StopGiven(Stop) &&
        (LeadOutlastsHead || Row.KeyFrame - Row.Start < FD)) {
      const TFreshStart L =
          FindFreshStart(Decoder.FormatContext(), VideoIndex, Row.NextKeyFrame, Row.End, FD / 2, Stop);
      Row.LaterFreshKeyFrame = L.KeyFrame;
      Row.AfterNextKeyFrame = L.Next;
      if (Sound && KnownTime(L.KeyFrame))
        Row.NextSoundLead = SoundLeadAt(File, VideoIndex, L.KeyFrame,
                                        L.KeyFrame + CopySeekShift(Shape, L.KeyFrame, L.Next), Stop);
    }
    // Where a copy from the key frame at or before Start begins, and from
    // where it could follow other pictures: a later row's copy may follow
    // the rows before it (all segments into one), the first row's follows
    // nothing.
    if (Stale && I > 0 && !StopGiven(Stop)) {
      const TKeyFrameAt K0 = KeyFrameAtOrBefore(Decoder.FormatContext(), VideoIndex, Row.Start, FD / 2, Stop);
      if (KnownTime(K0.Time) && !K0.Afresh && K0.Time < Row.End) {
        Row.StaleKeyFrame = K0.Time;
        if (Mode == cmSmart) {
          // The row's key frame is the first such one from Start on.
          Row.FreshKeyFrame = Row.KeyFrame;
          Row.AfterFreshKeyFrame = Row.NextKeyFrame;
          Row.FreshSoundLead = Row.TailSoundLead;
        } else {
          const TFreshStart F = FindFreshStart(Decoder.FormatContext(), VideoIndex, K0.Time, Row.End, FD / 2, Stop);
          Row.FreshKeyFrame = F.KeyFrame;
          Row.AfterFreshKeyFrame = F.Next;
          if (Sound && KnownTime(F.KeyFrame))
            Row.FreshSoundLead = SoundLeadAt(File, VideoIndex, F.KeyFrame,
                                             F.KeyFrame + CopySeekShift(Shape, F.KeyFrame, F.Next), Stop);
        }
      }
    }
  }
  // What a stop cut short is not known.
  if (StopGiven(Stop))
    for (TCutRow& Row : Rows)
      ClearProbes(Row);
}

int64_t SoundLeadAt(const std::string& File, int Video, int64_t KeyFrame, int64_t SeekPoint, const TReadStop* Stop)
{
  TInputContext Owner = OpenForProbe(File, Stop);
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
  const int64_t Key =
      KnownTime(KeyFrame) ? ff::av_rescale_q(KeyFrame + Zero, Us, C->streams[Video]->time_base) : INT64_MIN + 1;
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

bool PictureStartsAfresh(bool Hevc, std::span<const uint8_t> Extradata, std::span<const uint8_t> Packet)
{
  // A configuration record starts with version 1; the size of the units'
  // length prefix sits in its byte 4 (H.264) or 21 (HEVC).
  const size_t SizeAt = Hevc ? 21 : 4;
  size_t LengthSize = 0;
  if (Extradata.size() > SizeAt && Extradata[0] == 1)
    LengthSize = (Extradata[SizeAt] & 3) + 1;
  auto Afresh = [Hevc](uint8_t Header) {
    if (Hevc) {
      const int Type = (Header >> 1) & 0x3f;
      return Type >= 16 && Type <= 20;
    }
    return (Header & 0x1f) == 5;
  };
  if (LengthSize > 0) {
    size_t At = 0;
    while (Packet.size() - At > LengthSize) {
      size_t Size = 0;
      for (size_t I = 0; I < LengthSize; ++I)
        Size = Size << 8 | Packet[At++];
      if (Size == 0 || Size > Packet.size() - At)
        return false;
      if (Afresh(Packet[At]))
        return true;
      At += Size;
    }
    return false;
  }
  for (size_t At = 0; At + 3 < Packet.size(); ++At)
    if (Packet[At] == 0 && Packet[At + 1] == 0 && Packet[At + 2] == 1 && Afresh(Packet[At + 3]))
      return true;
  return false;
}

bool KeyFrameStartsAfresh(TZAVidivir& Decoder, int64_t KeyFrame, const TReadStop* Stop)
{
  AVFormatContext* C = Decoder.FormatContext();
  if (!C || Decoder.VideoStreamCount() == 0)
    return true;
  const int Video = Decoder.FirstVideoStreamIndex();
  const AVStream* St = C->streams[Video];
  // The key frame's own packet: the first key frame read at its time, to
  // within a tick.
  const int64_t Tick = std::max<int64_t>(ff::av_rescale_q(1, St->time_base, AVRational{1, 1000000}), 1) + 1;
  bool Afresh = true;
  WalkKeyFrames(C, Video, KeyFrame, Stop, [&](int64_t T, bool Fresh) {
    if (T < KeyFrame - Tick)
      return true;
    Afresh = Fresh;
    return false;
  });
  return Afresh;
}

int64_t ContiguousCopyEnd(const std::string& File, int Video, int64_t End, const TReadStop* Stop)
{
  TInputContext Owner = OpenForProbe(File, Stop);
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

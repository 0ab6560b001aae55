#include "CutProbes.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "FFUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

namespace {

bool KnownTime(int64_t T) { return T != UnknownTime && T != AV_NOPTS_VALUE; }

bool StopGiven(const TReadStop* Stop) { return Stop && Stop->Stopped(); }

// A reader of the probes: null after a stop; throws when File cannot be
// opened.
bool ProgramStream(const AVFormatContext* C) { return C->iformat && std::strcmp(C->iformat->name, "mpeg") == 0; }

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

// The exact cut's copy follows its head: its key frame is the first one
// before the segment's end where the decoder starts afresh, the next key
// frame of any kind still the one its seek must stop short of. Without such
// a key frame the head takes the whole segment. The decoder ends on the
// row's next key frame, as the search leaves it.
void SkipKeyFramesThatCannotFollowAHead(TZAVidivir& Decoder, TCutRow& Row, const TReadStop* Stop)
{
  const AVFormatContext* C = Decoder.FormatContext();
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
  // Other codecs' key frames all start afresh: no need to read them.
  if (St->codecpar->codec_id != AV_CODEC_ID_H264 && St->codecpar->codec_id != AV_CODEC_ID_HEVC)
    return;
  const std::string File = Decoder.GetFileName();
  if (KeyFrameStartsAfresh(File, Video, Row.KeyFrame, Stop))
    return;
  do {
    Row.KeyFrame = Row.NextKeyFrame;
    Row.NextKeyFrame = UnknownTime;
    if (!KnownTime(Row.KeyFrame) || Row.KeyFrame >= Row.End || StopGiven(Stop))
      break;
    if (Decoder.DecodeNextKeyFrame() && Decoder.KeyFrame() && Decoder.FramePTS() > Row.KeyFrame)
      Row.NextKeyFrame = Decoder.FramePTS();
  } while (!KeyFrameStartsAfresh(File, Video, Row.KeyFrame, Stop));
  if (!KnownTime(Row.KeyFrame) || Row.KeyFrame >= Row.End) {
    Row.KeyFrame = Row.NextKeyFrame = UnknownTime;
    Row.NoKeyFrameToEnd = true;
  }
}

} // namespace

void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows, const TReadStop* Stop,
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
    if (Mode == cmSmart)
      SkipKeyFramesThatCannotFollowAHead(Decoder, Row, Stop);
    if (Decoder.VideoStreamCount() > 0)
      Row.CopyEnd = ContiguousCopyEnd(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), Row.End, Stop);
    // A program stream stores its sound well after the pictures of its
    // time: a copy from key frames drops what it reads before its first
    // picture.
    if (Mode == cmKeyFrame && Decoder.VideoStreamCount() > 0 && Decoder.AudioStreamCount() > 0 &&
        ProgramStream(Decoder.FormatContext())) {
      // Seeked as the copy is: short of the key frame after its start.
      const int64_t Following = KnownTime(Row.KeyFrame) && Row.KeyFrame > Row.Start + Shape.FrameDuration / 2
                                    ? Row.KeyFrame
                                    : Row.NextKeyFrame;
      Row.TailSoundLead = SoundLeadAt(Decoder.GetFileName(), Decoder.FirstVideoStreamIndex(), UnknownTime,
                                      Row.Start + CopySeekShift(Shape, Row.Start, Following), Stop);
    }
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

bool KeyFrameStartsAfresh(const std::string& File, int Video, int64_t KeyFrame, const TReadStop* Stop)
{
  TInputContext Owner = OpenForProbe(File, Stop);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!C || !Pkt || Video < 0 || unsigned(Video) >= C->nb_streams)
    return true;
  const AVStream* St = C->streams[Video];
  const AVCodecParameters* Par = St->codecpar;
  if (Par->codec_id != AV_CODEC_ID_H264 && Par->codec_id != AV_CODEC_ID_HEVC)
    return true;
  const AVRational Us{1, 1000000};
  const int64_t Zero = CutterZero(C, St);
  if (SeekToKeyFrameAtOrBefore(C, KeyFrame + Zero, Video) < 0)
    return true;
  // The key frame's own packet: the first key frame read at its time.
  const int64_t Key = ff::av_rescale_q(KeyFrame + Zero, Us, St->time_base);
  for (int Count = 0; Count < 100000; ++Count) {
    if (StopGiven(Stop) || ff::av_read_frame(C, Pkt.get()) < 0)
      return true;
    const bool Found = Pkt->stream_index == Video && (Pkt->flags & AV_PKT_FLAG_KEY) && Pkt->pts != AV_NOPTS_VALUE &&
                       Pkt->pts >= Key - 1;
    const bool Afresh = Found && PictureStartsAfresh(Par->codec_id == AV_CODEC_ID_HEVC,
                                                     Bytes(Par->extradata, Par->extradata_size),
                                                     Bytes(Pkt->data, Pkt->size));
    ff::av_packet_unref(Pkt.get());
    if (Found)
      return Afresh;
  }
  return true;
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

#include "CutEndCheck.h"

#include "CutJobs.h"
#include "StoppableOpen.h"
#include "UnitRapidtrimFunction.h"

#include "FFApi.h"
#include "FFHolders.h"
#include "FFUtils.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr AVRational Us{1, 1000000};

bool Known(int64_t T) { return T != UnknownTime && T != AV_NOPTS_VALUE; }

// The stream that is read and what its times count from.
struct TReadStream {
  int Index = -1;
  int Other = -1;           // the source's end: pictures or sound, whichever is later
  int64_t Origin = 0;       // the cutter's 0 in the file's microseconds
  int64_t PacketLength = 0; // for packets stored without one
  int64_t OtherLength = 0;
};

TReadStream ChooseStream(const AVFormatContext* C, int64_t FrameDuration, bool Sound)
{
  TReadStream R;
  const int Video = FirstVideoStream(C);
  int Audio = -1;
  for (unsigned I = 0; I < C->nb_streams && Audio < 0; ++I)
    if (C->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      Audio = int(I);
  R.Index = Sound || Video < 0 ? Audio : Video;
  R.Other = R.Index == Video ? Audio : Video;
  if (Video >= 0 && C->streams[Video]->start_time != AV_NOPTS_VALUE)
    R.Origin = ff::av_rescale_q(C->streams[Video]->start_time, C->streams[Video]->time_base, Us);
  else if (C->start_time != AV_NOPTS_VALUE)
    R.Origin = C->start_time;
  // A sound packet: the codec's own, or an MP3 frame's when it is shorter or
  // not known.
  int64_t SoundPacket = 0;
  if (Audio >= 0) {
    const AVCodecParameters* P = C->streams[Audio]->codecpar;
    if (P->sample_rate > 0)
      SoundPacket = ff::av_rescale(std::max(P->frame_size, 1152), 1000000, P->sample_rate);
  }
  R.PacketLength = R.Index == Video ? FrameDuration : SoundPacket;
  R.OtherLength = R.Other == Video ? FrameDuration : SoundPacket;
  return R;
}

// The start and end of a packet of the stream (Both: or of the other one),
// in the file's microseconds.
bool PacketSpan(const AVFormatContext* C, const AVPacket* Pkt, const TReadStream& R, bool Both, int64_t& Start,
                int64_t& End)
{
  const bool Other = Both && R.Other >= 0 && Pkt->stream_index == R.Other;
  if (Pkt->stream_index != R.Index && !Other)
    return false;
  const int64_t Ts = Pkt->pts != AV_NOPTS_VALUE ? Pkt->pts : Pkt->dts;
  if (Ts == AV_NOPTS_VALUE)
    return false;
  const AVRational Tb = C->streams[Pkt->stream_index]->time_base;
  Start = ff::av_rescale_q(Ts, Tb, Us);
  End = Pkt->duration > 0 ? ff::av_rescale_q(Ts + Pkt->duration, Tb, Us)
                          : Start + (Other ? R.OtherLength : R.PacketLength);
  return true;
}

} // namespace

int64_t SourceEndBefore(const std::string& File, int64_t End, int64_t FrameDuration, bool Sound)
{
  TInputContext Owner = OpenLikeConcatReader(File);
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Owner || !Pkt)
    return UnknownTime;
  AVFormatContext* C = Owner.get();
  const TReadStream R = ChooseStream(C, FrameDuration, Sound);
  if (R.Index < 0)
    return UnknownTime;
  // The source has ended only where its pictures and its sound have.
  const int64_t Target = R.Origin + End - std::max<int64_t>(R.PacketLength, 1);
  // From the key frame before the point that must be reached; where that
  // seek fails or finds nothing (an index that promises more than the file
  // holds), from the start.
  int64_t Reached = UnknownTime;
  for (const bool FromStart : {false, true}) {
    if (FromStart) {
      Owner = OpenLikeConcatReader(File);
      if (!Owner)
        return UnknownTime;
      C = Owner.get();
    } else if (ff::avformat_seek_file(C, -1, INT64_MIN, Target, Target, 0) < 0) {
      continue;
    }
    while (ff::av_read_frame(C, Pkt.get()) >= 0) {
      int64_t S = 0, E = 0;
      const bool Ours = PacketSpan(C, Pkt.get(), R, true, S, E);
      ff::av_packet_unref(Pkt.get());
      if (!Ours)
        continue;
      Reached = Known(Reached) ? std::max(Reached, E) : E;
      if (Reached >= Target)
        return UnknownTime;
    }
    if (Known(Reached))
      break;
  }
  return Known(Reached) ? std::max<int64_t>(Reached - R.Origin, 0) : 0;
}

int64_t MediaLength(const std::string& File, int64_t FrameDuration, bool Sound)
{
  TInputContext Owner = OpenLikeConcatReader(File);
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Owner || !Pkt)
    return 0;
  AVFormatContext* C = Owner.get();
  const TReadStream R = ChooseStream(C, FrameDuration, Sound);
  if (R.Index < 0)
    return 0;
  int64_t First = UnknownTime, Last = UnknownTime;
  while (ff::av_read_frame(C, Pkt.get()) >= 0) {
    int64_t S = 0, E = 0;
    if (PacketSpan(C, Pkt.get(), R, false, S, E)) {
      First = Known(First) ? std::min(First, S) : S;
      Last = Known(Last) ? std::max(Last, E) : E;
    }
    ff::av_packet_unref(Pkt.get());
  }
  return Known(First) ? std::max<int64_t>(Last - First, 0) : 0;
}

std::string LengthText(int64_t Microseconds)
{
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.2f s", double(std::max<int64_t>(Microseconds, 0)) / 1e6);
  return Text;
}

std::string EndedEarlyText(const std::string& Message, size_t Segment, int64_t Length, int64_t Marked)
{
  std::string Text = ReplaceAll(Message, "1%", std::to_string(Segment));
  Text = ReplaceAll(Text, "2%", LengthText(Length));
  return ReplaceAll(Text, "3%", LengthText(Marked));
}

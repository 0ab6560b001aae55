#include "FFUtils.h"

#include "FFApi.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

void TAVFree::operator()(void* P) const
{
  if (ff::av_free)
    ff::av_free(P);
}

// ---------------------------------------------------------------------------
// Names and texts

std::string DictGetStr(const AVDictionary* Dict, const char* Key, bool Utf8, const std::string& Default)
{
  if (!Key)
    return Default;
  // The whole key, compared as the library compares keys by default.
  const AVDictionaryEntry* Entry = ff::av_dict_get(Dict, Key, nullptr, 0);
  if (!Entry || !Entry->value)
    return Default;
  return Utf8 ? Utf8ToLatin1Str(Entry->value) : std::string(Entry->value);
}

namespace {

bool IsBlank(const char* Text)
{
  if (!Text)
    return true;
  for (const char* P = Text; *P; ++P)
    if (static_cast<unsigned char>(*P) > ' ')
      return false;
  return true;
}

std::string NameText(const char* Name, const char* LongName, bool WithLongName)
{
  std::string Text = Name ? Name : "";
  if (WithLongName && !IsBlank(LongName))
    Text += std::string("(") + LongName + ")";
  return Text;
}

} // namespace

std::string GetCodecNameText(const AVCodecParameters* Par, bool IsEncoder, bool WithLongName)
{
  if (!Par || Par->codec_id == AV_CODEC_ID_NONE)
    return "none";
  if (const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(Par->codec_id))
    return NameText(Desc->name, Desc->long_name, WithLongName);
  AVLogFmt(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n", static_cast<unsigned>(Par->codec_id));
  const AVCodec* Codec =
      IsEncoder ? ff::avcodec_find_encoder(Par->codec_id) : ff::avcodec_find_decoder(Par->codec_id);
  if (!Codec)
    return "unknown_codec";
  return NameText(Codec->name, Codec->long_name, WithLongName);
}

std::string MediaTypeName(int Type)
{
  static const char* const Names[] = {"Video", "Audio", "Data", "Subtitle", "Attachment"};
  return Type >= 0 && Type <= 4 ? Names[Type] : "Unknown";
}

std::string PictureTypeName(int Type)
{
  static const char* const Names[] = {"Intra",           "Predicted",           "Bi-dir predicted", "S(GMC)-VOP MPEG4",
                                      "Switching Intra", "Switching Predicted", "BI type"};
  return Type >= 1 && Type <= 7 ? Names[Type - 1] : "Unknown";
}

std::string AVErr2Str(int Code)
{
  char Buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (ff::av_strerror)
    ff::av_strerror(Code, Buf, sizeof Buf);
  else
    std::snprintf(Buf, sizeof Buf, "Error number %d occurred", Code);
  return Buf;
}

std::string AVTs2Str(int64_t Ts)
{
  if (Ts == AV_NOPTS_VALUE)
    return "NOPTS";
  char Buf[AV_TS_MAX_STRING_SIZE];
  std::snprintf(Buf, sizeof Buf, "%" PRId64, Ts);
  return Buf;
}

std::string AVTs2TimeStr(int64_t Ts, AVRational TimeBase)
{
  char Buf[AV_TS_MAX_STRING_SIZE] = {};
  if (ff::av_ts_make_time_string2)
    return ff::av_ts_make_time_string2(Buf, Ts, TimeBase);
  if (Ts == AV_NOPTS_VALUE)
    return "NOPTS";
  std::snprintf(Buf, sizeof Buf, "%.6g", av_q2d(TimeBase) * static_cast<double>(Ts));
  return Buf;
}

std::string AVFourCC2Str(uint32_t FourCC)
{
  char Buf[AV_FOURCC_MAX_STRING_SIZE] = {};
  if (ff::av_fourcc_make_string)
    return ff::av_fourcc_make_string(Buf, FourCC);
  std::snprintf(Buf, sizeof Buf, "0x%08" PRIX32, FourCC);
  return Buf;
}

// ---------------------------------------------------------------------------
// Times

int64_t FrameDurationUs(AVRational FrameRate)
{
  // A negative rate is as unknown as a zero one.
  if (FrameRate.num <= 0 || FrameRate.den <= 0)
    return 40000;
  return int64_t(1000000) * FrameRate.den / FrameRate.num;
}

std::string MicroSecondsToText(int64_t Microseconds)
{
  if (Microseconds == AV_NOPTS_VALUE)
    return "N/A";
  // A negative time is written as a sign before the text of its size.
  const bool Negative = Microseconds < 0;
  uint64_t Us = Negative ? uint64_t(0) - static_cast<uint64_t>(Microseconds) : static_cast<uint64_t>(Microseconds);
  if (Us <= uint64_t(std::numeric_limits<int64_t>::max()) - 5000)
    Us += 5000;
  const uint64_t Hours = Us / 3600000000u;
  const unsigned Minutes = unsigned(Us / 60000000u % 60);
  const unsigned Seconds = unsigned(Us / 1000000u % 60);
  const unsigned Millis = unsigned(Us / 1000u % 1000);
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s%.2" PRIu64 ":%.2u:%.2u.%.3u", Negative ? "-" : "", Hours, Minutes, Seconds,
                Millis);
  return Buf;
}

std::string TimestampToText(int64_t Timestamp, AVRational TimeBase)
{
  if (Timestamp == AV_NOPTS_VALUE || (TimeBase.num == 1 && TimeBase.den == 1000000))
    return MicroSecondsToText(Timestamp);
  return MicroSecondsToText(ff::av_rescale_q(Timestamp, TimeBase, MicroSecondTimeBase));
}

// ---------------------------------------------------------------------------
// Seeking

namespace {

enum class TLanding { Good, Late, Unknown };

// What a search needs of a packet.
struct TPacketFacts {
  bool Key;
  int64_t Pts; // the decoding time where none is stored
  int64_t Dts;
};

// Reads on to the next packet of the video stream; every packet read
// counts against Budget, shared by all reads of one search. Nothing when
// the budget ran out (Ret 0) or a read failed (Ret its error). The reads
// are undone by the caller's next seek.
std::optional<TPacketFacts> NextVideoPacket(AVFormatContext* C, int Video, AVPacket* Pkt, int& Budget, int& Ret)
{
  Ret = 0;
  while (Budget > 0) {
    --Budget;
    Ret = ff::av_read_frame(C, Pkt);
    if (Ret < 0)
      return std::nullopt;
    const TPacketFacts F{(Pkt->flags & AV_PKT_FLAG_KEY) != 0, Pkt->pts != AV_NOPTS_VALUE ? Pkt->pts : Pkt->dts,
                         Pkt->dts};
    const bool IsVideo = Pkt->stream_index == Video;
    ff::av_packet_unref(Pkt);
    if (IsVideo)
      return F;
  }
  return std::nullopt;
}

// Reads on from the current position to the first key frame of the video
// stream and tells whether it lies at or before the target; Unknown when
// the packets left to read ran out first.
TLanding ProbeLanding(AVFormatContext* C, int Video, int64_t Target, AVRational TimeBase, AVPacket* Pkt,
                      int& Budget, int64_t* KeyDts = nullptr)
{
  const AVRational StreamBase = C->streams[Video]->time_base;
  int Ret = 0;
  while (const std::optional<TPacketFacts> F = NextVideoPacket(C, Video, Pkt, Budget, Ret)) {
    if (F->Key) {
      if (KeyDts)
        *KeyDts = F->Dts != AV_NOPTS_VALUE ? F->Dts : F->Pts;
      if (F->Pts == AV_NOPTS_VALUE)
        return TLanding::Good;
      return ff::av_compare_ts(F->Pts, StreamBase, Target, TimeBase) <= 0 ? TLanding::Good : TLanding::Late;
    }
    // Decoding order: no key frame at or before the target can follow.
    if (F->Dts != AV_NOPTS_VALUE && ff::av_compare_ts(F->Dts, StreamBase, Target, TimeBase) > 0)
      return TLanding::Late;
  }
  if (Ret == AVERROR_EOF)
    return TLanding::Late; // after the last key frame
  if (Ret < 0)
    return TLanding::Good; // nothing to judge by: the reader meets the error itself
  return TLanding::Unknown;
}

// Reads on after a key frame at or before the target and moves KeyDts to
// the latest key frame that still lies at or before it. A step back of a
// second lands groups before the target where groups are short (MPEG-2
// every 12 or 15 pictures): the first key frame read after it is not the
// one nearest the target.
void FollowToLatestKeyFrame(AVFormatContext* C, int Video, int64_t Target, AVRational TimeBase, AVPacket* Pkt,
                            int& Budget, int64_t& KeyDts)
{
  const AVRational StreamBase = C->streams[Video]->time_base;
  int Ret = 0;
  while (const std::optional<TPacketFacts> F = NextVideoPacket(C, Video, Pkt, Budget, Ret)) {
    if (F->Key && F->Pts != AV_NOPTS_VALUE) {
      if (ff::av_compare_ts(F->Pts, StreamBase, Target, TimeBase) > 0)
        return;
      if (F->Dts != AV_NOPTS_VALUE)
        KeyDts = F->Dts;
    } else if (F->Dts != AV_NOPTS_VALUE && ff::av_compare_ts(F->Dts, StreamBase, Target, TimeBase) > 0) {
      return;
    }
  }
}

} // namespace

int FirstVideoStream(const AVFormatContext* AContext)
{
  if (!AContext)
    return -1;
  for (unsigned I = 0; I < AContext->nb_streams; ++I) {
    const AVStream* St = AContext->streams[I];
    if (St->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(St->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(I);
  }
  return -1;
}

int SeekToKeyFrameAtOrBefore(AVFormatContext* AContext, int64_t ATarget, int AVideoStream, AVRational ATimeBase,
                             const TSeekCall& ASeek)
{
  // Every seek of a file without an index searches it by reading, and a
  // damaged file can make each one long: the search as a whole is bounded.
  int Seeks = 0;
  auto Seek = [&](int64_t Ts) {
    ++Seeks;
    return ASeek ? ASeek(Ts) : ff::avformat_seek_file(AContext, -1, INT64_MIN, Ts, Ts, 0);
  };
  int Ret = Seek(ATarget);
  if (Ret < 0 || !AContext || AVideoStream < 0 || static_cast<unsigned>(AVideoStream) >= AContext->nb_streams ||
      AContext->streams[AVideoStream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || ATimeBase.num <= 0 ||
      ATimeBase.den <= 0)
    return Ret;
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt)
    return Ret;

  AVIOContext* Pb = AContext->pb;
  const int64_t PosAfterSeek = Pb ? ff::avio_seek(Pb, 0, SEEK_CUR) : -1;
  int64_t Step = std::max<int64_t>(1, ff::av_rescale_q(1, AVRational{1, 1}, ATimeBase));
  // The file's start counts presentation times; demuxers that search by
  // decoding times land past the first key frame when asked for exactly
  // that. A second earlier still lands on the first packet.
  const int64_t Start = AContext->start_time != AV_NOPTS_VALUE
                            ? ff::av_rescale_q(AContext->start_time, AVRational{1, AV_TIME_BASE}, ATimeBase) - Step
                            : AV_NOPTS_VALUE;
  int64_t At = ATarget;
  bool Moved = false;
  int64_t KeyDts = AV_NOPTS_VALUE;
  // Key-frame gaps of minutes at most; a file without any key frame flag is
  // judged by its timestamps.
  int Packets = 1 << 17;
  // Doubling steps from a second reach back minutes from the first landing
  // (key-frame gaps are seconds), then the start of the file ends the
  // search. Two seeks stay for the undo below.
  while (Seeks < MaxKeyFrameSearchSeeks - 3) {
    const TLanding Landing = ProbeLanding(AContext, AVideoStream, ATarget, ATimeBase, Pkt.get(), Packets, &KeyDts);
    if (Landing == TLanding::Unknown)
      break;
    if (Landing == TLanding::Good) {
      // A step back may land far before the key frame: a seek to its own
      // decoding time lands next to it.
      if (Moved && KeyDts != AV_NOPTS_VALUE) {
        FollowToLatestKeyFrame(AContext, AVideoStream, ATarget, ATimeBase, Pkt.get(), Packets, KeyDts);
        const int64_t Near = ff::av_rescale_q_rnd(KeyDts, AContext->streams[AVideoStream]->time_base, ATimeBase,
                                                  AV_ROUND_DOWN);
        if (Near > At && Seek(Near) >= 0 &&
            ProbeLanding(AContext, AVideoStream, ATarget, ATimeBase, Pkt.get(), Packets) == TLanding::Good)
          At = Near;
      }
      break;
    }
    KeyDts = AV_NOPTS_VALUE;
    if (Start != AV_NOPTS_VALUE && At <= Start)
      break; // nothing earlier to try
    int64_t Next = At > INT64_MIN + Step ? At - Step : INT64_MIN;
    // The last step goes to the file's start, which always lies at or
    // before the target.
    if (Start != AV_NOPTS_VALUE && (Next < Start || Seeks + 1 >= MaxKeyFrameSearchSeeks - 3))
      Next = Start;
    if (Seek(Next) < 0)
      break;
    At = Next;
    Moved = true;
    Step = Step < INT64_MAX / 2 ? Step * 2 : Step;
  }
  // Undo the probe's reads: the same seek again lands where it did.
  if (Seek(At) < 0 && At != ATarget)
    Seek(ATarget);
  // Some demuxers leave the byte position alone when they seek through their
  // index; it stays as that one seek left it.
  if (!Moved && Pb && PosAfterSeek >= 0 && ff::avio_seek(Pb, 0, SEEK_CUR) != PosAfterSeek)
    ff::avio_seek(Pb, PosAfterSeek, SEEK_SET);
  return 0;
}

// ---------------------------------------------------------------------------
// Pictures

void CopyImage(const TAVPicture* Dst, const TAVPicture* Src, AVPixelFormat PixelFormat, int Width, int Height)
{
  ff::av_image_copy(Dst->data, Dst->linesize, const_cast<const uint8_t* const*>(Src->data), Src->linesize,
                    PixelFormat, Width, Height);
}

int FillImageArrays(TAVPicture* Dst, const uint8_t* Buffer, AVPixelFormat PixelFormat, int Width, int Height)
{
  return ff::av_image_fill_arrays(Dst->data, Dst->linesize, Buffer, PixelFormat, Width, Height, 1);
}

int GetImageBufferSize(AVPixelFormat PixelFormat, int Width, int Height)
{
  return ff::av_image_get_buffer_size(PixelFormat, Width, Height, 1);
}

// ---------------------------------------------------------------------------
// The engine's own formats

namespace {

// Both lists are read from any thread (option lookups, openers) and live
// until the process ends.
struct TOwnFormats {
  std::mutex Lock;
  std::vector<const AVInputFormat*> Demuxers;
  std::vector<const AVOutputFormat*> Muxers; // nothing registers muxers yet
};

TOwnFormats& OwnFormats()
{
  static TOwnFormats Formats;
  return Formats;
}

template <class TFormat> const TFormat* FindByName(const std::vector<const TFormat*>& List, const char* Name)
{
  for (const TFormat* Format : List)
    if (Format->name && std::strcmp(Format->name, Name) == 0)
      return Format;
  return nullptr;
}

const char* CustomItemName(void* Context)
{
  auto* S = static_cast<AVFormatContext*>(Context);
  if (S->iformat && S->iformat->name)
    return S->iformat->name;
  if (S->oformat && S->oformat->name)
    return S->oformat->name;
  return "NULL";
}

AVClassCategory CustomCategory(void* Context)
{
  return static_cast<AVFormatContext*>(Context)->iformat ? AV_CLASS_CATEGORY_DEMUXER : AV_CLASS_CATEGORY_MUXER;
}

void* CustomChildNext(void* Object, void* Previous)
{
  auto* S = static_cast<AVFormatContext*>(Object);
  if (!Previous && S->priv_data &&
      ((S->iformat && S->iformat->priv_class) || (S->oformat && S->oformat->priv_class)))
    return S->priv_data;
  if (S->pb && S->pb->av_class && Previous != S->pb)
    return S->pb;
  return nullptr;
}

// The iterator holds the list number in its high 16 bits (0: own muxers, 1:
// own demuxers, 2: done) and the next position in its low 16 bits.
const AVClass* CustomChildClassIterate(void** Iterator)
{
  const uintptr_t State = reinterpret_cast<uintptr_t>(*Iterator);
  uintptr_t List = (State >> 16) & 0xFFFF;
  uintptr_t Pos = State & 0xFFFF;
  auto Save = [Iterator](uintptr_t L, uintptr_t P) { *Iterator = reinterpret_cast<void*>(L << 16 | P); };

  TOwnFormats& Own = OwnFormats();
  std::lock_guard Guard(Own.Lock);
  if (List == 0) {
    while (Pos < Own.Muxers.size()) {
      const AVClass* Class = Own.Muxers[Pos++]->priv_class;
      if (Class) {
        Save(0, Pos);
        return Class;
      }
    }
    List = 1;
    Pos = 0;
  }
  if (List == 1) {
    while (Pos < Own.Demuxers.size()) {
      const AVClass* Class = Own.Demuxers[Pos++]->priv_class;
      if (Class) {
        Save(1, Pos);
        return Class;
      }
    }
  }
  Save(2, 0);
  return nullptr;
}

const AVClass CustomFormatClass = [] {
  AVClass C{};
  C.class_name = "CustomFormatContext";
  C.item_name = CustomItemName;
  C.option = nullptr;
  C.version = AV_VERSION_INT(59, 8, 100);
  C.category = AV_CLASS_CATEGORY_MUXER;
  C.get_category = CustomCategory;
  C.child_next = CustomChildNext;
  C.child_class_iterate = CustomChildClassIterate;
  return C;
}();

} // namespace

int RegisterOwnDemuxer(const AVInputFormat* Format)
{
  if (!Format)
    return AVERROR(EINVAL);
  TOwnFormats& Own = OwnFormats();
  std::lock_guard Guard(Own.Lock);
  for (size_t I = 0; I < Own.Demuxers.size(); ++I)
    if (Own.Demuxers[I] == Format)
      return static_cast<int>(I);
  Own.Demuxers.push_back(Format);
  return static_cast<int>(Own.Demuxers.size() - 1);
}

const AVInputFormat* FindOwnDemuxer(const char* Name)
{
  if (!Name)
    return nullptr;
  TOwnFormats& Own = OwnFormats();
  std::lock_guard Guard(Own.Lock);
  return FindByName(Own.Demuxers, Name);
}

const AVOutputFormat* FindOwnMuxer(const char* Name)
{
  if (!Name)
    return nullptr;
  TOwnFormats& Own = OwnFormats();
  std::lock_guard Guard(Own.Lock);
  return FindByName(Own.Muxers, Name);
}

const AVClass* GetCustomFormatClass() { return &CustomFormatClass; }

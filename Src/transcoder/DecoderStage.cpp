/*
 * Creates, opens and runs decoder nodes. CreateDecoder makes the record and registers
 * DecoderThreadProc with the scheduler; OpenDecoder sets up the codec context, at once for an
 * input stream or on the first packet for a loopback decoder. The thread then receives packets,
 * PacketDecode turns each into frames, timestamps are repaired from the Last* fields of the
 * record, and the frames go to SendDecodedFrame. Two codes steer the loop: AVERROR_EOF means the
 * codec is drained, AVERROR_EXIT that the receivers want no more.
 */
#include "DecoderStage.h"

#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>

#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFmpegHeader.h"
#include "FFUtils.h"
#include "HWDevices.h"
#include "InputRecords.h"
#include "Scheduler.h"
#include "TaskLink.h"
#include "TranscoderAssert.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace {
const char* DecoderItemName(void* Ptr)
{
  return static_cast<Decoder*>(Ptr)->LogName;
}
// The av_log functions read the AVClass pointer from the start of the logged object, so Class has
// to stay the first field of Decoder. The parent offset lets them find LogParent in the record as
// well.
const AVClass GDecoderClass = [] {
  AVClass C{};
  C.class_name = "Decoder";
  C.item_name = DecoderItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.parent_log_context_offset = TW_RECORD_OFFSETOF(Decoder, LogParent);
  C.category = AV_CLASS_CATEGORY_DECODER;
  return C;
}();

// Packet and frame opaque markers of the subtitle path.
constexpr intptr_t PKT_OPAQUE_SUB_HEARTBEAT = 1;
constexpr intptr_t PKT_OPAQUE_FIX_SUB_DURATION = 2;
// Shares the value 2 with the packet mark above without a clash, because one is set on packets and
// the other on frames.
constexpr intptr_t FRAME_OPAQUE_EOF_MARK = 2;

// Error code of a decode error rate beyond the limit.
constexpr int DecodeErrorRateCode = FFERRTAG('E', 'R', 'E', 'D');

bool IsSubtitle(const Decoder* Dp) { return Dp->type == AVMEDIA_TYPE_SUBTITLE; }

// Tries the sources from most to least reliable: the frame's own duration, the codec's frame rate,
// the distance to the previous frame, the container's rate and last the previous guess. With
// unreliable timestamps the codec's rate goes ahead of the frame's duration, unless the frame rate
// is forced.
int64_t VideoDurationEstimate(const Decoder* Dp, const AVFrame* F)
{
  const bool TsUnreliable = Dp->DecoderFlags & DECODER_FLAG_TS_UNRELIABLE;
  const bool FrForced = Dp->DecoderFlags & DECODER_FLAG_FRAMERATE_FORCED;
  if (F->duration > 0 && (!TsUnreliable || FrForced))
    return F->duration;

  int64_t CodecDuration = 0;
  const AVCodecContext* Ctx = Dp->CodecContext.get();
  if (Ctx->framerate.num > 0 && Ctx->framerate.den > 0) {
    // Counts in fields, as repeat_pict is given in half frames. At 25 frames a second and a time
    // base of 1/90000, a plain frame is 2 fields of 1800 ticks, so 3600; with repeat_pict 1 it is
    // 5400.
    const int Fields = F->repeat_pict + 2;
    const AVRational FieldRate = ff::av_mul_q(Ctx->framerate, AVRational{2, 1});
    CodecDuration = ff::av_rescale_q(Fields, av_inv_q(FieldRate), F->time_base);
  }
  if (CodecDuration > 0 && TsUnreliable)
    return CodecDuration;
  if (F->pts != AV_NOPTS_VALUE && Dp->LastFrameTime != AV_NOPTS_VALUE && F->pts > Dp->LastFrameTime)
    return F->pts - Dp->LastFrameTime;
  if (F->duration > 0)
    return F->duration;
  if (CodecDuration > 0)
    return CodecDuration;
  if (Dp->InputFrameRate.num > 0 && Dp->InputFrameRate.den > 0) {
    const int64_t D = ff::av_rescale_q(1, av_inv_q(Dp->InputFrameRate), F->time_base);
    if (D > 0)
      return D;
  }
  // At least 1, so that a following frame without a timestamp still gets a later one than this
  // frame.
  return std::max<int64_t>(Dp->LastFrameDurationGuess, 1);
}

// Replaces a frame in device memory by a copy in HwOutputFormat, in place, so the caller goes on
// with the same AVFrame. A frame that already has the wanted format stays where it is.
int HwDataTransfer(Decoder* Dp, AVFrame* F)
{
  if (F->format == Dp->HwOutputFormat)
    return 0;
  TFramePtr Out(ff::av_frame_alloc());
  if (!Out)
    return AVERROR(ENOMEM);
  Out->format = Dp->HwOutputFormat;
  int R = ff::av_hwframe_transfer_data(Out.get(), F, 0);
  if (R < 0) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", R);
    return R;
  }
  // The transfer moves only the picture; timestamps, flags and side data have to be copied
  // separately before the source is released.
  R = ff::av_frame_copy_props(Out.get(), F);
  if (R < 0)
    return R;
  ff::av_frame_unref(F);
  ff::av_frame_move_ref(F, Out.get());
  return 0;
}

int VideoFrameProcess(Decoder* Dp, AVFrame* F)
{
  if (Dp->DecoderFlags & DECODER_FLAG_TOP_FIELD_FIRST) {
    AVLogFmt(Dp, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
    F->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
  }
  if (Dp->HwPixelFormat != AV_PIX_FMT_NONE && F->format == Dp->HwPixelFormat) {
    const int R = HwDataTransfer(Dp, F);
    if (R < 0)
      return R;
  }
  F->pts = F->best_effort_timestamp;
  // With a forced rate the stream's timestamps are dropped and the frames counted instead: at 25
  // frames a second the time base is 1/25, the duration 1, and the lines below give 0, 1, 2 and so
  // on.
  if (Dp->DecoderFlags & DECODER_FLAG_FRAMERATE_FORCED) {
    F->pts = AV_NOPTS_VALUE;
    F->duration = 1;
    F->time_base = av_inv_q(Dp->InputFrameRate);
  }
  // A missing timestamp continues from the previous frame: its time plus its estimated duration,
  // or 0 for the first frame.
  if (F->pts == AV_NOPTS_VALUE)
    F->pts = Dp->LastFrameTime == AV_NOPTS_VALUE ? 0 : Dp->LastFrameTime + Dp->LastFrameDurationGuess;

  // Has to run before LastFrameTime is overwritten, since the estimate may use the distance from
  // the previous frame to this one.
  Dp->LastFrameDurationGuess = VideoDurationEstimate(Dp, F);
  Dp->LastFrameTime = F->pts;
  Dp->LastFrameTimeBase = F->time_base;

  if (Dp->OwnerTask && Dp->OwnerTask->DebugTs)
    AVLogFmt(Dp, AV_LOG_INFO,
             "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s keyframe:%d "
             "frame_type:%d time_base:%d/%d\n",
             AVTs2Str(F->pts).c_str(), AVTs2TimeStr(F->pts, F->time_base).c_str(), AVTs2Str(F->pkt_dts).c_str(),
             AVTs2TimeStr(F->pkt_dts, F->time_base).c_str(), AVTs2Str(F->duration).c_str(),
             AVTs2TimeStr(F->duration, F->time_base).c_str(), (F->flags & AV_FRAME_FLAG_KEY) ? 1 : 0,
             static_cast<int>(F->pict_type), F->time_base.num, F->time_base.den);

  if (Dp->ForcedSampleAspect.num)
    F->sample_aspect_ratio = Dp->ForcedSampleAspect;
  return 0;
}

} // namespace

// Gives each audio frame a time in units of one sample. The running position is kept in
// LastFrameTimeBase, a base fine enough for the sample rates seen so far, so that coarse container
// timestamps do not make the sound jitter and a change of rate loses nothing where it can be
// avoided.
void DecoderAudioTimestamps(Decoder* Dp, AVFrame* F)
{
  const int Sr = F->sample_rate;
  if (Sr != Dp->LastSampleRate) {
    const int Prev = Dp->LastFrameTimeBase.den;
    // The new base is the least common multiple of the old one and the new rate. From 1/44100 to
    // 48000 Hz the divisor is 300, so 48000 * 147 gives 1/7056000, where a sample takes 160 or 147
    // ticks. The test before the product keeps it within an int.
    const int64_t G = ff::av_gcd(Prev, Sr);
    AVRational TbNew;
    if (Prev / G < INT32_MAX / Sr) {
      TbNew = AVRational{1, static_cast<int>(Sr * (Prev / G))};
    } else {
      AVLogFmt(Dp, AV_LOG_WARNING,
               "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n", Prev, Sr);
      // The fixed fallback still divides evenly by common rates: 640 ticks a sample at 44100 Hz
      // and 588 at 48000 Hz.
      TbNew = AVRational{1, 28224000};
    }
    // The frame's own base is kept when it is finer and an exact multiple: at 8000 Hz a frame in
    // 1/1000000 has 125 ticks to a sample, so neither side is rounded.
    if (F->time_base.num == 1 && F->time_base.den > TbNew.den && F->time_base.den % TbNew.den == 0)
      TbNew = F->time_base;
    // The stored position and duration must move to the new base together with LastFrameTimeBase,
    // or they would be read in the wrong unit.
    if (Dp->LastFrameTime != AV_NOPTS_VALUE)
      Dp->LastFrameTime = ff::av_rescale_q(Dp->LastFrameTime, Dp->LastFrameTimeBase, TbNew);
    Dp->LastFrameDurationGuess = ff::av_rescale_q(Dp->LastFrameDurationGuess, Dp->LastFrameTimeBase, TbNew);
    Dp->LastFrameTimeBase = TbNew;
    Dp->LastSampleRate = Sr;
  }

  const AVRational TbFilter = Dp->LastFrameTimeBase;
  const int64_t Predicted =
      Dp->LastFrameTime == AV_NOPTS_VALUE ? 0 : Dp->LastFrameTime + Dp->LastFrameDurationGuess;
  if (F->pts == AV_NOPTS_VALUE) {
    F->pts = Predicted;
    F->time_base = TbFilter;
  } else if (Dp->LastFrameTime != AV_NOPTS_VALUE &&
             F->pts > ff::av_rescale_q_rnd(Predicted, TbFilter, F->time_base, AV_ROUND_UP)) {
    // A gap resets the carried-over remainder.
    Dp->AudioRescaleState = AV_NOPTS_VALUE;
  }

  // Uses the sample count to undo the rounding of coarse timestamps. At 48000 Hz with frames of
  // 1024 samples and a base of 1/1000, the second frame arrives as 21, which alone would be 1008;
  // the remembered end of the first frame makes it 1024.
  int64_t Pts = ff::av_rescale_delta(F->time_base, F->pts, TbFilter, F->nb_samples, &Dp->AudioRescaleState,
                                     TbFilter);
  Dp->LastFrameTime = Pts;
  Dp->LastFrameDurationGuess = ff::av_rescale_q(F->nb_samples, AVRational{1, Sr}, TbFilter);

  // The frame leaves in 1/Sr, while LastFrameTime stays in the finer base for the next prediction.
  F->pts = ff::av_rescale_q(Pts, TbFilter, AVRational{1, Sr});
  F->duration = F->nb_samples;
  F->time_base = AVRational{1, Sr};
}

namespace {

// The hooks give the frame a picture of its own before they draw into it.
void RunInputVideoHooks(Decoder* Dp, AVFrame* F)
{
  TTaskLink* Task = Dp->OwnerTask;
  if (!Task)
    return;
  // FramesDecoded is raised only after the hooks have run, hence the + 1: the first frame is
  // number 1.
  Task->RunInputHooks(F, Dp->CodecContext.get(), F->pts, static_cast<int>(Dp->FramesDecoded + 1));
}

// Subtitles wrapped into frames: the frame's first buffer holds the
// AVSubtitle.
void FreeSubtitleBuffer(void*, uint8_t* Data)
{
  // avsubtitle_free releases only the contents, so the struct itself, allocated in SubtitleWrap,
  // is freed separately.
  auto* Sub = reinterpret_cast<AVSubtitle*>(Data);
  ff::avsubtitle_free(Sub);
  ff::av_free(Sub);
}

// A deep copy, so both subtitles can be freed independently. On failure Dst keeps what was copied
// so far and the caller has to free it.
int CopySubtitle(AVSubtitle* Dst, const AVSubtitle* Src)
{
  std::memset(Dst, 0, sizeof(*Dst));
  Dst->format = Src->format;
  Dst->start_display_time = Src->start_display_time;
  Dst->end_display_time = Src->end_display_time;
  Dst->pts = Src->pts;
  if (!Src->num_rects)
    return 0;
  Dst->rects = static_cast<AVSubtitleRect**>(ff::av_calloc(Src->num_rects, sizeof(*Dst->rects)));
  if (!Dst->rects)
    return AVERROR(ENOMEM);
  for (unsigned I = 0; I < Src->num_rects; ++I) {
    const AVSubtitleRect* S = Src->rects[I];
    auto* R = static_cast<AVSubtitleRect*>(ff::av_mallocz(sizeof(AVSubtitleRect)));
    if (!R)
      return AVERROR(ENOMEM);
    // Counted as soon as it is stored, so that avsubtitle_free also reaches a rectangle whose
    // copying fails halfway.
    Dst->rects[Dst->num_rects++] = R;
    R->x = S->x;
    R->y = S->y;
    R->w = S->w;
    R->h = S->h;
    R->nb_colors = S->nb_colors;
    R->type = S->type;
    R->flags = S->flags;
    if (S->text && !(R->text = ff::av_strdup(S->text)))
      return AVERROR(ENOMEM);
    if (S->ass && !(R->ass = ff::av_strdup(S->ass)))
      return AVERROR(ENOMEM);
    for (int P = 0; P < 4; ++P) {
      if (!S->data[P])
        continue;
      // In a bitmap subtitle the second plane is the palette, 256 entries of 4 bytes; the other
      // planes are height times line size.
      const size_t Size = (S->type == SUBTITLE_BITMAP && P == 1) ? 1024 : size_t(S->h) * S->linesize[P];
      R->data[P] = static_cast<uint8_t*>(ff::av_memdup(S->data[P], Size));
      if (!R->data[P])
        return AVERROR(ENOMEM);
      R->linesize[P] = S->linesize[P];
    }
  }
  return 0;
}

// Moves or copies Sub into a heap struct owned by the frame's buffer. A move clears the source, so
// a caller that frees Sub after a failure frees the contents once: either they are still in Sub,
// or they were released here.
int SubtitleWrap(AVFrame* F, AVSubtitle* Sub, bool Copy)
{
  auto* S = static_cast<AVSubtitle*>(ff::av_mallocz(sizeof(AVSubtitle)));
  if (!S)
    return AVERROR(ENOMEM);
  if (Copy) {
    const int R = CopySubtitle(S, Sub);
    if (R < 0) {
      ff::avsubtitle_free(S);
      ff::av_free(S);
      return R;
    }
  } else {
    std::memcpy(S, Sub, sizeof(*S));
    std::memset(Sub, 0, sizeof(*Sub));
  }
  F->buf[0] = ff::av_buffer_create(reinterpret_cast<uint8_t*>(S), sizeof(*S), FreeSubtitleBuffer, nullptr, 0);
  if (!F->buf[0]) {
    ff::avsubtitle_free(S);
    ff::av_free(S);
    return AVERROR(ENOMEM);
  }
  F->data[0] = F->buf[0]->data;
  return 0;
}

// Sends a subtitle on. With DECODER_FLAG_FIX_SUB_DURATION it runs one behind: the new subtitle is
// held in PreviousSubtitles[0], and the one held before is sent with its duration cut to the start
// of the new one. The first call therefore only stores.
int ProcessSubtitle(Decoder* Dp, AVFrame* F)
{
  const AVSubtitle* Sub = F->buf[0] ? reinterpret_cast<const AVSubtitle*>(F->buf[0]->data) : nullptr;
  if ((Dp->DecoderFlags & DECODER_FLAG_FIX_SUB_DURATION) && Sub && Dp->PreviousSubtitles[0]) {
    AVFrame* Prev = Dp->PreviousSubtitles[0].get();
    auto* PrevSub = Prev->buf[0] ? reinterpret_cast<AVSubtitle*>(Prev->buf[0]->data) : nullptr;
    int64_t End = 1;
    if (PrevSub) {
      // Subtitle times are in microseconds, display times in milliseconds. Starts at 1000000 and
      // 3500000 give 2500, so a subtitle meant to last 4000 is cut to 2500; a shorter one keeps
      // its duration.
      End = ff::av_rescale(Sub->pts - PrevSub->pts, 1000, AV_TIME_BASE);
      if (End < PrevSub->end_display_time) {
        AVLogFmt(Dp, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n",
                 PrevSub->end_display_time, static_cast<int>(End), End <= 0 ? ", dropping it" : "");
        PrevSub->end_display_time = static_cast<uint32_t>(End);
      }
    }
    // The new subtitle goes into the spare slot and the slots are swapped, which leaves the new
    // one held in slot 0 and the old one in slot 1, ready to be moved into F.
    ff::av_frame_unref(Dp->PreviousSubtitles[1].get());
    ff::av_frame_move_ref(Dp->PreviousSubtitles[1].get(), F);
    std::swap(Dp->PreviousSubtitles[0], Dp->PreviousSubtitles[1]);
    // The previous subtitle is the one to send now.
    ff::av_frame_move_ref(F, Dp->PreviousSubtitles[1].get());
    // Both start at the same time, or the new one earlier, so the old one would have no time on
    // screen.
    if (End <= 0) {
      ff::av_frame_unref(F);
      return 0;
    }
    Sub = F->buf[0] ? reinterpret_cast<const AVSubtitle*>(F->buf[0]->data) : nullptr;
  }
  if (!Sub)
    return 0;
  const int R = SendDecodedFrame(Dp->sch, Dp->NodeIndex, F);
  if (R < 0)
    ff::av_frame_unref(F);
  // A receiver's end of file becomes AVERROR_EXIT, since AVERROR_EOF from PacketDecode stands for
  // a drained codec.
  return R == AVERROR_EOF ? AVERROR_EXIT : R;
}

// Lets a long subtitle out before the next one arrives. A copy of the held subtitle starting at
// SignalPts goes through ProcessSubtitle like a new one: the held one is sent, ending at SignalPts
// at the latest, and the copy takes its place. Empty subtitles and signals not after the start are
// ignored.
int FixSubDurationHeartbeat(Decoder* Dp, int64_t SignalPts)
{
  if (!(Dp->DecoderFlags & DECODER_FLAG_FIX_SUB_DURATION) || !Dp->PreviousSubtitles[0] ||
      !Dp->PreviousSubtitles[0]->buf[0])
    return 0;
  auto* Prev = reinterpret_cast<AVSubtitle*>(Dp->PreviousSubtitles[0]->buf[0]->data);
  if (!Prev->num_rects || SignalPts <= Prev->pts)
    return 0;
  AVFrame* F = Dp->SubtitleHeartbeat.get();
  ff::av_frame_unref(F);
  int R = SubtitleWrap(F, Prev, true);
  if (R < 0)
    return R;
  reinterpret_cast<AVSubtitle*>(F->buf[0]->data)->pts = SignalPts;
  return ProcessSubtitle(Dp, F);
}

int DecodeSubtitle(Decoder* Dp, const AVPacket* K, AVFrame* F)
{
  TTaskLink* Task = Dp->OwnerTask;
  if (K && reinterpret_cast<intptr_t>(K->opaque) == PKT_OPAQUE_SUB_HEARTBEAT) {
    // A heartbeat carries only a time; it skips the codec and goes to the receivers as an empty
    // frame with the same mark.
    F->pts = K->pts;
    F->time_base = K->time_base;
    F->opaque = reinterpret_cast<void*>(PKT_OPAQUE_SUB_HEARTBEAT);
    const int R = SendDecodedFrame(Dp->sch, Dp->NodeIndex, F);
    return R == AVERROR_EOF ? AVERROR_EXIT : R;
  }
  if (K && reinterpret_cast<intptr_t>(K->opaque) == PKT_OPAQUE_FIX_SUB_DURATION)
    return FixSubDurationHeartbeat(Dp, ff::av_rescale_q(K->pts, K->time_base, AV_TIME_BASE_Q));

  TPacketPtr Flush;
  // The subtitle decoder takes no null packet, so draining uses an empty one. Flush being set
  // later tells that no further output means the end.
  if (!K) {
    Flush.reset(ff::av_packet_alloc());
    if (!Flush)
      return AVERROR(ENOMEM);
    K = Flush.get();
  }
  AVSubtitle Sub{};
  int GotSub = 0;
  int R = ff::avcodec_decode_subtitle2(Dp->CodecContext.get(), &Sub, &GotSub, const_cast<AVPacket*>(K));
  if (R < 0) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Error decoding subtitles: %s\n", AVErr2Str(R).c_str());
    Dp->DecodeErrors++;
    // A failed subtitle is counted and passed over unless the task asks to stop on errors.
    return Task && Task->ExitOnError ? R : 0;
  }
  if (!GotSub)
    return Flush ? AVERROR_EOF : 0;
  Dp->FramesDecoded++;
  R = SubtitleWrap(F, &Sub, false);
  if (R < 0) {
    ff::avsubtitle_free(&Sub);
    return R;
  }
  F->width = Dp->CodecContext->width;
  F->height = Dp->CodecContext->height;
  return ProcessSubtitle(Dp, F);
}

// Feeds one packet, or null to drain, and sends on every frame the codec then has. Returns 0 when
// the codec wants more input, AVERROR_EOF when it is drained, AVERROR_EXIT when the receivers have
// finished, or an error. F is only a work frame, reused for each output.
int PacketDecode(Decoder* Dp, AVPacket* K, AVFrame* F)
{
  AVCodecContext* Ctx = Dp->CodecContext.get();
  TTaskLink* Task = Dp->OwnerTask;
  const bool XError = Task && Task->ExitOnError;

  if (IsSubtitle(Dp))
    return DecodeSubtitle(Dp, K, F);
  // The codec would take an empty packet as the signal to drain and then refuse the packets that
  // follow.
  if (K && K->size == 0)
    return 0;
  if (K && (Dp->DecoderFlags & DECODER_FLAG_TS_UNRELIABLE)) {
    K->pts = AV_NOPTS_VALUE;
    K->dts = AV_NOPTS_VALUE;
  }
  if (K) {
    // This data travels with the packet through the codec to its frame, where FrameDataOf finds it
    // again; the copy_opaque flag set in OpenDecoder makes the codec carry it.
    FrameOpaqueData* Fd = PacketDataOf(K);
    if (!Fd)
      return AVERROR(ENOMEM);
    Fd->wallclock[LATENCY_PROBE_DEC_PRE] = ff::av_gettime_relative();
  }

  int R = ff::avcodec_send_packet(Ctx, K);
  if (R < 0 && !(R == AVERROR_EOF && !K)) {
    // The loop below empties the codec after each packet, so it must have room for the next one;
    // being told to read first breaks that contract.
    if (R == AVERROR(EAGAIN)) {
      AVLogFmt(Dp, AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
      return AVERROR_BUG;
    }
    AVLogFmt(Dp, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", K ? "packet" : "EOF", AVErr2Str(R).c_str());
    if (R == AVERROR_EOF)
      return R;
    Dp->DecodeErrors++;
    return XError ? R : 0;
  }

  for (;;) {
    ff::av_frame_unref(F);
    R = ff::avcodec_receive_frame(Ctx, F);
    if (R == AVERROR(EAGAIN)) {
      // More input can be asked for only after a packet. While draining the codec has to give
      // frames or AVERROR_EOF.
      TW_ASSERT("DecoderStage", K != nullptr);
      return 0;
    }
    if (R == AVERROR_EOF)
      return R;
    if (R < 0) {
      AVLogFmt(Dp, AV_LOG_ERROR, "Decoding error: %s\n", AVErr2Str(R).c_str());
      Dp->DecodeErrors++;
      if (XError)
        return R;
      continue;
    }
    if (F->decode_error_flags || (F->flags & AV_FRAME_FLAG_CORRUPT)) {
      AVLogFmt(Dp, XError ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt decoded frame\n");
      if (XError)
        return AVERROR_INVALIDDATA;
    }

    FrameOpaqueData* Fd = FrameDataOf(F);
    if (!Fd) {
      ff::av_frame_unref(F);
      return AVERROR(ENOMEM);
    }
    // Notes the codec's own timestamp before the timestamp functions below rewrite F->pts.
    // frame_num already includes this frame, so one less gives a number from 0.
    Fd->dec_pts = F->pts;
    Fd->dec_tb = Ctx->pkt_timebase;
    Fd->dec_frame_num = Ctx->frame_num - 1;
    Fd->bits_per_raw_sample = Ctx->bits_per_raw_sample;
    Fd->wallclock[LATENCY_PROBE_DEC_POST] = ff::av_gettime_relative();
    F->time_base = Ctx->pkt_timebase;

    if (Ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
      Dp->SamplesDecoded += F->nb_samples;
      // Runs before DecoderAudioTimestamps, so the hook gets the timestamp as the codec gave it,
      // in pkt_timebase.
      if (Task)
        Task->RunAudioInputHook(F, F->pts);
      DecoderAudioTimestamps(Dp, F);
    } else {
      R = VideoFrameProcess(Dp, F);
      if (R < 0) {
        AVLogFmt(Dp, AV_LOG_FATAL, "Error while processing the decoded data\n");
        return R;
      }
      RunInputVideoHooks(Dp, F);
    }

    Dp->FramesDecoded++;
    // Counts this decoder once, on its first frame; DecoderThreadProc takes it off again when it
    // releases the codec.
    if (!Dp->HoldsFrames) {
      Dp->HoldsFrames = true;
      if (Task) {
        const int32_t Now = Task->DecodersHoldingFrames.fetch_add(1) + 1;
        int32_t Peak = Task->DecodersHoldingFramesPeak.load();
        // Other decoder threads may raise the peak at the same moment. A failed exchange loads
        // their value into Peak, and the loop ends once Now is stored or no longer higher.
        while (Now > Peak && !Task->DecodersHoldingFramesPeak.compare_exchange_weak(Peak, Now)) {
        }
      }
    }
    R = SendDecodedFrame(Dp->sch, Dp->NodeIndex, F);
    if (R < 0) {
      ff::av_frame_unref(F);
      return R == AVERROR_EOF ? AVERROR_EXIT : R;
    }
  }
}

// Chooses the device the codec context will decode on and stores a reference to it. A return of 0
// without a device means software decoding. The device may come from its name, from HwDeviceType,
// from the automatic search or, with no method set, from a device that is already there and suits
// the codec. Has to run before avcodec_open2, which reads hw_device_ctx.
int HwDeviceSetupForDecode(Decoder* Dp, const AVCodec* Codec, const char* DevName)
{
  TTaskLink* Task = Dp->OwnerTask;
  HWDevice* Dev = nullptr;
  int Err = 0;
  bool AutoDevice = false;

  if (DevName && *DevName) {
    Dev = FindHWDeviceByName(Task, DevName);
    if (!Dev) {
      if (Dp->HwAccelMethod == HWACCEL_AUTO)
        AutoDevice = true;
      else if (Dp->HwAccelMethod == HWACCEL_GENERIC) {
        Err = InitHWDeviceFromType(Task, Dp->HwDeviceType, DevName, &Dev);
      } else
        return 0;
    } else if (Dp->HwAccelMethod == HWACCEL_AUTO) {
      // With the automatic method the named device decides the type, which DecoderGetFormat later
      // compares with the formats offered.
      Dp->HwDeviceType = Dev->type;
    } else if (Dp->HwDeviceType != Dev->type) {
      AVLogFmt(Dp, AV_LOG_ERROR,
               "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel %s.\n",
               Dev->name.c_str(), ff::av_hwdevice_get_type_name(Dev->type),
               ff::av_hwdevice_get_type_name(Dp->HwDeviceType));
      return AVERROR(EINVAL);
    }
  } else {
    if (Dp->HwAccelMethod == HWACCEL_AUTO) {
      AutoDevice = true;
    } else if (Dp->HwAccelMethod == HWACCEL_GENERIC) {
      Dev = FindHWDeviceByType(Task, Dp->HwDeviceType);
      if (!Dev && Dp->HwDeviceType == AV_HWDEVICE_TYPE_QSV)
        Dev = FindHWDeviceByName(Task, "__qsv_device");
      if (!Dev)
        Err = InitHWDeviceFromType(Task, Dp->HwDeviceType, nullptr, &Dev);
    } else {
      // No acceleration was asked for, so only existing devices are considered and none is
      // created; without a match the decoder runs in software.
      for (int I = 0;; ++I) {
        const AVCodecHWConfig* Cfg = ff::avcodec_get_hw_config(Codec, I);
        if (!Cfg)
          break;
        if (!(Cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
          continue;
        Dev = FindHWDeviceByType(Task, Cfg->device_type);
        if (Dev)
          break;
      }
      if (!Dev)
        return 0;
    }
  }

  if (AutoDevice) {
    if (!ff::avcodec_get_hw_config(Codec, 0))
      return 0; // a software-only decoder: nothing to look for, nothing to say
    // Existing devices are tried for all of the codec's configurations before any is created, so a
    // device already open is shared rather than joined by a second one.
    for (int I = 0; !Dev; ++I) {
      const AVCodecHWConfig* Cfg = ff::avcodec_get_hw_config(Codec, I);
      if (!Cfg)
        break;
      if (Cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) {
        Dev = FindHWDeviceByType(Task, Cfg->device_type);
        if (Dev)
          AVLogFmt(Dp, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                   ff::av_hwdevice_get_type_name(Cfg->device_type), Dev->name.c_str());
      }
    }
    for (int I = 0; !Dev; ++I) {
      const AVCodecHWConfig* Cfg = ff::avcodec_get_hw_config(Codec, I);
      if (!Cfg)
        break;
      if (!(Cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
        continue;
      Err = InitHWDeviceFromType(Task, Cfg->device_type, DevName, &Dev);
      if (Err < 0 || !Dev) {
        // A type that cannot be created is no error here; the search goes on with the next
        // configuration.
        Dev = nullptr;
        continue;
      }
      if (DevName && *DevName)
        AVLogFmt(Dp, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                 ff::av_hwdevice_get_type_name(Cfg->device_type), DevName);
      else
        AVLogFmt(Dp, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                 ff::av_hwdevice_get_type_name(Cfg->device_type));
    }
    if (Dev) {
      Dp->HwDeviceType = Dev->type;
    } else {
      AVLogFmt(Dp, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
      // Falls back to software. With the method cleared, DecoderGetFormat passes over the hardware
      // formats.
      Dp->HwAccelMethod = HWACCEL_NONE;
      return 0;
    }
  }

  if (!Dev) {
    AVLogFmt(Dp, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
             ff::av_hwdevice_get_type_name(Dp->HwDeviceType), Codec->name);
    // Reports why creating the device failed, if that was tried, else the plain lack of one.
    return Err < 0 ? Err : AVERROR(ENODEV);
  }
  // The context gets a reference of its own, released together with it.
  Dp->CodecContext->hw_device_ctx = ff::av_buffer_ref(Dev->device.get());
  if (!Dp->CodecContext->hw_device_ctx)
    return AVERROR(ENOMEM);
  return 0;
}

// Opens the decoder from the encoder parameters that come with the first packet, since a loopback
// decoder has no input stream to take them from. Without them nothing can be opened, hence
// AVERROR_BUG.
int OpenLoopbackDecoder(Decoder* Dp, AVPacket* K)
{
  if (!K->opaque_ref)
    return AVERROR_BUG;
  const auto* Fd = reinterpret_cast<const FrameOpaqueData*>(K->opaque_ref->data);
  if (!Fd->par_enc)
    return AVERROR_BUG;
  DecoderSettings Ds;
  Ds.par = Fd->par_enc;
  Ds.time_base = K->time_base;
  Ds.codec = Dp->StandaloneCodec ? Dp->StandaloneCodec : ff::avcodec_find_decoder(Fd->par_enc->codec_id);
  if (!Ds.codec) {
    const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(Fd->par_enc->codec_id);
    AVLogFmt(Dp, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", Desc ? Desc->name : "?");
    return AVERROR_DECODER_NOT_FOUND;
  }
  char Name[16];
  std::snprintf(Name, sizeof(Name), "dec%d", Dp->DecoderIndex);
  Ds.name = Name;
  AVDictionary* Opts = nullptr;
  // OpenDecoder changes the dictionary and the codec takes entries out of it, so it works on a
  // copy and StandaloneOptions stays whole.
  ff::av_dict_copy(&Opts, Dp->StandaloneOptions.Get(), 0);
  const int R = OpenDecoder(Dp, &Ds, &Opts, nullptr);
  ff::av_dict_free(&Opts);
  return R;
}

} // namespace

Decoder::Decoder() : Class(&GDecoderClass) {}
Decoder::~Decoder() = default;

// Allocates the record and adds it to the scheduler, without opening a codec. On success the
// caller owns *Out and NodeIndex is set; on failure *Out is null and the record is gone. The name
// is plain "dec" until OpenDecoder knows the codec.
int CreateDecoder(TTaskLink* Task, Scheduler* Sch, bool SendEndTs, Decoder** Out)
{
  *Out = nullptr;
  auto* Dp = new (std::nothrow) Decoder();
  if (!Dp)
    return AVERROR(ENOMEM);
  Dp->DecFrame.reset(ff::av_frame_alloc());
  Dp->DecPacket.reset(ff::av_packet_alloc());
  if (!Dp->DecFrame || !Dp->DecPacket) {
    FreeDecoder(&Dp);
    return AVERROR(ENOMEM);
  }
  Dp->OwnerTask = Task;
  Dp->sch = Sch;
  std::snprintf(Dp->LogName, sizeof(Dp->LogName), "dec");
  const int R = AddDecoderNode(Sch, DecoderThreadProc, Dp, SendEndTs ? 1 : 0);
  if (R < 0) {
    FreeDecoder(&Dp);
    return R;
  }
  Dp->NodeIndex = R;
  *Out = Dp;
  return 0;
}

// Creates and opens in one call, and returns the node index rather than 0. *Out is written only on
// success.
int CreateInputStreamDecoder(TTaskLink* Task, Decoder** Out, Scheduler* Sch, AVFrame* ParamFrame,
                             const DecoderSettings* Settings, AVDictionary** CodecOpts)
{
  Decoder* Dp = nullptr;
  int R = CreateDecoder(Task, Sch, Settings->flags & DECODER_FLAG_SEND_END_TS, &Dp);
  if (R < 0)
    return R;
  R = OpenDecoder(Dp, Settings, CodecOpts, ParamFrame);
  if (R < 0) {
    FreeDecoder(&Dp);
    return R;
  }
  *Out = Dp;
  return Dp->NodeIndex;
}

// Copies the settings into the record, builds the codec context and opens it. The order matters:
// the stream parameters, the callback, the options and the device must be in place before
// avcodec_open2. ParamFrame, if given, receives the format of the coming frames. A failure leaves
// the record partly filled, to be freed by its owner.
int OpenDecoder(Decoder* Dp, const DecoderSettings* Settings, AVDictionary** CodecOpts, AVFrame* ParamFrame)
{
  const AVCodec* Codec = Settings->codec;
  Dp->DecoderFlags = Settings->flags;
  Dp->LogParent = Settings->log_parent;
  Dp->HwAccelMethod = Settings->hwaccel_id;
  Dp->HwDeviceType = Settings->hwaccel_device_type;
  Dp->HwOutputFormat = Settings->hwaccel_output_format;
  Dp->InputFrameRate = Settings->framerate;
  Dp->type = Codec->type;
  std::snprintf(Dp->LogName, sizeof(Dp->LogName), "dec:%s", Codec->name);
  Dp->ParentName = Settings->name ? Settings->name : "";

  if (Codec->type == AVMEDIA_TYPE_SUBTITLE && (Dp->DecoderFlags & DECODER_FLAG_FIX_SUB_DURATION)) {
    // Two slots for the held and the new subtitle plus a work frame for heartbeats; the swapping
    // in ProcessSubtitle relies on both slots being allocated.
    for (auto& F : Dp->PreviousSubtitles) {
      F.reset(ff::av_frame_alloc());
      if (!F)
        return AVERROR(ENOMEM);
    }
    Dp->SubtitleHeartbeat.reset(ff::av_frame_alloc());
    if (!Dp->SubtitleHeartbeat)
      return AVERROR(ENOMEM);
  }
  if (Settings->par)
    Dp->ForcedSampleAspect = Settings->par->sample_aspect_ratio;

  Dp->CodecContext.reset(ff::avcodec_alloc_context3(Codec));
  if (!Dp->CodecContext)
    return AVERROR(ENOMEM);
  AVCodecContext* Ctx = Dp->CodecContext.get();
  if (Settings->par) {
    const int R = ff::avcodec_parameters_to_context(Ctx, Settings->par);
    if (R < 0) {
      AVLogFmt(Dp, AV_LOG_ERROR, "Error initializing the decoder context.\n");
      return R;
    }
  }
  // DecoderGetFormat gets only the codec context and finds the record through this pointer.
  Ctx->opaque = Dp;
  Ctx->get_format = DecoderGetFormat;
  Ctx->pkt_timebase = Settings->time_base;

  if (!ff::av_dict_get(*CodecOpts, "threads", nullptr, 0))
    ff::av_dict_set(CodecOpts, "threads", "auto", 0);
  // Added as a further entry next to the user's flags instead of replacing them; the plus sign
  // sets this flag and leaves the others alone.
  ff::av_dict_set(CodecOpts, "flags", "+copy_opaque", AV_DICT_MULTIKEY);

  int R = HwDeviceSetupForDecode(Dp, Codec, Settings->hwaccel_device.empty() ? nullptr
                                                                             : Settings->hwaccel_device.c_str());
  if (R < 0) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", AVErr2Str(R).c_str());
    return R;
  }
  R = ff::avcodec_open2(Ctx, Codec, CodecOpts);
  if (R < 0) {
    AVLogFmt(Dp, AV_LOG_ERROR, "Error while opening decoder: %s\n", AVErr2Str(R).c_str());
    return R;
  }
  // Frames sent on stay in use outside the codec, so its pool needs spare ones. An unset value of
  // -1 becomes 8, a user's 2 becomes 10.
  if (Ctx->hw_device_ctx)
    Ctx->extra_hw_frames = Ctx->extra_hw_frames < 0 ? 8 : Ctx->extra_hw_frames + 8;

  // avcodec_open2 removes the options it knows, so what is left in the dictionary was not
  // understood.
  R = CheckUnusedOptions(*CodecOpts);
  if (R < 0)
    return R;

  // Borrowed from the codec context, so they are valid only as long as it lives. That is why
  // DecoderThreadProc keeps the context of a subtitle decoder.
  Dp->subtitle_header = Ctx->subtitle_header;
  Dp->subtitle_header_size = Ctx->subtitle_header_size;

  if (ParamFrame) {
    if (Ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
      ParamFrame->format = Ctx->sample_fmt;
      ParamFrame->sample_rate = Ctx->sample_rate;
      R = ff::av_channel_layout_copy(&ParamFrame->ch_layout, &Ctx->ch_layout);
      if (R < 0)
        return R;
    } else if (Ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
      ParamFrame->format = Ctx->pix_fmt;
      ParamFrame->width = Ctx->width;
      ParamFrame->height = Ctx->height;
      ParamFrame->sample_aspect_ratio = Ctx->sample_aspect_ratio;
      ParamFrame->colorspace = Ctx->colorspace;
      ParamFrame->color_range = Ctx->color_range;
    }
    ParamFrame->time_base = Ctx->pkt_timebase;
  }
  return 0;
}

int AddDecoderFilterFeed(Decoder* Dp, InputFilterSettings* Opts)
{
  char Name[16];
  std::snprintf(Name, sizeof(Name), "dec%d", Dp->DecoderIndex);
  try {
    // Assigning the string may throw when memory runs out; callers expect an error code instead.
    Opts->name = Name;
  } catch (...) {
    return AVERROR(ENOMEM);
  }
  return Dp->NodeIndex;
}

void FreeDecoder(Decoder** Dp)
{
  delete *Dp;
  *Dp = nullptr;
}

// The body of a decoder thread: receives packets until the scheduler reports the end, decodes
// them, then sends an end mark with the final timestamp and checks the error rate. Returns 0 for a
// normal end, also when the receivers stopped first, and otherwise the error.
int DecoderThreadProc(void* Arg)
{
  auto* Dp = static_cast<Decoder*>(Arg);
  TTaskLink* Task = Dp->OwnerTask;
  TPacketPtr Pkt(ff::av_packet_alloc());
  TFramePtr Frame(ff::av_frame_alloc());
  if (!Pkt || !Frame)
    return AVERROR(ENOMEM);

  int R = 0;
  int Status = 0;
  while (Status == 0) {
    Status = ReceiveForDecoder(Dp->sch, Dp->NodeIndex, Pkt.get());
    const intptr_t Mark = reinterpret_cast<intptr_t>(Pkt->opaque);
    // The two subtitle marks come in packets without data, so they are tested by name; any other
    // empty packet is a request to flush.
    const bool HaveData = Status == 0 && (Pkt->buf || Pkt->side_data_elems ||
                                          Mark == PKT_OPAQUE_SUB_HEARTBEAT || Mark == PKT_OPAQUE_FIX_SUB_DURATION);
    bool Flush = Status == 0 && !HaveData;
    if (!HaveData)
      AVLogFmtAsync(Dp, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", Flush ? "flush" : "EOF");

    // A loopback decoder opens on its first packet.
    if (!Dp->CodecContext) {
      // Nothing has been decoded yet, so there is nothing to drain or reset.
      if (Flush)
        continue;
      // The input ended before a first packet, so the codec's parameters were never learned.
      if (Status < 0) {
        AVLogFmtAsync(Dp, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
        R = Status;
        break;
      }
      R = OpenLoopbackDecoder(Dp, Pkt.get());
      if (R < 0)
        break;
    }

    // Both a flush and the end of input pass null, which drains the codec; they part below, where
    // only a flush goes on.
    R = PacketDecode(Dp, HaveData ? Pkt.get() : nullptr, Frame.get());
    ff::av_packet_unref(Pkt.get());
    ff::av_frame_unref(Frame.get());

    // The receivers have finished, so even a flush must end the loop here rather than reset the
    // codec.
    if (R == AVERROR_EXIT) {
      R = AVERROR_EOF;
      Flush = false;
    }
    if (R == AVERROR_EOF) {
      AVLogFmtAsync(Dp, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", Flush ? "resetting" : "finishing");
      if (!Flush)
        break;
      if (Dp->type == AVMEDIA_TYPE_AUDIO) {
        // Leaves the end time of the audio so far in the packet, which the next ReceiveForDecoder
        // call is given.
        Pkt->pts = Dp->LastFrameTime == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                       : Dp->LastFrameTime + Dp->LastFrameDurationGuess;
        Pkt->time_base = Dp->LastFrameTimeBase;
      }
      // A drained codec refuses packets until its buffers are flushed; after this the loop can go
      // on with new ones.
      ff::avcodec_flush_buffers(Dp->CodecContext.get());
      R = 0;
    } else if (R < 0) {
      AVLogFmtAsync(Dp, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", AVErr2Str(R).c_str());
      break;
    }
  }

  if (R == AVERROR_EOF)
    R = 0;
  if (R >= 0) {
    AVFrame* F = Frame.get();
    ff::av_frame_unref(F);
    F->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_EOF_MARK);
    // The end of the last frame, not its start, so receivers learn how long the stream lasted. It
    // stays unset when no frame came.
    F->pts = Dp->LastFrameTime == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : Dp->LastFrameTime + Dp->LastFrameDurationGuess;
    F->time_base = Dp->LastFrameTimeBase;
    R = SendDecodedFrame(Dp->sch, Dp->NodeIndex, F);
    // An end of file from the receivers only says they are done already, so the run still counts
    // as good.
    if (R < 0 && R != AVERROR_EOF) {
      AVLogFmt(Dp, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", AVErr2Str(R).c_str());
    } else {
      R = 0;
      // The share of failures among all attempts: 95 frames and 5 errors give 0.05. With neither,
      // the rate is 0 instead of a division by zero.
      const double Total = double(Dp->FramesDecoded) + double(Dp->DecodeErrors);
      const double Rate = Total > 0 ? double(Dp->DecodeErrors) / Total : 0.0;
      const double Max = Task ? Task->MaxErrorRate : 2.0 / 3.0;
      if (Rate > Max) {
        AVLogFmt(Dp, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", Rate, Max);
        R = DecodeErrorRateCode;
        if (Task) {
          char Text[128];
          std::snprintf(Text, sizeof(Text), "Decode error rate %g exceeds maximum %g", Rate, Max);
          Task->SetRunError(R, Text);
        }
      } else if (Rate != 0) {
        AVLogFmt(Dp, AV_LOG_VERBOSE, "Decode error rate %g\n", Rate);
      }
    }
  }
  // Done: the codec's reference frames, frame pools and threads go now, not
  // with the task, so that a run over many inputs holds only those still
  // decoding. A subtitle decoder stays: an encoder reads its header.
  if (!IsSubtitle(Dp)) {
    Dp->CodecContext.reset();
    if (Dp->HoldsFrames) {
      Dp->HoldsFrames = false;
      if (Task)
        Task->DecodersHoldingFrames.fetch_sub(1);
    }
  }
  return R;
}

// Called by the codec with the formats it can produce, ending in AV_PIX_FMT_NONE. Takes the first
// hardware format that works with the chosen device type, else the first software format, where
// the loop stops. If neither turns up, the end mark itself is returned, which tells the codec that
// no format suits.
AVPixelFormat DecoderGetFormat(AVCodecContext* S, const AVPixelFormat* PixFmts)
{
  auto* Dp = static_cast<Decoder*>(S->opaque);
  const AVPixelFormat* P = PixFmts;
  for (; *P != AV_PIX_FMT_NONE; ++P) {
    const AVPixFmtDescriptor* Desc = ff::av_pix_fmt_desc_get(*P);
    if (!(Desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
      break;
    if (Dp->HwAccelMethod == HWACCEL_AUTO || Dp->HwAccelMethod == HWACCEL_GENERIC) {
      const AVCodecHWConfig* Found = nullptr;
      for (int I = 0;; ++I) {
        const AVCodecHWConfig* Cfg = ff::avcodec_get_hw_config(S->codec, I);
        if (!Cfg)
          break;
        if ((Cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && Cfg->pix_fmt == *P) {
          Found = Cfg;
          break;
        }
      }
      if (Found && Found->device_type == Dp->HwDeviceType) {
        // VideoFrameProcess compares frames with this format to tell which ones have to be fetched
        // from the device.
        Dp->HwPixelFormat = *P;
        break;
      }
    }
  }
  return *P;
}

const AVClass* DecoderClass()
{
  return &GDecoderClass;
}

/*
 * Reads packets from one input file and hands them to the scheduler, with timestamps made
 * continuous on the way. The thread procedure loops over reads, and each kept packet gets its
 * record attached, its timestamps corrected, its stream's DTS estimated, an optional pacing wait,
 * and then goes through the stream's bitstream filter, if it has one, to the scheduler. The state
 * that ties packets together sits in the InputFile (offsets, loop length, last timestamp) and in
 * each InputStream (current and predicted DTS, in microseconds). At the end of a pass the filters
 * are drained, and a looping input then waits for the decoders, seeks back and shifts the next
 * pass by the length so far. Pacing and the recording limit rely on the DTS estimate, so they must
 * run after the timestamp step.
 */
#include "Demuxer.h"

#include "FFJoin.h"
#include "FFmpegHeader.h"
#include "DecoderRecord.h"
#include "InputRecords.h"
#include "Scheduler.h"
#include "TaskLink.h"
#include "TranscoderAssert.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

namespace {

constexpr AVRational TimeBaseQ{1, AV_TIME_BASE};

// Adds Delta to a known timestamp; a sum outside the 64-bit range leaves no
// timestamp rather than a wrapped one.
void AddToTs(int64_t& Ts, int64_t Delta)
{
  if (Ts == AV_NOPTS_VALUE)
    return;
  int64_t Sum;
  // AV_NOPTS_VALUE is INT64_MIN, so a sum that lands exactly on it is treated like an overflow.
  Ts = __builtin_add_overflow(Ts, Delta, &Sum) || Sum == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : Sum;
}

// Rounds to the nearest integer. The bounds lie just inside the 64-bit range (about 9.22e18)
// because converting a larger double to int64_t is undefined; a NaN fails both comparisons and
// also leaves no timestamp.
void ScaleTs(int64_t& Ts, double Scale)
{
  if (Ts == AV_NOPTS_VALUE || Scale == 1.0)
    return;
  const double V = std::nearbyint(static_cast<double>(Ts) * Scale);
  Ts = V > -9.2e18 && V < 9.2e18 ? static_cast<int64_t>(V) : AV_NOPTS_VALUE;
}

// |A - B| as a double: no overflow for any pair.
double AbsDiff(int64_t A, int64_t B)
{
  // Large values lose their lowest bits in the conversion, which does not matter for the coarse
  // threshold tests this serves.
  return std::fabs(static_cast<double>(A) - static_cast<double>(B));
}

// Prints with the packet's own time base, so Pkt->time_base must be set before the call.
void LogPacketTs(InputStream* Ist, const char* Tag, const AVPacket* Pkt)
{
  const AVRational Tb = Pkt->time_base;
  AVLogFmtAsync(Ist, AV_LOG_INFO,
                "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
                "duration_time:%s\n",
                Tag, Ist->file->index, Ist->index, ff::av_get_media_type_string(Ist->par->codec_type),
                AVTs2Str(Pkt->pts).c_str(), AVTs2TimeStr(Pkt->pts, Tb).c_str(), AVTs2Str(Pkt->dts).c_str(),
                AVTs2TimeStr(Pkt->dts, Tb).c_str(), AVTs2Str(Pkt->duration).c_str(),
                AVTs2TimeStr(Pkt->duration, Tb).c_str());
}

// Warns about a stream index at or above nb_streams_warn, then raises that mark past it, so
// further packets of the same stream stay silent. The caller passes in packets of discarded and
// finished streams too, and the mark filters those already known.
void ReportNewStream(InputFile* F, const AVPacket* Pkt)
{
  const int Idx = Pkt->stream_index;
  if (Idx < F->nb_streams_warn)
    return;
  AVFormatContext* Ic = F->ctx.get();
  const AVStream* St = Idx >= 0 && static_cast<unsigned>(Idx) < Ic->nb_streams ? Ic->streams[Idx] : nullptr;
  const char* Type = St ? ff::av_get_media_type_string(St->codecpar->codec_type) : nullptr;
  AVLogFmtAsync(F, AV_LOG_WARNING, "New %s stream with index %d at pos:%" PRId64 " and DTS:%ss\n",
                Type ? Type : "unknown", Idx, Pkt->pos,
                AVTs2TimeStr(Pkt->dts, St ? St->time_base : Pkt->time_base).c_str());
  F->nb_streams_warn = Idx + 1;
}

// Applies the file's accumulated discontinuity offset, then compares the DTS with the one
// predicted from the stream's previous packet. Formats flagged AVFMT_TS_DISCONT get jumps folded
// into the offset, which all streams of the file share; for other formats an implausible timestamp
// is dropped. Streams that are neither audio nor video, and packets without a DTS, get the offset
// and nothing more.
void FixDiscontinuity(InputFile* F, InputStream* Ist, AVPacket* Pkt)
{
  TTaskLink* Task = F->task;
  AVStream* St = Ist->st;
  const int64_t Offset = ff::av_rescale_q(F->ts_offset_discont, TimeBaseQ, Pkt->time_base);
  AddToTs(Pkt->dts, Offset);
  AddToTs(Pkt->pts, Offset);

  const AVMediaType Type = Ist->par->codec_type;
  if ((Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_AUDIO) || Pkt->dts == AV_NOPTS_VALUE)
    return;

  // AV_ROUND_PASS_MINMAX lets INT64_MIN and INT64_MAX through unscaled, so the special values
  // survive the conversion.
  const auto Round = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  const int64_t PktDts = ff::av_rescale_q_rnd(Pkt->dts, Pkt->time_base, TimeBaseQ, Round);
  const bool FmtDiscont = F->ctx->iformat->flags & AVFMT_TS_DISCONT;
  const double DeltaThreshold = static_cast<double>(Task->DtsDeltaThreshold) * AV_TIME_BASE;
  const double ErrorThreshold = static_cast<double>(Task->DtsErrorThreshold) * AV_TIME_BASE;

  bool Allowed = !Task->CopyTs;
  // With CopyTs, jumps are left alone unless they look like a counter wrap: adding one wrap period
  // must bring the DTS more than ten times closer to the prediction. For a 33-bit counter at 90
  // kHz the period is about 95443.7 s, so a DTS of 0 against a prediction of 95443 s goes from
  // 95443 s away to under 1 s away and is corrected.
  if (Task->CopyTs && Ist->next_dts != AV_NOPTS_VALUE && FmtDiscont && St->pts_wrap_bits < 60) {
    int64_t Wrapped;
    if (!__builtin_add_overflow(Pkt->dts, int64_t(1) << St->pts_wrap_bits, &Wrapped)) {
      const int64_t WrapDts = ff::av_rescale_q_rnd(Wrapped, Pkt->time_base, TimeBaseQ, Round);
      Allowed = AbsDiff(WrapDts, Ist->next_dts) < AbsDiff(PktDts, Ist->next_dts) / 10;
    }
  }

  if (Ist->next_dts != AV_NOPTS_VALUE && Allowed) {
    int64_t Delta;
    // A difference that does not fit is clamped. The lower end is INT64_MIN + 1 because INT64_MIN
    // itself cannot be negated and means no timestamp.
    if (__builtin_sub_overflow(PktDts, Ist->next_dts, &Delta))
      Delta = PktDts < Ist->next_dts ? INT64_MIN + 1 : INT64_MAX;
    if (FmtDiscont) {
      // Two things count as a jump: a distance from the prediction above the threshold, in either
      // direction, or a DTS more than 0.1 s behind the previous one. With a previous DTS of
      // 10000000, a packet at 9800000 qualifies by the second test, as 9900000 is still lower,
      // however large the threshold is.
      if (AbsDiff(PktDts, Ist->next_dts) > DeltaThreshold || PktDts + AV_TIME_BASE / 10 < Ist->dts) {
        // Delta is actual minus predicted. If 5000000 was expected and 65000000 arrives, the
        // offset drops by 60 s for the packets that follow. This packet was already shifted by the
        // old offset, so it is moved back by the same Delta below.
        F->ts_offset_discont -= Delta;
        AVLogFmtAsync(Ist, AV_LOG_WARNING, "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64 "\n",
                      St->id, Delta, F->ts_offset_discont);
        const int64_t D = ff::av_rescale_q(Delta, TimeBaseQ, Pkt->time_base);
        AddToTs(Pkt->dts, -D);
        AddToTs(Pkt->pts, -D);
      }
    } else {
      // DTS and PTS are judged separately, so one can be dropped and the other kept. When the DTS
      // goes, EstimateDts continues from its prediction.
      if (AbsDiff(PktDts, Ist->next_dts) > ErrorThreshold) {
        AVLogFmtAsync(Ist, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", Pkt->dts,
                      Ist->next_dts, Pkt->stream_index);
        Pkt->dts = AV_NOPTS_VALUE;
      }
      if (Pkt->pts != AV_NOPTS_VALUE) {
        const int64_t PktPts = ff::av_rescale_q(Pkt->pts, Pkt->time_base, TimeBaseQ);
        if (AbsDiff(PktPts, Ist->next_dts) > ErrorThreshold) {
          AVLogFmtAsync(Ist, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", Pkt->pts,
                        Ist->next_dts, Pkt->stream_index);
          Pkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  } else if (Ist->next_dts == AV_NOPTS_VALUE && !Task->CopyTs && FmtDiscont && F->last_ts != AV_NOPTS_VALUE) {
    // The stream's first packet has no prediction of its own, so it is measured against the last
    // timestamp seen on the file's audio and video streams.
    if (AbsDiff(PktDts, F->last_ts) > DeltaThreshold) {
      int64_t Delta;
      if (!__builtin_sub_overflow(PktDts, F->last_ts, &Delta)) {
        F->ts_offset_discont -= Delta;
        AVLogFmtAsync(Ist, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                      Delta, F->ts_offset_discont);
        const int64_t D = ff::av_rescale_q(Delta, TimeBaseQ, Pkt->time_base);
        AddToTs(Pkt->dts, -D);
        AddToTs(Pkt->pts, -D);
      }
    }
  }
  // Stored after the correction, so the next comparison between streams uses the adjusted
  // timeline.
  if (Pkt->dts != AV_NOPTS_VALUE)
    F->last_ts = ff::av_rescale_q(Pkt->dts, Pkt->time_base, TimeBaseQ);
}

// Sets Ist->dts to this packet's DTS in microseconds and next_dts to the value expected for the
// following packet. FixDiscontinuity reads both on the next packet; the recording limit and the
// pacing read dts.
void EstimateDts(InputStream* Ist, const AVPacket* Pkt)
{
  const AVCodecParameters* Par = Ist->par.get();
  AVStream* St = Ist->st;
  if (!Ist->saw_first_ts) {
    // Without a DTS to go by, decoding is assumed to start video_delay frames before the first
    // PTS: a delay of 2 at 25 fps gives -80000 us for a PTS of 0. first_dts keeps this estimate
    // even when the packet's own DTS replaces Ist->dts below.
    Ist->dts = St->avg_frame_rate.num && St->avg_frame_rate.den
                   ? static_cast<int64_t>(-Par->video_delay * static_cast<double>(AV_TIME_BASE) /
                                          av_q2d(St->avg_frame_rate))
                   : 0;
    if (Pkt->pts != AV_NOPTS_VALUE)
      Ist->dts += ff::av_rescale_q(Pkt->pts, Pkt->time_base, TimeBaseQ);
    Ist->first_dts = Ist->dts;
    Ist->saw_first_ts = 1;
  }
  if (Ist->next_dts == AV_NOPTS_VALUE)
    Ist->next_dts = Ist->dts;
  if (Pkt->dts != AV_NOPTS_VALUE)
    Ist->next_dts = Ist->dts = ff::av_rescale_q(Pkt->dts, Pkt->time_base, TimeBaseQ);
  // For a packet without a DTS this takes over the prediction made from the previous packet.
  Ist->dts = Ist->next_dts;

  switch (Par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // A frame of 1024 samples at 48000 Hz advances the prediction by 21333 us. A frame_size of 0
    // leaves it where it is, so next_dts then equals dts.
    if (Par->sample_rate > 0)
      Ist->next_dts += static_cast<int64_t>(AV_TIME_BASE) * Par->frame_size / Par->sample_rate;
    else
      Ist->next_dts += ff::av_rescale_q(Pkt->duration, Pkt->time_base, TimeBaseQ);
    break;
  case AVMEDIA_TYPE_VIDEO:
    // With a set frame rate the prediction is snapped to the frame grid, which keeps rounding
    // errors from adding up: at 25 fps, 1000000 us is frame 25, and frame 26 gives 1040000 us.
    if (Ist->framerate.num > 0 && Ist->framerate.den > 0) {
      const AVRational FrameTb = av_inv_q(Ist->framerate);
      const int64_t Frames = ff::av_rescale_q(Ist->next_dts, TimeBaseQ, FrameTb);
      Ist->next_dts = ff::av_rescale_q(Frames + 1, FrameTb, TimeBaseQ);
    } else if (Pkt->duration) {
      Ist->next_dts += ff::av_rescale_q(Pkt->duration, Pkt->time_base, TimeBaseQ);
    } else if (Par->framerate.num > 0 && Par->framerate.den > 0) {
      const AVRational FieldRate = ff::av_mul_q(Par->framerate, AVRational{2, 1});
      // Length is counted in fields, two to a normal frame. At 25 fps a field lasts 20000 us, so 2
      // fields give 40000 us, and a parser's repeat_pict of 2 makes 3 fields, or 60000 us.
      int Fields = 2;
      const AVCodecParserContext* Parser = ff::av_stream_get_parser(St);
      if (Ist->codec_desc && (Ist->codec_desc->props & AV_CODEC_PROP_FIELDS) && Parser)
        Fields = 1 + Parser->repeat_pict;
      Ist->next_dts += ff::av_rescale_q(Fields, av_inv_q(FieldRate), TimeBaseQ);
    }
    break;
  default:
    break;
  }
}

// One packet to the scheduler on the stream's node.
int SendOne(InputFile* F, InputStream* Ist, AVPacket* Pkt, uint32_t Flags, const char* Kind)
{
  // Reports success, so that a stream whose consumers are done does not stop the file's other
  // streams.
  if (Ist->finished) {
    ff::av_packet_unref(Pkt);
    return 0;
  }
  // Replaces the container's stream number with the scheduler's; after this the packet can no
  // longer be used to index F->streams.
  Pkt->stream_index = Ist->sch_idx_stream;
  const int Ret = SendDemuxedPacket(F->sch, static_cast<uint32_t>(F->sch_idx), Pkt, Flags);
  // End of file from the scheduler concerns this stream alone. It reaches the caller as
  // AVERROR_EOF once the last used stream has finished, which ends the demuxing loop.
  if (Ret == AVERROR_EOF) {
    ff::av_packet_unref(Pkt);
    AVLogFmtAsync(Ist, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
    Ist->finished = 1;
    if (++F->nb_streams_finished == F->nb_streams_used) {
      AVLogFmtAsync(F, AV_LOG_VERBOSE, "All consumers are done\n");
      return AVERROR_EOF;
    }
    return 0;
  }
  // The packet is not released on this path; that is left to the callers. AVERROR_EXIT is passed
  // on without a message because the thread procedure treats it as a normal end.
  if (Ret < 0) {
    if (Ret != AVERROR_EXIT)
      AVLogFmtAsync(Ist, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", Kind, AVErr2Str(Ret).c_str());
    return Ret;
  }
  return 0;
}

// Sleeps Us microseconds in short steps, so that a stop or the scheduler's
// end is not held up by a long pacing wait.
void PacingSleep(InputFile* F, int64_t Us)
{
  constexpr int64_t Step = 50000;
  while (Us > 0) {
    if (F->task->StopRequested || (F->sch && F->sch->Terminate.load()))
      return;
    // A wait of 120000 us becomes steps of 50000, 50000 and 20000, with the stop conditions
    // checked before each.
    const int64_t Now = std::min(Us, Step);
    ff::av_usleep(static_cast<unsigned>(Now));
    Us -= Now;
  }
}

std::string DecimalText(uint64_t V)
{
  return std::to_string(V);
}

// Microseconds a read packet reaches (its end, or its start when its length
// is unknown), on the container's clock; AV_NOPTS_VALUE without timestamps.
int64_t PacketEndUs(const AVFormatContext* Ic, const AVPacket* Pkt)
{
  if (Pkt->stream_index < 0 || static_cast<unsigned>(Pkt->stream_index) >= Ic->nb_streams)
    return AV_NOPTS_VALUE;
  // This runs on the packet as read, before any offset, scale or loop shift, so the result can be
  // compared with the container's own duration. The stream's time base is used because the
  // packet's is set later, in DemuxerFixTimestamps.
  int64_t Ts = Pkt->pts != AV_NOPTS_VALUE ? Pkt->pts : Pkt->dts;
  if (Ts == AV_NOPTS_VALUE)
    return AV_NOPTS_VALUE;
  int64_t End;
  if (Pkt->duration > 0 && !__builtin_add_overflow(Ts, Pkt->duration, &End))
    Ts = End;
  return ff::av_rescale_q(Ts, Ic->streams[Pkt->stream_index]->time_base, AV_TIME_BASE_Q);
}

// A file cut off in the middle reads like a complete one: most demuxers
// answer the missing part with a plain end of file. When the container
// states its own length (not an estimate from the bit rate or from the
// file's end) and the read stopped well short of it, the file is truncated.
bool EndedBeforeStatedLength(const AVFormatContext* Ic, int64_t ReachedUs)
{
  if (ReachedUs == AV_NOPTS_VALUE || Ic->duration <= 0 || Ic->duration == AV_NOPTS_VALUE ||
      Ic->duration_estimation_method != AVFMT_DURATION_FROM_STREAM)
    return false;
  // Headers and stream ends rarely agree to the frame. Some containers
  // count their length from the first timestamp, others from zero: the
  // point reached is taken as if from zero, which never flags a whole file.
  const int64_t Slack = 500000 + Ic->duration / 100;
  // The slack is half a second plus one percent: a file stating 100 s is reported as truncated if
  // reading stopped before 98.5 s.
  return ReachedUs < Ic->duration - Slack;
}

} // namespace

// The reason of a failed read: for a joined source, the file that failed
// and why; else the error's text.
static std::string ReadFailureText(InputFile* F, int Ret)
{
  const AVFormatContext* Ic = F->ctx.get();
  uint64_t Identity = 0;
  if (Ic && Ic->iformat && std::strcmp(Ic->iformat->name, "ffjoin") == 0 && Ic->url &&
      ParseJoinerIdentity(Ic->url, Identity)) {
    std::string Text = JoinerReadFailure(Identity);
    if (!Text.empty())
      return Text;
  }
  return AVErr2Str(Ret);
}

// Runs until the input ends, a step fails or all consumers are done. A read failure goes through
// the same drain and rewind path as a normal end unless ExitOnError is set; the error is still
// recorded on the task.
int DemuxerThreadProc(void* Arg)
{
  InputFile* F = static_cast<InputFile*>(Arg);
  TTaskLink* Task = F->task;
  AVFormatContext* Ic = F->ctx.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  TPacketPtr Filtered(ff::av_packet_alloc());
  if (!Pkt || !Filtered)
    return AVERROR(ENOMEM);

  // A program is discarded when none of its streams is in use, which lets the demuxer skip it. One
  // kept stream is enough to keep the whole program.
  for (unsigned I = 0; I < Ic->nb_programs; ++I) {
    AVProgram* P = Ic->programs[I];
    AVDiscard Discard = AVDISCARD_ALL;
    for (unsigned J = 0; J < P->nb_stream_indexes; ++J) {
      const unsigned Idx = P->stream_index[J];
      if (Idx < F->streams.size() && !F->streams[Idx]->discard) {
        Discard = AVDISCARD_DEFAULT;
        break;
      }
    }
    P->discard = Discard;
  }

  F->read_started = 1;
  // Pacing measures elapsed time from here, so time spent opening the input does not count.
  F->wallclock_start = ff::av_gettime_relative();

  int Ret = 0;
  int64_t ReachedUs = AV_NOPTS_VALUE; // furthest point read in this pass
  for (;;) {
    // Renewed before each attempt, so it marks the start of the current read rather than of the
    // whole run.
    Task->ReadStartTime = ff::av_gettime_relative();
    Ret = ff::av_read_frame(Ic, Pkt.get());
    // No data is ready yet; the 10 ms pause keeps the retry from spinning.
    if (Ret == AVERROR(EAGAIN)) {
      ff::av_usleep(10000);
      continue;
    }
    if (Ret < 0) {
      // Many demuxers answer a failed read as the end of the file; the I/O
      // context keeps the real error.
      if (Ret == AVERROR_EOF && Ic->pb && Ic->pb->error < 0 && Ic->pb->error != AVERROR_EOF)
        Ret = Ic->pb->error;
      // Tested after the I/O error has been put in place, so a read that failed is reported with
      // its own cause and not as a truncated file.
      if (Ret == AVERROR_EOF && !Task->StopRequested && EndedBeforeStatedLength(Ic, ReachedUs)) {
        AVLogFmtAsync(F, AV_LOG_ERROR, "File ended prematurely at %.3f s of %.3f s\n",
                      static_cast<double>(ReachedUs) / 1e6, static_cast<double>(Ic->duration) / 1e6);
        Ret = AVERROR_INVALIDDATA;
      }
      // Each pass of a looping input is checked for truncation on its own.
      ReachedUs = AV_NOPTS_VALUE;
      if (Ret == AVERROR_EOF) {
        AVLogFmtAsync(F, AV_LOG_VERBOSE, "EOF while reading input\n");
        Ret = 0;
      } else {
        AVLogFmtAsync(F, AV_LOG_ERROR, "Error during demuxing: %s\n", AVErr2Str(Ret).c_str());
        // The outputs are finished with what was read, but the run must not
        // pass for complete: the task reports the read error. A stop
        // request that broke the read is no error.
        if (!Task->StopRequested)
          Task->SetRunError(Ret, std::string(F->log_name) + ": Error during demuxing: " + ReadFailureText(F, Ret));
        // Without ExitOnError the failure is turned into an ordinary end of input, so the filters
        // are still drained and a loop still continues.
        Ret = Task->ExitOnError ? Ret : 0;
      }
      Ret = MergeErrorCodes(Ret, DemuxerFlushBitstreamFilters(F, Filtered.get()));
      if (Ret < 0 || F->loop == 0)
        break;
      // Rewind for the next pass: the decoders drain first and report how
      // far their output reached.
      ff::av_packet_unref(Pkt.get());
      // An empty packet with stream index -1 asks for the drain. The answer comes back in the same
      // packet: its pts and time_base are handed to DemuxerSeekToStart as the end of the decoded
      // output.
      Pkt->stream_index = -1;
      Ret = SendDemuxedPacket(F->sch, static_cast<uint32_t>(F->sch_idx), Pkt.get(), 0);
      if (Ret < 0)
        break;
      Ret = DemuxerSeekToStart(F, Pkt->pts, Pkt->time_base.num, Pkt->time_base.den);
      ff::av_packet_unref(Pkt.get());
      if (Ret < 0)
        break;
      continue;
    }

    const int Idx = Pkt->stream_index;
    const int64_t EndUs = PacketEndUs(Ic, Pkt.get());
    // Taken before the discard check, so packets of unused streams also count towards how far the
    // file was read.
    if (EndUs != AV_NOPTS_VALUE && (ReachedUs == AV_NOPTS_VALUE || EndUs > ReachedUs))
      ReachedUs = EndUs;
    if (Task->DoPktDump && Idx >= 0 && static_cast<unsigned>(Idx) < Ic->nb_streams) {
      TLogSyncOverride Async(false);
      ff::av_pkt_dump_log2(nullptr, AV_LOG_INFO, Pkt.get(), Task->DoHexDump, Ic->streams[Idx]);
    }

    // Streams that appeared after the opening have no record: never index
    // with their number.
    if (Idx < 0 || static_cast<size_t>(Idx) >= F->streams.size() || F->streams[Idx]->discard ||
        F->streams[Idx]->finished) {
      ReportNewStream(F, Pkt.get());
      ff::av_packet_unref(Pkt.get());
      continue;
    }
    InputStream* Ist = F->streams[Idx].get();

    if (Pkt->flags & AV_PKT_FLAG_CORRUPT) {
      AVLogFmtAsync(F, Task->ExitOnError ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt input packet in stream %d\n", Idx);
      if (Task->ExitOnError) {
        ff::av_packet_unref(Pkt.get());
        Ret = AVERROR_INVALIDDATA;
        break;
      }
    }

    uint32_t Flags = 0;
    // Must come before DemuxerProcessPacket, which fails with AVERROR(ENOMEM) when the packet has
    // no record.
    Ret = F->packet_pool->AttachRecord(Pkt.get());
    if (Ret < 0)
      break;
    Ret = DemuxerProcessPacket(F, Ist, Pkt.get(), &Flags);
    if (Ret < 0)
      break;

    // Placed after the timestamp work because the wait is computed from the DTS just estimated.
    if (F->readrate != 0.0f || F->rate_emu)
      DemuxerReadRateSleep(F, Ist);

    Ret = DemuxerSendPacket(F, Ist, Pkt.get(), Filtered.get(), Flags);
    if (Ret < 0)
      break;
  }
  ff::av_packet_unref(Pkt.get());
  // Both codes are normal ends here: all consumers finished, or the scheduler is shutting down.
  return Ret == AVERROR_EOF || Ret == AVERROR_EXIT ? 0 : Ret;
}

// Corrects the timestamps, then fills the packet's record and the stream's counters. The record
// must already be attached.
int DemuxerProcessPacket(InputFile* F, InputStream* Ist, AVPacket* Pkt, uint32_t* SendFlags)
{
  TTaskLink* Task = F->task;
  if (!PacketDataOf(Pkt))
    return AVERROR(ENOMEM);

  DemuxerFixTimestamps(F, Ist, Pkt);

  if (F->recording_time != INT64_MAX) {
    // The limit is a duration, while with CopyTs the timestamps keep the file's own origin, so the
    // start is added. For 10 s of recording, a start_time of 5 s and an effective start of 2 s,
    // the end is 17 s, or 15 s with StartAtZero.
    int64_t EndPts = F->recording_time;
    if (Task->CopyTs) {
      if (F->start_time != AV_NOPTS_VALUE)
        EndPts += F->start_time;
      if (!Task->StartAtZero && F->start_time_effective != AV_NOPTS_VALUE)
        EndPts += F->start_time_effective;
    }
    // The packet is still sent; the flag tells the scheduler that the limit for copied streams has
    // been reached.
    if (Ist->dts >= EndPts)
      *SendFlags |= SchDemuxSendCopyEnd;
  }

  Ist->data_size += static_cast<uint64_t>(Pkt->size);
  Ist->nb_packets++;

  FrameOpaqueData* Fd = PacketDataOf(Pkt);
  Fd->idx = Ist->dts; // the muxer reads the estimated DTS here
  Fd->wallclock[LATENCY_PROBE_DEMUX] = ff::av_gettime_relative();

  if (Task->DebugTs) {
    const AVRational Tb = Pkt->time_base;
    AVLogFmtAsync(F, AV_LOG_INFO,
                  "demuxer+ffmpeg -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                  "duration:%s duration_time:%s off:%s off_time:%s\n",
                  F->index, Ist->index, ff::av_get_media_type_string(Ist->par->codec_type), AVTs2Str(Pkt->pts).c_str(),
                  AVTs2TimeStr(Pkt->pts, Tb).c_str(), AVTs2Str(Pkt->dts).c_str(), AVTs2TimeStr(Pkt->dts, Tb).c_str(),
                  AVTs2Str(Pkt->duration).c_str(), AVTs2TimeStr(Pkt->duration, Tb).c_str(),
                  AVTs2Str(F->ts_offset).c_str(), AVTs2TimeStr(F->ts_offset, TimeBaseQ).c_str());
  }
  return 0;
}

// The order matters: wrap correction needs the raw values, the file offset is added before scaling
// and so is scaled too, and the loop shift comes after scaling. The discontinuity check then sees
// the finished timeline.
void DemuxerFixTimestamps(InputFile* F, InputStream* Ist, AVPacket* Pkt)
{
  AVStream* St = Ist->st;
  Pkt->time_base = St->time_base;
  if (F->task->DebugTs)
    LogPacketTs(Ist, "demuxer", Pkt);

  // A timestamp more than half a wrap period after the start is taken to lie before it and moved
  // back one period. With 33 bits and a start of 0, 8589930000 becomes -4592. The done flag is
  // cleared again whenever something was moved, so the check repeats until a packet needs no
  // correction.
  if (!Ist->wrap_correction_done && F->start_time_effective != AV_NOPTS_VALUE && St->pts_wrap_bits < 64) {
    const int64_t Start = ff::av_rescale_q(F->start_time_effective, TimeBaseQ, Pkt->time_base);
    Ist->wrap_correction_done = 1;
    int64_t End;
    // A period of 2^63 would not fit in int64_t, so 63-bit counters skip the correction.
    if (St->pts_wrap_bits < 63) {
      const int64_t Period = int64_t(1) << St->pts_wrap_bits;
      if (!__builtin_add_overflow(Start, Period, &End)) {
        const int64_t Half = Start + Period / 2;
        if (Pkt->dts != AV_NOPTS_VALUE && Pkt->dts > Half) {
          Pkt->dts -= Period;
          Ist->wrap_correction_done = 0;
        }
        if (Pkt->pts != AV_NOPTS_VALUE && Pkt->pts > Half) {
          Pkt->pts -= Period;
          Ist->wrap_correction_done = 0;
        }
      }
    }
  }

  const int64_t Offset = ff::av_rescale_q(F->ts_offset, TimeBaseQ, Pkt->time_base);
  AddToTs(Pkt->dts, Offset);
  AddToTs(Pkt->pts, Offset);

  ScaleTs(Pkt->pts, Ist->ts_scale);
  ScaleTs(Pkt->dts, Ist->ts_scale);

  const int64_t LoopDuration = ff::av_rescale_q(F->duration.ts, F->duration.tb, Pkt->time_base);
  if (Pkt->pts != AV_NOPTS_VALUE) {
    AddToTs(Pkt->pts, LoopDuration);
    if (Pkt->pts != AV_NOPTS_VALUE) {
      int64_t End = Pkt->pts;
      // With decoded audio just the packet's start counts here; the decoders report the exact end,
      // which DemuxerSeekToStart merges in.
      if (!F->have_audio_dec)
        AddToTs(End, Pkt->duration);
      if (End != AV_NOPTS_VALUE &&
          (F->max_pts.ts == AV_NOPTS_VALUE || ff::av_compare_ts(F->max_pts.ts, F->max_pts.tb, End, Pkt->time_base) < 0))
        F->max_pts = {End, Pkt->time_base};
      if (F->min_pts.ts == AV_NOPTS_VALUE ||
          ff::av_compare_ts(F->min_pts.ts, F->min_pts.tb, Pkt->pts, Pkt->time_base) > 0)
        F->min_pts = {Pkt->pts, Pkt->time_base};
    }
  }
  AddToTs(Pkt->dts, LoopDuration);

  if (F->task->DebugTs)
    LogPacketTs(Ist, "demuxer+tsfixup", Pkt);

  // The comparison needs the prediction left by the previous packet, which EstimateDts overwrites.
  FixDiscontinuity(F, Ist, Pkt);
  EstimateDts(Ist, Pkt);
}

// Seeks back to the start and updates the shift for the next pass. EndPts is the end reported by
// the decoders and may be AV_NOPTS_VALUE; a failed seek returns before any loop state changes.
int DemuxerSeekToStart(InputFile* F, int64_t EndPts, int EndTbNum, int EndTbDen)
{
  AVFormatContext* Ic = F->ctx.get();
  const int64_t Target = Ic->start_time != AV_NOPTS_VALUE ? Ic->start_time : 0;
  // The flush before the rewind may have waited long on the decoders.
  const int Ret = SeekToKeyFrameAtOrBefore(Ic, Target, FirstVideoStream(Ic), MicroSecondTimeBase, [&](int64_t Ts) {
    F->task->ReadStartTime = ff::av_gettime_relative();
    // The target is also the upper limit, so the seek may land earlier but not later than asked.
    return ff::avformat_seek_file(Ic, -1, INT64_MIN, Ts, Ts, 0);
  });
  if (Ret < 0)
    return Ret;

  const AVRational EndTb{EndTbNum, EndTbDen};
  if (EndPts != AV_NOPTS_VALUE && EndTb.den > 0 &&
      (F->max_pts.ts == AV_NOPTS_VALUE || ff::av_compare_ts(F->max_pts.ts, F->max_pts.tb, EndPts, EndTb) < 0))
    F->max_pts = {EndPts, EndTb};
  if (F->max_pts.ts != AV_NOPTS_VALUE) {
    const int64_t MinPts =
        F->min_pts.ts == AV_NOPTS_VALUE ? 0 : ff::av_rescale_q(F->min_pts.ts, F->min_pts.tb, F->max_pts.tb);
    // max_pts already contains the shifts of earlier passes, so this is the total length so far: a
    // 10 s file starting at 0 gives 10 s after the first pass and 20 s after the second.
    F->duration.ts = F->max_pts.ts - MinPts;
  }
  F->duration.tb = F->max_pts.tb;
  // A negative count is left as it is and loops without end, since the thread procedure stops at
  // exactly 0.
  if (F->loop > 0)
    F->loop--;
  return 0;
}

// Holds reading back until no active stream is further ahead than the rate and burst allow. At
// rate 2, with 3 s elapsed, a start of 0 and no pause, the allowed position is 6 s; a DTS of 7.5 s
// with a 0.5 s burst waits 1 s.
void DemuxerReadRateSleep(InputFile* F, InputStream* Ist)
{
  (void)Ist;
  TTaskLink* Task = F->task;
  int64_t FileStart = 0;
  if (Task->CopyTs) {
    if (F->start_time_effective != AV_NOPTS_VALUE && !Task->StartAtZero)
      FileStart += F->start_time_effective;
    if (F->start_time != AV_NOPTS_VALUE)
      FileStart += F->start_time;
  }
  // A negative burst means unset and gives half a second; 0 is a valid choice. Likewise a rate of
  // 0 means real time, as rate_emu alone can lead here.
  const double BurstSeconds = F->readrate_initial_burst >= 0.0 ? F->readrate_initial_burst : 0.5;
  const int64_t Burst = static_cast<int64_t>(BurstSeconds * AV_TIME_BASE);
  const double Rate = F->readrate != 0.0f ? F->readrate : 1.0;
  for (const auto& S : F->streams) {
    if (S->discard || !S->saw_first_ts)
      continue;
    const int64_t StreamStart = std::max(S->first_dts != AV_NOPTS_VALUE ? S->first_dts : 0, FileStart);
    // The clock is read again for each stream, so a wait made for one shortens the wait for the
    // next.
    const int64_t Elapsed = ff::av_gettime_relative() - F->wallclock_start;
    const int64_t Now = static_cast<int64_t>(static_cast<double>(Elapsed) * Rate) + StreamStart - Task->PausedTime;
    if (S->dts - Burst > Now)
      PacingSleep(F, S->dts - Burst - Now);
  }
}

// Sends one packet, directly or through the stream's filter. A null Pkt drains the filter and is
// allowed just for streams that have one; a complete drain returns AVERROR_EOF.
int DemuxerSendPacket(InputFile* F, InputStream* Ist, AVPacket* Pkt, AVPacket* FilteredPkt, uint32_t SendFlags)
{
  TW_ASSERT("Demuxer", Pkt || Ist->bsf);
  int Ret;

  // Subtitle streams used as video can stay silent for long, so each gets the current time from
  // this packet, ahead of the packet itself.
  if (F->pkt_heartbeat && Pkt && Pkt->pts != AV_NOPTS_VALUE) {
    for (const auto& S : F->streams) {
      if (!S->sub2video || S->finished || S->sch_idx_stream < 0)
        continue;
      AVPacket* Hb = F->pkt_heartbeat.get();
      Hb->pts = Pkt->pts;
      Hb->time_base = Pkt->time_base;
      Hb->opaque = reinterpret_cast<void*>(intptr_t(1)); // subtitle heartbeat marker
      Ret = SendOne(F, S.get(), Hb, 0, "heartbeat");
      if (Ret < 0)
        return Ret;
    }
  }

  if (!Ist->bsf)
    return SendOne(F, Ist, Pkt, SendFlags, "demuxed");

  AVBSFContext* Bsf = Ist->bsf.get();
  // The filter expects timestamps in its own input time base.
  if (Pkt)
    ff::av_packet_rescale_ts(Pkt, Pkt->time_base, Bsf->time_base_in);
  Ret = ff::av_bsf_send_packet(Bsf, Pkt);
  if (Ret < 0) {
    if (Pkt)
      ff::av_packet_unref(Pkt);
    AVLogFmtAsync(Ist, AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n", AVErr2Str(Ret).c_str());
    return Ret;
  }
  for (;;) {
    Ret = ff::av_bsf_receive_packet(Bsf, FilteredPkt);
    // The filter wants more input. One packet may yield none, one or several, so this is the
    // normal way out when not draining.
    if (Ret == AVERROR(EAGAIN))
      return 0;
    if (Ret < 0) {
      if (Ret != AVERROR_EOF)
        AVLogFmtAsync(Ist, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n",
                      AVErr2Str(Ret).c_str());
      return Ret;
    }
    FilteredPkt->time_base = Bsf->time_base_out;
    // The recording-time limit holds for filtered copies too.
    Ret = SendOne(F, Ist, FilteredPkt, SendFlags, "filtered");
    if (Ret < 0) {
      ff::av_packet_unref(FilteredPkt);
      return Ret;
    }
  }
}

// Drains the filter of each active stream into the scheduler at the end of a pass; Pkt is the
// scratch packet for the filter's output.
int DemuxerFlushBitstreamFilters(InputFile* F, AVPacket* Pkt)
{
  for (const auto& Ist : F->streams) {
    if (!Ist->bsf)
      continue;
    int Ret = 0;
    if (!Ist->discard && !Ist->finished) {
      Ret = DemuxerSendPacket(F, Ist.get(), nullptr, Pkt, 0);
      // A drain should finish with end of file, which counts as success. A return of 0 would mean
      // the filter asked for more input after being told there is none, hence AVERROR_BUG.
      Ret = Ret == AVERROR_EOF ? 0 : (Ret >= 0 ? AVERROR_BUG : Ret);
    }
    if (Ret < 0) {
      AVLogFmtAsync(Ist.get(), AV_LOG_ERROR, "Error flushing BSFs: %s\n", AVErr2Str(Ret).c_str());
      return Ret;
    }
    // Resets the filter after its end-of-stream state, so that it accepts packets again in the
    // next pass.
    ff::av_bsf_flush(Ist->bsf.get());
  }
  return 0;
}

// Packet and byte counts come from DemuxerProcessPacket, so they describe the input before
// bitstream filtering and leave out skipped packets.
void LogDemuxerStats(InputFile* F)
{
  uint64_t TotalPackets = 0;
  uint64_t TotalSize = 0;
  AVLogFmt(F, AV_LOG_VERBOSE, "Input file #%d (%s):\n", F->index, F->ctx && F->ctx->url ? F->ctx->url : "");
  for (const auto& Ist : F->streams) {
    if (Ist->discard || !Ist->par || Ist->par->codec_type == AVMEDIA_TYPE_ATTACHMENT)
      continue;
    const AVMediaType Type = Ist->par->codec_type;
    const char* TypeName = ff::av_get_media_type_string(Type);
    std::string Line = "  Input stream #" + std::to_string(F->index) + ":" + std::to_string(Ist->index) + " (" +
                       (TypeName ? TypeName : "unknown") + "): ";
    Line += DecimalText(Ist->nb_packets) + " packets read (" + DecimalText(Ist->data_size) + " bytes); ";
    TotalPackets += Ist->nb_packets;
    TotalSize += Ist->data_size;
    if (Ist->decoding_needed && Ist->decoder) {
      Line += DecimalText(Ist->decoder->FramesDecoded) + " frames decoded; " +
              DecimalText(Ist->decoder->DecodeErrors) + " decode errors";
      if (Type == AVMEDIA_TYPE_AUDIO)
        Line += " (" + DecimalText(Ist->decoder->SamplesDecoded) + " samples)";
      Line += "; ";
    }
    Line += "\n";
    AVLogText(F, AV_LOG_VERBOSE, Line);
  }
  AVLogFmt(F, AV_LOG_VERBOSE, "  Total: %s packets (%s bytes) demuxed\n", DecimalText(TotalPackets).c_str(),
           DecimalText(TotalSize).c_str());
}

/*
 * Takes the packets the scheduler hands to one output file, adjusts them and writes them through
 * libavformat, then closes the file and judges the result. On the muxer thread a packet goes
 * through stream-copy trimming when it has no encoder, an optional bitstream filter and an
 * optional sync queue, and reaches the timestamp repair just before the write. InitMuxStream must
 * have filled in the streams before WriteMuxerHeader runs, and the trailer is refused unless the
 * header was written. The atomic last_filesize and packets_written, with data_size_mux, carry the
 * totals from the writing phase to the final statistics and the empty-output check.
 */
#include "Muxer.h"

#include "CmdUtils.h"
#include "EncoderRecord.h"
#include "FFLogWorker.h"
#include "FFmpegHeader.h"
#include "FFUTF8.h"
#include "InputRecords.h"
#include "OutputRecords.h"
#include "Scheduler.h"
#include "SyncQueue.h"
#include "TaskLink.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/time.h>
}

namespace {

std::string Printf(const char* F, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* F, ...)
{
  // Longer results are cut to 511 characters. In the statistics code only numbers go through here;
  // literal text is assigned directly and keeps its full length.
  char Buf[512];
  va_list Ap;
  va_start(Ap, F);
  std::vsnprintf(Buf, sizeof(Buf), F, Ap);
  va_end(Ap);
  return Buf;
}

// abort_on flags.
constexpr int32_t AbortOnEmptyOutput = 1;
constexpr int32_t AbortOnEmptyOutputStream = 2;

// Returns -1 without an I/O context. When avio_size gives an error or zero, as with an output that
// can't be seeked, the current write position stands in for the size.
int64_t MeasureFileSize(AVFormatContext* Fc)
{
  AVIOContext* Pb = Fc ? Fc->pb : nullptr;
  if (!Pb)
    return -1;
  int64_t Size = ff::avio_size(Pb);
  if (Size <= 0)
    Size = ff::avio_seek(Pb, 0, SEEK_CUR);
  return Size;
}

std::string U64Text(uint64_t V)
{
  return std::to_string(V);
}

// The stage names of the latency probes, "mux" for now.
const char* ProbeName(int Probe)
{
  static const char* const Names[] = {"demux", "decode", "decode", "filter", "filter", "encode", "encode", "mux"};
  return Probe >= 0 && Probe < 8 ? Names[Probe] : "mux";
}

// Walks the wall-clock stamps attached to the packet from the first probe that was set to the
// next, skipping unset ones (INT64_MIN), and names only the stretches that took more than 5% of
// the total. With a total of 100000 us, a stretch of 5000 us is left out (5000 * 20 is not above
// 100000), while one of 6000 us prints as "6ms/6%".
std::string LatencyText(const AVPacket* Pkt)
{
  const FrameOpaqueData* Fd = Pkt->opaque_ref ? reinterpret_cast<const FrameOpaqueData*>(Pkt->opaque_ref->data) : nullptr;
  if (!Fd)
    return "N/A";
  const int64_t Now = ff::av_gettime_relative();
  int First = -1;
  for (int I = 0; I <= LATENCY_PROBE_ENC_POST; I++)
    if (Fd->wallclock[I] != INT64_MIN) {
      First = I;
      break;
    }
  if (First < 0)
    return "N/A";
  const int64_t Total = Now - Fd->wallclock[First];
  char Buf[512];
  int Len = std::snprintf(Buf, sizeof(Buf), "total:%gms", Total / 1000.0);
  int Cur = First;
  while (Cur >= 0 && Len < int(sizeof(Buf))) {
    int Next = -1;
    for (int I = Cur + 1; I <= LATENCY_PROBE_ENC_POST; I++)
      if (Fd->wallclock[I] != INT64_MIN) {
        Next = I;
        break;
      }
    // The last stamped probe has no successor, so its stretch runs up to now and is labelled as
    // ending in the mux stage.
    const int64_t End = Next >= 0 ? Fd->wallclock[Next] : Now;
    const int64_t Dur = End - Fd->wallclock[Cur];
    if (Total > 0 && Dur * 20 > Total) {
      const int NextProbe = Next >= 0 ? Next : 7;
      const char* A = ProbeName(Cur);
      const char* B = ProbeName(NextProbe);
      if (std::strcmp(A, B) == 0)
        Len += std::snprintf(Buf + Len, sizeof(Buf) - Len, ", %s", A);
      else
        Len += std::snprintf(Buf + Len, sizeof(Buf) - Len, ", %s-%s:", A, B);
      // snprintf returns the length it wanted, not what fitted, so Len can pass the buffer size.
      // Without this test the unsigned size argument would wrap around to a huge value.
      if (Len < int(sizeof(Buf)))
        Len += std::snprintf(Buf + Len, sizeof(Buf) - Len, " %gms/%d%%", Dur / 1000.0, int(Dur * 100 / Total));
    }
    Cur = Next;
  }
  return Buf;
}

// The task's run error, named after the file.
void RecordRunError(OutputFile* Of, int Code, const std::string& Text)
{
  if (Of->task)
    Of->task->SetRunError(Code, std::string(Of->log_name) + ": " + Text);
}

// Hands one packet, or null for the end of the stream, to the sync queue and then writes
// everything the queue releases, which may belong to other streams of the file. Without a queue
// the packet is written at once and a null does nothing.
int SyncQueueProcess(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt, bool& StreamEof)
{
  if (Ost->sq_idx_mux >= 0) {
    int Ret = SyncQueueSend(Of->sq_mux, Ost->sq_idx_mux, Pkt);
    if (Ret < 0) {
      if (Pkt)
        ff::av_packet_unref(Pkt);
      // An EOF from the send ends just this stream, and StreamEof tells the caller so. An EOF from
      // the receive or from WritePacket below leaves the flag alone, which MuxerThreadBody takes
      // as the end of the whole file.
      if (Ret == AVERROR_EOF)
        StreamEof = true;
      return Ret;
    }
    while (true) {
      Ret = SyncQueueReceive(Of->sq_mux, -1, Of->sq_pkt.get());
      if (Ret == AVERROR(EAGAIN))
        return 0;
      if (Ret < 0)
        return Ret;
      // The queue returns the index of the input a packet came from, and it is used directly on
      // Of->streams, so queue inputs and streams must share the same numbering.
      OutputStream* Dst = Of->streams[Ret].get();
      Ret = WritePacket(Of, Dst, Of->sq_pkt.get());
      if (Ret < 0)
        return Ret;
    }
  }
  if (Pkt)
    return WritePacket(Of, Ost, Pkt);
  return 0;
}

// A null Pkt means the stream has ended and whatever the filter and the queue still hold must be
// drained. The caller keeps ownership of Pkt and unrefs it after every call, so error paths here
// needn't free it.
int MuxPacketFilter(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt, AVPacket* Heartbeat, bool& StreamEof)
{
  TTaskLink* Task = Of->task;
  const char* Step = "";
  int Ret = 0;

  if (Pkt && !Ost->enc_ctx) {
    Ret = StreamCopyPacket(Of, Ost, Pkt);
    // For a copied stream EAGAIN means "drop this packet", not a failure, so the stream simply
    // goes on with the next one.
    if (Ret == AVERROR(EAGAIN)) {
      ff::av_packet_unref(Pkt);
      return 0;
    }
    if (Ret == AVERROR_EOF) {
      ff::av_packet_unref(Pkt);
      // The packet is past the recording time, but the function doesn't return yet: going on with
      // a null packet flushes the bitstream filter and tells the sync queue that the stream is
      // over.
      Pkt = nullptr;
      StreamEof = true;
      Ret = 0;
    } else if (Ret < 0)
      goto Fail;
  }

  if (Pkt && (Pkt->flags & AV_PKT_FLAG_KEY) && Ost->sch_idx >= 0 && Of->sch) {
    AVPacket* Hb = Heartbeat;
    // The same heartbeat packet is reused for each keyframe, so old contents go first. It carries
    // no data, just the keyframe's pts with its time base, and must be filled before the filter
    // step below rescales or takes over the packet.
    ff::av_packet_unref(Hb);
    Hb->opaque = reinterpret_cast<void*>(intptr_t(2));
    Hb->pts = Pkt->pts;
    Hb->time_base = Pkt->time_base;
    Ret = SendSubtitleHeartbeat(Of->sch, Of->sch_idx, Ost->sch_idx, Hb);
    if (Ret < 0)
      goto Fail;
  }

  if (Ost->bsf_ctx) {
    AVBSFContext* Bsf = Ost->bsf_ctx.get();
    int BsfEof = 0;
    if (Pkt)
      ff::av_packet_rescale_ts(Pkt, Pkt->time_base, Bsf->time_base_in);
    // On success the filter takes over the packet's reference and leaves Pkt blank; a null packet
    // puts the filter into draining mode.
    Ret = ff::av_bsf_send_packet(Bsf, Pkt);
    if (Ret < 0) {
      Step = "submitting a packet for bitstream filtering";
      goto Fail;
    }
    // One input packet may yield none, one or several outputs. EAGAIN means the filter wants more
    // input and ends the call normally; EOF comes only after a null was sent, and is passed on as
    // a null so that the sync queue learns of the end too.
    while (!BsfEof) {
      Ret = ff::av_bsf_receive_packet(Bsf, Ost->bsf_pkt.get());
      if (Ret == AVERROR(EAGAIN))
        return 0;
      if (Ret == AVERROR_EOF)
        BsfEof = 1;
      else if (Ret < 0) {
        AVLogFmtAsync(Ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", AVErr2Str(Ret).c_str());
        if (Task && Task->ExitOnError)
          return Ret;
        // Without ExitOnError a filter error is logged and the loop asks for the next output.
        continue;
      }
      if (!BsfEof)
        Ost->bsf_pkt->time_base = Bsf->time_base_out;
      Ret = SyncQueueProcess(Of, Ost, BsfEof ? nullptr : Ost->bsf_pkt.get(), StreamEof);
      if (Ret < 0) {
        Step = "submitting a packet to the muxer";
        goto Fail;
      }
    }
    StreamEof = true;
    return AVERROR_EOF;
  }

  Ret = SyncQueueProcess(Of, Ost, Pkt, StreamEof);
  if (Ret < 0) {
    Step = "submitting a packet to the muxer";
    goto Fail;
  }
  return StreamEof ? AVERROR_EOF : 0;

Fail:
  if (Ret == AVERROR_EOF)
    return Ret;
  AVLogFmtAsync(Ost, AV_LOG_ERROR, "Error %s: %s\n", Step, AVErr2Str(Ret).c_str());
  return Ret;
}

int MuxerThreadBody(OutputFile* Of)
{
  TPacketPtr Pkt(ff::av_packet_alloc());
  TPacketPtr Heartbeat(ff::av_packet_alloc());
  if (!Pkt || !Heartbeat)
    return AVERROR(ENOMEM);
  while (true) {
    int Ret = ReceiveForMuxer(Of->sch, Of->sch_idx, Pkt.get());
    // The index is read whatever ReceiveForMuxer returned: a negative one means no stream is left,
    // while an error with a valid index means that this one stream has ended, which is passed on
    // below as a null packet.
    const int NodeIdx = Pkt->stream_index;
    if (NodeIdx < 0) {
      AVLogTextAsync(Of, AV_LOG_VERBOSE, "All streams finished\n");
      return 0;
    }
    // Scheduler indexes and positions in Of->streams are separate numberings: sch_stream_idx maps
    // the first to the second, and Ost->sch_idx goes back the other way when the stream is
    // finished.
    OutputStream* Ost = Of->streams[Of->sch_stream_idx[NodeIdx]].get();
    Pkt->stream_index = Ost->index;
    Pkt->flags &= ~AV_PKT_FLAG_TRUSTED;
    bool StreamEof = false;
    Ret = MuxPacketFilter(Of, Ost, Ret < 0 ? nullptr : Pkt.get(), Heartbeat.get(), StreamEof);
    ff::av_packet_unref(Pkt.get());
    if (Ret == AVERROR_EOF) {
      // With StreamEof set only this stream is closed in the scheduler and the others keep
      // flowing. Without it the file itself is done, for example because WritePacket met the size
      // limit, and the thread ends without an error.
      if (StreamEof) {
        FinishMuxStream(Of->sch, Of->sch_idx, Ost->sch_idx);
        continue;
      }
      AVLogTextAsync(Of, AV_LOG_VERBOSE, "Muxer returned EOF\n");
      return 0;
    }
    if (Ret < 0) {
      AVLogTextAsync(Of, AV_LOG_ERROR, "Error muxing a packet\n");
      RecordRunError(Of, Ret, "Error muxing a packet: " + AVErr2Str(Ret));
      return Ret;
    }
  }
}

void CloseStats(EncStats& Es)
{
  Es.components.clear();
  Es.io = nullptr;
  Es.file = nullptr;
}

void FreeOutputStream(std::unique_ptr<OutputStream>& Ost)
{
  if (!Ost)
    return;
  if (Ost->enc) {
    // FreeEncoder takes a raw pointer, so the holder gives up ownership first; otherwise
    // Ost.reset() would free the encoder a second time.
    EncoderStage* Enc = Ost->enc.release();
    FreeEncoder(&Enc);
  }
  if (Ost->logfile) {
    if (std::fclose(Ost->logfile))
      AVLogFmt(Ost.get(), AV_LOG_ERROR, "Error closing logfile, loss of information possible\n");
    Ost->logfile = nullptr;
  }
  // The codec context doesn't free stats_in along with itself, so it must go while enc_ctx is
  // still alive.
  if (Ost->enc_ctx && Ost->enc_ctx->stats_in) {
    ff::av_freep(&Ost->enc_ctx->stats_in);
  }
  CloseStats(Ost->enc_stats_pre);
  CloseStats(Ost->enc_stats_post);
  CloseStats(Ost->stats);
  Ost.reset();
}

} // namespace

// Decides whether a packet of a copied stream is kept and shifts its timestamps to the output's
// start. Returns 0 to keep it, AVERROR(EAGAIN) to drop it and AVERROR_EOF once the recording time
// is used up.
int StreamCopyPacket(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt)
{
  const FrameOpaqueData* Fd = Pkt->opaque_ref ? reinterpret_cast<const FrameOpaqueData*>(Pkt->opaque_ref->data) : nullptr;
  // The estimate is in microseconds, like start_time and recording_time, whatever time base the
  // packet has. With a start of 5 s and a recording time of 10 s, a packet estimated at 15000000
  // ends the stream.
  const int64_t DtsEst = Fd ? Fd->idx : AV_NOPTS_VALUE;
  const int64_t Start = Of->start_time == AV_NOPTS_VALUE ? 0 : Of->start_time;

  if (Of->recording_time != INT64_MAX && DtsEst != AV_NOPTS_VALUE && DtsEst >= Of->recording_time + Start)
    return AVERROR_EOF;

  // These tests apply only until the first packet is accepted. Later packets may have a lower pts
  // because of frame reordering, and dropping them would tear holes in the stream.
  if (!Ost->streamcopy_started) {
    if (!(Pkt->flags & AV_PKT_FLAG_KEY) && !Ost->copy_initial_nonkeyframes)
      return AVERROR(EAGAIN);
    if (Ost->copy_prior_start == 0) {
      if (Pkt->pts == AV_NOPTS_VALUE) {
        // An unknown estimate is the smallest int64_t, so it counts as lying before any start that
        // is set and the packet is dropped.
        if (DtsEst < Ost->ts_copy_start)
          return AVERROR(EAGAIN);
      } else if (Pkt->pts < ff::av_rescale_q(Ost->ts_copy_start, AV_TIME_BASE_Q, Pkt->time_base))
        return AVERROR(EAGAIN);
    }
    if (Of->start_time != AV_NOPTS_VALUE && DtsEst != AV_NOPTS_VALUE && DtsEst < Of->start_time)
      return AVERROR(EAGAIN);
  }

  // With a start of 2 s and a time base of 1/90000 the offset is 180000, so a pts of 270000
  // becomes 90000.
  const int64_t TsOffset = ff::av_rescale_q(Start, AV_TIME_BASE_Q, Pkt->time_base);
  if (Pkt->pts != AV_NOPTS_VALUE)
    Pkt->pts -= TsOffset;
  if (Pkt->dts == AV_NOPTS_VALUE) {
    Pkt->dts = ff::av_rescale_q(DtsEst, AV_TIME_BASE_Q, Pkt->time_base);
  } else if (Ost->type == AVMEDIA_TYPE_AUDIO)
    Pkt->pts = Pkt->dts - TsOffset;
  Pkt->dts -= TsOffset;

  Ost->streamcopy_started = 1;
  return 0;
}

// Converts the packet to the stream's time base and makes its timestamps acceptable to the muxer.
// It compares with last_mux_dts, so it must run once per packet, in write order.
int FixPacketTimestamps(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt)
{
  TTaskLink* Task = Of->task;
  AVStream* St = Ost->st;
  const AVRational Tb = St->time_base;

  if (Ost->type == AVMEDIA_TYPE_VIDEO && Ost->vsync_method == 4) {
    // With both timestamps unset, the order checks below are skipped, and last_mux_dts becomes
    // unset as well.
    Pkt->pts = AV_NOPTS_VALUE;
    Pkt->dts = AV_NOPTS_VALUE;
  }

  if (Ost->type == AVMEDIA_TYPE_AUDIO && !Ost->enc_ctx && Pkt->dts != AV_NOPTS_VALUE &&
      St->codecpar->sample_rate > 0) {
    int Duration = ff::av_get_audio_frame_duration2(St->codecpar, Pkt->size);
    if (!Duration)
      Duration = St->codecpar->frame_size;
    // Copied audio is converted by way of a running sample count kept in ts_rescale_delta_last, so
    // coarse input timestamps don't cause jitter. Frames of 1024 samples at 48000 Hz arrive as 0,
    // 21, 43 in milliseconds; in a 1/48000 time base they come out as 0, 1024, 2048, where plain
    // rescaling would give 0, 1008, 2064.
    Pkt->dts = ff::av_rescale_delta(Pkt->time_base, Pkt->dts, AVRational{1, St->codecpar->sample_rate}, Duration,
                                    &Ost->ts_rescale_delta_last, Tb);
    Pkt->pts = Pkt->dts;
    Pkt->duration = ff::av_rescale_q(Pkt->duration, Pkt->time_base, Tb);
  } else
    ff::av_packet_rescale_ts(Pkt, Pkt->time_base, Tb);
  Pkt->time_base = Tb;

  if (!(Of->format->flags & AVFMT_NOTIMESTAMPS)) {
    if (Pkt->dts != AV_NOPTS_VALUE && Pkt->pts != AV_NOPTS_VALUE && Pkt->dts > Pkt->pts) {
      AVLogFmtAsync(Ost, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", Pkt->dts,
                    Pkt->pts);
      // Both timestamps become the median of pts, dts and the lowest dts that may follow. With pts
      // 100, dts 105 and a last dts of 102 the candidates are 100, 105 and 103, so 103 is used.
      // Before the first packet the third value is INT64_MIN, which makes the smaller of the two
      // win.
      const int64_t Last = Ost->last_mux_dts == AV_NOPTS_VALUE ? INT64_MIN : Ost->last_mux_dts + 1;
      Pkt->pts = Pkt->dts = Median3Int64(Pkt->pts, Pkt->dts, Last);
    }
    if ((Ost->type == AVMEDIA_TYPE_AUDIO || Ost->type == AVMEDIA_TYPE_VIDEO || Ost->type == AVMEDIA_TYPE_SUBTITLE) &&
        Pkt->dts != AV_NOPTS_VALUE && Ost->last_mux_dts != AV_NOPTS_VALUE) {
      // The lowest dts allowed: one above the last for formats that need strictly rising values,
      // or equal to it when the format has AVFMT_TS_NONSTRICT.
      const int64_t Max = Ost->last_mux_dts + !(Of->format->flags & AVFMT_TS_NONSTRICT);
      if (Pkt->dts < Max) {
        const bool Xerror = Task && Task->ExitOnError;
        int Level = (Max - Pkt->dts > 2 || Ost->type == AVMEDIA_TYPE_VIDEO) ? AV_LOG_WARNING : AV_LOG_DEBUG;
        if (Xerror)
          Level = AV_LOG_ERROR;
        // One line, so that the parts never interleave with other threads.
        if (Xerror) {
          AVLogFmtAsync(Ost, Level, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; aborting.\n",
                        Ost->last_mux_dts, Pkt->dts);
          return AVERROR(EINVAL);
        }
        AVLogFmtAsync(Ost, Level,
                      "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; changing to %" PRId64
                      ". This may result in incorrect timestamps in the output file.\n",
                      Ost->last_mux_dts, Pkt->dts, Max);
        // Raising dts alone could push it past pts. With a last dts of 50 in a strict format, a
        // packet with dts 48 and pts 49 gets 51 for both. An unset pts is below any dts and stays
        // unset.
        if (Pkt->pts >= Pkt->dts)
          Pkt->pts = std::max(Pkt->pts, Max);
        Pkt->dts = Max;
      }
    }
  }
  Ost->last_mux_dts = Pkt->dts;

  if (Task && Task->DebugTs)
    AVLogFmtAsync(Ost, AV_LOG_INFO,
                  "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
                  AVTs2Str(Pkt->pts).c_str(), AVTs2TimeStr(Pkt->pts, Tb).c_str(), AVTs2Str(Pkt->dts).c_str(),
                  AVTs2TimeStr(Pkt->dts, Tb).c_str(), AVTs2Str(Pkt->duration).c_str(),
                  AVTs2TimeStr(Pkt->duration, Tb).c_str(), Pkt->size, LatencyText(Pkt).c_str());
  return 0;
}

int WritePacket(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt)
{
  AVFormatContext* S = Of->fc.get();
  const int64_t Size = MeasureFileSize(S);
  Of->last_filesize.store(Size);
  // The size is measured before this packet is written, so the file can end above the limit. The
  // EOF reaches MuxerThreadBody without StreamEof and stops all streams of the file.
  if (Size >= Of->limit_filesize) {
    ff::av_packet_unref(Pkt);
    return AVERROR_EOF;
  }

  int Ret = FixPacketTimestamps(Of, Ost, Pkt);
  if (Ret < 0) {
    ff::av_packet_unref(Pkt);
    return Ret;
  }

  // Counting and statistics come before the write, because av_interleaved_write_frame takes over
  // the packet's data and leaves Pkt blank. PacketNum is the count before this packet, so the
  // first one is number 0.
  Ost->data_size_mux += Pkt->size;
  const uint64_t PacketNum = Ost->packets_written.fetch_add(1);
  Pkt->stream_index = Ost->index;
  if (Ost->stats.io)
    EncStatsWrite(Ost, &Ost->stats, nullptr, Pkt, PacketNum);

  if (Of->task)
    Of->task->WriteStartTime.store(ff::av_gettime_relative());
  Ret = ff::av_interleaved_write_frame(S, Pkt);
  if (Ret < 0) {
    AVLogFmtAsync(Ost, AV_LOG_ERROR,
                  "Error submitting a packet to the muxer: %s\nPlease check error log message(reported by FFLogger) to "
                  "find out more detail information.\n",
                  AVErr2Str(Ret).c_str());
    ff::av_packet_unref(Pkt);
    return Ret;
  }
  return 0;
}

// Entry point of the thread. Exceptions, such as those EncStatsWrite throws, are turned into
// AVERROR_BUG here, since one leaving a thread's entry function could end the process.
int MuxerThreadProc(void* Arg)
{
  OutputFile* Of = static_cast<OutputFile*>(Arg);
  try {
    return MuxerThreadBody(Of);
  } catch (const std::exception& E) {
    AVLogFmtAsync(Of, AV_LOG_ERROR, "%s\n", E.what());
  } catch (...) {
    AVLogTextAsync(Of, AV_LOG_ERROR, "Unknown exception in the muxer\n");
  }
  return AVERROR_BUG;
}

int WriteMuxerHeader(void* Arg)
{
  OutputFile* Of = static_cast<OutputFile*>(Arg);
  AVFormatContext* S = Of->fc.get();
  if (Of->task)
    Of->task->WriteStartTime.store(ff::av_gettime_relative());
  int Ret = ff::avformat_write_header(S, Of->opts.Address());
  if (Ret < 0) {
    AVLogFmtAsync(Of, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n",
                  AVErr2Str(Ret).c_str());
    return Ret;
  }
  // Set only after success: WriteMuxerTrailer reads it to tell whether a trailer may be written at
  // all.
  Of->header_written.store(1);
  ff::av_dump_format(S, Of->index, S->url, 1);
  if (Of->task)
    Of->task->OutputsDumped.fetch_add(1);
  return 0;
}

int InitMuxStream(OutputFile* Of, OutputStream* Ost)
{
  AVStream* St = Ost->st;
  int Ret;
  if (Ost->bsf_ctx) {
    AVBSFContext* Bsf = Ost->bsf_ctx.get();
    Ret = ff::avcodec_parameters_copy(Bsf->par_in, Ost->par_in.get());
    if (Ret < 0)
      return Ret;
    // par_in and time_base_in must be set before av_bsf_init, which derives par_out and
    // time_base_out from them. The stream then takes the output side, as the muxer sees filtered
    // packets only.
    Bsf->time_base_in = St->time_base;
    Ret = ff::av_bsf_init(Bsf);
    if (Ret < 0) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", Bsf->filter->name);
      return Ret;
    }
    Ret = ff::avcodec_parameters_copy(St->codecpar, Bsf->par_out);
    if (Ret < 0)
      return Ret;
    St->time_base = Bsf->time_base_out;
    Ost->bsf_pkt.reset(ff::av_packet_alloc());
    if (!Ost->bsf_pkt)
      return AVERROR(ENOMEM);
  } else {
    Ret = ff::avcodec_parameters_copy(St->codecpar, Ost->par_in.get());
    if (Ret < 0)
      return Ret;
  }
  // Comes after the branches above because the filter may have changed the stream's time base. A
  // duration of 0 means none is known and leaves the field alone.
  if (Ost->stream_duration)
    St->duration = ff::av_rescale_q(Ost->stream_duration, Ost->stream_duration_tb, St->time_base);
  // Readiness is reported last, when the codec parameters, time base and duration are final. A
  // stream with a negative index isn't known to the scheduler.
  if (Ost->sch_idx >= 0)
    return MuxStreamReady(Of->sch, Of->sch_idx, Ost->sch_idx);
  return 0;
}

void PrintFinalStats(OutputFile* Of)
{
  uint64_t TotalPackets = 0, TotalSize = 0;
  uint64_t VideoSize = 0, AudioSize = 0, SubtitleSize = 0, OtherSize = 0, ExtraSize = 0;
  AVLogFmt(Of, AV_LOG_VERBOSE, "Output file #%d (%s):\n", Of->index, Of->url.c_str());
  for (auto& P : Of->streams) {
    OutputStream* Ost = P.get();
    const uint64_t S = Ost->data_size_mux;
    const uint64_t N = Ost->packets_written.load();
    TotalSize += S;
    TotalPackets += N;
    switch (Ost->type) {
    case AVMEDIA_TYPE_VIDEO: VideoSize += S; break;
    case AVMEDIA_TYPE_AUDIO: AudioSize += S; break;
    case AVMEDIA_TYPE_SUBTITLE: SubtitleSize += S; break;
    default: OtherSize += S; break;
    }
    if (Ost->par_in)
      ExtraSize += Ost->par_in->extradata_size;
    std::string Line = "  Output stream #" + std::to_string(Of->index) + ":" + std::to_string(Ost->index) + " (" +
                       MediaTypeName(Ost->type) + "): ";
    if (Ost->enc_ctx) {
      Line += U64Text(Ost->frames_encoded) + " frames encoded";
      if (Ost->type == AVMEDIA_TYPE_AUDIO)
        Line += " (" + U64Text(Ost->samples_encoded) + " samples)";
      Line += "; ";
    }
    Line += U64Text(N) + " packets muxed (" + U64Text(S) + " bytes); \n";
    AVLogText(Of, AV_LOG_VERBOSE, Line);
  }
  AVLogText(Of, AV_LOG_VERBOSE,
            "  Total: " + U64Text(TotalPackets) + " packets (" + U64Text(TotalSize) + " bytes) muxed\n");

  const int64_t FileSize = Of->last_filesize.load();
  char Overhead[16] = "unknown";
  // Overhead is what the container adds, relative to the payload: 1000 bytes of packets in a
  // 1050-byte file give 5%. The size comparison also keeps the unsigned subtraction from wrapping;
  // a missing or smaller file size leaves "unknown".
  if (TotalSize > 0 && FileSize > 0 && uint64_t(FileSize) >= TotalSize)
    std::snprintf(Overhead, sizeof(Overhead), "%f%%", 100.0 * double(uint64_t(FileSize) - TotalSize) / double(TotalSize));
  AVLogFmt(Of, AV_LOG_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global headers:%1.0fKiB muxing "
           "overhead: %s\n",
           VideoSize / 1024.0, AudioSize / 1024.0, SubtitleSize / 1024.0, OtherSize / 1024.0, ExtraSize / 1024.0,
           Overhead);
}

namespace {

// A video stream that something was meant to feed (an input stream
// or a filter graph) and that wrote nothing. An attached picture or a stream
// limited to no frames at all may rightly stay empty.
bool StreamLeftEmpty(const OutputStream* Ost)
{
  // Only pictures: a stretch past the end of a shorter sound track, or
  // before a late one, is a good cut without sound.
  if (Ost->packets_written.load() != 0 || Ost->type != AVMEDIA_TYPE_VIDEO)
    return false;
  if (!Ost->ist && !Ost->filter)
    return false;
  if (Ost->max_frames == 0)
    return false;
  return !(Ost->st && (Ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC));
}

} // namespace

// Turns the packet counts into a result: no packets in the whole file is an error, and so is an
// empty video stream beside streams that got data. Each finding is also recorded as the task's run
// error. Call it once writing has stopped, as the counts must be final.
int CheckOutputWritten(OutputFile* Of)
{
  TTaskLink* Task = Of->task;
  const int32_t AbortOn = Task ? Task->AbortOnFlags : 0;
  int Ret = 0;
  uint64_t Total = 0;
  bool Pass1Only = true;
  for (auto& P : Of->streams) {
    OutputStream* Ost = P.get();
    const uint64_t N = Ost->packets_written.load();
    Total += N;
    // Stays true as long as each encoder runs a first pass and not a second. Such a run has
    // statistics as its product, so the hint about the cutting options is left out of the message.
    if (Ost->enc_ctx &&
        !((Ost->enc_ctx->flags & AV_CODEC_FLAG_PASS1) && !(Ost->enc_ctx->flags & AV_CODEC_FLAG_PASS2)))
      Pass1Only = false;
    if ((AbortOn & AbortOnEmptyOutputStream) && N == 0) {
      AVLogText(Ost, AV_LOG_FATAL, "Empty output stream\n");
      RecordRunError(Of, AVERROR(EINVAL), std::string(Ost->log_name) + ": Empty output stream");
      Ret = AVERROR(EINVAL);
    }
  }
  if (Total == 0) {
    // A file without a single packet is a failed run, whatever abort_on says:
    // the caller would otherwise take an empty file for a finished job.
    (void)AbortOnEmptyOutput;
    const char* Text = Pass1Only ? "Output file is empty, nothing was encoded\n"
                                 : "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if used)\n";
    AVLogText(Of, AV_LOG_ERROR, Text);
    // The log text ends in a newline, which the recorded error must not have, hence the length
    // less one.
    RecordRunError(Of, AVERROR(EINVAL), std::string(Text, std::strlen(Text) - 1));
    Of->output_failed = 1;
    Ret = MergeErrorCodes(Ret, AVERROR(EINVAL));
  } else if (!(AbortOn & AbortOnEmptyOutputStream)) {
    // Sound without pictures is no finished job either, while a file whose other streams all got nothing is the empty
    // output above.
    for (auto& P : Of->streams) {
      OutputStream* Ost = P.get();
      if (!StreamLeftEmpty(Ost))
        continue;
      const std::string Text = FormatText("Output file #%d (%s): %s stream #%d:%d received no packets, while other "
                                          "streams of the file did",
                                          Of->index, Of->url.c_str(), ff::av_get_media_type_string(Ost->type),
                                          Of->index, Ost->index);
      AVLogFmt(Of, AV_LOG_ERROR, "%s\n", Text.c_str());
      RecordRunError(Of, AVERROR(EINVAL), Text);
      Of->output_failed = 1;
      Ret = MergeErrorCodes(Ret, AVERROR(EINVAL));
    }
  }
  return Ret;
}

// Finishes the file in a fixed order: trailer, final size, close, statistics, check. A failure in
// one step doesn't skip the later ones, so the file still gets closed after a trailer error, and
// the codes are merged.
int WriteMuxerTrailer(OutputFile* Of)
{
  AVFormatContext* S = Of->fc.get();
  // libavformat allows a trailer only after a successful header. Marking the output as failed lets
  // FreeOutputFile delete what was created.
  if (!Of->header_written.load()) {
    AVLogText(Of, AV_LOG_ERROR,
              "Nothing was written into output file, because at least one of its streams received no packets.\n");
    RecordRunError(Of, AVERROR(EINVAL),
                   "Nothing was written into output file, because at least one of its streams received no packets.");
    Of->output_failed = 1;
    return AVERROR(EINVAL);
  }
  if (Of->task)
    Of->task->WriteStartTime.store(ff::av_gettime_relative());
  int Result = 0;
  int Ret = ff::av_write_trailer(S);
  if (Ret < 0) {
    AVLogFmt(Of, AV_LOG_ERROR, "Error writing trailer: %s\n", AVErr2Str(Ret).c_str());
    RecordRunError(Of, Ret, "Error writing trailer: " + AVErr2Str(Ret));
    Result = Ret;
  }
  // Measured after the trailer, which adds bytes, and before avio_closep, which sets pb to null.
  // PrintFinalStats reads the stored value.
  Of->last_filesize.store(MeasureFileSize(S));
  if (!(Of->format->flags & AVFMT_NOFILE)) {
    Ret = ff::avio_closep(&S->pb);
    if (Ret < 0) {
      AVLogFmt(Of, AV_LOG_ERROR, "Error closing file: %s\n", AVErr2Str(Ret).c_str());
      RecordRunError(Of, Ret, "Error closing file: " + AVErr2Str(Ret));
      Result = MergeErrorCodes(Result, Ret);
    }
  }
  PrintFinalStats(Of);
  Ret = CheckOutputWritten(Of);
  return MergeErrorCodes(Result, Ret);
}

// Frees the streams while the format context still exists, since their st pointers lead into it,
// and closes the file before deciding whether to delete it. A null holder is allowed.
void FreeOutputFile(std::unique_ptr<OutputFile>& Of)
{
  if (!Of)
    return;
  FreeSyncQueue(&Of->sq_mux);
  // Every stream is freed even when one of them fails to.
  for (auto& Ost : Of->streams) {
    try {
      FreeOutputStream(Ost);
    } catch (const std::exception& E) {
      LogWorker().LogFmt(Of->task, llError, "ost_free() exception: %s", E.what());
      Ost.release(); // leaked rather than freed twice
    } catch (...) {
      LogWorker().LogFmt(Of->task, llError, "ost_free() exception: %s", "unknown");
      Ost.release();
    }
  }
  Of->streams.clear();
  Of->sch_stream_idx.clear();
  Of->opts.Reset();
  Of->sq_pkt.reset();

  if (AVFormatContext* S = Of->fc.get()) {
    // Does nothing when WriteMuxerTrailer has already closed the file, as pb is null by then.
    // Closing first also flushes buffered data, so the size that stat reports below is the final
    // one.
    if (!(S->oformat->flags & AVFMT_NOFILE))
      ff::avio_closep(&S->pb);
    // Only a file that this task's open created or truncated may go: never
    // a file of the user's that the open refused or never reached.
    if (Of->file_opened && S->url) {
      const std::string Name = Utf8ToAnsiStr(S->url);
      struct stat Sb{};
      // Only regular files are removed, so an output such as /dev/null or a named pipe stays. The
      // file goes when it is empty or when the run marked it as failed, even if it holds data.
      if (::stat(Name.c_str(), &Sb) == 0 && S_ISREG(Sb.st_mode) && (Sb.st_size == 0 || Of->output_failed))
        ::unlink(Name.c_str());
    }
  }
  Of->fc.reset();
  Of.reset();
}

int64_t GetOutputFileSize(OutputFile* Of)
{
  // Gives the size last stored by WritePacket or WriteMuxerTrailer instead of asking the I/O
  // context, so it can lag behind the data being written.
  return Of->last_filesize.load();
}

// Writes one line of statistics for either a frame or a packet; one of the two must be given, and
// Frame wins when both are. Components that need the other kind throw: sample fields can't be used
// with a packet, nor dts, size or bitrate fields with a frame.
void EncStatsWrite(OutputStream* Ost, EncStats* Es, const AVFrame* Frame, const AVPacket* Pkt, uint64_t Num)
{
  if (!Es->io)
    return;
  AVIOContext* Io = Es->io;
  const AVRational Tb = Frame ? Frame->time_base : Pkt->time_base;
  const int64_t Pts = Frame ? Frame->pts : Pkt->pts;
  const AVBufferRef* Ref = Frame ? Frame->opaque_ref : Pkt->opaque_ref;
  const FrameOpaqueData* Fd = Ref ? reinterpret_cast<const FrameOpaqueData*>(Ref->data) : nullptr;
  const AVRational TbIn = Fd ? Fd->dec_tb : AVRational{0, 1};
  const int64_t PtsIn = Fd ? Fd->dec_pts : AV_NOPTS_VALUE;
  // Held until the function returns, so the components, the newline and the flush of one line stay
  // together when several streams share the output.
  std::unique_lock<std::mutex> L = LockEncStats(Es);
  for (const EncStatsComponent& C : Es->components) {
    std::string S;
    switch (C.type) {
    case ENC_STATS_LITERAL: S = C.str; break;
    case ENC_STATS_FILE_IDX: S = Printf("%d", Ost->file ? Ost->file->index : 0); break;
    case ENC_STATS_STREAM_IDX: S = Printf("%d", Ost->index); break;
    case ENC_STATS_FRAME_NUM: S = Printf("%" PRIu64, Num); break;
    case ENC_STATS_FRAME_NUM_IN: S = Printf("%" PRId64, Fd ? Fd->dec_frame_num : int64_t(-1)); break;
    case ENC_STATS_TIMEBASE: S = Printf("%d/%d", Tb.num, Tb.den); break;
    case ENC_STATS_TIMEBASE_IN: S = Printf("%d/%d", TbIn.num, TbIn.den); break;
    case ENC_STATS_PTS: S = Printf("%" PRId64, Pts); break;
    case ENC_STATS_PTS_TIME: S = Printf("%.6g", Pts * av_q2d(Tb)); break;
    case ENC_STATS_PTS_IN: S = Printf("%" PRId64, PtsIn); break;
    case ENC_STATS_PTS_TIME_IN:
      // A missing input timestamp prints as "inf"; multiplying the unset marker by the time base
      // would print a meaningless huge negative number.
      S = PtsIn == AV_NOPTS_VALUE ? Printf("%g", INFINITY) : Printf("%.6g", PtsIn * av_q2d(TbIn));
      break;
    case ENC_STATS_SAMPLE_NUM:
      if (!Frame)
        throw FFmpegException("should never occur.");
      S = Printf("%" PRIu64, Ost->samples_encoded);
      break;
    case ENC_STATS_NB_SAMPLES:
      if (!Frame)
        throw FFmpegException("should never occur.");
      S = Printf("%d", Frame->nb_samples);
      break;
    default: {
      if (!Pkt)
        throw FFmpegException("should never occur.");
      const uint64_t DataSize = Ost->enc ? Ost->enc->data_size : 0;
      switch (C.type) {
      case ENC_STATS_DTS: S = Printf("%" PRId64, Pkt->dts); break;
      case ENC_STATS_DTS_TIME: S = Printf("%g", Pkt->dts * av_q2d(Tb)); break;
      case ENC_STATS_PKT_SIZE: S = Printf("%d", Pkt->size); break;
      case ENC_STATS_BITRATE: {
        // A duration below 2 ticks counts as one tick, which also avoids dividing by zero. A
        // packet of 4000 bytes lasting 40 ticks of 1/1000 s gives 32000 / 0.04 = 800000 bits per
        // second.
        const double D = Pkt->duration >= 2 ? Pkt->duration * av_q2d(Tb) : av_q2d(Tb);
        S = Printf("%g", Pkt->size * 8 / D);
        break;
      }
      case ENC_STATS_AVG_BITRATE: {
        const double T = Pkt->dts * av_q2d(Tb);
        // The average is all encoded bytes so far over the time up to this dts. At a dts of zero
        // or below, or an unset one, no rate can be formed and -1 is printed.
        S = Printf("%g", T > 0 ? DataSize * 8 / T : -1.0);
        break;
      }
      case ENC_STATS_KEYFRAME: S = (Pkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N"; break;
      default: throw FFmpegException("should never occur.");
      }
    }
    }
    ff::avio_write(Io, reinterpret_cast<const unsigned char*>(S.data()), static_cast<int>(S.size()));
  }
  ff::avio_w8(Io, '\n');
  ff::avio_flush(Io);
}

/*
 * Interleaves the items of several streams by comparing end timestamps. Sending moves an item into
 * a pooled object, appends its pointer to the stream's FIFO and advances that stream's head; the
 * limiting stream with the smallest head then bounds what receiving may release. Receiving checks
 * the oldest item against that bound and either moves it out whole or builds a frame of the
 * required size. When nothing can leave, a heartbeat may push lagging heads forward and receiving
 * is tried once more. Both sides share the heads, the finished flags and the sample counters, so a
 * change to one affects the other.
 */
#include "SyncQueue.h"

#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegHeader.h"
#include "TranscoderAssert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr const char* Unit = "SyncQueue";

bool IsFrames(const SyncQueueRec* Q) { return Q->Kind == sqkFrames; }

void MoveItem(const SyncQueueRec* Q, void* Dst, void* Src)
{
  if (IsFrames(Q))
    FrameMove(Dst, Src);
  else
    PacketMove(Dst, Src);
}

AVRational ItemTimeBase(const SyncQueueRec* Q, const void* Item)
{
  return IsFrames(Q) ? static_cast<const AVFrame*>(Item)->time_base : static_cast<const AVPacket*>(Item)->time_base;
}

// Packets count as 0 samples, so the sample counters of a packets queue stay at 0 and its streams
// are never held back for want of samples.
int ItemSamples(const SyncQueueRec* Q, const void* Item)
{
  return IsFrames(Q) ? static_cast<const AVFrame*>(Item)->nb_samples : 0;
}

// NbSamples samples at the frame's sample rate, in its time base.
int64_t SamplesDuration(const AVFrame* Frame, int64_t NbSamples)
{
  // For example, 1024 samples at 48000 Hz in a 1/90000 time base give 1920.
  return ff::av_rescale_q(NbSamples, AVRational{1, Frame->sample_rate}, Frame->time_base);
}

// PTS plus duration; for a frame counted with NbSamples > 0 samples, PTS plus
// their duration.
int64_t ItemEndTs(const SyncQueueRec* Q, const void* Item, int NbSamples)
{
  if (IsFrames(Q)) {
    const auto* Frame = static_cast<const AVFrame*>(Item);
    if (Frame->pts == AV_NOPTS_VALUE)
      return AV_NOPTS_VALUE;
    return Frame->pts + (NbSamples > 0 ? SamplesDuration(Frame, NbSamples) : Frame->duration);
  }
  const auto* Packet = static_cast<const AVPacket*>(Item);
  if (Packet->pts == AV_NOPTS_VALUE)
    return AV_NOPTS_VALUE;
  return Packet->pts + Packet->duration;
}

// The FIFO stores pointers, so the returned object stays queued and can be changed in place, as
// OffsetAudio does. Offset must be below the number of queued items, or the assertion fails.
void* PeekItem(const SyncQueueStream* St, size_t Offset)
{
  void* Obj = nullptr;
  const int Ret = ff::av_fifo_peek(St->Fifo, &Obj, 1, Offset);
  TW_ASSERT(Unit, Ret >= 0);
  return Obj;
}

// Formatting the debug lines costs time: only when they would be shown.
bool DebugOn() { return ff::av_log && ff::av_log_get_level() >= AV_LOG_DEBUG; }

std::string TimeText(int64_t Ts, AVRational TimeBase) { return AVTs2TimeStr(Ts, TimeBase); }

// Both heads must be set. AV_NOPTS_VALUE would be compared like an ordinary number, so callers
// test for it first.
int CompareHeads(const SyncQueueStream* A, const SyncQueueStream* B)
{
  return ff::av_compare_ts(A->HeadTs, A->TimeBase, B->HeadTs, B->TimeBase);
}

void FinishStream(SyncQueueRec* Q, uint32_t StreamIdx)
{
  SyncQueueStream* St = &Q->Streams[StreamIdx];
  if (!St->Finished && DebugOn())
    AVLogFmtAsync(Q->LogCtx, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", StreamIdx,
                  TimeText(St->HeadTs, St->TimeBase).c_str());
  St->Finished = 1;

  // Only a limiting stream with a known head can end others. If it ends at 5 s, a stream at 6 s
  // ends here, while one at 4 s goes on until StreamUpdateHead sees it reach 5 s.
  if (St->Limiting && St->HeadTs != AV_NOPTS_VALUE) {
    if (Q->HeadFinishedStream < 0 || CompareHeads(St, &Q->Streams[Q->HeadFinishedStream]) < 0)
      Q->HeadFinishedStream = static_cast<int32_t>(StreamIdx);
    const SyncQueueStream* HeadFinished = &Q->Streams[Q->HeadFinishedStream];

    // Streams already at or beyond the end of the shortest limiting stream
    // end with it.
    for (uint32_t I = 0; I < Q->NbStreams; ++I) {
      SyncQueueStream* Other = &Q->Streams[I];
      if (I == StreamIdx || Other->HeadTs == AV_NOPTS_VALUE || CompareHeads(HeadFinished, Other) > 0)
        continue;
      if (!Other->Finished && DebugOn())
        AVLogFmtAsync(Q->LogCtx, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", I,
                      TimeText(Other->HeadTs, Other->TimeBase).c_str());
      // Setting the flag is enough, without a recursive call: this stream's head is not below the
      // smallest finished one, so it could not replace HeadFinishedStream.
      Other->Finished = 1;
    }
  }

  for (uint32_t I = 0; I < Q->NbStreams; ++I)
    if (!Q->Streams[I].Finished)
      return;
  if (!Q->Finished && DebugOn())
    AVLogFmtAsync(Q->LogCtx, AV_LOG_DEBUG, "%s", "sq: finish queue\n");
  // From here on ReceiveForStream answers AVERROR_EOF instead of AVERROR(EAGAIN), even for a
  // stream whose remaining items lie beyond the head, because no head can advance any more.
  Q->Finished = 1;
}

void QueueHeadUpdate(SyncQueueRec* Q)
{
  TW_ASSERT(Unit, Q->HasLimiting);
  if (Q->HeadStream < 0) {
    // Every limiting stream must have a timestamp first.
    for (uint32_t I = 0; I < Q->NbStreams; ++I)
      if (Q->Streams[I].Limiting && Q->Streams[I].HeadTs == AV_NOPTS_VALUE)
        return;
    // Any limiting stream will do as a starting candidate, since the loop below replaces it with
    // the smallest.
    for (uint32_t I = 0; I < Q->NbStreams; ++I)
      if (Q->Streams[I].Limiting) {
        Q->HeadStream = static_cast<int32_t>(I);
        break;
      }
  }
  // Finished streams take part too. Their heads no longer move, so an ended limiting stream
  // remains a bound for the rest. With heads at 3 s and 4 s, moving the first to 5 s makes the
  // second the head stream.
  for (uint32_t I = 0; I < Q->NbStreams; ++I) {
    const SyncQueueStream* St = &Q->Streams[I];
    if (St->Limiting && St->HeadTs != AV_NOPTS_VALUE && CompareHeads(St, &Q->Streams[Q->HeadStream]) < 0)
      Q->HeadStream = static_cast<int32_t>(I);
  }
}

void StreamUpdateHead(SyncQueueRec* Q, uint32_t StreamIdx, int64_t Ts)
{
  SyncQueueStream* St = &Q->Streams[StreamIdx];
  // Heads only move forward. Items sent in decoding order with ends 40, 120 and 80 leave the head
  // at 120.
  if (Ts == AV_NOPTS_VALUE || (St->HeadTs != AV_NOPTS_VALUE && Ts <= St->HeadTs))
    return;
  St->HeadTs = Ts;

  // It has reached the end of the shortest finished limiting stream.
  if (Q->HeadFinishedStream >= 0 && CompareHeads(&Q->Streams[Q->HeadFinishedStream], St) <= 0)
    FinishStream(Q, StreamIdx);

  // A limiting stream other than the head stream can be skipped: moving forward cannot make it the
  // smallest.
  if (St->Limiting && (Q->HeadStream < 0 || Q->HeadStream == static_cast<int32_t>(StreamIdx)))
    QueueHeadUpdate(Q);
}

// A frame is cut by reference only when the piece left behind keeps the
// alignment that encoders rely on.
bool FrameAligned(const SyncQueueRec* Q, const AVFrame* Frame)
{
  const uintptr_t Mask = Q->AlignMask;
  // The test looks at where the frame starts now, which earlier cuts may have shifted. With a mask
  // of 63, cutting 1000 planar float samples moves the start by 4000 bytes, which is not a
  // multiple of 64, so the remainder is copied next time.
  return !(reinterpret_cast<uintptr_t>(Frame->data[0]) & Mask) && !(static_cast<uintptr_t>(Frame->linesize[0]) & Mask) &&
         static_cast<intptr_t>(Frame->linesize[0]) > static_cast<intptr_t>(Mask);
}

// Moves the frame's start forward by K samples (K below its sample count).
void OffsetAudio(AVFrame* Frame, int K)
{
  const auto Format = static_cast<AVSampleFormat>(Frame->format);
  const bool Planar = ff::av_sample_fmt_is_planar(Format);
  const int Channels = Frame->ch_layout.nb_channels;
  const int Planes = Planar ? Channels : 1;
  // Planar sound advances each plane by one channel's bytes, interleaved sound its single plane by
  // those of all channels. For 1024 stereo float samples that is 4096 bytes in each of two planes,
  // or 8192 in one.
  const int Offset = K * ff::av_get_bytes_per_sample(Format) * (Planar ? 1 : Channels);
  TW_ASSERT(Unit, K < Frame->nb_samples);

  for (int I = 0; I < Planes; ++I) {
    Frame->extended_data[I] += Offset;
    // With more planes than data[] holds, extended_data is an array of its
    // own that repeats the first ones.
    if (Frame->extended_data != Frame->data && I < AV_NUM_DATA_POINTERS)
      Frame->data[I] += Offset;
  }
  Frame->linesize[0] -= Offset;
  Frame->nb_samples -= K;
  // Uses the sample count already reduced above, so the order of these lines matters.
  Frame->duration = SamplesDuration(Frame, Frame->nb_samples);
  if (Frame->pts != AV_NOPTS_VALUE)
    Frame->pts += SamplesDuration(Frame, K);
}

// Leaves SamplesQueued alone; the caller must subtract the samples itself.
void DropOldest(SyncQueueRec* Q, SyncQueueStream* St)
{
  void* Obj = PeekItem(St, 0);
  ff::av_fifo_drain2(St->Fifo, 1);
  ObjPoolRelease(Q->Pool, &Obj);
}

// Fills Dst with N samples of the stream's oldest frames (the FIFO holds at
// least N).
int ReceiveSamples(SyncQueueRec* Q, SyncQueueStream* St, AVFrame* Dst, int N)
{
  auto* Src = static_cast<AVFrame*>(PeekItem(St, 0));
  int Ret;

  // The comparison is strict because a frame used up entirely must also leave the FIFO, which only
  // the copying branch does.
  if (Src->nb_samples > N && FrameAligned(Q, Src)) {
    // Cut by reference: no sample is copied.
    Ret = ff::av_frame_ref(Dst, Src);
    if (Ret < 0)
      return Ret;
    Dst->nb_samples = N;
    OffsetAudio(Src, N);
    TW_ASSERT(Unit, St->SamplesQueued >= static_cast<uint64_t>(N));
    St->SamplesQueued -= N;
  } else {
    // av_frame_get_buffer needs the layout, format and sample count set beforehand. Nothing has
    // been taken from the queue yet, so a failure here loses no samples.
    Ret = ff::av_channel_layout_copy(&Dst->ch_layout, &Src->ch_layout);
    Dst->format = Src->format;
    Dst->nb_samples = N;
    if (Ret >= 0)
      Ret = ff::av_frame_get_buffer(Dst, 0);
    if (Ret >= 0)
      Ret = ff::av_frame_copy_props(Dst, Src);
    if (Ret < 0) {
      ff::av_frame_unref(Dst);
      return Ret;
    }

    int Filled = 0;
    // With N = 1024 and two queued frames of 600, the first is copied and dropped, then 424
    // samples come from the second, which stays queued with 176.
    while (Filled < N) {
      Src = static_cast<AVFrame*>(PeekItem(St, 0));
      const int K = std::min(N - Filled, Src->nb_samples);
      ff::av_samples_copy(Dst->extended_data, Src->extended_data, Filled, 0, K, Src->ch_layout.nb_channels,
                          static_cast<AVSampleFormat>(Src->format));
      if (K < Src->nb_samples)
        OffsetAudio(Src, K);
      else
        DropOldest(Q, St);
      TW_ASSERT(Unit, St->SamplesQueued >= static_cast<uint64_t>(K));
      St->SamplesQueued -= K;
      Filled += K;
    }
  }

  // Dst still carries the duration of the source frame; its timestamp, sample rate and time base
  // are those of the first sample's frame.
  Dst->duration = SamplesDuration(Dst, N);
  return 0;
}

// For a finished stream with a frame size and a frame limit: the samples it
// may still hand out, so that the encoder gets no more than the limit's
// frames (the samples of the frame that reached the limit can reach past it).
// -1 when nothing caps them.
int64_t SamplesLeftUnderLimit(const SyncQueueStream* St)
{
  // Testing FrameSamples first avoids a division by zero, and the last test keeps the product
  // below from overflowing.
  if (!St->Finished || St->FrameSamples <= 0 || St->FramesMax == INT64_MAX || St->FramesMax > INT64_MAX / St->FrameSamples)
    return -1;
  // Samples sent but no longer queued have been delivered. With a limit of 3 frames of 1024 and
  // four sent frames of 1000, 928 samples remain after 3072 are delivered; the result is then 0
  // and the caller discards them.
  const int64_t Delivered = static_cast<int64_t>(St->SamplesSent - St->SamplesQueued);
  return std::max<int64_t>(0, St->FramesMax * St->FrameSamples - Delivered);
}

// The stream's answer: 0 with an item, AVERROR(EAGAIN), AVERROR_EOF, or the
// error of assembling a frame.
int ReceiveForStream(SyncQueueRec* Q, uint32_t StreamIdx, void* Item)
{
  SyncQueueStream* St = &Q->Streams[StreamIdx];

  const int64_t Left = SamplesLeftUnderLimit(St);
  if (Left == 0)
    while (ff::av_fifo_can_read(St->Fifo)) {
      St->SamplesQueued -= std::min<uint64_t>(St->SamplesQueued, ItemSamples(Q, PeekItem(St, 0)));
      DropOldest(Q, St);
    }

  if (ff::av_fifo_can_read(St->Fifo) &&
      (St->SamplesQueued >= static_cast<uint64_t>(St->FrameSamples) || St->Finished)) {
    // N stays 0 for a stream without a frame size, which means the item leaves whole.
    int N = St->FrameSamples;
    if (St->Finished)
      N = static_cast<int>(std::min<uint64_t>(N, St->SamplesQueued));
    if (Left > 0)
      N = static_cast<int>(std::min<int64_t>(N, Left));

    void* Oldest = PeekItem(St, 0);
    const int64_t Ts = ItemEndTs(Q, Oldest, N);
    const SyncQueueStream* Head = Q->HeadStream >= 0 ? &Q->Streams[Q->HeadStream] : nullptr;

    // An item without a timestamp cannot be compared and leaves at once.
    if (!Head || Ts == AV_NOPTS_VALUE || !Q->HasLimiting ||
        ff::av_compare_ts(Ts, St->TimeBase, Head->HeadTs, Head->TimeBase) <= 0) {
      auto* Frame = static_cast<AVFrame*>(Oldest);
      // A nonzero N implies a frames queue, so the frame fields are not read for a packet. A frame
      // of the right length but misaligned goes to ReceiveSamples to be copied into a new buffer.
      if (N == 0 || (N == Frame->nb_samples && FrameAligned(Q, Frame))) {
        const int Samples = ItemSamples(Q, Oldest);
        TW_ASSERT(Unit, St->SamplesQueued >= static_cast<uint64_t>(Samples));
        St->SamplesQueued -= Samples;
        ff::av_fifo_drain2(St->Fifo, 1);
        MoveItem(Q, Item, Oldest);
        ObjPoolRelease(Q->Pool, &Oldest);
      } else {
        const int Ret = ReceiveSamples(Q, St, static_cast<AVFrame*>(Item), N);
        if (Ret < 0)
          return Ret;
      }

      if (DebugOn())
        AVLogFmtAsync(Q->LogCtx, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", StreamIdx,
                      TimeText(Ts, St->TimeBase).c_str(), Q->HeadStream,
                      Head ? TimeText(Head->HeadTs, Head->TimeBase).c_str() : "N/A");
      return 0;
    }
  }

  return Q->Finished || (St->Finished && !ff::av_fifo_can_read(St->Fifo)) ? AVERROR_EOF : AVERROR(EAGAIN);
}

// Without a given stream, streams are tried in index order and the first with a releasable item
// wins. An error other than AVERROR_EOF or AVERROR(EAGAIN) ends the search.
int ReceiveInternal(SyncQueueRec* Q, int StreamIdx, void* Item)
{
  if (StreamIdx >= 0) {
    const int Ret = ReceiveForStream(Q, static_cast<uint32_t>(StreamIdx), Item);
    return Ret < 0 ? Ret : StreamIdx;
  }

  bool AllEof = true;
  for (uint32_t I = 0; I < Q->NbStreams; ++I) {
    const int Ret = ReceiveForStream(Q, I, Item);
    if (Ret == AVERROR_EOF)
      continue;
    if (Ret == AVERROR(EAGAIN)) {
      AllEof = false;
      continue;
    }
    return Ret < 0 ? Ret : static_cast<int>(I);
  }
  return AllEof ? AVERROR_EOF : AVERROR(EAGAIN);
}

// Gives the streams behind a stream that ran more than the buffer duration
// ahead of its oldest queued item a fake head. True when it acted.
bool OverflowHeartbeat(SyncQueueRec* Q, int StreamIdx)
{
  if (StreamIdx < 0) {
    // The stream that has gone furthest.
    for (uint32_t I = 0; I < Q->NbStreams; ++I) {
      const SyncQueueStream* St = &Q->Streams[I];
      if (St->HeadTs != AV_NOPTS_VALUE && (StreamIdx < 0 || CompareHeads(St, &Q->Streams[StreamIdx]) > 0))
        StreamIdx = static_cast<int>(I);
    }
    if (StreamIdx < 0)
      return false;
  }
  const SyncQueueStream* St = &Q->Streams[StreamIdx];
  if (St->HeadTs == AV_NOPTS_VALUE)
    return false;

  // Items without a timestamp are passed over until one gives an end to measure from.
  int64_t Tail = AV_NOPTS_VALUE;
  const size_t Queued = ff::av_fifo_can_read(St->Fifo);
  for (size_t I = 0; I < Queued && Tail == AV_NOPTS_VALUE; ++I)
    Tail = ItemEndTs(Q, PeekItem(St, I), 0);
  // With a 1/1000 time base, a head of 12000 and a tail of 1500 are 10.5 s apart, so a 10 s buffer
  // duration triggers the heartbeat.
  if (Tail == AV_NOPTS_VALUE || Tail >= St->HeadTs ||
      ff::av_rescale_q(St->HeadTs - Tail, St->TimeBase, AV_TIME_BASE_Q) < Q->BufferDuration)
    return false;

  ++Tail;
  for (uint32_t I = 0; I < Q->NbStreams; ++I) {
    SyncQueueStream* Other = &Q->Streams[I];
    if (static_cast<int>(I) == StreamIdx || Other->Finished ||
        (Other->HeadTs != AV_NOPTS_VALUE && ff::av_compare_ts(Other->HeadTs, Other->TimeBase, Tail, St->TimeBase) >= 0))
      continue;
    int64_t NewHead = ff::av_rescale_q(Tail, St->TimeBase, Other->TimeBase);
    // Rescaling to a coarser time base can round back to the old head, which StreamUpdateHead
    // would ignore. For 1401 ms in a 1/1 base with a head of 1, the rescaled value is 1 and this
    // makes it 2.
    if (Other->HeadTs != AV_NOPTS_VALUE)
      NewHead = std::max(NewHead, Other->HeadTs + 1);
    if (DebugOn())
      AVLogFmtAsync(Q->LogCtx, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", I,
                    TimeText(Other->HeadTs, Other->TimeBase).c_str(), TimeText(NewHead, Other->TimeBase).c_str());
    StreamUpdateHead(Q, I, NewHead);
  }
  return true;
}

} // namespace

SyncQueueRec* CreateSyncQueue(TSyncQueueKind Kind, void* LogCtx, int64_t BufferDuration)
{
  auto* Q = static_cast<SyncQueueRec*>(ff::av_mallocz(sizeof(SyncQueueRec)));
  if (!Q)
    return nullptr;
  Q->Kind = Kind;
  Q->BufferDuration = BufferDuration;
  Q->LogCtx = LogCtx;
  // Zero is a valid stream index, so the zero-filled memory cannot stand for "none".
  Q->HeadStream = -1;
  Q->HeadFinishedStream = -1;
  Q->Pool = Kind == sqkFrames ? CreateFramePool() : CreatePacketPool();
  if (!Q->Pool)
    FreeSyncQueue(&Q);
  return Q;
}

void FreeSyncQueue(SyncQueueRec** Queue)
{
  SyncQueueRec* Q = *Queue;
  if (!Q)
    return;
  // Queued objects go back to the pool before the pool itself is freed.
  for (uint32_t I = 0; I < Q->NbStreams; ++I) {
    SyncQueueStream* St = &Q->Streams[I];
    if (St->Fifo) {
      void* Obj;
      while (ff::av_fifo_read(St->Fifo, &Obj, 1) >= 0)
        ObjPoolRelease(Q->Pool, &Obj);
    }
    ff::av_fifo_freep2(&St->Fifo);
  }
  ff::av_freep(&Q->Streams);
  FreeObjPool(&Q->Pool);
  ff::av_freep(Queue);
}

int AddSyncQueueStream(SyncQueueRec* Queue, bool Limiting)
{
  auto* Streams =
      static_cast<SyncQueueStream*>(ff::av_realloc_array(Queue->Streams, Queue->NbStreams + 1, sizeof(SyncQueueStream)));
  if (!Streams)
    return AVERROR(ENOMEM);
  // Stored at once because the old array may have been moved; pointers to streams taken before
  // this call must not be used afterwards. If the FIFO allocation fails, NbStreams is unchanged
  // and the new slot is ignored.
  Queue->Streams = Streams;

  SyncQueueStream* St = &Streams[Queue->NbStreams];
  std::memset(St, 0, sizeof(*St));
  St->Fifo = ff::av_fifo_alloc2(1, sizeof(void*), AV_FIFO_FLAG_AUTO_GROW);
  if (!St->Fifo)
    return AVERROR(ENOMEM);
  St->TimeBase = AVRational{1, 1};
  St->HeadTs = AV_NOPTS_VALUE;
  St->FramesMax = INT64_MAX;
  St->Limiting = Limiting;
  Queue->HasLimiting |= Limiting;
  return static_cast<int>(Queue->NbStreams++);
}

void SyncQueueLimitFrames(SyncQueueRec* Queue, uint32_t StreamIdx, int64_t FramesMax)
{
  TW_ASSERT(Unit, StreamIdx < Queue->NbStreams);
  SyncQueueStream* St = &Queue->Streams[StreamIdx];
  St->FramesMax = FramesMax;
  if (static_cast<int64_t>(St->FramesSent) >= FramesMax)
    FinishStream(Queue, StreamIdx);
}

void SyncQueueFrameSamples(SyncQueueRec* Queue, uint32_t StreamIdx, int FrameSamples)
{
  TW_ASSERT(Unit, Queue->Kind == sqkFrames);
  TW_ASSERT(Unit, StreamIdx < Queue->NbStreams);
  Queue->Streams[StreamIdx].FrameSamples = FrameSamples;
  // The alignment is a power of two, so subtracting 1 gives a mask of its low bits: 32 gives 31.
  Queue->AlignMask = static_cast<uintptr_t>(ff::av_cpu_max_align()) - 1;
}

int SyncQueueSend(SyncQueueRec* Queue, uint32_t StreamIdx, void* Item)
{
  TW_ASSERT(Unit, StreamIdx < Queue->NbStreams);
  SyncQueueStream* St = &Queue->Streams[StreamIdx];

  if (!Item) {
    if (DebugOn())
      AVLogFmtAsync(Queue->LogCtx, AV_LOG_DEBUG, "sq: %u EOF\n", StreamIdx);
    FinishStream(Queue, StreamIdx);
    return 0;
  }
  if (St->Finished)
    return AVERROR_EOF;

  const AVRational TimeBase = ItemTimeBase(Queue, Item);
  TW_ASSERT(Unit, TimeBase.num > 0 && TimeBase.den > 0);
  if (av_cmp_q(TimeBase, St->TimeBase) != 0) {
    // Only an empty stream may change its time base: queued items would be
    // read in the wrong one.
    TW_ASSERT(Unit, ff::av_fifo_can_read(St->Fifo) == 0);
    // A head can exist before the first item, since the heartbeat may have set one in the initial
    // 1/1 base.
    if (St->HeadTs != AV_NOPTS_VALUE)
      St->HeadTs = ff::av_rescale_q(St->HeadTs, St->TimeBase, TimeBase);
  }
  St->TimeBase = TimeBase;

  void* Obj = nullptr;
  int Ret = ObjPoolGet(Queue->Pool, &Obj);
  if (Ret < 0)
    return Ret;
  MoveItem(Queue, Obj, Item);

  if (IsFrames(Queue)) {
    auto* Frame = static_cast<AVFrame*>(Obj);
    if (Frame->nb_samples) {
      TW_ASSERT(Unit, Frame->sample_rate > 0);
      // Derived from the sample count, so that the end timestamps of sound match what is cut
      // later. Frames without samples keep the duration they came with.
      Frame->duration = SamplesDuration(Frame, Frame->nb_samples);
    }
  }

  const int64_t Ts = ItemEndTs(Queue, Obj, 0);
  if (DebugOn())
    AVLogFmtAsync(Queue->LogCtx, AV_LOG_DEBUG, "sq: send %u ts %s\n", StreamIdx, TimeText(Ts, St->TimeBase).c_str());

  Ret = ff::av_fifo_write(St->Fifo, &Obj, 1);
  if (Ret < 0) {
    // Hands the content back, so that the caller still owns it after a failed write.
    MoveItem(Queue, Item, Obj);
    ObjPoolRelease(Queue->Pool, &Obj);
    return Ret;
  }

  // This may finish the stream, but the item just written stays queued and can still be received.
  StreamUpdateHead(Queue, StreamIdx, Ts);

  const int Samples = ItemSamples(Queue, Obj);
  St->SamplesQueued += Samples;
  St->SamplesSent += Samples;
  // Counts the full frames the samples sent will make: 2500 samples at a frame size of 1024 are 2.
  if (St->FrameSamples > 0)
    St->FramesSent = St->SamplesSent / static_cast<uint64_t>(St->FrameSamples);
  else
    ++St->FramesSent;

  if (static_cast<int64_t>(St->FramesSent) >= St->FramesMax) {
    if (DebugOn())
      AVLogFmtAsync(Queue->LogCtx, AV_LOG_DEBUG, "sq: %u frames_max %s reached\n", StreamIdx,
                    std::to_string(St->FramesMax).c_str());
    FinishStream(Queue, StreamIdx);
  }
  return 0;
}

int SyncQueueReceive(SyncQueueRec* Queue, int StreamIdx, void* Item)
{
  TW_ASSERT(Unit, StreamIdx >= -1 && (StreamIdx < 0 || static_cast<uint32_t>(StreamIdx) < Queue->NbStreams));
  int Ret = ReceiveInternal(Queue, StreamIdx, Item);
  // Only one retry is made; the new heads may still not release anything, and the answer is then
  // AVERROR(EAGAIN) again.
  if (Ret == AVERROR(EAGAIN) && OverflowHeartbeat(Queue, StreamIdx))
    Ret = ReceiveInternal(Queue, StreamIdx, Item);
  return Ret;
}

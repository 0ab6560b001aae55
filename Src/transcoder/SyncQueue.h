// The sync queue: holds the packets or frames of several streams of one
// output file and releases them in an order that keeps the streams together
// in time.
//
// - Nothing leaves that ends later than the slowest "limiting" stream has
//   reached (the head stream). Until every limiting stream has a timestamp
//   there is no head stream and items are not held back.
// - A limiting stream that ends (by its end or its frame limit) ends every
//   stream that is already at or beyond its head; a stream that later
//   reaches that point ends as well. Items of an ended stream still leave as
//   far as the head allows, then its end is reported.
// - A stream that runs more than the buffer duration ahead of its oldest
//   queued item gives the streams behind it a fake head (the overflow
//   heartbeat), so that it is not held forever.
// - A frames queue can cut or join audio frames so that every frame leaving
//   a stream has a fixed number of samples: cut by reference when the frame
//   is long enough and aligned, otherwise assembled by copying. With a frame
//   limit as well, an ended stream hands out at most limit x frame size
//   samples.
//
// Timestamps are in each stream's own time base; AV_NOPTS_VALUE means none.
// The queue has no lock: its users serialise the calls.
#pragma once

#include "ObjPool.h"

#include <cstdint>
#include <type_traits>

extern "C" {
#include <libavutil/rational.h>
struct AVFifo;
}

enum TSyncQueueKind : int32_t {
  sqkPackets = 0, // AVPacket items
  sqkFrames = 1,  // AVFrame items
};

struct SyncQueueStream {
  AVFifo* Fifo; // queued items (pool objects), oldest first
  // 1/1 at creation, then the time base of the items.
  AVRational TimeBase;
  uint64_t SamplesQueued;
  // The largest end timestamp seen (or a fake one from the heartbeat);
  // AV_NOPTS_VALUE when none.
  int64_t HeadTs;
  int32_t Limiting;
  int32_t Finished; // no more items are accepted
  uint64_t FramesSent;
  uint64_t SamplesSent;
  int64_t FramesMax;    // INT64_MAX: no limit
  int32_t FrameSamples; // required audio frame size; 0: none
};

struct SyncQueueRec {
  TSyncQueueKind Kind;
  void* LogCtx; // for the debug messages
  int32_t Finished; // every stream has finished
  // The limiting stream with the smallest head; -1 until known.
  int32_t HeadStream;
  // The finished limiting stream with the smallest head; -1 when none.
  int32_t HeadFinishedStream;
  // How far a stream's newest item may be ahead of its oldest before the
  // overflow heartbeat acts, in microseconds.
  int64_t BufferDuration;
  SyncQueueStream* Streams;
  uint32_t NbStreams;
  ObjPoolRec* Pool; // packets or frames by kind; owned
  int32_t HasLimiting;
  // av_cpu_max_align() - 1 once a frame size is set.
  uintptr_t AlignMask;
};
// They hold no lock or thread, so they may be allocated zero-filled.
static_assert(std::is_trivial_v<SyncQueueStream> && std::is_trivial_v<SyncQueueRec>);

// New queue, or nil when memory runs out.
SyncQueueRec* CreateSyncQueue(TSyncQueueKind Kind, void* LogCtx, int64_t BufferDuration);
// Frees the queued items and the queue; *Queue may be nil and becomes nil.
void FreeSyncQueue(SyncQueueRec** Queue);

// The new stream's index, or AVERROR(ENOMEM).
int AddSyncQueueStream(SyncQueueRec* Queue, bool Limiting);
// Finishes the stream at once when it has already sent that many frames.
void SyncQueueLimitFrames(SyncQueueRec* Queue, uint32_t StreamIdx, int64_t FramesMax);
// Frames queues only: every frame leaving the stream gets FrameSamples
// samples (the last one of an ended stream may have fewer).
void SyncQueueFrameSamples(SyncQueueRec* Queue, uint32_t StreamIdx, int FrameSamples);

// Item is an AVPacket or an AVFrame by the queue's kind; its content is
// moved into the queue. Nil ends the stream. 0; AVERROR_EOF when the stream
// has finished (Item keeps its content); AVERROR(ENOMEM) (Item keeps its
// content).
int SyncQueueSend(SyncQueueRec* Queue, uint32_t StreamIdx, void* Item);
// Fills the blank Item with the next item of the stream, or of any stream
// for StreamIdx -1. The index of the stream delivered; AVERROR(EAGAIN) when
// nothing may leave yet; AVERROR_EOF when the stream (with -1: every
// stream) is done; another negative code when assembling a frame failed.
int SyncQueueReceive(SyncQueueRec* Queue, int StreamIdx, void* Item);

// Shared types and routines of the transcoder: error merging, the atomic
// operations on the counters and flags that node threads share, the frame data record that travels with
// frames and packets, the move callbacks of the queues and pools, the option
// dictionary checks, and the accessors of record arrays.
//
// The task's own records (the task, input and output files and streams,
// filter graphs, FileOptions) join this unit when they are built.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

// ---------------------------------------------------------------------------
// Errors

// AErr0 when it is negative, else AErr1 when that is negative, else 0: the
// first error of several steps wins.
inline constexpr int MergeErrorCodes(int AErr0, int AErr1)
{
  return AErr0 < 0 ? AErr0 : (AErr1 < 0 ? AErr1 : 0);
}

// ---------------------------------------------------------------------------
// Atomic operations: each access is sequentially consistent (a full barrier
// around it), and AtomicAdd/AtomicAdd64 are indivisible read-modify-writes.
// The cells are plain fields of constructed records; every access from
// more than one thread goes through these calls.

inline int32_t AtomicLoad(int32_t& Cell) { return std::atomic_ref<int32_t>(Cell).load(std::memory_order_seq_cst); }
inline int64_t AtomicLoad64(int64_t& Cell) { return std::atomic_ref<int64_t>(Cell).load(std::memory_order_seq_cst); }
inline void AtomicStore(int32_t& Cell, int32_t Value)
{
  std::atomic_ref<int32_t>(Cell).store(Value, std::memory_order_seq_cst);
}
inline void AtomicStore64(int64_t& Cell, int64_t Value)
{
  std::atomic_ref<int64_t>(Cell).store(Value, std::memory_order_seq_cst);
}
// Returns the old value.
inline int32_t AtomicAdd(int32_t& Cell, int32_t Delta)
{
  return std::atomic_ref<int32_t>(Cell).fetch_add(Delta, std::memory_order_seq_cst);
}
inline int64_t AtomicAdd64(int64_t& Cell, int64_t Delta)
{
  return std::atomic_ref<int64_t>(Cell).fetch_add(Delta, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// Frame data

// The wall-clock probes, in the order the stages write them.
enum TLatencyProbe {
  LATENCY_PROBE_DEMUX,
  LATENCY_PROBE_DEC_PRE,
  LATENCY_PROBE_DEC_POST,
  LATENCY_PROBE_FILTER_PRE,
  LATENCY_PROBE_FILTER_POST,
  LATENCY_PROBE_ENC_PRE,
  LATENCY_PROBE_ENC_POST,
};
inline constexpr int LatencyProbeSlots = 8;

// Attached to a frame or a packet as its opaque_ref buffer; never shared for
// writing (FrameDataOf and PacketDataOf give a private copy first).
struct FrameOpaqueData {
  int64_t idx;           // source index
  int64_t dec_frame_num; // decoder frame number; INT64_MAX when not set
  int64_t dec_pts;       // decoder timestamp; AV_NOPTS_VALUE when not set
  AVRational dec_tb;     // decoder time base
  AVRational frame_rate_filter;
  int32_t bits_per_raw_sample;
  // Monotonic clock in microseconds (av_gettime_relative); INT64_MIN when
  // not taken.
  int64_t wallclock[LatencyProbeSlots];
  AVCodecParameters* par_enc; // encoder parameters, owned; nil when none
};
// Allocated zero-filled and copied whole, as the library's buffers are.
static_assert(std::is_trivially_copyable_v<FrameOpaqueData> && std::is_standard_layout_v<FrameOpaqueData>);

// The frame's data record, made writable: a frame without one, or whose
// buffer is shared, gets a new private record (a copy of the old one with its
// own copy of the encoder parameters). Nil when memory runs out.
FrameOpaqueData* FrameDataOf(AVFrame* Frame);
// The same without forcing a private copy: a shared record is returned as it
// is; one is made only when the frame has none.
const FrameOpaqueData* FrameDataOfConst(AVFrame* Frame);
// As FrameDataOf, for a packet's opaque reference.
FrameOpaqueData* PacketDataOf(AVPacket* Packet);
// The routine behind the three: makes *Ref hold a record, a private one when
// Writable. 0, AVERROR(ENOMEM), or the error of copying the encoder
// parameters (*Ref is then nil).
int FrameDataEnsure(AVBufferRef** Ref, bool Writable);
// A zeroed record of Size bytes in a buffer that frees its encoder
// parameters with it; nil when memory runs out.
AVBufferRef* AllocFrameData(size_t Size);
// Sets a record to its state when new: no values, encoder parameters freed.
void FrameDataReset(FrameOpaqueData* FD);

// ---------------------------------------------------------------------------
// Move callbacks of the thread queues and object pools: (destination, source).

void PacketMove(void* Dst, void* Src);
void FrameMove(void* Dst, void* Src);

// ---------------------------------------------------------------------------
// Option dictionaries

// Deletes from *Dict every key that Other holds (keys compared with case).
void RemoveDictKeys(AVDictionary** Dict, const AVDictionary* Other);
// When Dict still holds an entry, logs "Option %s not found." with its first
// key at the fatal level and answers AVERROR_OPTION_NOT_FOUND; else 0.
int CheckUnusedOptions(const AVDictionary* Dict);

// ---------------------------------------------------------------------------
// Record arrays: element I, or its address, without a range check (callers
// pass valid indexes). The named accessors of the task's arrays (input and
// output files, filter graphs, decoders, streams, filter inputs and outputs,
// stream maps, statistics components) build on these once the records exist.

template <class T>
inline T& ArrayItem(T* Array, size_t I)
{
  return Array[I];
}

template <class T>
inline T* ArrayItemPtr(T* Array, size_t I)
{
  return Array + I;
}

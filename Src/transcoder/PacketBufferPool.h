// Demuxed packets whose memory goes back on the thread that made it.
//
// A demuxed packet's data and data record are allocated by the demuxer
// thread and dropped by whichever stage ends up with the packet (the muxer
// in a stream copy). With the C allocator a free on another thread locks the
// demuxer thread's heap while it allocates the next packet, and the two
// threads spend the run waiting on each other. So the pool holds a reference
// of its own to each packet's data while the packet travels: the other stage
// drops only its reference, and the demuxer thread finds in batches which
// data came back and frees it itself. Data records come from a buffer pool
// of the library, which takes a record back when its last holder drops it.
#pragma once

#include <cstddef>
#include <vector>

extern "C" {
struct AVBufferPool;
struct AVBufferRef;
struct AVPacket;
}

class TPacketBufferPool {
public:
  TPacketBufferPool();
  // Drops the pool's references; packets still in use keep theirs, and
  // records in use go when they come back.
  ~TPacketBufferPool();
  TPacketBufferPool(const TPacketBufferPool&) = delete;
  TPacketBufferPool& operator=(const TPacketBufferPool&) = delete;

  // Gives a packet without a data record a pooled one, reset. 0 or
  // AVERROR(ENOMEM).
  int AttachRecord(AVPacket* Pkt);
  // Keeps a reference to the packet's data until the packet's holders have
  // dropped theirs. 0 or AVERROR(ENOMEM) (nothing held).
  int Hold(const AVPacket* Pkt);

  // Data still held for packets in use (for the tests).
  size_t HeldCount() const { return FHeld.size(); }

private:
  void Collect();

  AVBufferPool* FRecords;
  std::vector<AVBufferRef*> FHeld; // oldest first
  unsigned FSinceCollect = 0;
};

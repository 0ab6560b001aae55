// Packet buffers that leave their thread cheaply.
//
// A demuxed packet's data is allocated by the demuxer thread and freed by
// whichever stage ends up with it (the muxer in a stream copy). With the C
// allocator that free locks the demuxer thread's heap while it allocates
// the next packet, and the two threads spend the run waiting on each other.
// Rehome moves a packet's data into a block of a size-class pool: the
// original is freed at once on the demuxer thread, and the stage that drops
// the packet puts the block back on its pool's list, under a lock held for
// a few instructions; the demuxer takes the blocks given back all at once.
// The packet's data record comes from a pool of its own the same way.
#pragma once

extern "C" {
struct AVPacket;
}

struct TPacketPoolShared;

class TPacketBufferPool {
public:
  TPacketBufferPool();
  // Blocks still in use stay valid; the pool goes when the last one returns.
  ~TPacketBufferPool();
  TPacketBufferPool(const TPacketBufferPool&) = delete;
  TPacketBufferPool& operator=(const TPacketBufferPool&) = delete;

  // Moves Pkt's data into a pooled block (with the input padding zeroed).
  // Packets without reference-counted data, and very large ones, keep
  // theirs. A packet without a data record gets a pooled one, reset.
  // One thread at a time. 0 or AVERROR(ENOMEM).
  int Rehome(AVPacket* Pkt);

private:
  TPacketPoolShared* FShared;
};

// Data records of demuxed packets. Every packet the demuxer hands on carries
// a record (its estimated DTS and latency stamps), and the stage that drops
// the packet (the muxer in a stream copy) drops the record with it. Records
// come from a buffer pool of the library, which takes one back when its last
// holder drops it: one allocation per packet fewer than a new record, and
// measurably cheaper for the demuxer thread. The packets' data is freed by
// whoever drops it last; the process allocator makes such frees on another
// thread cheap.
#pragma once

extern "C" {
struct AVBufferPool;
struct AVPacket;
}

class TPacketBufferPool {
public:
  TPacketBufferPool();
  // Records in use go when they come back.
  ~TPacketBufferPool();
  TPacketBufferPool(const TPacketBufferPool&) = delete;
  TPacketBufferPool& operator=(const TPacketBufferPool&) = delete;

  // Gives a packet without a data record a pooled one, reset. 0 or
  // AVERROR(ENOMEM).
  int AttachRecord(AVPacket* Pkt);

private:
  AVBufferPool* FRecords;
};

#include "PacketBufferPool.h"

#include "FFApi.h"
#include "FFmpegHeader.h"

#include <cerrno>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

TPacketBufferPool::TPacketBufferPool() : FRecords(ff::av_buffer_pool_init(sizeof(FrameOpaqueData), AllocFrameData))
{
  if (!FRecords)
    throw std::bad_alloc();
}

TPacketBufferPool::~TPacketBufferPool() { ff::av_buffer_pool_uninit(&FRecords); }

int TPacketBufferPool::AttachRecord(AVPacket* Pkt)
{
  if (Pkt->opaque_ref)
    return 0;
  Pkt->opaque_ref = ff::av_buffer_pool_get(FRecords);
  if (!Pkt->opaque_ref)
    return AVERROR(ENOMEM);
  // A record given back holds what its last user wrote.
  FrameDataReset(reinterpret_cast<FrameOpaqueData*>(Pkt->opaque_ref->data));
  return 0;
}

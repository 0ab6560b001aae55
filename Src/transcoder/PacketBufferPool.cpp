#include "PacketBufferPool.h"

#include "FFApi.h"
#include "FFmpegHeader.h"

#include <algorithm>
#include <cerrno>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

namespace {

// Held data is looked over once per this many packets.
constexpr unsigned CollectEvery = 8;

} // namespace

TPacketBufferPool::TPacketBufferPool() : FRecords(ff::av_buffer_pool_init(sizeof(FrameOpaqueData), AllocFrameData))
{
  if (!FRecords)
    throw std::bad_alloc();
}

TPacketBufferPool::~TPacketBufferPool()
{
  for (AVBufferRef*& Ref : FHeld)
    ff::av_buffer_unref(&Ref);
  ff::av_buffer_pool_uninit(&FRecords);
}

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

int TPacketBufferPool::Hold(const AVPacket* Pkt)
{
  if (++FSinceCollect >= CollectEvery)
    Collect();
  if (!Pkt->buf)
    return 0;
  AVBufferRef* Ref = ff::av_buffer_ref(Pkt->buf);
  if (!Ref)
    return AVERROR(ENOMEM);
  try {
    FHeld.push_back(Ref);
  } catch (...) {
    ff::av_buffer_unref(&Ref);
    return AVERROR(ENOMEM);
  }
  return 0;
}

void TPacketBufferPool::Collect()
{
  FSinceCollect = 0;
  auto Back = std::remove_if(FHeld.begin(), FHeld.end(), [](AVBufferRef*& Ref) {
    if (ff::av_buffer_get_ref_count(Ref) != 1)
      return false;
    ff::av_buffer_unref(&Ref);
    return true;
  });
  FHeld.erase(Back, FHeld.end());
}

#include "PacketBufferPool.h"

#include "FFApi.h"
#include "PThreads.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

namespace {

// Classes of 2^MinShift .. 2^MaxShift bytes.
constexpr int MinShift = 10;
constexpr int MaxShift = 24;

} // namespace

struct TPacketPoolClass {
  TPacketPoolShared* Shared = nullptr;
  size_t Size = 0;
  std::mutex Lock;
  std::vector<uint8_t*> Free;
};

// Owned by the pool object and by every block in use: the last one frees it.
struct TPacketPoolShared {
  std::array<TPacketPoolClass, MaxShift - MinShift + 1> Classes;
  std::atomic<long> Refs{1};

  ~TPacketPoolShared()
  {
    for (auto& C : Classes)
      for (uint8_t* Block : C.Free)
        ff::av_free(Block);
  }
  void Release()
  {
    if (Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
};

namespace {

void ReturnBlock(void* Opaque, uint8_t* Data)
{
  auto* C = static_cast<TPacketPoolClass*>(Opaque);
  TPacketPoolShared* Shared = C->Shared;
  bool Kept = true;
  LockBriefly(C->Lock);
  try {
    C->Free.push_back(Data);
  } catch (...) {
    Kept = false;
  }
  C->Lock.unlock();
  if (!Kept)
    ff::av_free(Data);
  Shared->Release();
}

} // namespace

TPacketBufferPool::TPacketBufferPool() : FShared(new TPacketPoolShared)
{
  for (size_t I = 0; I < FShared->Classes.size(); ++I) {
    FShared->Classes[I].Shared = FShared;
    FShared->Classes[I].Size = size_t(1) << (MinShift + I);
  }
}

TPacketBufferPool::~TPacketBufferPool() { FShared->Release(); }

int TPacketBufferPool::Rehome(AVPacket* Pkt)
{
  if (!Pkt->buf || Pkt->size <= 0)
    return 0;
  const size_t Needed = static_cast<size_t>(Pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE;
  int Shift = MinShift;
  while (Shift <= MaxShift && (size_t(1) << Shift) < Needed)
    ++Shift;
  if (Shift > MaxShift)
    return 0;
  TPacketPoolClass& C = FShared->Classes[static_cast<size_t>(Shift - MinShift)];

  uint8_t* Block = nullptr;
  LockBriefly(C.Lock);
  if (!C.Free.empty()) {
    Block = C.Free.back();
    C.Free.pop_back();
  }
  C.Lock.unlock();
  if (!Block && !(Block = static_cast<uint8_t*>(ff::av_malloc(C.Size))))
    return AVERROR(ENOMEM);

  AVBufferRef* Buf = ff::av_buffer_create(Block, C.Size, ReturnBlock, &C, 0);
  if (!Buf) {
    LockBriefly(C.Lock);
    try {
      C.Free.push_back(Block);
      Block = nullptr;
    } catch (...) {
    }
    C.Lock.unlock();
    ff::av_free(Block);
    return AVERROR(ENOMEM);
  }
  FShared->Refs.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(Block, Pkt->data, static_cast<size_t>(Pkt->size));
  std::memset(Block + Pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  ff::av_buffer_unref(&Pkt->buf);
  Pkt->buf = Buf;
  Pkt->data = Block;
  return 0;
}

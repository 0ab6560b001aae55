#include "PacketBufferPool.h"

#include "FFApi.h"
#include "FFmpegHeader.h"
#include "PThreads.h"

#include <array>
#include <atomic>
#include <cerrno>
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

// Free blocks of one size. Any thread gives blocks back into Returned; the
// thread that rehomes takes them all at once into its own Local list, so
// the two sides meet on the lock once per batch, not once per block.
struct TBlockList {
  TPacketPoolShared* Shared = nullptr;
  size_t Size = 0;
  std::mutex Lock;
  std::vector<void*> Returned; // under Lock
  std::vector<void*> Local;    // the rehoming thread's own

  void* Take()
  {
    if (Local.empty()) {
      LockBriefly(Lock);
      Local.swap(Returned);
      Lock.unlock();
      if (Local.empty())
        return ff::av_malloc(Size);
    }
    void* Block = Local.back();
    Local.pop_back();
    return Block;
  }

  void Give(void* Block)
  {
    bool Kept = true;
    LockBriefly(Lock);
    try {
      Returned.push_back(Block);
    } catch (...) {
      Kept = false;
    }
    Lock.unlock();
    if (!Kept)
      ff::av_free(Block);
  }
};

// Owned by the pool object and by every block in use: the last one frees it.
struct TPacketPoolShared {
  std::array<TBlockList, MaxShift - MinShift + 1> Classes;
  TBlockList Records; // the packets' data records
  std::atomic<long> Refs{1};

  ~TPacketPoolShared()
  {
    ForEachList([](TBlockList& L) {
      for (auto* Blocks : {&L.Returned, &L.Local})
        for (void* Block : *Blocks)
          ff::av_free(Block);
    });
  }
  template <typename F> void ForEachList(F Fn)
  {
    Fn(Records);
    for (auto& C : Classes)
      Fn(C);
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
  auto* L = static_cast<TBlockList*>(Opaque);
  TPacketPoolShared* Shared = L->Shared;
  L->Give(Data);
  Shared->Release();
}

void ReturnRecord(void* Opaque, uint8_t* Data)
{
  ff::avcodec_parameters_free(&reinterpret_cast<FrameOpaqueData*>(Data)->par_enc);
  ReturnBlock(Opaque, Data);
}

// Block in a buffer that goes back to L when its last reference does.
AVBufferRef* Wrap(TBlockList& L, void* Block, void (*Back)(void*, uint8_t*))
{
  AVBufferRef* Buf = ff::av_buffer_create(static_cast<uint8_t*>(Block), L.Size, Back, &L, 0);
  if (!Buf) {
    L.Give(Block);
    return nullptr;
  }
  L.Shared->Refs.fetch_add(1, std::memory_order_relaxed);
  return Buf;
}

} // namespace

TPacketBufferPool::TPacketBufferPool() : FShared(new TPacketPoolShared)
{
  for (size_t I = 0; I < FShared->Classes.size(); ++I)
    FShared->Classes[I].Size = size_t(1) << (MinShift + I);
  FShared->Records.Size = sizeof(FrameOpaqueData);
  FShared->ForEachList([this](TBlockList& L) { L.Shared = FShared; });
}

TPacketBufferPool::~TPacketBufferPool() { FShared->Release(); }

int TPacketBufferPool::Rehome(AVPacket* Pkt)
{
  if (!Pkt->opaque_ref) {
    void* Block = FShared->Records.Take();
    if (!Block)
      return AVERROR(ENOMEM);
    auto* FD = static_cast<FrameOpaqueData*>(Block);
    FD->par_enc = nullptr; // returned records hold none; new ones hold garbage
    FrameDataReset(FD);
    if (!(Pkt->opaque_ref = Wrap(FShared->Records, Block, ReturnRecord)))
      return AVERROR(ENOMEM);
  }
  if (!Pkt->buf || Pkt->size <= 0)
    return 0;
  const size_t Needed = static_cast<size_t>(Pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE;
  int Shift = MinShift;
  while (Shift <= MaxShift && (size_t(1) << Shift) < Needed)
    ++Shift;
  if (Shift > MaxShift)
    return 0;
  TBlockList& L = FShared->Classes[static_cast<size_t>(Shift - MinShift)];
  void* Block = L.Take();
  AVBufferRef* Buf = Block ? Wrap(L, Block, ReturnBlock) : nullptr;
  if (!Buf)
    return AVERROR(ENOMEM);
  std::memcpy(Buf->data, Pkt->data, static_cast<size_t>(Pkt->size));
  std::memset(Buf->data + Pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  ff::av_buffer_unref(&Pkt->buf);
  Pkt->buf = Buf;
  Pkt->data = Buf->data;
  return 0;
}

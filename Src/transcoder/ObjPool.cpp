/*
 * Keeps a small stack of cleared packets or frames for reuse instead of allocating one for each
 * use. The stack itself is type-blind: three callbacks stored in the pool allocate, clear and free
 * its objects, and the adapters here bind them to AVPacket and AVFrame.
 */
#include "ObjPool.h"

#include "FFApi.h"

#include <cerrno>

namespace {

void* AllocPacket() { return ff::av_packet_alloc(); }
void* AllocFrame() { return ff::av_frame_alloc(); }

void ResetPacket(void* Obj) { ff::av_packet_unref(static_cast<AVPacket*>(Obj)); }
void ResetFrame(void* Obj) { ff::av_frame_unref(static_cast<AVFrame*>(Obj)); }

void FreePacket(void** Obj)
{
  // The library frees through a typed pointer's address, so a local stands in and the caller's
  // reference is cleared separately.
  AVPacket* Packet = static_cast<AVPacket*>(*Obj);
  ff::av_packet_free(&Packet);
  *Obj = nullptr;
}

void FreeFrame(void** Obj)
{
  AVFrame* Frame = static_cast<AVFrame*>(*Obj);
  ff::av_frame_free(&Frame);
  *Obj = nullptr;
}

} // namespace

ObjPoolRec* CreateObjPool(TObjPoolAlloc Alloc, TObjPoolReset Reset, TObjPoolFree Free)
{
  // Zero-filled memory gives an empty pool, since PoolCount starts at 0.
  auto* Pool = static_cast<ObjPoolRec*>(ff::av_mallocz(sizeof(ObjPoolRec)));
  if (!Pool)
    return nullptr;
  Pool->Alloc = Alloc;
  Pool->Reset = Reset;
  Pool->Free = Free;
  return Pool;
}

void FreeObjPool(ObjPoolRec** Pool)
{
  ObjPoolRec* P = *Pool;
  if (!P)
    return;
  for (uint32_t I = 0; I < P->PoolCount; ++I)
    P->Free(&P->Pool[I]);
  ff::av_freep(Pool);
}

int ObjPoolGet(ObjPoolRec* Pool, void** Obj)
{
  if (Pool->PoolCount) {
    *Obj = Pool->Pool[--Pool->PoolCount];
    Pool->Pool[Pool->PoolCount] = nullptr;
  } else
    *Obj = Pool->Alloc();
  return *Obj ? 0 : AVERROR(ENOMEM);
}

void ObjPoolRelease(ObjPoolRec* Pool, void** Obj)
{
  if (!*Obj)
    return;
  // Clearing comes first, so kept objects hold no buffer references.
  Pool->Reset(*Obj);
  if (Pool->PoolCount < ObjPoolSlots)
    Pool->Pool[Pool->PoolCount++] = *Obj;
  else
    Pool->Free(Obj);
  *Obj = nullptr;
}

ObjPoolRec* CreatePacketPool() { return CreateObjPool(AllocPacket, ResetPacket, FreePacket); }

ObjPoolRec* CreateFramePool() { return CreateObjPool(AllocFrame, ResetFrame, FreeFrame); }

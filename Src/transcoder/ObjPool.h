// Object pools: up to 32 objects kept for reuse,
// handed out last in, first out, so that steady streaming keeps reusing the
// same few packets or frames. A pool has no lock: it is used under the lock
// of the queue that owns it, or by one thread.
#pragma once

#include <cstdint>
#include <type_traits>

using TObjPoolAlloc = void* (*)();
// Clears the object's content for reuse.
using TObjPoolReset = void (*)(void* Obj);
// Frees the object and sets the reference nil.
using TObjPoolFree = void (*)(void** Obj);

inline constexpr uint32_t ObjPoolSlots = 32;

struct ObjPoolRec {
  void* Pool[ObjPoolSlots];
  uint32_t PoolCount;
  TObjPoolAlloc Alloc;
  TObjPoolReset Reset;
  TObjPoolFree Free;
};
// Holds no lock or thread, so it may be allocated zero-filled.
static_assert(std::is_trivial_v<ObjPoolRec>);

// New pool, or nil when memory runs out.
ObjPoolRec* CreateObjPool(TObjPoolAlloc Alloc, TObjPoolReset Reset, TObjPoolFree Free);
// Frees every kept object, then the pool; *Pool may be nil and becomes nil.
void FreeObjPool(ObjPoolRec** Pool);
// The object released last (its slot cleared), or a newly allocated one when
// the pool holds none. 0, or AVERROR(ENOMEM) with *Obj nil when the
// allocation gave nil.
int ObjPoolGet(ObjPoolRec* Pool, void** Obj);
// Resets the object and keeps it when the pool holds fewer than 32, else
// frees it; *Obj may be nil and becomes nil.
void ObjPoolRelease(ObjPoolRec* Pool, void** Obj);

// Pools of AVPackets (av_packet_alloc, av_packet_unref, av_packet_free) and
// of AVFrames (av_frame_alloc, av_frame_unref, av_frame_free).
ObjPoolRec* CreatePacketPool();
ObjPoolRec* CreateFramePool();

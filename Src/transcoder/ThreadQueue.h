// The thread queue: packets or frames from one
// or more producer threads to one consumer thread, for several logical
// streams, with a fixed capacity so that a producer that runs ahead blocks.
//
// Items are not stored: the queue takes an object from its pool, moves the
// item's content into it, and on delivery moves the content out into the
// consumer's object and returns the pool object.
//
// Each stream ends separately from either side. The send side finished: its
// queued items are still delivered, then its end is reported once (which
// also finishes its receive side). The receive side finished: its queued
// items are dropped, and its producers' next send answers AVERROR_EOF (also
// waking one blocked on a full queue), every later send AVERROR(EINVAL).
#pragma once

#include "ObjPool.h"
#include "PThreads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
struct AVFifo;
}

// Moves the content of one packet or frame into another, leaving the source
// blank (PacketMove, FrameMove of FFmpegHeader.h).
using TObjMove = void (*)(void* Dst, void* Src);

// Threads waiting on one side of a queue, by how they wait.
struct TQueueWaiters {
  int Napping = 0;  // for a moment, woken for a batch
  int Sleeping = 0; // until the next change
  // A wake-up of every waiter is on its way: more would only cost system
  // calls. Cleared by each waiter as it begins to wait.
  bool Woken = false;
};

// A constructed object (it holds a mutex and a condition); create it with
// CreateThreadQueue.
struct ThreadQueueRec {
  // Per stream: bit 0 send side finished, bit 1 receive side finished.
  std::unique_ptr<int[]> Finished;
  uint32_t NbStreams = 0;
  // Elements (pool object, stream index); capacity fixed at creation.
  AVFifo* Fifo = nullptr;
  ObjPoolRec* ObjPool = nullptr; // owned
  TObjMove ObjMove = nullptr;
  MutexRec Lock;
  // The consumer waits on ItemCond, producers on a full queue on RoomCond;
  // each is signalled only when somebody waits on it (and a napping waiter
  // only for half a queue's worth of change or an end), since a wake-up is a
  // system call and a hand-off is otherwise a few hundred cycles.
  CondRec ItemCond;
  CondRec RoomCond;
  TQueueWaiters Consumers;
  TQueueWaiters Producers;
  size_t WakeBatch = 1;
  // Bumped under the lock on every change, read without it by a waiter
  // that spins before it naps.
  std::atomic<uint32_t> Changes{0};
};

// New queue, or nil. On success the queue owns ObjPool; on failure the
// caller still does.
ThreadQueueRec* CreateThreadQueue(uint32_t NbStreams, size_t Capacity, ObjPoolRec* ObjPool, TObjMove ObjMove);
// Returns every queued element to the pool and frees the queue and its pool;
// *Queue may be nil and becomes nil.
void FreeThreadQueue(ThreadQueueRec** Queue);

// Moves Data's content into the queue, blocking while the queue is full. 0;
// AVERROR(EINVAL) when the stream's send side is finished; AVERROR_EOF when
// its receive side is finished (Data keeps its content); the pool's error
// (Data keeps its content).
int ThreadQueueSend(ThreadQueueRec* Queue, uint32_t StreamIdx, void* Data);
// The same for a producer beside the stream's own (a heartbeat): a finished
// receive side answers AVERROR_EOF every time and leaves the send side to
// the stream's producer, whose next send still learns of the end.
int ThreadQueueSendShared(ThreadQueueRec* Queue, uint32_t StreamIdx, void* Data);
// Blocks until an item or an end can be reported. 0 with the item moved into
// Data and *StreamIdx set; AVERROR_EOF with *StreamIdx set (that stream
// ended, reported once per stream) or -1 (every stream ended).
int ThreadQueueReceive(ThreadQueueRec* Queue, int* StreamIdx, void* Data);
void ThreadQueueSendFinish(ThreadQueueRec* Queue, uint32_t StreamIdx);
void ThreadQueueReceiveFinish(ThreadQueueRec* Queue, uint32_t StreamIdx);

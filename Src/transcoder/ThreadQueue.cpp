#include "ThreadQueue.h"

#include "FFApi.h"
#include "TranscoderAssert.h"

#include <cerrno>
#include <chrono>
#include <new>

namespace {

enum : int {
  FinishedSend = 1 << 0,
  FinishedRecv = 1 << 1,
};

struct FifoElem {
  void* Obj;
  uint32_t StreamIdx;
};

// Lock held. 0 with an item, AVERROR_EOF with a stream's end or (index -1)
// the end of every stream, AVERROR(EAGAIN) when the consumer must wait.
int ReceiveLocked(ThreadQueueRec* Q, int* StreamIdx, void* Data)
{
  FifoElem Elem;
  while (ff::av_fifo_read(Q->Fifo, &Elem, 1) >= 0) {
    if (Q->Finished[Elem.StreamIdx] & FinishedRecv) {
      // The consumer wants no more of this stream: drop the item.
      ObjPoolRelease(Q->ObjPool, &Elem.Obj);
      continue;
    }
    Q->ObjMove(Data, Elem.Obj);
    ObjPoolRelease(Q->ObjPool, &Elem.Obj);
    *StreamIdx = static_cast<int>(Elem.StreamIdx);
    return 0;
  }

  uint32_t NbFinished = 0;
  for (uint32_t I = 0; I < Q->NbStreams; ++I) {
    if (!Q->Finished[I])
      continue;
    // Each stream's end is reported to the consumer once.
    if (!(Q->Finished[I] & FinishedRecv)) {
      Q->Finished[I] |= FinishedRecv;
      *StreamIdx = static_cast<int>(I);
      return AVERROR_EOF;
    }
    ++NbFinished;
  }
  return NbFinished == Q->NbStreams ? AVERROR_EOF : AVERROR(EAGAIN);
}

// A side that must wait (the consumer on an empty queue, a producer on a
// full one) first naps for at most NapTime, and the other side wakes a
// napper only once half the queue has changed; if the nap passes with no
// wake-up it sleeps until the next change. A fast producer and a fast
// consumer thus trade one wake-up per half queue instead of one per item,
// and nothing waits longer than the nap for a wake-up it was spared.
constexpr std::chrono::microseconds NapTime{1000};

// How long a waiter first watches for the other side without the lock: a
// few wake-up round trips (27-34 us on a virtual machine). Stream copy's
// two sides fall behind each other for tens of microseconds at a time (a
// write to the disk, a read ahead); watching that long spares them most
// sleeps.
constexpr std::chrono::microseconds SpinTime{100};

void LockQueue(ThreadQueueRec* Q) { LockBriefly(Q->Lock.Lock); }

// Lock held: waits on Cond as one of Waiters. The first round of a call
// watches Changes for a moment without the lock when another processor can
// run the other side (which usually comes back within microseconds, and a
// wake-up costs more than that), then naps; later rounds sleep.
void WaitForChange(ThreadQueueRec* Q, CondRec& Cond, TQueueWaiters& Waiters, bool& Napped)
{
  if (!Napped && SpinningHelps()) {
    const uint32_t Seen = Q->Changes.load(std::memory_order_acquire);
    MutexUnlock(&Q->Lock);
    const auto Until = std::chrono::steady_clock::now() + SpinTime;
    bool Changed = false;
    for (int I = 0; !Changed; ++I) {
      CpuRelax();
      Changed = Q->Changes.load(std::memory_order_acquire) != Seen;
      if ((I & 15) == 15 && std::chrono::steady_clock::now() >= Until)
        break;
    }
    LockQueue(Q);
    if (Changed)
      return;
  }
  std::unique_lock<std::mutex> Held(Q->Lock.Lock, std::adopt_lock);
  Waiters.Woken = false;
  if (!Napped) {
    Napped = true;
    ++Waiters.Napping;
    Cond.Cond.wait_for(Held, NapTime);
    --Waiters.Napping;
  } else {
    ++Waiters.Sleeping;
    Cond.Cond.wait(Held);
    --Waiters.Sleeping;
  }
  Held.release();
}

// Lock held: whether a change worth Amount (items now readable, or room now
// free) must wake Waiters; true marks them woken. Urgent: an end, never left
// for a nap to find.
bool MustWake(const ThreadQueueRec* Q, TQueueWaiters& Waiters, size_t Amount, bool Urgent)
{
  if (Waiters.Woken || !(Waiters.Sleeping || (Waiters.Napping && (Urgent || Amount >= Q->WakeBatch))))
    return false;
  Waiters.Woken = true;
  return true;
}

} // namespace

ThreadQueueRec* CreateThreadQueue(uint32_t NbStreams, size_t Capacity, ObjPoolRec* ObjPool, TObjMove ObjMove)
{
  ThreadQueueRec* Q = new (std::nothrow) ThreadQueueRec;
  if (!Q)
    return nullptr;
  CondInit(&Q->ItemCond, nullptr);
  CondInit(&Q->RoomCond, nullptr);
  MutexInit(&Q->Lock, nullptr);

  Q->Finished.reset(new (std::nothrow) int[NbStreams]());
  if (!Q->Finished) {
    FreeThreadQueue(&Q);
    return nullptr;
  }
  Q->NbStreams = NbStreams;

  Q->Fifo = ff::av_fifo_alloc2(Capacity, sizeof(FifoElem), 0);
  if (!Q->Fifo) {
    FreeThreadQueue(&Q);
    return nullptr;
  }

  Q->WakeBatch = Capacity > 1 ? Capacity / 2 : 1;
  Q->ObjPool = ObjPool;
  Q->ObjMove = ObjMove;
  return Q;
}

void FreeThreadQueue(ThreadQueueRec** Queue)
{
  ThreadQueueRec* Q = *Queue;
  if (!Q)
    return;
  if (Q->Fifo) {
    FifoElem Elem;
    while (ff::av_fifo_read(Q->Fifo, &Elem, 1) >= 0)
      ObjPoolRelease(Q->ObjPool, &Elem.Obj);
  }
  ff::av_fifo_freep2(&Q->Fifo);
  FreeObjPool(&Q->ObjPool);
  CondDestroy(&Q->ItemCond);
  CondDestroy(&Q->RoomCond);
  MutexDestroy(&Q->Lock);
  delete Q;
  *Queue = nullptr;
}

namespace {

// TakeEnd: the stream's producer learns of the consumer's end, which
// finishes its side of the stream.
int Send(ThreadQueueRec* Queue, uint32_t StreamIdx, void* Data, bool TakeEnd)
{
  TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
  int& Finished = Queue->Finished[StreamIdx];
  int Ret;
  bool Napped = false;
  bool Wake = false;

  LockQueue(Queue);
  if (Finished & FinishedSend) {
    Ret = AVERROR(EINVAL);
  } else {
    while (!(Finished & FinishedRecv) && !ff::av_fifo_can_write(Queue->Fifo))
      WaitForChange(Queue, Queue->RoomCond, Queue->Producers, Napped);

    if (Finished & FinishedRecv) {
      // The consumer has stopped listening: the item stays with the caller.
      Ret = AVERROR_EOF;
      if (TakeEnd)
        Finished |= FinishedSend;
    } else {
      FifoElem Elem{nullptr, StreamIdx};
      Ret = ObjPoolGet(Queue->ObjPool, &Elem.Obj);
      if (Ret >= 0) {
        Queue->ObjMove(Elem.Obj, Data);
        Ret = ff::av_fifo_write(Queue->Fifo, &Elem, 1);
        TW_ASSERT("ThreadQueue", Ret >= 0);
        Queue->Changes.fetch_add(1, std::memory_order_release);
        Wake = MustWake(Queue, Queue->Consumers, ff::av_fifo_can_read(Queue->Fifo), false);
      }
    }
  }
  MutexUnlock(&Queue->Lock);
  if (Wake)
    CondBroadcast(&Queue->ItemCond);
  return Ret;
}

} // namespace

int ThreadQueueSend(ThreadQueueRec* Queue, uint32_t StreamIdx, void* Data)
{
  return Send(Queue, StreamIdx, Data, true);
}

int ThreadQueueSendShared(ThreadQueueRec* Queue, uint32_t StreamIdx, void* Data)
{
  return Send(Queue, StreamIdx, Data, false);
}

int ThreadQueueReceive(ThreadQueueRec* Queue, int* StreamIdx, void* Data)
{
  int Ret;
  bool Napped = false;
  bool Wake = false;
  bool ToldProducers = false;
  *StreamIdx = -1;
  LockQueue(Queue);
  for (;;) {
    const size_t CanRead = ff::av_fifo_can_read(Queue->Fifo);
    Ret = ReceiveLocked(Queue, StreamIdx, Data);
    if (CanRead != ff::av_fifo_can_read(Queue->Fifo)) {
      Queue->Changes.fetch_add(1, std::memory_order_release);
      Wake = Wake || MustWake(Queue, Queue->Producers, ff::av_fifo_can_write(Queue->Fifo), false);
    }
    if (Ret != AVERROR(EAGAIN))
      break;
    // About to wait: producers waiting for room must not wait for a batch.
    if (!ToldProducers && (Queue->Producers.Napping || Queue->Producers.Sleeping)) {
      ToldProducers = true;
      const bool Tell = Wake || !Queue->Producers.Woken;
      Queue->Producers.Woken = true;
      MutexUnlock(&Queue->Lock);
      if (Tell)
        CondBroadcast(&Queue->RoomCond);
      Wake = false;
      LockQueue(Queue);
      continue;
    }
    WaitForChange(Queue, Queue->ItemCond, Queue->Consumers, Napped);
  }
  MutexUnlock(&Queue->Lock);
  if (Wake)
    CondBroadcast(&Queue->RoomCond);
  return Ret;
}

void ThreadQueueSendFinish(ThreadQueueRec* Queue, uint32_t StreamIdx)
{
  TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
  LockQueue(Queue);
  // The consumer gets this stream's end once its queued items are delivered.
  Queue->Finished[StreamIdx] |= FinishedSend;
  Queue->Changes.fetch_add(1, std::memory_order_release);
  const bool Wake = MustWake(Queue, Queue->Consumers, 0, true);
  MutexUnlock(&Queue->Lock);
  if (Wake)
    CondBroadcast(&Queue->ItemCond);
}

void ThreadQueueReceiveFinish(ThreadQueueRec* Queue, uint32_t StreamIdx)
{
  TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
  LockQueue(Queue);
  // The producers' next send answers AVERROR_EOF.
  Queue->Finished[StreamIdx] |= FinishedRecv;
  Queue->Changes.fetch_add(1, std::memory_order_release);
  const bool Wake = MustWake(Queue, Queue->Producers, 0, true);
  MutexUnlock(&Queue->Lock);
  if (Wake)
    CondBroadcast(&Queue->RoomCond);
}

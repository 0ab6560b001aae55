#include "ThreadQueue.h"

#include "FFApi.h"
#include "TranscoderAssert.h"

#include <cerrno>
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

} // namespace

ThreadQueueRec* CreateThreadQueue(uint32_t NbStreams, size_t Capacity, ObjPoolRec* ObjPool, TObjMove ObjMove)
{
  ThreadQueueRec* Q = new (std::nothrow) ThreadQueueRec;
  if (!Q)
    return nullptr;
  CondInit(&Q->Cond, nullptr);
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
  CondDestroy(&Q->Cond);
  MutexDestroy(&Q->Lock);
  delete Q;
  *Queue = nullptr;
}

int ThreadQueueSend(ThreadQueueRec* Queue, uint32_t StreamIdx, void* Data)
{
  TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
  int& Finished = Queue->Finished[StreamIdx];
  int Ret;

  MutexLock(&Queue->Lock);
  if (Finished & FinishedSend) {
    Ret = AVERROR(EINVAL);
  } else {
    while (!(Finished & FinishedRecv) && !ff::av_fifo_can_write(Queue->Fifo))
      CondWait(&Queue->Cond, &Queue->Lock);

    if (Finished & FinishedRecv) {
      // The consumer has stopped listening: the item stays with the caller.
      Ret = AVERROR_EOF;
      Finished |= FinishedSend;
    } else {
      FifoElem Elem{nullptr, StreamIdx};
      Ret = ObjPoolGet(Queue->ObjPool, &Elem.Obj);
      if (Ret >= 0) {
        Queue->ObjMove(Elem.Obj, Data);
        Ret = ff::av_fifo_write(Queue->Fifo, &Elem, 1);
        TW_ASSERT("ThreadQueue", Ret >= 0);
        CondBroadcast(&Queue->Cond);
      }
    }
  }
  MutexUnlock(&Queue->Lock);
  return Ret;
}

int ThreadQueueReceive(ThreadQueueRec* Queue, int* StreamIdx, void* Data)
{
  int Ret;
  *StreamIdx = -1;
  MutexLock(&Queue->Lock);
  for (;;) {
    const size_t CanRead = ff::av_fifo_can_read(Queue->Fifo);
    Ret = ReceiveLocked(Queue, StreamIdx, Data);
    // Room appeared: wake the producers blocked on a full queue.
    if (CanRead != ff::av_fifo_can_read(Queue->Fifo))
      CondBroadcast(&Queue->Cond);
    if (Ret == AVERROR(EAGAIN)) {
      CondWait(&Queue->Cond, &Queue->Lock);
      continue;
    }
    break;
  }
  MutexUnlock(&Queue->Lock);
  return Ret;
}

void ThreadQueueSendFinish(ThreadQueueRec* Queue, uint32_t StreamIdx)
{
  TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
  MutexLock(&Queue->Lock);
  // The consumer gets this stream's end once its queued items are delivered.
  Queue->Finished[StreamIdx] |= FinishedSend;
  CondBroadcast(&Queue->Cond);
  MutexUnlock(&Queue->Lock);
}

void ThreadQueueReceiveFinish(ThreadQueueRec* Queue, uint32_t StreamIdx)
{
  TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
  MutexLock(&Queue->Lock);
  // The producers' next send answers AVERROR_EOF.
  Queue->Finished[StreamIdx] |= FinishedRecv;
  CondBroadcast(&Queue->Cond);
  MutexUnlock(&Queue->Lock);
}

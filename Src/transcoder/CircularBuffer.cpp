/*
 * Keeps bytes in one heap block used as a ring: Write copies in at FWritePos, Read and Skip take
 * from FReadPos, and both positions wrap at FCapacity. The public calls take FLock; CopyIn,
 * CopyOut and the helpers ending in Locked expect it to be held already. Blocked calls sleep on
 * FDataCond or FSpaceCond and check the whole state again after waking, so end of data, abort and
 * mode changes reach them through a notify.
 */
#include "CircularBuffer.h"

#include "TranscoderAssert.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

// Computed in 64 bits so that adding to an int near its limit cannot overflow. 8192 stays 8192,
// 8193 becomes 16384.
int64_t RoundUpToGranule(int64_t N)
{
  const int64_t G = TCircularBuffer::CapacityGranule;
  return (N + G - 1) / G * G;
}

// Largest capacity the ring takes: positions and counts stay in an int.
constexpr int64_t MaxCapacity = INT_MAX / TCircularBuffer::CapacityGranule * TCircularBuffer::CapacityGranule;

} // namespace

TCircularBuffer::TCircularBuffer(int ACapacity)
{
  SetCapacity(ACapacity);
  Reset();
}

// Marks the ring aborted and wakes both sides, so that blocked calls leave their loops with -1.
// FWaiters reaching 0 is the signal that none sleeps on the condition variables any more.
TCircularBuffer::~TCircularBuffer()
{
  std::unique_lock L(FLock);
  FAborted = true;
  FDataCond.notify_all();
  FSpaceCond.notify_all();
  // A reader or writer still blocked here must leave before the memory goes.
  FIdleCond.wait(L, [this] { return FWaiters == 0; });
  FData.reset();
  FCapacity = 0;
}

int TCircularBuffer::UsedLocked() const
{
  // Adding FCapacity keeps the sum positive once the writer has wrapped. With capacity 8192, write
  // position 10 and read position 8190, this gives 8202 - 8190 = 12.
  return FCapacity == 0 ? 0 : (FCapacity + FWritePos - FReadPos) % FCapacity;
}

int TCircularBuffer::FreeLocked() const
{
  // The extra -1 is the byte that stays free. In the same example 8192 + 8190 - 10 - 1 = 16371,
  // modulo 8192 gives 8179, and 12 + 8179 = 8191.
  return FCapacity == 0 ? 0 : (FCapacity + FReadPos - FWritePos - 1) % FCapacity;
}

void TCircularBuffer::ResetLocked()
{
  FReadPos = 0;
  FWritePos = 0;
  FTotalWritten = 0;
  FTotalRead = 0;
  FEndOfData = false;
  FAborted = false;
  FSpaceCond.notify_all();
}

// The new block is allocated before any field changes, so a failure leaves the ring and its bytes
// as they were. Needs FLock held and room for one byte more than is in use.
bool TCircularBuffer::ResizeLocked(int64_t NewCapacity)
{
  const int Used = UsedLocked();
  TW_ASSERT("CircularBuffer", NewCapacity > Used && NewCapacity <= MaxCapacity);
  std::unique_ptr<uint8_t[]> Data(new (std::nothrow) uint8_t[static_cast<size_t>(NewCapacity)]);
  if (!Data)
    return false;
  // The held bytes move to the front, the wrapped part after the rest.
  if (Used > 0) {
    const int First = std::min(Used, FCapacity - FReadPos);
    std::memcpy(Data.get(), FData.get() + FReadPos, First);
    std::memcpy(Data.get() + First, FData.get(), Used - First);
  }
  FData = std::move(Data);
  FCapacity = static_cast<int>(NewCapacity);
  FReadPos = 0;
  FWritePos = Used;
  return true;
}

void TCircularBuffer::SetCapacity(int N)
{
  TW_ASSERT("CircularBuffer", N >= 0);
  std::lock_guard L(FLock);
  if (N == 0) {
    FData.reset();
    FCapacity = 0;
    ResetLocked();
    return;
  }
  const int64_t NewCapacity = std::min(RoundUpToGranule(N), MaxCapacity);
  // Strictly less, because of the byte that stays free: 8192 held bytes do not fit a capacity of
  // 8192.
  if (UsedLocked() < NewCapacity) {
    if (!ResizeLocked(NewCapacity))
      throw std::bad_alloc();
  } else {
    // Too small for what is held: start empty.
    std::unique_ptr<uint8_t[]> Data(new uint8_t[static_cast<size_t>(NewCapacity)]);
    FData = std::move(Data);
    FCapacity = static_cast<int>(NewCapacity);
    ResetLocked();
  }
  FSpaceCond.notify_all();
}

int TCircularBuffer::Capacity()
{
  std::lock_guard L(FLock);
  return FCapacity;
}

// Copies in two parts, up to the end of the block and then from its start; the second is empty
// when nothing wraps. The caller has checked that Count fits, else unread bytes would be
// overwritten.
void TCircularBuffer::CopyIn(const uint8_t* Src, int Count)
{
  const int First = std::min(Count, FCapacity - FWritePos);
  std::memcpy(FData.get() + FWritePos, Src, First);
  std::memcpy(FData.get(), Src + First, Count - First);
  FWritePos = (FWritePos + Count) % FCapacity;
}

void TCircularBuffer::CopyOut(uint8_t* Dst, int Count)
{
  const int First = std::min(Count, FCapacity - FReadPos);
  std::memcpy(Dst, FData.get() + FReadPos, First);
  std::memcpy(Dst + First, FData.get(), Count - First);
  FReadPos = (FReadPos + Count) % FCapacity;
}

// Writes the whole of Count or nothing. Each pass of the loop computes the free room anew, since
// both waiting and growing change it.
int TCircularBuffer::Write(const void* Data, int Count)
{
  if (Count < 0)
    return -1;
  std::unique_lock L(FLock);
  while (!FAborted) {
    const int Free = FreeLocked();
    if (Free < Count) {
      const bool MayGrow = FGrowable && FCapacity < FGrowthLimit;
      // Waiting helps only if Count can fit once the ring is drained, that is up to FCapacity - 1
      // bytes. A larger write grows the ring even when growing is switched off or the limit is
      // reached, as it would otherwise wait forever.
      if (!MayGrow && Count < FCapacity) {
        if (!FBlockingWrite)
          return 0;
        ++FWaiters;
        FSpaceCond.wait(L);
        --FWaiters;
        // The destructor may be waiting for this count to drop to 0.
        FIdleCond.notify_all();
        continue;
      }
      // Grow by whole steps until the added room covers what is missing.
      const int64_t Missing = static_cast<int64_t>(Count) - Free;
      // Example: an empty ring of 8192 has 8191 free, so writing 10000 misses 1809. One step of
      // 8192 / 4 = 2048 covers that, and 10240 is rounded up to 16384.
      int64_t NewCapacity = FCapacity;
      int64_t Added = 0;
      while (Added < Missing) {
        const int64_t Step = NewCapacity > 64 ? NewCapacity / 4 : NewCapacity > 8 ? 16 : 4;
        NewCapacity += Step;
        Added += Step;
      }
      NewCapacity = RoundUpToGranule(NewCapacity);
      if (NewCapacity > MaxCapacity || !ResizeLocked(NewCapacity))
        return -1;
      continue;
    }
    if (Count > 0) {
      CopyIn(static_cast<const uint8_t*>(Data), Count);
      FTotalWritten += Count;
      FDataCond.notify_all();
    }
    return Count;
  }
  return -1;
}

int TCircularBuffer::Read(void* Data, int Count)
{
  if (Count < 0)
    return -1;
  std::unique_lock L(FLock);
  while (!FAborted) {
    // Emptiness is tested before the end-of-data mark, so bytes written before SetEndOfData are
    // still handed out; -1 comes only after the last of them.
    if (FReadPos == FWritePos) {
      if (FEndOfData)
        return -1;
      if (!FBlockingRead)
        return 0;
      ++FWaiters;
      FDataCond.wait(L);
      --FWaiters;
      FIdleCond.notify_all();
      continue;
    }
    // A read does not wait for the full Count; it returns what is there, so callers must expect
    // short reads.
    const int N = std::min(Count, UsedLocked());
    if (N > 0) {
      CopyOut(static_cast<uint8_t*>(Data), N);
      FTotalRead += N;
      FSpaceCond.notify_all();
    }
    return N;
  }
  return -1;
}

// Never waits, whatever the blocking mode: an empty ring gives 0. Skipped bytes count as read in
// FTotalRead.
int TCircularBuffer::Skip(int Count)
{
  std::lock_guard L(FLock);
  if (FAborted || Count < 0)
    return -1;
  const int N = std::min(Count, UsedLocked());
  if (N > 0) {
    FReadPos = (FReadPos + N) % FCapacity;
    FTotalRead += N;
  }
  FSpaceCond.notify_all();
  return N;
}

int TCircularBuffer::UsedBytes()
{
  std::lock_guard L(FLock);
  return UsedLocked();
}

int TCircularBuffer::FreeBytes()
{
  std::lock_guard L(FLock);
  return FreeLocked();
}

bool TCircularBuffer::IsEmpty()
{
  std::lock_guard L(FLock);
  return FReadPos == FWritePos;
}

int64_t TCircularBuffer::TotalWritten()
{
  std::lock_guard L(FLock);
  return FTotalWritten;
}

int64_t TCircularBuffer::TotalRead()
{
  std::lock_guard L(FLock);
  return FTotalRead;
}

void TCircularBuffer::Reset()
{
  std::lock_guard L(FLock);
  ResetLocked();
}

void TCircularBuffer::SetEndOfData()
{
  std::lock_guard L(FLock);
  FEndOfData = true;
  FDataCond.notify_all();
}

bool TCircularBuffer::EndOfData()
{
  std::lock_guard L(FLock);
  return FEndOfData;
}

void TCircularBuffer::Abort()
{
  std::lock_guard L(FLock);
  FAborted = true;
  FDataCond.notify_all();
  FSpaceCond.notify_all();
}

bool TCircularBuffer::Aborted()
{
  std::lock_guard L(FLock);
  return FAborted;
}

int TCircularBuffer::BlockedCalls()
{
  std::lock_guard L(FLock);
  return FWaiters;
}

bool TCircularBuffer::Growable()
{
  std::lock_guard L(FLock);
  return FGrowable;
}

void TCircularBuffer::SetGrowable(bool Value)
{
  std::lock_guard L(FLock);
  FGrowable = Value;
}

int TCircularBuffer::GrowthLimit()
{
  std::lock_guard L(FLock);
  return FGrowthLimit;
}

void TCircularBuffer::SetGrowthLimit(int Value)
{
  std::lock_guard L(FLock);
  FGrowthLimit = Value;
}

bool TCircularBuffer::BlockingRead()
{
  std::lock_guard L(FLock);
  return FBlockingRead;
}

void TCircularBuffer::SetBlockingRead(bool Value)
{
  std::lock_guard L(FLock);
  FBlockingRead = Value;
  // A reader asleep under the old mode wakes, sees the new one and returns 0 if the ring is still
  // empty.
  FDataCond.notify_all();
}

bool TCircularBuffer::BlockingWrite()
{
  std::lock_guard L(FLock);
  return FBlockingWrite;
}

void TCircularBuffer::SetBlockingWrite(bool Value)
{
  std::lock_guard L(FLock);
  FBlockingWrite = Value;
  FSpaceCond.notify_all();
}

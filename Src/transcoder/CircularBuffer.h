// A byte ring between one writing and one reading thread (the encoder thread
// and the audio preview's refill thread). Reads and writes block by default;
// a write that does not fit grows the ring (up to the growth limit) instead
// of waiting. One byte of the capacity always stays free, so that equal read
// and write positions mean empty.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class TCircularBuffer {
public:
  static constexpr int DefaultCapacity = 1024 * 1024;
  static constexpr int DefaultGrowthLimit = 16 * 1024 * 1024;
  // Capacities are whole multiples of this.
  static constexpr int CapacityGranule = 8192;

  explicit TCircularBuffer(int ACapacity = DefaultCapacity);
  // Aborts, then waits until no call is blocked inside the ring any more.
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  // N > 0 is rounded up to a multiple of 8192; 0 frees the data. The bytes
  // held are kept in order when the new capacity can hold them, else they are
  // dropped. A negative N is an assertion.
  void SetCapacity(int N);
  int Capacity();

  // Count bytes in; returns Count, 0 when a non-blocking write does not fit,
  // -1 when aborted (also while blocked), for a negative Count or when the
  // ring cannot grow any further.
  int Write(const void* Data, int Count);
  // Up to Count bytes out; returns how many, 0 when a non-blocking read finds
  // the ring empty, -1 when empty at the end of data or aborted.
  int Read(void* Data, int Count);
  // Drops up to Count bytes; returns how many, -1 when aborted.
  int Skip(int Count);

  int UsedBytes();
  int FreeBytes();
  bool IsEmpty();
  int64_t TotalWritten();
  int64_t TotalRead();

  // Empties the ring and clears the end-of-data and aborted marks.
  void Reset();
  // No more writes will come: a read that finds the ring empty returns -1.
  void SetEndOfData();
  bool EndOfData();
  // Every call, blocked or later, returns -1 until Reset.
  void Abort();
  bool Aborted();
  // Reads and writes now blocked inside the ring, waiting for data or room.
  int BlockedCalls();

  bool Growable();
  void SetGrowable(bool Value);
  int GrowthLimit();
  void SetGrowthLimit(int Value);
  bool BlockingRead();
  void SetBlockingRead(bool Value);
  bool BlockingWrite();
  void SetBlockingWrite(bool Value);

private:
  int UsedLocked() const;
  int FreeLocked() const;
  void ResetLocked();
  // New capacity NewCapacity (a multiple of 8192, > 0), keeping the bytes held
  // in order; false when the memory cannot be had.
  bool ResizeLocked(int64_t NewCapacity);
  void CopyIn(const uint8_t* Src, int Count);
  void CopyOut(uint8_t* Dst, int Count);

  std::unique_ptr<uint8_t[]> FData;
  int FCapacity = 0;
  int FReadPos = 0;
  int FWritePos = 0;
  int64_t FTotalWritten = 0;
  int64_t FTotalRead = 0;
  std::mutex FLock;
  std::condition_variable FDataCond;  // bytes arrived, end of data or abort
  std::condition_variable FSpaceCond; // room freed, reset or abort
  std::condition_variable FIdleCond;  // a blocked call left
  bool FGrowable = true;
  int FGrowthLimit = DefaultGrowthLimit;
  bool FBlockingRead = true;
  bool FBlockingWrite = true;
  bool FEndOfData = false;
  bool FAborted = false;
  int FWaiters = 0;
};

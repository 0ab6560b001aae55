// A reader's input whose reads can be held at a gate: a held read returns
// only when the gate opens or the reader's interrupt callback asks it to
// stop, as a read from a stalled medium that honours the callback. Its Open
// and Close are the library's io_open and io_close2 callbacks; the reads
// go to the named file. One gated input at a time.
#pragma once

#include <condition_variable>
#include <mutex>

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

class TGatedInput {
public:
  TGatedInput();
  // Opens the gate; every reader must have closed its input before.
  ~TGatedInput();
  TGatedInput(const TGatedInput&) = delete;
  TGatedInput& operator=(const TGatedInput&) = delete;

  static int Open(AVFormatContext* S, AVIOContext** Pb, const char* Url, int Flags, AVDictionary** Options);
  static int Close(AVFormatContext* S, AVIOContext* Pb);

  // Reads from now on wait at the gate; Release lets them through.
  void Hold();
  void Release();
  // Opens from now on fail as for a file that is not there.
  void Refuse();
  // Whether a read waits at the gate.
  bool Waiting();
  // Inputs opened and not yet closed.
  int OpenCount();

private:
  struct TInput;
  static int Read(void* Opaque, unsigned char* Buffer, int Size);
  static int64_t Seek(void* Opaque, int64_t Offset, int Whence);

  std::mutex FLock;
  std::condition_variable FCond;
  bool FHeld = false;
  bool FRefused = false;
  int FWaiting = 0;
  int FOpen = 0;
};

// The one open of the readers that work beside the window (the probes of a
// cut and the check of a fast join) and the stop they share: a stop given on
// any thread makes their open and their reads fail at the next check.
#pragma once

#include "FFHolders.h"
#include "InputFile.h"

#include <atomic>
#include <string>

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

class TReadStop {
public:
  void Stop() { FStopped.store(true); }
  bool Stopped() const { return FStopped.load(); }
  // For a decoder's SetStopFlag: its open and reads see the same stop.
  const std::atomic<bool>& Flag() const { return FStopped; }

private:
  std::atomic<bool> FStopped{false};
};

// File opened as the concat reader opens each of its pieces: a fresh reader
// with its streams probed. Null when it cannot be opened or probed, with
// Error (when given) naming the file and the reason; null without an error
// text when Stop was given.
TInputContext OpenLikeConcatReader(const std::string& File, const TReadStop* Stop = nullptr,
                                   std::string* Error = nullptr);

// What the open above reads its bytes through, for tests: the library's
// io_open and io_close2 callbacks (the stop reaches them through the
// context's interrupt callback). Null (the default): the files themselves.
struct TInputSeam {
  int (*Open)(AVFormatContext* S, AVIOContext** Pb, const char* Url, int Flags, AVDictionary** Options) = nullptr;
  int (*Close)(AVFormatContext* S, AVIOContext* Pb) = nullptr;
};
void SetInputSeam(const TInputSeam* Seam);
// Puts a seam in place for its life.
class TInputSeamInUse {
public:
  explicit TInputSeamInUse(const TInputSeam& Seam) : FSeam(Seam) { SetInputSeam(&FSeam); }
  ~TInputSeamInUse() { SetInputSeam(nullptr); }
  TInputSeamInUse(const TInputSeamInUse&) = delete;
  TInputSeamInUse& operator=(const TInputSeamInUse&) = delete;

private:
  TInputSeam FSeam;
};
// The same seam for the input opens of the encoder's tasks (as AddTask
// opens its files); a task that opened through it must be freed first.
class TTaskInputSeamInUse {
public:
  explicit TTaskInputSeamInUse(const TInputSeam& Seam) : FSeam{Seam.Open, Seam.Close} { SetTaskInputSeam(&FSeam); }
  ~TTaskInputSeamInUse() { SetTaskInputSeam(nullptr); }
  TTaskInputSeamInUse(const TTaskInputSeamInUse&) = delete;
  TTaskInputSeamInUse& operator=(const TTaskInputSeamInUse&) = delete;

private:
  TTaskInputSeam FSeam;
};

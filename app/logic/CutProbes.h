// The probes of a cut: the key-frame search of the copying modes and what
// the file holds around a segment's ends (where a copy must stop, how far
// its sound runs ahead of its first picture). They read the source file
// themselves; nothing here builds a command.
#pragma once

#include "CutJobs.h"
#include "FFHolders.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TCustomDecoder;
class TZAVidivir;

// Stops the probes from any thread: their own reads fail at once, and so
// does the read of the decoder they search with.
class TProbeStop {
public:
  void Stop();
  bool Stopped() const { return FStopped.load(); }
  // The decoder the search reads with (null: none any more); a stop given
  // before reaches it at once.
  void Use(TCustomDecoder* Decoder);

private:
  std::atomic<bool> FStopped{false};
  std::mutex FLock;
  TCustomDecoder* FDecoder = nullptr;
};

// File opened as the concat reader opens each of its pieces: a fresh
// reader with its streams probed. Its reads fail once Stop is given.
TInputContext OpenLikeConcatReader(const std::string& File, const TProbeStop* Stop = nullptr);

// The key-frame search of the exact cut on an open decoder: the first key
// frame at or after Start and the one after it (UnknownTime when none).
struct TKeyFramePair {
  int64_t KeyFrame = UnknownTime;
  int64_t Next = UnknownTime;
  bool NoneToEnd = false; // the file holds no key frame from Start on
};
TKeyFramePair FindSegmentKeyFrames(TZAVidivir& Decoder, int64_t Start, const TProbeStop* Stop = nullptr);

// Fills the rows' key frames for the modes that copy (the exact cut and the
// copy from a key frame); the other modes need none. A stop leaves the rows
// from the current one on unprobed. BeforeRow runs before each row's probes.
void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows,
                      const TProbeStop* Stop = nullptr, const std::function<void(size_t Row)>& BeforeRow = {});
// Whether the rows need probes in Mode: the copying modes do.
bool ModeNeedsProbes(TCutMode Mode);
// The decoding time (on the cutter's timeline) at which a copy of File's
// video stream Video that ends at End must stop: the shortest run in
// decoding order that holds every picture shown before End and whose
// pictures follow one another without a gap. UnknownTime when the file
// ends first or cannot be read.
int64_t ContiguousCopyEnd(const std::string& File, int Video, int64_t End, const TProbeStop* Stop = nullptr);
// How long before the picture of the key frame at KeyFrame (cutter's
// timeline) the sound of a copy seeked at SeekPoint starts; 0 when the
// sound starts with the picture or later, or the file cannot be read.
int64_t SoundLeadAt(const std::string& File, int Video, int64_t KeyFrame, int64_t SeekPoint,
                    const TProbeStop* Stop = nullptr);

// The probes of a run's rows on a thread of their own, with a decoder of
// their own, so that the window's thread stays free while they read the
// file (a long file and many rows take seconds). The owner joins the thread
// (Finish, or the destructor, which stops it first).
class TCutProbeRun {
public:
  TCutProbeRun() = default;
  ~TCutProbeRun();
  TCutProbeRun(const TCutProbeRun&) = delete;
  TCutProbeRun& operator=(const TCutProbeRun&) = delete;

  // Starts probing Rows of File for Mode. On the probes' thread: Progress
  // after each row (rows done, rows in all), Done once at the end with the
  // rows, stopped or not; neither may block on the main thread.
  void Start(const std::string& File, TCutMode Mode, std::vector<TCutRow> Rows,
             std::function<void(size_t Done, size_t Total)> Progress,
             std::function<void(std::vector<TCutRow>& Rows)> Done);
  // Any thread; the thread ends soon after.
  void Stop() { FStop.Stop(); }
  bool Stopped() const { return FStop.Stopped(); }
  // Waits for the thread to end; the rows as probed (unprobed after a stop
  // or a file that could not be opened).
  std::vector<TCutRow> Finish();

  // Runs on the probes' thread before each row's probes.
  std::function<void(size_t Row)> BeforeRow;

private:
  TProbeStop FStop;
  std::vector<TCutRow> FRows;
  std::thread FThread;
};

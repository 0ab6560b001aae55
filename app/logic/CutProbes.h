// The probes of a cut: the key-frame search of the copying modes and what
// the file holds around a segment's ends (where a copy must stop, how far
// its sound runs ahead of its first picture). They read the source file
// themselves; nothing here builds a command.
#pragma once

#include "CutJobs.h"
#include "FFHolders.h"

#include <cstdint>
#include <string>
#include <vector>

class TZAVidivir;

// File opened as the concat reader opens each of its pieces: a fresh
// reader with its streams probed.
TInputContext OpenLikeConcatReader(const std::string& File);

// The key-frame search of the exact cut on an open decoder: the first key
// frame at or after Start and the one after it (UnknownTime when none).
struct TKeyFramePair {
  int64_t KeyFrame = UnknownTime;
  int64_t Next = UnknownTime;
  bool NoneToEnd = false; // the file holds no key frame from Start on
};
TKeyFramePair FindSegmentKeyFrames(TZAVidivir& Decoder, int64_t Start);

// Fills the rows' key frames for the modes that copy (the exact cut and the
// copy from a key frame); the other modes need none.
void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows);
// The decoding time (on the cutter's timeline) at which a copy of File's
// video stream Video that ends at End must stop: the shortest run in
// decoding order that holds every picture shown before End and whose
// pictures follow one another without a gap. UnknownTime when the file
// ends first or cannot be read.
int64_t ContiguousCopyEnd(const std::string& File, int Video, int64_t End);
// How long before the picture of the key frame at KeyFrame (cutter's
// timeline) the sound of a copy seeked at SeekPoint starts; 0 when the
// sound starts with the picture or later, or the file cannot be read.
int64_t SoundLeadAt(const std::string& File, int Video, int64_t KeyFrame, int64_t SeekPoint);

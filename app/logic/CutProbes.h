// The probes of a cut: the key-frame search of the copying modes and what
// the file holds around a segment's ends (where a copy must stop, how far
// its sound runs ahead of its first picture). They read the source file
// themselves; nothing here builds a command. A reader that cannot open the
// source throws TProbeOpenError; a failed seek or read inside a file that
// opened leaves what it looked for unknown.
#pragma once

#include "CutJobs.h"
#include "StoppableOpen.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class TZAVidivir;

// A probe's reader could not open the source: what() names the file and why.
class TProbeOpenError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Opens File on Decoder for the probes: its open and its reads fail once
// Stop is given. False with Error naming the file when the file cannot be
// opened; Error is empty when the stop ended the open.
bool LoadForProbes(TZAVidivir& Decoder, const std::string& File, const TReadStop& Stop, std::string& Error);

// The key-frame search of the exact cut on an open decoder: the first key
// frame at or after Start and the one after it (UnknownTime when none).
struct TKeyFramePair {
  int64_t KeyFrame = UnknownTime;
  int64_t Next = UnknownTime;
  bool NoneToEnd = false; // the file holds no key frame from Start on
};
TKeyFramePair FindSegmentKeyFrames(TZAVidivir& Decoder, int64_t Start, const TReadStop* Stop = nullptr);

// Fills the rows' key frames for the modes that copy (the exact cut and the
// copy from a key frame); the other modes need none. A stop leaves the rows
// from the current one on unprobed. BeforeRow runs before each row's probes.
void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows,
                      const TReadStop* Stop = nullptr, const std::function<void(size_t Row)>& BeforeRow = {});
// Whether the rows need probes in Mode: the copying modes do.
bool ModeNeedsProbes(TCutMode Mode);
// The decoding time (on the cutter's timeline) at which a copy of File's
// video stream Video that ends at End must stop: the shortest run in
// decoding order that holds every picture shown before End and whose
// pictures follow one another without a gap. UnknownTime when the file
// ends first, a read fails or Stop is given.
int64_t ContiguousCopyEnd(const std::string& File, int Video, int64_t End, const TReadStop* Stop = nullptr);
// How long before the picture of the key frame at KeyFrame (cutter's
// timeline) the sound of a copy seeked at SeekPoint starts; 0 when the
// sound starts with the picture or later, a read fails or Stop is given.
// An unknown KeyFrame stands for the first key frame the copy reads.
int64_t SoundLeadAt(const std::string& File, int Video, int64_t KeyFrame, int64_t SeekPoint,
                    const TReadStop* Stop = nullptr);

// Whether a copy from the key frame at KeyFrame (cutter's timeline) can
// follow the pictures of another stream: an H.264 or HEVC key frame must be
// one where the decoder starts afresh (an IDR or BLA picture); a recovery
// point or a clean random access counts its pictures on from those before
// it. Read in the file open in Decoder (which seeks before it decodes
// again). True for other codecs, where a seek or read fails or Stop is
// given.
bool KeyFrameStartsAfresh(TZAVidivir& Decoder, int64_t KeyFrame, const TReadStop* Stop = nullptr);
// Whether the packet of an H.264 (Hevc: HEVC) picture starts the decoder
// afresh: one of its units is an IDR picture (HEVC: or a BLA picture). With
// a configuration record as the stream's Extradata its units are
// length-prefixed, else they follow start codes. False for a packet that
// does not read as such.
bool PictureStartsAfresh(bool Hevc, std::span<const uint8_t> Extradata, std::span<const uint8_t> Packet);

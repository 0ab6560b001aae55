// Whether a cut's source still reaches the end of each segment, read after
// the run: a source that ends sooner (cut off, or replaced by a shorter
// file since the segments were marked) leaves a short output that no task
// reports as failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where File ends (its pictures or its sound, whichever lasts longer) on
// the cutter's timeline, which counts from the first picture, when that
// lies more than one frame (Sound, or a file without pictures: one sound
// packet) before End; UnknownTime when the file reaches End or cannot be
// opened. FrameDuration: one frame of the source, for pictures stored
// without a length.
int64_t SourceEndBefore(const std::string& File, int64_t End, int64_t FrameDuration, bool Sound);

// How long File's pictures (Sound, or a file without pictures: its sound)
// last, from the first one's start to the last one's end; 0 when it holds
// none or cannot be opened.
int64_t MediaLength(const std::string& File, int64_t FrameDuration, bool Sound);

// A length in seconds with two decimals: "2.04 s".
std::string LengthText(int64_t Microseconds);
// Message ("1%" the segment's number, "2%" its output's length, "3%" the
// marked length) with the lengths as LengthText gives them.
std::string EndedEarlyText(const std::string& Message, size_t Segment, int64_t Length, int64_t Marked);

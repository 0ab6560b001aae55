// The filter graph's node thread and its frame-rate conversion.
#pragma once

#include "FFHolders.h"

#include <cstdint>
#include <vector>

struct FilterGraph;

// Opaque values of frames on a graph's inputs.
inline constexpr intptr_t FRAME_OPAQUE_SUB_HEARTBEAT = 1;
inline constexpr intptr_t FRAME_OPAQUE_EOF = 2;
inline constexpr intptr_t FRAME_OPAQUE_SEND_COMMAND = 3;

// State of the graph thread (on its stack).
struct FilterGraphThread {
  TFilterGraphPtr graph; // nil while not configured
  TFramePtr frame;
  int32_t next_in = 0; // the input count means "any"
  int32_t got_frame = 0;
  std::vector<uint8_t> eof_in;
  std::vector<uint8_t> eof_out;
};

// The filter graph node procedure; Arg is the FilterGraph.
int FilterThreadProc(void* Arg);

// The filter graph's node thread and its frame-rate conversion.
#pragma once

#include "FFHolders.h"

#include <cstdint>
#include <vector>

struct FilterGraph;
struct InputFilter;
struct OutputFilter;
struct AVFrame;

// Opaque values of frames on a graph's inputs.
inline constexpr intptr_t FRAME_OPAQUE_SUB_HEARTBEAT = 1;
inline constexpr intptr_t FRAME_OPAQUE_EOF = 2;
inline constexpr intptr_t FRAME_OPAQUE_SEND_COMMAND = 3;

// The buffer of a command frame (opaque FRAME_OPAQUE_SEND_COMMAND), sent on
// the control input whose index is the graph's input count.
struct FilterCommand {
  double time = -1.0; // negative: now
  char target[128] = {};
  char command[128] = {};
  char arg[512] = {};
  int32_t all_filters = 0;
};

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

// What every decoded frame gets on its way into the graph, whether sent at
// once or queued until the graph was set up: the input's time base, and no
// display matrix where the graph turns the picture upright.
void PrepareFrameForInput(InputFilter* Ifp, AVFrame* Frame);

// A subtitle frame (or nil at the end) for a sub2video input; Buffer: the
// graph is not configured yet, so the frame is queued.
int Sub2VideoFrame(InputFilter* Ifp, AVFrame* Frame, bool Buffer);

// The frame-rate conversion step of a video output: how many copies of the
// current frame (NbFrames) and of the previous one (NbFramesPrev) to send.
// Frame nil: the end of the stream.
void VideoSyncProcess(OutputFilter* Ofp, AVFrame* Frame, int64_t* NbFrames, int64_t* NbFramesPrev);
// The frame's exact timestamp in TbDst, less Start (microseconds); the frame
// is moved to TbDst (rounded). AV_NOPTS_VALUE as a double without pts.
double AdjustPtsToEncoderTimeBase(void* LogCtx, int DebugTs, AVFrame* Frame, AVRational TbDst, int64_t Start);

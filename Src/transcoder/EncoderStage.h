// The encoder stage of an encoded output stream.
#pragma once

#include <cstdint>

struct AVCodec;
struct AVFrame;
struct Scheduler;
struct OutputStream;

struct EncoderStage {
  uint64_t data_size = 0;
  uint64_t packets_encoded = 0;
  int32_t opened = 0;
  int32_t attach_par = 0; // a loopback decoder is fed: the first packet carries the parameters
  Scheduler* sch = nullptr;
  int sch_idx = -1;
};

int AllocEncoder(EncoderStage** Enc, const AVCodec* Codec, Scheduler* Sch, int SchIdx);
void FreeEncoder(EncoderStage** Enc);
// The encoder's audio frame size (0 when none) or a negative code. Arg is
// the OutputStream.
int OpenEncoder(void* Arg, const AVFrame* Frame);
// Sets attach_par and returns the scheduler index.
int EncoderLoopback(EncoderStage* Enc);
// The encoder node procedure; Arg is the OutputStream.
int EncoderThreadProc(void* Arg);

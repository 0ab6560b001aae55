// The record of an encoder node, kept in OutputStream::enc. Data only; the
// encoder stage (EncoderStage.h) builds and runs it.
#pragma once

#include <cstdint>

struct Scheduler;

struct EncoderStage {
  uint64_t data_size = 0;
  uint64_t packets_encoded = 0;
  int32_t opened = 0;
  int32_t attach_par = 0; // a loopback decoder is fed: the first packet carries the parameters
  Scheduler* sch = nullptr;
  int sch_idx = -1;
};

// Frees the record (nil allowed) and clears the reference.
inline void FreeEncoder(EncoderStage** Enc)
{
  delete *Enc;
  *Enc = nullptr;
}

// The encoder stage of an encoded output stream.
#pragma once

#include "EncoderRecord.h"

#include <cstdint>

struct AVCodec;
struct AVFrame;
struct AVPacket;
struct Scheduler;
struct OutputStream;
struct EncStats;

// The output side makes the record when it sets up an encoded stream
// (after AddEncoderNode(Sch, EncoderThreadProc, Ost, OpenEncoder) gave
// SchIdx) and keeps it in OutputStream::enc.
int AllocEncoder(EncoderStage** Enc, const AVCodec* Codec, Scheduler* Sch, int SchIdx);
// The encoder's audio frame size (0 when none) or a negative code. Arg is
// the OutputStream. The scheduler's open callback for audio and video.
int OpenEncoder(void* Arg, const AVFrame* Frame);
// Sets attach_par and returns the scheduler index.
int EncoderLoopback(EncoderStage* Enc);
// The encoder node procedure; Arg is the OutputStream.
int EncoderThreadProc(void* Arg);
// "Lavc<major>.<minor>.<micro>" of the loaded library.
const char* EncoderLibraryIdent();

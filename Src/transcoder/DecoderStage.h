// The decoder stage: one node per decoded input stream and per loopback
// decoder. Layout rules: see README.md.
#pragma once

#include "DecoderRecord.h"
#include "FFHolders.h"

#include <cstdint>
#include <string>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

struct Scheduler;
struct InputStream;
struct DecoderSettings;
struct InputFilterSettings;
class TTaskLink;

int CreateDecoder(TTaskLink* Task, Scheduler* Sch, bool SendEndTs, Decoder** Out);
// The node index or a negative code; ParamFrame receives the decoder's
// output parameters.
int CreateInputStreamDecoder(TTaskLink* Task, Decoder** Out, Scheduler* Sch, AVFrame* ParamFrame,
                             const DecoderSettings* Settings, AVDictionary** CodecOpts);
int OpenDecoder(Decoder* Dp, const DecoderSettings* Settings, AVDictionary** CodecOpts, AVFrame* ParamFrame);
int AddDecoderFilterFeed(Decoder* Dp, InputFilterSettings* Opts);
// Frees the record (nil allowed) and clears the reference.
void FreeDecoder(Decoder** Dp);
// The decoder node procedure; Arg is the Decoder.
int DecoderThreadProc(void* Arg);
// Audio frame timestamps: continued across gaps, sample-rate changes and
// missing values; F leaves in 1/sample rate.
void DecoderAudioTimestamps(Decoder* Dp, AVFrame* F);
AVPixelFormat DecoderGetFormat(AVCodecContext* S, const AVPixelFormat* PixFmts);

const AVClass* DecoderClass();

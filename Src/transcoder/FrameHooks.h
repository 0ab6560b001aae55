// The task's video, frame and audio hooks as the decoder and encoder
// stages call them.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct TAVPicture;
class TCustomFFmpeg;
class TFormatConverter;

void VideoHookDispatch(TCustomFFmpeg* Task, bool AIsInput, TFormatConverter* Converter, bool& AConverted,
                       int64_t APTS, int AFrameNumber, AVCodecContext* CodecContext, TAVPicture* Picture);
// Per video frame sent to the encoder (APTS microseconds) or leaving the
// decoder (APTS in the frame's time base).
void OutputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber,
                 bool& AConverted);
void InputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber);
void AudioOutputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS);
void AudioInputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS);

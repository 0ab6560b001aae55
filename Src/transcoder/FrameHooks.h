// The task's video, frame and audio hooks as the decoder and encoder
// stages call them.
//
// A hooked video frame leaves with a picture of its own: the frame is copied
// into a fresh reference-counted buffer, the hooks work on that copy, and the
// copy replaces the frame's buffers. The frame may wait in a queue or inside
// an encoder (B-frames, frame threads) while the next one is hooked, so no
// buffer is ever shared between two hooked frames.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodecContext;
struct AVFrame;
struct TAVPicture;
class TCustomFFmpeg;
class TFormatConverter;

// Buffers of one size for hooked pictures; one per hook side of a task.
struct THookBufferPool;
struct THookBufferPoolDelete {
  void operator()(THookBufferPool* P) const;
};

// The shared routine of both video-hook sides: converts Picture into the
// converter's bitmap (AConverted tells whether that worked), calls the side's
// video hook, and writes the bitmap back into Picture when the hook leaves
// Update set. Pixel format and size come from CodecContext.
void VideoHookDispatch(TCustomFFmpeg* Task, bool AIsInput, TFormatConverter* Converter, bool& AConverted,
                       int64_t APTS, int AFrameNumber, AVCodecContext* CodecContext, TAVPicture* Picture);
// The same with the picture's format and size given.
void VideoHookDispatch(TCustomFFmpeg* Task, bool AIsInput, TFormatConverter* Converter, bool& AConverted,
                       int64_t APTS, int AFrameNumber, AVPixelFormat APixFmt, int AWidth, int AHeight,
                       TAVPicture* Picture);

// Encoder thread, per video frame about to be encoded: APTS in microseconds,
// AFrameNumber = frames encoded + 1. Runs the output video hook, then the
// output frame hook; does nothing when neither is connected. AConverted
// tells DoPreview that the output converter already holds this frame.
void OutputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber,
                 bool& AConverted);
// Decoder thread, per decoded video frame: APTS in the frame's time base,
// AFrameNumber = frames decoded + 1. Runs the input frame hook, then the
// input video hook.
void InputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber);
// Per audio frame sent to the encoder (APTS microseconds) or leaving the
// decoder (APTS in the frame's time base); nothing when not connected.
void AudioOutputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS);
void AudioInputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS);

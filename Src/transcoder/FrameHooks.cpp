/*
 * Runs a task's video, frame and audio callbacks on frames passing through the decoder and encoder
 * stages. For video, both directions meet in RunVideoHooks, which copies the picture into a pooled
 * buffer, lets the callbacks edit the copy and then swaps it into the caller's frame. The bitmap
 * callback goes through VideoHookDispatch, which converts to RGB and back and can switch its side
 * off for later frames. Each side has its own lock, buffer pool, converter and off flag. Audio
 * callbacks get the frame itself, with neither copy nor lock.
 */
#include "FrameHooks.h"

#include "FFApi.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "FFmpegTask.h"
#include "FFUtils.h"
#include "FormatConvert.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
}

// Size is the full allocation including padding, so it is compared with the padded need, not with
// the bare picture size.
struct THookBufferPool {
  AVBufferPool* Pool = nullptr;
  size_t Size = 0;
  ~THookBufferPool()
  {
    // Buffers still held by frames stay valid: the pool goes with the last.
    if (Pool)
      ff::av_buffer_pool_uninit(&Pool);
  }
};

// Defined here because the header only forward-declares the pool, and delete needs the complete
// type to run its destructor.
void THookBufferPoolDelete::operator()(THookBufferPool* P) const
{
  delete P;
}

namespace {

// Rows padded so that the scaler may write whole pixel groups when a hook's
// drawing is converted back.
constexpr int HookAlign = 64;

// Rethrows the exception being handled to find its type, so call it only from inside a catch
// block; elsewhere the bare throw would end the program.
void LogHandlerError(TCustomFFmpeg* Task, const char* Event)
{
  try {
    throw;
  } catch (const std::exception& E) {
    LogWorker().Log(Task, llError, std::string("Error occurs ") + Event + " event: " + E.what());
  } catch (...) {
    LogWorker().Log(Task, llError, std::string("Error occurs ") + Event + " event: unknown exception");
  }
}

bool VideoHookOn(TCustomFFmpeg* Task, bool AIsInput)
{
  if (AIsInput)
    return Task->VideoInputHook && !Task->VideoInputHookOff.load();
  return Task->VideoOutputHook && !Task->VideoOutputHookOff.load();
}

// A fresh buffer of the side's pool for a picture of Size bytes.
AVBufferRef* GetHookBuffer(std::unique_ptr<THookBufferPool, THookBufferPoolDelete>& Pool, int Size)
{
  const size_t Need = static_cast<size_t>(Size) + AV_INPUT_BUFFER_PADDING_SIZE;
  // A change of picture size replaces the pool; frames still queued with old buffers keep them.
  if (!Pool || Pool->Size != Need) {
    Pool.reset(new THookBufferPool);
    Pool->Pool = ff::av_buffer_pool_init(Need, nullptr);
    Pool->Size = Need;
  }
  return Pool->Pool ? ff::av_buffer_pool_get(Pool->Pool) : nullptr;
}

// Both sides: copy the frame into a buffer of its own, run the hooks on the
// copy, and make the copy the frame's picture.
void RunVideoHooks(TCustomFFmpeg* Task, bool AIsInput, AVFrame* Frame, int64_t APTS, int AFrameNumber,
                   bool& AConverted)
{
  // Held through the callbacks as well, so frames of one side are hooked one at a time and share
  // its pool and converter without overlap.
  std::lock_guard<std::mutex> Guard(AIsInput ? Task->InputHookLock : Task->OutputHookLock);
  const TTaskFrameHookCallback& FrameHook = AIsInput ? Task->FrameInputHook : Task->FrameOutputHook;
  const bool VideoHook = VideoHookOn(Task, AIsInput);
  if (!VideoHook && !FrameHook)
    return;

  const auto PixFmt = static_cast<AVPixelFormat>(Frame->format);
  const int Width = Frame->width;
  const int Height = Frame->height;
  // The alignment must match the one given to av_image_fill_arrays below. Example: yuv420p at
  // 100x50 has rows of 128 and 64 bytes, so 128*50 + 2*64*25 = 9600.
  const int Size = ff::av_image_get_buffer_size(PixFmt, Width, Height, HookAlign);
  if (Size < 0) {
    LogWorker().Log(Task, llError, "avpicture_get_size() returns error.");
    return;
  }
  TBufferRefPtr Buf(GetHookBuffer(AIsInput ? Task->InputHookPool : Task->OutputHookPool, Size));
  // One test covers both failures: without a buffer no frame is allocated. Every early return
  // leaves the caller's frame with its original picture.
  TFramePtr Hooked(Buf ? ff::av_frame_alloc() : nullptr);
  if (!Hooked) {
    LogWorker().Log(Task, llError, AIsInput ? "memory malloc error in video_hook_process()." : "hook buf malloc error.");
    return;
  }
  TAVPicture Picture{};
  TAVPicture Source{};
  if (ff::av_image_fill_arrays(Picture.data, Picture.linesize, Buf->data, PixFmt, Width, Height, HookAlign) < 0) {
    LogWorker().Log(Task, llError, "avpicture_get_size() returns error.");
    return;
  }
  std::memcpy(Source.data, Frame->data, sizeof(Source.data));
  std::memcpy(Source.linesize, Frame->linesize, sizeof(Source.linesize));
  CopyImage(&Picture, &Source, PixFmt, Width, Height);

  // An exception from the callback is logged and goes no further; the copy still replaces the
  // picture, with whatever was drawn before the throw.
  auto CallFrameHook = [&] {
    if (!FrameHook)
      return;
    try {
      FrameHook(Task, &Picture, PixFmt, AFrameNumber, Width, Height, APTS);
    } catch (...) {
      LogHandlerError(Task, "FrameHook");
    }
  };
  auto CallVideoHook = [&] {
    if (!VideoHook)
      return;
    TFormatConverter& Converter = AIsInput ? Task->InputConverter : Task->OutputConverter;
    VideoHookDispatch(Task, AIsInput, &Converter, AConverted, APTS, AFrameNumber, PixFmt, Width, Height, &Picture);
    if (!AIsInput && AConverted)
      Task->OutputConvertedBy = std::this_thread::get_id();
  };
  // The order matters because both work on the same copy: the second callback sees what the first
  // one changed.
  if (AIsInput) {
    CallFrameHook();
    CallVideoHook();
  } else {
    CallVideoHook();
    CallFrameHook();
  }

  // The hooked copy becomes the frame; the frame's old buffers go with it.
  Hooked->format = Frame->format;
  Hooked->width = Width;
  Hooked->height = Height;
  // Timestamps, side data and other properties must move over before the old frame is dropped.
  if (ff::av_frame_copy_props(Hooked.get(), Frame) < 0) {
    LogWorker().Log(Task, llError, "hook buf malloc error.");
    return;
  }
  // Ownership passes to the frame here; the plane pointers set below point into this buffer.
  Hooked->buf[0] = Buf.release();
  for (int I = 0; I < 4; ++I) {
    Hooked->data[I] = Picture.data[I];
    Hooked->linesize[I] = Picture.linesize[I];
  }
  // av_frame_move_ref overwrites its target without freeing it, so the old references have to be
  // released first.
  ff::av_frame_unref(Frame);
  ff::av_frame_move_ref(Frame, Hooked.get());
}

void CallAudioHook(TCustomFFmpeg* Task, const TTaskAudioHookCallback& Hook, AVFrame* Frame, int64_t APTS)
{
  if (!Hook)
    return;
  const auto Format = static_cast<AVSampleFormat>(Frame->format);
  // Example: 1024 stereo samples give 4096 bytes both as interleaved 16-bit (1024*2*2) and as
  // planar float (1024*4, one plane).
  const int Channels = Frame->ch_layout.nb_channels;
  // The bytes of the first plane (all channels when interleaved), without
  // the plane's padding.
  int Size = ff::av_samples_get_buffer_size(nullptr, ff::av_sample_fmt_is_planar(Format) ? 1 : Channels,
                                            Frame->nb_samples, Format, 1);
  if (Size < 0)
    Size = Frame->linesize[0];
  try {
    Hook(Task, Frame, APTS, Size, Frame->sample_rate, Channels, Format);
  } catch (...) {
    LogHandlerError(Task, "AudioHook");
  }
}

} // namespace

void VideoHookDispatch(TCustomFFmpeg* Task, bool AIsInput, TFormatConverter* Converter, bool& AConverted,
                       int64_t APTS, int AFrameNumber, AVCodecContext* CodecContext, TAVPicture* Picture)
{
  VideoHookDispatch(Task, AIsInput, Converter, AConverted, APTS, AFrameNumber, CodecContext->pix_fmt,
                    CodecContext->width, CodecContext->height, Picture);
}

// AConverted is set by the conversion to RGB. A failed conversion either way, or the callback
// setting StopHook, turns the side's video hook off.
void VideoHookDispatch(TCustomFFmpeg* Task, bool AIsInput, TFormatConverter* Converter, bool& AConverted,
                       int64_t APTS, int AFrameNumber, AVPixelFormat APixFmt, int AWidth, int AHeight,
                       TAVPicture* Picture)
{
  bool StopHook = false;
  AConverted = Converter->ToRGB(Picture->data, Picture->linesize, true, AHeight, AWidth, APixFmt);
  if (!AConverted) {
    LogWorker().Log(Task, llError, Converter->LastError());
    StopHook = true;
  } else {
    // Returning here leaves the picture untouched and AConverted true, since the bitmap does hold
    // the frame.
    if (!VideoHookOn(Task, AIsInput))
      return;
    const TTaskVideoHookCallback& Hook = AIsInput ? Task->VideoInputHook : Task->VideoOutputHook;
    bool Update = true;
    try {
      Hook(Task, &Converter->Bitmap(), AFrameNumber, APTS, Update, StopHook);
    } catch (...) {
      // A throwing callback loses its drawing but does not by itself stop the hook; StopHook
      // counts only if it was set before the throw.
      LogHandlerError(Task, "VideoHook");
      Update = false;
    }
    if (Update) {
      Converter->BitmapToBuffer();
      if (!Converter->FromRGB(Picture->data, Picture->linesize, AHeight, AWidth, APixFmt)) {
        LogWorker().Log(Task, llError, Converter->LastError());
        StopHook = true;
      }
    } else if (Task->GetPreviewFlags() != 0)
      AConverted = false; // the bitmap no longer shows the frame
  }
  // From the next frame on VideoHookOn reports false for this side, while its frame hook keeps
  // running.
  if (StopHook)
    (AIsInput ? Task->VideoInputHookOff : Task->VideoOutputHookOff) = true;
}

void OutputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber,
                 bool& AConverted)
{
  (void)EncCtx; // the frame carries the encoder's format and size
  RunVideoHooks(Task, false, Frame, APTS, AFrameNumber, AConverted);
}

void InputHooks(TCustomFFmpeg* Task, AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber)
{
  (void)DecCtx; // a downloaded hardware frame differs from the context's format
  bool Converted = false;
  // The conversion result is dropped on the input side.
  RunVideoHooks(Task, true, Frame, APTS, AFrameNumber, Converted);
}

void AudioOutputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS)
{
  CallAudioHook(Task, Task->AudioOutputHook, Frame, APTS);
}

void AudioInputHook(TCustomFFmpeg* Task, AVFrame* Frame, int64_t APTS)
{
  CallAudioHook(Task, Task->AudioInputHook, Frame, APTS);
}

void TCustomFFmpeg::RunInputHooks(AVFrame* Frame, AVCodecContext* DecCtx, int64_t APTS, int AFrameNumber)
{
  // Leaves early without taking the lock; the off flag is checked later, under it.
  if (!FrameInputHook && !VideoInputHook)
    return;
  InputHooks(this, Frame, DecCtx, APTS, AFrameNumber);
}

void TCustomFFmpeg::RunOutputHooks(AVFrame* Frame, AVCodecContext* EncCtx, int64_t APTS, int AFrameNumber,
                                   bool& AConverted)
{
  OutputHooks(this, Frame, EncCtx, APTS, AFrameNumber, AConverted);
}

void TCustomFFmpeg::RunAudioInputHook(AVFrame* Frame, int64_t APTS)
{
  // The :: is needed because the member of the same name hides the free function.
  if (AudioInputHook)
    ::AudioInputHook(this, Frame, APTS);
}

void TCustomFFmpeg::RunAudioOutputHook(AVFrame* Frame, int64_t APTS)
{
  if (AudioOutputHook)
    ::AudioOutputHook(this, Frame, APTS);
}

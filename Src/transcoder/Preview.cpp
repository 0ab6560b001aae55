#include "Preview.h"

#include "CircularBuffer.h"
#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegTask.h"
#include "OutputStream.h"
#include "WavePlayer.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

void TCircularBufferDelete::operator()(TCircularBuffer* P) const
{
  delete P;
}

void TWavePlayerDelete::operator()(TWavePlayer* P) const
{
  delete P;
}

namespace {

std::mutex GFactoryLock;
TPreviewWindowFactory GFactory;

TPreviewWindowFactory PreviewWindowFactory()
{
  std::lock_guard<std::mutex> Guard(GFactoryLock);
  return GFactory;
}

// Windows given up by worker threads are freed when the main thread gets to
// its queue; a worker never waits for that.
HWND DisposalWindow()
{
  static const HWND Window = AllocateMessageWindow(
      [](TMessage& Msg) { delete reinterpret_cast<TPreviewWindow*>(Msg.LParam); });
  return Window;
}

// The user closed the task's window (or the host has none): the window
// preview stays off for the rest of the run.
bool ClosedByUser(const std::shared_ptr<TPreviewer>& P)
{
  return P && P->Closed.load();
}

} // namespace

void SetPreviewWindowFactory(TPreviewWindowFactory AFactory)
{
  std::lock_guard<std::mutex> Guard(GFactoryLock);
  GFactory = std::move(AFactory);
}

TPreviewer::TPreviewer() = default;

TPreviewer::~TPreviewer()
{
  if (!Window || IsMainThread())
    return;
  TPreviewWindow* W = Window.release();
  if (!PostMessageTo(DisposalWindow(), WM_USER, 0, reinterpret_cast<intptr_t>(W)))
    Window.reset(W); // no queue left to take it
}

bool TPreviewer::Show(TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
{
  if (Closed.load())
    return false;
  Bitmap = ABitmap;
  FrameNumber = AFrameNumber;
  PTS = APTS;
  // Withdrawn because the application terminates: no more pictures.
  if (!RunInMainThread([this] { Draw(); }))
    Closed = true;
  return !Closed.load();
}

void TPreviewer::Draw()
{
  if (Closed.load() || !Bitmap)
    return;
  if (!Window) {
    const TPreviewWindowFactory Factory = PreviewWindowFactory();
    if (Factory)
      Window = Factory(Bitmap->Width(), Bitmap->Height());
    if (!Window) {
      Closed = true;
      return;
    }
  }
  if (Window->Closed()) {
    Closed = true;
    Window.reset();
    return;
  }
  Window->Draw(*Bitmap, MicroSecondsToText(PTS));
}

void TCustomFFmpeg::SetPreviewFlags(uint8_t AFlags)
{
  std::shared_ptr<TPreviewer> Dropped; // freed after the lock is left
  {
    std::lock_guard<TMyCriticalSection> Guard(TaskLock);
    if (AFlags != PreviewFlags.load() && !(AFlags & 1) && !ClosedByUser(Previewer))
      Dropped = std::move(Previewer);
    PreviewFlags = AFlags;
    PreviewFlagsChanged = true;
  }
}

void TCustomFFmpeg::DoPreview(AVFrame* AFrame, AVCodecContext* ACodecContext, bool AConverted, int64_t APTS,
                              int AFrameNumber)
{
  (void)ACodecContext; // the frame carries the encoder's format and size
  if (PreviewFlags.load() == 0)
    return; // nothing to show: no locks taken per frame
  enum class TDelivery { None, Bitmap, Window } Delivery = TDelivery::None;
  std::shared_ptr<TPreviewer> Shower;
  std::shared_ptr<TPreviewer> Dropped;

  // The converter is shared with the output hooks of every encoder of the
  // task; its bitmap must stay as it is until it has been delivered.
  std::lock_guard<std::mutex> ConverterGuard(OutputHookLock);
  {
    std::lock_guard<TMyCriticalSection> Guard(TaskLock);
    uint8_t Flags = PreviewFlags.load();
    const int64_t Now = ff::av_gettime_relative();
    CurrentPreviewTime = Now;

    auto Convert = [&]() {
      bool Converted = AConverted && OutputConvertedBy == std::this_thread::get_id();
      if (!Converted || PreviewFlagsChanged) {
        Converted = OutputConverter.ToRGB(AFrame->data, AFrame->linesize, true, AFrame->height, AFrame->width,
                                          static_cast<AVPixelFormat>(AFrame->format));
        if (Converted)
          OutputConvertedBy = std::this_thread::get_id();
        else
          LogWorker().Log(this, llError, OutputConverter.LastError());
      }
      return Converted;
    };

    if ((Flags & 2) && OnPreviewBitmapCallback) {
      if (Now - LastPreviewTime > PreviewInterval) {
        if (Convert())
          Delivery = TDelivery::Bitmap;
        else
          Flags &= uint8_t(~2);
        LastPreviewTime = Now;
      }
    } else if (Flags & 1) {
      if (ClosedByUser(Previewer))
        Flags &= uint8_t(~1); // set again after the user closed the window
      else if (Now - LastPreviewTime > PreviewInterval) {
        if (Convert()) {
          if (!Previewer)
            Previewer = std::make_shared<TPreviewer>();
          Shower = Previewer;
          Delivery = TDelivery::Window;
        } else
          Flags &= uint8_t(~1);
        LastPreviewTime = Now;
      }
    }
    if (!(Flags & 1) && !ClosedByUser(Previewer))
      Dropped = std::move(Previewer);
    PreviewFlags = Flags;
    PreviewFlagsChanged = false;
  }

  // Delivered without the task lock: the main thread's preview setters take
  // it while this thread waits for the main thread.
  try {
    if (Delivery == TDelivery::Bitmap)
      OnPreviewBitmapCallback(this, &OutputConverter.Bitmap(), AFrameNumber, APTS);
    else if (Delivery == TDelivery::Window && !Shower->Show(&OutputConverter.Bitmap(), AFrameNumber, APTS)) {
      // Closed by the user: the window preview ends for the rest of the
      // task's run. The closed previewer stays as the mark of it, so that
      // setting the flag again (also by a click that read the flags before
      // this) brings no new window.
      std::lock_guard<TMyCriticalSection> Guard(TaskLock);
      PreviewFlags = uint8_t(PreviewFlags.load() & ~1);
      if (!Previewer)
        Previewer = Shower;
    }
  } catch (const std::exception& E) {
    LogWorker().Log(this, llError, E.what());
  } catch (...) {
    LogWorker().Log(this, llError, "Unknown exception");
  }
}

void TCustomFFmpeg::DoAudioPreview(const OutputStream* AStream, AVFrame* AFrame)
{
  if (!AudioRing || !WavePlayer)
    return;
  // Every encoder thread of an audio stream comes here: one device, one
  // ring and one resampler serve the first of those streams.
  std::lock_guard L(AudioPreviewLock);
  if (!AudioPreviewSourceKnown) {
    for (OutputStream* Ost = NextOutputStream(nullptr); Ost; Ost = NextOutputStream(Ost))
      if (Ost->type == AVMEDIA_TYPE_AUDIO && Ost->enc) {
        AudioPreviewSource = Ost;
        break;
      }
    AudioPreviewSourceKnown = true;
  }
  if (AStream && AStream != AudioPreviewSource)
    return;
  if (PreviewAudio.load()) {
    if (!WavePlayer->IsOpen()) {
      AudioRing->Reset();
      if (!OpenAudioPreview(this, AFrame))
        PreviewAudio = false;
      AudioPreviewSkip = 0;
      if (!WavePlayer->IsOpen())
        return;
    }
    const uint8_t* Data = nullptr;
    int Size = 0;
    if (ResampleAudioPreview(this, AFrame, &Data, &Size) < 0)
      PreviewAudio = false;
    else {
      if (AudioPreviewSkip.load() == 0 || RealtimeInput.load() == 1)
        AudioRing->Write(Data, Size);
      if (WavePlayer->Paused() && PauseState.load() != 1)
        WavePlayer->Restart();
      return;
    }
  }
  if (WavePlayer->IsOpen()) {
    WavePlayer->Close();
    AudioRing->Reset();
  }
}

void AudioPreviewPull(void* UserData, uint8_t* Buffer, int Length)
{
  auto* Task = static_cast<TCustomFFmpeg*>(UserData);
  TCircularBuffer* Ring = Task->AudioRing.get();
  int Done = 0;
  while (Done < Length) {
    if (Task->NoticeGiven.load() || Task->Finished.load() || Task->StopRequested.load() ||
        !Task->PreviewAudio.load() || Ring->Aborted() || (Ring->EndOfData() && Ring->IsEmpty())) {
      std::memset(Buffer + Done, 0, static_cast<size_t>(Length - Done));
      break;
    }
    if (!Ring->IsEmpty()) {
      const int Got = Ring->Read(Buffer + Done, Length - Done);
      if (Got > 0)
        Done += Got;
    } else {
      Task->AudioPreviewSkip = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A backlog that outlasts eight refills is dropped; while the counter
  // runs, the encoder stage adds nothing, so the device catches up.
  const int Skip = ++Task->AudioPreviewSkip;
  if (Skip < 8) {
    if (Ring->UsedBytes() <= 8191)
      Task->AudioPreviewSkip = 0;
  } else {
    Ring->Skip(Ring->UsedBytes());
    Task->AudioPreviewSkip = 0;
  }
}

bool OpenAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame)
{
  ff::av_channel_layout_uninit(&Task->AudioInLayout);
  Task->AudioInFormat = AV_SAMPLE_FMT_NONE;
  Task->AudioInRate = 0;
  Task->AudioResampler.reset();

  ff::av_channel_layout_uninit(&Task->AudioPreviewLayout);
  const int Channels = Frame->ch_layout.nb_channels;
  if (Channels == 1 || Channels == 2 || Channels == 4 || Channels == 6) {
    if (ff::av_channel_layout_copy(&Task->AudioPreviewLayout, &Frame->ch_layout) < 0)
      ff::av_channel_layout_default(&Task->AudioPreviewLayout, Channels);
  } else
    ff::av_channel_layout_default(&Task->AudioPreviewLayout, 2);
  Task->AudioPreviewRate = Frame->sample_rate;
  Task->AudioPreviewFormat = AV_SAMPLE_FMT_S16;
  // The encoder never waits for the sound device; what does not fit is lost.
  Task->AudioRing->SetBlockingWrite(false);

  TAudioSpec Spec{};
  Spec.freq = Frame->sample_rate;
  Spec.format = WaveFormatS16;
  Spec.channels = static_cast<Uint8>(Task->AudioPreviewLayout.nb_channels);
  Spec.samples = 0;
  Spec.callback = AudioPreviewPull;
  Spec.userdata = Task;
  TAudioSpec Obtained{};
  if (!Task->WavePlayer->Open(Spec, Obtained)) {
    LogWorker().Log(Task, llError, Task->WavePlayer->LastError());
    return false;
  }
  return true;
}

int ResampleAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame, const uint8_t** Data, int* Size)
{
  const auto Format = static_cast<AVSampleFormat>(Frame->format);
  if (ff::av_channel_layout_compare(&Frame->ch_layout, &Task->AudioInLayout) != 0 ||
      Frame->sample_rate != Task->AudioInRate || Format != Task->AudioInFormat) {
    Task->AudioResampler.reset();
    ff::av_channel_layout_uninit(&Task->AudioInLayout);
    ff::av_channel_layout_copy(&Task->AudioInLayout, &Frame->ch_layout);
    Task->AudioInRate = Frame->sample_rate;
    Task->AudioInFormat = Format;
  }
  const int OutChannels = Task->AudioPreviewLayout.nb_channels;

  if (ff::av_channel_layout_compare(&Frame->ch_layout, &Task->AudioPreviewLayout) == 0 &&
      Frame->sample_rate == Task->AudioPreviewRate && Format == Task->AudioPreviewFormat) {
    // The samples themselves, without the plane's padding.
    *Data = Frame->data[0];
    *Size = Frame->nb_samples * OutChannels * 2;
    return 0;
  }

  if (!Task->AudioResampler) {
    // An input without channel order still gets a mix: take the usual
    // order for its channel count.
    AVChannelLayout InLayout{};
    if (Frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      ff::av_channel_layout_default(&InLayout, Frame->ch_layout.nb_channels);
    else
      ff::av_channel_layout_copy(&InLayout, &Frame->ch_layout);
    SwrContext* Swr = nullptr;
    int Ret = ff::swr_alloc_set_opts2(&Swr, &Task->AudioPreviewLayout, Task->AudioPreviewFormat,
                                      Task->AudioPreviewRate, &InLayout, Format, Frame->sample_rate, 0, nullptr);
    ff::av_channel_layout_uninit(&InLayout);
    if (Ret < 0 || !Swr) {
      LogWorker().Log(Task, llError, "swr_alloc_set_opts2() failed");
      return Ret < 0 ? Ret : AVERROR(ENOMEM);
    }
    Task->AudioResampler.reset(Swr);
    Ret = ff::swr_init(Swr);
    if (Ret < 0) {
      LogWorker().Log(Task, llFatal, "swr_init() failed");
      Task->AudioResampler.reset();
      return Ret;
    }
    const char* InName = ff::av_get_sample_fmt_name(Format);
    const char* OutName = ff::av_get_sample_fmt_name(Task->AudioPreviewFormat);
    LogWorker().LogFmt(Task, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels for audio preview",
                       Frame->sample_rate, InName ? InName : "?", Frame->ch_layout.nb_channels,
                       Task->AudioPreviewRate, OutName ? OutName : "?", OutChannels);
  }

  const int64_t Room = Frame->sample_rate > 0
                           ? int64_t(Frame->nb_samples) * Task->AudioPreviewRate / Frame->sample_rate + 256
                           : int64_t(Frame->nb_samples) + 256;
  const int64_t Bytes = Room * OutChannels * 2;
  if (Bytes > INT32_MAX)
    return AVERROR(EINVAL);
  uint8_t* Buf = Task->AudioPreviewBuf.release();
  ff::av_fast_malloc(&Buf, &Task->AudioPreviewBufSize, static_cast<size_t>(Bytes));
  Task->AudioPreviewBuf.reset(Buf);
  if (!Buf) {
    LogWorker().Log(Task, llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  uint8_t* Out[1] = {Buf};
  const int Ret = ff::swr_convert(Task->AudioResampler.get(), Out, static_cast<int>(Room),
                                  const_cast<const uint8_t**>(Frame->extended_data), Frame->nb_samples);
  if (Ret < 0) {
    LogWorker().Log(Task, llError, "swr_convert() failed: " + AVErr2Str(Ret));
    return Ret;
  }
  if (Ret == Room)
    LogWorker().Log(Task, llError, "warning: audio buffer is probably too small");
  *Data = Buf;
  *Size = Ret * OutChannels * 2;
  return 0;
}

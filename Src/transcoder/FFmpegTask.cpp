#include "FFmpegTask.h"

#include "DecoderStage.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FilterGraph.h"
#include "HWDevices.h"
#include "InputFile.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TranscoderOptions.h"

extern "C" {
#include <libavutil/error.h>
}

TBaseFFmpeg::TBaseFFmpeg()
{
  ReadInterrupt.callback = ReadInterruptCallback;
  ReadInterrupt.opaque = this;
  WriteInterrupt.callback = WriteInterruptCallback;
  WriteInterrupt.opaque = this;
}

TBaseFFmpeg::~TBaseFFmpeg() = default;

void TBaseFFmpeg::SetRunError(int ACode, const std::string& AText)
{
  if (ACode >= 0)
    return;
  std::lock_guard<std::mutex> Guard(FRunErrorLock);
  if (FRunError == 0) {
    FRunError = ACode;
    FRunErrorText = AText;
  }
}

int TBaseFFmpeg::GetRunError(std::string* AText) const
{
  std::lock_guard<std::mutex> Guard(FRunErrorLock);
  if (AText)
    *AText = FRunErrorText;
  return FRunError;
}

void TBaseFFmpeg::ClearRunError()
{
  std::lock_guard<std::mutex> Guard(FRunErrorLock);
  FRunError = 0;
  FRunErrorText.clear();
}

OutputStream* TBaseFFmpeg::NextOutputStream(OutputStream* APrev)
{
  // stub: filled by the stage
  (void)APrev;
  return nullptr;
}

InputStream* TBaseFFmpeg::NextInputStream(InputStream* APrev)
{
  // stub: filled by the stage
  (void)APrev;
  return nullptr;
}

AVFormatContext* TBaseFFmpeg::OutputFormatContext(int AFileIndex)
{
  return OutputFiles[AFileIndex]->fc.get();
}

int TBaseFFmpeg::ReadInterruptCallback(void* Opaque)
{
  // stub: filled by the stage
  (void)Opaque;
  return 0;
}

int TBaseFFmpeg::WriteInterruptCallback(void* Opaque)
{
  // stub: filled by the stage
  (void)Opaque;
  return 0;
}

TCustomFFmpeg::TCustomFFmpeg()
{
  // stub: filled by the stage (assert the libraries, the audio ring and
  // wave player)
  BuildOptionTable(this);
}

TCustomFFmpeg::~TCustomFFmpeg()
{
  // stub: filled by the stage (on-destroy callback, StopRunning(true), Cleanup)
  if (FRunThread.joinable())
    FRunThread.join();
  if (FNoticeThread.joinable())
    FNoticeThread.join();
  ff::av_channel_layout_uninit(&AudioInLayout);
  ff::av_channel_layout_uninit(&AudioPreviewLayout);
}

int TCustomFFmpeg::GetVideoHookBitsPixel()
{
  // stub: filled by the stage
  return InputConverter.BitsPixel();
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int Value)
{
  // stub: filled by the stage
  (void)Value;
}

int TCustomFFmpeg::ParseOptions(const std::string& ACommandLine)
{
  // stub: filled by the stage
  (void)ACommandLine;
  return AVERROR(ENOSYS);
}

int TCustomFFmpeg::ParseArguments(int argc, char** argv)
{
  // stub: filled by the stage
  (void)argc;
  (void)argv;
  return AVERROR(ENOSYS);
}

void TCustomFFmpeg::Start(bool AAsync)
{
  // stub: filled by the stage
  (void)AAsync;
}

void TCustomFFmpeg::Pause()
{
  // stub: filled by the stage
}

void TCustomFFmpeg::Resume()
{
  // stub: filled by the stage
}

void TCustomFFmpeg::Stop(bool AWait)
{
  // stub: filled by the stage
  (void)AWait;
}

void TCustomFFmpeg::StopRunning(bool AWait)
{
  // stub: filled by the stage
  (void)AWait;
}

void TCustomFFmpeg::Cleanup()
{
  // stub: filled by the stage
}

void TCustomFFmpeg::Run()
{
  // stub: filled by the stage
}

int TCustomFFmpeg::Transcode()
{
  // stub: filled by the stage
  return AVERROR(ENOSYS);
}

void TCustomFFmpeg::FreeFiles()
{
  // stub: filled by the stage
}

void TCustomFFmpeg::GiveTerminateNotice()
{
  // stub: filled by the stage
}

TFFmpeg::TFFmpeg(TCustomEncoder* AOwner) : Encoder(AOwner) {}

TFFmpeg::~TFFmpeg()
{
  // stub: filled by the stage (clear the callbacks first)
}

TZAVidivir* TFFmpeg::InputDecoder(int AIndex)
{
  // stub: filled by the stage
  (void)AIndex;
  return nullptr;
}

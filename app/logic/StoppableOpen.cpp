/*
 * Opens a media file and probes its streams through an FFmpeg context that polls the caller's
 * stop. A seam affects only opens that begin after SetInputSeam.
 */
#include "StoppableOpen.h"

#include "CmdUtils.h"
#include "FFApi.h"

namespace {

std::atomic<const TInputSeam*> InputSeam{nullptr};

int StopGiven(void* Opaque) { return static_cast<const TReadStop*>(Opaque)->Stopped() ? 1 : 0; }

} // namespace

void SetInputSeam(const TInputSeam* Seam) { InputSeam.store(Seam); }

TInputContext OpenLikeConcatReader(const std::string& File, const TReadStop* Stop, std::string* Error)
{
  // The stop is asked before the code is put into words, so a stopped open reports no error.
  auto Fail = [&](int Code) {
    if (Error)
      *Error = Stop && Stop->Stopped() ? std::string() : GetErrorTextPrefix(File, Code);
    return TInputContext();
  };
  AVFormatContext* C = ff::avformat_alloc_context();
  if (!C)
    return Fail(AVERROR(ENOMEM));
  // Set before the open, which can itself block. The context keeps the pointer, so Stop must
  // outlive the reads made through it.
  if (Stop) {
    C->interrupt_callback.callback = StopGiven;
    C->interrupt_callback.opaque = const_cast<TReadStop*>(Stop);
  }
  if (const TInputSeam* Seam = InputSeam.load()) {
    C->io_open = Seam->Open;
    C->io_close2 = Seam->Close;
  }
  // A failed open frees the context.
  if (const int Ret = ff::avformat_open_input(&C, File.c_str(), nullptr, nullptr); Ret < 0)
    return Fail(Ret);
  TInputContext Owner(C);
  if (const int Ret = ff::avformat_find_stream_info(C, nullptr); Ret < 0)
    return Fail(Ret);
  if (Error)
    Error->clear();
  return Owner;
}

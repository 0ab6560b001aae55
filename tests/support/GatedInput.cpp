/*
 * Stands between a demuxer and a real file so that a test can stall the demuxer's reads. Open
 * finds the live gate through Current, opens the file and attaches a TInput to a new AVIOContext;
 * Read and Seek get that TInput back as their opaque pointer, and Close frees it. FLock guards the
 * flags and counters, which test code and the reading thread share.
 */
#include "GatedInput.h"

#include "FFApi.h"

#include <atomic>
#include <cassert>
#include <chrono>

using namespace std::chrono_literals;

namespace {

std::atomic<TGatedInput*> Current{nullptr};

} // namespace

// Copied at Open because Read receives only this object, not the format context that carries the
// interrupt callback.
struct TGatedInput::TInput {
  TGatedInput* Gate = nullptr;
  AVIOContext* File = nullptr;
  AVIOInterruptCB Interrupt{};
};

TGatedInput::TGatedInput()
{
  TGatedInput* None = nullptr;
  // The exchange succeeds only from null, so a second gate never replaces the registered one.
  const bool Alone = Current.compare_exchange_strong(None, this);
  assert(Alone && "one gated input at a time");
  (void)Alone;
}

TGatedInput::~TGatedInput()
{
  Release();
  Current.store(nullptr);
}

void TGatedInput::Hold()
{
  std::lock_guard Lock(FLock);
  FHeld = true;
}

void TGatedInput::Release()
{
  std::lock_guard Lock(FLock);
  FHeld = false;
  FCond.notify_all();
}

void TGatedInput::Refuse()
{
  std::lock_guard Lock(FLock);
  FRefused = true;
}

bool TGatedInput::Waiting()
{
  std::lock_guard Lock(FLock);
  return FWaiting > 0;
}

int TGatedInput::OpenCount()
{
  std::lock_guard Lock(FLock);
  return FOpen;
}

int TGatedInput::Open(AVFormatContext* S, AVIOContext** Pb, const char* Url, int Flags, AVDictionary** Options)
{
  TGatedInput* Gate = Current.load();
  if (!Gate)
    return AVERROR(EINVAL);
  {
    std::lock_guard Lock(Gate->FLock);
    if (Gate->FRefused)
      return AVERROR(ENOENT);
  }
  auto* In = new TInput;
  In->Gate = Gate;
  In->Interrupt = S->interrupt_callback;
  if (const int Ret = ff::avio_open2(&In->File, Url, Flags, &S->interrupt_callback, Options); Ret < 0) {
    delete In;
    return Ret;
  }
  constexpr int Size = 4096;
  auto* Buffer = static_cast<unsigned char*>(ff::av_malloc(Size));
  *Pb = Buffer ? ff::avio_alloc_context(Buffer, Size, 0, In, Read, nullptr, Seek) : nullptr;
  if (!*Pb) {
    // Reached with a null Buffer too, which av_free accepts.
    ff::av_free(Buffer);
    ff::avio_closep(&In->File);
    delete In;
    return AVERROR(ENOMEM);
  }
  // Counted last, so a failed open leaves OpenCount unchanged.
  std::lock_guard Lock(Gate->FLock);
  ++Gate->FOpen;
  return 0;
}

int TGatedInput::Close(AVFormatContext*, AVIOContext* Pb)
{
  if (!Pb)
    return 0;
  auto* In = static_cast<TInput*>(Pb->opaque);
  // Freed through Pb because the library may have replaced the buffer Open allocated;
  // avio_context_free does not free it.
  ff::av_freep(&Pb->buffer);
  ff::avio_context_free(&Pb);
  ff::avio_closep(&In->File);
  {
    std::lock_guard Lock(In->Gate->FLock);
    --In->Gate->FOpen;
  }
  delete In;
  return 0;
}

int TGatedInput::Read(void* Opaque, unsigned char* Buffer, int Size)
{
  auto* In = static_cast<TInput*>(Opaque);
  TGatedInput& Gate = *In->Gate;
  {
    // wait_for gives up the lock while it sleeps, so Release and Waiting can get in.
    std::unique_lock Lock(Gate.FLock);
    if (Gate.FHeld) {
      ++Gate.FWaiting;
      // The callback has no event of its own: it is asked at short steps,
      // as the library's own waiting reads ask it.
      while (Gate.FHeld && !(In->Interrupt.callback && In->Interrupt.callback(In->Interrupt.opaque)))
        Gate.FCond.wait_for(Lock, 5ms);
      --Gate.FWaiting;
      // Still held means that the interrupt callback ended the wait, not Release.
      if (Gate.FHeld)
        return AVERROR_EXIT;
    }
  }
  const int Ret = ff::avio_read(In->File, Buffer, Size);
  return Ret == 0 ? AVERROR_EOF : Ret;
}

int64_t TGatedInput::Seek(void* Opaque, int64_t Offset, int Whence)
{
  auto* In = static_cast<TInput*>(Opaque);
  // With AVSEEK_SIZE the library asks for the file's size and no move.
  if (Whence & AVSEEK_SIZE)
    return ff::avio_size(In->File);
  return ff::avio_seek(In->File, Offset, Whence & ~AVSEEK_FORCE);
}

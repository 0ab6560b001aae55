#include "WavePlayer.h"

#include "MyUtils.h"
#include "SDLStart.h"
#include "TranscoderAssert.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

int DefaultSamples(int Frequency)
{
  // The smallest power of two that holds about 46 ms.
  const int Wanted = std::min(Frequency / 1000 * 46, 32768);
  int Samples = 1;
  while (Samples < Wanted)
    Samples *= 2;
  return Samples;
}

// SDL keeps records per calling thread (its error text) and frees them by
// itself only on threads it started; on ours they are freed when the thread
// ends. The main thread's stay for SDL's other users.
struct TSDLThreadRecords {
  bool Used = false;
  ~TSDLThreadRecords()
  {
    if (Used && sdl::SDL_TLSCleanup)
      sdl::SDL_TLSCleanup();
  }
};

void NoteSDLUse()
{
  static thread_local TSDLThreadRecords Records;
  if (!Records.Used && !IsMainThread())
    Records.Used = true;
}

std::string SDLError()
{
  const char* Text = sdl::SDL_GetError ? sdl::SDL_GetError() : nullptr;
  return Text && *Text ? Text : "unknown SDL2 error";
}

} // namespace

TWavePlayer::~TWavePlayer() { Close(); }

void TWavePlayer::Fail(const std::string& Reason)
{
  std::lock_guard L(FStateLock);
  FLastError = "WaveOpen() failed: " + Reason;
}

bool TWavePlayer::Open(TAudioSpec& Spec, TAudioSpec& Obtained)
{
  Close();
  {
    std::lock_guard L(FStateLock);
    FLastError.clear();
  }
  if (!sdl::SDL_OpenAudioDevice) {
    Fail("SDL2 not loaded.");
    return false;
  }
  NoteSDLUse();
  // The start and the device open are serialised with the players'.
  std::unique_lock Start(SDLStartLock());
  // Counted by SDL2, so this leaves a running player instance alone.
  if (SDLStartSubSystems(SDL_INIT_AUDIO) != 0) {
    Fail(SDLError());
    return false;
  }
  FAudioInit = true;
  // Negative means SDL2 cannot list them, which still allows the default.
  if (sdl::SDL_GetNumAudioDevices(0) == 0) {
    Fail("No wave audio playing devices found.");
    Close();
    return false;
  }

  if (Spec.freq == 0)
    Spec.freq = 22050;
  if (Spec.format == 0)
    Spec.format = WaveFormatS16;
  if (Spec.channels == 0)
    Spec.channels = 2;
  if (Spec.channels != 1 && Spec.channels != 2 && Spec.channels != 4 && Spec.channels != 6) {
    Fail(std::to_string(Spec.channels) + " channels not support.");
    Close();
    return false;
  }
  if (Spec.freq < 0) {
    Fail(std::to_string(Spec.freq) + " Hz not support.");
    Close();
    return false;
  }
  if (Spec.samples == 0)
    Spec.samples = static_cast<Uint16>(DefaultSamples(Spec.freq));
  const int Bits = Spec.format & 0xFF;
  Spec.silence = 0;
  Spec.size = static_cast<Uint32>(Spec.channels * (Bits / 8) * Spec.samples);
  Obtained = Spec;

  SDL_AudioSpec Desired = Spec;
  Desired.callback = DeviceCallback;
  Desired.userdata = this;
  SDL_AudioSpec Have{};
  // No changes allowed: SDL2 converts to the device, our buffers keep this
  // layout.
  const SDL_AudioDeviceID Device = sdl::SDL_OpenAudioDevice(nullptr, 0, &Desired, &Have, 0);
  if (Device == 0) {
    Fail(SDLError());
    Start.unlock();
    Close();
    return false;
  }
  sdl::SDL_PauseAudioDevice(Device, 1);
  Start.unlock();

  int BlockAlign = Spec.channels * Bits / 8;
  if (BlockAlign == 0)
    BlockAlign = 1;
  FCallback = Spec.callback;
  FUserData = Spec.userdata;
  {
    std::lock_guard L(FBufLock);
    FBufferSize = static_cast<int>(Spec.size - Spec.size % BlockAlign);
    for (auto& B : FBuffers)
      B.assign(FBufferSize, 0);
    // The four silent buffers are queued; each one played is refilled.
    FPlay = 0;
    FPlayOffset = 0;
    FQueued = BufferCount;
    FSilence = Have.silence;
    FTerminated = false;
  }
  {
    std::lock_guard L(FStateLock);
    FDevice = Device;
    FPaused = true;
  }
  try {
    FQueueThread = std::thread([this] { QueueThreadBody(); });
  } catch (const std::system_error& E) {
    Fail(E.what());
    Close();
    return false;
  }
  return true;
}

void TWavePlayer::Close()
{
  SDL_AudioDeviceID Device;
  {
    std::lock_guard L(FStateLock);
    Device = FDevice;
    FDevice = 0;
    FPaused = false;
  }
  if (Device != 0 || FAudioInit)
    NoteSDLUse();
  // Returns once SDL's audio thread has left our callback for good.
  if (Device != 0)
    sdl::SDL_CloseAudioDevice(Device);
  if (FQueueThread.joinable()) {
    TW_ASSERT("WavePlayer", FQueueThread.get_id() != std::this_thread::get_id());
    {
      std::lock_guard L(FBufLock);
      FTerminated = true;
    }
    FBufCond.notify_all();
    FQueueThread.join();
  }
  {
    std::lock_guard L(FBufLock);
    for (auto& B : FBuffers)
      std::vector<uint8_t>().swap(B);
    FBufferSize = 0;
    FQueued = 0;
  }
  FCallback = nullptr;
  FUserData = nullptr;
  if (FAudioInit) {
    FAudioInit = false;
    SDLQuitSubSystems(SDL_INIT_AUDIO);
  }
}

void TWavePlayer::Pause()
{
  std::lock_guard L(FStateLock);
  if (FDevice != 0 && !FPaused) {
    NoteSDLUse();
    sdl::SDL_PauseAudioDevice(FDevice, 1);
    FPaused = true;
  }
}

void TWavePlayer::Restart()
{
  std::lock_guard L(FStateLock);
  if (FDevice != 0 && FPaused) {
    NoteSDLUse();
    sdl::SDL_PauseAudioDevice(FDevice, 0);
    FPaused = false;
  }
}

bool TWavePlayer::IsOpen() const
{
  std::lock_guard L(FStateLock);
  return FDevice != 0;
}

bool TWavePlayer::Paused() const
{
  std::lock_guard L(FStateLock);
  return FPaused;
}

std::string TWavePlayer::LastError() const
{
  std::lock_guard L(FStateLock);
  return FLastError;
}

void SDLCALL TWavePlayer::DeviceCallback(void* Self, Uint8* Stream, int Len)
{
  static_cast<TWavePlayer*>(Self)->DeviceFill(Stream, Len);
}

void TWavePlayer::DeviceFill(uint8_t* Stream, int Len)
{
  // Only the buffer hand-over is locked here, never the pull callback, so
  // SDL's audio thread waits for nothing but a few assignments.
  bool Played = false;
  {
    std::lock_guard L(FBufLock);
    while (Len > 0) {
      if (FQueued == 0) {
        std::memset(Stream, FSilence, Len);
        break;
      }
      const int N = std::min(Len, FBufferSize - FPlayOffset);
      std::memcpy(Stream, FBuffers[FPlay].data() + FPlayOffset, N);
      Stream += N;
      Len -= N;
      FPlayOffset += N;
      if (FPlayOffset == FBufferSize) {
        FPlayOffset = 0;
        FPlay = (FPlay + 1) % BufferCount;
        --FQueued;
        Played = true;
      }
    }
  }
  if (Played)
    FBufCond.notify_one();
}

void TWavePlayer::QueueThreadBody()
{
  try {
    std::unique_lock L(FBufLock);
    while (!FTerminated) {
      // The time-out is only a safety net: each played buffer wakes us.
      FBufCond.wait_for(L, std::chrono::milliseconds(100),
                        [this] { return FTerminated || FQueued < BufferCount; });
      // Every free buffer is refilled, however many were played meanwhile.
      while (!FTerminated && FQueued < BufferCount) {
        uint8_t* Buffer = FBuffers[(FPlay + FQueued) % BufferCount].data();
        const int Size = FBufferSize;
        L.unlock();
        std::memset(Buffer, 0, Size);
        if (FCallback)
          FCallback(FUserData, Buffer, Size);
        L.lock();
        if (!FTerminated)
          ++FQueued;
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the device plays silence from here on.
  }
}

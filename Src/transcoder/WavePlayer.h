// The audio preview's output: four buffers of PCM in flight on an SDL2 audio
// device. A refill thread fills each buffer the device has played through the
// owner's pull callback; the device's own callback only copies ready buffers
// out (silence when none is ready) and wakes the refill thread, so it never
// waits for the owner.
#pragma once

#include "SDLApi.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Laid out as SDL's audio spec. Callback and Userdata name the pull routine:
// Callback(Userdata, Buffer, Size) fills one zeroed buffer of Size bytes; it
// runs on the refill thread and may wait for data, but must return once its
// owner stops the preview (Close and the destructor wait for a call in
// progress).
using TAudioSpec = SDL_AudioSpec;

inline constexpr uint16_t WaveFormatS16 = 0x8010; // AUDIO_S16LSB

class TWavePlayer {
public:
  static constexpr int BufferCount = 4;

  TWavePlayer() = default;
  ~TWavePlayer();
  TWavePlayer(const TWavePlayer&) = delete;
  TWavePlayer& operator=(const TWavePlayer&) = delete;

  // Opens the default playback device, paused, with four silent buffers
  // queued. Zero fields of Spec take the defaults (22050 Hz, 0x8010, 2
  // channels, about 46 ms of samples); Obtained gets the completed spec. On
  // failure LastError reads "WaveOpen() failed: " and the reason.
  bool Open(TAudioSpec& Spec, TAudioSpec& Obtained);
  // Stops the device and the refill thread. Not to be called from the pull
  // callback.
  void Close();
  void Pause();
  void Restart();
  bool IsOpen() const;
  bool Paused() const;
  std::string LastError() const;

private:
  static void SDLCALL DeviceCallback(void* Self, Uint8* Stream, int Len);
  void DeviceFill(uint8_t* Stream, int Len);
  void QueueThreadBody();
  void Fail(const std::string& Reason);

  mutable std::mutex FStateLock; // handle, paused flag, error text
  SDL_AudioDeviceID FDevice = 0;
  bool FAudioInit = false;
  bool FPaused = false;
  std::string FLastError;

  SDL_AudioCallback FCallback = nullptr;
  void* FUserData = nullptr;

  // The buffers and their hand-over between the refill thread and SDL's
  // audio thread. Buffers FPlay .. FPlay + FQueued - 1 (mod 4) are ready to
  // play; the one after them is the refill thread's.
  std::mutex FBufLock;
  std::condition_variable FBufCond;
  std::array<std::vector<uint8_t>, BufferCount> FBuffers;
  int FBufferSize = 0;
  int FPlay = 0;
  int FPlayOffset = 0;
  int FQueued = 0;
  uint8_t FSilence = 0; // the device format's silence, for an underrun
  bool FTerminated = false;
  std::thread FQueueThread;
};

// The player's sound: the SDL audio device with its fall-backs, SDL's
// callback, and the conversion of decoded frames into device chunks (resampling,
// tempo and pitch, volume and mute, the audio hook, the audio clock).
#pragma once

#include "PlayerState.h"

class TFFBasePlayer;

inline constexpr int SDL_AUDIO_MIN_BUFFER_SIZE = 512;
inline constexpr int SDL_AUDIO_MAX_CALLBACKS_PER_SEC = 30;
inline constexpr int AUDIO_S16_DEVICE_FORMAT = AUDIO_S16SYS; // 0x8010 here

// Hardware buffer size in bytes, or -1 (reported).
int AudioOpen(TFFBasePlayer* Player, TStreamState* Is, AVChannelLayout* WantedChLayout, int WantedSampleRate,
              TAudioParams* AudioHwParams);
void SDLCALL SdlAudioCallback(void* Opaque, Uint8* Stream, int Len);
// Bytes in the new chunk, -1 (no data: silence), AVERROR(ENOMEM), or
// AVERROR_EOF.
int AudioDecodeFrame(TStreamState* Is, double* OutClock, TFFBasePlayer* Player);
void DoAudioHook(TFFBasePlayer* Player, TStreamState* Is, uint8_t* Chunk, int Size, double Clock);
bool SoundTouchUsable(TFFBasePlayer* Player, int TargetChannels);

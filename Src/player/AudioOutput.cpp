/*
 * Opens an SDL output device and keeps it supplied with signed 16-bit sound made from decoded
 * frames. AudioOpen hands SDL the callback with the stream state as its user data, and SDL then
 * calls SdlAudioCallback on its own audio thread. Whenever the current chunk is used up, the
 * callback has AudioDecodeFrame take a frame from Sampq, resample it and, if speed or pitch asks
 * for it, run it through SoundTouch. AudioBuf, AudioBufSize and AudioBufIndex carry a partly
 * played chunk from one callback to the next. AudioTgt must hold a non-zero FrameSize and
 * BytesPerSec before the callback runs, because both are divisors there.
 */
#include "AudioOutput.h"

#include "FFBasePlay.h"
#include "FFLoad.h"
#include "FFUTF8.h"
#include "SDLLoader.h"
#include "SoundTouchApi.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Gives an empty string for a null pointer, so the result can go straight to a %s.
const char* SdlError()
{
  const char* Text = sdl::SDL_GetError ? sdl::SDL_GetError() : nullptr;
  return Text ? Text : "";
}

// The old layout is released first because av_channel_layout_default overwrites the structure
// without freeing a custom channel map.
void DefaultLayout(AVChannelLayout* Layout, int Channels)
{
  ff::av_channel_layout_uninit(Layout);
  ff::av_channel_layout_default(Layout, Channels);
}

// Speed is filled in even when the result is false. Only with the external clock as master does a
// speed other than 1.0 count here; otherwise AudioDecodeFrame leaves the sample count to
// SynchronizeAudio.
bool ExternalSpeedChange(TStreamState* Is, double& Speed)
{
  Speed = Is->Extclk.Speed();
  return MasterSyncType(Is) == AV_SYNC_EXTERNAL_CLOCK && Speed != 1.0;
}

} // namespace

// Versions from 10800 serve any channel count, those from 10000 to 10799 only one or two channels.
// With six channels and 10700 the answer is false, and AudioDecodeFrame then changes speed by
// resampling.
bool SoundTouchUsable(TFFBasePlayer* Player, int TargetChannels)
{
  if (!Player->SoundTouchEnabled || !st::soundtouch_putSamples_i16 || !st::soundtouch_receiveSamples_i16)
    return false;
  const uint32_t Version = FFLoader().SoundTouchVersionId();
  return Version >= 10800 || (Version >= 10000 && TargetChannels >= 1 && TargetChannels <= 2);
}

// Returns the device buffer size in bytes, or -1. WantedChLayout is changed in place and ends as
// the layout really opened, so the caller's original request is lost.
int AudioOpen(TFFBasePlayer* Player, TStreamState* Is, AVChannelLayout* WantedChLayout, int WantedSampleRate,
              TAudioParams* AudioHwParams)
{
  // Indexed by the channel count that was just refused, giving the next one to try; 0 means none
  // is left. Six channels go 6, 4, 2, 1, while 3, 5 and 7 go to 6 first.
  static const int NextNbChannels[] = {0, 0, 1, 6, 2, 6, 4, 6};
  static const int NextSampleRates[] = {0, 44100, 48000, 96000, 192000};
  int NextSampleRateIdx = 4;

  // The environment variable overrides the caller's layout. Text that is not a number becomes 0
  // channels and is rejected by the check below.
  if (const char* Env = sdl::SDL_getenv("SDL_AUDIO_CHANNELS"))
    DefaultLayout(WantedChLayout, std::atoi(Env));
  if (WantedChLayout->order != AV_CHANNEL_ORDER_NATIVE)
    DefaultLayout(WantedChLayout, WantedChLayout->nb_channels);
  const int WantedNbChannels = WantedChLayout->nb_channels;
  SDL_AudioSpec Wanted{}, Spec{};
  Wanted.channels = static_cast<Uint8>(std::clamp(WantedNbChannels, 0, 255));
  Wanted.freq = WantedSampleRate;
  if (Wanted.freq <= 0 || WantedNbChannels <= 0) {
    Player->ReportError("Invalid sample rate or channel count!");
    return -1;
  }
  // Finds the highest listed rate below the wanted one as the first fallback. For 48000 the index
  // stops at 1 (44100); for 44100 it reaches 0, so there is no lower rate to try.
  while (NextSampleRateIdx && NextSampleRates[NextSampleRateIdx] >= Wanted.freq)
    NextSampleRateIdx--;
  Wanted.format = AUDIO_S16SYS;
  Wanted.silence = 0;
  // The buffer length is the first power of two above the samples per callback, but not less than
  // the minimum. With 1470 samples, bit_width gives 11, Log2 is 10 and 2 << 10 is 2048. A zero
  // quotient is caught so that Log2 cannot become -1.
  const unsigned PerCallback = static_cast<unsigned>(Wanted.freq / SDL_AUDIO_MAX_CALLBACKS_PER_SEC);
  const int Log2 = PerCallback ? static_cast<int>(std::bit_width(PerCallback)) - 1 : 0;
  Wanted.samples = static_cast<Uint16>(std::max(SDL_AUDIO_MIN_BUFFER_SIZE, 2 << Log2));
  Wanted.callback = SdlAudioCallback;
  Wanted.userdata = Is;
  const std::string DeviceName = Player->AudioDeviceName.empty() ? std::string() : AnsiToUtf8Str(Player->AudioDeviceName);
  SDL_AudioDeviceID Device;
  // An empty name is passed as null, which asks SDL for the default device. Each refusal changes
  // Wanted and tries again.
  while ((Device = sdl::SDL_OpenAudioDevice(DeviceName.empty() ? nullptr : DeviceName.c_str(), 0, &Wanted, &Spec,
                                            Player->AudioAllowedChanges)) == 0) {
    LogWorker().LogFmt(Player, llWarning, "SDL_OpenAudio (%d channels, %d Hz): %s", Wanted.channels, Wanted.freq,
                       SdlError());
    Wanted.channels = static_cast<Uint8>(NextNbChannels[std::min<int>(7, Wanted.channels)]);
    if (!Wanted.channels) {
      // Every channel count failed at this rate, so the next lower rate starts again from the
      // requested count. Six channels at 48000 Hz try 6, 4, 2, 1 there, then the same at 44100,
      // and then the 0 entry ends the search.
      Wanted.freq = NextSampleRates[NextSampleRateIdx--];
      Wanted.channels = static_cast<Uint8>(WantedNbChannels);
      if (!Wanted.freq) {
        Player->ReportError("No more combinations to try, audio open failed");
        return -1;
      }
    }
    // Keeps the layout in step with the channel count of the next attempt.
    DefaultLayout(WantedChLayout, Wanted.channels);
  }
  // For use only once the device is open: it closes the device before reporting, so no failure
  // path leaves it open.
  auto Fail = [&](const std::string& Msg) {
    sdl::SDL_CloseAudioDevice(Device);
    Player->ReportError(Msg);
    return -1;
  };
  // The callback copies and mixes its data as 16-bit samples, so a device opened in another format
  // cannot be used.
  if (Spec.format != AUDIO_S16SYS)
    return Fail("SDL advised audio format " + std::to_string(Spec.format) + " is not supported!");
  // SDL may open with another channel count when AudioAllowedChanges permits it. A count without a
  // standard layout leaves the order non-native and is refused.
  if (Spec.channels != Wanted.channels) {
    DefaultLayout(WantedChLayout, Spec.channels);
    if (WantedChLayout->order != AV_CHANNEL_ORDER_NATIVE)
      return Fail("SDL advised channel count " + std::to_string(Spec.channels) + " is not supported!");
  }
  AudioHwParams->Fmt = AV_SAMPLE_FMT_S16;
  AudioHwParams->Freq = Spec.freq;
  if (ff::av_channel_layout_copy(&AudioHwParams->ChLayout, WantedChLayout) < 0) {
    sdl::SDL_CloseAudioDevice(Device);
    return -1;
  }
  const int Channels = AudioHwParams->ChLayout.nb_channels;
  // Both sizes use alignment 1, so they hold no padding. Stereo at 48000 Hz gives 4 bytes per
  // frame and 192000 bytes per second.
  AudioHwParams->FrameSize = ff::av_samples_get_buffer_size(nullptr, Channels, 1, AudioHwParams->Fmt, 1);
  AudioHwParams->BytesPerSec = ff::av_samples_get_buffer_size(nullptr, Channels, AudioHwParams->Freq, AudioHwParams->Fmt, 1);
  if (AudioHwParams->BytesPerSec <= 0 || AudioHwParams->FrameSize <= 0)
    return Fail("av_samples_get_buffer_size failed");
  if (Spec.channels != WantedNbChannels)
    LogWorker().LogFmt(Player, llInfo, "Audio channels changed from %d to %d (SDL advised)", WantedNbChannels,
                       Spec.channels);
  if (Spec.freq != WantedSampleRate)
    LogWorker().LogFmt(Player, llInfo, "Audio sample rate changed from %d to %d (SDL advised)", WantedSampleRate,
                       Spec.freq);
  Player->AudioDeviceID = Device;
  if (!Player->AudioDeviceName.empty()) {
    Player->CurrentAudioDevice = Player->AudioDeviceName;
  } else {
    // SDL chose the default device here, so its name is certain only when exactly one exists;
    // otherwise it stays empty.
    const auto Devices = SDLLoader().AudioDevices();
    Player->CurrentAudioDevice = Devices.size() == 1 ? Devices[0] : std::string();
  }
  LogWorker().LogFmt(Player, llInfo, "Current audio device [SDL audio id %d]: %s", static_cast<int>(Device),
                     Player->CurrentAudioDevice.empty() ? "system default" : Player->CurrentAudioDevice.c_str());
  return static_cast<int>(Spec.size);
}

// Passes the hook a time in microseconds counted from the start of the input: a clock of 12.5 s
// with a start of 2000000 gives 10500000. SdlAudioCallback supplies the time at which the frame
// ends, not where it begins.
void DoAudioHook(TFFBasePlayer* Player, TStreamState* Is, uint8_t* Chunk, int Size, double Clock)
{
  if (!Player->AudioHook || !Is)
    return;
  const int64_t Start = Is->InputStartTime == AV_NOPTS_VALUE ? 0 : Is->InputStartTime;
  // A chunk without a timestamp has no clock.
  const int64_t Pts = std::isnan(Clock) ? AV_NOPTS_VALUE : std::llround(Clock * 1000000.0) - Start;
  Player->CallAudioHook(Pts, Chunk, Size, Is->AudioTgt.Freq, Is->AudioTgt.ChLayout.nb_channels);
}

// Returns the number of bytes AudioBuf now points to, AVERROR_EOF when no more frames come, or
// another negative value when there is nothing to play yet. AudioBuf owns nothing: it points into
// the frame, AudioBuf1 or TempoBuf.
int AudioDecodeFrame(TStreamState* Is, double* OutClock, TFFBasePlayer* Player)
{
  if ((Is->Paused && Is->SeekStage != 1) || Is->Audioq.AbortRequest)
    return -1;
  // Without a video stream the stage is moved on here, so a paused stream gets through the check
  // above once and not again.
  if (Is->SeekStage == 1 && !Is->VideoSt)
    Is->SeekStage = 2;

  TQueuedFrame* Af;
  for (;;) {
    while (Is->Sampq.Remaining() == 0 && !Is->Audioq.Finished && !Is->Audioq.AbortRequest) {
      // Waits for a frame no longer than half the play time of the hardware buffer, counted from
      // the start of the callback. With 8192 bytes at 192000 bytes per second that is about 21 ms;
      // after it the callback plays silence.
      const int64_t Waited = ff::av_gettime_relative() - Player->AudioCallbackTime;
      if (Waited > 1000000LL * Is->AudioHwBufSize / Is->AudioTgt.BytesPerSec / 2)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Af = Is->Sampq.PeekReadable();
    if (!Af)
      return Is->Audioq.AbortRequest ? -1 : AVERROR_EOF;
    Is->Sampq.Next();
    // A frame whose serial differs from the queue's is stale, so it is dropped and the next one is
    // taken.
    if (Af->Serial == Is->Audioq.Serial)
      break;
  }
  AVFrame* Frame = Af->Frame.get();
  const int NbSamples = Frame->nb_samples;
  const int DataSize = ff::av_samples_get_buffer_size(nullptr, Frame->ch_layout.nb_channels, NbSamples,
                                                      static_cast<AVSampleFormat>(Frame->format), 1);
  const int TgtChannels = Is->AudioTgt.ChLayout.nb_channels;
  double Speed;
  const bool SpeedChange = ExternalSpeedChange(Is, Speed);
  const bool TempoByST = SoundTouchUsable(Player, TgtChannels);
  int WantedNbSamples;
  // SoundTouch changes the tempo later, so the resampler keeps the count. Without it the resampler
  // does the work: 1024 samples at speed 2 become 512, which shifts the pitch as well.
  if (SpeedChange)
    WantedNbSamples = TempoByST ? NbSamples : static_cast<int>(std::lround(NbSamples / Speed));
  else
    WantedNbSamples = SynchronizeAudio(Is, NbSamples);

  // AudioSrc remembers the format of the last converted frame. A converter is also needed when
  // only the count must change, and once made it stays in use while the source format stays the
  // same.
  if (Frame->format != Is->AudioSrc.Fmt || ff::av_channel_layout_compare(&Frame->ch_layout, &Is->AudioSrc.ChLayout) ||
      Frame->sample_rate != Is->AudioSrc.Freq || (WantedNbSamples != NbSamples && !Is->SwrCtx)) {
    Is->SwrCtx.reset();
    SwrContext* Swr = nullptr;
    int Ret = ff::swr_alloc_set_opts2(&Swr, &Is->AudioTgt.ChLayout, Is->AudioTgt.Fmt, Is->AudioTgt.Freq,
                                      &Frame->ch_layout, static_cast<AVSampleFormat>(Frame->format),
                                      Frame->sample_rate, 0, nullptr);
    // Ownership is taken before the result is checked, so a context that fails swr_init is still
    // freed.
    Is->SwrCtx.reset(Swr);
    if (Ret < 0 || ff::swr_init(Swr) < 0) {
      char Msg[512];
      const char* SrcFmt = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Frame->format));
      const char* TgtFmt = ff::av_get_sample_fmt_name(Is->AudioTgt.Fmt);
      std::snprintf(Msg, sizeof Msg,
                    "Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d "
                    "channels!",
                    Frame->sample_rate, SrcFmt ? SrcFmt : "none", Frame->ch_layout.nb_channels, Is->AudioTgt.Freq,
                    TgtFmt ? TgtFmt : "none", TgtChannels);
      Player->ReportError(Msg);
      Is->SwrCtx.reset();
      return -1;
    }
    if (ff::av_channel_layout_copy(&Is->AudioSrc.ChLayout, &Frame->ch_layout) < 0)
      return -1;
    Is->AudioSrc.Freq = Frame->sample_rate;
    Is->AudioSrc.Fmt = static_cast<AVSampleFormat>(Frame->format);
  }

  int Size;
  if (Is->SwrCtx) {
    const uint8_t** In = const_cast<const uint8_t**>(Frame->extended_data);
    // The 256 extra samples leave room for what the converter held back earlier. For 1024 samples
    // from 44100 to 48000 Hz this is 1114 + 256 = 1370.
    const int OutCount =
        static_cast<int>(static_cast<int64_t>(WantedNbSamples) * Is->AudioTgt.Freq / Frame->sample_rate + 256);
    const int OutSize = ff::av_samples_get_buffer_size(nullptr, TgtChannels, OutCount, Is->AudioTgt.Fmt, 0);
    if (OutSize < 0) {
      LogWorker().Log(Player, llError, "av_samples_get_buffer_size() failed");
      return -1;
    }
    if (WantedNbSamples != NbSamples) {
      // Spreads the added or dropped samples over the whole frame, in output samples. Going from
      // 1024 to 1000 at equal rates means -24 over a distance of 1000.
      if (ff::swr_set_compensation(
              Is->SwrCtx.get(),
              static_cast<int>(static_cast<int64_t>(WantedNbSamples - NbSamples) * Is->AudioTgt.Freq / Frame->sample_rate),
              static_cast<int>(static_cast<int64_t>(WantedNbSamples) * Is->AudioTgt.Freq / Frame->sample_rate)) < 0) {
        Player->ReportError("swr_set_compensation() failed");
        return -1;
      }
    }
    ff::av_fast_malloc(&Is->AudioBuf1, &Is->AudioBuf1Size, static_cast<size_t>(OutSize));
    if (!Is->AudioBuf1) {
      Player->ReportError("av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
    uint8_t** Out = &Is->AudioBuf1;
    const int Len2 = ff::swr_convert(Is->SwrCtx.get(), Out, OutCount, In, NbSamples);
    if (Len2 < 0) {
      Player->ReportError("swr_convert() failed");
      return -1;
    }
    // A completely filled buffer means the converter may still hold samples. Initialising it again
    // discards them, so they do not pile up as delay.
    if (Len2 == OutCount) {
      LogWorker().Log(Player, llWarning, "audio buffer is probably too small");
      if (ff::swr_init(Is->SwrCtx.get()) < 0)
        Is->SwrCtx.reset();
    }
    Is->AudioBuf = Is->AudioBuf1;
    Size = Len2 * TgtChannels * ff::av_get_bytes_per_sample(Is->AudioTgt.Fmt);
  } else {
    Is->AudioBuf = Frame->data[0];
    Size = DataSize;
  }

  // Tempo and pitch.
  if ((SpeedChange || Is->RequestedPitch != 1.0f) && TempoByST) {
    // From here samples are handled as 16-bit, both in the two bytes per channel below and in the
    // casts to short.
    if (Is->AudioTgt.Fmt != AV_SAMPLE_FMT_S16) {
      Player->ReportError("Invalidate audio format for changing playback speed and/or audio pitch.");
      return -1;
    }
    const int FrameBytes = TgtChannels * 2;
    int OutBytes = Size;
    // Rounded down to whole frames: 4096 stereo bytes at speed 1.5 give 2731, then 2728. The
    // allocation below takes at least one frame, so a very high speed never asks for zero bytes.
    if (SpeedChange)
      OutBytes = static_cast<int>(std::lround(Size / Speed)) / FrameBytes * FrameBytes;
    ff::av_fast_malloc(&Is->TempoBuf, &Is->TempoBufSize, static_cast<size_t>(std::max(OutBytes, FrameBytes)));
    if (!Is->TempoBuf) {
      Player->ReportError("av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
    const double Tempo = SpeedChange ? Speed : 1.0;
    const float Pitch = Is->RequestedPitch;
    // The instance is made on first use and kept. The SoundTouch fields mirror what it was last
    // told, so later calls pass on only values that differ.
    if (!Is->SoundTouch) {
      Is->SoundTouch = st::soundtouch_createInstance();
      if (!Is->SoundTouch) {
        Player->ReportError("soundtouch_createInstance() failed");
        return AVERROR(ENOMEM);
      }
      Is->SoundTouchChannels = TgtChannels;
      Is->SoundTouchSampleRate = Is->AudioTgt.Freq;
      st::soundtouch_setChannels(Is->SoundTouch, static_cast<unsigned>(TgtChannels));
      st::soundtouch_setSampleRate(Is->SoundTouch, static_cast<unsigned>(Is->AudioTgt.Freq));
      Is->SoundTouchTempo = 1.0;
      if (SpeedChange) {
        Is->SoundTouchTempo = Tempo;
        st::soundtouch_setTempo(Is->SoundTouch, static_cast<float>(Tempo));
      }
      Is->SoundTouchPitch = Pitch;
      st::soundtouch_setPitch(Is->SoundTouch, Pitch);
    } else {
      if (Is->SoundTouchChannels != TgtChannels) {
        Is->SoundTouchChannels = TgtChannels;
        st::soundtouch_setChannels(Is->SoundTouch, static_cast<unsigned>(TgtChannels));
      }
      if (Is->SoundTouchSampleRate != Is->AudioTgt.Freq) {
        Is->SoundTouchSampleRate = Is->AudioTgt.Freq;
        st::soundtouch_setSampleRate(Is->SoundTouch, static_cast<unsigned>(Is->AudioTgt.Freq));
      }
      if (Is->SoundTouchTempo != Tempo) {
        Is->SoundTouchTempo = Tempo;
        st::soundtouch_setTempo(Is->SoundTouch, static_cast<float>(Tempo));
      }
      if (Is->SoundTouchPitch != Pitch) {
        Is->SoundTouchPitch = Pitch;
        st::soundtouch_setPitch(Is->SoundTouch, Pitch);
      }
    }
    // Cleared on a seek and when the stage comes back into use, not on a
    // speed change while it runs (that would cut the sound).
    if (Is->SoundTouchIdle || Is->SoundTouchSerial != Af->Serial)
      st::soundtouch_clear(Is->SoundTouch);
    Is->SoundTouchIdle = false;
    Is->SoundTouchSerial = Af->Serial;
    // Counts are in frames, not bytes. Output beyond what is asked for below stays inside
    // SoundTouch for later calls.
    st::soundtouch_putSamples_i16(Is->SoundTouch, reinterpret_cast<const short*>(Is->AudioBuf),
                                  static_cast<unsigned>(Size / FrameBytes));
    const unsigned Received = st::soundtouch_receiveSamples_i16(Is->SoundTouch, reinterpret_cast<short*>(Is->TempoBuf),
                                                                static_cast<unsigned>(OutBytes / FrameBytes));
    // This return comes before the clock is updated, so AudioClock still belongs to the previous
    // chunk.
    if (Received == 0)
      return -1; // SoundTouch is still filling up: silence meanwhile
    Is->AudioBuf = Is->TempoBuf;
    Size = static_cast<int>(Received) * FrameBytes;
  } else {
    // Marks the stage as bypassed, so that its next use clears old sound first.
    Is->SoundTouchIdle = true;
  }

  // The clock is the media time at the end of the frame and uses the original sample count,
  // whatever the resampler or SoundTouch made of it. A frame at 10.0 s with 1024 samples at 48000
  // Hz gives about 10.021.
  Is->AudioClock = std::isnan(Af->Pts) ? NAN : Af->Pts + static_cast<double>(NbSamples) / Frame->sample_rate;
  if (OutClock)
    *OutClock = Is->AudioClock;
  Is->AudioClockSerial = Af->Serial;
  Is->AudioChunkMarker = 1;
  return Size;
}

// Must fill all Len bytes, as SDL2 does not clear the buffer beforehand. One call may use several
// chunks, or only part of one.
void SDLCALL SdlAudioCallback(void* Opaque, Uint8* Stream, int Len)
{
  auto* Is = static_cast<TStreamState*>(Opaque);
  TFFBasePlayer* Player = Is->Owner;
  // Taken before any decoding, since it starts the waiting limit in AudioDecodeFrame and also
  // dates the clock set at the end.
  Player->AudioCallbackTime = ff::av_gettime_relative();
  int LastSize = 0;
  while (Len > 0) {
    if (Is->AudioBufIndex >= static_cast<int>(Is->AudioBufSize)) {
      double Clock = NAN;
      LastSize = AudioDecodeFrame(Is, &Clock, Player);
      if (Is->Audioq.AbortRequest) {
        // Closing: what is left of SDL's buffer would play as noise.
        std::memset(Stream, 0, static_cast<size_t>(Len));
        return;
      }
      if (LastSize < 0) {
        // A null AudioBuf with a non-zero size stands for silence. The size is cut to whole frames
        // so that channels stay aligned: with 12-byte frames, 512 would become 504.
        Is->AudioBuf = nullptr;
        Is->AudioBufSize = static_cast<unsigned>(SDL_AUDIO_MIN_BUFFER_SIZE / Is->AudioTgt.FrameSize * Is->AudioTgt.FrameSize);
      } else {
        // The hook sees the chunk once, before volume and mute are applied.
        DoAudioHook(Player, Is, Is->AudioBuf, LastSize, Clock);
        if (Is->ShowMode != SHOW_MODE_VIDEO)
          UpdateSampleDisplay(Is, reinterpret_cast<const int16_t*>(Is->AudioBuf), LastSize);
        Is->AudioBufSize = static_cast<unsigned>(LastSize);
      }
      Is->AudioBufIndex = 0;
    }
    const int Len1 = std::min(static_cast<int>(Is->AudioBufSize) - Is->AudioBufIndex, Len);
    const bool Muted = Player->Mute;
    const int Volume = Player->AudioVolume;
    // At full volume a plain copy is enough. Otherwise the target is zeroed first, because
    // SDL_MixAudioFormat adds to what is already there; when muted or without data the zeros are
    // the output.
    if (!Muted && Is->AudioBuf && Volume == SDL_MIX_MAXVOLUME) {
      std::memcpy(Stream, Is->AudioBuf + Is->AudioBufIndex, static_cast<size_t>(Len1));
    } else {
      std::memset(Stream, 0, static_cast<size_t>(Len1));
      if (!Muted && Is->AudioBuf)
        sdl::SDL_MixAudioFormat(Stream, Is->AudioBuf + Is->AudioBufIndex, AUDIO_S16SYS, static_cast<Uint32>(Len1),
                                Volume);
    }
    Len -= Len1;
    Stream += Len1;
    Is->AudioBufIndex += Len1;
  }
  Is->AudioWriteBufSize = static_cast<int>(Is->AudioBufSize) - Is->AudioBufIndex;
  // The clock stays as it was when the chunk has no timestamp or the last decode reported the end
  // of the stream.
  if (!std::isnan(Is->AudioClock) && LastSize != AVERROR_EOF) {
    // AudioClock is the end of the current chunk, so sound not yet heard is subtracted: two
    // hardware buffers plus the unread rest. With 8192-byte buffers, 2048 bytes left and 192000
    // bytes per second, that is 18432 / 192000 = 0.096 s.
    SetClockAt(Is->Audclk,
               Is->AudioClock - static_cast<double>(2 * Is->AudioHwBufSize + Is->AudioWriteBufSize) / Is->AudioTgt.BytesPerSec,
               Is->AudioClockSerial, Player->AudioCallbackTime / 1000000.0);
    SyncClockToSlave(Is->Extclk, Is->Audclk);
  }
}

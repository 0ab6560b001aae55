// A minimal player on the engine base (its refresh only ticks the position)
// and the audio helpers the player tests share.
#pragma once

#include "AudioOutput.h"
#include "FFBasePlay.h"
#include "SDLLoader.h"
#include "SoundTouchApi.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class TTestPlayer : public TFFBasePlayer {
public:
  using TFFBasePlayer::TFFBasePlayer;
  ~TTestPlayer() override
  {
    Stop(true);
    JoinPlayerThreads();
  }
  std::string ClassName() const override { return "TTestPlayer"; }

  void VideoRefresh(TStreamState* Is, double& RemainingTime) override
  {
    Refreshes++;
    if (OnRefresh)
      OnRefresh(Is, RemainingTime);
    PositionTick();
  }
  void CloseStream() override
  {
    if (OnClose)
      OnClose();
    TFFBasePlayer::CloseStream();
  }

  std::atomic<int> Refreshes{0};
  std::function<void(TStreamState*, double&)> OnRefresh; // play thread
  std::function<void()> OnClose;                         // play thread
};

// A stream state with only an audio stream "present" (a stand-in AVStream),
// its queues initialised and started, owned by Player.
inline AVStream* StandInStream()
{
  static AVStream Stream{};
  return &Stream;
}

inline std::unique_ptr<TStreamState> MakeAudioState(TFFBasePlayer* Player)
{
  auto Is = std::make_unique<TStreamState>();
  Is->Owner = Player;
  EXPECT_EQ(Is->Audioq.Init(), 0);
  EXPECT_EQ(Is->Videoq.Init(), 0);
  EXPECT_EQ(Is->Subtitleq.Init(), 0);
  EXPECT_EQ(Is->Sampq.Init(&Is->Audioq, SAMPLE_QUEUE_SIZE, true), 0);
  EXPECT_EQ(Is->Pictq.Init(&Is->Videoq, VIDEO_PICTURE_QUEUE_SIZE, true), 0);
  EXPECT_EQ(Is->Subpq.Init(&Is->Subtitleq, SUBPICTURE_QUEUE_SIZE, false), 0);
  InitClock(Is->Audclk, &Is->Audioq.Serial);
  InitClock(Is->Vidclk, &Is->Videoq.Serial);
  InitClock(Is->Extclk, nullptr);
  Is->AudioSt = StandInStream();
  Is->AudioStream = 0;
  Is->InputStartTime = 0;
  return Is;
}

// Sine tone of Hz at Rate, Channels channels, in Format (planar float or
// interleaved S16), starting at sample First; the phase is offset so that
// the first sample is not zero.
inline double ToneValue(double Hz, int Rate, int64_t Sample)
{
  return 0.5 * std::sin(2 * M_PI * Hz * static_cast<double>(Sample) / Rate + M_PI / 4);
}

inline TFramePtr MakeToneFrame(AVSampleFormat Format, int Rate, int Channels, int Samples, int64_t First, double Hz)
{
  TFramePtr F(ff::av_frame_alloc());
  F->format = Format;
  F->sample_rate = Rate;
  F->nb_samples = Samples;
  ff::av_channel_layout_default(&F->ch_layout, Channels);
  EXPECT_EQ(ff::av_frame_get_buffer(F.get(), 0), 0);
  for (int I = 0; I < Samples; I++) {
    const double V = ToneValue(Hz, Rate, First + I);
    for (int C = 0; C < Channels; C++) {
      if (Format == AV_SAMPLE_FMT_FLTP)
        reinterpret_cast<float*>(F->data[C])[I] = static_cast<float>(V);
      else
        reinterpret_cast<int16_t*>(F->data[0])[I * Channels + C] = static_cast<int16_t>(std::lround(V * 32767));
    }
  }
  F->pts = First;
  return F;
}

// Feeds Total samples of tone into the sample queue in frames of FrameSize,
// then marks the packet queue finished. Runs on its own thread.
class TToneFeeder {
public:
  TToneFeeder(TStreamState* Is, AVSampleFormat Format, int Rate, int Channels, int64_t Total, double Hz,
              int FrameSize = 1024)
  {
    FThread = std::thread([=] {
      for (int64_t First = 0; First < Total; First += FrameSize) {
        const int N = static_cast<int>(std::min<int64_t>(FrameSize, Total - First));
        TFramePtr F = MakeToneFrame(Format, Rate, Channels, N, First, Hz);
        TQueuedFrame* Af = Is->Sampq.PeekWritable();
        if (!Af)
          return;
        Af->Pts = static_cast<double>(First) / Rate;
        Af->Pos = First * 4;
        Af->Serial = Is->Audioq.Serial;
        Af->Duration = static_cast<double>(N) / Rate;
        ff::av_frame_move_ref(Af->Frame.get(), F.get());
        Is->Sampq.Push();
      }
      Is->Audioq.Finished = true;
      Is->Sampq.Signal();
    });
  }
  ~TToneFeeder() { FThread.join(); }

private:
  std::thread FThread;
};

// Counts the threads of the process.
inline int ProcessThreadCount()
{
  int N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator("/proc/self/task"))
    N++;
  return N;
}

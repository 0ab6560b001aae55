/*
 * Turns a ring of interleaved 16-bit samples into a waveform or one column of a spectrum.
 * VisualStartIndex gives the ring position to draw from, FindWaveTrigger can shift it for waves,
 * and DrawWaves or SpectrumColumn then reads forward from it. Every ring access goes through
 * RingIndex, so Ring must hold VisualRingSize samples. SpectrumPrepare must succeed before
 * SpectrumColumn draws anything.
 */
#include "PlayerVisual.h"

#include "FFApi.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

template <class T> T* Aligned(T* P)
{
  // Rounds up to the next multiple of 32, moving at most 31 bytes, so the buffer needs 32 spare
  // bytes.
  const auto Address = reinterpret_cast<uintptr_t>(P);
  return reinterpret_cast<T*>((Address + 31) & ~uintptr_t(31));
}

// Complex values per channel: Freqs + 1, rounded up to keep 32-byte steps.
size_t OutStride(int Freqs) { return (static_cast<size_t>(Freqs) + 1 + 3) & ~size_t(3); }

} // namespace

// Works in sample frames and converts to ring samples only at the end. In stereo, 4096 unwritten
// bytes are 1024 frames; with an age of 200 and 1024 frames used, the delay is 1024 - 200 + 2048 =
// 2872 frames, so the start lies 5744 samples behind the write index.
int VisualStartIndex(int RingWriteIndex, int Channels, int SamplesUsed, int UnwrittenBytes, int64_t CallbackAgeSamples)
{
  Channels = std::max(Channels, 1);
  int64_t Delay = UnwrittenBytes / (2 * Channels);
  Delay -= CallbackAgeSamples;
  Delay += 2 * static_cast<int64_t>(SamplesUsed);
  // At least SamplesUsed frames must lie between start and write index, or the picture would run
  // into samples not yet written.
  Delay = std::max<int64_t>(Delay, SamplesUsed);
  return RingIndex(RingWriteIndex - Delay * Channels);
}

// Scans back up to 1000 samples in whole frames, so the result stays on Start's channel. A
// crossing with A = 3000 and D = -2500 scores 5500; falling slopes therefore win over rising ones.
// On a tie the crossing nearest Start stays, and without a crossing Start itself is returned.
int FindWaveTrigger(const int16_t* Ring, int Start, int Channels)
{
  Channels = std::max(Channels, 1);
  int Best = Start;
  int BestScore = INT_MIN;
  for (int I = 0; I < 1000; I += Channels) {
    const int Idx = RingIndex(static_cast<int64_t>(Start) - I);
    const int A = Ring[Idx];
    const int B = Ring[RingIndex(Idx + 4 * Channels)];
    const int C = Ring[RingIndex(Idx + 5 * Channels)];
    const int D = Ring[RingIndex(Idx + 9 * Channels)];
    // A zero crossing between b and c, steepest first.
    if ((B < 0) != (C < 0) && A - D > BestScore) {
      BestScore = A - D;
      Best = Idx;
    }
  }
  return Best;
}

void DrawWaves(const int16_t* Ring, int Start, int Channels, int Left, int Top, int Width, int Height,
               const TFillRect& FillWave, const TFillRect& FillSeparator)
{
  Channels = std::max(Channels, 1);
  const int H = Height / Channels;
  // Full scale takes 45% of the band on either side of its centre. With Height 480 and two
  // channels, H is 240 and H2 is 108, so a sample of -32768 gives a bar of 108 pixels.
  const int H2 = H * 9 / 20;
  for (int Ch = 0; Ch < Channels; ++Ch) {
    int I = RingIndex(static_cast<int64_t>(Start) + Ch);
    const int CentreY = Top + Ch * H + H / 2;
    for (int X = 0; X < Width; ++X) {
      const int Y = (Ring[I] * H2) >> 15;
      // Rectangles need a positive height, so a negative sample starts above the centre line and
      // reaches down to it.
      if (Y < 0)
        FillWave(Left + X, CentreY + Y, 1, -Y);
      else
        FillWave(Left + X, CentreY, 1, Y);
      I = RingIndex(static_cast<int64_t>(I) + Channels);
    }
  }
  for (int Ch = 1; Ch < Channels; ++Ch)
    FillSeparator(Left, Top + Ch * H, Width, 1);
}

int SpectrumBits(int Height)
{
  // Height 480 needs 960 samples and gives 10 bits, hence 512 frequencies, enough for one per row.
  // The 64-bit shift keeps large heights from overflowing.
  int Bits = 1;
  while ((int64_t(1) << Bits) < 2 * static_cast<int64_t>(Height))
    ++Bits;
  return Bits;
}

bool SpectrumPrepare(const TSpectrumRefs& S, int Bits)
{
  if (S.Tx && Bits == S.Bits)
    return true;
  // S refers to the owner's fields, so the old transform must be freed before av_tx_init
  // overwrites its pointer.
  SpectrumRelease(S);
  const int Freqs = 1 << (Bits - 1);
  const float Scale = 1.0f;
  if (ff::av_tx_init(&S.Tx, &S.Fn, AV_TX_FLOAT_RDFT, 0, 1 << Bits, &Scale, 0) < 0 || !S.Tx) {
    SpectrumRelease(S);
    return false;
  }
  // Room to align both buffers to 32 bytes, as the transform's SIMD code
  // wants them.
  S.In.assign(4 * static_cast<size_t>(Freqs) + 8, 0.0f);
  // The stride is a multiple of 4 complex values, or 32 bytes, so aligning channel 0 aligns
  // channel 1 too. For 512 frequencies it is 516.
  S.Out.assign(2 * OutStride(Freqs) + 4, AVComplexFloat{0, 0});
  S.Bits = Bits;
  return true;
}

void SpectrumRelease(const TSpectrumRefs& S)
{
  if (S.Tx)
    ff::av_tx_uninit(&S.Tx);
  S.Tx = nullptr;
  S.Fn = nullptr;
  S.Bits = 0;
  S.In.clear();
  S.Out.clear();
}

void SpectrumColumn(const TSpectrumRefs& S, const int16_t* Ring, int Start, int Channels, uint8_t* Pixels, int Pitch,
                    int Height)
{
  if (!S.Tx)
    return;
  Channels = std::max(Channels, 1);
  const int Freqs = 1 << (S.Bits - 1);
  const int Shown = std::min(Channels, 2);
  for (int Ch = 0; Ch < Shown; ++Ch) {
    float* In = Aligned(S.In.data()) + static_cast<size_t>(Ch) * 2 * Freqs;
    AVComplexFloat* Out = Aligned(S.Out.data()) + static_cast<size_t>(Ch) * OutStride(Freqs);
    int I = RingIndex(static_cast<int64_t>(Start) + Ch);
    for (int X = 0; X < 2 * Freqs; ++X) {
      // A parabolic window: W runs from -1 to just under 1, so the weight is 0 at the first sample
      // and 1 in the middle, which softens the cut edges.
      const double W = static_cast<double>(X - Freqs) / Freqs;
      In[X] = static_cast<float>(Ring[I] * (1.0 - W * W));
      I = RingIndex(static_cast<int64_t>(I) + Channels);
    }
    S.Fn(S.Tx, Out, In, sizeof(float));
    // The first and last bins of a real transform have no imaginary part, so the last one is
    // folded into bin 0. The rows below stop before Out[Freqs].
    Out[0].im = Out[Freqs].re;
    Out[Freqs].re = 0;
  }
  const double Weight = 1.0 / std::sqrt(static_cast<double>(Freqs));
  auto Level = [Weight](const AVComplexFloat& C) {
    // The square root of the scaled magnitude lifts quiet tones. With 256 frequencies the weight
    // is 1/16, so a magnitude of 160000 gives 10000 and then level 100.
    const double V = std::sqrt(std::sqrt(double(C.re) * C.re + double(C.im) * C.im) * Weight);
    return static_cast<uint32_t>(std::min<long>(std::lround(V), 255));
  };
  const AVComplexFloat* Out0 = Aligned(S.Out.data());
  const AVComplexFloat* Out1 = Shown > 1 ? Out0 + OutStride(Freqs) : Out0;
  const int Rows = std::min(Height, Freqs);
  for (int Y = 0; Y < Rows; ++Y) {
    const uint32_t A = Level(Out0[Y]);
    const uint32_t B = Level(Out1[Y]);
    // Levels 200 and 100 give red 200, green 100 and blue 150; the top byte stays 0.
    const uint32_t Pixel = (A << 16) + (B << 8) + (A + B) / 2;
    auto* Row = reinterpret_cast<uint32_t*>(Pixels + static_cast<ptrdiff_t>(Height - 1 - Y) * Pitch);
    *Row = Pixel;
  }
}

// Pixel work of the audio visualisation: where in the sample ring a picture
// starts, the wave bars, and the spectrum column through a real FFT.
#pragma once

extern "C" {
#include <libavutil/tx.h>
}

#include <cstdint>
#include <functional>
#include <vector>

inline constexpr int VisualRingSize = 524288; // samples of the visualisation ring

// Wrap-around index into the ring.
inline int RingIndex(int64_t I) { return static_cast<int>(((I % VisualRingSize) + VisualRingSize) % VisualRingSize); }

// The ring index of the oldest sample to draw while playing. UnwrittenBytes:
// what the current device chunk still holds; CallbackAgeSamples: samples the
// device played since the last callback (0 when unknown).
int VisualStartIndex(int RingWriteIndex, int Channels, int SamplesUsed, int UnwrittenBytes, int64_t CallbackAgeSamples);

// Moves a wave start to the best trigger point before it, so that a steady
// tone stands still.
int FindWaveTrigger(const int16_t* Ring, int Start, int Channels);

using TFillRect = std::function<void(int X, int Y, int W, int H)>;

// The wave bars of every channel and then, through FillSeparator, the lines
// between the channels.
void DrawWaves(const int16_t* Ring, int Start, int Channels, int Left, int Top, int Width, int Height,
               const TFillRect& FillWave, const TFillRect& FillSeparator);

// Smallest b >= 1 with 2^b >= 2 x Height.
int SpectrumBits(int Height);

// The spectrum transform and its buffers, as the stream state keeps them.
struct TSpectrumRefs {
  AVTXContext*& Tx;
  av_tx_fn& Fn;
  int& Bits;
  std::vector<float>& In;
  std::vector<AVComplexFloat>& Out; // (frequencies + 1) per channel, 2 channels
};

// Makes the transform for 2^Bits samples unless it is there; false when it
// cannot be made (then nothing is kept).
bool SpectrumPrepare(const TSpectrumRefs& S, int Bits);
void SpectrumRelease(const TSpectrumRefs& S);

// Fills one column (Height pixels, Pitch bytes apart, top first) from the
// samples at Start: red from channel 0, green from channel 1 (channel 0
// again for mono), blue their mean; the lowest frequency at the bottom.
void SpectrumColumn(const TSpectrumRefs& S, const int16_t* Ring, int Start, int Channels, uint8_t* Pixels, int Pitch,
                    int Height);

// A transform with its own storage (tests, benchmarks).
struct TSpectrum {
  AVTXContext* Tx = nullptr;
  av_tx_fn Fn = nullptr;
  int Bits = 0;
  std::vector<float> In;
  std::vector<AVComplexFloat> Out;
  TSpectrumRefs Refs() { return TSpectrumRefs{Tx, Fn, Bits, In, Out}; }
  TSpectrum() = default;
  ~TSpectrum() { SpectrumRelease(Refs()); }
  TSpectrum(const TSpectrum&) = delete;
  TSpectrum& operator=(const TSpectrum&) = delete;
};

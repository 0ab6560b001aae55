// A player under test: headless SDL drivers, the handlers recorded, waits
// that pump the main-thread queue, and the picture on display read back.
#pragma once

#include "FFPlay.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TOpenInfo {
  int64_t Duration = 0;
  int FrameWidth = 0, FrameHeight = 0;
  bool OnMainThread = false;
  int DecoderVideoStreams = -1;
};

class TPlayerHarness {
public:
  TPlayerHarness();
  ~TPlayerHarness();

  TDEZudura& P() { return *FPlayer; }
  void Destroy() { FPlayer.reset(); }

  // Pumps until Done holds; false on time-out.
  static bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = std::chrono::seconds(30));
  static void Pump(std::chrono::milliseconds Time);

  std::vector<TPlayState> States();
  int CountState(TPlayState S);
  bool WaitState(TPlayState S, int Count = 1, std::chrono::milliseconds Limit = std::chrono::seconds(30));

  // The renderer's pixels (ARGB8888), read on the play thread.
  struct TPixels {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Data;
    uint32_t At(int X, int Y) const { return Data[static_cast<size_t>(Y) * Width + X]; }
  };
  bool ReadPixels(TPixels& Out);
  // The frame number drawn on the display (the luma of the read pixels).
  int DisplayedFrame();

  int OpenFailedCount = 0;
  std::vector<TOpenInfo> Opens;

private:
  std::unique_ptr<TDEZudura> FPlayer;
  std::mutex FLock;
  std::vector<TPlayState> FStates;
};

// Fixtures the player tests share: 25 frames per second, a key frame every
// Gop pictures.
TFixtureRecipe PlayerRecipe(const std::string& Name, double Seconds, int Gop, bool Audio = true, bool Video = true);

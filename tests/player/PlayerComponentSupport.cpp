/*
 * Drives a player headlessly for tests and records what it reports. The constructor installs
 * handlers that fill the state list, the failure count and the open records; the wait methods pump
 * the main thread while polling those records. The picture on display is read back through the
 * renderer and reduced to luma, from which the frame number is read.
 */
#include "PlayerComponentSupport.h"

#include "GraphicsPin.h"
#include "SDLLoader.h"
#include "Watchdog.h"

#include <thread>

TPlayerHarness::TPlayerHarness()
{
  KeepGraphicsLibrariesLoaded();
  LoadTestLibraries(PlayerLibs);
  FPlayer = std::make_unique<TDEZudura>();
  FPlayer->SetAudioDriver("dummy");
  FPlayer->SetVideoDriver("offscreen");
  FPlayer->SetOnState([this](TObject*, TPlayState S) {
    std::lock_guard L(FLock);
    FStates.push_back(S);
  });
  FPlayer->SetOnOpenFailed([this](TObject*) { ++OpenFailedCount; });
  FPlayer->OnFileOpen = [this](TObject* Sender, int64_t Duration, int W, int H, int&, int&) {
    TOpenInfo I;
    I.Duration = Duration;
    I.FrameWidth = W;
    I.FrameHeight = H;
    I.OnMainThread = IsMainThread();
    I.DecoderVideoStreams = static_cast<TDEZudura*>(Sender)->Decoder().VideoStreamCount();
    Opens.push_back(I);
  };
}

// Members die in reverse order of declaration, so FStates and FLock would go before FPlayer;
// resetting it first keeps them alive for handlers that run during its shutdown.
TPlayerHarness::~TPlayerHarness() { FPlayer.reset(); }

bool TPlayerHarness::PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit)
{
  return WaitWithPumping(Done, static_cast<uint32_t>(HangLimit(Limit).count()));
}

void TPlayerHarness::Pump(std::chrono::milliseconds Time)
{
  // The condition never holds, so this pumps for the whole time given.
  WaitWithPumping([] { return false; }, static_cast<uint32_t>(Time.count()));
}

std::vector<TPlayState> TPlayerHarness::States()
{
  std::lock_guard L(FLock);
  return FStates;
}

int TPlayerHarness::CountState(TPlayState S)
{
  std::lock_guard L(FLock);
  return static_cast<int>(std::count(FStates.begin(), FStates.end(), S));
}

bool TPlayerHarness::WaitState(TPlayState S, int Count, std::chrono::milliseconds Limit)
{
  // Counts since construction, not since the call: waiting for a second stop needs Count = 2.
  return PumpUntil([&] { return CountState(S) >= Count; }, Limit);
}

bool TPlayerHarness::ReadPixels(TPixels& Out)
{
  bool Ok = false;
  FPlayer->WithRenderer([&](SDL_Renderer* R) {
    if (!R)
      return;
    int W = 0, H = 0;
    if (sdl::SDL_GetRendererOutputSize(R, &W, &H) < 0 || W <= 0 || H <= 0)
      return;
    Out.Width = W;
    Out.Height = H;
    Out.Data.assign(static_cast<size_t>(W) * H, 0);
    // The pitch is in bytes: a 320-pixel row takes 1280.
    Ok = sdl::SDL_RenderReadPixels(R, nullptr, SDL_PIXELFORMAT_ARGB8888, Out.Data.data(), W * 4) == 0;
  });
  return Ok;
}

int TPlayerHarness::DisplayedFrame()
{
  TPixels Px;
  if (!ReadPixels(Px))
    return -2;
  std::vector<uint8_t> Luma(Px.Data.size());
  for (size_t I = 0; I < Px.Data.size(); ++I) {
    const uint32_t P = Px.Data[I];
    const int R = (P >> 16) & 0xFF, G = (P >> 8) & 0xFF, B = P & 0xFF;
    // The weights sum to 1000, so white stays 255 and fits a byte; pure green gives 149.
    Luma[I] = static_cast<uint8_t>((R * 299 + G * 587 + B * 114) / 1000);
  }
  return ReadFramePattern(Luma.data(), Px.Width, Px.Width, Px.Height);
}

TFixtureRecipe PlayerRecipe(const std::string& Name, double Seconds, int Gop, bool Audio, bool Video)
{
  TFixtureRecipe R;
  R.Name = Name;
  R.Seconds = Seconds;
  R.Gop = Gop;
  if (Video) {
    R.VideoEncoder = "libx264";
    R.VideoOptions = {{"preset", "ultrafast"}};
  }
  if (Audio)
    R.AudioEncoder = "aac";
  return R;
}

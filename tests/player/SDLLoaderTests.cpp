#include "PlayerTestSupport.h"
#include "SDLVideoApi.h"
#include "WavePlayer.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

class SDLLoaderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(PlayerLibs);
    SDLLoader().RefreshLists();
  }
};

std::atomic<int> InitCalls{0};
decltype(sdl::SDL_Init) RealInit = nullptr;
int SDLCALL CountingInit(Uint32 Flags)
{
  InitCalls++;
  return RealInit(Flags);
}

} // namespace

TEST_F(SDLLoaderTest, UnknownAudioDriverFailsAndLeavesSdlStopped)
{
  TTestPlayer Player;
  EXPECT_FALSE(SDLLoader().Init(&Player, "nosuch", true, "offscreen"));
  EXPECT_EQ(SDLLoader().LastError(), "Audio driver \"nosuch\" not available");
  EXPECT_EQ(sdl::SDL_WasInit(0), 0u);
  EXPECT_FALSE(SDLLoader().Started());

  EXPECT_FALSE(SDLLoader().Init(&Player, "dummy", true, "nosuch"));
  EXPECT_EQ(SDLLoader().LastError(), "Video driver \"nosuch\" not available");
  EXPECT_EQ(sdl::SDL_WasInit(0), 0u);
}

TEST_F(SDLLoaderTest, PlayersShareOneStartAndTheLastReleaseStopsSdl)
{
  RealInit = sdl::SDL_Init;
  sdl::SDL_Init = CountingInit;
  {
    TTestPlayer First, Second;
    ASSERT_TRUE(SDLLoader().Init(&First, "dummy", true, "offscreen")) << SDLLoader().LastError();
    EXPECT_EQ(SDLLoader().AudioDriver(), "dummy");
    EXPECT_EQ(SDLLoader().VideoDriver(), "offscreen");
    // The second player's drivers do not matter: it joins.
    ASSERT_TRUE(SDLLoader().Init(&Second, "disk", true, "nosuch"));
    EXPECT_EQ(InitCalls, 1);
    EXPECT_EQ(SDLLoader().AudioDriver(), "dummy");
    EXPECT_TRUE(SDLLoader().IsMember(&Second));

    StartSdlEventThread();
    SDLLoader().Release(&First);
    EXPECT_NE(sdl::SDL_WasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_TRUE(SdlEventThreadRunning());
    SDLLoader().Release(&Second);
    // The shared event thread went before SDL did.
    EXPECT_FALSE(SdlEventThreadRunning());
    EXPECT_EQ(sdl::SDL_WasInit(0), 0u);
    EXPECT_EQ(SDLLoader().AudioDriver(), "");

    // The next start starts SDL again and reads the drivers anew.
    ASSERT_TRUE(SDLLoader().Init(&First, "disk", true, "offscreen"));
    EXPECT_EQ(InitCalls, 2);
    EXPECT_EQ(SDLLoader().AudioDriver(), "disk");
  }
  // The players' destructors left the instance.
  EXPECT_FALSE(SDLLoader().Started());
  EXPECT_EQ(sdl::SDL_WasInit(0), 0u);
  sdl::SDL_Init = RealInit;
}

TEST_F(SDLLoaderTest, LastReleaseLeavesAudioThatSomeoneElseStarted)
{
  TTestPlayer Player;
  ASSERT_TRUE(SDLLoader().Init(&Player, "dummy", true, "offscreen"));
  // The transcoder's audio preview starts SDL's audio on its own.
  ASSERT_EQ(sdl::SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
  SDLLoader().Release(&Player);
  EXPECT_NE(sdl::SDL_WasInit(SDL_INIT_AUDIO), 0u);
  EXPECT_EQ(sdl::SDL_WasInit(SDL_INIT_VIDEO), 0u);
  sdl::SDL_QuitSubSystem(SDL_INIT_AUDIO);
  sdl::SDL_Quit();
}

TEST_F(SDLLoaderTest, WithoutDriverNamesSdlPicksItsOwnNotAnEarlierChoice)
{
  TTestPlayer Player;
  ASSERT_TRUE(SDLLoader().Init(&Player, "disk", true, "offscreen")) << SDLLoader().LastError();
  SDLLoader().Release(&Player);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  // No names: neither the earlier start's hints nor the environment stay.
  // What SDL then picks depends on the machine: a machine without a sound
  // server or a display has nothing to pick, and the start fails.
  const bool Started = SDLLoader().Init(&Player, "", true, "");
  EXPECT_EQ(getenv("SDL_AUDIODRIVER"), nullptr);
  EXPECT_EQ(getenv("SDL_VIDEODRIVER"), nullptr);
  for (const char* Hint : {"SDL_AUDIODRIVER", "SDL_VIDEODRIVER"}) {
    const char* Value = sdl::SDL_GetHint(Hint);
    EXPECT_TRUE(!Value || !*Value) << Hint << ": " << Value;
  }
  if (Started) {
    EXPECT_EQ(SDLLoader().AudioDriver(), sdl::SDL_GetCurrentAudioDriver());
    EXPECT_EQ(SDLLoader().VideoDriver(), sdl::SDL_GetCurrentVideoDriver());
    // SDL picks neither of these on its own.
    EXPECT_NE(SDLLoader().AudioDriver(), "dummy");
    EXPECT_NE(SDLLoader().AudioDriver(), "disk");
  } else {
    EXPECT_FALSE(SDLLoader().LastError().empty());
  }
  SDLLoader().Release(&Player);
}

TEST(SDLLoaderNotLoaded, InitReportsSdlNotLoaded)
{
  LoadTestLibraries(DecoderLibs);
  ASSERT_EQ(sdl::SDL_Init, nullptr);
  TTestPlayer Player;
  EXPECT_FALSE(SDLLoader().Init(&Player, "dummy", true, "offscreen"));
  EXPECT_EQ(SDLLoader().LastError(), "SDL2 not loaded.");
  // Loaded later, the driver lists are read at the next start.
  ASSERT_TRUE(FFLoader().LoadLibrary(liSDL2));
  EXPECT_TRUE(SDLLoader().Init(&Player, "dummy", true, "offscreen")) << SDLLoader().LastError();
  SDLLoader().Release(&Player);
}

TEST(SDLLoaderSignals, SigintEndsTheProcessWhilePlaying)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LoadTestLibraries(PlayerLibs);
        SDLLoader().RefreshLists();
        auto* Player = new TTestPlayer;
        if (!SDLLoader().Init(Player, "dummy", true, "offscreen"))
          std::_Exit(2);
        Player->SetStreamState(MakeAudioState(Player).release());
        Player->StartPlayThreads();
        std::this_thread::sleep_for(100ms);
        std::raise(SIGINT);
        std::this_thread::sleep_for(2s);
        std::_Exit(0); // SDL swallowed the signal
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// SDL's handlers would turn SIGTERM into a quit event that only closes the
// players: neither the environment nor an earlier SDL_Quit (which clears the
// hints) may bring them back, for the players or the audio preview. Returns
// only when something swallowed the signal.
[[noreturn]] void StartSdlThenRaiseSigterm(bool PlayerLeavesFirst)
{
  setenv("SDL_NO_SIGNAL_HANDLERS", "0", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  LoadTestLibraries(PlayerLibs);
  SDLLoader().RefreshLists();
  auto* Player = new TTestPlayer;
  if (!SDLLoader().Init(Player, "dummy", true, "offscreen"))
    std::_Exit(2);
  TWavePlayer Preview;
  if (PlayerLeavesFirst) {
    // A player starts and stops SDL, then the audio preview plays.
    SDLLoader().Release(Player);
    if (sdl::SDL_WasInit(0) != 0)
      std::_Exit(3);
    TAudioSpec Spec{};
    Spec.callback = [](void*, Uint8*, int) {};
    TAudioSpec Obtained{};
    if (!Preview.Open(Spec, Obtained))
      std::_Exit(4);
    Preview.Restart();
  } else {
    Player->SetStreamState(MakeAudioState(Player).release());
    Player->StartPlayThreads();
  }
  std::this_thread::sleep_for(100ms);
  std::raise(SIGTERM);
  std::this_thread::sleep_for(2s);
  std::_Exit(0);
}

TEST(SDLLoaderSignals, SigtermEndsTheProcessWhateverStartedSdl)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartSdlThenRaiseSigterm(false), ::testing::KilledBySignal(SIGTERM), "") << "player playing";
  EXPECT_EXIT(StartSdlThenRaiseSigterm(true), ::testing::KilledBySignal(SIGTERM), "") << "preview after a player left";
}

#include "WavePlayer.h"

#include "CircularBuffer.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the pull routine saw: every byte it handed to the player, in order.
struct TPullState {
  TCircularBuffer* Ring = nullptr;
  std::mutex Lock;
  std::condition_variable Cond;
  std::vector<uint8_t> Played;
  int Pulls = 0;
  bool Ended = false;
};

// Fills a buffer from the ring, as the encoder's audio preview does; at the
// end of the data the rest stays silent.
void SDLCALL PullFromRing(void* User, Uint8* Buffer, int Len)
{
  auto* S = static_cast<TPullState*>(User);
  int Done = 0;
  bool Ended = false;
  while (Done < Len) {
    const int N = S->Ring->Read(Buffer + Done, Len - Done);
    if (N < 0) {
      Ended = true;
      break;
    }
    Done += N;
  }
  std::lock_guard L(S->Lock);
  S->Played.insert(S->Played.end(), Buffer, Buffer + Done);
  S->Ended = S->Ended || Ended;
  ++S->Pulls;
  S->Cond.notify_all();
}

// Counts the buffers asked for; leaves them silent.
void SDLCALL PullSilence(void* User, Uint8*, int)
{
  auto* S = static_cast<TPullState*>(User);
  std::lock_guard L(S->Lock);
  ++S->Pulls;
  S->Cond.notify_all();
}

int Pulls(TPullState& S)
{
  std::lock_guard L(S.Lock);
  return S.Pulls;
}

void WaitForPulls(TPullState& S, int N)
{
  std::unique_lock L(S.Lock);
  S.Cond.wait(L, [&] { return S.Pulls >= N; });
}

TAudioSpec MakeSpec(int Freq, int Channels, SDL_AudioCallback Pull, void* User)
{
  TAudioSpec Spec{};
  Spec.freq = Freq;
  Spec.format = WaveFormatS16;
  Spec.channels = static_cast<Uint8>(Channels);
  Spec.callback = Pull;
  Spec.userdata = User;
  return Spec;
}

TEST(WavePlayer, WithoutSDLOpeningFails)
{
  LoadTestLibraries(EncoderLibs);
  FFLoader().UnloadLibrary(liSDL2);
  ASSERT_FALSE(FFLoader().IsLoaded(liSDL2));
  TWavePlayer Player;
  TAudioSpec Spec{}, Obtained{};
  EXPECT_FALSE(Player.Open(Spec, Obtained));
  EXPECT_EQ(Player.LastError(), "WaveOpen() failed: SDL2 not loaded.");
  EXPECT_FALSE(Player.IsOpen());
  Player.Restart(); // harmless when closed
  Player.Pause();
  EXPECT_FALSE(Player.Paused());
}

class WavePlayerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    LoadTestLibraries(PlayerLibs);
  }
};

struct TSpecCase {
  int Freq;
  int Channels;
  int Samples; // expected
  int Size;    // expected
};

TEST_F(WavePlayerTest, OpensPausedAndCompletesTheSpec)
{
  TWatchdog Dog(30s, "OpensPausedAndCompletesTheSpec");
  const TSpecCase Cases[] = {
    {0, 0, 1024, 4096},    // all defaults: 22050 Hz stereo
    {8000, 1, 512, 1024},  // 368 samples wanted
    {44100, 2, 2048, 8192},
    {48000, 6, 4096, 49152},
    {48000, 4, 4096, 32768},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Freq);
    TPullState State;
    TWavePlayer Player;
    TAudioSpec Spec = MakeSpec(C.Freq, C.Channels, PullSilence, &State);
    Spec.format = 0;
    TAudioSpec Obtained{};
    ASSERT_TRUE(Player.Open(Spec, Obtained)) << Player.LastError();
    EXPECT_TRUE(Player.IsOpen());
    EXPECT_TRUE(Player.Paused());
    EXPECT_EQ(Player.LastError(), "");
    EXPECT_EQ(Obtained.freq, C.Freq ? C.Freq : 22050);
    EXPECT_EQ(Obtained.format, WaveFormatS16);
    EXPECT_EQ(Obtained.channels, C.Channels ? C.Channels : 2);
    EXPECT_EQ(Obtained.samples, C.Samples);
    EXPECT_EQ(Obtained.size, static_cast<Uint32>(C.Size));
    EXPECT_EQ(Obtained.silence, 0);
    EXPECT_EQ(Obtained.callback, &PullSilence);
    EXPECT_EQ(Obtained.userdata, &State);
    Player.Close();
    EXPECT_FALSE(Player.IsOpen());
    EXPECT_FALSE(Player.Paused());
  }
}

TEST_F(WavePlayerTest, RefusesOddChannelCounts)
{
  TWatchdog Dog(30s, "RefusesOddChannelCounts");
  for (int Channels : {3, 5, 7, 8}) {
    TWavePlayer Player;
    TAudioSpec Spec = MakeSpec(48000, Channels, PullSilence, nullptr), Obtained{};
    EXPECT_FALSE(Player.Open(Spec, Obtained));
    EXPECT_EQ(Player.LastError(), "WaveOpen() failed: " + std::to_string(Channels) + " channels not support.");
    EXPECT_FALSE(Player.IsOpen());
  }
}

TEST_F(WavePlayerTest, PlaysARingUntilItsEndOfData)
{
  TWatchdog Dog(60s, "PlaysARingUntilItsEndOfData");
  TCircularBuffer Ring;
  TPullState State;
  State.Ring = &Ring;
  std::vector<uint8_t> Data(24000);
  for (size_t I = 0; I < Data.size(); ++I)
    Data[I] = static_cast<uint8_t>(I % 251);

  TWavePlayer Player;
  // 8000 Hz mono: 1024-byte buffers, so the data takes more than twenty.
  TAudioSpec Spec = MakeSpec(8000, 1, PullFromRing, &State), Obtained{};
  ASSERT_TRUE(Player.Open(Spec, Obtained)) << Player.LastError();
  ASSERT_EQ(Ring.Write(Data.data(), static_cast<int>(Data.size())), static_cast<int>(Data.size()));
  Ring.SetEndOfData();
  Player.Restart();
  EXPECT_FALSE(Player.Paused());
  int EndPulls;
  {
    std::unique_lock L(State.Lock);
    State.Cond.wait(L, [&] { return State.Ended; });
    EndPulls = State.Pulls;
  }
  // The device goes on playing (silence) after the data ran out.
  WaitForPulls(State, EndPulls + TWavePlayer::BufferCount + 1);
  Player.Close();
  std::lock_guard L(State.Lock);
  EXPECT_EQ(State.Played, Data);
  EXPECT_GE(EndPulls, 24);
}

TEST_F(WavePlayerTest, PausedDeviceAsksForNothing)
{
  TWatchdog Dog(60s, "PausedDeviceAsksForNothing");
  TPullState State;
  TWavePlayer Player;
  TAudioSpec Spec = MakeSpec(48000, 2, PullSilence, &State), Obtained{};
  ASSERT_TRUE(Player.Open(Spec, Obtained)) << Player.LastError();

  // Opened paused with four silent buffers queued: none is played.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Pulls(State), 0);

  Player.Restart();
  EXPECT_FALSE(Player.Paused());
  WaitForPulls(State, 3);

  Player.Pause();
  EXPECT_TRUE(Player.Paused());
  // The refill thread may still top up the buffers played before the pause,
  // never more than all four.
  // However slowly that comes, a paused device asks for no more: a playing
  // one would have asked for more than that in the time.
  const int AtPause = Pulls(State);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(Pulls(State), AtPause + TWavePlayer::BufferCount);
  std::this_thread::sleep_for(300ms);
  const int Settled = Pulls(State);
  EXPECT_LE(Settled, AtPause + TWavePlayer::BufferCount);

  Player.Restart();
  WaitForPulls(State, Settled + 2);
  Player.Pause();
  Player.Pause(); // a second pause changes nothing
  EXPECT_TRUE(Player.Paused());
}

TEST_F(WavePlayerTest, ClosesWhilePlayingAndOpensAgain)
{
  TWatchdog Dog(60s, "ClosesWhilePlayingAndOpensAgain");
  TPullState First, Second;
  TWavePlayer Player;
  TAudioSpec Spec = MakeSpec(44100, 2, PullSilence, &First), Obtained{};
  ASSERT_TRUE(Player.Open(Spec, Obtained)) << Player.LastError();
  Player.Restart();
  WaitForPulls(First, 2);

  // Opening again closes the first device: its pull routine is done with.
  Spec = MakeSpec(22050, 1, PullSilence, &Second);
  ASSERT_TRUE(Player.Open(Spec, Obtained)) << Player.LastError();
  EXPECT_TRUE(Player.Paused());
  const int FirstPulls = Pulls(First);
  Player.Restart();
  WaitForPulls(Second, 2);
  EXPECT_EQ(Pulls(First), FirstPulls);

  Player.Close();
  EXPECT_FALSE(Player.IsOpen());
  const int SecondPulls = Pulls(Second);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Pulls(Second), SecondPulls);
  Player.Close(); // closing twice is harmless

  // Destroyed while playing: the destructor closes.
  {
    TPullState Third;
    TWavePlayer Other;
    Spec = MakeSpec(16000, 2, PullSilence, &Third);
    ASSERT_TRUE(Other.Open(Spec, Obtained)) << Other.LastError();
    Other.Restart();
    WaitForPulls(Third, 1);
  }
}

// A pull routine that waits on the ring is released by aborting the ring, so
// closing never hangs on it.
TEST_F(WavePlayerTest, AbortingTheRingReleasesAWaitingPull)
{
  TWatchdog Dog(60s, "AbortingTheRingReleasesAWaitingPull");
  TCircularBuffer Ring;
  TPullState State;
  State.Ring = &Ring;
  TWavePlayer Player;
  TAudioSpec Spec = MakeSpec(8000, 1, PullFromRing, &State), Obtained{};
  ASSERT_TRUE(Player.Open(Spec, Obtained)) << Player.LastError();
  const uint8_t Some[100] = {1};
  ASSERT_EQ(Ring.Write(Some, sizeof Some), 100);
  Player.Restart();
  while (Ring.BlockedCalls() == 0) // the pull now waits for more data
    std::this_thread::yield();
  Ring.Abort();
  Player.Close();
  EXPECT_FALSE(Player.IsOpen());
}

} // namespace

// Plays silence, closes when told, then raises SIGTERM: returns only when
// something swallowed the signal.
[[noreturn]] void PlayThenRaiseSigterm(bool CloseFirst)
{
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // The environment must not bring SDL's handlers back either.
  setenv("SDL_NO_SIGNAL_HANDLERS", "0", 1);
  LoadTestLibraries(PlayerLibs);
  TPullState State;
  TWavePlayer Player;
  TAudioSpec Spec = MakeSpec(22050, 2, PullSilence, &State);
  TAudioSpec Obtained{};
  if (!Player.Open(Spec, Obtained))
    std::_Exit(2);
  Player.Restart();
  WaitForPulls(State, 2);
  if (CloseFirst)
    Player.Close();
  std::raise(SIGTERM);
  std::this_thread::sleep_for(2s);
  std::_Exit(0);
}

// SDL's own handlers would turn SIGTERM into a quit event nobody waits for.
TEST(WavePlayerSignals, SigtermEndsTheProcessWhilePlayingAndAfterwards)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PlayThenRaiseSigterm(false), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(PlayThenRaiseSigterm(true), ::testing::KilledBySignal(SIGTERM), "");
}

#include "PlayerTestSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// SDL runs (dummy drivers) for the whole test, held by an anchor player, so
// the shared event thread has events to pump.
class PlayerEventTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(PlayerLibs);
    SDLLoader().RefreshLists();
    Anchor = std::make_unique<TTestPlayer>();
    ASSERT_TRUE(SDLLoader().Init(Anchor.get(), "dummy", true, "offscreen")) << SDLLoader().LastError();
  }
  void TearDown() override { Anchor.reset(); }
  std::unique_ptr<TTestPlayer> Anchor;
};

std::vector<TPlayerNotice> Drain(TNoticeRing& Ring)
{
  std::vector<TPlayerNotice> Out;
  for (TPlayerNotice N; Ring.PopNotice(N) && N.Kind != nkNone;)
    Out.push_back(N);
  return Out;
}

TPlayerNotice Notice(TNoticeKind Kind, int64_t Time = 0)
{
  TPlayerNotice N;
  N.Kind = Kind;
  N.Time = Time;
  N.State = psPause;
  return N;
}

// Sets the audio clock (paused, so it holds still) and marks a converted
// chunk, as the audio output does.
void SetAudioTime(TStreamState* Is, double Seconds)
{
  SetClockPaused(Is->Audclk, true);
  SetClock(Is->Audclk, Seconds, Is->Audioq.Serial);
  Is->AudioChunkMarker = 1;
}

} // namespace

TEST_F(PlayerEventTest, NoticeRingCoalescesSameKindsAndKeepsTheNewest)
{
  TNoticeRing Ring;
  Ring.PushNotice(Notice(nkPosition, 1));
  Ring.PushNotice(Notice(nkPosition, 2));
  auto Got = Drain(Ring);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Time, 2);
  EXPECT_EQ(Ring.NotEmpty().WaitFor(0), TWaitResult::wrTimeout);

  // A clear wakes the reader; finding nothing, the reader waits again.
  Ring.ClearNotices();
  EXPECT_EQ(Ring.NotEmpty().WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_TRUE(Drain(Ring).empty());
  EXPECT_EQ(Ring.NotEmpty().WaitFor(0), TWaitResult::wrTimeout);

  Ring.PushNotice(Notice(nkPosition, 1));
  Ring.PushNotice(Notice(nkState));
  Ring.PushNotice(Notice(nkPosition, 3));
  Got = Drain(Ring);
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[0].Kind, nkPosition);
  EXPECT_EQ(Got[1].Kind, nkState);
  EXPECT_EQ(Got[2].Time, 3);

  // Eleven of alternating kinds: the newest nine stay.
  for (int I = 0; I < 11; I++)
    Ring.PushNotice(Notice(I % 2 ? nkState : nkPosition, I));
  Got = Drain(Ring);
  ASSERT_EQ(Got.size(), 9u);
  for (int I = 0; I < 9; I++)
    EXPECT_EQ(Got[I].Time, I + 2);
}

TEST_F(PlayerEventTest, EventQueueKeepsTheNewest127)
{
  TEventQueue Q;
  for (int I = 0; I < 130; I++) {
    SDL_Event E{};
    E.type = FF_USER_EVENT;
    E.user.code = I;
    Q.Push(E);
  }
  EXPECT_EQ(Q.Count(), 127);
  SDL_Event E;
  ASSERT_TRUE(Q.Pop(E));
  EXPECT_EQ(E.user.code, 3);
  int Last = 0;
  while (Q.Pop(E))
    Last = E.user.code;
  EXPECT_EQ(Last, 129);
  EXPECT_FALSE(Q.WaitPop(E, 1000));
}

TEST_F(PlayerEventTest, PositionTickClampsToTheDurationAndCoalesces)
{
  TTestPlayer Player;
  Player.SetOnPosition([](TObject*, int64_t) {});
  auto* Is = MakeAudioState(&Player).release();
  Player.SetStreamState(Is);
  Is->Audioq.Start();
  Is->InputDuration = 1000000;

  // Nothing before the first converted chunk.
  Player.PositionTick();
  EXPECT_TRUE(Drain(Player.Notices()).empty());
  // A shown audio frame gives the byte position (unknown, every tick is due).
  TQueuedFrame* Af = Is->Sampq.PeekWritable();
  Af->Pos = 4096;
  Af->Serial = Is->Audioq.Serial;
  Is->Sampq.Push();
  Is->Sampq.Next();

  SetAudioTime(Is, 0.25);
  Player.PositionTick();
  SetAudioTime(Is, 0.26); // within the interval, same byte position
  Player.PositionTick();
  auto Got = Drain(Player.Notices());
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Time, 250000);

  SetAudioTime(Is, 0.9);
  Player.PositionTick();
  SetAudioTime(Is, 1.4); // past the end
  Player.PositionTick();
  Got = Drain(Player.Notices());
  ASSERT_EQ(Got.size(), 1u); // the two coalesced
  EXPECT_EQ(Got[0].Time, 1000000);
  EXPECT_EQ(Player.Position, 1400000); // the notice is clamped, not the position
  SetAudioTime(Is, 1.5);
  Player.PositionTick();
  EXPECT_TRUE(Drain(Player.Notices()).empty()); // the end was sent already

  // A stale serial leaves the clock value unknown but the raw time counts.
  Is->Audioq.Flush();
  SetClockPaused(Is->Audclk, true);
  Player.PositionTick();
  EXPECT_EQ(Player.Position, 1500000);
}

TEST_F(PlayerEventTest, WithoutPositionHandlersNothingIsQueuedButPositionMoves)
{
  TTestPlayer Player;
  auto* Is = MakeAudioState(&Player).release();
  Player.SetStreamState(Is);
  Is->Audioq.Start();
  Is->InputStartTime = 500000;
  SetAudioTime(Is, 2.0);
  Player.PositionTick();
  EXPECT_EQ(Player.Position, 1500000);
  TPlayerNotice N;
  ASSERT_TRUE(Player.Notices().PopNotice(N));
  EXPECT_EQ(N.Kind, nkNone);
}

TEST_F(PlayerEventTest, EndOfRequestedRangeRunsTheEndAction)
{
  TTestPlayer Player;
  std::vector<TPlayState> States;
  Player.SetOnState([&](TObject*, TPlayState S) { States.push_back(S); });
  auto* Is = MakeAudioState(&Player).release();
  Player.SetStreamState(Is);
  Is->Audioq.Start();
  Player.OptStartTime = 1000000;
  Player.OptDuration = 500000;
  Player.EndAction = 5;
  SetAudioTime(Is, 1.2);
  Player.PositionTick();
  EXPECT_NE(Player.PlayState, psEnd);
  SetAudioTime(Is, 1.5);
  Player.PositionTick();
  EXPECT_EQ(Player.PlayState, psEnd);
  const auto Got = Drain(Player.Notices());
  ASSERT_FALSE(Got.empty());
  EXPECT_EQ(Got.back().Kind, nkState);
  EXPECT_EQ(Got.back().State, psEnd);
}

TEST_F(PlayerEventTest, NoticesReachTheMainThreadInOrderAndTheLastPositionIsTheDuration)
{
  TWatchdog Dog(30s, "NoticesReachTheMainThread");
  TTestPlayer Player;
  std::vector<int64_t> Positions;
  std::vector<TPlayState> States;
  Player.SetOnPosition([&](TObject*, int64_t T) {
    EXPECT_TRUE(IsMainThread());
    Positions.push_back(T);
  });
  Player.SetOnState([&](TObject*, TPlayState S) {
    EXPECT_TRUE(IsMainThread());
    States.push_back(S);
  });
  auto* Is = MakeAudioState(&Player).release();
  Is->Audioq.Start();
  Is->InputDuration = 2000000;
  // The refresh plays 0 .. 2.5 s of audio clock in 50 ms steps.
  std::atomic<int> Step{0};
  Player.OnRefresh = [&](TStreamState* S, double& Remaining) {
    SetAudioTime(S, std::min(2.5, 0.05 * Step++));
    Remaining = 0.001;
  };
  Player.SetStreamState(Is);
  Player.StartPlayThreads();
  ASSERT_TRUE(WaitWithPumping([&] { return Step > 60; }, 20000));
  Player.Stop(true);
  Player.JoinPlayerThreads();
  ProcessPendingMessages();
  ASSERT_FALSE(Positions.empty());
  EXPECT_EQ(Positions.back(), 2000000);
  EXPECT_TRUE(std::is_sorted(Positions.begin(), Positions.end()));
  ASSERT_GE(States.size(), 2u);
  EXPECT_EQ(States.front(), psPlay);
  EXPECT_EQ(States.back(), psStop);
  EXPECT_EQ(Player.StreamState(), nullptr);
}

TEST_F(PlayerEventTest, WithoutStateHandlerAStopStillEndsTheEventThread)
{
  TWatchdog Dog(30s, "WithoutStateHandlerAStopStillEndsTheEventThread");
  const int Before = ProcessThreadCount();
  {
    TTestPlayer Player;
    Player.SetStreamState(MakeAudioState(&Player).release());
    Player.StartPlayThreads();
    Player.Stop(true);
    // The end notice ends the event thread on its own (the SDL event thread
    // stays).
    EXPECT_TRUE(WaitWithPumping([&] { return ProcessThreadCount() <= Before + 1; }, 30000));
  }
  StopSdlEventThread();
  EXPECT_EQ(ProcessThreadCount(), Before);
}

TEST_F(PlayerEventTest, StateSendGivesUpWhenTheEventThreadIsTornDownOffTheMainThread)
{
  TWatchdog Dog(30s, "StateSendGivesUp");
  // The main thread does not pump here: it only waits for the worker that
  // destroys the player.
  std::atomic<int> StatesSeen{0};
  std::thread Worker([&] {
    TTestPlayer Player;
    Player.SetOnState([&](TObject*, TPlayState) { StatesSeen++; });
    Player.SetStreamState(MakeAudioState(&Player).release());
    Player.StartPlayThreads();
    std::this_thread::sleep_for(50ms);
  });
  Worker.join();
  StopSdlEventThread();
  ProcessPendingMessages(); // what was withdrawn never runs
  EXPECT_EQ(StatesSeen, 0);
}

TEST_F(PlayerEventTest, StateSendsGiveUpWhenTheApplicationTerminates)
{
  TWatchdog Dog(30s, "StateSendsGiveUpWhenTheApplicationTerminates");
  // The flag is the process's: the cases after this one run without it
  // (the players made last).
  struct TRestore {
    ~TRestore()
    {
      SetMainThreadWakeUpHook(nullptr);
      ApplicationTerminating = false;
    }
  } Restore;
  std::atomic<bool> Sent{false};
  SetMainThreadWakeUpHook([&] { Sent = true; });
  TTestPlayer Player;
  std::atomic<int> StatesSeen{0};
  Player.SetOnState([&](TObject*, TPlayState) { StatesSeen++; });
  Player.SetStreamState(MakeAudioState(&Player).release());
  Player.StartPlayThreads();
  // The event thread is now blocked in the psPlay send (the main thread does
  // not pump here). On a busy machine the start's own pumping wait may have
  // delivered it already: what counts is that nothing comes after the end.
  while (!Sent)
    std::this_thread::sleep_for(1ms);
  const int Before = StatesSeen;
  SetApplicationTerminating();
  Player.Stop(false);
  Player.JoinPlayerThreads();
  EXPECT_EQ(StatesSeen, Before);
  EXPECT_LE(Before, 1);
}

TEST_F(PlayerEventTest, ManyPlayersComeAndGoWhileTheirThreadsPost)
{
  TWatchdog Dog(240s, "ManyPlayersComeAndGoWhileTheirThreadsPost");
  int Before = 0;
  int Positions = 0, States = 0;
  for (int I = -1; I < 200; I++) {
    if (I == 0) {
      // Counted after one round, which starts the process-wide threads.
      ProcessPendingMessages();
      StopSdlEventThread();
      Before = ProcessThreadCount();
    }
    auto Player = std::make_unique<TTestPlayer>();
    Player->SetOnPosition([&](TObject*, int64_t) { Positions++; });
    Player->SetOnState([&](TObject*, TPlayState) { States++; });
    auto* Is = MakeAudioState(Player.get()).release();
    Is->Audioq.Start();
    std::atomic<int> Step{0};
    Player->OnRefresh = [&Step](TStreamState* S, double& Remaining) {
      SetAudioTime(S, 0.1 * Step++);
      Remaining = 0.0005;
    };
    Player->SetStreamState(Is);
    Player->StartPlayThreads();
    // A decoding thread that ticks and reports states as well.
    std::atomic<bool> Done{false};
    std::thread Decoder([&] {
      while (!Done) {
        Player->PositionTick();
        Player->SetPlayState(psPause);
        std::this_thread::sleep_for(100us);
      }
    });
    WaitWithPumping([&] { return Step > 3; }, 2000);
    Done = true;
    Decoder.join();
    if (I % 2)
      ProcessPendingMessages();
    Player.reset();
  }
  ProcessPendingMessages();
  StopSdlEventThread();
  EXPECT_GT(Positions, 0);
  EXPECT_GT(States, 0);
  EXPECT_EQ(TPlayerList::Instance().Count(), 1); // the anchor
  EXPECT_EQ(ProcessThreadCount(), Before);
}

TEST_F(PlayerEventTest, PlayLoopHandlesWindowAndUserEvents)
{
  TWatchdog Dog(30s, "PlayLoopHandlesWindowAndUserEvents");
  struct TUserPlayer : TTestPlayer {
    std::atomic<int> UserEvents{0};
    void HandleUserEvent(TStreamState*) override { UserEvents++; }
    ~TUserPlayer() override
    {
      Stop(true);
      JoinPlayerThreads();
    }
  } Player;
  auto* Is = MakeAudioState(&Player).release();
  Is->Paused = true; // only events make it refresh
  Player.SdlWindowID = 7;
  Player.SetStreamState(Is);
  Player.StartPlayThreads();
  SDL_Event E{};
  E.type = SDL_WINDOWEVENT;
  E.window.windowID = 7;
  E.window.event = SDL_WINDOWEVENT_RESIZED;
  E.window.data1 = 800;
  E.window.data2 = 450;
  TPlayerList::Instance().SdlEventDispatch(E);
  E.window.windowID = 8; // someone else's window
  E.window.data1 = 1;
  TPlayerList::Instance().SdlEventDispatch(E);
  SDL_Event U{};
  U.type = FF_USER_EVENT;
  Player.EventQueue().Push(U);
  EXPECT_TRUE(WaitWithPumping([&] { return Player.UserEvents == 1 && Player.ScreenWidth == 800; }, 30000));
  EXPECT_EQ(Player.ScreenHeight, 450);
  EXPECT_EQ(Is->Width, 800);
  EXPECT_TRUE(WaitWithPumping([&] { return Player.Refreshes > 0; }, 30000)); // forced refresh
  // A quit event closes every player's stream.
  SDL_Event Q{};
  Q.type = SDL_QUIT;
  TPlayerList::Instance().SdlEventDispatch(Q);
  EXPECT_TRUE(WaitWithPumping([&] { return Player.PlayThreadFinished.WaitFor(0) == TWaitResult::wrSignaled; }, 30000));
  EXPECT_EQ(Player.StreamState(), nullptr);
}

TEST_F(PlayerEventTest, FailThreadReportsOnTheMainThread)
{
  TWatchdog Dog(30s, "FailThreadReportsOnTheMainThread");
  TTestPlayer Player;
  std::atomic<int> Failed{0};
  Player.SetOnOpenFailed([&](TObject*) {
    EXPECT_TRUE(IsMainThread());
    Failed++;
  });
  Player.StartFailThread();
  EXPECT_TRUE(WaitWithPumping([&] { return Failed == 1; }, 30000));
}

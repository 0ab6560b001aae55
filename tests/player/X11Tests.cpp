#include "PlayerTestSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// An X server of the test's own, on a display number it picks itself.
class TXvfb {
public:
  ~TXvfb()
  {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  bool Start()
  {
    int Pipe[2];
    if (pipe(Pipe) != 0)
      return false;
    const std::string Fd = std::to_string(Pipe[1]);
    std::vector<std::string> Args = {"Xvfb", "-displayfd", Fd, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> Argv;
    for (auto& A : Args)
      Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    const int Ret = posix_spawnp(&FPid, "Xvfb", &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    if (Ret != 0) {
      FPid = -1;
      close(Pipe[0]);
      return false;
    }
    std::string Number;
    char C;
    while (read(Pipe[0], &C, 1) == 1 && C != '\n')
      Number += C;
    close(Pipe[0]);
    if (Number.empty())
      return false;
    Display = ":" + Number;
    return true;
  }
  std::string Display;

private:
  pid_t FPid = -1;
};

// A player whose play thread owns an SDL window, as the video output does:
// made at the first refresh, resized now and then, destroyed on close.
class TWindowPlayer : public TTestPlayer {
public:
  ~TWindowPlayer() override
  {
    Stop(true);
    JoinPlayerThreads();
  }
  void VideoRefresh(TStreamState* Is, double& RemainingTime) override
  {
    {
      std::lock_guard W(SDLLoader().WindowLock());
      if (!FWindow) {
        FWindow = sdl::SDL_CreateWindow("player", 0, 0, 320, 240, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
        if (FWindow) {
          Created++;
          SdlWindowID = sdl::SDL_GetWindowID(FWindow);
        }
        // From now on only window events (exposed, resized) bring a refresh.
        Is->Paused = true;
      } else {
        WindowEventRefreshes++;
        sdl::SDL_SetWindowSize(FWindow, 320 + WindowEventRefreshes % 7, 240);
      }
    }
    Is->ForceRefresh = false;
    TTestPlayer::VideoRefresh(Is, RemainingTime);
  }
  void CloseStream() override
  {
    {
      std::lock_guard W(SDLLoader().WindowLock());
      if (FWindow) {
        SdlWindowID = 0;
        sdl::SDL_DestroyWindow(FWindow);
        FWindow = nullptr;
        Destroyed++;
      }
    }
    TTestPlayer::CloseStream();
  }
  std::atomic<int> Created{0};
  std::atomic<int> Destroyed{0};
  std::atomic<int> WindowEventRefreshes{0};

private:
  SDL_Window* FWindow = nullptr;
};

} // namespace

TEST(PlayerX11, TwoPlayersOpenAndCloseWindowsWhileTheEventThreadPumps)
{
  TWatchdog Dog(120s, "TwoPlayersOpenAndCloseWindowsWhileTheEventThreadPumps");
  TXvfb X;
  if (!X.Start())
    GTEST_SKIP() << "Xvfb could not be started";
  setenv("DISPLAY", X.Display.c_str(), 1);
  LoadTestLibraries(PlayerLibs);
  SDLLoader().RefreshLists();
  {
    TWindowPlayer A, B;
    ASSERT_TRUE(SDLLoader().Init(&A, "dummy", true, "x11")) << SDLLoader().LastError();
    ASSERT_TRUE(SDLLoader().Init(&B, "dummy", true, "x11"));
    constexpr int Rounds = 15;
    for (int Round = 0; Round < Rounds; Round++) {
      const int SeenA = A.WindowEventRefreshes, SeenB = B.WindowEventRefreshes;
      for (TWindowPlayer* P : {&A, &B}) {
        P->SetStreamState(MakeAudioState(P).release());
        P->StartPlayThreads();
      }
      // The new windows' expose events came through the shared event thread.
      ASSERT_TRUE(WaitWithPumping(
          [&] { return A.WindowEventRefreshes > SeenA && B.WindowEventRefreshes > SeenB; }, 20000))
          << "round " << Round;
      A.Stop(true);
      B.Stop(true);
    }
    EXPECT_TRUE(SdlEventThreadRunning());
    EXPECT_EQ(A.Created, Rounds);
    EXPECT_EQ(B.Destroyed, Rounds);
  }
  // The last player out stopped the event thread, then SDL.
  EXPECT_FALSE(SdlEventThreadRunning());
  EXPECT_EQ(sdl::SDL_WasInit(0), 0u);
}

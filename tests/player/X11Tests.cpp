#include "PlayerComponentSupport.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

namespace {

// A host window of the test's own on the X server, read back pixel by pixel.
class THostWindow {
public:
  explicit THostWindow(int Width, int Height)
  {
    FDisplay = XOpenDisplay(nullptr);
    if (!FDisplay)
      return;
    FWindow = XCreateSimpleWindow(FDisplay, DefaultRootWindow(FDisplay), 0, 0, Width, Height, 0, 0, 0x808080);
    // Nothing but the player paints it once it is up.
    XMapWindow(FDisplay, FWindow);
    XSync(FDisplay, False);
    XSetWindowBackgroundPixmap(FDisplay, FWindow, None);
    XSync(FDisplay, False);
  }
  ~THostWindow()
  {
    if (FDisplay) {
      if (FWindow)
        XDestroyWindow(FDisplay, FWindow);
      XCloseDisplay(FDisplay);
    }
  }
  bool Valid() const { return FDisplay && FWindow; }
  uintptr_t Id() const { return FWindow; }
  // 0xRRGGBB; ~0 when it cannot be read.
  unsigned long Pixel(int X, int Y)
  {
    XImage* Image = XGetImage(FDisplay, FWindow, X, Y, 1, 1, AllPlanes, ZPixmap);
    if (!Image)
      return ~0ul;
    const unsigned long P = XGetPixel(Image, 0, 0) & 0xFFFFFF;
    XDestroyImage(Image);
    return P;
  }

private:
  Display* FDisplay = nullptr;
  Window FWindow = 0;
};

bool Red(unsigned long P) { return ((P >> 16) & 0xFF) > 180 && ((P >> 8) & 0xFF) < 90 && (P & 0xFF) < 90; }
bool Black(unsigned long P) { return ((P >> 16) & 0xFF) < 30 && ((P >> 8) & 0xFF) < 30 && (P & 0xFF) < 30; }

class TClearScreen : public ::testing::TestWithParam<int> {};

TEST_P(TClearScreen, TheLastPictureStaysOrGoesBlackAfterAStop)
{
  const int Mode = GetParam();
  TWatchdog Dog(180s, "clear screen mode");
  TXvfb X;
  if (!X.Start())
    GTEST_SKIP() << "Xvfb could not be started";
  setenv("DISPLAY", X.Display.c_str(), 1);
  TFixtureFolder Folder;
  TPlayerHarness H;
  TFixtureRecipe R = PlayerRecipe("red", 4.0, 25, false);
  R.SolidYuv = std::array<uint8_t, 3>{81, 90, 240};
  const auto File = Folder.Write(R);
  THostWindow Host(320, 240);
  ASSERT_TRUE(Host.Valid());
  H.P().SetVideoDriver("x11");
  H.P().ClearScreenMode = Mode;
  ASSERT_TRUE(H.P().Open(File.string(), Host.Id(), " -pause")) << H.P().LastError();
  EXPECT_EQ(H.P().ScreenHandle(), Host.Id());
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Red(Host.Pixel(160, 120)); }, 60s))
      << std::hex << Host.Pixel(160, 120);
  H.P().Stop(true);
  ASSERT_EQ(H.P().StreamState(), nullptr);
  TPlayerHarness::Pump(300ms);
  const unsigned long After = Host.Pixel(160, 120);
  if (Mode == 0)
    EXPECT_TRUE(Red(After)) << std::hex << After;
  else
    EXPECT_TRUE(Black(After)) << std::hex << After;
  H.P().DetachHost();
}

// 0 keeps the picture; 1 and the default -1 (outside a re-open) paint black.
INSTANTIATE_TEST_SUITE_P(Modes, TClearScreen, ::testing::Values(0, 1, -1),
                         [](const auto& Info) { return Info.param < 0 ? std::string("Default")
                                                                      : "Mode" + std::to_string(Info.param); });

} // namespace

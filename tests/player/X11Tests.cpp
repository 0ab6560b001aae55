#include "PlayerComponentSupport.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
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
  Display* Connection() const { return FDisplay; }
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
  // The play thread cleared (or not) and let go of the renderer before the
  // stop returned, and SDL waits for the server when it lets go: what the
  // window shows now is what stays.
  if (Mode == 0) {
    const unsigned long After = Host.Pixel(160, 120);
    EXPECT_TRUE(Red(After)) << std::hex << After;
  } else {
    EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return Black(Host.Pixel(160, 120)); }))
        << std::hex << Host.Pixel(160, 120);
  }
  H.P().DetachHost();
}

// 0 keeps the picture; 1 and the default -1 (outside a re-open) paint black.
INSTANTIATE_TEST_SUITE_P(Modes, TClearScreen, ::testing::Values(0, 1, -1),
                         [](const auto& Info) { return Info.param < 0 ? std::string("Default")
                                                                      : "Mode" + std::to_string(Info.param); });

} // namespace

namespace {

// The atoms of a drag-and-drop conversation between X clients.
struct TXdndAtoms {
  explicit TXdndAtoms(Display* D)
      : Aware(XInternAtom(D, "XdndAware", False)), Enter(XInternAtom(D, "XdndEnter", False)),
        Position(XInternAtom(D, "XdndPosition", False)), Reply(XInternAtom(D, "XdndStatus", False)),
        Drop(XInternAtom(D, "XdndDrop", False)), Finished(XInternAtom(D, "XdndFinished", False)),
        Selection(XInternAtom(D, "XdndSelection", False)), ActionCopy(XInternAtom(D, "XdndActionCopy", False)),
        UriList(XInternAtom(D, "text/uri-list", False)), Data(XInternAtom(D, "TRIMWELD_DROP_DATA", False))
  {
  }
  Atom Aware, Enter, Position, Reply, Drop, Finished, Selection, ActionCopy, UriList, Data;
};

constexpr long XdndVersion = 5;

void SendClientMessage(Display* D, Window To, Atom Type, std::array<long, 5> Data)
{
  XEvent E{};
  E.xclient.type = ClientMessage;
  E.xclient.display = D;
  E.xclient.window = To;
  E.xclient.message_type = Type;
  E.xclient.format = 32;
  for (size_t I = 0; I < Data.size(); I++)
    E.xclient.data.l[I] = Data[I];
  // No event mask: the window's own client gets it, as every drop source sends.
  XSendEvent(D, To, False, NoEventMask, &E);
  XFlush(D);
}

// The XdndAware version a window declares; -1 when it declares none.
long AwareVersion(Display* D, Window W, Atom Aware)
{
  Atom Type = None;
  int Format = 0;
  unsigned long Count = 0, After = 0;
  unsigned char* Value = nullptr;
  long Version = -1;
  if (XGetWindowProperty(D, W, Aware, 0, 1, False, XA_ATOM, &Type, &Format, &Count, &After, &Value) == Success &&
      Type == XA_ATOM && Format == 32 && Count == 1)
    Version = static_cast<long>(*reinterpret_cast<Atom*>(Value));
  if (Value)
    XFree(Value);
  return Version;
}

// The host's side, as a toolkit does it on the host's own connection: it
// declares the window a drop target, answers the source, and on the drop
// converts the selection and reads the URIs back. Any change of XdndAware
// by another client is noticed.
class TDropTarget {
public:
  TDropTarget(Display* D, Window W) : FDisplay(D), FWindow(W), A(D)
  {
    XChangeProperty(D, W, A.Aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&XdndVersion),
                    1);
    XSync(D, False);
    // Only the changes made after ours.
    XSelectInput(D, W, PropertyChangeMask);
    XSync(D, False);
  }
  long Version() { return AwareVersion(FDisplay, FWindow, A.Aware); }
  void Process()
  {
    while (XPending(FDisplay)) {
      XEvent E;
      XNextEvent(FDisplay, &E);
      if (E.type == PropertyNotify && E.xproperty.window == FWindow && E.xproperty.atom == A.Aware)
        AwareChanges.push_back(E.xproperty.state);
      else if (E.type == ClientMessage && E.xclient.window == FWindow)
        OnMessage(E.xclient);
      else if (E.type == SelectionNotify && E.xselection.requestor == FWindow)
        OnData(E.xselection);
    }
  }
  // True while every change of XdndAware since the host wrote it was a
  // deletion put back at once; a value written over it by anyone else, or a
  // deletion left standing, is not.
  bool DeclarationKept()
  {
    if (AwareChanges.size() % 2 != 0)
      return false;
    for (size_t I = 0; I < AwareChanges.size(); I += 2)
      if (AwareChanges[I] != PropertyDelete || AwareChanges[I + 1] != PropertyNewValue)
        return false;
    return Version() == XdndVersion;
  }
  std::vector<int> AwareChanges;
  bool Entered = false;
  bool Dropped = false;
  std::string Received;

private:
  void OnMessage(const XClientMessageEvent& M)
  {
    const auto Source = static_cast<Window>(M.data.l[0]);
    if (M.message_type == A.Enter) {
      FSource = Source;
      Entered = (static_cast<unsigned long>(M.data.l[1]) >> 24) <= XdndVersion &&
                std::find(M.data.l + 2, M.data.l + 5, static_cast<long>(A.UriList)) != M.data.l + 5;
    } else if (M.message_type == A.Position && Source == FSource) {
      SendClientMessage(FDisplay, FSource, A.Reply,
                        {static_cast<long>(FWindow), Entered ? 1 : 0, 0, 0, Entered ? static_cast<long>(A.ActionCopy) : 0});
    } else if (M.message_type == A.Drop && Source == FSource && Entered) {
      Dropped = true;
      XConvertSelection(FDisplay, A.Selection, A.UriList, A.Data, FWindow, static_cast<Time>(M.data.l[2]));
      XFlush(FDisplay);
    }
  }
  void OnData(const XSelectionEvent& S)
  {
    if (S.property != None) {
      Atom Type = None;
      int Format = 0;
      unsigned long Count = 0, After = 0;
      unsigned char* Value = nullptr;
      if (XGetWindowProperty(FDisplay, FWindow, S.property, 0, 65536, True, AnyPropertyType, &Type, &Format, &Count,
                             &After, &Value) == Success &&
          Value && Format == 8)
        Received.assign(reinterpret_cast<const char*>(Value), Count);
      if (Value)
        XFree(Value);
    }
    SendClientMessage(FDisplay, FSource, A.Finished,
                      {static_cast<long>(FWindow), Received.empty() ? 0 : 1,
                       Received.empty() ? 0 : static_cast<long>(A.ActionCopy), 0, 0});
  }
  Display* FDisplay;
  Window FWindow;
  TXdndAtoms A;
  Window FSource = 0;
};

// A file manager dragging one file: a client of its own that owns the drop
// selection and talks to whatever window says it takes drops.
class TDropSource {
public:
  explicit TDropSource(std::string UriList)
      : FDisplay(XOpenDisplay(nullptr)), FData(std::move(UriList))
  {
    if (FDisplay)
      FAtoms.emplace(FDisplay);
  }
  ~TDropSource()
  {
    if (FDisplay) {
      if (FWindow)
        XDestroyWindow(FDisplay, FWindow);
      XCloseDisplay(FDisplay);
    }
  }
  // False when the target does not declare itself a drop target.
  bool Start(Window Target, int RootX, int RootY)
  {
    FWindow = XCreateSimpleWindow(FDisplay, DefaultRootWindow(FDisplay), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(FDisplay, A.Selection, FWindow, CurrentTime);
    if (XGetSelectionOwner(FDisplay, A.Selection) != FWindow)
      return false;
    const long Version = AwareVersion(FDisplay, Target, A.Aware);
    if (Version < 3)
      return false;
    FTarget = Target;
    const long Use = std::min(Version, XdndVersion);
    SendClientMessage(FDisplay, Target, A.Enter,
                      {static_cast<long>(FWindow), Use << 24, static_cast<long>(A.UriList), 0, 0});
    SendClientMessage(FDisplay, Target, A.Position,
                      {static_cast<long>(FWindow), 0, (RootX << 16) | RootY, CurrentTime,
                       static_cast<long>(A.ActionCopy)});
    return true;
  }
  void Process()
  {
    while (XPending(FDisplay)) {
      XEvent E;
      XNextEvent(FDisplay, &E);
      if (E.type == ClientMessage && E.xclient.message_type == A.Reply &&
          static_cast<Window>(E.xclient.data.l[0]) == FTarget) {
        Accepted = E.xclient.data.l[1] & 1;
        if (Accepted && !FDropSent) {
          FDropSent = true;
          SendClientMessage(FDisplay, FTarget, A.Drop, {static_cast<long>(FWindow), 0, CurrentTime, 0, 0});
        }
      } else if (E.type == ClientMessage && E.xclient.message_type == A.Finished) {
        Finished = true;
      } else if (E.type == SelectionRequest) {
        Answer(E.xselectionrequest);
      }
    }
  }
  bool Valid() const { return FDisplay != nullptr; }
  bool Accepted = false;
  bool Finished = false;

private:
  void Answer(const XSelectionRequestEvent& R)
  {
    XEvent N{};
    N.xselection.type = SelectionNotify;
    N.xselection.display = FDisplay;
    N.xselection.requestor = R.requestor;
    N.xselection.selection = R.selection;
    N.xselection.target = R.target;
    N.xselection.time = R.time;
    N.xselection.property = None;
    if (R.selection == A.Selection && R.target == A.UriList && R.property != None) {
      XChangeProperty(FDisplay, R.requestor, R.property, A.UriList, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(FData.data()), static_cast<int>(FData.size()));
      N.xselection.property = R.property;
    }
    XSendEvent(FDisplay, R.requestor, False, NoEventMask, &N);
    XFlush(FDisplay);
  }
  Display* FDisplay;
  std::optional<TXdndAtoms> FAtoms;
  const TXdndAtoms& A = *FAtoms;
  std::string FData;
  Window FWindow = 0;
  Window FTarget = 0;
  bool FDropSent = false;
};

TEST(PlayerX11, AFileDroppedOnTheHostWindowReachesTheHostWhileThePlayerPlays)
{
  TWatchdog Dog(180s, "drop on the host window");
  TXvfb X;
  if (!X.Start())
    GTEST_SKIP() << "Xvfb could not be started";
  setenv("DISPLAY", X.Display.c_str(), 1);
  TFixtureFolder Folder;
  // The host outlives the player, as the application's panel does.
  THostWindow Host(320, 240);
  ASSERT_TRUE(Host.Valid());
  TDropTarget Target(Host.Connection(), Host.Id());
  ASSERT_EQ(Target.Version(), XdndVersion);
  TPlayerHarness H;
  TFixtureRecipe R = PlayerRecipe("red", 10.0, 25);
  R.SolidYuv = std::array<uint8_t, 3>{81, 90, 240};
  const auto File = Folder.Write(R);
  const auto Dropped = Folder.Write(PlayerRecipe("dropped", 1.0, 25), "dropped.mp4");

  H.P().SetVideoDriver("x11");
  ASSERT_TRUE(H.P().Open(File.string(), Host.Id(), "")) << H.P().LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Red(Host.Pixel(160, 120)); }, 60s))
      << std::hex << Host.Pixel(160, 120);
  ASSERT_FALSE(H.P().IsPaused());

  // SDL attached to the window and drew into it; the drop target is still
  // the host's.
  XSync(Host.Connection(), False);
  Target.Process();
  EXPECT_TRUE(Target.DeclarationKept()) << "XdndAware changes " << ::testing::PrintToString(Target.AwareChanges)
                                        << ", version now " << Target.Version();

  const std::string Uri = "file://" + std::filesystem::absolute(Dropped).string();
  TDropSource Source(Uri + "\r\n");
  ASSERT_TRUE(Source.Valid());
  const int64_t Before = H.P().Position;
  ASSERT_TRUE(Source.Start(Host.Id(), 160, 120)) << "the host window does not take drops";
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        Target.Process();
        Source.Process();
        return Source.Finished;
      },
      10s))
      << "entered " << Target.Entered << ", accepted " << Source.Accepted << ", dropped " << Target.Dropped;
  EXPECT_TRUE(Source.Accepted);
  EXPECT_TRUE(Target.Dropped);
  EXPECT_EQ(Target.Received.substr(0, Target.Received.find("\r\n")), Uri);
  // The player played on meanwhile.
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > Before; }, 10s));
  EXPECT_TRUE(Target.DeclarationKept());
  H.P().Stop(true);
  H.P().DetachHost();
}


TEST(PlayerX11, DetachHostWaitsForABusyPlayThreadBeforeTheHostDestroysItsWindow)
{
  TWatchdog Dog(180s, "detach from a busy play thread");
  TXvfb X;
  if (!X.Start())
    GTEST_SKIP() << "Xvfb could not be started";
  setenv("DISPLAY", X.Display.c_str(), 1);
  TFixtureFolder Folder;
  TPlayerHarness H;
  TFixtureRecipe R = PlayerRecipe("red", 30.0, 25);
  R.SolidYuv = std::array<uint8_t, 3>{81, 90, 240};
  const auto File = Folder.Write(R);
  {
    THostWindow Host(320, 240);
    ASSERT_TRUE(Host.Valid());
    H.P().SetVideoDriver("x11");
    ASSERT_TRUE(H.P().Open(File.string(), Host.Id(), "")) << H.P().LastError();
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Red(Host.Pixel(160, 120)); }, 60s))
        << std::hex << Host.Pixel(160, 120);
    // The play thread stays busy until the detach has waited well past the
    // five seconds a renderer task is usually given, or has given up.
    std::mutex Lock;
    std::condition_variable Changed;
    std::optional<std::chrono::steady_clock::time_point> DetachFrom;
    bool Detached = false;
    std::atomic<bool> Busy{false}, BusyDone{false};
    std::thread Blocker([&] {
      H.P().WithRenderer(
          [&](SDL_Renderer*) {
            Busy = true;
            std::unique_lock L(Lock);
            Changed.wait(L, [&] { return DetachFrom.has_value(); });
            Changed.wait_until(L, *DetachFrom + 8s, [&] { return Detached; });
            BusyDone = true;
          },
          60000);
    });
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Busy.load(); }, 10s));
    {
      std::lock_guard L(Lock);
      DetachFrom = std::chrono::steady_clock::now();
    }
    Changed.notify_all();
    H.P().DetachHost();
    EXPECT_TRUE(BusyDone) << "the detach returned while the play thread still held the window";
    {
      std::lock_guard L(Lock);
      Detached = true;
    }
    Changed.notify_all();
    EXPECT_EQ(H.P().ScreenHandle(), 0u);
    Blocker.join();
    // The host destroys its window here, while the player plays on.
  }
  const int64_t HostGoneAt = H.P().Position;
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > HostGoneAt + 1000000; }, 30s))
      << "stuck at " << H.P().Position << " from " << HostGoneAt;
  EXPECT_NE(H.P().StreamState(), nullptr);
  H.P().Stop(true);
}

} // namespace

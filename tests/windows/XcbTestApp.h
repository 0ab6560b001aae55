// The Qt application of a test process on an X server of its own (Xvfb),
// for the flows that need X11: native windows, the window system's moves,
// screenshots. Each test runs in a process of its own, so the platform is
// chosen once per process.
#pragma once

#include "FFLoad.h"
#include "GraphicsPin.h"
#include "TestLibraries.h"
#include "Watchdog.h"
#include "Xvfb.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/prctl.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

// Null when Xvfb cannot run; the test then skips. The server outlives the
// application, which is never destroyed (Qt's own globals go first at exit).
inline QApplication* XcbTestApp()
{
  static TXvfbServer Server;
  static QApplication* App = [] () -> QApplication* {
    if (!Server.Start())
      return nullptr;
    KeepGraphicsLibrariesLoaded();
    setenv("DISPLAY", Server.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int Argc = 1;
    static char Name[] = "windows_tests";
    static char* Argv[] = {Name, nullptr};
    return new QApplication(Argc, Argv);
  }();
  return App;
}

// The player on the test's X server: SDL draws into the native windows with
// its software renderer and plays no sound. The media libraries are loaded
// and stay mapped to the end of the process: the engine host unloads them
// at its end, and what they keep must not look leaked.
inline void PreparePlayerOnX()
{
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  KeepGraphicsLibrariesLoaded();
  LoadTestLibraries();
  for (int Id = 0; Id < LibraryCount; ++Id)
    if (EncoderLibs & (1u << Id))
      dlopen(TFFLoader::LibraryFileName(TLibraryId(Id)).c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// What the X server shows of Window, saved as screens/<Name>.png under the
// working folder so that a person can look at it too. The window is painted
// first; the server takes the picture after it on the same connection.
inline QImage GrabScreenOf(QWidget& Window, const std::string& Name)
{
  QApplication::processEvents();
  Window.repaint();
  const QRect R = Window.frameGeometry();
  QImage Shot = Window.screen()->grabWindow(0, R.x(), R.y(), R.width(), R.height()).toImage();
  std::filesystem::create_directories("screens");
  Shot.save(QString::fromStdString("screens/" + Name + ".png"));
  return Shot;
}

// A window manager (openbox) on the test's X server while the object lives;
// Running() is false when it cannot start. The X server is left as it was
// found: a manager from before has let go of the screen before this one
// starts, and this one has let go when the object is gone.
inline int ManagerWaitMs()
{
  return static_cast<int>(HangLimit(std::chrono::seconds(60)).count());
}

class TTestWindowManager {
public:
  // Started but never serving: a hang, not a machine without openbox.
  bool Started() const { return FStarted; }
  TTestWindowManager()
  {
    if (!QTest::qWaitFor([] { return ScreenOwner() == XCB_WINDOW_NONE; }, ManagerWaitMs()))
      return;
    const pid_t Parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != Parent)
        _exit(1);
      const int Null = open("/dev/null", O_RDWR);
      if (Null >= 0) {
        dup2(Null, STDIN_FILENO);
        dup2(Null, STDOUT_FILENO);
        dup2(Null, STDERR_FILENO);
      }
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Managing once it owns the screen and announces itself on the root
    // window.
    (void)QTest::qWaitFor(
        [&] {
          if (FPid > 0 && waitpid(FPid, nullptr, WNOHANG) == FPid)
            FPid = -1;
          return FPid <= 0 || Announced();
        },
        ManagerWaitMs());
    FStarted = FPid > 0;
    FRunning = FStarted && Announced() && ManagesAWindow();
  }
  ~TTestWindowManager()
  {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
      // The server notices the closed connection in its own time.
      (void)QTest::qWaitFor([] { return ScreenOwner() == XCB_WINDOW_NONE; }, ManagerWaitMs());
    }
  }
  TTestWindowManager(const TTestWindowManager&) = delete;
  TTestWindowManager& operator=(const TTestWindowManager&) = delete;
  bool Running() const { return FRunning; }

private:
  static xcb_atom_t Atom(xcb_connection_t* C, const std::string& Name)
  {
    xcb_atom_t Result = XCB_ATOM_NONE;
    if (auto* A = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, Name.size(), Name.c_str()), nullptr)) {
      Result = A->atom;
      free(A);
    }
    return Result;
  }
  // The window named by Of's _NET_SUPPORTING_WM_CHECK; none when it has
  // none or Of is gone.
  static xcb_window_t CheckWindow(xcb_connection_t* C, xcb_window_t Of, xcb_atom_t Check)
  {
    xcb_window_t Result = XCB_WINDOW_NONE;
    if (auto* P = xcb_get_property_reply(C, xcb_get_property(C, 0, Of, Check, XCB_ATOM_WINDOW, 0, 1), nullptr)) {
      if (xcb_get_property_value_length(P) == sizeof(xcb_window_t))
        Result = *static_cast<const xcb_window_t*>(xcb_get_property_value(P));
      free(P);
    }
    return Result;
  }
  // The manager's window holding the screen's manager selection; none when
  // no manager holds it.
  static xcb_window_t ScreenOwner()
  {
    int Screen = 0;
    xcb_connection_t* C = xcb_connect(nullptr, &Screen);
    xcb_window_t Owner = XCB_WINDOW_NONE;
    if (!xcb_connection_has_error(C))
      if (const xcb_atom_t Selection = Atom(C, "WM_S" + std::to_string(Screen)); Selection != XCB_ATOM_NONE)
        if (auto* R = xcb_get_selection_owner_reply(C, xcb_get_selection_owner(C, Selection), nullptr)) {
          Owner = R->owner;
          free(R);
        }
    xcb_disconnect(C);
    return Owner;
  }
  // A manager owns the screen and the root window names a live window of
  // it (a manager that ended may leave the name behind).
  static bool Announced()
  {
    if (ScreenOwner() == XCB_WINDOW_NONE)
      return false;
    xcb_connection_t* C = xcb_connect(nullptr, nullptr);
    bool Found = false;
    if (!xcb_connection_has_error(C)) {
      const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
      if (const xcb_atom_t Check = Atom(C, "_NET_SUPPORTING_WM_CHECK"); Check != XCB_ATOM_NONE) {
        const xcb_window_t Named = CheckWindow(C, Root, Check);
        Found = Named != XCB_WINDOW_NONE && CheckWindow(C, Named, Check) == Named;
      }
    }
    xcb_disconnect(C);
    return Found;
  }
  // A window of the test's own is mapped through the manager: it serves
  // requests now, not only announces that it will.
  static bool ManagesAWindow()
  {
    xcb_connection_t* C = xcb_connect(nullptr, nullptr);
    bool Managed = false;
    if (!xcb_connection_has_error(C)) {
      const xcb_screen_t* Screen = xcb_setup_roots_iterator(xcb_get_setup(C)).data;
      const xcb_window_t Probe = xcb_generate_id(C);
      xcb_create_window(C, XCB_COPY_FROM_PARENT, Probe, Screen->root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        Screen->root_visual, 0, nullptr);
      // A manager still starting drops the requests that reach it before its
      // event loop runs: asked again until one is served.
      auto Asked = std::chrono::steady_clock::now() - std::chrono::seconds(1);
      Managed = QTest::qWaitFor(
          [&] {
            if (std::chrono::steady_clock::now() - Asked >= std::chrono::seconds(1)) {
              xcb_map_window(C, Probe);
              xcb_flush(C);
              Asked = std::chrono::steady_clock::now();
            }
            bool Viewable = false;
            if (auto* A = xcb_get_window_attributes_reply(C, xcb_get_window_attributes(C, Probe), nullptr)) {
              Viewable = A->map_state == XCB_MAP_STATE_VIEWABLE;
              free(A);
            }
            return Viewable;
          },
          ManagerWaitMs());
      xcb_destroy_window(C, Probe);
      xcb_flush(C);
    }
    xcb_disconnect(C);
    return Managed;
  }
  pid_t FPid = -1;
  bool FStarted = false;
  bool FRunning = false;
};

// True once a window manager has taken Window on (it sets WM_STATE on the
// windows it manages, after it has placed them).
inline bool ManagedByWindowManager(QWidget& Window)
{
  xcb_connection_t* C = xcb_connect(nullptr, nullptr);
  bool Managed = false;
  if (!xcb_connection_has_error(C)) {
    const char Name[] = "WM_STATE";
    if (auto* A = xcb_intern_atom_reply(C, xcb_intern_atom(C, 1, sizeof Name - 1, Name), nullptr)) {
      if (A->atom != XCB_ATOM_NONE)
        if (auto* P = xcb_get_property_reply(
                C, xcb_get_property(C, 0, xcb_window_t(Window.winId()), A->atom, A->atom, 0, 2), nullptr)) {
          // The first field is the state: 1 is NormalState.
          Managed = xcb_get_property_value_length(P) >= 4 &&
                    *static_cast<const uint32_t*>(xcb_get_property_value(P)) == 1;
          free(P);
        }
      free(A);
    }
  }
  xcb_disconnect(C);
  return Managed;
}

// Window's client area on the screen as the X server has it: its place in
// root coordinates and its size; empty when it cannot be read.
inline QRect ServerRectOf(QWidget& Window)
{
  xcb_connection_t* C = xcb_connect(nullptr, nullptr);
  QRect R;
  if (!xcb_connection_has_error(C)) {
    const auto Id = xcb_window_t(Window.winId());
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
    auto* G = xcb_get_geometry_reply(C, xcb_get_geometry(C, Id), nullptr);
    auto* T = xcb_translate_coordinates_reply(C, xcb_translate_coordinates(C, Id, Root, 0, 0), nullptr);
    if (G && T)
      R = QRect(T->dst_x, T->dst_y, G->width, G->height);
    free(G);
    free(T);
  }
  xcb_disconnect(C);
  return R;
}

// Window's frame on the screen as the X server has it: the client area in
// root coordinates, grown by the frame the window manager announces in
// _NET_FRAME_EXTENTS. Qt's own idea of it arrives later and, rarely, not
// at all.
inline QRect ServerFrameOf(QWidget& Window)
{
  QRect Frame = ServerRectOf(Window);
  if (Frame.isEmpty())
    return Frame;
  xcb_connection_t* C = xcb_connect(nullptr, nullptr);
  const char Name[] = "_NET_FRAME_EXTENTS";
  if (!xcb_connection_has_error(C))
    if (auto* A = xcb_intern_atom_reply(C, xcb_intern_atom(C, 1, sizeof Name - 1, Name), nullptr)) {
      if (A->atom != XCB_ATOM_NONE)
        if (auto* P = xcb_get_property_reply(
                C, xcb_get_property(C, 0, xcb_window_t(Window.winId()), A->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr)) {
          // Left, right, top, bottom.
          if (xcb_get_property_value_length(P) >= 16) {
            const auto* E = static_cast<const uint32_t*>(xcb_get_property_value(P));
            Frame.adjust(-int(E[0]), -int(E[2]), int(E[1]), int(E[3]));
          }
          free(P);
        }
      free(A);
    }
  xcb_disconnect(C);
  return Frame;
}

// The user's pointer and buttons as the X server gets them from a device
// (XTest), on a connection of its own. A step returns once the server has
// taken it; what follows from it elsewhere (a window manager's move, Qt's
// events) is for the caller to wait for.
class TRealPointer {
public:
  TRealPointer() : FConnection(xcb_connect(nullptr, nullptr))
  {
    FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
  }
  ~TRealPointer() { xcb_disconnect(FConnection); }
  TRealPointer(const TRealPointer&) = delete;
  TRealPointer& operator=(const TRealPointer&) = delete;

  void MoveTo(QPoint Global) { Fake(XCB_MOTION_NOTIFY, 0, Global); }
  void Press() { Fake(XCB_BUTTON_PRESS, 1, {}); }
  void Release() { Fake(XCB_BUTTON_RELEASE, 1, {}); }
  // A click at Global.
  void Click(QPoint Global)
  {
    MoveTo(Global);
    Press();
    Release();
  }

  // Follows the pointer's crossings of Window's X window, where a grab by
  // another client (a window manager's move) shows.
  void Watch(QWidget& Window)
  {
    const uint32_t Mask = XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
    xcb_change_window_attributes(FConnection, xcb_window_t(Window.winId()), XCB_CW_EVENT_MASK, &Mask);
    Sync();
  }
  // Lets Qt's events run until another client has taken the pointer from the
  // watched window (Grabbed) or given it back; false when that never comes.
  bool WaitForGrab(bool Grabbed, int TimeoutMs = 30000)
  {
    return QTest::qWaitFor(
        [&] {
          while (xcb_generic_event_t* E = xcb_poll_for_event(FConnection)) {
            const uint8_t Type = E->response_type & 0x7f;
            if (Type == XCB_LEAVE_NOTIFY || Type == XCB_ENTER_NOTIFY) {
              const auto* C = reinterpret_cast<const xcb_enter_notify_event_t*>(E);
              // Crossings into the window's own children are no grab.
              if (C->detail != XCB_NOTIFY_DETAIL_INFERIOR) {
                if (Type == XCB_LEAVE_NOTIFY && C->mode == XCB_NOTIFY_MODE_GRAB)
                  FGrabbed = true;
                else if (Type == XCB_ENTER_NOTIFY && C->mode == XCB_NOTIFY_MODE_UNGRAB)
                  FGrabbed = false;
              }
            }
            std::free(E);
          }
          return FGrabbed == Grabbed;
        },
        TimeoutMs);
  }
  // A drag by a window manager's move of the watched window: presses at
  // From, waits for the manager to take the pointer, moves to To in Steps
  // and lets go there. False when the manager did not take the pointer or
  // never gave it back.
  bool Drag(QPoint From, QPoint To, int Steps = 10)
  {
    MoveTo(From);
    Press();
    if (!WaitForGrab(true)) {
      Release();
      return false;
    }
    for (int I = 1; I <= Steps; ++I)
      MoveTo(From + (To - From) * I / Steps);
    Release();
    return WaitForGrab(false);
  }

private:
  void Fake(uint8_t Type, uint8_t Detail, QPoint At)
  {
    xcb_test_fake_input(FConnection, Type, Detail, XCB_CURRENT_TIME, FRoot, int16_t(At.x()), int16_t(At.y()), 0);
    Sync();
  }
  // Returns once the server has handled every request sent so far.
  void Sync() { std::free(xcb_get_input_focus_reply(FConnection, xcb_get_input_focus(FConnection), nullptr)); }
  xcb_connection_t* FConnection;
  xcb_window_t FRoot;
  bool FGrabbed = false;
};

// Window's top-left corner on the screen as the X server has it.
inline QPoint ServerOriginOf(QWidget& Window)
{
  xcb_connection_t* C = xcb_connect(nullptr, nullptr);
  QPoint Origin(-1, -1);
  if (!xcb_connection_has_error(C)) {
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
    if (auto* T = xcb_translate_coordinates_reply(
            C, xcb_translate_coordinates(C, xcb_window_t(Window.winId()), Root, 0, 0), nullptr)) {
      Origin = QPoint(T->dst_x, T->dst_y);
      free(T);
    }
  }
  xcb_disconnect(C);
  return Origin;
}

// Returns once Qt has handled every event that the X server sent this
// program before the call, the window-system notices that they raise
// included: a message of another client to Window comes after them all.
// False when it never arrives (a hang).
inline bool CatchUpWithXServer(QWidget& Window)
{
  static const char Name[] = "TRIMWELD_TEST_MARK";
  xcb_connection_t* C = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(C)) {
    xcb_disconnect(C);
    return false;
  }
  xcb_atom_t Mark = XCB_ATOM_NONE;
  if (auto* A = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, sizeof Name - 1, Name), nullptr)) {
    Mark = A->atom;
    free(A);
  }
  struct TMarkFilter : QAbstractNativeEventFilter {
    xcb_atom_t Mark = XCB_ATOM_NONE;
    bool Seen = false;
    bool nativeEventFilter(const QByteArray& Type, void* Message, qintptr*) override
    {
      if (Type != "xcb_generic_event_t")
        return false;
      const auto* E = static_cast<const xcb_generic_event_t*>(Message);
      if ((E->response_type & 0x7f) != XCB_CLIENT_MESSAGE ||
          reinterpret_cast<const xcb_client_message_event_t*>(E)->type != Mark)
        return false;
      Seen = true;
      return true;
    }
  } Filter;
  Filter.Mark = Mark;
  QCoreApplication::instance()->installNativeEventFilter(&Filter);
  xcb_client_message_event_t Message{};
  Message.response_type = XCB_CLIENT_MESSAGE;
  Message.format = 32;
  Message.window = xcb_window_t(Window.winId());
  Message.type = Mark;
  xcb_send_event(C, 0, Message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&Message));
  xcb_flush(C);
  const bool Seen = QTest::qWaitFor([&] { return Filter.Seen; }, ManagerWaitMs());
  // The notices queued while the events before it were handled.
  QCoreApplication::processEvents();
  QCoreApplication::instance()->removeNativeEventFilter(&Filter);
  xcb_disconnect(C);
  return Seen;
}

// What another program's drop of Files at the screen point Global came to,
// as a file manager drops them (the XDND sender, a process of its own);
// Qt's events run meanwhile.
enum class TDropOutcome { Accepted, Refused, Failed };

inline TDropOutcome DropFromAnotherProgram(QPoint Global, const std::vector<std::string>& Files,
                                           std::string* Said = nullptr)
{
  // A plain fork: QProcess starts its child in the parent's memory, which
  // ThreadSanitizer's bookkeeping does not survive.
  std::vector<std::string> Args{XDND_SENDER, std::to_string(Global.x()), std::to_string(Global.y())};
  Args.insert(Args.end(), Files.begin(), Files.end());
  std::vector<char*> Argv;
  for (std::string& A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  int Out[2];
  if (pipe2(Out, O_CLOEXEC) != 0)
    return TDropOutcome::Failed;
  fcntl(Out[0], F_SETFL, O_NONBLOCK);
  const pid_t Parent = getpid();
  const pid_t Pid = fork();
  if (Pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != Parent)
      _exit(1);
    dup2(Out[1], STDOUT_FILENO);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(Out[1]);
  std::string Output;
  auto ReadOutput = [&] {
    char Buffer[4096];
    ssize_t Got;
    while ((Got = read(Out[0], Buffer, sizeof Buffer)) > 0)
      Output.append(Buffer, static_cast<size_t>(Got));
  };
  int Status = 0;
  bool Ended = Pid < 0;
  if (Pid > 0) {
    Ended = QTest::qWaitFor(
        [&] {
          ReadOutput();
          return waitpid(Pid, &Status, WNOHANG) == Pid;
        },
        ManagerWaitMs());
    if (!Ended) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
    }
  }
  ReadOutput();
  close(Out[0]);
  if (Said)
    *Said = QString::fromStdString(Output).trimmed().toStdString();
  if (!Ended || Pid < 0 || !WIFEXITED(Status))
    return TDropOutcome::Failed;
  switch (WEXITSTATUS(Status)) {
  case 0:
    return TDropOutcome::Accepted;
  case 3:
    return TDropOutcome::Refused;
  default:
    return TDropOutcome::Failed;
  }
}

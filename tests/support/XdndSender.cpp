// Drops files on whatever window stands at a point of the screen, as a file
// manager does: over the XDND protocol, from a process of its own.
//
//   xdnd_sender X Y FILE...
//
// X and Y are root coordinates; the FILEs (absolute names) travel as a
// text/uri-list. The target is the top-level window at the point that is
// XdndAware. Prints one line and ends with:
//   0 "accepted": the target took the drop and said it finished with it;
//   3 "refused": the target refused the drop where it stands;
//   1 any failure ("no target", a lost server, a target that never answers).
// Every wait is for an event of the server; the ceiling is a hang limit.
#include <xcb/xcb.h>

#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto HangCeiling = 300s;

struct TFree {
  void operator()(void* P) const { std::free(P); }
};
template <class T>
using TReply = std::unique_ptr<T, TFree>;

xcb_connection_t* C = nullptr;
xcb_window_t Root = 0;

xcb_atom_t Atom(const char* Name)
{
  TReply<xcb_intern_atom_reply_t> R(
      xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(std::strlen(Name)), Name), nullptr));
  return R ? R->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// "file://" and the name, every byte outside the unreserved set and "/"
// written as %XX.
std::string FileUri(const std::string& Name)
{
  static const char Hex[] = "0123456789ABCDEF";
  std::string Uri = "file://";
  for (unsigned char Ch : Name) {
    if (std::isalnum(Ch) || std::strchr("/-._~", Ch))
      Uri += char(Ch);
    else {
      Uri += '%';
      Uri += Hex[Ch >> 4];
      Uri += Hex[Ch & 15];
    }
  }
  return Uri;
}

bool IsAware(xcb_window_t W, xcb_atom_t Aware)
{
  TReply<xcb_get_property_reply_t> P(
      xcb_get_property_reply(C, xcb_get_property(C, 0, W, Aware, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
  return P && P->type != XCB_ATOM_NONE;
}

// The outermost XdndAware window at (X, Y), going down from the root through
// the children that hold the point (a window manager's frame is not aware;
// the program's top-level window inside it is).
xcb_window_t FindTarget(int16_t X, int16_t Y)
{
  const xcb_atom_t Aware = Atom("XdndAware");
  xcb_window_t W = Root;
  for (;;) {
    TReply<xcb_translate_coordinates_reply_t> T(
        xcb_translate_coordinates_reply(C, xcb_translate_coordinates(C, Root, W, X, Y), nullptr));
    if (!T || T->child == XCB_WINDOW_NONE)
      return XCB_WINDOW_NONE;
    W = T->child;
    if (IsAware(W, Aware))
      return W;
  }
}

void Send(xcb_window_t Target, xcb_atom_t Type, std::initializer_list<uint32_t> Data)
{
  xcb_client_message_event_t E{};
  E.response_type = XCB_CLIENT_MESSAGE;
  E.format = 32;
  E.window = Target;
  E.type = Type;
  int I = 0;
  for (uint32_t D : Data)
    E.data.data32[I++] = D;
  xcb_send_event(C, 0, Target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&E));
  xcb_flush(C);
}

// The next event, waiting for it; null when the server went away or the
// ceiling passed.
xcb_generic_event_t* NextEvent(std::chrono::steady_clock::time_point End)
{
  for (;;) {
    if (xcb_generic_event_t* E = xcb_poll_for_event(C))
      return E;
    if (xcb_connection_has_error(C))
      return nullptr;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
    if (Left <= 0ms)
      return nullptr;
    pollfd Fd{xcb_get_file_descriptor(C), POLLIN, 0};
    poll(&Fd, 1, int(Left.count()));
  }
}

int Fail(const char* Why)
{
  std::printf("%s\n", Why);
  return 1;
}

} // namespace

int main(int Argc, char** Argv)
{
  if (Argc < 4) {
    std::fprintf(stderr, "usage: xdnd_sender X Y FILE...\n");
    return 1;
  }
  const auto X = int16_t(std::atoi(Argv[1])), Y = int16_t(std::atoi(Argv[2]));
  std::string UriList;
  for (int I = 3; I < Argc; ++I)
    UriList += FileUri(Argv[I]) + "\r\n";

  C = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(C))
    return Fail("no display");
  const xcb_screen_t* Screen = xcb_setup_roots_iterator(xcb_get_setup(C)).data;
  Root = Screen->root;
  const auto End = std::chrono::steady_clock::now() + HangCeiling;

  // The source's own window: owner of the drop's selection, and where the
  // target's answers arrive.
  const xcb_window_t Source = xcb_generate_id(C);
  const uint32_t Mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(C, XCB_COPY_FROM_PARENT, Source, Root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    Screen->root_visual, XCB_CW_EVENT_MASK, &Mask);
  const xcb_atom_t UriType = Atom("text/uri-list"), Selection = Atom("XdndSelection"), Targets = Atom("TARGETS"),
                   Enter = Atom("XdndEnter"), Position = Atom("XdndPosition"), Status = Atom("XdndStatus"),
                   Drop = Atom("XdndDrop"), Leave = Atom("XdndLeave"), Finished = Atom("XdndFinished"),
                   Copy = Atom("XdndActionCopy"), Stamp = Atom("XDND_SENDER_TIME");

  // A server time for the selection and the messages: the one of a
  // property change of our own.
  xcb_change_property(C, XCB_PROP_MODE_REPLACE, Source, Stamp, XCB_ATOM_STRING, 8, 0, "");
  xcb_flush(C);
  xcb_timestamp_t Time = XCB_CURRENT_TIME;
  while (Time == XCB_CURRENT_TIME) {
    TReply<xcb_generic_event_t> E(NextEvent(End));
    if (!E)
      return Fail("no server time");
    if ((E->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
      Time = reinterpret_cast<xcb_property_notify_event_t*>(E.get())->time;
  }

  const xcb_window_t Target = FindTarget(X, Y);
  if (Target == XCB_WINDOW_NONE)
    return Fail("no target");
  xcb_set_selection_owner(C, Source, Selection, Time);
  Send(Target, Enter, {Source, 5u << 24, UriType, 0, 0});
  Send(Target, Position, {Source, 0, uint32_t(X) << 16 | uint16_t(Y), Time, Copy});

  bool Dropped = false;
  for (;;) {
    TReply<xcb_generic_event_t> E(NextEvent(End));
    if (!E)
      return Fail(Dropped ? "no finish" : "no status");
    switch (E->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
      const auto* M = reinterpret_cast<const xcb_client_message_event_t*>(E.get());
      if (M->type == Status && !Dropped) {
        if (!(M->data.data32[1] & 1)) {
          Send(Target, Leave, {Source, 0, 0, 0, 0});
          std::printf("refused\n");
          return 3;
        }
        Send(Target, Drop, {Source, 0, Time, 0, 0});
        Dropped = true;
      } else if (M->type == Finished && Dropped) {
        const bool Accepted = M->data.data32[1] & 1;
        std::printf(Accepted ? "accepted\n" : "refused\n");
        return Accepted ? 0 : 3;
      }
      break;
    }
    case XCB_SELECTION_REQUEST: {
      const auto* R = reinterpret_cast<const xcb_selection_request_event_t*>(E.get());
      xcb_selection_notify_event_t N{};
      N.response_type = XCB_SELECTION_NOTIFY;
      N.time = R->time;
      N.requestor = R->requestor;
      N.selection = R->selection;
      N.target = R->target;
      const xcb_atom_t Property = R->property != XCB_ATOM_NONE ? R->property : R->target;
      if (R->target == Targets) {
        const xcb_atom_t Offered[] = {Targets, UriType};
        xcb_change_property(C, XCB_PROP_MODE_REPLACE, R->requestor, Property, XCB_ATOM_ATOM, 32, 2, Offered);
        N.property = Property;
      } else if (R->target == UriType) {
        xcb_change_property(C, XCB_PROP_MODE_REPLACE, R->requestor, Property, UriType, 8,
                            uint32_t(UriList.size()), UriList.data());
        N.property = Property;
      }
      xcb_send_event(C, 0, R->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&N));
      xcb_flush(C);
      break;
    }
    default:
      break;
    }
  }
}

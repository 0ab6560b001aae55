// Xlib's names (None, Status, Bool...) are macros: this unit keeps them away
// from the rest of the player.
#include <SDL2/SDL_syswm.h>

#include "PlayerHostDrops.h"

#include "FFLoad.h"
#include "SDLVideoApi.h"

#include <cstring>
#include <dlfcn.h>
#include <exception>

namespace {

#define X11_FUNCS(X) X(XChangeProperty) X(XCloseDisplay) X(XFlush) X(XFree) X(XGetWindowProperty) X(XInternAtom) X(XOpenDisplay)

// The X11 client library that SDL's X11 driver has loaded, bound while it is
// needed; null slots when it is not loaded.
class TX11 {
public:
  TX11() : FHandle(dlopen(FileName, RTLD_NOW | RTLD_NOLOAD))
  {
    if (!FHandle)
      return;
    try {
#define X11_BIND(name) name = reinterpret_cast<decltype(&::name)>(TFFLoader::BindExport(FileName, FHandle, #name, false));
      X11_FUNCS(X11_BIND)
#undef X11_BIND
    } catch (const std::exception&) {
      dlclose(FHandle);
      FHandle = nullptr;
    }
  }
  ~TX11()
  {
    if (FHandle)
      dlclose(FHandle);
  }
  TX11(const TX11&) = delete;
  TX11& operator=(const TX11&) = delete;
  bool Bound() const { return FHandle != nullptr; }
#define X11_SLOT(name) decltype(&::name) name = nullptr;
  X11_FUNCS(X11_SLOT)
#undef X11_SLOT

private:
  static constexpr const char* FileName = "libX11.so.6";
  void* FHandle;
};

bool SdlOnX11()
{
  const char* Driver = sdl::SDL_GetCurrentVideoDriver();
  return Driver && std::strcmp(Driver, "x11") == 0;
}

size_t ItemSize(int Format) { return Format == 32 ? sizeof(long) : Format == 16 ? sizeof(short) : 1; }

} // namespace

THostDropDeclaration::THostDropDeclaration(uintptr_t Host) : FWindow(Host)
{
  if (!Host || !SdlOnX11())
    return;
  TX11 X;
  if (!X.Bound())
    return;
  // A connection of our own: SDL's is not known before it attaches.
  Display* D = X.XOpenDisplay(nullptr);
  if (!D)
    return;
  const Atom Name = X.XInternAtom(D, "XdndAware", False);
  Atom Type = None;
  int Format = 0;
  unsigned long Count = 0, After = 0;
  unsigned char* Value = nullptr;
  if (X.XGetWindowProperty(D, static_cast<Window>(Host), Name, 0, 64, False, AnyPropertyType, &Type, &Format,
                           &Count, &After, &Value) == Success &&
      Type != None && Value) {
    FDeclared = true;
    FName = Name;
    FType = Type;
    FFormat = Format;
    FCount = static_cast<int>(Count);
    FData.assign(Value, Value + Count * ItemSize(Format));
  }
  if (Value)
    X.XFree(Value);
  X.XCloseDisplay(D);
}

void THostDropDeclaration::Restore(SDL_Window* Attached) const
{
  if (!FDeclared || !Attached)
    return;
  SDL_SysWMinfo Info;
  SDL_VERSION(&Info.version);
  if (!sdl::SDL_GetWindowWMInfo(Attached, &Info) || Info.subsystem != SDL_SYSWM_X11 ||
      Info.info.x11.window != FWindow)
    return;
  TX11 X;
  if (!X.Bound())
    return;
  // SDL's connection took XInitThreads: safe beside its event thread.
  X.XChangeProperty(Info.info.x11.display, Info.info.x11.window, FName, FType, FFormat, PropModeReplace, FData.data(),
                    FCount);
  X.XFlush(Info.info.x11.display);
}

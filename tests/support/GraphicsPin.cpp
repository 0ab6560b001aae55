#include "GraphicsPin.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <link.h>

#include <string>

namespace {

// Every GL driver now mapped stays mapped: RTLD_NOLOAD only finds it.
void PinLoadedDrivers()
{
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void*) {
        const std::string Name = Info->dlpi_name ? Info->dlpi_name : "";
        const std::string Tail = "_dri.so";
        if (Name.size() > Tail.size() && Name.compare(Name.size() - Tail.size(), Tail.size(), Tail) == 0)
          dlopen(Name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}

// Brings the driver in as SDL's offscreen video and Qt's EGL paths do: EGL on
// the first device that starts.
void StartDriverThroughEgl()
{
  void* Egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!Egl)
    return;
  const auto GetProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(Egl, "eglGetProcAddress"));
  const auto QueryDevices =
      GetProc ? reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(GetProc("eglQueryDevicesEXT")) : nullptr;
  const auto GetDisplay =
      GetProc ? reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(GetProc("eglGetPlatformDisplayEXT")) : nullptr;
  const auto Initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(dlsym(Egl, "eglInitialize"));
  const auto Terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(dlsym(Egl, "eglTerminate"));
  EGLDeviceEXT Devices[16];
  EGLint Count = 0;
  if (QueryDevices && GetDisplay && Initialize && Terminate && QueryDevices(16, Devices, &Count)) {
    for (EGLint I = 0; I < Count; ++I) {
      const EGLDisplay Display = GetDisplay(EGL_PLATFORM_DEVICE_EXT, Devices[I], nullptr);
      if (Display == EGL_NO_DISPLAY || !Initialize(Display, nullptr, nullptr))
        continue;
      PinLoadedDrivers();
      Terminate(Display);
      break;
    }
  }
  dlclose(Egl);
}

} // namespace

void KeepGraphicsLibrariesLoaded()
{
  static const bool Done = [] {
    // The GL stack as GLX and EGL load it, the software driver under both of
    // its names, and the X11 client libraries SDL opens by name.
    for (const char* Name : {"libEGL.so.1", "libEGL_mesa.so.0", "libGLESv2.so.2", "libGL.so.1", "libGLX_mesa.so.0",
                             "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                             "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so", "libX11.so.6", "libXext.so.6",
                             "libXcursor.so.1", "libXi.so.6", "libXrandr.so.2", "libXss.so.1", "libXfixes.so.3",
                             "libxkbcommon.so.0"})
      dlopen(Name, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
    // Whatever driver the machine's EGL picks, under whatever name.
    StartDriverThroughEgl();
    PinLoadedDrivers();
    return true;
  }();
  (void)Done;
}

/*
 * Opens the media libraries with dlopen and fills the function slots through which the engine
 * calls them. One table row per library pairs its file name with a bind and an unbind routine,
 * whose bodies come from shared function lists expanded by the macros below. LoadLibrary takes a
 * library through two stages, opened and then bound, recorded in FStatus; the calls that work on
 * sets build on it. A failed load leaves its text in FLastError and the library closed with null
 * slots. The version and configuration queries go through the same slots, so they answer only for
 * bound libraries.
 */
#include "FFLoad.h"

#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "SDLApi.h"
#include "SDLVideoApi.h"
#include "SoundTouchApi.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// Relies on File and Handle being parameters of the enclosing routine. The cast takes the slot's
// declared type, since dlsym yields an untyped address; a missing export throws out of the bind
// routine.
#define FF_BIND(ns, name) ns::name = reinterpret_cast<decltype(ns::name)>(TFFLoader::BindExport(File, Handle, #name, false));
// A missing export leaves the slot null, so code that uses it has to test it first.
#define FF_BIND_OPTIONAL(ns, name)                                                                                     \
  ns::name = reinterpret_cast<decltype(ns::name)>(TFFLoader::BindExport(File, Handle, #name, true));
#define FF_UNBIND(ns, name) ns::name = nullptr;

// The function lists expect a macro with one argument, so these wrappers fix the namespace.
#define FF_BIND_FF(name) FF_BIND(ff, name)
#define FF_UNBIND_FF(name) FF_UNBIND(ff, name)
#define FF_BIND_CRT(name) FF_BIND(crt, name)
#define FF_UNBIND_CRT(name) FF_UNBIND(crt, name)
#define FF_BIND_SDL(name) FF_BIND(sdl, name)
#define FF_BIND_SDL_OPTIONAL(name) FF_BIND_OPTIONAL(sdl, name)
#define FF_UNBIND_SDL(name) FF_UNBIND(sdl, name)
#define FF_BIND_ST(name) FF_BIND(st, name)
#define FF_UNBIND_ST(name) FF_UNBIND(st, name)

// One bind and one unbind routine per library.
#define FF_LIBRARY_ROUTINES(Suffix, List)                                                                              \
  void Bind##Suffix(const std::string& File, void* Handle) { List(FF_BIND_FF) }                                        \
  void Unbind##Suffix() { List(FF_UNBIND_FF) }

FF_LIBRARY_ROUTINES(AVUtil, FF_AVUTIL_FUNCS)
FF_LIBRARY_ROUTINES(SWScale, FF_SWSCALE_FUNCS)
FF_LIBRARY_ROUTINES(SWResample, FF_SWRESAMPLE_FUNCS)
FF_LIBRARY_ROUTINES(AVCodec, FF_AVCODEC_FUNCS)
FF_LIBRARY_ROUTINES(AVDevice, FF_AVDEVICE_FUNCS)
FF_LIBRARY_ROUTINES(AVFilter, FF_AVFILTER_FUNCS)

void BindAVFormat(const std::string& File, void* Handle)
{
  // The deprecated functions are as mandatory as the others. Only the last two exports may be
  // absent, and the library still counts as bound then.
  FF_AVFORMAT_FUNCS(FF_BIND_FF)
  FF_AVFORMAT_DEPRECATED_FUNCS(FF_BIND_FF)
  FF_BIND_OPTIONAL(ff, kinovex_set_memory_protocol_callback)
  FF_BIND_OPTIONAL(ff, kinovex_reset_memory_protocol_callback)
}

void UnbindAVFormat()
{
  FF_AVFORMAT_FUNCS(FF_UNBIND_FF)
  FF_AVFORMAT_DEPRECATED_FUNCS(FF_UNBIND_FF)
  ff::kinovex_set_memory_protocol_callback = nullptr;
  ff::kinovex_reset_memory_protocol_callback = nullptr;
}

void BindCRT(const std::string& File, void* Handle) { FF_CRT_FUNCS(FF_BIND_CRT) }
void UnbindCRT() { FF_CRT_FUNCS(FF_UNBIND_CRT) }

void BindSDL2(const std::string& File, void* Handle)
{
  SDL_FUNCS(FF_BIND_SDL)
  SDL_VIDEO_FUNCS(FF_BIND_SDL)
  SDL_OPTIONAL_FUNCS(FF_BIND_SDL_OPTIONAL)
}
void UnbindSDL2()
{
  SDL_FUNCS(FF_UNBIND_SDL)
  SDL_VIDEO_FUNCS(FF_UNBIND_SDL)
  SDL_OPTIONAL_FUNCS(FF_UNBIND_SDL)
}

#define FF_BIND_ST_OPTIONAL(name) FF_BIND_OPTIONAL(st, name)

void BindSoundTouch(const std::string& File, void* Handle)
{
  ST_FUNCS(FF_BIND_ST)
  ST_OPTIONAL_FUNCS(FF_BIND_ST_OPTIONAL)
}
void UnbindSoundTouch()
{
  ST_FUNCS(FF_UNBIND_ST)
  ST_OPTIONAL_FUNCS(FF_UNBIND_ST)
}

// IsSystem makes LoadLibrary ignore the configured folder and open FileName by its bare name.
struct TLibraryItem {
  TLibraryId Id;
  const char* Name;
  bool IsSystem;
  const char* FileName;
  int BuildVersion;
  void (*Bind)(const std::string&, void*);
  void (*Unbind)();
};

// Indexed directly by TLibraryId, so the rows must stand in enum order. LoadLibraries walks the
// same order, which opens libavutil before the FFmpeg libraries that depend on it.
const TLibraryItem Libraries[LibraryCount] = {
    {liAVUtil, "avutil", false, "libavutil.so.59", LIBAVUTIL_VERSION_INT, BindAVUtil, UnbindAVUtil},
    {liSWScale, "swscale", false, "libswscale.so.8", LIBSWSCALE_VERSION_INT, BindSWScale, UnbindSWScale},
    {liSWResample, "swresample", false, "libswresample.so.5", LIBSWRESAMPLE_VERSION_INT, BindSWResample,
     UnbindSWResample},
    {liAVCodec, "avcodec", false, "libavcodec.so.61", LIBAVCODEC_VERSION_INT, BindAVCodec, UnbindAVCodec},
    {liAVFormat, "avformat", false, "libavformat.so.61", LIBAVFORMAT_VERSION_INT, BindAVFormat, UnbindAVFormat},
    {liAVFilter, "avfilter", false, "libavfilter.so.10", LIBAVFILTER_VERSION_INT, BindAVFilter, UnbindAVFilter},
    {liAVDevice, "avdevice", false, "libavdevice.so.61", LIBAVDEVICE_VERSION_INT, BindAVDevice, UnbindAVDevice},
    {liMSVCRT, "libc", true, "libc.so.6", -1, BindCRT, UnbindCRT},
    {liSDL2, "SDL2", false, "libSDL2-2.0.so.0", -1, BindSDL2, UnbindSDL2},
    {liSoundTouch, "SoundTouch", false, "libSoundTouchDll.so.1", -1, BindSoundTouch, UnbindSoundTouch},
};

// With Set 0x00FF, id 7 gives true and id 8 false.
bool InSet(TLibraryIds Set, int Id) { return (Set >> Id) & 1; }

} // namespace

TFFLoader::TFFLoader() : FLibraryPath(GetProgramFolder() + "LibAV") {}

namespace {

struct TNotices {
  std::mutex Lock;
  std::vector<TFFLoader::TNotice> List;
};

// Filled by static initialisers of other units, so built on first use.
TNotices& LoadedNotices()
{
  static TNotices* N = new TNotices;
  return *N;
}

} // namespace

// Notices are compared as function pointers, so two registrations of one function leave a single
// entry.
void TFFLoader::AddLibrariesLoadedNotice(TNotice Notice)
{
  TNotices& N = LoadedNotices();
  std::lock_guard L(N.Lock);
  if (std::find(N.List.begin(), N.List.end(), Notice) == N.List.end())
    N.List.push_back(Notice);
}

TFFLoader& TFFLoader::Instance()
{
  // Never destroyed: the libraries stay loaded, and their slots valid, for
  // every thread until the process is gone.
  static TFFLoader* Loader = new TFFLoader;
  return *Loader;
}

void TFFLoader::SetLibraryPath(const std::string& Folder) { FLibraryPath = Folder; }

// The table lookup is unchecked here and in the next two functions: Id must be below LibraryCount.
std::string TFFLoader::LibraryName(TLibraryId Id) { return Libraries[Id].Name; }

std::string TFFLoader::LibraryFileName(TLibraryId Id) { return Libraries[Id].FileName; }

int TFFLoader::BuildVersion(TLibraryId Id) { return Libraries[Id].BuildVersion; }

uint32_t TFFLoader::RuntimeVersion(TLibraryId Id)
{
  // An unbound slot is null and yields 0 instead of being called.
  auto Call = [](auto Fn) -> uint32_t { return Fn ? Fn() : 0; };
  switch (Id) {
  case liAVUtil: return Call(ff::avutil_version);
  case liSWScale: return Call(ff::swscale_version);
  case liSWResample: return Call(ff::swresample_version);
  case liAVCodec: return Call(ff::avcodec_version);
  case liAVFormat: return Call(ff::avformat_version);
  case liAVFilter: return Call(ff::avfilter_version);
  case liAVDevice: return Call(ff::avdevice_version);
  default: return 0;
  }
}

std::string TFFLoader::Configuration(TLibraryId Id)
{
  auto Call = [](auto Fn) -> std::string { return Fn ? Utf8ToAnsiStr(Fn()) : std::string(); };
  switch (Id) {
  case liAVUtil: return Call(ff::avutil_configuration);
  case liSWScale: return Call(ff::swscale_configuration);
  case liSWResample: return Call(ff::swresample_configuration);
  case liAVCodec: return Call(ff::avcodec_configuration);
  case liAVFormat: return Call(ff::avformat_configuration);
  case liAVFilter: return Call(ff::avfilter_configuration);
  case liAVDevice: return Call(ff::avdevice_configuration);
  default: return std::string();
  }
}

bool TFFLoader::SameConfiguration()
{
  // The first non-empty configuration becomes the reference for the rest. Unbound libraries report
  // an empty string and are skipped, so with none or one loaded the result is true.
  std::string Reference;
  for (TLibraryId Id : {liAVUtil, liAVCodec, liAVFormat, liAVDevice, liAVFilter, liSWScale, liSWResample}) {
    const std::string Config = Configuration(Id);
    if (Config.empty())
      continue;
    if (Reference.empty())
      Reference = Config;
    else if (Config != Reference)
      return false;
  }
  return true;
}

void* TFFLoader::LoadDLL(const std::string& Folder, const std::string& FileName, std::string& ShownName,
                         std::string& Error)
{
  // The bare name stays in force when the folder lacks the file, and dlopen then searches the
  // system path.
  std::string Path = FileName;
  if (!Folder.empty() && FileExists(IncludeTrailingPathDelimiter(Folder) + FileName))
    Path = IncludeTrailingPathDelimiter(Folder) + FileName;
  ShownName = Path;
  // Clears leftovers of earlier calls, so that the error text and code read below belong to this
  // dlopen.
  dlerror();
  errno = 0;
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_LOCAL keeps the
  // symbols out of the global scope; the engine reaches them through dlsym.
  void* Handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!Handle) {
    // Saved first, since the calls that follow may change errno.
    const int Code = errno;
    const char* Text = dlerror();
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "(#%d): ", Code);
    Error = std::string("Load library ") + ShownName + " error" + Buf + (Text ? Text : "unknown error");
  }
  return Handle;
}

void* TFFLoader::BindExport(const std::string& FileName, void* Handle, const char* ExportName, bool Optional)
{
  // Discards an older error, so a failure reports the text of this lookup.
  dlerror();
  void* Address = dlsym(Handle, ExportName);
  if (!Address && !Optional) {
    const char* Text = dlerror();
    throw std::runtime_error(std::string("Load function ") + ExportName + "@" + FileName + " error: " +
                             (Text ? Text : "symbol not found"));
  }
  return Address;
}

// Both stages are skipped when already done, so a repeated call is cheap, yet the steps after them
// run again, including the installation of the log callback.
bool TFFLoader::LoadLibrary(TLibraryId Id)
{
  const TLibraryItem& Row = Libraries[Id];
  TStatus& S = FStatus[Id];
  if (!S.Handle) {
    const std::string Folder = Row.IsSystem ? std::string() : FLibraryPath;
    std::string ShownName, Error;
    S.Handle = LoadDLL(Folder, Row.FileName, ShownName, Error);
    if (!S.Handle) {
      FLastError = Error;
      return false;
    }
  }
  if (!S.Bound) {
    try {
      Row.Bind(Row.FileName, S.Handle);
      S.Bound = true;
    } catch (const std::exception& E) {
      // The bind routine may have thrown halfway with some slots filled. They are cleared here
      // because UnloadLibrary skips Unbind while Bound is false.
      Row.Unbind();
      FLastError = E.what();
    }
  }
  if (!S.Bound) {
    // Closes the handle as well, so the next attempt starts from dlopen.
    UnloadLibrary(Id);
    return false;
  }
  if (Id == liSoundTouch)
    FSoundTouchVersionId = st::soundtouch_getVersionId();
  // Needs the libavutil slots, hence after binding.
  if (Id == liAVUtil && FHookLog)
    LogWorker().InstallLibraryLogCallback();
  if (!FBannerShown && AreLoaded(BannerLibs)) {
    // Set before the notices run, so a notice that loads a library itself does not start a second
    // round.
    FBannerShown = true;
    std::vector<TNotice> Notices;
    {
      // The list is copied and the lock released before the calls; a notice that registers another
      // one would otherwise block on the mutex its own thread holds.
      TNotices& N = LoadedNotices();
      std::lock_guard L(N.Lock);
      Notices = N.List;
    }
    for (TNotice Notice : Notices)
      Notice();
  }
  return true;
}

bool TFFLoader::LoadLibraries(TLibraryIds Set)
{
  assert(Set != 0);
  TLibraryIds LoadedHere = 0;
  for (int Id = 0; Id < LibraryCount; ++Id) {
    if (!InSet(Set, Id))
      continue;
    // Remembers what was loaded before. If ids 0 to 2 were loaded and id 8 of set 0x01FF fails,
    // LoadedHere is 0x00F8 and only ids 3 to 7 are unloaded.
    const bool Before = IsLoaded(static_cast<TLibraryId>(Id));
    if (!LoadLibrary(static_cast<TLibraryId>(Id))) {
      // Only what this call loaded: the rest may be in use by running code.
      UnloadLibraries(LoadedHere);
      return false;
    }
    if (!Before)
      LoadedHere |= static_cast<TLibraryIds>(1u << Id);
  }
  return true;
}

// Does nothing for a library that is not loaded. The slots are nulled before dlclose, so none is
// left pointing into code that may be unmapped.
void TFFLoader::UnloadLibrary(TLibraryId Id)
{
  TStatus& S = FStatus[Id];
  if (S.Bound) {
    Libraries[Id].Unbind();
    S.Bound = false;
    if (Id == liSoundTouch)
      FSoundTouchVersionId = 0;
  }
  if (S.Handle) {
    dlclose(S.Handle);
    S.Handle = nullptr;
  }
}

void TFFLoader::UnloadLibraries(TLibraryIds Set)
{
  // Ascending order works because dlclose only drops a reference: a library that others depend on
  // stays mapped until they are closed too.
  for (int Id = 0; Id < LibraryCount; ++Id)
    if (InSet(Set, Id))
      UnloadLibrary(static_cast<TLibraryId>(Id));
}

bool TFFLoader::IsLoaded(TLibraryId Id) const { return FStatus[Id].Handle && FStatus[Id].Bound; }

bool TFFLoader::AreLoaded(TLibraryIds Set) const
{
  assert(Set != 0);
  for (int Id = 0; Id < LibraryCount; ++Id)
    if (InSet(Set, Id) && !IsLoaded(static_cast<TLibraryId>(Id)))
      return false;
  return true;
}

void TFFLoader::CheckLoaded(TLibraryIds Set) const
{
  // Ids are tested in ascending order, so the exception names the lowest missing one; an empty set
  // passes.
  for (int Id = 0; Id < LibraryCount; ++Id)
    if (InSet(Set, Id) && !IsLoaded(static_cast<TLibraryId>(Id)))
      throw std::runtime_error("Library " + LibraryName(static_cast<TLibraryId>(Id)) + " not loaded.");
}

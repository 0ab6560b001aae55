/*
 * Keeps SDL running for as long as at least one player is listed in FMembers. The first Init picks
 * the drivers, starts the subsystems and records what it started; later calls only add their
 * player. Release stops SDL again through QuitLocked once the list is empty. FLock guards the
 * members, lists and driver names, and the getters return copies made under it.
 */
#include "SDLLoader.h"

#include "FFUTF8.h"

#include <algorithm>
#include <cstdlib>

// Initialisation of a local static is serialised by the language, so threads racing for the first
// call get the same instance.
TSDLLoader& SDLLoader()
{
  // Never destroyed: players and their threads may outlive static
  // destructors at process end.
  static TSDLLoader* Instance = new TSDLLoader;
  return *Instance;
}

TSDLLoader::TSDLLoader() { RefreshLists(); }

TSDLLoader::~TSDLLoader()
{
  std::lock_guard L(FLock);
  QuitLocked();
}

// Also clears the current driver names and the device list, which only a successful Init fills, so
// it belongs before a start and not during one.
void TSDLLoader::RefreshLists()
{
  std::lock_guard L(FLock);
  FAudioDriver.clear();
  FVideoDriver.clear();
  FAudioDevices.clear();
  FAudioDrivers.clear();
  FVideoDrivers.clear();
  VersionMajor = VersionMinor = VersionPatch = 0;
  // The sdl entries are function pointers that stay null until the library is bound, hence the
  // tests before the calls.
  if (sdl::SDL_GetVersion) {
    SDL_version V{};
    sdl::SDL_GetVersion(&V);
    VersionMajor = V.major;
    VersionMinor = V.minor;
    VersionPatch = V.patch;
  }
  // SDL answers these queries before it is initialised, which lets Init check a requested name
  // before starting anything.
  if (sdl::SDL_GetNumAudioDrivers && sdl::SDL_GetAudioDriver)
    for (int I = 0, N = sdl::SDL_GetNumAudioDrivers(); I < N; I++)
      if (const char* Name = sdl::SDL_GetAudioDriver(I))
        FAudioDrivers.emplace_back(Name);
  if (sdl::SDL_GetNumVideoDrivers && sdl::SDL_GetVideoDriver)
    for (int I = 0, N = sdl::SDL_GetNumVideoDrivers(); I < N; I++)
      if (const char* Name = sdl::SDL_GetVideoDriver(I))
        FVideoDrivers.emplace_back(Name);
}

namespace {

// Drivers go through SDL's hints, which beat the environment; the
// environment itself is changed only on the main thread (setenv is not safe
// while other threads read it).
bool ChooseDriver(const char* Hint, const std::string& Name, const std::vector<std::string>& Known, const char* Kind,
                  std::string& Error)
{
  // An empty name leaves the choice to SDL, so a driver forced by an earlier start must be
  // withdrawn first.
  if (Name.empty()) {
    if (sdl::SDL_ResetHint)
      sdl::SDL_ResetHint(Hint);
    else
      sdl::SDL_SetHintWithPriority(Hint, nullptr, SDL_HINT_DEFAULT);
    if (IsMainThread())
      unsetenv(Hint);
    return true;
  }
  // An unknown name is refused before the hint or the environment is touched.
  if (std::find(Known.begin(), Known.end(), Name) == Known.end()) {
    Error = std::string(Kind) + " driver \"" + Name + "\" not available";
    return false;
  }
  sdl::SDL_SetHintWithPriority(Hint, Name.c_str(), SDL_HINT_OVERRIDE);
  if (IsMainThread())
    setenv(Hint, Name.c_str(), 1);
  return true;
}

std::string SdlErrorText()
{
  const char* Text = sdl::SDL_GetError ? sdl::SDL_GetError() : nullptr;
  return Text ? Text : "";
}

} // namespace

// Only the player that finds no members has its driver names and WithVideo applied; for later ones
// they are ignored and the call just joins. Returns false with FLastError set when SDL is not
// bound, a driver is unknown or the start fails.
bool TSDLLoader::Init(TFFBasePlayer* Player, const std::string& AudioDriver, bool WithVideo,
                      const std::string& VideoDriver)
{
  if (!sdl::SDL_Init) {
    std::lock_guard L(FLock);
    FLastError = "SDL2 not loaded.";
    return false;
  }
  if (Join(Player))
    return true;
  std::unique_lock L(FLock);
  // Another player may have started SDL since the join above.
  if (!FMembers.empty()) {
    if (std::find(FMembers.begin(), FMembers.end(), Player) == FMembers.end())
      FMembers.push_back(Player);
    return true;
  }
  // The lists are empty when the instance was made before SDL was bound.
  if (FAudioDrivers.empty() && FVideoDrivers.empty())
    RefreshLists();
  // RefreshLists takes FLock while this method already holds it, so the lock has to be re-entrant.
  std::string Error;
  // Both hints must be set before the subsystems start, since SDL reads them while it initialises
  // audio and video.
  if (!ChooseDriver("SDL_AUDIODRIVER", AudioDriver, FAudioDrivers, "Audio", Error) ||
      !ChooseDriver("SDL_VIDEODRIVER", VideoDriver, FVideoDrivers, "Video", Error)) {
    FLastError = Error;
    return false;
  }
  // Otherwise SDL names its threads on Windows by raising an exception, which an attached debugger
  // may stop on.
  sdl::SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
  const uint32_t Flags = WithVideo ? (SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) : (SDL_INIT_TIMER | SDL_INIT_AUDIO);
  if (SDLStartSubSystems(Flags) != 0) {
    FLastError = "Could not initialize SDL2: " + SdlErrorText();
    // The lock is let go around Release, so another player could change FLastError in between; the
    // copy restores this failure's text. FInitFlags is not yet set for this start.
    const std::string Saved = FLastError;
    L.unlock();
    Release(Player);
    L.lock();
    FLastError = Saved;
    return false;
  }
  FInitFlags = Flags;
  FMembers.push_back(Player);
  sdl::SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  sdl::SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  sdl::SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
  // Dropped files stay with the host window.
  for (uint32_t Type : {SDL_DROPFILE, SDL_DROPTEXT, SDL_DROPBEGIN, SDL_DROPCOMPLETE})
    sdl::SDL_EventState(Type, SDL_IGNORE);
  // SDL returns null for a subsystem that is not running, as for video when WithVideo is false;
  // the name is then left empty.
  const char* Audio = sdl::SDL_GetCurrentAudioDriver();
  const char* Video = sdl::SDL_GetCurrentVideoDriver();
  FAudioDriver = Audio ? Audio : "";
  FVideoDriver = Video ? Video : "";
  FAudioDevices.clear();
  // The argument 0 asks for playback devices; 1 would list the recording ones.
  for (int I = 0, N = sdl::SDL_GetNumAudioDevices(0); I < N; I++)
    if (const char* Name = sdl::SDL_GetAudioDeviceName(I, 0))
      FAudioDevices.push_back(Utf8ToAnsiStr(Name));
  return true;
}

// Never starts SDL: false means there is no member yet and Init has to do the start. Joining twice
// leaves a single entry, so one Release undoes it.
bool TSDLLoader::Join(TFFBasePlayer* Player)
{
  std::lock_guard L(FLock);
  if (FMembers.empty())
    return false;
  if (std::find(FMembers.begin(), FMembers.end(), Player) == FMembers.end())
    FMembers.push_back(Player);
  return true;
}

// Releasing a player that is not listed changes nothing while others remain, but with an empty
// list it still runs QuitLocked; Init's failure path uses this to clean up.
void TSDLLoader::Release(TFFBasePlayer* Player)
{
  std::lock_guard L(FLock);
  if (Player)
    FMembers.erase(std::remove(FMembers.begin(), FMembers.end(), Player), FMembers.end());
  else
    FMembers.clear();
  if (FMembers.empty())
    QuitLocked();
}

// Stops SDL even while players are still listed, and drops them all.
void TSDLLoader::Quit()
{
  std::lock_guard L(FLock);
  QuitLocked();
}

// The caller must hold FLock. The stop callback runs under it as well, so the event thread being
// joined must not be waiting for FLock, or both would hang.
void TSDLLoader::QuitLocked()
{
  FMembers.clear();
  FAudioDriver.clear();
  FVideoDriver.clear();
  FAudioDevices.clear();
  // Nothing may pump events while SDL goes.
  if (FStopEventThread)
    FStopEventThread();
  // Only what the players started: the audio preview may hold SDL's audio
  // on its own.
  SDLQuitSubSystems(FInitFlags);
  // Cleared so that a second quit does not give back subsystems that were already released, since
  // SDL counts each start and quit.
  FInitFlags = 0;
}

// The callback is kept after a quit and runs at every later one until it is replaced.
void TSDLLoader::SetStopEventThread(std::function<void()> Stop)
{
  std::lock_guard L(FLock);
  FStopEventThread = std::move(Stop);
}

std::string TSDLLoader::TextureFormatNames(const SDL_RendererInfo& Info)
{
  std::string Result;
  // SDL_RendererInfo has room for 16 formats, so the bound keeps the index inside the array
  // whatever count is reported.
  for (uint32_t I = 0; I < Info.num_texture_formats && I < 16; I++) {
    if (!Result.empty())
      Result += ", ";
    const char* Name = sdl::SDL_GetPixelFormatName(Info.texture_formats[I]);
    Result += Name ? Name : "";
  }
  return Result;
}

bool TSDLLoader::IsMember(TFFBasePlayer* Player)
{
  std::lock_guard L(FLock);
  return std::find(FMembers.begin(), FMembers.end(), Player) != FMembers.end();
}

// Tells whether players hold SDL, not whether SDL runs: the audio preview may have started it
// without a member here.
bool TSDLLoader::Started()
{
  std::lock_guard L(FLock);
  return !FMembers.empty();
}

std::string TSDLLoader::AudioDriver()
{
  std::lock_guard L(FLock);
  return FAudioDriver;
}

std::string TSDLLoader::VideoDriver()
{
  std::lock_guard L(FLock);
  return FVideoDriver;
}

// A successful Init does not clear the text, so it is meaningful only right after a failed one.
std::string TSDLLoader::LastError()
{
  std::lock_guard L(FLock);
  return FLastError;
}

std::vector<std::string> TSDLLoader::AudioDrivers()
{
  std::lock_guard L(FLock);
  return FAudioDrivers;
}

std::vector<std::string> TSDLLoader::VideoDrivers()
{
  std::lock_guard L(FLock);
  return FVideoDrivers;
}

// A snapshot taken when SDL was started: devices plugged in later do not appear, and the list is
// empty after a quit.
std::vector<std::string> TSDLLoader::AudioDevices()
{
  std::lock_guard L(FLock);
  return FAudioDevices;
}

#include "SDLStart.h"

#include "SDLApi.h"

#include <mutex>

TMyCriticalSection& SDLStartLock()
{
  // Never destroyed: players and their threads may outlive static
  // destructors at process end.
  static TMyCriticalSection* Lock = new TMyCriticalSection;
  return *Lock;
}

int SDLStartSubSystems(uint32_t Flags)
{
  std::lock_guard L(SDLStartLock());
  // Ctrl+C and SIGTERM end the program; SDL's handlers would turn them into
  // a quit event that nobody here waits for. Override priority: the
  // environment must not bring them back.
  sdl::SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  return sdl::SDL_Init(Flags);
}

void SDLQuitSubSystems(uint32_t Flags)
{
  std::lock_guard L(SDLStartLock());
  if (!sdl::SDL_QuitSubSystem)
    return;
  if (Flags)
    sdl::SDL_QuitSubSystem(Flags);
  if (sdl::SDL_WasInit(0) == 0 && sdl::SDL_Quit)
    sdl::SDL_Quit();
}

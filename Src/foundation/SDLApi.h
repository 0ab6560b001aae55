// Bound function slots of SDL2 (see FFApi.h).
#pragma once

#include <SDL2/SDL.h>

#define SDL_FUNCS(X)                                                           \
  X(SDL_CloseAudioDevice)                                                      \
  X(SDL_GetError)                                                              \
  X(SDL_GetNumAudioDevices)                                                    \
  X(SDL_GetVersion)                                                            \
  X(SDL_Init)                                                                  \
  X(SDL_InitSubSystem)                                                         \
  X(SDL_OpenAudioDevice)                                                       \
  X(SDL_PauseAudioDevice)                                                      \
  X(SDL_Quit)                                                                  \
  X(SDL_QuitSubSystem)                                                         \
  X(SDL_TLSCleanup)

// Only newer SDL2 releases have these.
#define SDL_OPTIONAL_FUNCS(X) X(SDL_SetYUVConversionMode)

#ifndef FF_DECLARE_SLOT
#define FF_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;
#endif

namespace sdl {
SDL_FUNCS(FF_DECLARE_SLOT)
SDL_OPTIONAL_FUNCS(FF_DECLARE_SLOT)
} // namespace sdl

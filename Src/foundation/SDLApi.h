// Bound function slots of SDL2 (see FFApi.h).
#pragma once

#include <SDL2/SDL.h>

// Lists the SDL2 functions the program calls through pointers and turns each listed name into one
// slot. A list macro takes another macro X and applies it to each name, so the same list can
// declare the slots here and drive other per-name work elsewhere. The slots start out null and
// must be filled before a call goes through them. The second list holds functions that an SDL2
// library may lack, so code that uses them has to test the slot for null first.
#define SDL_FUNCS(X)                                                           \
  X(SDL_AddEventWatch)                                                         \
  X(SDL_CloseAudioDevice)                                                      \
  X(SDL_CreateWindow)                                                          \
  X(SDL_DestroyTexture)                                                        \
  X(SDL_DelEventWatch)                                                         \
  X(SDL_DestroyWindow)                                                         \
  X(SDL_EventState)                                                            \
  X(SDL_GetAudioDeviceName)                                                    \
  X(SDL_GetAudioDriver)                                                        \
  X(SDL_GetCurrentAudioDriver)                                                 \
  X(SDL_GetCurrentVideoDriver)                                                 \
  X(SDL_GetError)                                                              \
  X(SDL_GetNumAudioDevices)                                                    \
  X(SDL_GetNumAudioDrivers)                                                    \
  X(SDL_GetNumVideoDrivers)                                                    \
  X(SDL_GetPixelFormatName)                                                    \
  X(SDL_GetVersion)                                                            \
  X(SDL_GetVideoDriver)                                                        \
  X(SDL_GetWindowID)                                                           \
  X(SDL_Init)                                                                  \
  X(SDL_InitSubSystem)                                                         \
  X(SDL_MixAudioFormat)                                                        \
  X(SDL_OpenAudioDevice)                                                       \
  X(SDL_PauseAudioDevice)                                                      \
  X(SDL_PeepEvents)                                                            \
  X(SDL_PumpEvents)                                                            \
  X(SDL_PushEvent)                                                             \
  X(SDL_Quit)                                                                  \
  X(SDL_QuitSubSystem)                                                         \
  X(SDL_SetHint)                                                               \
  X(SDL_SetHintWithPriority)                                                   \
  X(SDL_SetWindowSize)                                                         \
  X(SDL_TLSCleanup)                                                            \
  X(SDL_WasInit)                                                               \
  X(SDL_getenv)

// Only newer SDL2 releases have these.
#define SDL_OPTIONAL_FUNCS(X) X(SDL_ResetHint) X(SDL_SetYUVConversionMode)

#ifndef FF_DECLARE_SLOT
// The type comes from the global prototype in SDL's header, so a slot has the exact signature of
// its function. Being inline, the variable is one object shared by the source files that include
// this header. The #ifndef lets several such headers define the same macro without a clash.
#define FF_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;
#endif

namespace sdl {
// X(SDL_Init) becomes "inline decltype(&::SDL_Init) SDL_Init = nullptr;". The namespace keeps the
// slot apart from SDL's own function of that name, so callers have to write sdl::SDL_Init to go
// through the pointer.
SDL_FUNCS(FF_DECLARE_SLOT)
SDL_OPTIONAL_FUNCS(FF_DECLARE_SLOT)
} // namespace sdl

// Bound function slots of SDL2's video output: windows attached to a host,
// renderers and textures (see SDLApi.h).
#pragma once

#include "SDLApi.h"

// Only the window-manager prototypes: the full header brings in Xlib's
// macros. A unit that needs the structures includes <SDL2/SDL_syswm.h> first.
#ifndef SDL_syswm_h_
#define SDL_PROTOTYPES_ONLY
#include <SDL2/SDL_syswm.h>
#undef SDL_PROTOTYPES_ONLY
#endif

// Extends the set of SDL2 function slots with those needed to draw video: renderers, textures, and
// windows made from a handle of the host. It reuses the slot macro of SDLApi.h, so these slots too
// are null until they are bound, and a call before that would go through a null pointer. The list
// is kept separate from the basic one, so a unit that needs no video output can include the
// smaller header alone.
#define SDL_VIDEO_FUNCS(X)                                                     \
  X(SDL_CreateRenderer)                                                        \
  X(SDL_CreateTexture)                                                         \
  X(SDL_CreateWindowFrom)                                                      \
  X(SDL_DestroyRenderer)                                                       \
  X(SDL_GetHint)                                                               \
  X(SDL_GetNumRenderDrivers)                                                   \
  X(SDL_GetRenderDriverInfo)                                                   \
  X(SDL_GetRendererInfo)                                                       \
  X(SDL_GetRendererOutputSize)                                                 \
  X(SDL_GetWindowPixelFormat)                                                  \
  X(SDL_GetWindowSize)                                                         \
  X(SDL_GetWindowWMInfo)                                                       \
  X(SDL_LockAudioDevice)                                                       \
  X(SDL_LockTexture)                                                           \
  X(SDL_QueryTexture)                                                          \
  X(SDL_RenderClear)                                                           \
  X(SDL_RenderCopy)                                                            \
  X(SDL_RenderCopyEx)                                                          \
  X(SDL_RenderFillRect)                                                        \
  X(SDL_RenderPresent)                                                         \
  X(SDL_RenderReadPixels)                                                      \
  X(SDL_SetRenderDrawColor)                                                    \
  X(SDL_SetTextureBlendMode)                                                   \
  X(SDL_ShowWindow)                                                            \
  X(SDL_UnlockAudioDevice)                                                     \
  X(SDL_UnlockTexture)                                                         \
  X(SDL_UpdateTexture)                                                         \
  X(SDL_UpdateYUVTexture)

namespace sdl {
// These slots land in the same namespace as those of SDLApi.h, so a function may stand in one of
// the lists only; a name in two lists would define the same variable twice and fail to compile. A
// new entry also needs its prototype in scope, from SDL.h or, as with SDL_GetWindowWMInfo, from
// SDL_syswm.h.
SDL_VIDEO_FUNCS(FF_DECLARE_SLOT)
} // namespace sdl

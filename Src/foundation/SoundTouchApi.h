// Bound function slots of SoundTouch's C interface (see FFApi.h).
#pragma once

#include <SoundTouchDLL.h>

#define ST_FUNCS(X)                                                            \
  X(soundtouch_clear)                                                          \
  X(soundtouch_createInstance)                                                 \
  X(soundtouch_destroyInstance)                                                \
  X(soundtouch_getVersionId)                                                   \
  X(soundtouch_getVersionString)                                               \
  X(soundtouch_setChannels)                                                    \
  X(soundtouch_setPitch)                                                       \
  X(soundtouch_setSampleRate)                                                  \
  X(soundtouch_setTempo)

// The 16-bit sample entry points. The library keeps float samples inside, so
// the plain put/receive functions take floats; without these the player
// treats SoundTouch as unusable.
#define ST_OPTIONAL_FUNCS(X) X(soundtouch_putSamples_i16) X(soundtouch_receiveSamples_i16)

#ifndef FF_DECLARE_SLOT
#define FF_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;
#endif

namespace st {
ST_FUNCS(FF_DECLARE_SLOT)
ST_OPTIONAL_FUNCS(FF_DECLARE_SLOT)
} // namespace st

// Bound function slots of SoundTouch's C interface (see FFApi.h).
#pragma once

#include <SoundTouchDLL.h>

#define ST_FUNCS(X)                                                            \
  X(soundtouch_createInstance)                                                 \
  X(soundtouch_destroyInstance)                                                \
  X(soundtouch_getVersionId)                                                   \
  X(soundtouch_getVersionString)

#ifndef FF_DECLARE_SLOT
#define FF_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;
#endif

namespace st {
ST_FUNCS(FF_DECLARE_SLOT)
} // namespace st

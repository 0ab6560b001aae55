// Bound function slots of the media libraries. The engine never links
// libav*: the loader fills these slots at run time, and every call goes
// through them (ff::avcodec_open2(...)). Each slot has the header's own type,
// so the compiler checks every call.
//
// One list per library; a function the engine starts to call is added to its
// library's list.
#pragma once

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#define FF_AVUTIL_FUNCS(X)                                                     \
  X(avutil_version)                                                            \
  X(avutil_configuration)                                                      \
  X(avutil_license)                                                            \
  X(av_log)                                                                    \
  X(av_log_default_callback)                                                   \
  X(av_log_get_level)                                                          \
  X(av_log_set_callback)                                                       \
  X(av_log_set_flags)                                                          \
  X(av_log_set_level)                                                          \
  X(av_default_item_name)

namespace ff {
#define FF_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;
FF_AVUTIL_FUNCS(FF_DECLARE_SLOT)
#undef FF_DECLARE_SLOT
} // namespace ff

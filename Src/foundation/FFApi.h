// Bound function slots of the media libraries. The engine never links
// libav*: the loader fills these slots at run time, and every call goes
// through them (ff::avcodec_open2(...)). Each slot has the header's own type,
// so the compiler checks every call.
//
// One list per library, kept in alphabetical order after the version
// functions; a function the engine starts to call is added to its library's
// list. Optional exports may stay null: callers test them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FF_AVUTIL_FUNCS(X)                                                     \
  X(avutil_version)                                                            \
  X(avutil_configuration)                                                      \
  X(avutil_license)                                                            \
  X(av_default_item_name)                                                      \
  X(av_log)                                                                    \
  X(av_log_default_callback)                                                   \
  X(av_log_get_level)                                                          \
  X(av_log_set_callback)                                                       \
  X(av_log_set_flags)                                                          \
  X(av_log_set_level)

#define FF_SWSCALE_FUNCS(X)                                                    \
  X(swscale_version)                                                           \
  X(swscale_configuration)                                                     \
  X(swscale_license)                                                           \
  X(sws_scale)

#define FF_SWRESAMPLE_FUNCS(X)                                                 \
  X(swresample_version)                                                        \
  X(swresample_configuration)                                                  \
  X(swresample_license)

#define FF_AVCODEC_FUNCS(X)                                                    \
  X(avcodec_version)                                                           \
  X(avcodec_configuration)                                                     \
  X(avcodec_license)

#define FF_AVFORMAT_FUNCS(X)                                                   \
  X(avformat_version)                                                          \
  X(avformat_configuration)                                                    \
  X(avformat_license)

#define FF_AVFILTER_FUNCS(X)                                                   \
  X(avfilter_version)                                                          \
  X(avfilter_configuration)                                                    \
  X(avfilter_license)

#define FF_AVDEVICE_FUNCS(X)                                                   \
  X(avdevice_version)                                                          \
  X(avdevice_configuration)                                                    \
  X(avdevice_license)

// The C run-time functions the engine hands FILE streams and texts through.
#define FF_CRT_FUNCS(X)                                                        \
  X(atoi)                                                                      \
  X(fclose)                                                                    \
  X(ferror)                                                                    \
  X(fflush)                                                                    \
  X(fgets)                                                                     \
  X(fopen)                                                                     \
  X(fprintf)                                                                   \
  X(fputc)                                                                     \
  X(fputs)                                                                     \
  X(fread)                                                                     \
  X(fseek)                                                                     \
  X(ftell)                                                                     \
  X(fwrite)                                                                    \
  X(getenv)                                                                    \
  X(snprintf)                                                                  \
  X(sscanf)                                                                    \
  X(strcmp)                                                                    \
  X(strcspn)                                                                   \
  X(strncmp)                                                                   \
  X(strtod)                                                                    \
  X(strtok)                                                                    \
  X(strtol)                                                                    \
  X(vsnprintf)                                                                 \
  X(vsprintf)

#define FF_DECLARE_SLOT(name) inline decltype(&::name) name = nullptr;

namespace ff {
FF_AVUTIL_FUNCS(FF_DECLARE_SLOT)
FF_SWSCALE_FUNCS(FF_DECLARE_SLOT)
FF_SWRESAMPLE_FUNCS(FF_DECLARE_SLOT)
FF_AVCODEC_FUNCS(FF_DECLARE_SLOT)
FF_AVFORMAT_FUNCS(FF_DECLARE_SLOT)
FF_AVFILTER_FUNCS(FF_DECLARE_SLOT)
FF_AVDEVICE_FUNCS(FF_DECLARE_SLOT)

// Optional exports of a patched libavformat; this build has none.
using TOpaqueFunction = void (*)();
inline TOpaqueFunction kinovex_set_memory_protocol_callback = nullptr;
inline TOpaqueFunction kinovex_reset_memory_protocol_callback = nullptr;
} // namespace ff

namespace crt {
FF_CRT_FUNCS(FF_DECLARE_SLOT)
} // namespace crt

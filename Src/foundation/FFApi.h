// Bound function slots of the media libraries. The engine never links
// libav*: the loader fills these slots at run time, and every call goes
// through them (ff::avcodec_open2(...)). Each slot has the header's own type,
// so the compiler checks every call.
//
// The lists are in FFApiLists.h. Optional exports may stay null: callers
// test them.
#pragma once

#include <cinttypes>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/csp.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hwcontext.h>
#include <libavutil/iamf.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/random_seed.h>
#include <libavutil/samplefmt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/threadmessage.h>
#include <libavutil/time.h>
#include <libavutil/timecode.h>
#include <libavutil/timestamp.h>
#include <libavutil/tx.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FFApiLists.h"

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

#include "FilterThread.h"


extern "C" {
#include <libavutil/error.h>
}

int FilterThreadProc(void* Arg)
{
  // stub: filled by the stage
  (void)Arg;
  return AVERROR(ENOSYS);
}


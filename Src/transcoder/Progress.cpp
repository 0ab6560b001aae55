#include "Progress.h"


extern "C" {
#include <libavutil/error.h>
}

void ReportProgress(TCustomFFmpeg* Task, bool AIsLast, int64_t ATimestamp, int64_t ANow, int64_t AStartTime)
{
  // stub: filled by the stage
  (void)Task;
  (void)AIsLast;
  (void)ATimestamp;
  (void)ANow;
  (void)AStartTime;
}

void LogStreamMapping(TCustomFFmpeg* Task)
{
  // stub: filled by the stage
  (void)Task;
}


#include "TranscoderOptions.h"


extern "C" {
#include <libavutil/error.h>
}

void BuildOptionTable(TCustomFFmpeg* Task)
{
  // stub: filled by the stage
  (void)Task;
}

void ShowEncoderUsage()
{
  // stub: filled by the stage
}

void ShowEncoderHelp(TObject* Owner, const char* Topic, const char* Param)
{
  // stub: filled by the stage
  (void)Owner;
  (void)Topic;
  (void)Param;
}


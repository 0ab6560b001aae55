#include "OutputMetadata.h"


extern "C" {
#include <libavutil/error.h>
}

int CopyMetadataAndChapters(OutputFile* Of, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  return AVERROR(ENOSYS);
}

int AddStreamGroups(OutputFile* Of, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  return AVERROR(ENOSYS);
}

int AddPrograms(OutputFile* Of, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  return AVERROR(ENOSYS);
}

int ApplyMetadataOptions(OutputFile* Of, AVFormatContext* Oc, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)Oc;
  (void)O;
  return AVERROR(ENOSYS);
}

int SetDispositions(OutputFile* Of, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  return AVERROR(ENOSYS);
}

int ProcessForcedKeyFrames(OutputFile* Of, FileOptions* O)
{
  // stub: filled by the stage
  (void)Of;
  (void)O;
  return AVERROR(ENOSYS);
}


#include "Demuxer.h"


extern "C" {
#include <libavutil/error.h>
}

int DemuxerThreadProc(void* Arg)
{
  // stub: filled by the stage
  (void)Arg;
  return AVERROR(ENOSYS);
}

void LogDemuxerStats(InputFile* F)
{
  // stub: filled by the stage
  (void)F;
}

int DemuxerProcessPacket(InputFile* F, InputStream* Ist, AVPacket* Pkt)
{
  // stub: filled by the stage
  (void)F;
  (void)Ist;
  (void)Pkt;
  return AVERROR(ENOSYS);
}

void DemuxerFixTimestamps(InputFile* F, InputStream* Ist, AVPacket* Pkt)
{
  // stub: filled by the stage
  (void)F;
  (void)Ist;
  (void)Pkt;
}

int DemuxerSeekToStart(InputFile* F, int64_t EndPts, int EndTbNum, int EndTbDen)
{
  // stub: filled by the stage
  (void)F;
  (void)EndPts;
  (void)EndTbNum;
  (void)EndTbDen;
  return AVERROR(ENOSYS);
}

void DemuxerReadRateSleep(InputFile* F, InputStream* Ist)
{
  // stub: filled by the stage
  (void)F;
  (void)Ist;
}

int DemuxerSendPacket(InputFile* F, AVPacket* Pkt, AVPacket* FilteredPkt)
{
  // stub: filled by the stage
  (void)F;
  (void)Pkt;
  (void)FilteredPkt;
  return AVERROR(ENOSYS);
}

int DemuxerFlushBitstreamFilters(InputFile* F, AVPacket* Pkt)
{
  // stub: filled by the stage
  (void)F;
  (void)Pkt;
  return AVERROR(ENOSYS);
}


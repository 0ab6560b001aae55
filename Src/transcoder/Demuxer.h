// The demuxer thread of an input file: reads packets, repairs their
// timestamps, paces real-time inputs and hands the packets to the
// scheduler. Its state lives in InputFile and InputStream (InputFile.h).
#pragma once

#include <cstdint>

struct AVPacket;
struct InputFile;
struct InputStream;

// The demuxer node procedure; Arg is the InputFile. 0 on a normal end.
int DemuxerThreadProc(void* Arg);
// Logs the file's reading statistics (called by CloseInputFile when
// reading had started).
void LogDemuxerStats(InputFile* F);

// Steps of the thread body, one routine each.
// Frame data, timestamp repair, the recording-time limit (SendFlags gets the
// scheduler's stream-copy end flag) and the counters.
int DemuxerProcessPacket(InputFile* F, InputStream* Ist, AVPacket* Pkt, uint32_t* SendFlags);
void DemuxerFixTimestamps(InputFile* F, InputStream* Ist, AVPacket* Pkt);
// Rewinds the file for "-stream_loop"; EndPts/EndTb: the largest end
// timestamp reported by the decoders (AV_NOPTS_VALUE: none).
int DemuxerSeekToStart(InputFile* F, int64_t EndPts, int EndTbNum, int EndTbDen);
void DemuxerReadRateSleep(InputFile* F, InputStream* Ist);
// Pkt nil flushes the stream's bitstream filter. FilteredPkt is the
// thread's spare packet.
int DemuxerSendPacket(InputFile* F, InputStream* Ist, AVPacket* Pkt, AVPacket* FilteredPkt, uint32_t SendFlags);
int DemuxerFlushBitstreamFilters(InputFile* F, AVPacket* Pkt);

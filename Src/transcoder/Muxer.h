// The muxer of an output file: header, packets, trailer and SDP.
#pragma once

#include <cstdint>
#include <memory>

struct AVFormatContext;
struct AVPacket;
struct OutputFile;
struct OutputStream;
struct EncStats;
struct AVFrame;

// The muxer node procedure; Arg is the OutputFile.
int MuxerThreadProc(void* Arg);
// The scheduler's header procedure; Arg is the OutputFile.
int WriteMuxerHeader(void* Arg);
int InitMuxStream(OutputFile* Of, OutputStream* Ost);
// Trailer, close, summary and the empty-output checks; the first error.
int WriteMuxerTrailer(OutputFile* Of);
// Frees the file (nil allowed) and clears the reference. Never throws.
void FreeOutputFile(std::unique_ptr<OutputFile>& Of);
// Last measured size in bytes: 0 before the first packet, -1 when measured
// without an I/O context.
int64_t GetOutputFileSize(OutputFile* Of);
// One statistics line of a frame (Frame) or a packet (Pkt) numbered Num,
// as the writer's format says (the encoder's statistics and the muxer's).
void EncStatsWrite(OutputStream* Ost, EncStats* Es, const AVFrame* Frame, const AVPacket* Pkt, uint64_t Num);

// The steps of the muxer thread, open for the muxer's own tests.
// Stream-copy rules: 0 keep, AVERROR(EAGAIN) drop, AVERROR_EOF the stream ends.
int StreamCopyPacket(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt);
// Time base change and timestamp repair before the packet is written.
int FixPacketTimestamps(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt);
// Size check, repair, counters and the write itself; AVERROR_EOF once the
// size limit is reached.
int WritePacket(OutputFile* Of, OutputStream* Ost, AVPacket* Pkt);
// Per-file summary and the empty-output checks of the trailer step.
void PrintFinalStats(OutputFile* Of);
int CheckOutputWritten(OutputFile* Of);

// The muxer of an output file: header, packets, trailer and SDP.
#pragma once

#include <cstdint>
#include <memory>

struct OutputFile;
struct OutputStream;
class TCustomFFmpeg;

// The muxer node procedure; Arg is the OutputFile.
int MuxerThreadProc(void* Arg);
// The scheduler's header procedure; Arg is the OutputFile.
int WriteMuxerHeader(void* Arg);
int InitMuxStream(OutputFile* Of, OutputStream* Ost);
int WriteMuxerTrailer(OutputFile* Of);
// Frees the file (nil allowed) and clears the reference.
void FreeOutputFile(std::unique_ptr<OutputFile>& Of);
// Last measured size in bytes: 0 before the first packet, -1 when measured
// without an I/O context.
int64_t GetOutputFileSize(OutputFile* Of);
int PrintSdp(TCustomFFmpeg* Task, const char* Filename);
TCustomFFmpeg* TaskOfOutputStream(const OutputStream* Ost);

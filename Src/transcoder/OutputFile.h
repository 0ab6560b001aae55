// Opening the output files of a task: the set-up of the output side (the
// records are in OutputRecords.h). Layout rules: see README.md.
#pragma once

#include "FFHolders.h"
#include "OutputRecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

struct Scheduler;
struct OutputStream;
struct FileOptions;
struct StreamMap;
struct SyncQueueRec;
class TTaskState;

// The output opener of the task's file parsing.
int OpenOutputFile(TTaskState* Task, FileOptions* O, const char* Filename, Scheduler* Sch);
int CreateOutputStreams(OutputFile* Of, FileOptions* O);
int MapStreamManually(OutputFile* Of, FileOptions* O, const StreamMap* Map);
int SetupOutputSyncQueues(OutputFile* Of, AVFormatContext* Oc, int64_t BufferDuration, int Shortest);
int ValidateEncoderOptions(OutputFile* Of, const AVDictionary* CodecOpts);
// The SDP of the task's RTP outputs, logged (Filename nil) or written.
int PrintSdp(TTaskState* Task, const char* Filename);

const AVClass* OutputFileClass();

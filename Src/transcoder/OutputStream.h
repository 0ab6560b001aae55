// Setting up the output streams of an output file and their statistics
// files (the records are in OutputRecords.h). Layout rules: see
// README.md.
#pragma once

#include "FFHolders.h"
#include "OutputRecords.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/eval.h>
}

struct OutputFile;
struct InputStream;
struct OutputFilter;
struct EncoderStage;
struct FileOptions;
class TTaskState;

int AddOutputStream(OutputFile* Of, FileOptions* O, AVMediaType Type, InputStream* Ist, OutputFilter* Ofilter,
                    OutputStream** Post);
// Parses a "stats_*_fmt" text into the writer's components.
int EncStatsInit(OutputStream* Ost, EncStats* Es, int Pre, const char* Path, const char* FmtSpec);
// Closes every statistics file of the task.
void CloseEncoderStatsFiles(TTaskState* Task);

const AVClass* OutputStreamClass();

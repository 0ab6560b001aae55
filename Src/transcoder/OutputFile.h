// Output files of a task. Layout rules: see FFmpegTask.h.
#pragma once

#include "FFHolders.h"
#include "TranscoderAssert.h"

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
class TCustomFFmpeg;

struct OutputFile {
  const AVClass* Class;
  int32_t index = 0;
  const AVOutputFormat* format = nullptr;
  std::string url;
  std::vector<std::unique_ptr<OutputStream>> streams; // index = position
  int64_t recording_time = INT64_MAX; // microseconds
  int64_t start_time = AV_NOPTS_VALUE;
  int32_t shortest = 0;
  int32_t bitexact = 0;
  char log_name[32] = {}; // "out#%d/<muxer>"
  TOutputContext fc;
  Scheduler* sch = nullptr;
  int sch_idx = -1; // muxer node
  std::vector<int> sch_stream_idx; // per mux-stream node: its output stream index
  TDictionary opts;
  int64_t limit_filesize = INT64_MAX; // "-fs"
  std::atomic<int64_t> last_filesize{0};
  std::atomic<int32_t> header_written{0};
  SyncQueueRec* sq_mux = nullptr; // owned, freed by FreeOutputFile
  TPacketPtr sq_pkt;
  TCustomFFmpeg* task = nullptr;
  // Set once this task's open created or truncated the file: only then may
  // the file be removed again.
  int32_t file_opened = 0;
  // No packet reached the file: the run failed and the file goes at free.
  int32_t output_empty = 0;

  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
};
TW_LOG_RECORD_LAYOUT(OutputFile);

// The output opener of the task's file parsing.
int OpenOutputFile(TCustomFFmpeg* Task, FileOptions* O, const char* Filename, Scheduler* Sch);
int CreateOutputStreams(OutputFile* Of, FileOptions* O);
int MapStreamManually(OutputFile* Of, FileOptions* O, const StreamMap* Map);
int SetupOutputSyncQueues(OutputFile* Of, AVFormatContext* Oc, int64_t BufferDuration, int Shortest);
int ValidateEncoderOptions(OutputFile* Of, const AVDictionary* CodecOpts);

const AVClass* OutputFileClass();

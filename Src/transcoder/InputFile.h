// Opening the input files of a task and their streams: the set-up of the
// input side (the records are in InputRecords.h). Layout rules: see
// README.md.
#pragma once

#include "FFHolders.h"
#include "InputRecords.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/codec.h>
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

struct Scheduler;
struct Decoder;
struct OutputStream;
struct InputFilter;
struct FileOptions;
struct InputFile;
struct InputStream;
class TTaskState;

// What a task's input opens read their bytes through, for tests: the
// library's io_open and io_close2 callbacks (a stop reaches them through the
// context's interrupt callback). Null (the default): the files themselves.
struct TTaskInputSeam {
  int (*Open)(AVFormatContext* S, AVIOContext** Pb, const char* Url, int Flags, AVDictionary** Options) = nullptr;
  int (*Close)(AVFormatContext* S, AVIOContext* Pb) = nullptr;
};
// Seam must stay valid until it is replaced and every task that opened
// through it is freed.
void SetTaskInputSeam(const TTaskInputSeam* Seam);

// The input opener of the task's file parsing.
int OpenInputFile(TTaskState* Task, FileOptions* O, const char* Filename, Scheduler* Sch);
// Frees a file (nil allowed) and sets the reference to nil.
void CloseInputFile(std::unique_ptr<InputFile>& File);
int AddInputStream(FileOptions* O, InputFile* F, AVStream* St);
// The scheduler decoder index when OutputStream encodes, else the
// scheduler stream index; or a negative code.
int AddInputStreamOutput(InputStream* Ist, OutputStream* Ost);
int AddInputStreamFilter(InputStream* Ist, InputFilter* Ifilter, bool Simple, InputFilterSettings* Opts);
InputStream* FindUnusedInputStream(TTaskState* Task, AVMediaType Type);
int ChooseDecoder(TTaskState* Task, FileOptions* O, AVFormatContext* S, AVStream* St, int32_t HwaccelId,
                  AVHWDeviceType HwaccelDeviceType, const AVCodec** Codec);

const AVClass* InputFileClass();
const AVClass* InputStreamClass();

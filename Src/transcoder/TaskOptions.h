// A task's option parsing: the opening of the files, the handlers of the
// handler rows and the help of the option table (the per-file options
// record and the per-stream lookup are in FileOptions.h).
#pragma once

#include "CmdUtils.h"
#include "FFHolders.h"
#include "FileOptions.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

struct Scheduler;
class TObject;
class TTaskState;

// Opener of one group kind: task, record, file name, scheduler.
using TFileOpener = int (*)(TTaskState* Task, FileOptions* O, const char* Filename, Scheduler* Sch);

void InitFileOptions(TTaskState* Task, FileOptions& O);
void UninitFileOptions(TTaskState* Task, FileOptions& O);
int ParseTaskOptions(TTaskState* Task, int argc, char** argv, Scheduler* Sch);
int OpenFiles(TTaskState* Task, TCmdGroupList& Groups, const char* Kind, TFileOpener Opener, Scheduler* Sch);
// The opener of the "dec" group: Arg is "<output file>:<output stream>".
int CreateLoopbackDecoder(TTaskState* Task, FileOptions* O, const char* Arg, Scheduler* Sch);

void CorrectInputStartTimes(TTaskState* Task);
int ApplySyncOffsets(TTaskState* Task);

// Handlers of the handler rows (TCmdOptionHandler).
int OptAudioCodec(void* Ctx, const char* Opt, const char* Arg);
int OptVideoCodec(void* Ctx, const char* Opt, const char* Arg);
int OptSubtitleCodec(void* Ctx, const char* Opt, const char* Arg);
int OptDataCodec(void* Ctx, const char* Opt, const char* Arg);
int OptAudioFrames(void* Ctx, const char* Opt, const char* Arg);
int OptVideoFrames(void* Ctx, const char* Opt, const char* Arg);
int OptDataFrames(void* Ctx, const char* Opt, const char* Arg);
int OptAudioFilters(void* Ctx, const char* Opt, const char* Arg);
int OptVideoFilters(void* Ctx, const char* Opt, const char* Arg);
int OptAudioQScale(void* Ctx, const char* Opt, const char* Arg);
int OptOldToNewTag(void* Ctx, const char* Opt, const char* Arg); // atag, vtag, stag
int OptBitrate(void* Ctx, const char* Opt, const char* Arg);
int OptQScale(void* Ctx, const char* Opt, const char* Arg);
int OptProfile(void* Ctx, const char* Opt, const char* Arg);
int OptTimecode(void* Ctx, const char* Opt, const char* Arg);
int OptRecordingTimestamp(void* Ctx, const char* Opt, const char* Arg);
int OptMap(void* Ctx, const char* Opt, const char* Arg);
int OptAttach(void* Ctx, const char* Opt, const char* Arg);
int OptStreamId(void* Ctx, const char* Opt, const char* Arg);
int OptTarget(void* Ctx, const char* Opt, const char* Arg);
int OptPreset(void* Ctx, const char* Opt, const char* Arg); // apre, vpre, spre, fpre
int OptVSync(void* Ctx, const char* Opt, const char* Arg);
int OptFilterComplex(void* Ctx, const char* Opt, const char* Arg); // filter_complex, lavfi
int OptFilterComplexScript(void* Ctx, const char* Opt, const char* Arg);
int OptFilterThreads(void* Ctx, const char* Opt, const char* Arg);
int OptAbortOn(void* Ctx, const char* Opt, const char* Arg);
int OptStatsPeriod(void* Ctx, const char* Opt, const char* Arg);
int OptProgress(void* Ctx, const char* Opt, const char* Arg);
int OptVStatsFile(void* Ctx, const char* Opt, const char* Arg);
int OptVStats(void* Ctx, const char* Opt, const char* Arg);
int OptSdpFile(void* Ctx, const char* Opt, const char* Arg);
int OptInitHWDevice(void* Ctx, const char* Opt, const char* Arg);
int OptQsvDevice(void* Ctx, const char* Opt, const char* Arg);
int OptFilterHWDevice(void* Ctx, const char* Opt, const char* Arg);
int OptHWAccels(void* Ctx, const char* Opt, const char* Arg);
int OptDeprecatedNoEffect(void* Ctx, const char* Opt, const char* Arg); // adrift_threshold, qphist
int OptVideoHookBitsPixel(void* Ctx, const char* Opt, const char* Arg);

// Help of the option table.
void ShowEncoderUsage();
// The help routine of FileOptions (TShowHelpRoutine); Owner is the task.
void ShowEncoderHelp(TObject* Owner, const char* Topic, const char* Param);

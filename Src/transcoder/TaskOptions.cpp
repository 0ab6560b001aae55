#include "TaskOptions.h"

#include "FFmpegTask.h"
#include "TranscoderOptions.h"


extern "C" {
#include <libavutil/error.h>
}

FileOptions::~FileOptions()
{
  ff::av_free(f);
}

TCustomFFmpeg* TaskOfContext(void* Ctx)
{
  return dynamic_cast<TCustomFFmpeg*>(static_cast<TCmdContext*>(Ctx)->Owner);
}

void InitFileOptions(TCustomFFmpeg* Task, FileOptions& O)
{
  // Constructed defaults; the head names the task and its help.
  O.Head.Owner = Task;
  O.Head.ShowHelp = ShowEncoderHelp;
}

void UninitFileOptions(TCustomFFmpeg* Task, FileOptions& O)
{
  // stub: filled by the stage (string rows of the table, lists, maps)
  (void)Task;
  (void)O;
}

int ParseTaskOptions(TCustomFFmpeg* Task, int argc, char** argv, Scheduler* Sch)
{
  // stub: filled by the stage
  (void)Task;
  (void)argc;
  (void)argv;
  (void)Sch;
  return AVERROR(ENOSYS);
}

int OpenFiles(TCustomFFmpeg* Task, TCmdGroupList& Groups, const char* Kind, TFileOpener Opener, Scheduler* Sch)
{
  // stub: filled by the stage
  (void)Task;
  (void)Groups;
  (void)Kind;
  (void)Opener;
  (void)Sch;
  return AVERROR(ENOSYS);
}

int MatchPerStreamOpt(const char* Name, void* Out, AVFormatContext* S, FileOptions* O, AVStream* St)
{
  // stub: filled by the stage
  (void)Name;
  (void)Out;
  (void)S;
  (void)O;
  (void)St;
  return AVERROR(ENOSYS);
}

const char* CodecNameOfTypeLetter(FileOptions* O, char Letter)
{
  // stub: filled by the stage
  (void)O;
  (void)Letter;
  return nullptr;
}

int FindCodecByName(TCustomFFmpeg* Task, void* LogCtx, const char* Name, const AVCodec** Codec, bool Encoder, AVMediaType Type)
{
  // stub: filled by the stage
  (void)Task;
  (void)LogCtx;
  (void)Name;
  (void)Codec;
  (void)Encoder;
  (void)Type;
  return AVERROR(ENOSYS);
}

int CheckOutputOverwrite(TCustomFFmpeg* Task, const char* Filename)
{
  // stub: filled by the stage
  (void)Task;
  (void)Filename;
  return AVERROR(ENOSYS);
}

AVDictionary* StripOptionSpecifiers(const AVDictionary* Dict)
{
  // stub: filled by the stage
  (void)Dict;
  return nullptr;
}

void CorrectInputStartTimes(TCustomFFmpeg* Task)
{
  // stub: filled by the stage
  (void)Task;
}

int ApplySyncOffsets(TCustomFFmpeg* Task)
{
  // stub: filled by the stage
  (void)Task;
  return AVERROR(ENOSYS);
}

int ParseVSync(void* LogCtx, const char* Arg, int32_t* VSync, int FileIdx, int StreamIdx, bool IsGlobal)
{
  // stub: filled by the stage
  (void)LogCtx;
  (void)Arg;
  (void)VSync;
  (void)FileIdx;
  (void)StreamIdx;
  (void)IsGlobal;
  return AVERROR(ENOSYS);
}

int OptAudioCodec(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVideoCodec(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptSubtitleCodec(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptDataCodec(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptAudioFrames(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVideoFrames(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptDataFrames(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptAudioFilters(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVideoFilters(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptAudioQScale(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptOldToNewTag(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptBitrate(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptQScale(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptProfile(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptTimecode(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptRecordingTimestamp(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptMap(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptAttach(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptStreamId(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptTarget(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptPreset(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVSync(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptFilterComplex(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptFilterComplexScript(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptFilterThreads(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptAbortOn(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptStatsPeriod(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptProgress(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVStatsFile(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVStats(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptSdpFile(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptInitHWDevice(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptQsvDevice(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptFilterHWDevice(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptHWAccels(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptDeprecatedNoEffect(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}

int OptVideoHookBitsPixel(void* Ctx, const char* Opt, const char* Arg)
{
  // stub: filled by the stage
  (void)Ctx;
  (void)Opt;
  (void)Arg;
  return AVERROR(ENOSYS);
}


#include "Progress.h"

#include "CmdUtils.h"
#include "EncoderStage.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "FFmpegTask.h"
#include "FilterGraph.h"
#include "InputFile.h"
#include "Muxer.h"
#include "OutputFile.h"
#include "OutputStream.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace {

void Append(std::string& S, const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& S, const char* Fmt, ...)
{
  char Buf[512];
  va_list Args;
  va_start(Args, Fmt);
  const int N = std::vsnprintf(Buf, sizeof Buf, Fmt, Args);
  va_end(Args);
  if (N > 0)
    S.append(Buf, std::min<size_t>(size_t(N), sizeof Buf - 1));
}

constexpr size_t MaxStatusLine = 255;

} // namespace

void ReportProgress(TCustomFFmpeg* Task, bool AIsLast, int64_t ATimestamp, int64_t ANow, int64_t AStartTime)
{
  const bool HasCallback = static_cast<bool>(Task->OnProgressCallback);
  if (Task->PrintStats == 0 && !AIsLast && !Task->ProgressAVIO && !HasCallback)
    return;

  if (!AIsLast) {
    if (Task->LastReportTime == -1)
      Task->LastReportTime = ANow;
    if (!Task->FirstReport && ANow - Task->LastReportTime < Task->StatsPeriod)
      return;
    // The first report waits until every output has its header.
    if (Task->FirstReport && Task->OutputsDumped.load() < static_cast<int32_t>(Task->OutputFiles.size()))
      return;
    Task->LastReportTime = ANow;
  }

  const float T = float((ANow - AStartTime) / 1000000.0);

  std::string Line, Block;
  int64_t Frame = -1;
  double Fps = 0;
  bool Chosen = false;
  float Q = -1;
  uint64_t NbDup = 0, NbDrop = 0;

  for (OutputStream* Ost = Task->NextOutputStream(nullptr); Ost; Ost = Task->NextOutputStream(Ost)) {
    Q = Ost->enc ? float(Ost->quality.load() / 118.0) : -1.0f;
    if (Ost->type != AVMEDIA_TYPE_VIDEO)
      continue;
    if (Chosen) {
      Append(Line, "q=%2.1f ", Q);
      Append(Block, "stream_%d_%d_q=%.1f\n", Ost->file->index, Ost->index, Q);
      continue;
    }
    if (!Ost->filter)
      continue;
    // An encoded video stream that has written nothing yet is passed over.
    Frame = int64_t(Ost->packets_written.load());
    if (Frame == 0)
      continue;
    Chosen = true;
    Fps = T > 1 ? double(Frame) / T : 0;
    Append(Line, "frame=%5" PRId64 " fps=%3.*f q=%3.1f ", Frame, Fps < 9.95 ? 1 : 0, Fps, Q);
    Append(Block, "frame=%" PRId64 "\n", Frame);
    Append(Block, "fps=%.2f\n", Fps);
    Append(Block, "stream_%d_%d_q=%.1f\n", Ost->file->index, Ost->index, Q);
    if (AIsLast)
      Line += "L";
    NbDup = Ost->filter->nb_frames_dup.load();
    NbDrop = Ost->filter->nb_frames_drop.load();
  }

  int64_t Pts = ATimestamp;
  if (Task->CopyTs && Pts != AV_NOPTS_VALUE) {
    if (Task->CopyTsFirstPts == AV_NOPTS_VALUE && Pts > 1)
      Task->CopyTsFirstPts = Pts;
    if (Task->CopyTsFirstPts != AV_NOPTS_VALUE)
      Pts -= Task->CopyTsFirstPts;
  }

  int64_t Us = 0, Secs = 0, Mins = 0, Hours = 0, Ms = 0;
  const char* Sign = "";
  if (Pts != AV_NOPTS_VALUE) {
    const uint64_t Abs = Pts < 0 ? uint64_t(0) - uint64_t(Pts) : uint64_t(Pts);
    Us = int64_t(Abs % 1000000);
    Secs = int64_t(Abs / 1000000 % 60);
    Mins = int64_t(Abs / 1000000 / 60 % 60);
    Hours = int64_t(Abs / 1000000 / 3600);
    Ms = Us * 1000 / 1000000;
    Sign = Pts < 0 ? "-" : "";
  }

  const int64_t TotalSize = Task->OutputFiles.empty() ? -1 : GetOutputFileSize(Task->OutputFiles[0].get());
  const double Bitrate =
      Pts != AV_NOPTS_VALUE && Pts != 0 && TotalSize >= 0 ? double(TotalSize) * 8 / (double(Pts) / 1000.0) : -1;
  const double Speed = Pts != AV_NOPTS_VALUE && T != 0 ? double(Pts) / 1000000.0 / T : -1;

  if (TotalSize < 0)
    Line += "size=N/A time=";
  else
    Append(Line, "size=%8.0fKiB time=", double(TotalSize) / 1024.0);
  if (Pts == AV_NOPTS_VALUE)
    Line += "N/A ";
  else
    Append(Line, "%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 " ", Sign, Hours, Mins, Secs, Ms);
  if (Bitrate < 0)
    Line += "bitrate=N/A";
  else
    Append(Line, "bitrate=%6.1fkbits/s", Bitrate);
  const bool DupDropShown = NbDup != 0 || NbDrop != 0;
  if (DupDropShown)
    Append(Line, " dup=%" PRIu64 " drop=%" PRIu64, NbDup, NbDrop);
  if (Speed < 0)
    Line += " speed=N/A";
  else
    Append(Line, " speed=%4.3gx", Speed);

  if (Bitrate < 0)
    Block += "bitrate=N/A\n";
  else
    Append(Block, "bitrate=%6.1fkbits/s\n", Bitrate);
  if (TotalSize < 0)
    Block += "total_size=N/A\n";
  else
    Append(Block, "total_size=%" PRId64 "\n", TotalSize);
  if (Pts == AV_NOPTS_VALUE)
    Block += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
  else {
    Append(Block, "out_time_us=%" PRId64 "\n", Pts);
    Append(Block, "out_time_ms=%" PRId64 "\n", Pts);
    Append(Block, "out_time=%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64 "\n", Sign, Hours, Mins, Secs,
           Us);
  }
  Append(Block, "dup_frames=%" PRIu64 "\n", NbDup);
  Append(Block, "drop_frames=%" PRIu64 "\n", NbDrop);
  if (Speed < 0)
    Block += "speed=N/A\n";
  else
    Append(Block, "speed=%4.3gx\n", Speed);

  bool ForceLine = false;
  if (DupDropShown && HasCallback && Task->DupDropSeen.exchange(false))
    ForceLine = true;

  if (HasCallback) {
    // Ties go to the even neighbour (the default rounding mode).
    const int FpsValue = Chosen ? int(std::nearbyint(Fps)) : -1;
    Task->OnProgressCallback(Task, -1, static_cast<int>(static_cast<uint32_t>(Frame)), FpsValue, Q, float(Bitrate),
                             TotalSize < 0 ? 0 : TotalSize, Pts == AV_NOPTS_VALUE ? 0 : Pts,
                             Task->TotalDuration.load());
  }

  if ((Task->PrintStats != 0 && !HasCallback) || AIsLast || ForceLine) {
    if (Line.size() > MaxStatusLine)
      Line.resize(MaxStatusLine);
    AVLogText(nullptr, AV_LOG_INFO, Line + "\n");
  }

  if (Task->ProgressAVIO) {
    Append(Block, "progress=%s\n", AIsLast ? "end" : "continue");
    ff::avio_write(Task->ProgressAVIO.get(), reinterpret_cast<const unsigned char*>(Block.data()),
                   static_cast<int>(Block.size()));
    ff::avio_flush(Task->ProgressAVIO.get());
    if (AIsLast) {
      AVIOContext* Io = Task->ProgressAVIO.release();
      const int Ret = ff::avio_closep(&Io);
      if (Ret < 0)
        LogWorker().LogFmt(Task, llError, "Error closing progress log, loss of information possible: %s",
                           GetErrorText(Ret).c_str());
    }
  }

  Task->FirstReport = 0;
}

namespace {

const char* CodecIdName(AVCodecID Id)
{
  const char* N = ff::avcodec_get_name(Id);
  return N ? N : "?";
}

} // namespace

void LogStreamMapping(TCustomFFmpeg* Task)
{
  const bool ManyGraphs = Task->FilterGraphs.size() > 1;
  AVLogText(nullptr, AV_LOG_INFO, "Stream mapping:\n");

  for (InputStream* Ist = Task->NextInputStream(nullptr); Ist; Ist = Task->NextInputStream(Ist))
    for (InputFilter* Ifilter : Ist->filters) {
      if (!Ifilter || !Ifilter->graph || Ifilter->graph->is_simple)
        continue;
      std::string S;
      Append(S, "  Stream #%d:%d (%s) -> %s", Ist->file->index, Ist->index, Ist->dec ? Ist->dec->name : "?",
             Ifilter->name.c_str());
      if (ManyGraphs)
        Append(S, " (graph %d)", Ifilter->graph->index);
      AVLogText(nullptr, AV_LOG_INFO, S + "\n");
    }

  for (OutputStream* Ost = Task->NextOutputStream(nullptr); Ost; Ost = Task->NextOutputStream(Ost)) {
    std::string S;
    const AVCodecContext* Enc = Ost->enc_ctx.get();
    const char* EncName = Enc && Enc->codec ? Enc->codec->name : "?";
    if (!Ost->attachment_filename.empty()) {
      Append(S, "  File %s -> Stream #%d:%d", Ost->attachment_filename.c_str(), Ost->file->index, Ost->index);
    } else if (Ost->filter && Ost->filter->graph && !Ost->filter->graph->is_simple) {
      Append(S, "  %s", Ost->filter->name.c_str());
      if (ManyGraphs)
        Append(S, " (graph %d)", Ost->filter->graph->index);
      Append(S, " -> Stream #%d:%d (%s)", Ost->file->index, Ost->index, EncName);
      Append(S, " (%s)", MediaTypeName(Ost->type).c_str());
    } else if (Ost->ist) {
      InputStream* Ist = Ost->ist;
      Append(S, "  Stream #%d:%d -> #%d:%d", Ist->file->index, Ist->index, Ost->file->index, Ost->index);
      if (Ost->enc) {
        const char* InCodec = Ist->par ? CodecIdName(Ist->par->codec_id) : "?";
        const char* DecName = Ist->dec ? Ist->dec->name : "?";
        const char* OutCodec = Enc ? CodecIdName(Enc->codec_id) : "?";
        if (Ist->dec && std::strcmp(DecName, InCodec) == 0)
          DecName = "native";
        if (Enc && Enc->codec && std::strcmp(EncName, OutCodec) == 0)
          EncName = "native";
        Append(S, " (%s (%s) -> %s (%s))", InCodec, DecName, OutCodec, EncName);
        Append(S, " (%s)", MediaTypeName(Ost->type).c_str());
      } else {
        S += " (copy)";
        Append(S, " (%s)", MediaTypeName(Ist->st ? Ist->st->codecpar->codec_type : Ost->type).c_str());
      }
    } else {
      continue;
    }
    AVLogText(nullptr, AV_LOG_INFO, S + "\n");
  }
}

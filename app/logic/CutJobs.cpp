#include "CutJobs.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "MyUtils.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool KnownTime(int64_t T) { return T != UnknownTime && T != AV_NOPTS_VALUE; }

// The extension of a file name's last part, with its dot; empty without one.
std::string FileExtension(const std::string& Name)
{
  const size_t Slash = Name.rfind('/');
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash))
    return "";
  return Name.substr(Dot);
}

bool Contains(const std::vector<std::string>& List, const std::string& Item)
{
  return std::find(List.begin(), List.end(), Item) != List.end();
}

// The output piece: a blank, then the quoted name, so that AppendArg leaves
// two blanks before it.
std::string OutputPiece(const std::string& Path) { return " " + QuoteArg(Path); }

std::string InputPiece(const std::string& Path) { return "-i " + QuoteArg(Path); }

// A fresh temporary name in the work folder: neither an existing file nor
// one the run has already handed out.
std::string TempName(const std::string& Folder, const std::string& Prefix, const std::string& Suffix,
                     const TCutRunLists& Lists, const TCutNaming& Naming)
{
  for (int Try = 0; Try < 1000; ++Try) {
    const std::string P = Folder + Prefix + Naming.RandomDigits(6, Suffix);
    if (!Contains(Lists.TempFiles, P) && !Contains(Lists.UsedOutputNames, P) && !Naming.FileExists(P))
      return P;
  }
  return "";
}

// The key frame that a copy anchored at Anchor must not reach: the row's
// key frame when it lies after the anchor, else the one after it.
int64_t FollowingKeyFrame(const TCutRow& Row, int64_t Anchor, int64_t FrameDuration)
{
  if (KnownTime(Row.KeyFrame) && Row.KeyFrame > Anchor + FrameDuration / 2)
    return Row.KeyFrame;
  return Row.NextKeyFrame;
}

// The start and length of a stream copy meant to begin at Anchor and end at
// End: seeked a little late so that it lands on the anchor's key frame, its
// length measured from the seek point.
struct TCopySpan {
  int64_t Seek;
  int64_t Length;
};
TCopySpan CopySpan(const TCutSource& Source, int64_t Anchor, int64_t End, int64_t Following, int64_t MinLength)
{
  const int64_t Shift = CopySeekShift(Source, Anchor, Following);
  TCopySpan Span{Anchor, End - Anchor};
  if (End - Anchor > Shift)
    Span = {Anchor + Shift, End - Anchor - Shift};
  if (Span.Length <= 0)
    Span.Length = MinLength;
  return Span;
}

// "-ss" for a point of the cutter's timeline.
std::string SeekArg(const TCutSource& Source, int64_t Time)
{
  return "-ss " + FormatArgTime(Time + Source.VideoStartShift);
}

} // namespace

std::string FormatArgTime(int64_t Microseconds)
{
  const bool Negative = Microseconds < 0;
  // The magnitude as unsigned: the most negative value has no positive twin.
  const uint64_t Size = Negative ? uint64_t(0) - uint64_t(Microseconds) : uint64_t(Microseconds);
  std::string Text = (Negative ? "-" : "") + std::to_string(Size / 1000000);
  if (const uint64_t Fraction = Size % 1000000) {
    char Digits[8];
    std::snprintf(Digits, sizeof Digits, "%06u", unsigned(Fraction));
    std::string F = Digits;
    F.erase(F.find_last_not_of('0') + 1);
    Text += "." + F;
  }
  return Text;
}

std::string FormatArgRate(AVRational Rate)
{
  if (Rate.den == 0)
    return "0";
  char Text[40];
  std::snprintf(Text, sizeof Text, "%.15g", double(Rate.num) / double(Rate.den));
  return Text;
}

int64_t SourceFrameDuration(AVRational FrameRate)
{
  if (FrameRate.num <= 0 || FrameRate.den <= 0) {
    LogWorker().LogFmt(nullptr, llInfo, "No video frame rate (%d/%d): one frame counts 40000 us", FrameRate.num,
                       FrameRate.den);
    return 40000;
  }
  return (int64_t(1000000) * FrameRate.den + FrameRate.num / 2) / FrameRate.num;
}

TCutNaming AppCutNaming()
{
  TCutNaming N;
  N.UniqueOutputPath = [](const std::string& Folder, const std::string& SourceFile, const std::string& Extension,
                          std::vector<std::string>& Used) {
    std::string Path;
    MakeUniqueOutputPath(Folder, SourceFile, Extension, Path, &Used);
    return Path;
  };
  N.RandomDigits = [](int Count, const std::string& Suffix) { return RandomDigitsName(Count, Suffix); };
  N.FileExists = [](const std::string& Path) {
    struct stat St;
    return ::lstat(Path.c_str(), &St) == 0;
  };
  return N;
}

void AppendArg(std::string& Command, const std::string& Arg)
{
  if (Command.empty())
    Command = Arg;
  else
    Command += " " + Arg;
}

int64_t FirstPictureAtOrAfter(const TCutSource& Source, int64_t Time)
{
  const AVRational R = Source.FrameRate;
  const int64_t Origin = KnownTime(Source.FirstKeyFrame) ? Source.FirstKeyFrame : 0;
  if (R.num <= 0 || R.den <= 0 || Time <= Origin)
    return Time;
  const __int128 Den = static_cast<__int128>(R.den) * 1000000;
  const __int128 N = (static_cast<__int128>(Time - Origin) * R.num + Den - 1) / Den;
  // Rounded down: a picture's time in its stream never lies before it.
  return Origin + static_cast<int64_t>(N * Den / R.num);
}

int64_t ClampToFirstKeyFrame(const TCutSource& Source, int64_t Time)
{
  if (KnownTime(Source.FirstKeyFrame) && Time < Source.FirstKeyFrame)
    return Source.FirstKeyFrame;
  return Time;
}

int64_t SegmentDuration(const TCutSource& Source, const TCutRow& Row)
{
  int64_t D = ClampToFirstKeyFrame(Source, Row.End) - ClampToFirstKeyFrame(Source, Row.Start);
  if (D <= 0)
    D = Source.FrameDuration;
  if (Source.FileDuration > 0 && D > Source.FileDuration)
    D = Source.FileDuration;
  return D;
}

int64_t CopySeekShift(const TCutSource& Source, int64_t Anchor, int64_t FollowingKeyFrame)
{
  if (Source.IntraOnly)
    return 0;
  int64_t Shift = 10 * Source.FrameDuration;
  // A whole frame short of the next key frame, so that rounding cannot
  // carry the seek onto it.
  if (KnownTime(FollowingKeyFrame) && FollowingKeyFrame > Anchor)
    Shift = std::min(Shift, FollowingKeyFrame - Anchor - Source.FrameDuration);
  return std::max<int64_t>(Shift, 0);
}

void BuildEncoderArgs(std::string& Command, const TEncodingFields& F, const std::string& Auto,
                      const std::string& Ext, int SourceChannels, int Width, int Height)
{
  int W = Width, H = Height;
  if (F.FrameSize != Auto)
    ParseFrameSize(F.FrameSize, W, H);
  const bool Common = Ext == ".mp4" || Ext == ".mkv" || Ext == ".mov";
  if (F.VideoCodec != Auto)
    AppendArg(Command, "-c:v " + F.VideoCodec);
  else if (Ext == ".webm")
    AppendArg(Command, "-c:v libvpx");
  else if (Common && (W > 1920 || H > 1080))
    AppendArg(Command, "-c:v libxvid");
  if (F.VideoCodec == "libx264" || (F.VideoCodec == Auto && Common))
    AppendArg(Command, "-preset veryfast");
  if (F.VideoBitRate != Auto)
    AppendArg(Command, "-b:v " + F.VideoBitRate + "k");
  if (F.VideoFrameRate != Auto)
    AppendArg(Command, "-r " + F.VideoFrameRate);
  if (F.FrameSize != Auto)
    AppendArg(Command, "-s " + F.FrameSize);
  if (F.AudioCodec != Auto)
    AppendArg(Command, "-c:a " + F.AudioCodec);
  else if (Ext == ".webm")
    AppendArg(Command, "-c:a libvorbis");
  if (F.SampleRate != Auto)
    AppendArg(Command, "-ar " + F.SampleRate);
  if (F.AudioBitRate != Auto)
    AppendArg(Command, "-b:a " + F.AudioBitRate + "k");
  if (F.Channels != Auto)
    AppendArg(Command, "-ac " + F.Channels);
  else if (F.AudioCodec == "wmav1" || F.AudioCodec == "wmav2" || (F.AudioCodec == Auto && Ext == ".wmv"))
    AppendArg(Command, SourceChannels == 1 || SourceChannels == 2 ? "-ac " + std::to_string(SourceChannels)
                                                                   : std::string("-ac 2"));
}

namespace {

// The segment's bounds on the cutter's timeline, clamped to the first key
// frame, and its length.
struct TSegmentBounds {
  int64_t S;
  int64_t E;
  int64_t Length;
};
TSegmentBounds SegmentBounds(const TSegmentJob& Job)
{
  return {ClampToFirstKeyFrame(Job.Source, Job.Row.Start), ClampToFirstKeyFrame(Job.Source, Job.Row.End),
          SegmentDuration(Job.Source, Job.Row)};
}

TSegmentCommands Refused(const std::string& Text)
{
  TSegmentCommands R;
  R.ErrorText = Text;
  return R;
}

TSegmentCommands RefusedLineBreak(const std::string& Name)
{
  return Refused("A concat list cannot name a file whose path holds a line break: " + Name);
}

// Names the output and appends it to the main command.
TSegmentCommands WithOutput(TSegmentCommands R, const TSegmentJob& Job, const std::string& Ext, TCutRunLists& Lists,
                            const TCutNaming& Naming)
{
  R.OutputPath = Naming.UniqueOutputPath(Job.OutputFolder, Job.Source.FileName, Ext, Lists.UsedOutputNames);
  AppendArg(R.Main, OutputPiece(R.OutputPath));
  return R;
}

TSegmentCommands BuildKeyFrameCopy(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming);

// Decoder threads of each input of the one re-encoding task: all of its
// inputs are open at once, and only one decodes at a time.
constexpr int InOneDecoderThreads = 1;

// Re-encoded or MP3 into one: one task that reads each segment as an input
// of its own, seeked accurately to its first picture and cut after its last,
// and joins them in a concat filter before one encoder, so that nothing from
// before a start and no encoder delay reaches a seam.
TSegmentCommands BuildAllInOneEncode(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const TSegmentBounds B = SegmentBounds(Job);
  const bool Pictures = Job.Mode != cmMp3 && Src.Width > 0;
  const bool Sound = Src.AudioEncoder != "None";
  if (Job.IsFirst) {
    Lists.InOneInputs.clear();
    Lists.InOneLength = 0;
  }
  // On the picture grid: the first picture at or after each bound, so that
  // every piece's sound lasts exactly as long as its pictures.
  const int64_t From = FirstPictureAtOrAfter(Src, B.S);
  const int64_t To = std::max(FirstPictureAtOrAfter(Src, B.E), From + 1);
  std::string Input;
  AppendArg(Input, "-accurate_seek");
  AppendArg(Input, SeekArg(Src, From));
  AppendArg(Input, "-t " + FormatArgTime(To - From));
  AppendArg(Input, "-threads " + std::to_string(InOneDecoderThreads));
  AppendArg(Input, InputPiece(Src.FileName));
  Lists.InOneInputs.push_back(Input);
  Lists.InOneLength += To - From;
  if (!Job.IsLast)
    return R;
  std::string Graph;
  for (size_t I = 0; I < Lists.InOneInputs.size(); ++I) {
    AppendArg(R.Main, Lists.InOneInputs[I]);
    if (Pictures)
      Graph += "[" + std::to_string(I) + ":v:0]";
    if (Sound)
      Graph += "[" + std::to_string(I) + ":a:0]";
  }
  Graph += "concat=n=" + std::to_string(Lists.InOneInputs.size()) + ":v=" + (Pictures ? "1" : "0") +
           ":a=" + (Sound ? "1" : "0") + (Pictures ? "[v]" : "") + (Sound ? "[a]" : "");
  Lists.InOneInputs.clear();
  AppendArg(R.Main, "-filter_complex " + QuoteArg(Graph));
  if (Pictures)
    AppendArg(R.Main, "-map [v]");
  if (Sound)
    AppendArg(R.Main, "-map [a]");
  std::string Ext = ".mp3";
  if (Job.Mode == cmMp3) {
    AppendArg(R.Main, "-c:a libmp3lame");
  } else {
    Ext = Job.Fields.Extension;
    BuildEncoderArgs(R.Main, Job.Fields, Job.AutoText, Ext, Src.Channels, Src.Width, Src.Height);
  }
  // What the pieces add up to: the task's progress counts against it (an
  // input's own length does not count there).
  AppendArg(R.Main, "-t " + FormatArgTime(Lists.InOneLength));
  return WithOutput(R, Job, Ext, Lists, Naming);
}

// From key frames into one: each segment is copied into a part in the work
// folder as the separate copy would be, and the last one adds the
// second-batch join of all parts by stream copy.
TSegmentCommands BuildAllInOneParts(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  if (HasLineBreak(Job.WorkFolder))
    return RefusedLineBreak(Job.WorkFolder);
  if (Job.IsFirst)
    Lists.InOneParts.clear();
  const std::string NoName = "No free temporary name in " + Job.WorkFolder;
  // The separate copy's command, written to a part named with the
  // extension that the copy's output would have.
  TSegmentJob Copy = Job;
  Copy.Mode = cmKeyFrame;
  Copy.InOne = false;
  std::string Ext;
  TCutNaming ToPart = Naming;
  ToPart.UniqueOutputPath = [&](const std::string&, const std::string&, const std::string& Extension,
                                std::vector<std::string>&) {
    Ext = Extension;
    return TempName(Job.WorkFolder, "P2_", Extension, Lists, Naming);
  };
  TSegmentCommands R = BuildKeyFrameCopy(Copy, Lists, ToPart);
  if (!R.ErrorText.empty())
    return R;
  if (R.OutputPath.empty())
    return Refused(NoName);
  Lists.TempFiles.push_back(R.OutputPath);
  Lists.InOneParts.push_back(R.OutputPath);
  R.OutputPath.clear();
  if (!Job.IsLast)
    return R;
  TDeferredJoin D;
  D.Parts = std::move(Lists.InOneParts);
  Lists.InOneParts.clear();
  D.Output = Naming.UniqueOutputPath(Job.OutputFolder, Job.Source.FileName, Ext, Lists.UsedOutputNames);
  R.OutputPath = D.Output;
  if (D.Parts.size() > 1) {
    D.ListPath = TempName(Job.WorkFolder, "J_", ".tmp", Lists, Naming);
    if (D.ListPath.empty())
      return Refused(NoName);
    Lists.TempFiles.push_back(D.ListPath);
    R.Lists.push_back({D.ListPath, PartListText(D.Parts)});
    D.Command = PartJoinCommand(D.ListPath, D.Output);
  }
  R.Deferred = std::move(D);
  return R;
}

TSegmentCommands BuildAllInOne(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  // The dialog offers no exact cut into one: it copies from key frames.
  if (Job.Mode == cmSmart || Job.Mode == cmKeyFrame)
    return BuildAllInOneParts(Job, Lists, Naming);
  return BuildAllInOneEncode(Job, Lists, Naming);
}

// A stream copy from the key frame at or before the start.
TSegmentCommands BuildKeyFrameCopy(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const TSegmentBounds B = SegmentBounds(Job);
  // The segment's length, measured from the seek point.
  TCopySpan Span = CopySpan(Src, B.S, B.E, FollowingKeyFrame(Job.Row, B.S, Src.FrameDuration), B.Length);
  Span.Length = B.Length - (Span.Seek - B.S);
  if (Span.Length <= 0)
    Span = {B.S, B.Length};
  AppendArg(R.Main, SeekArg(Src, Span.Seek));
  AppendArg(R.Main, "-accurate_seek");
  AppendArg(R.Main, InputPiece(Src.FileName));
  AppendArg(R.Main, "-codec copy");
  AppendArg(R.Main, "-avoid_negative_ts 2");
  AppendArg(R.Main, "-t " + FormatArgTime(Span.Length));
  return WithOutput(R, Job, FileExtension(Src.FileName), Lists, Naming);
}

TSegmentCommands BuildRecode(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const TSegmentBounds B = SegmentBounds(Job);
  const std::string& Ext = Job.Fields.Extension;
  AppendArg(R.Main, "-hwaccel auto");
  AppendArg(R.Main, "-accurate_seek");
  AppendArg(R.Main, SeekArg(Src, B.S));
  AppendArg(R.Main, InputPiece(Src.FileName));
  BuildEncoderArgs(R.Main, Job.Fields, Job.AutoText, Ext, Src.Channels, Src.Width, Src.Height);
  AppendArg(R.Main, "-threads 0");
  AppendArg(R.Main, "-t " + FormatArgTime(B.Length));
  return WithOutput(R, Job, Ext, Lists, Naming);
}

TSegmentCommands BuildMp3(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TSegmentBounds B = SegmentBounds(Job);
  AppendArg(R.Main, SeekArg(Job.Source, B.S));
  AppendArg(R.Main, "-accurate_seek");
  AppendArg(R.Main, InputPiece(Job.Source.FileName));
  AppendArg(R.Main, "-vn");
  AppendArg(R.Main, "-c:a libmp3lame");
  AppendArg(R.Main, "-t " + FormatArgTime(B.Length));
  return WithOutput(R, Job, ".mp3", Lists, Naming);
}

// The exact cut's re-encoded head, from the first picture at or after
// HeadFrom to HeadEnd, without its output.
std::string ExactHeadArgs(const TCutSource& Src, int64_t HeadFrom, int64_t HeadEnd)
{
  std::string Head;
  // From the first picture at or after the start: measured from a point
  // between two pictures, the length would reach the key frame's picture,
  // which the tail holds too.
  const int64_t HeadStart = FirstPictureAtOrAfter(Src, HeadFrom);
  AppendArg(Head, "-hwaccel auto");
  AppendArg(Head, "-accurate_seek");
  AppendArg(Head, SeekArg(Src, HeadStart));
  AppendArg(Head, InputPiece(Src.FileName));
  AppendArg(Head, "-t " + FormatArgTime(HeadEnd - HeadStart));
  if (!Src.VideoEncoder.empty())
    AppendArg(Head, "-c:v " + Src.VideoEncoder);
  if (Src.FrameRate.num > 0 && Src.FrameRate.den > 0)
    AppendArg(Head, "-r " + FormatArgRate(Src.FrameRate));
  const bool Sound = !Src.AudioEncoder.empty() && Src.AudioEncoder != "None";
  if (Sound) {
    AppendArg(Head, "-c:a " + Src.AudioEncoder);
    if (Src.AudioBitRate > 0)
      AppendArg(Head, "-b:a " + std::to_string(Src.AudioBitRate));
    if (Src.SampleRate > 0)
      AppendArg(Head, "-ar " + std::to_string(Src.SampleRate));
    if (Src.Channels > 0)
      AppendArg(Head, "-ac " + std::to_string(Src.Channels));
  }
  return Head;
}

// The exact cut's copied tail, from Span.Seek for Span.Length, without its
// output.
std::string ExactTailArgs(const TCutSource& Src, const TCopySpan& Span)
{
  std::string Tail;
  AppendArg(Tail, SeekArg(Src, Span.Seek));
  AppendArg(Tail, "-accurate_seek");
  AppendArg(Tail, InputPiece(Src.FileName));
  AppendArg(Tail, "-codec copy");
  AppendArg(Tail, "-avoid_negative_ts 2");
  AppendArg(Tail, "-t " + FormatArgTime(Span.Length));
  return Tail;
}

// Sends the head and the copied tail to parts in the work folder, with the
// second-batch join of the two (or the move of a lone tail).
TSegmentCommands WithExactParts(TSegmentCommands R, const TSegmentJob& Job, const std::string& Ext,
                                TCutRunLists& Lists, const TCutNaming& Naming)
{
  if (HasLineBreak(Job.WorkFolder))
    return RefusedLineBreak(Job.WorkFolder);
  const std::string NoName = "No free temporary name in " + Job.WorkFolder;
  TDeferredJoin D;
  D.Output = R.OutputPath;
  if (!R.Head.empty()) {
    const std::string HeadPart = TempName(Job.WorkFolder, "P1_", Ext, Lists, Naming);
    if (HeadPart.empty())
      return Refused(NoName);
    Lists.TempFiles.push_back(HeadPart);
    AppendArg(R.Head, OutputPiece(HeadPart));
    D.Parts.push_back(HeadPart);
  }
  const std::string TailPart = TempName(Job.WorkFolder, "P2_", Ext, Lists, Naming);
  if (!TailPart.empty())
    Lists.TempFiles.push_back(TailPart);
  if (!R.Head.empty())
    D.ListPath = TempName(Job.WorkFolder, "J_", ".tmp", Lists, Naming);
  if (TailPart.empty() || (!R.Head.empty() && D.ListPath.empty()))
    return Refused(NoName);
  AppendArg(R.Main, OutputPiece(TailPart));
  D.Parts.push_back(TailPart);
  if (!D.ListPath.empty()) {
    Lists.TempFiles.push_back(D.ListPath);
    R.Lists.push_back({D.ListPath, PartListText(D.Parts)});
    D.Command = PartJoinCommand(D.ListPath, D.Output);
  }
  R.Deferred = D;
  return R;
}

// The exact cut: the piece before the first key frame re-encoded, the
// rest copied from that key frame, the two joined in a second batch.
TSegmentCommands BuildExact(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const int64_t FD = Src.FrameDuration;
  const TSegmentBounds B = SegmentBounds(Job);
  const int64_t S = B.S, E = B.E;
  const std::string Ext = FileExtension(Src.FileName);
  const int64_t KF = Job.Row.KeyFrame;
  const bool HasHead = KnownTime(KF) && (KF - S > FD || S - KF > FD);
  int64_t HeadEnd = S;
  if (HasHead) {
    HeadEnd = S < KF && KF < E ? KF : E;
    // A tail no longer than its seek shift could not be copied from the key
    // frame: the head takes the whole segment instead.
    if (HeadEnd == KF && E - KF <= CopySeekShift(Src, KF, Job.Row.NextKeyFrame))
      HeadEnd = E;
    R.Head = ExactHeadArgs(Src, S, HeadEnd);
  }
  if (!HasHead || HeadEnd == KF)
    R.Main = ExactTailArgs(
        Src, CopySpan(Src, HeadEnd, E, HasHead ? Job.Row.NextKeyFrame : FollowingKeyFrame(Job.Row, S, FD), FD));
  R.OutputPath = Naming.UniqueOutputPath(Job.OutputFolder, Src.FileName, Ext, Lists.UsedOutputNames);
  if (R.Main.empty()) {
    AppendArg(R.Head, OutputPiece(R.OutputPath));
    return R;
  }
  // The copy goes to a part in the work folder: joined with the head, or
  // moved into the output once it has been written whole.
  return WithExactParts(R, Job, Ext, Lists, Naming);
}

} // namespace

TSegmentCommands BuildSegmentCommands(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  if (Job.InOne)
    return BuildAllInOne(Job, Lists, Naming);
  switch (Job.Mode) {
  case cmKeyFrame:
    return BuildKeyFrameCopy(Job, Lists, Naming);
  case cmRecode:
    return BuildRecode(Job, Lists, Naming);
  case cmMp3:
    return BuildMp3(Job, Lists, Naming);
  case cmSmart:
    break;
  }
  return BuildExact(Job, Lists, Naming);
}

bool HasLineBreak(const std::string& Text) { return Text.find_first_of("\r\n") != std::string::npos; }

std::string ConcatFileLine(const std::string& Path)
{
  if (HasLineBreak(Path))
    return "";
  return "file '" + QuoteConcatPath(Path) + "'";
}

std::string ConcatListText(const std::vector<std::string>& Lines)
{
  std::string Text;
  for (const auto& L : Lines)
    Text += L + "\r\n";
  return Text;
}

std::string PartListText(const std::vector<std::string>& Parts)
{
  std::vector<std::string> Lines;
  for (const std::string& P : Parts)
    Lines.push_back(ConcatFileLine(P));
  return ConcatListText(Lines);
}

std::string PartJoinCommand(const std::string& ListPath, const std::string& Output)
{
  return "-f concat -safe 0 " + InputPiece(ListPath) + " -c copy -y " + OutputPiece(Output);
}

std::vector<std::string> ReadConcatListPaths(const std::string& Text, bool* Malformed)
{
  std::vector<std::string> Paths;
  bool Bad = false;
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos)
      End = Text.size();
    std::string Line = Text.substr(At, End - At);
    At = End + 1;
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    if (Line.rfind("file ", 0) != 0)
      continue;
    if (Line.size() < 7 || Line.compare(0, 6, "file '") != 0 || Line.back() != '\'') {
      Bad = true;
      continue;
    }
    // Undo the list quoting: '\'' stands for one quote.
    const std::string Quoted = Line.substr(6, Line.size() - 7);
    std::string Path;
    for (size_t I = 0; I < Quoted.size();) {
      if (Quoted.compare(I, 4, "'\\''") == 0) {
        Path += '\'';
        I += 4;
      } else if (Quoted[I] == '\'') {
        Bad = true;
        ++I;
      } else {
        Path += Quoted[I++];
      }
    }
    Paths.push_back(Path);
  }
  if (Malformed)
    *Malformed = Bad;
  return Paths;
}

bool WriteListFile(const std::string& Path, const std::string& Text, std::string& Error)
{
  // The fixed all-in-one name is replaced; every list is created afresh,
  // never through a link.
  ::unlink(Path.c_str());
  std::FILE* F = CreateWorkFile(Path);
  if (!F) {
    Error = "Cannot write " + Path + ": " + std::strerror(errno);
    return false;
  }
  const bool Written = std::fwrite(Text.data(), 1, Text.size(), F) == Text.size();
  const int WriteErrno = errno;
  if (std::fclose(F) != 0 || !Written) {
    Error = "Cannot write " + Path + ": " + std::strerror(Written ? errno : WriteErrno);
    ::unlink(Path.c_str());
    return false;
  }
  return true;
}

TKeyFramePair FindSegmentKeyFrames(TZAVidivir& Decoder, int64_t Start)
{
  TKeyFramePair R;
  if (!Decoder.Seek(1, Start) || !Decoder.Decode())
    return R;
  // Each step must move on; a stream without timestamps ends the search.
  int64_t Last = Decoder.FramePTS();
  while (Decoder.FramePTS() < Start) {
    if (!Decoder.DecodeNextKeyFrame() || Decoder.FramePTS() <= Last)
      break;
    Last = Decoder.FramePTS();
  }
  if (Decoder.FramePTS() == AV_NOPTS_VALUE || Decoder.FramePTS() < Start)
    return R;
  if (Decoder.KeyFrame())
    R.KeyFrame = Decoder.FramePTS();
  else if (Decoder.DecodeNextKeyFrame() && Decoder.KeyFrame() && Decoder.FramePTS() >= Start)
    R.KeyFrame = Decoder.FramePTS();
  if (R.KeyFrame != UnknownTime && Decoder.DecodeNextKeyFrame() && Decoder.KeyFrame() &&
      Decoder.FramePTS() > R.KeyFrame)
    R.Next = Decoder.FramePTS();
  return R;
}

TCutSource ReadCutSource(TZAVidivir& Decoder)
{
  TCutSource S;
  S.FileName = Decoder.GetFileName();
  TFileStreamInfo File;
  if (Decoder.GetFileStreamInfo(File) && File.Duration > 0)
    S.FileDuration = File.Duration;
  S.FirstKeyFrame = AV_NOPTS_VALUE;
  TVideoStreamInfo Video;
  if (Decoder.VideoStreamCount() > 0 && Decoder.GetVideoStreamInfo(Video)) {
    S.FrameRate = Video.FrameRate;
    S.Width = Video.Width;
    S.Height = Video.Height;
    S.VideoEncoder = SourceEncoderFor(Video.CodecName);
    const AVStream* St = Decoder.FormatContext()->streams[Decoder.FirstVideoStreamIndex()];
    if (const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(St->codecpar->codec_id))
      S.IntraOnly = (Desc->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    const int64_t FileStart = Decoder.FormatContext()->start_time;
    if (St->start_time != AV_NOPTS_VALUE && FileStart != AV_NOPTS_VALUE)
      S.VideoStartShift = std::max<int64_t>(
          ff::av_rescale_q(St->start_time, St->time_base, AVRational{1, 1000000}) - FileStart, 0);
    if (Decoder.Decode())
      S.FirstKeyFrame = Decoder.FramePTS();
  }
  S.FrameDuration = SourceFrameDuration(S.FrameRate);
  // "-ss" counts from the file's start; the cutter from the video's.
  if (const AVFormatContext* C = Decoder.FormatContext(); C && C->start_time != AV_NOPTS_VALUE)
    S.TimelineStart = C->start_time + S.VideoStartShift;
  TAudioStreamInfo Audio;
  if (Decoder.AudioStreamCount() > 0 && Decoder.GetAudioStreamInfo(Audio)) {
    S.AudioEncoder = SourceEncoderFor(Audio.CodecName);
    S.AudioBitRate = Audio.BitRate;
    S.SampleRate = Audio.SampleRate;
    S.Channels = Audio.Channels;
  } else {
    S.AudioEncoder = "None";
  }
  return S;
}

void FindRowKeyFrames(TZAVidivir& Decoder, TCutMode Mode, std::vector<TCutRow>& Rows)
{
  for (TCutRow& Row : Rows) {
    Row.KeyFrame = Row.NextKeyFrame = UnknownTime;
    if (Mode != cmSmart && Mode != cmKeyFrame)
      continue;
    const TKeyFramePair K = FindSegmentKeyFrames(Decoder, Row.Start);
    Row.KeyFrame = K.KeyFrame;
    Row.NextKeyFrame = K.Next;
  }
}

#include "JoinJobs.h"

#include "MyUtils.h"
#include "UnitRapidtrimFunction.h"

#include <algorithm>

namespace {

bool SameRational(AVRational A, AVRational B) { return int64_t(A.num) * B.den == int64_t(B.num) * A.den; }

} // namespace

bool CanJoinByCopy(const TMyJoinItems& Items)
{
  if (Items.size() <= 1)
    return true;
  const TMyJoinItem& First = Items.front();
  for (size_t I = 1; I < Items.size(); ++I) {
    const TMyJoinItem& R = Items[I];
    if (R.FormatName == "rm" || R.VideoSignature != First.VideoSignature ||
        R.AudioSignature != First.AudioSignature || R.FormatName != First.FormatName ||
        !SameRational(R.VideoTimeBase, First.VideoTimeBase) || !SameRational(R.AudioTimeBase, First.AudioTimeBase))
      return false;
  }
  return true;
}

std::string JoinListText(const TMyJoinItems& Items, std::string& BadName)
{
  std::vector<std::string> Lines;
  for (const TMyJoinItem& I : Items) {
    std::string Line = ConcatFileLine(I.FileName);
    if (Line.empty()) {
      BadName = I.FileName;
      return "";
    }
    Lines.push_back(std::move(Line));
  }
  return ConcatListText(Lines);
}

void JoinFrameSize(const std::string& FrameSize, const std::string& AutoText, const TMyJoinItem& First, int& Width,
                   int& Height)
{
  if (!FrameSize.empty() && FrameSize != AutoText) {
    ParseFrameSize(FrameSize, Width, Height);
    return;
  }
  Width = First.Width;
  Height = First.Height;
}

std::string FastJoinCommand(const std::string& ListPath, const std::string& OutputPath)
{
  std::string C = "-f concat -safe 0 -i " + QuoteArg(ListPath);
  AppendArg(C, "-c copy");
  AppendArg(C, "-y " + QuoteArg(OutputPath));
  return C;
}

std::string RecodeJoinCommand(const TRecodeJoin& Join)
{
  const TEncodingFields& F = Join.Fields;
  const std::string& Auto = Join.AutoText;
  const size_t Dot = Join.OutputName.rfind('.');
  const std::string Ext = Dot == std::string::npos ? "" : Join.OutputName.substr(Dot);
  const bool Mp4Like = Ext == ".mp4" || Ext == ".mkv" || Ext == ".mov";

  std::string C = "-hwaccel auto";
  AppendArg(C, "-f ffjoin -i " + std::to_string(Join.Identity));
  if (F.VideoCodec != Auto)
    AppendArg(C, "-c:v " + F.VideoCodec);
  else if (Ext == ".webm")
    AppendArg(C, "-c:v libvpx");
  else if (Mp4Like && (Join.Width > 1920 || Join.Height > 1080))
    AppendArg(C, "-c:v libxvid");
  if (F.VideoCodec == "libx264" || (F.VideoCodec == Auto && Mp4Like))
    AppendArg(C, "-preset veryfast");
  if (F.VideoBitRate != Auto)
    AppendArg(C, "-b:v " + F.VideoBitRate + "k");
  if (F.VideoFrameRate != Auto)
    AppendArg(C, "-r " + F.VideoFrameRate);
  if (F.FrameSize != Auto)
    AppendArg(C, "-s " + F.FrameSize);
  if (F.AudioCodec != Auto)
    AppendArg(C, "-c:a " + F.AudioCodec);
  else if (Ext == ".webm")
    AppendArg(C, "-c:a libvorbis");
  if (F.SampleRate != Auto)
    AppendArg(C, "-ar " + F.SampleRate);
  if (F.AudioBitRate != Auto)
    AppendArg(C, "-b:a " + F.AudioBitRate + "k");
  if (F.Channels != Auto)
    AppendArg(C, "-ac " + F.Channels);
  else if (F.AudioCodec == "wmav1" || F.AudioCodec == "wmav2" || (F.AudioCodec == Auto && Ext == ".wmv"))
    AppendArg(C, "-ac 2");
  AppendArg(C, "-threads 0");
  AppendArg(C, "-y " + QuoteArg(Join.OutputPath));
  return C;
}

int JoinPercent(int64_t CurrentDuration, int64_t TotalDuration, int64_t ListDuration)
{
  const int64_t Base = TotalDuration > 0 ? TotalDuration : ListDuration;
  if (Base <= 0 || CurrentDuration <= 0)
    return 0;
  if (CurrentDuration >= Base)
    return 100;
  return int(std::clamp<int64_t>(CurrentDuration * 100 / Base, 0, 100));
}

int64_t JoinExpectedDuration(const TMyJoinItems& Items)
{
  int64_t Sum = 0;
  for (const TMyJoinItem& I : Items) {
    if (!I.DurationMeasured || I.Duration <= 0)
      return -1;
    Sum += I.Duration;
  }
  return Sum;
}

bool JoinOutputTooShort(int64_t OutputDuration, int64_t ExpectedDuration)
{
  if (OutputDuration < 0 || ExpectedDuration <= 0)
    return false;
  return OutputDuration < ExpectedDuration - (500000 + ExpectedDuration / 100);
}

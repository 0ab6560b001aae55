/*
 * Decides whether a list of files can be joined by copying, builds the argument strings for either
 * kind of join and judges its progress. For a fast join, JoinListText supplies the concat list,
 * FastJoinContainer the extension and muxer, and FastJoinCommand the arguments; RecodeJoinCommand
 * reads from the ffjoin input instead. The functions share no state and hand failures back as
 * empty texts or false.
 */
#include "JoinJobs.h"

#include "FFUTF8.h"
#include "MyUtils.h"
#include "UnitRapidtrimFunction.h"

#include <algorithm>
#include <cctype>

namespace {

// Cross-multiplying makes unreduced fractions equal: 1/50 and 2/100 both give 100. The 64-bit
// products cannot overflow.
bool SameRational(AVRational A, AVRational B) { return int64_t(A.num) * B.den == int64_t(B.num) * A.den; }

} // namespace

bool CanJoinByCopy(const TMyJoinItems& Items)
{
  if (Items.size() <= 1)
    return true;
  const TMyJoinItem& First = Items.front();
  for (size_t I = 1; I < Items.size(); ++I) {
    const TMyJoinItem& R = Items[I];
    // The first row needs no "rm" test of its own: a second row either has that name too and is
    // refused, or differs from the first.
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
    // A size with one unusable side is dropped whole, so width and height come from the same
    // source.
    if (Width > 0 && Height > 0)
      return;
  }
  Width = First.Width;
  Height = First.Height;
}

TCopyContainer FastJoinContainer(const std::string& FirstFileName, const std::string& FirstFormatName)
{
  // The folder is cut off first, since a dot in a folder name would pass for an extension.
  const std::string File = ExtractFileName(FirstFileName);
  const size_t Dot = File.rfind('.');
  if (Dot == std::string::npos)
    return CopyContainerFor(FirstFormatName, "", false);
  std::string Ext = File.substr(Dot);
  // The dot stays: "Clip.MP4" gives ".mp4". tolower is undefined for negative values, hence the
  // unsigned char.
  std::transform(Ext.begin(), Ext.end(), Ext.begin(), [](unsigned char Ch) { return char(std::tolower(Ch)); });
  return {"", Ext};
}

std::string FastJoinRefusal(const TMyJoinItem& First)
{
  if (!FastJoinContainer(First.FileName, First.FormatName).Extension.empty())
    return "";
  return "The first file's name has no extension, and no writer is known for its format (" + First.FormatName +
         "): a fast join cannot tell what to write. Choose \"Recode the video\" to join these files.";
}

std::string FastJoinCommand(const std::string& ListPath, const std::string& OutputPath, const std::string& Muxer)
{
  // "-safe 0" lets the concat reader accept absolute paths.
  std::string C = "-f concat -safe 0 -i " + QuoteArg(ListPath);
  AppendArg(C, "-c copy");
  AppendArg(C, "-y");
  // Options apply to the file named after them, so the muxer has to precede the output.
  if (!Muxer.empty())
    AppendArg(C, "-f " + QuoteArg(Muxer));
  AppendArg(C, QuoteArg(OutputPath));
  return C;
}

std::string RecodeJoinCommand(const TRecodeJoin& Join)
{
  const size_t Dot = Join.OutputName.rfind('.');
  const std::string Ext = Dot == std::string::npos ? "" : Join.OutputName.substr(Dot);

  std::string C = "-hwaccel auto";
  AppendArg(C, "-f ffjoin -i " + std::to_string(Join.Identity));
  // No source's channel count: the Windows Media sound gets two.
  BuildEncoderArgs(C, Join.Fields, Join.AutoText, Ext, 0, Join.Width, Join.Height);
  AppendArg(C, "-threads 0");
  AppendArg(C, "-y " + QuoteArg(Join.OutputPath));
  return C;
}

int JoinPercent(int64_t CurrentDuration, int64_t TotalDuration, int64_t ListDuration)
{
  const int64_t Base = TotalDuration > 0 ? TotalDuration : ListDuration;
  if (Base <= 0 || CurrentDuration <= 0)
    return 0;
  // Handled before the division, so 100 appears only once the base is reached: 299 of 300 gives
  // 99.
  if (CurrentDuration >= Base)
    return 100;
  return int(std::clamp<int64_t>(CurrentDuration * 100 / Base, 0, 100));
}

bool JoinInputCutOff(int64_t Reached, int64_t Stated)
{
  if (Reached < 0 || Stated <= 0)
    return false;
  // For a stated 100 seconds the allowance is 0.5 + 1 seconds, so a file counts as cut off below
  // 98.5 seconds.
  return Reached < Stated - (500000 + Stated / 100);
}

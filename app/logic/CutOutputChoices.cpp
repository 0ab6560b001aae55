/*
 * Turns facts about a source into the dialog's starting choices, and the ticked boxes and edited
 * fields back into a cut mode with encoder fields. The only state is the TCutChoices that the
 * caller keeps between calls: FillCutChoices writes it, and the other functions compute from their
 * arguments. A codec field carries two halves around a bar; the description texts take the left
 * one and ReduceCutChoices hands on the right one.
 */
#include "CutOutputChoices.h"

#include "UnitRapidtrimFunction.h"

namespace {

std::string SizeText(int Width, int Height) { return std::to_string(Width) + "x" + std::to_string(Height); }

} // namespace

bool FillCutChoices(TCutChoices& Choices, const std::string& FormatKey, int Width, int Height, int FPS,
                    bool FastPossible, bool ExactPossible, const std::string& AutoText)
{
  TCutChoices& C = Choices;
  if (C.Filled && C.FormatKey == FormatKey && C.Width == Width && C.Height == Height && C.FPS == FPS &&
      C.FastPossible == FastPossible && C.ExactPossible == ExactPossible)
    return false;
  C.ExactAllowed = FastPossible && ExactPossible;
  C.FastEnabled = FastPossible;
  C.FastChecked = FastPossible;
  C.RecodeChecked = !FastPossible;
  C.Mp3Checked = false;
  // Tests the width of the previous fill, so it must run before C.Width is overwritten below.
  // Format, codecs and sound fields start afresh on the first fill and after a source of width 0;
  // otherwise they carry over.
  if (!C.Filled || C.Width == 0) {
    C.Format = "MP4 - MP4 Video";
    C.Fields.Extension = FormatExtension(C.Format);
    C.Fields.VideoCodec = AutoText + "|" + AutoText;
    C.Fields.AudioCodec = AutoText + "|" + AutoText;
    C.Fields.AudioBitRate = AutoText;
    C.Fields.SampleRate = AutoText;
    C.Fields.Channels = AutoText;
  }
  C.Fields.VideoFrameRate = AutoText;
  C.Fields.VideoBitRate = AutoText;
  C.Fields.FrameSize = SizeText(Width, Height);
  C.Filled = true;
  C.FormatKey = FormatKey;
  C.Width = Width;
  C.Height = Height;
  C.FPS = FPS;
  C.FastPossible = FastPossible;
  C.ExactPossible = ExactPossible;
  return true;
}

std::string VideoChoiceText(const TEncodingFields& F)
{
  return LeftOfBar(F.VideoCodec) + " - " + F.FrameSize + " - " + F.VideoFrameRate + " fps - " + F.VideoBitRate + " Kbps";
}

std::string AudioChoiceText(const TEncodingFields& F)
{
  return LeftOfBar(F.AudioCodec) + " - " + F.AudioBitRate + " Kbps - " + F.SampleRate + " Hz - " + F.Channels;
}

bool ExactBoxEnabled(bool FastChecked, bool ExactAllowed, bool InOneEnabled, bool InOneChecked)
{
  // A tick in a disabled all-into-one box does not count, just as in ReduceCutChoices.
  return FastChecked && ExactAllowed && (!InOneEnabled || !InOneChecked);
}

std::string CutOutputExtension(const TCutChoices& Choices, bool FastChecked, bool RecodeChecked,
                               const std::string& CopyExt)
{
  // Same precedence as the mode choice in ReduceCutChoices, fast before recode before sound, so
  // that extension and mode agree.
  if (FastChecked)
    return CopyExt;
  if (RecodeChecked)
    return Choices.Fields.Extension;
  return ".mp3";
}

TCutAnswer ReduceCutChoices(const TCutChoices& Choices, bool FastChecked, bool RecodeChecked, bool ExactEnabled,
                            bool ExactChecked, bool InOneEnabled, bool InOneChecked, int Width, int Height,
                            const std::string& AutoText)
{
  TCutAnswer A;
  // cmSmart needs the exact box enabled and unticked; a ticked box gives cmKeyFrame.
  if (FastChecked)
    A.Mode = (ExactChecked || !ExactEnabled) ? cmKeyFrame : cmSmart;
  else if (RecodeChecked)
    A.Mode = cmRecode;
  else
    A.Mode = cmMp3;
  const TEncodingFields& F = Choices.Fields;
  A.Fields = F;
  A.Fields.VideoCodec = RightOfBar(F.VideoCodec);
  A.Fields.AudioCodec = RightOfBar(F.AudioCodec);
  // The source's own size goes out as not set: "1280x720" for a 1280 by 720 source becomes
  // AutoText, while "640x360" is passed on.
  if (F.FrameSize == SizeText(Width, Height))
    A.Fields.FrameSize = AutoText;
  // The job builder accepts only decimal digits here, so the words become numbers; other text
  // passes unchanged.
  if (F.Channels == "Mono")
    A.Fields.Channels = "1";
  else if (F.Channels == "Stereo")
    A.Fields.Channels = "2";
  A.InOne = InOneEnabled && InOneChecked;
  return A;
}

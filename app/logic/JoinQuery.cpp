/*
 * Holds the logic of the join dialog as free functions over a TJoinChoices that the caller keeps.
 * InitJoinChoices fills it from the first input, TakeEncodingSettings overwrites it with the
 * encoding dialog's answer, and the summaries read it for display. At the end CheckJoinOutput vets
 * the folder and name, and JoinDialogFields turns the choices into the job's fields.
 */
#include "JoinQuery.h"

#include "JoinJobs.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <sys/stat.h>

const char* const JoinBadNameText = "The file name must not contain \"/\", a double quote or a line break.";

namespace {

std::string TrimmedText(const std::string& S)
{
  size_t B = 0, E = S.size();
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // get trimmed as blanks.
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ')
    ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ')
    --E;
  return S.substr(B, E - B);
}

bool Exists(const std::string& Path)
{
  struct stat St;
  // lstat does not follow links, so a dangling link also counts as an existing output.
  return ::lstat(Path.c_str(), &St) == 0;
}

bool IsFolder(const std::string& Path)
{
  struct stat St;
  // stat follows links, so a link to a folder is accepted as one.
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

} // namespace

bool InitJoinChoices(TJoinChoices& C, int Width, int Height, int FrameRate, bool Fast, const std::string& AutoText)
{
  // A first input without video has the size 0x0: the fields are set once
  // all the same.
  if (C.Initialised && Width == C.KeyWidth && Height == C.KeyHeight && FrameRate == C.KeyFrameRate &&
      Fast == C.FastEnabled)
    return false;
  C.FastEnabled = Fast;
  C.FastChecked = Fast;
  if (!C.Initialised) {
    C.Format = "MP4 - MP4 Video";
    C.VideoCodec = AutoText + "|" + AutoText;
    C.AudioCodec = AutoText + "|" + AutoText;
    C.AudioBitRate = AutoText;
    C.SampleRate = AutoText;
    C.Channels = AutoText;
  }
  // These three depend on the first input, so a new one discards what the user chose for them.
  C.VideoFrameRate = AutoText;
  C.VideoBitRate = AutoText;
  C.FrameSize = std::to_string(Width) + "x" + std::to_string(Height);
  C.Initialised = true;
  // The key is what the next call compares against; FastEnabled, set above, is its fourth part.
  C.KeyWidth = Width;
  C.KeyHeight = Height;
  C.KeyFrameRate = FrameRate;
  return true;
}

std::string JoinFormatSummary(const TJoinChoices& C) { return C.Format; }

std::string JoinVideoSummary(const TJoinChoices& C)
{
  return LeftOfBar(C.VideoCodec) + " - " + C.FrameSize + " - " + C.VideoFrameRate + " fps - " + C.VideoBitRate +
         " Kbps";
}

std::string JoinAudioSummary(const TJoinChoices& C)
{
  return LeftOfBar(C.AudioCodec) + " - " + C.AudioBitRate + " Kbps - " + C.SampleRate + " Hz - " + C.Channels;
}

void TakeEncodingSettings(TJoinChoices& C, const std::string& Format, const TEncodingFields& F)
{
  C.Format = Format;
  C.VideoCodec = F.VideoCodec;
  C.VideoBitRate = F.VideoBitRate;
  C.VideoFrameRate = F.VideoFrameRate;
  C.FrameSize = F.FrameSize;
  C.AudioCodec = F.AudioCodec;
  C.AudioBitRate = F.AudioBitRate;
  C.SampleRate = F.SampleRate;
  C.Channels = F.Channels == "0" ? "2" : F.Channels;
}

TEncodingFields JoinChoiceFields(const TJoinChoices& C)
{
  TEncodingFields F;
  F.Extension = FormatExtension(C.Format);
  F.VideoCodec = C.VideoCodec;
  F.VideoBitRate = C.VideoBitRate;
  F.VideoFrameRate = C.VideoFrameRate;
  F.FrameSize = C.FrameSize;
  F.AudioCodec = C.AudioCodec;
  F.AudioBitRate = C.AudioBitRate;
  F.SampleRate = C.SampleRate;
  F.Channels = C.Channels;
  return F;
}

bool JoinChosenFast(const TJoinChoices& C) { return C.FastEnabled && C.FastChecked; }

std::string JoinOutputExtension(const TJoinChoices& C)
{
  if (!JoinChosenFast(C))
    return FormatExtension(C.Format);
  // InitJoinChoices does not set these two names; the caller has to fill them in before asking.
  return FastJoinContainer(C.FirstFileName, C.FirstFormatName).Extension;
}

std::string CheckJoinOutput(const std::string& Folder, std::string& Name, const std::string& Extension,
                            const TMessageTexts& Texts)
{
  if (Folder.empty() || !IsFolder(Folder))
    return Texts.MS_PathNotExist;
  if (!IsFolderWritable(Folder))
    return Folder + "\n" + Texts.MS_NotWrite;
  // The caller's Name changes here even when a later check refuses it, but not when a folder check
  // has already failed.
  Name = TrimmedText(Name);
  if (Name.empty())
    return Texts.MS_NameNull;
  // The name becomes one argument of the job and one file in the folder.
  if (Name.find_first_of("/\"\r\n") != std::string::npos || Name == "." || Name == "..")
    return JoinBadNameText;
  // Extension is appended as it stands, so it must bring its own dot: "a" with ".mp4" looks for
  // "a.mp4".
  const std::string Path = WithTrailingBackslash(Folder) + Name + Extension;
  if (Exists(Path))
    return ReplaceAll(Texts.MS_FileExists, "1%", Path + "\n\r");
  return "";
}

TEncodingFields JoinDialogFields(const TJoinChoices& C, int Width, int Height, const std::string& AutoText)
{
  TEncodingFields F;
  F.Extension = JoinOutputExtension(C);
  F.VideoCodec = RightOfBar(C.VideoCodec);
  F.VideoFrameRate = C.VideoFrameRate;
  F.VideoBitRate = C.VideoBitRate;
  // The comparison is textual and relies on InitJoinChoices writing the size the same way: for a
  // 1280x720 first input, "1280x720" becomes AutoText while "640x360" passes unchanged.
  F.FrameSize = C.FrameSize == std::to_string(Width) + "x" + std::to_string(Height) ? AutoText : C.FrameSize;
  F.AudioCodec = RightOfBar(C.AudioCodec);
  F.AudioBitRate = C.AudioBitRate;
  F.SampleRate = C.SampleRate;
  F.Channels = C.Channels == "Mono" ? "1" : C.Channels == "Stereo" ? "2" : C.Channels;
  return F;
}

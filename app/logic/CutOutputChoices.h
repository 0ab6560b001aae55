// The cut output dialog's choices without widgets: which mode radios the
// source allows, the encoding fields a new source resets, the texts that
// describe them, and the values the dialog hands back on Ok.
#pragma once

#include "CutJobs.h"

#include <string>

struct TCutChoices {
  // The source of the last fill.
  bool Filled = false;
  std::string FormatKey;
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  bool FastPossible = false;
  bool ExactPossible = false;

  // The encoding fields as the encoding dialog keeps them: the codecs as
  // "display name|encoder", the channels as "Mono", "Stereo" or Auto.
  std::string Format;
  TEncodingFields Fields;

  // The mode radios; the exact box may be used (its Tag).
  bool FastEnabled = true;
  bool FastChecked = true;
  bool RecodeChecked = false;
  bool Mp3Checked = false;
  bool ExactAllowed = false;
};

// Fills the choices for a source; nothing happens (false) when the source
// matches the last fill, so that the user's earlier choices stay. A new
// source re-selects the mode radio and resets frame rate, video bit rate and
// frame size; the format and audio choices stay once set.
bool FillCutChoices(TCutChoices& Choices, const std::string& FormatKey, int Width, int Height, int FPS,
                    bool FastPossible, bool ExactPossible, const std::string& AutoText);

// "Auto - 1280x720 - Auto fps - Auto Kbps".
std::string VideoChoiceText(const TEncodingFields& Fields);
// "Auto - Auto Kbps - Auto Hz - Auto".
std::string AudioChoiceText(const TEncodingFields& Fields);

// The exact box may be ticked: a fast cut, the source allows it, and the
// segments are not all written into one.
bool ExactBoxEnabled(bool FastChecked, bool ExactAllowed, bool InOneEnabled, bool InOneChecked);

// The extension the run writes: the copy's (CopyExt) for the fast modes,
// the chosen format's when recoding, ".mp3" for the sound alone.
std::string CutOutputExtension(const TCutChoices& Choices, bool FastChecked, bool RecodeChecked,
                               const std::string& CopyExt);

struct TCutAnswer {
  TCutMode Mode = cmKeyFrame;
  TEncodingFields Fields;
  bool InOne = false;
};
// What Ok returns. A disabled exact box counts as ticked: the copy from a
// key frame is the mode every source allows.
TCutAnswer ReduceCutChoices(const TCutChoices& Choices, bool FastChecked, bool RecodeChecked, bool ExactEnabled,
                            bool ExactChecked, bool InOneEnabled, bool InOneChecked, int Width, int Height,
                            const std::string& AutoText);

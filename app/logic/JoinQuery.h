// The join output dialog without its controls: the choices it keeps between
// joins, the summaries it shows, the checks of Ok and the fields it hands to
// the join job.
#pragma once

#include "CutJobs.h"

#include <string>

struct TMessageTexts;

struct TJoinChoices {
  std::string FirstFileName;
  std::string FirstFormatName; // its reader's name, lower-cased
  // Display name of the output format ("MP4 - MP4 Video").
  std::string Format;
  // Codecs as "display|encoder" (or the automatic text alone after the
  // encoding dialog); the others as texts or the automatic text.
  std::string VideoCodec;
  std::string VideoFrameRate;
  std::string VideoBitRate;
  std::string FrameSize;
  std::string AudioCodec;
  std::string AudioBitRate;
  std::string SampleRate;
  std::string Channels;
  // The first input's values at the last initialisation.
  bool Initialised = false;
  int KeyWidth = 0;
  int KeyHeight = 0;
  int KeyFrameRate = 0;
  // The fast radio: usable, and the one checked (else "Recode the video").
  bool FastEnabled = false;
  bool FastChecked = false;
};

// Prepares the choices for a join whose first input has this size and rate.
// The same first input and the same fast-join answer keep everything; a new
// one resets the radios, the video frame rate, bit rate and frame size. The
// format, codecs and sound fields are set only the first time. True when the
// radios were reset.
bool InitJoinChoices(TJoinChoices& C, int Width, int Height, int FrameRate, bool Fast, const std::string& AutoText);

// The three read-only summaries.
std::string JoinFormatSummary(const TJoinChoices& C);
std::string JoinVideoSummary(const TJoinChoices& C);
std::string JoinAudioSummary(const TJoinChoices& C);

// The encoding dialog's answer taken over: a channel count of "0" becomes "2".
void TakeEncodingSettings(TJoinChoices& C, const std::string& Format, const TEncodingFields& Fields);
// The stored fields as the encoding dialog takes them.
TEncodingFields JoinChoiceFields(const TJoinChoices& C);

// Whether the job copies: the fast radio is usable and checked.
bool JoinChosenFast(const TJoinChoices& C);
// The output's extension: for a fast join the first input's, lower-cased,
// or the one FastJoinContainer gives a first input without one (empty when
// none is known); else the format's.
std::string JoinOutputExtension(const TJoinChoices& C);

// Ok's checks in their order: the folder exists, it is writable, the trimmed
// name (Name is trimmed in place) is not empty and holds nothing an output
// path or an argument string cannot carry, and the output does not exist
// yet. The text of the first failing check; empty when Ok may close.
std::string CheckJoinOutput(const std::string& Folder, std::string& Name, const std::string& Extension,
                            const TMessageTexts& Texts);

// What the dialog hands to the job: the codecs' encoder names, the frame size
// as the automatic text when it is the first input's own, "Mono" and
// "Stereo" as "1" and "2".
TEncodingFields JoinDialogFields(const TJoinChoices& C, int Width, int Height, const std::string& AutoText);

// The text shown for a name the dialog refuses.
extern const char* const JoinBadNameText;

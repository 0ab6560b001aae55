// Join jobs: whether the rows can be stream-copied into one file, the
// argument strings of the fast and the re-encoding join, the concat list of
// the fast join and the progress of a join. Pure functions of their
// arguments.
#pragma once

#include "CutJobs.h"
#include "UnitJoinList.h"
#include "UnitRapidtrimFunction.h"

#include <cstdint>
#include <string>

// True with at most one row; otherwise every row has the first row's video
// and audio signatures, time bases and format name, and none is RealMedia
// ("rm").
bool CanJoinByCopy(const TMyJoinItems& Items);

// The file name the work folder holds a fast join's list under.
inline constexpr const char* JoinListFileName = "J0000.tmp";

// The list of the rows in order. Empty with BadName set to the first path no
// list line can carry (a line break in it).
std::string JoinListText(const TMyJoinItems& Items, std::string& BadName);

// The output size: the dialog's frame size unless it is empty or AutoText,
// else the first row's size.
void JoinFrameSize(const std::string& FrameSize, const std::string& AutoText, const TMyJoinItem& First, int& Width,
                   int& Height);

// What a fast join writes: the first input's extension, lower-cased, whose
// writer the output's name then picks (Muxer empty). A first input without
// an extension takes the writer and usual extension of the copies of its
// container (FormatName, the reader's name): its own name cannot pick one.
// Both empty: no writer is known.
TCopyContainer FastJoinContainer(const std::string& FirstFileName, const std::string& FirstFormatName);
// Why no fast join of rows whose first is First can run; empty when one can.
std::string FastJoinRefusal(const TMyJoinItem& First);

// "-f concat -safe 0 -i "<list>" -c copy -y "<output>"", with "-f <Muxer>"
// before the output when a writer is named.
std::string FastJoinCommand(const std::string& ListPath, const std::string& OutputPath,
                            const std::string& Muxer = "");

struct TRecodeJoin {
  uint64_t Identity = 0;  // of the joined source, the "ffjoin" input name
  std::string OutputName; // file name with its extension, as the dialog gave it
  std::string OutputPath; // folder and OutputName
  TEncodingFields Fields;
  std::string AutoText = "Auto";
  int Width = 0; // the desired size
  int Height = 0;
};
std::string RecodeJoinCommand(const TRecodeJoin& Join);

// A file whose packets reach Reached microseconds (from its start) of the
// Stated length its header gives lost its end: by more than half a second
// and 1 %. False when either is unknown.
bool JoinInputCutOff(int64_t Reached, int64_t Stated);

// Percent of a join: of the task's total duration when it is known, else of
// the list's duration; 0..100; 0 when neither is known.
int JoinPercent(int64_t CurrentDuration, int64_t TotalDuration, int64_t ListDuration);

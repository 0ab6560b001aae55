// Output file names by the naming scheme of the settings (a first part: the
// source name, the custom name or nothing; a second part: a time stamp, a
// counter, or a date and a counter), the search for a free output path, and
// the private work folder for concat lists and partial files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct TAppSettings;

// Local time as the names write it.
struct TNameTime {
  int Year = 0; // four digits
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Milli = 0;
};
using TNameClock = std::function<TNameTime()>;
// The clock the names read; an empty one restores the local time.
void SetNameClock(TNameClock Clock);
TNameTime NameClockNow();

// N in decimal, at least four digits.
std::string PadNumber4(int64_t N);
// First part, second part, then Extension (which may be empty), by the
// scheme of Settings (by default the process's settings).
std::string MakeOutputName(const TAppSettings& Settings, const std::string& BaseName, const std::string& Extension,
                           int Counter);
std::string MakeOutputName(const std::string& BaseName, const std::string& Extension, int Counter);
// The first name from counter 1 on that names no existing entry in Folder
// and, when UsedNames is given, is not in it (letter case ignored); that name
// is then added to UsedNames.
void MakeUniqueOutputPath(const std::string& Folder, const std::string& SourceFile, const std::string& Extension,
                          std::string& Path, std::vector<std::string>* UsedNames = nullptr);
void MakeUniqueOutputPath(const TAppSettings& Settings, const std::string& Folder, const std::string& SourceFile,
                          const std::string& Extension, std::string& Path,
                          std::vector<std::string>* UsedNames = nullptr);
// Folder with a trailing "/"; an empty text stays empty.
std::string WithTrailingBackslash(const std::string& Folder);
// The user's private work folder "TMWD-<uid>/" in the temporary folder
// (GetTempFolder(Fallback)), with a trailing "/". Created with mode 0700 when
// missing. When the name is taken by a link, by something that is not a
// folder, or by a folder of another user, a fresh private folder
// "TMWD-<uid>-XXXXXX/" beside it serves instead (the same one for the rest of
// the process). Throws std::runtime_error when no folder can be made.
std::string GetWorkFolder(const std::string& Fallback);
// Removes that fresh folder when it is empty (a downloaded installer kept in
// it keeps it); a later GetWorkFolder makes another. Runs at exit too. The
// shared "TMWD-<uid>" folder stays.
void RemoveEmptyWorkFolder();
// Creates the work file Path for writing, exclusively (never an existing
// file or a link), mode 0600. Null with errno set on failure.
std::FILE* CreateWorkFile(const std::string& Path);

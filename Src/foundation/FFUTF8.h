// Text, path and file utilities. The engine keeps every text in UTF-8, the
// same as the media libraries and the file system, so code-page conversions
// are the identity and no name is ever narrowed or truncated. "/" is the only path separator.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// Text conversions (all the identity: kept so that callers state the
// direction a text travels).
inline std::string AnsiToUtf8Str(const std::string& Text) { return Text; }
inline std::string Utf8ToAnsiStr(const char* Text) { return Text ? Text : ""; }
inline std::string Utf8UrlToAnsiStr(const char* Text) { return Utf8ToAnsiStr(Text); }
// Returns its input: narrowing to Latin-1 would corrupt names and logs.
inline std::string Utf8ToLatin1Str(const char* Text) { return Utf8ToAnsiStr(Text); }
// Any length: an owned string rather than a per-thread buffer.
inline std::string AnsiToUtf8Buf(const std::string& Text) { return Text; }

// The variable's value, or nothing when it is not set.
std::optional<std::string> GetEnvUtf8(const std::string& Name);

// fopen for UTF-8 names of any length; nullptr on failure (errno set).
std::FILE* FOpenUtf8(const std::string& Name, const std::string& Mode);

// Path and file routines.
std::string IncludeTrailingPathDelimiter(const std::string& Path);
// Up to and including the last "/"; ExtractFileName: the part after it.
std::string ExtractFilePath(const std::string& Name);
std::string ExtractFileName(const std::string& Name);
// Exists and is not a folder.
bool FileExists(const std::string& Name);
bool DirectoryExists(const std::string& Name);
std::string GetCurrentDir();
bool SetCurrentDir(const std::string& Folder);
std::string ExpandFileName(const std::string& Name);
// -1 when missing or a folder.
int64_t GetFileSizeByName(const std::string& Name);
// The folder of the running program, with its trailing "/".
std::string GetProgramFolder();

// printf into a string of any length.
std::string FormatText(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* Fmt, va_list Args);

// Number and time routines.
std::string FormatByteSize(int64_t Bytes);
// "UTC", or "UTC+hh:mm" / "UTC-hh:mm" with the sign of local time's offset
// from UTC (east of UTC is "+").
std::string GetUtcOffsetText();
std::string UtcOffsetText(long OffsetSeconds);
// Seconds since 1970 as a local date-time in days since 1899-12-30 (the
// date-time scale the engine's texts use), daylight saving applied.
double UnixTimeToLocalDateTime(int64_t Seconds);
// strtoll; EndPos is the index just after the last digit read, 0 when none.
int64_t ScanInt64(const char* Text, size_t& EndPos, int Base);
size_t StrSpan(const char* Text, const char* Set);
size_t StrLenA(const char* Text);
int64_t Median3Int64(int64_t A, int64_t B, int64_t C);

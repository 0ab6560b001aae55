/*
 * Thin wrappers over the C library, POSIX and std::filesystem that give the engine text, path,
 * file and time helpers working on std::string. Failures come back as values, not error codes: an
 * empty optional or string, false, -1 or a null handle. The routines hold no state of their own,
 * but the environment, the current folder and the time zone they read belong to the whole process.
 */
#include "FFUTF8.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> GetEnvUtf8(const std::string& Name)
{
  // A variable that is set but empty still yields a string, so callers can tell it from one that
  // is not set.
  if (Name.empty() || Name.find('=') != std::string::npos)
    return std::nullopt;
  const char* Value = std::getenv(Name.c_str());
  if (!Value)
    return std::nullopt;
  return std::string(Value);
}

std::FILE* FOpenUtf8(const std::string& Name, const std::string& Mode)
{
  return std::fopen(Name.c_str(), Mode.c_str());
}

std::string IncludeTrailingPathDelimiter(const std::string& Path)
{
  // An empty path becomes "/", the root, so callers with an optional folder must test for empty
  // first.
  if (!Path.empty() && Path.back() == '/')
    return Path;
  return Path + '/';
}

std::string ExtractFilePath(const std::string& Name)
{
  const auto Pos = Name.rfind('/');
  return Pos == std::string::npos ? std::string() : Name.substr(0, Pos + 1);
}

std::string ExtractFileName(const std::string& Name)
{
  const auto Pos = Name.rfind('/');
  return Pos == std::string::npos ? Name : Name.substr(Pos + 1);
}

bool FileExists(const std::string& Name)
{
  struct stat St;
  // stat follows symbolic links, so a link counts as its target and a dangling one as missing. St
  // is filled only on success, hence the order of the tests.
  return !Name.empty() && ::stat(Name.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

bool DirectoryExists(const std::string& Name)
{
  struct stat St;
  return !Name.empty() && ::stat(Name.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string GetCurrentDir()
{
  std::error_code Ec;
  auto P = std::filesystem::current_path(Ec);
  return Ec ? std::string() : P.string();
}

bool SetCurrentDir(const std::string& Folder)
{
  return ::chdir(Folder.c_str()) == 0;
}

std::string ExpandFileName(const std::string& Name)
{
  std::error_code Ec;
  auto P = std::filesystem::absolute(Name, Ec);
  // Folding is purely textual: "/a/b/../c" gives "/a/c" even if b is a symbolic link.
  return Ec ? std::string() : P.lexically_normal().string();
}

int64_t GetFileSizeByName(const std::string& Name)
{
  struct stat St;
  if (Name.empty() || ::stat(Name.c_str(), &St) != 0 || S_ISDIR(St.st_mode))
    return -1;
  return static_cast<int64_t>(St.st_size);
}

std::string GetProgramFolder()
{
  std::error_code Ec;
  auto P = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (Ec)
    return std::string();
  return IncludeTrailingPathDelimiter(P.parent_path().string());
}

std::string FormatTextV(const char* Fmt, va_list Args)
{
  va_list Copy;
  // vsnprintf consumes its va_list, so the measuring and the writing pass each need a fresh copy.
  va_copy(Copy, Args);
  const int Needed = std::vsnprintf(nullptr, 0, Fmt, Copy);
  va_end(Copy);
  std::string Text;
  if (Needed > 0) {
    Text.resize(static_cast<size_t>(Needed));
    va_copy(Copy, Args);
    // The extra byte is the string's own terminator. A zero or negative length skips this and
    // returns empty text.
    std::vsnprintf(Text.data(), Text.size() + 1, Fmt, Copy);
    va_end(Copy);
  }
  return Text;
}

std::string FormatText(const char* Fmt, ...)
{
  va_list Args;
  va_start(Args, Fmt);
  std::string Text = FormatTextV(Fmt, Args);
  va_end(Args);
  return Text;
}

std::string FormatByteSize(int64_t Bytes)
{
  char Buf[64];
  // Limits are exclusive: 1024 gives "1024 Byte", 1536 gives "1.50 KB". Negative values end up in
  // the byte branch.
  if (Bytes > 1073741824)
    std::snprintf(Buf, sizeof Buf, "%.2f GB", Bytes / 1073741824.0);
  else if (Bytes > 1048576)
    std::snprintf(Buf, sizeof Buf, "%.2f MB", Bytes / 1048576.0);
  else if (Bytes > 1024)
    std::snprintf(Buf, sizeof Buf, "%.2f KB", Bytes / 1024.0);
  else
    std::snprintf(Buf, sizeof Buf, "%lld Byte", static_cast<long long>(Bytes));
  return Buf;
}

std::string UtcOffsetText(long OffsetSeconds)
{
  if (OffsetSeconds == 0)
    return "UTC";
  // Taking the absolute value first keeps the sign out of both fields: -12600 is 210 minutes,
  // "UTC-03:30".
  const long Minutes = std::labs(OffsetSeconds) / 60;
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "UTC%s%.2ld:%.2ld", OffsetSeconds < 0 ? "-" : "+", Minutes / 60, Minutes % 60);
  return Buf;
}

std::string GetUtcOffsetText()
{
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  return UtcOffsetText(Local.tm_gmtoff);
}

double UnixTimeToLocalDateTime(int64_t Seconds)
{
  const std::time_t T = static_cast<std::time_t>(Seconds);
  std::tm Local{};
  if (!localtime_r(&T, &Local))
    return Seconds / 86400.0 + 25569.0;
  // 25569 is the day number of 1970-01-01 on this scale.
  return (static_cast<double>(Seconds) + Local.tm_gmtoff) / 86400.0 + 25569.0;
}

int64_t ScanInt64(const char* Text, size_t& EndPos, int Base)
{
  char* End = nullptr;
  const long long Value = std::strtoll(Text, &End, Base);
  // Skipped leading blanks and the sign count too: "  42x" gives 4. Out-of-range numbers are
  // clamped to the 64-bit limits.
  EndPos = static_cast<size_t>(End - Text);
  return Value;
}

size_t StrSpan(const char* Text, const char* Set) { return std::strspn(Text, Set); }

size_t StrLenA(const char* Text) { return Text ? std::strlen(Text) : 0; }

int64_t Median3Int64(int64_t A, int64_t B, int64_t C)
{
  // For 5, 9, 7: max(5, min(9, 7)) is 7.
  return std::max(std::min(A, B), std::min(std::max(A, B), C));
}

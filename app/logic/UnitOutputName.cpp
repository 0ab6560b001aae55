#include "UnitOutputName.h"

#include "FFUTF8.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace {

TNameClock& Clock()
{
  static TNameClock TheClock;
  return TheClock;
}

TNameTime LocalNow()
{
  timeval Tv{};
  ::gettimeofday(&Tv, nullptr);
  tm Local{};
  const time_t Secs = Tv.tv_sec;
  ::localtime_r(&Secs, &Local);
  return {Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, Local.tm_hour,
          Local.tm_min,         Local.tm_sec,     int(Tv.tv_usec / 1000)};
}

std::string DatePart(const TNameTime& T)
{
  return FormatText("%.2d%.2d%.2d", T.Year % 100, T.Month, T.Day);
}

// A name part from the settings cannot lead into another folder or end the
// name early.
std::string NameSafe(const std::string& Text)
{
  std::string Result;
  for (const char C : Text)
    if (C != '/' && C != '\0')
      Result += C;
  return Result;
}

bool SameTextIgnoringCase(const std::string& A, const std::string& B)
{
  return A.size() == B.size() && strncasecmp(A.data(), B.data(), A.size()) == 0;
}

bool EntryExists(const std::string& Path)
{
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

} // namespace

void SetNameClock(TNameClock AClock)
{
  Clock() = std::move(AClock);
}

TNameTime NameClockNow()
{
  return Clock() ? Clock()() : LocalNow();
}

std::string PadNumber4(int64_t N)
{
  const std::string Text = std::to_string(N);
  return Text.size() < 4 ? std::string(4 - Text.size(), '0') + Text : Text;
}

std::string MakeOutputName(const TAppSettings& Settings, const std::string& BaseName, const std::string& Extension,
                           int Counter)
{
  std::string Name;
  if (Settings.NameOneIdx == 0)
    Name = BaseName + "-";
  else if (Settings.NameOneIdx == 1)
    Name = NameSafe(Settings.CustomName) + "-";
  if (Settings.NameTwoIdx == 0) {
    const TNameTime T = NameClockNow();
    Name += DatePart(T) + FormatText("%.2d%.2d%.2d%.3d", T.Hour, T.Minute, T.Second, T.Milli);
  } else if (Settings.NameTwoIdx == 1)
    Name += PadNumber4(Counter);
  else
    Name += DatePart(NameClockNow()) + "-" + PadNumber4(Counter);
  return Name + Extension;
}

std::string MakeOutputName(const std::string& BaseName, const std::string& Extension, int Counter)
{
  return MakeOutputName(AppSettings(), BaseName, Extension, Counter);
}

void MakeUniqueOutputPath(const TAppSettings& Settings, const std::string& Folder, const std::string& SourceFile,
                          const std::string& Extension, std::string& Path, std::vector<std::string>* UsedNames)
{
  const std::string Base = std::filesystem::path(ExtractFileName(SourceFile)).stem().string();
  const std::string Prefix = WithTrailingBackslash(Folder);
  auto Taken = [&](const std::string& P) {
    if (EntryExists(P))
      return true;
    if (UsedNames)
      for (const auto& Used : *UsedNames)
        if (SameTextIgnoringCase(Used, P))
          return true;
    return false;
  };
  int Counter = 1;
  // With the time stamp alone the name changes only when the clock moves on.
  for (Path = Prefix + MakeOutputName(Settings, Base, Extension, Counter); Taken(Path);)
    Path = Prefix + MakeOutputName(Settings, Base, Extension, ++Counter);
  if (UsedNames)
    UsedNames->push_back(Path);
}

void MakeUniqueOutputPath(const std::string& Folder, const std::string& SourceFile, const std::string& Extension,
                          std::string& Path, std::vector<std::string>* UsedNames)
{
  MakeUniqueOutputPath(AppSettings(), Folder, SourceFile, Extension, Path, UsedNames);
}

std::string WithTrailingBackslash(const std::string& Folder)
{
  if (Folder.empty() || Folder.back() == '/')
    return Folder;
  return Folder + "/";
}

namespace {

// Empty when Folder is a folder of this user's alone (made so when it only
// had a loose mode), else why it cannot serve.
std::string PrivateFolderFault(const std::string& Folder)
{
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) {
    const int Err = errno;
    return Err == ELOOP || Err == ENOTDIR ? std::string("it is not a folder of its own") : std::strerror(Err);
  }
  struct stat St;
  const bool Stated = ::fstat(Fd, &St) == 0;
  const bool Ours = Stated && St.st_uid == ::geteuid();
  const bool Private = Ours && ((St.st_mode & 077) == 0 || ::fchmod(Fd, 0700) == 0);
  ::close(Fd);
  if (!Ours)
    return "it belongs to another user";
  if (!Private)
    return "it cannot be made private";
  return {};
}

// The fresh folder that serves when the shared name is taken.
struct TOwnWorkFolder {
  std::mutex Lock;
  std::string Path; // without the trailing "/"; empty: none made
};

TOwnWorkFolder& OwnWorkFolder()
{
  static TOwnWorkFolder Folder;
  return Folder;
}

} // namespace

std::string GetWorkFolder(const std::string& Fallback)
{
  const std::string Temp = GetTempFolder(Fallback);
  const std::string Folder = Temp + "TMWD-" + std::to_string(::geteuid());
  std::error_code Ignored;
  std::filesystem::create_directories(Temp, Ignored);
  // The temporary folder is shared: whatever holds the name now must be our
  // own folder and nobody else's to enter.
  if ((::mkdir(Folder.c_str(), 0700) == 0 || errno == EEXIST) && PrivateFolderFault(Folder).empty())
    return Folder + "/";
  // The name is taken (by another user, a link, a file): a fresh folder of
  // our own, kept for the rest of the process.
  TOwnWorkFolder& O = OwnWorkFolder();
  std::lock_guard L(O.Lock);
  if (!O.Path.empty() && O.Path.compare(0, Temp.size(), Temp) == 0 && PrivateFolderFault(O.Path).empty())
    return O.Path + "/";
  std::string Template = Folder + "-XXXXXX";
  if (!::mkdtemp(Template.data()))
    throw std::runtime_error("Cannot create a work folder in " + Temp + ": " + std::strerror(errno));
  O.Path = Template;
  // Nobody else would ever clear away a folder with a random name.
  static const bool Registered = std::atexit(RemoveEmptyWorkFolder) == 0;
  (void)Registered;
  return O.Path + "/";
}

void RemoveEmptyWorkFolder()
{
  TOwnWorkFolder& O = OwnWorkFolder();
  std::lock_guard L(O.Lock);
  // Only an empty folder goes: what is kept there (an installer) keeps it.
  if (!O.Path.empty() && (::rmdir(O.Path.c_str()) == 0 || errno == ENOENT))
    O.Path.clear();
}

std::FILE* CreateWorkFile(const std::string& Path)
{
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0)
    return nullptr;
  std::FILE* F = ::fdopen(Fd, "wb");
  if (!F) {
    const int Err = errno;
    ::close(Fd);
    errno = Err;
  }
  return F;
}

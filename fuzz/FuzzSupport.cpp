#include "FuzzSupport.h"

#include "FFApi.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "MyUtils.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ScratchFolder;
unsigned ResetCount = 0;

void RemoveScratchFolder()
{
  if (ScratchFolder.empty())
    return;
  std::error_code Ec;
  fs::remove_all(ScratchFolder, Ec);
}

} // namespace

void FuzzLoadLibraries(uint16_t Set)
{
  auto& Loader = FFLoader();
  Loader.SetLibraryPath(GetProgramFolder() + "LibAV");
  if (!Loader.LoadLibraries(Set)) {
    std::fprintf(stderr, "fuzz: cannot load the media libraries: %s\n", Loader.GetLastError().c_str());
    std::abort();
  }
}

const std::string& FuzzScratchFolder()
{
  if (!ScratchFolder.empty())
    return ScratchFolder;
  const char* Tmp = std::getenv("TMPDIR");
  std::string Template = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/trimweld-fuzz-XXXXXX";
  if (!mkdtemp(Template.data())) {
    std::perror("fuzz: scratch folder");
    std::abort();
  }
  ScratchFolder = Template;
  std::atexit(RemoveScratchFolder);
  return ScratchFolder;
}

void FuzzEnterScratchFolder()
{
  static bool Entered = false;
  if (Entered)
    return;
  if (chdir(FuzzScratchFolder().c_str()) != 0) {
    std::perror("fuzz: scratch folder");
    std::abort();
  }
  // A report goes into the scratch folder, never where the environment says.
  unsetenv("FFREPORT");
  Entered = true;
}

void FuzzQuietLog()
{
  TFFLogWorker& Hub = LogWorker();
  Hub.SetSynchronous(true);
  Hub.SetOnLog([](TObject*, uint32_t, TLogLevel, const std::string&) {});
  SetMessageBoxHook([](const std::string&, const std::string&) {});
}

void FuzzResetProcessState()
{
  TFFLogWorker& Hub = LogWorker();
  Hub.FlushRepeated();
  Hub.SetLogFlags(AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL);
  Hub.SetLogLevel(llInfo);
  if (ff::av_max_alloc)
    ff::av_max_alloc(INT_MAX);
  if (ff::av_force_cpu_flags)
    ff::av_force_cpu_flags(-1);
  if (ff::av_cpu_force_count)
    ff::av_cpu_force_count(0);
  if (++ResetCount % 1024 == 0 && !ScratchFolder.empty()) {
    std::error_code Ec;
    for (const auto& Entry : fs::directory_iterator(ScratchFolder, Ec))
      if (Entry.is_regular_file(Ec) && Entry.file_size(Ec) > (16u << 20))
        fs::resize_file(Entry.path(), 0, Ec);
  }
}

std::string FuzzText(const uint8_t* Data, size_t Size)
{
  const auto* Text = reinterpret_cast<const char*>(Data);
  return std::string(Text, strnlen(Text, Size));
}

bool FuzzReachesOutside(const std::string& Text)
{
  static const char* const Markers[] = {"/dev", "/proc", "/sys", "//", "..", "pipe:", "fd:", "file:", "~",
                                        " /", "\t/", "\"/"};
  for (const char* M : Markers)
    if (Text.find(M) != std::string::npos)
      return true;
  return !Text.empty() && Text[0] == '/';
}

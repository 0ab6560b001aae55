/*
 * Keeps fuzz runs repeatable: loads the media libraries, owns one temporary folder per process,
 * judges argument strings before they run and puts global settings back afterwards. Start-up comes
 * first, because the checks against protocol and device names ask the loaded libraries for them.
 * The folder's path is shared state, empty until the folder is first needed; the exit handler and
 * the periodic trimming do nothing while it is. A failure to load, create the folder or write a
 * file aborts, so that a broken set-up cannot pass for a quiet run.
 */
#include "FuzzSupport.h"

#include "FFApi.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "MyUtils.h"

#include <algorithm>
#include <cctype>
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

// Lower case, without the quoting characters of the splitter and of filter
// texts, so that "t'c'p\\:" reads as "tcp:".
std::string Normalized(const std::string& Text)
{
  std::string N;
  N.reserve(Text.size());
  // The cast matters: tolower is undefined for negative values, which bytes from 0x80 up become
  // where char is signed.
  for (char C : Text)
    if (C != '\\' && C != '\'' && C != '"')
      N += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return N;
}

// One format can carry several names, as in "a,b". Each is stored normalized, to be comparable
// with normalized text; a null list adds nothing and empty pieces are dropped.
void AddNames(std::vector<std::string>& Names, const char* List)
{
  if (!List)
    return;
  std::string All = List;
  size_t Pos = 0;
  while (Pos <= All.size()) {
    // After the last comma find gives npos, which min turns into the end of the text. For "a,b"
    // Pos goes 0, 2, 4 and passes the size of 3, ending the loop.
    const size_t Comma = std::min(All.find(',', Pos), All.size());
    if (Comma > Pos)
      Names.push_back(Normalized(All.substr(Pos, Comma - Pos)));
    Pos = Comma + 1;
  }
}

// Every protocol of the loaded libraries, each as "name:" and "name,";
// except "data", whose URLs carry their bytes inline and reach nothing, and
// whose prefix "data:" every "-metadata:s:..." contains.
const std::vector<std::string>& ProtocolPrefixes()
{
  // Filled on the first call and then kept, so the libraries must be loaded before it.
  static const std::vector<std::string> Prefixes = [] {
    std::vector<std::string> P;
    // Inputs first, then outputs, each enumeration starting from a null Opaque. A protocol that
    // does both is listed twice, which a search does not mind.
    for (int Output = 0; Output <= 1; ++Output) {
      void* Opaque = nullptr;
      while (const char* Name = ff::avio_enum_protocols(&Opaque, Output)) {
        if (Normalized(Name) == "data")
          continue;
        P.push_back(Normalized(Name) + ":");
        // The comma form catches protocols that take options before their colon, as in
        // "subfile,,start,0,end,9,,:in".
        P.push_back(Normalized(Name) + ",");
      }
    }
    return P;
  }();
  return Prefixes;
}

// Devices of every direction and the filters that open sockets.
const std::vector<std::string>& DeviceNames()
{
  static const std::vector<std::string> Names = [] {
    std::vector<std::string> N = {"lavfi", "zmq", "azmq"};
    for (const AVInputFormat* F = nullptr; (F = ff::av_input_audio_device_next(F));)
      AddNames(N, F->name);
    for (const AVInputFormat* F = nullptr; (F = ff::av_input_video_device_next(F));)
      AddNames(N, F->name);
    for (const AVOutputFormat* F = nullptr; (F = ff::av_output_audio_device_next(F));)
      AddNames(N, F->name);
    for (const AVOutputFormat* F = nullptr; (F = ff::av_output_video_device_next(F));)
      AddNames(N, F->name);
    return N;
  }();
  return Names;
}

void RemoveScratchFolder()
{
  if (ScratchFolder.empty())
    return;
  // Errors go into a code because an exception leaving an exit handler would terminate the
  // process.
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
  // mkdtemp replaces the six X in place, so it needs a writable string that ends in them.
  if (!mkdtemp(Template.data())) {
    std::perror("fuzz: scratch folder");
    std::abort();
  }
  ScratchFolder = Template;
  // Exit handlers run in reverse order of registration, so this one runs before the already
  // constructed ScratchFolder is destroyed. An abort skips it and leaves the folder behind.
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
  // INT_MAX is the library's default limit; below, -1 and 0 return CPU flags and count to
  // detection. Each function pointer is tested because it may be null.
  if (ff::av_max_alloc)
    ff::av_max_alloc(INT_MAX);
  if (ff::av_force_cpu_flags)
    ff::av_force_cpu_flags(-1);
  if (ff::av_cpu_force_count)
    ff::av_cpu_force_count(0);
  // Scanning the folder is kept to every 1024th call. Files above 16 MiB are emptied, not deleted:
  // a deleted file that is still open would keep its disk space and go on growing unseen.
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
  // Plain substrings of the raw text, so "a..b" is caught too. A single "/" counts only where an
  // argument may begin: "-i /b" is caught, "a/b" is not.
  static const char* const Markers[] = {"/dev", "/proc", "/sys", "//", "..", "pipe:", "fd:", "file:", "~",
                                        " /", "\t/", "\"/"};
  for (const char* M : Markers)
    if (Text.find(M) != std::string::npos)
      return true;
  return !Text.empty() && Text[0] == '/';
}

bool FuzzTaskReachesOutside(const std::string& Text)
{
  if (FuzzReachesOutside(Text))
    return true;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '/')
      continue;
    const unsigned char Before = I ? static_cast<unsigned char>(Text[I - 1]) : ' ';
    // "sub/a" passes, "x=/a" does not. The "-" counts as a name character, which lets options of
    // the form "-/f" through.
    if (!std::isalnum(Before) && Before != '.' && Before != '_' && Before != '-')
      return true;
  }
  // The whole text is searched, not single arguments, so names nested in filter texts are found. A
  // file name that merely contains "lavfi" is skipped as well, at the cost of one input.
  const std::string N = Normalized(Text);
  for (const std::string& P : ProtocolPrefixes())
    if (N.find(P) != std::string::npos)
      return true;
  for (const std::string& D : DeviceNames())
    if (N.find(D) != std::string::npos)
      return true;
  for (const std::string& A : FuzzSplit(Text))
    if (A == "-")
      return true;
  return false;
}

// The catalogue options print fixed texts of up to megabytes (hundreds of
// milliseconds each) and "sources"/"sinks" talk to devices; the help option
// is kept for the topics that take a name, the only part of it that parses
// anything. The unit tests cover the rest of them.
bool FuzzShowsCatalogue(const std::vector<std::string>& Args)
{
  static const char* const Listings[] = {"version", "formats", "muxers",   "demuxers", "devices",     "codecs",
                                         "decoders", "encoders", "bsfs",   "protocols", "filters",    "pix_fmts",
                                         "layouts",  "sample_fmts", "dispositions", "colors", "sources", "sinks"};
  static const char* const Helps[] = {"h", "?", "help", "-help"};
  static const char* const NamedTopics[] = {"decoder", "encoder", "demuxer", "muxer", "protocol", "filter", "bsf"};
  auto In = [](const auto& Set, const std::string& Name) {
    for (const char* S : Set)
      if (Name == S)
        return true;
    return false;
  };
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A.size() < 2 || A[0] != '-')
      continue;
    // "-/formats" gives "formats" and "-codecs:v" gives "codecs"; "--help" keeps one dash, hence
    // "-help" among Helps. The size check above makes A[1] valid.
    std::string Name = A.substr(A[1] == '/' ? 2 : 1);
    Name.resize(std::min(Name.find(':'), Name.size()));
    if (In(Listings, Name))
      return true;
    if (!In(Helps, Name))
      continue;
    if (I + 1 == Args.size())
      return true;
    const std::string& Topic = Args[I + 1];
    const size_t Eq = Topic.find('=');
    // "-h decoder=h264" is kept: Eq is 7 and "decoder" is a named topic. "-h full" and "-h
    // decoder=" count as catalogues.
    if (Eq == std::string::npos || Eq + 1 == Topic.size() || !In(NamedTopics, Topic.substr(0, Eq)))
      return true;
  }
  return false;
}


std::vector<std::string> FuzzSplit(const std::string& Text)
{
  TArgvBlock Block;
  std::vector<std::string> Args;
  RunWithCommandLine(
      Text, Block,
      [](void* Owner, int ArgCount, char** Argv) {
        // The callback captures nothing, so the vector comes in through Owner. The arguments are
        // copied into strings, which stay valid after Block is gone.
        static_cast<std::vector<std::string>*>(Owner)->assign(Argv, Argv + ArgCount);
        return 0;
      },
      &Args);
  return Args;
}

void FuzzWriteFile(const std::string& File, const uint8_t* Data, size_t Size)
{
  std::FILE* F = std::fopen(File.c_str(), "wb");
  // An empty file is valid and skips fwrite. fclose is checked too, since it flushes buffered
  // bytes and may be the first to report a full disk.
  if (!F || (Size && std::fwrite(Data, 1, Size, F) != Size) || std::fclose(F) != 0) {
    std::perror(("fuzz: " + File).c_str());
    std::abort();
  }
}

void FuzzResetScratchFolder(const std::vector<std::pair<std::string, std::string>>& Files)
{
  const std::string& Folder = FuzzScratchFolder();
  std::error_code Ec;
  for (const auto& Entry : fs::directory_iterator(Folder, Ec))
    fs::remove_all(Entry.path(), Ec);
  // Joining with the folder's path makes this work before the folder is entered. No subfolders are
  // made, so a name containing one would abort.
  for (const auto& [Name, Bytes] : Files)
    FuzzWriteFile(Folder + "/" + Name, reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
}

void FuzzStartUp(uint16_t Set)
{
  // Quiet first, so that log lines from loading are dropped as well; the reset comes last because
  // it calls functions of the loaded libraries.
  FuzzQuietLog();
  FuzzLoadLibraries(Set);
  FuzzResetProcessState();
}

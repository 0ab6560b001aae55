/*
 * Runs the common command-line options against the loaded FFmpeg libraries. The fixture builds an
 * option table, and a test sends words through ParseArgs() or PrescanLogOptions(), or calls a
 * handler directly. The outcome is read from return codes, the library's log settings, report
 * files or the collected log records. Log settings, environment variables and the working
 * directory belong to the whole process, so several tests set them first or put them back.
 */
#include "FFApi.h"
#include "LogCollector.h"
#include "OptCommon.h"
#include "TempDir.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TOwner : TObject {
  std::string ClassName() const override { return "TZAVidivir"; }
};

// A plain function pointer cannot carry a capture, so OwnerHelp() leaves its result here. The
// value outlives a test; compare it right after the Parse() that set it.
std::string LastHelpTopic;
// Joins topic and parameter with a bar, so an absent parameter can be told from an empty one. The
// message it logs lets a test see that the owner's own output lands in the captured text.
void OwnerHelp(TObject*, const char* Topic, const char* Param)
{
  LastHelpTopic = std::string(Topic) + "|" + (Param ? Param : "<none>");
  ff::av_log(nullptr, AV_LOG_INFO, "owner help\n");
}

// Members are built in this order and destroyed in reverse: Capture refers to Log, and Cmd holds
// the address of Owner, so each must follow what it points to.
class CommonOptions : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    InitCommonOptions(Table);
    // The blank row ends the table. ParseArgs() and FindOption() get only a pointer to the first
    // row and no count, so without it they would run past the last option.
    Table.push_back(TCmdOption());
    Cmd.ShowHelp = OwnerHelp;
  }
  TLogCollector Log;
  TLogCapture Capture{Log};
  std::vector<TCmdOption> Table;
  TOwner Owner;
  TCmdContext Cmd{&Owner};

  // Takes the words by value because V needs writable pointers; the strings live until ParseArgs()
  // returns. The closing null is left out of the count. The result is 0 on success, AVERROR_EXIT
  // when an option such as -version ends the run, and another negative code for an error.
  int Parse(std::vector<std::string> Words)
  {
    std::vector<char*> V;
    for (auto& W : Words)
      V.push_back(W.data());
    V.push_back(nullptr);
    return ParseArgs(&Cmd, static_cast<int>(Words.size()), V.data(), Table.data(), nullptr);
  }
  std::string Last() { return Log.Texts().empty() ? "" : Log.Texts().back(); }
};

} // namespace

TEST_F(CommonOptions, TableHasTheCommonRows)
{
  EXPECT_EQ(Table.size(), static_cast<size_t>(CommonOptionCount + 1));
  EXPECT_STREQ(FindOption(Table.data(), "loglevel")->ArgName, "loglevel");
  EXPECT_TRUE(FindOption(Table.data(), "sinks")->Flags & OPT_EXIT);
}

// A leading sign edits the flags already set, while a first flag word without one starts them from
// zero: "repeat+verbose" also clears AV_LOG_PRINT_LEVEL. The word repeat works inversely, as the
// flag means skipping: "+repeat" clears AV_LOG_SKIP_REPEATED and "-repeat" sets it. A level alone
// leaves the flags as they were. The 4 is a bit no word here names, so it must survive.
TEST_F(CommonOptions, LogLevelWords)
{
  auto& Hub = LogWorker();
  struct Case {
    int StartFlags;
    const char* Arg;
    int Flags;
    // -1 marks an argument that names no level; the check then expects the AV_LOG_ERROR set before
    // the call.
    int Level;
  };
  const Case Cases[] = {
      {AV_LOG_SKIP_REPEATED | 4, "+repeat+level+info", AV_LOG_PRINT_LEVEL | 4, AV_LOG_INFO},
      {AV_LOG_SKIP_REPEATED, "warning", AV_LOG_SKIP_REPEATED, AV_LOG_WARNING},
      {AV_LOG_PRINT_LEVEL, "-repeat", AV_LOG_PRINT_LEVEL | AV_LOG_SKIP_REPEATED, -1},
      {AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL, "repeat+verbose", 0, AV_LOG_VERBOSE},
      {0, "level+48", AV_LOG_PRINT_LEVEL, AV_LOG_DEBUG},
  };
  for (const auto& C : Cases) {
    Hub.SetLogFlags(C.StartFlags);
    Hub.SetLogLevel(llError);
    EXPECT_EQ(OptLogLevel(&Cmd, "loglevel", C.Arg), 0) << C.Arg;
    EXPECT_EQ(ff::av_log_get_flags(), C.Flags) << C.Arg;
    EXPECT_EQ(ff::av_log_get_level(), C.Level < 0 ? AV_LOG_ERROR : C.Level) << C.Arg;
    EXPECT_EQ(Hub.LogFlags(), C.Flags) << C.Arg;
  }
  Hub.SetLogLevel(llInfo);
  EXPECT_EQ(OptLogLevel(&Cmd, "loglevel", "bogus"), AVERROR(EINVAL));
  const std::string Text = Last();
  EXPECT_NE(Text.find("Invalid loglevel \"bogus\". Possible levels are numbers or:"), std::string::npos) << Text;
  for (const char* Name : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"})
    EXPECT_NE(Text.find(std::string("\"") + Name + "\""), std::string::npos) << Name;
}

TEST_F(CommonOptions, PrescanAppliesTheLogLevelFirst)
{
  std::vector<std::string> Words = {"-i", "x", "-v", "debug", "-loglevel", "warning"};
  std::vector<char*> V;
  for (auto& W : Words)
    V.push_back(W.data());
  PrescanLogOptions(&Cmd, static_cast<int>(V.size()), V.data(), Table.data());
  EXPECT_EQ(ff::av_log_get_level(), AV_LOG_WARNING); // "loglevel" wins over "v"
}

// The argument vector has no program name: an option may stand in first place.
TEST_F(CommonOptions, PrescanSeesTheFirstWord)
{
  struct Case {
    std::vector<std::string> Words;
    int Level;
  };
  const Case Cases[] = {
      {{"-loglevel", "debug", "-i", "x"}, AV_LOG_DEBUG},
      {{"-v", "quiet", "-i", "x"}, AV_LOG_QUIET},
  };
  for (auto C : Cases) {
    LogWorker().SetLogLevel(llInfo);
    std::vector<char*> V;
    for (auto& W : C.Words)
      V.push_back(W.data());
    PrescanLogOptions(&Cmd, static_cast<int>(V.size()), V.data(), Table.data());
    EXPECT_EQ(ff::av_log_get_level(), C.Level) << C.Words[0];
  }
}

TEST_F(CommonOptions, PrescanOpensTheReportForTheFirstWord)
{
  TTempDir Dir;
  const fs::path Before = fs::current_path();
  fs::current_path(Dir.Path()); // the default report name is relative
  std::vector<std::string> Words = {"-report", "-i", "in.mp4"};
  std::vector<char*> V;
  for (auto& W : Words)
    V.push_back(W.data());
  PrescanLogOptions(&Cmd, static_cast<int>(V.size()), V.data(), Table.data());
  // Put back before any check, as later tests share the working directory.
  fs::current_path(Before);
  std::string Content;
  for (const auto& Entry : fs::directory_iterator(Dir.Path())) {
    std::ifstream In(Entry.path());
    Content += std::string((std::istreambuf_iterator<char>(In)), {});
  }
  EXPECT_NE(Content.find("Command line:\n-report -i in.mp4\n"), std::string::npos) << Content;
}

TEST_F(CommonOptions, VersionIsOneRawRecordWithTheLibraryLines)
{
  EXPECT_EQ(Parse({"-version"}), AVERROR_EXIT);
  ASSERT_FALSE(Log.Texts().empty());
  const std::string Text = Last();
  for (const char* Lib : {"libavutil", "libavcodec", "libavformat", "libavdevice", "libavfilter", "libswscale",
                          "libswresample"})
    EXPECT_NE(Text.find(std::string("\r\n  ") + Lib), std::string::npos) << Lib;
  // Ties the test to major version 61 of libavcodec and to the padding of the name column; a
  // library upgrade has to change it.
  EXPECT_NE(Text.find("libavcodec     61."), std::string::npos) << Text;
  EXPECT_EQ(Text.find("configuration:"), std::string::npos);
  EXPECT_EQ(Text.find('['), std::string::npos); // raw: no prefix or level
}

TEST_F(CommonOptions, HelpTopicsAreCaptured)
{
  EXPECT_EQ(Parse({"-h", "encoder=vp6"}), AVERROR_EXIT);
  EXPECT_NE(Last().find("Codec 'vp6' is known to FFmpeg, but no encoders for it are available."), std::string::npos)
      << Last();
  EXPECT_EQ(Parse({"-h", "filter=scale"}), AVERROR_EXIT);
  EXPECT_NE(Last().find("Filter scale"), std::string::npos) << Last();
  EXPECT_NE(Last().find("       #0: default (video)"), std::string::npos) << Last();
  EXPECT_EQ(Parse({"-h", "encoder=libx264"}), AVERROR_EXIT);
  EXPECT_NE(Last().find("Encoder libx264 ["), std::string::npos) << Last();
  EXPECT_NE(Last().find("    Supported pixel formats:"), std::string::npos) << Last();
  EXPECT_EQ(Parse({"-h", "demuxer=nosuch"}), AVERROR_EXIT);
  EXPECT_NE(Last().find("Unknown format 'nosuch'."), std::string::npos) << Last();
  EXPECT_EQ(Parse({"-h"}), AVERROR_EXIT);
  EXPECT_EQ(LastHelpTopic, "|<none>");
  EXPECT_EQ(Last(), "owner help");
  EXPECT_EQ(Parse({"-h", "long=x"}), AVERROR_EXIT);
  EXPECT_EQ(LastHelpTopic, "long|x");
  // Afterwards library messages reach the hub again.
  ff::av_log(nullptr, AV_LOG_ERROR, "after help\n");
  EXPECT_NE(Last().find("after help"), std::string::npos);
}

TEST_F(CommonOptions, HelpCaptureTakesOtherThreadsMessages)
{
  TWatchdog Dog(30s, "help capture");
  std::atomic<bool> Stop{false};
  // Nothing between here and join() may leave the test early: destroying a running std::thread
  // ends the process, and the thread refers to Stop. So no ASSERT macro may stand in between.
  std::thread Other([&] {
    while (!Stop)
      ff::av_log(nullptr, AV_LOG_ERROR, "from the other thread\n");
  });
  // A record of the other thread's alone proves nothing: keep asking until one
  // help text holds a message of the other thread's.
  auto Captured = [&] {
    for (const std::string& T : Log.Texts())
      if (T.find("Encoder libx264") != std::string::npos && T.find("from the other thread") != std::string::npos)
        return true;
    return false;
  };
  for (int I = 0; I < 200 && !Captured(); ++I)
    Parse({"-h", "encoder=libx264"});
  Stop = true;
  Other.join();
  EXPECT_TRUE(Captured());
}

TEST_F(CommonOptions, ListingsAreRawRecords)
{
  struct Case {
    const char* Option;
    const char* Expected;
  };
  // The fragments keep flag columns and padding, so a shifted column fails too. In "DEV.LS h264"
  // the letters stand for decoder, encoder, video, lossy and lossless, with a dot for not
  // intra-only.
  const Case Cases[] = {
      {"-encoders", "libx264"},     {"-decoders", "D h264                 H.264"}, {"-codecs", "DEV.LS h264"},
      {"-formats", "\r\n  E  mp4             MP4"},  {"-muxers", "\r\n  E  mp4"},  {"-demuxers", "\r\n D   mov,mp4"},
      {"-filters", " scale"},       {"-pix_fmts", "IO... yuv420p"}, {"-layouts", "stereo         FL+FR"},
      {"-sample_fmts", "fltp"},     {"-bsfs", "h264_mp4toannexb"}, {"-protocols", "  file"},
      {"-dispositions", "default"}, {"-colors", "#ff0000"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Parse({C.Option}), AVERROR_EXIT) << C.Option;
    EXPECT_NE(Last().find(C.Expected), std::string::npos) << C.Option << "\n" << Last().substr(0, 2000);
  }
}

TEST_F(CommonOptions, ReportFromTheEnvironment)
{
  TTempDir Dir;
  const std::string File = (Dir / "my report.log").string();
  // 32 is AV_LOG_INFO, so the later info message enters the report and the debug one, at 48, does
  // not. A colon separates the settings.
  setenv("FFREPORT", ("file=" + File + ":level=32").c_str(), 1);
  std::vector<std::string> Words = {"-i", "in file.mp4", "line\nbreak"};
  std::vector<char*> V;
  for (auto& W : Words)
    V.push_back(W.data());
  PrescanLogOptions(&Cmd, static_cast<int>(V.size()), V.data(), Table.data());
  unsetenv("FFREPORT");
  ff::av_log(nullptr, AV_LOG_INFO, "into the report\n");
  ff::av_log(nullptr, AV_LOG_DEBUG, "too detailed\n");
  // Nothing here closes the report first, so its lines must already have been flushed to the file.
  std::ifstream In(File);
  const std::string Content((std::istreambuf_iterator<char>(In)), {});
  EXPECT_NE(Content.find("Report written to \"" + File + "\""), std::string::npos) << Content;
  EXPECT_NE(Content.find("Log level: 32"), std::string::npos);
  EXPECT_NE(Content.find("Command line:\n-i \"in file.mp4\" \"line\\x0abreak\"\n"), std::string::npos) << Content;
  EXPECT_NE(Content.find("into the report"), std::string::npos);
  EXPECT_EQ(Content.find("too detailed"), std::string::npos);
  EXPECT_TRUE(Log.Contains("into the report")); // the hub keeps library messages too
}

TEST_F(CommonOptions, ReportWithABadLevelIsSkipped)
{
  TTempDir Dir;
  setenv("FFREPORT", ("file=" + (Dir / "r.log").string() + ":level=loud").c_str(), 1);
  std::vector<char*> V;
  PrescanLogOptions(&Cmd, 0, V.data(), Table.data());
  unsetenv("FFREPORT");
  EXPECT_TRUE(Log.Contains("Invalid report file level"));
  EXPECT_FALSE(fs::exists(Dir / "r.log"));
}

// Plain words pass unchanged. Others go into double quotes, with a backslash before a quote,
// dollar, backslash or backquote and \xNN for control and non-ASCII bytes, so a letter of two
// UTF-8 bytes becomes \xc3\xa9.
TEST(DumpArgument, QuotesWhatAShellWouldSplit)
{
  struct Case {
    const char* Arg;
    const char* Dumped;
  };
  const Case Cases[] = {
      {"-c:v", "-c:v"},
      {"out.mp4", "out.mp4"},
      {"my file.mp4", "\"my file.mp4\""},
      {"a\"b$c\\d`e", "\"a\\\"b\\$c\\\\d\\`e\""},
      {"line\nbreak", "\"line\\x0abreak\""},
      {"caf\xC3\xA9", "\"caf\\xc3\\xa9\""},
  };
  for (const auto& C : Cases) {
    char Buf[256] = {};
    // The size leaves out the last byte of the zeroed buffer, so Buf ends in a null however much
    // is written; fclose() flushes the text into it before the comparison.
    std::FILE* F = fmemopen(Buf, sizeof Buf - 1, "w");
    DumpArgument(F, C.Arg);
    std::fclose(F);
    EXPECT_STREQ(Buf, C.Dumped) << C.Arg;
  }
}

TEST_F(CommonOptions, TuningOptions)
{
  EXPECT_EQ(Parse({"-max_alloc", "12x"}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid max_alloc \"12x\"."));
  EXPECT_EQ(Parse({"-cpuflags", "nonsense+"}), AVERROR(EINVAL));
  EXPECT_EQ(Parse({"-cpucount", "2"}), 0);
  // A count below 1 lifts the forced count of 2, so detection works again for later tests.
  EXPECT_EQ(Parse({"-cpucount", "-1"}), 0);
  EXPECT_LT(Parse({"-cpucount", "lots"}), 0);
}

/*
 * Drives the process-wide log hub from both of its entrances, the engine's Log calls and the
 * library callback, and checks what reaches the OnLog handler and the log file. Records are
 * filtered by level, joined into lines, folded when repeated and given prefixes before delivery.
 * The fixture makes delivery synchronous, so a test can read its collector as soon as a call
 * returns; tests that switch this off wait for the log thread or pump the main thread. The last
 * tests cover replacing a handler during a call and shutting down while the log thread waits.
 */
#include "FFApi.h"
#include "FFLog.h"
#include "FFLogWorker.h"
#include "MyUtils.h"
#include "LogCollector.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdarg>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A library call as av_log makes it.
void LibLog(void* Context, int Level, const char* Fmt, ...) __attribute__((format(printf, 3, 4)));
// Hands its arguments on as a va_list straight to the hub's callback, so these tests need no
// loaded libavutil.
void LibLog(void* Context, int Level, const char* Fmt, ...)
{
  va_list Args;
  va_start(Args, Fmt);
  TFFLogWorker::LibraryLogCallback(Context, Level, Fmt, Args);
  va_end(Args);
}

// Class must stay the first member, because a log context is read as a pointer to its AVClass
// pointer. Parent is found through the offset given in FakeClass.
struct TFakeContext {
  const AVClass* Class;
  void* Parent;
};

const char* FakeItemName(void*) { return "demuxer"; }

// Has neither an item_name function nor a parent offset, so its prefix falls back to class_name
// and the chain of parents ends here.
const AVClass FakeParentClass = [] {
  AVClass C{};
  C.class_name = "AVFormatContext";
  return C;
}();

// item_name wins over class_name: lines from this class say "demuxer", not "AVCodecContext".
const AVClass FakeClass = [] {
  AVClass C{};
  C.class_name = "AVCodecContext";
  C.item_name = FakeItemName;
  C.parent_log_context_offset = offsetof(TFakeContext, Parent);
  return C;
}();

class TSender : public TComponent {
public:
  std::string ClassName() const override { return "TZAVidivir"; }
};

class TPlainSender : public TObject {
public:
  std::string ClassName() const override { return "TTask"; }
};

// Linux lists one folder per thread under /proc/self/task, and its comm file holds the thread's
// name. The kernel cuts names to 15 characters, which this one fits.
bool LogThreadRunning()
{
  for (auto& E : fs::directory_iterator("/proc/self/task")) {
    std::ifstream Comm(E.path() / "comm");
    std::string Name;
    std::getline(Comm, Name);
    if (Name == "TWLogThread")
      return true;
  }
  return false;
}

// Matches Line against Pattern, where '9' stands for a decimal digit and 'X'
// for an upper-case hexadecimal digit.
bool MatchesPattern(const std::string& Line, const std::string& Pattern)
{
  // Equal length comes first, so the loop can index both strings and extra text at the end of a
  // line is a mismatch.
  if (Line.size() != Pattern.size())
    return false;
  for (size_t I = 0; I < Line.size(); ++I) {
    const char C = Line[I];
    // The cast matters for bytes above 127: isdigit is undefined for a negative char.
    const bool Ok = Pattern[I] == '9'   ? std::isdigit(static_cast<unsigned char>(C))
                    : Pattern[I] == 'X' ? std::isdigit(static_cast<unsigned char>(C)) || (C >= 'A' && C <= 'F')
                                        : C == Pattern[I];
    if (!Ok)
      return false;
  }
  return true;
}

// Resets the hub for each test: synchronous, undecorated lines to a collector.
class LogWorkerTest : public ::testing::Test {
protected:
  TFFLogWorker& Hub = LogWorker();
  TLogCollector Lines;

  // The hub is one object for the whole process, so every setting the tests touch is put back here
  // instead of relying on a fresh hub.
  void SetUp() override
  {
    Hub.SetActive(true);
    Hub.SetLogToFile(false);
    Hub.SetLogFile("");
    Hub.SetLogLevel(llInfo);
    Hub.SetLogFlags(AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL);
    Hub.SetLogWithTime(false);
    Hub.SetLogWithThreadID(false);
    // Delivery happens inside the logging call, which is why most tests can check Lines without
    // waiting.
    Hub.SetSynchronous(true);
    Hub.SetTriggerEventInMainThread(false);
    Hub.SetOnLog(Lines.Handler());
  }
  void TearDown() override
  {
    // The flush comes while the handler is still set, so a held repeat goes to this test's
    // collector and not to a later one. The handler must then go before Lines is destroyed with
    // the fixture.
    Hub.FlushRepeated();
    Hub.SetOnLog(nullptr);
    Hub.SetLogToFile(false);
    Hub.SetLogFile("");
    SetMessageBoxHook(nullptr);
  }
};

} // namespace

TEST(LogLevels, MapToLibraryLevels)
{
  const std::pair<TLogLevel, int> Table[] = {{llQuiet, -8},  {llPanic, 0},    {llFatal, 8},
                                             {llError, 16},  {llWarning, 24}, {llInfo, 32},
                                             {llVerbose, 40}, {llDebug, 48},  {llTrace, 56}};
  for (auto [Level, AV] : Table) {
    EXPECT_EQ(LogLevelToAVLevel(Level), AV);
    EXPECT_EQ(AVLevelToLogLevel(AV), Level);
  }
  EXPECT_EQ(AVLevelToLogLevel(-100), llQuiet);
  // Values between two levels take the lower one: 39 becomes 32, info, and 7 becomes 0, panic. The
  // exception is -1, which counts as panic and not as quiet. Values beyond either end are clamped.
  EXPECT_EQ(AVLevelToLogLevel(-1), llPanic);
  EXPECT_EQ(AVLevelToLogLevel(7), llPanic);
  EXPECT_EQ(AVLevelToLogLevel(39), llInfo);
  EXPECT_EQ(AVLevelToLogLevel(1000), llTrace);
  EXPECT_STREQ(LogLevelName(llWarning), "Warning");
}

TEST_F(LogWorkerTest, SecondHubIsRefused)
{
  try {
    TFFLogWorker Second;
    FAIL() << "a second hub was created";
  } catch (const std::logic_error& E) {
    EXPECT_STREQ(E.what(), "Allow creating only one instance of TFFLogWorker.");
  }
  EXPECT_EQ(TFFLogWorker::InstanceIfExists(), &Hub);
}

TEST_F(LogWorkerTest, PartialLibraryLinesJoinPerThread)
{
  Hub.SetLogWithTime(true);
  TFakeContext Ctx{&FakeClass, nullptr};
  LibLog(&Ctx, AV_LOG_INFO, "a");
  std::this_thread::sleep_for(20ms); // the time is the first call's
  // Step forces the interleaving: "a", then "other " on the second thread, then "b" and "c" with
  // the line feed, and only then "thread". With one shared buffer the pieces would mix; kept per
  // thread, they give "abc" first and "other thread" second.
  std::atomic<int> Step{0};
  std::thread Other([&] {
    LibLog(&Ctx, AV_LOG_INFO, "other ");
    Step = 1;
    while (Step != 2)
      std::this_thread::yield();
    LibLog(&Ctx, AV_LOG_INFO, "thread\n");
  });
  while (Step != 1)
    std::this_thread::yield();
  LibLog(&Ctx, AV_LOG_INFO, "%s", "b");
  LibLog(&Ctx, AV_LOG_INFO, "%c\n", 'c');
  Step = 2;
  Other.join();
  auto Got = Lines.WaitFor(2);
  ASSERT_EQ(Got.size(), 2u);
  std::ostringstream Prefix;
  Prefix << "[demuxer @ " << static_cast<void*>(&Ctx) << "] [Info] ";
  EXPECT_TRUE(Got[0].Msg.ends_with(Prefix.str() + "abc")) << Got[0].Msg;
  EXPECT_TRUE(Got[1].Msg.ends_with("other thread")) << Got[1].Msg;
  EXPECT_EQ(Got[0].Sender, &Hub);
  EXPECT_EQ(Got[0].Level, llInfo);
}

TEST_F(LogWorkerTest, TextAfterTheLastLineFeedWaits)
{
  LibLog(nullptr, AV_LOG_INFO, "x\ny");
  EXPECT_EQ(Lines.Texts(), std::vector<std::string>{"[Info] x"});
  LibLog(nullptr, AV_LOG_INFO, "z\n");
  EXPECT_EQ(Lines.Texts(), (std::vector<std::string>{"[Info] x", "[Info] yz"}));
  // One call makes one record up to its last line feed, so two lines sent together stay together.
  LibLog(nullptr, AV_LOG_INFO, "p\nq\n");
  EXPECT_EQ(Lines.Texts().back(), "[Info] p\r\nq"); // inner breaks become CR LF
}

TEST_F(LogWorkerTest, RepeatedLinesFold)
{
  Hub.SetLogWithLevel(false);
  // The first "same" goes out at once and the other four are only counted. The next different line
  // releases them as one line, ahead of itself.
  for (int I = 0; I < 5; ++I)
    LibLog(nullptr, AV_LOG_INFO, "same\n");
  EXPECT_EQ(Lines.Texts(), std::vector<std::string>{"same"});
  LibLog(nullptr, AV_LOG_INFO, "different\n");
  EXPECT_EQ(Lines.Texts(), (std::vector<std::string>{"same", "same (repeated 4 times)", "different"}));

  // A single held repeat is delivered as a plain line, without a count.
  LibLog(nullptr, AV_LOG_INFO, "twice\n");
  LibLog(nullptr, AV_LOG_INFO, "twice\n");
  LibLog(nullptr, AV_LOG_INFO, "end\n");
  auto T = Lines.Texts();
  EXPECT_EQ(std::vector<std::string>(T.end() - 3, T.end()), (std::vector<std::string>{"twice", "twice", "end"}));

  // Without the skip flag nothing folds.
  Hub.SetLogFlags(0);
  LibLog(nullptr, AV_LOG_INFO, "end\n");
  EXPECT_EQ(Lines.Texts().back(), "end");
}

TEST_F(LogWorkerTest, FlushRepeatedDeliversTheHeldLine)
{
  Hub.SetLogWithLevel(false);
  // The first of the four goes out and three are held. A flush names one less than the held count,
  // so the suffix says 2, where a different line would have said 3.
  for (int I = 0; I < 4; ++I)
    LibLog(nullptr, AV_LOG_INFO, "held\n");
  Hub.FlushRepeated();
  EXPECT_EQ(Lines.Texts(), (std::vector<std::string>{"held", "held (repeated 2 times)"}));
  Hub.FlushRepeated(); // cleared: nothing more
  EXPECT_EQ(Lines.Texts().size(), 2u);
}

TEST_F(LogWorkerTest, LevelFiltersAllButRawRecords)
{
  Hub.SetLogLevel(llError);
  EXPECT_EQ(Hub.LogLevel(), llError);
  EXPECT_EQ(Hub.Level(), AV_LOG_ERROR);
  // A warning, 24, lies above the error limit of 16 and is dropped from either entrance. LogRaw
  // skips the filter and also gets no level prefix.
  Hub.Log(nullptr, llWarning, "engine warning");
  LibLog(nullptr, AV_LOG_WARNING, "library warning\n");
  Hub.LogRaw("banner");
  Hub.Log(nullptr, llError, "engine error");
  EXPECT_EQ(Lines.Texts(), (std::vector<std::string>{"banner", "[Error] engine error"}));
}

TEST_F(LogWorkerTest, MutedHubQueuesNothingAndStartsNoThread)
{
  // Only asynchronous delivery needs the log thread, so the test would prove nothing in
  // synchronous mode.
  Hub.SetSynchronous(false);
  ASSERT_FALSE(LogThreadRunning());
  Hub.SetActive(false);
  EXPECT_TRUE(Hub.Muted());
  Hub.Log(nullptr, llError, "dropped");
  LibLog(nullptr, AV_LOG_ERROR, "dropped\n");
  Hub.SetActive(true);
  Hub.SetOnLog(nullptr); // no handler and no file: muted as well
  EXPECT_TRUE(Hub.Muted());
  Hub.LogRaw("dropped");
  EXPECT_FALSE(LogThreadRunning());
  Hub.SetOnLog(Lines.Handler());
  EXPECT_FALSE(Hub.Muted());
  Hub.Log(nullptr, llError, "kept");
  // This record is the first to be queued and it starts the thread, so the test has to wait for
  // the delivery.
  auto Got = Lines.WaitFor(1);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Msg, "[Error] kept");
  EXPECT_TRUE(LogThreadRunning());
}

TEST_F(LogWorkerTest, ControlCharactersBecomeQuestionMarks)
{
  Hub.SetLogWithLevel(false);
  // The blank after each hexadecimal escape is needed: without it the "e" of "esc" would be read
  // as another digit. Tab is the control character that passes unchanged.
  LibLog(nullptr, AV_LOG_INFO, "bell\x07 esc\x1b tab\t ok\n");
  EXPECT_EQ(Lines.Texts(), std::vector<std::string>{"bell? esc? tab\t ok"});
}

TEST_F(LogWorkerTest, LongLibraryMessagesGrowThenCut)
{
  Hub.SetLogWithLevel(false);
  const std::string Mid(5000, 'm');
  LibLog(nullptr, AV_LOG_INFO, "%s\n", Mid.c_str());
  const std::string Huge(20000, 'h');
  LibLog(nullptr, AV_LOG_INFO, "%s", Huge.c_str());
  LibLog(nullptr, AV_LOG_INFO, "\n"); // the line still ends once it was cut
  // The line feed lies behind the cut at 10239 characters, yet it still ends the line, and "next"
  // starts a new one instead of being lost with the cut text.
  LibLog(nullptr, AV_LOG_INFO, "%s\nnext", Huge.c_str());
  LibLog(nullptr, AV_LOG_INFO, "\n");
  auto T = Lines.Texts();
  ASSERT_EQ(T.size(), 4u);
  EXPECT_EQ(T[0], Mid);
  EXPECT_EQ(T[1], std::string(10239, 'h'));
  EXPECT_EQ(T[2], std::string(10239, 'h'));
  EXPECT_EQ(T[3], "next");
}

TEST_F(LogWorkerTest, PrefixesNameTheSource)
{
  TSender Component;
  Component.SetName("Decoder1");
  TPlainSender Plain;
  Hub.Log(&Component, llInfo, "c");
  Hub.Log(&Plain, llInfo, "p");

  TFakeContext Parent{&FakeParentClass, nullptr};
  TFakeContext Child{&FakeClass, &Parent};
  LibLog(&Child, AV_LOG_INFO, "lib\n");

  TEngineLogContext Engine{GetEngineLogClass(), &Component};
  LibLog(&Engine, AV_LOG_INFO, "engine\n");
  // An engine context without a sender is marked [NULL], whereas Hub.Log with a null sender writes
  // no source prefix at all.
  TEngineLogContext Orphan{GetEngineLogClass(), nullptr};
  LibLog(&Orphan, AV_LOG_INFO, "orphan\n");

  auto Got = Lines.WaitFor(5);
  ASSERT_EQ(Got.size(), 5u);
  EXPECT_EQ(Got[0].Msg, "[TZAVidivir.Decoder1] [Info] c");
  EXPECT_EQ(Got[0].Sender, &Component);
  EXPECT_EQ(Got[1].Msg, "[TTask] [Info] p");
  std::ostringstream Lib;
  // The parent comes before the child, each with its own address.
  Lib << "[AVFormatContext @ " << static_cast<void*>(&Parent) << "] [demuxer @ " << static_cast<void*>(&Child)
      << "] [Info] lib";
  EXPECT_EQ(Got[2].Msg, Lib.str());
  EXPECT_EQ(Got[3].Msg, "[TZAVidivir.Decoder1] [Info] engine");
  EXPECT_EQ(Got[4].Msg, "[NULL] [Info] orphan");
}

TEST_F(LogWorkerTest, FileLinesCarryTimeThreadPrefixLevelAndCrLf)
{
  // The process id keeps test processes that run side by side out of each other's file.
  const fs::path File = fs::temp_directory_path() / ("twlog-" + std::to_string(getpid()) + ".log");
  fs::remove(File);
  Hub.SetLogWithTime(true);
  Hub.SetLogWithThreadID(true);
  Hub.SetLogFile(File.string());
  Hub.SetLogToFile(true);
  TSender Component;
  Component.SetName("Cut");
  Hub.Log(&Component, llWarning, "on main");
  // Joined at once, so this line is in the file before the raw one. The missing star in its
  // pattern marks a thread other than the main one.
  std::thread([&] { Hub.Log(nullptr, llError, "on worker"); }).join();
  Hub.LogRaw("raw text");
  for (int I = 0; I < 3; ++I)
    LibLog(nullptr, AV_LOG_INFO, "again\n");
  Hub.FlushRepeated();
  Hub.SetLogToFile(false);

  std::ifstream In(File, std::ios::binary);
  const std::string Content((std::istreambuf_iterator<char>(In)), {});
  fs::remove(File);
  // With a held count of 2, the flush delivers count 1: no suffix.
  const std::vector<std::string> Expected = {
      "99:99:99.999 [XXXXXXXX]* [TZAVidivir.Cut] [Warning] on main",
      "99:99:99.999 [XXXXXXXX] [Error] on worker",
      "raw text",
      "99:99:99.999 [XXXXXXXX]* [Info] again",
      // With a held count of 2 the flush delivers count 1: no suffix.
      "99:99:99.999 [XXXXXXXX]* [Info] again",
  };
  std::vector<std::string> Got;
  // Splits at CR LF only, so a bare line feed would stay inside a piece and fail its pattern. The
  // loop drops text after the last break, which is why the end of Content is checked separately.
  for (size_t Pos = 0, End; (End = Content.find("\r\n", Pos)) != std::string::npos; Pos = End + 2)
    Got.push_back(Content.substr(Pos, End - Pos));
  ASSERT_EQ(Got.size(), Expected.size()) << Content;
  EXPECT_TRUE(Content.ends_with("\r\n"));
  for (size_t I = 0; I < Got.size(); ++I)
    EXPECT_TRUE(MatchesPattern(Got[I], Expected[I])) << Got[I];
  // The text needs 11 characters and the closing zero: eight hexadecimal digits, two brackets and
  // the star.
  char MainId[16];
  std::snprintf(MainId, sizeof MainId, "[%.8X]*", MainThreadID());
  EXPECT_NE(Content.find(MainId), std::string::npos);
}

TEST_F(LogWorkerTest, ChangingTheFileReopensAtTheNextLine)
{
  const fs::path A = fs::temp_directory_path() / ("twlog-a-" + std::to_string(getpid()));
  const fs::path B = fs::temp_directory_path() / ("twlog-b-" + std::to_string(getpid()));
  fs::remove(A);
  {
    std::ofstream(B, std::ios::binary) << "old\r\n"; // an existing file is appended to
  }
  Hub.SetLogWithLevel(false);
  Hub.SetLogFile(A.string());
  Hub.SetLogToFile(true);
  Hub.Log(nullptr, llInfo, "first");
  // The name changes while file logging is on. The line before it must stay in the first file and
  // the line after it must go to the second.
  Hub.SetLogFile(B.string());
  Hub.Log(nullptr, llInfo, "second");
  Hub.SetLogToFile(false);
  auto Read = [](const fs::path& P) {
    std::ifstream In(P, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), {});
  };
  EXPECT_EQ(Read(A), "first\r\n");
  EXPECT_EQ(Read(B), "old\r\nsecond\r\n");
  fs::remove(A);
  fs::remove(B);
}

TEST_F(LogWorkerTest, UnopenableFileSwitchesFileLoggingOffOnce)
{
  std::vector<std::pair<std::string, std::string>> Boxes;
  // The hook takes the place of a real message box, which would otherwise hold up the test.
  SetMessageBoxHook([&](const std::string& Caption, const std::string& Text) { Boxes.emplace_back(Caption, Text); });
  Hub.SetLogWithLevel(false);
  Hub.SetLogFile("/nonexistent-folder/sub/Cut.log");
  Hub.SetLogToFile(true);
  Hub.Log(nullptr, llInfo, "one");
  // The first line has already switched file logging off, so this one doesn't try the file again
  // and raises no second box.
  Hub.Log(nullptr, llInfo, "two");
  EXPECT_FALSE(Hub.LogToFile());
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].first, "Information");
  EXPECT_NE(Boxes[0].second.find("/nonexistent-folder/sub/Cut.log"), std::string::npos);
  EXPECT_EQ(Lines.Texts(), (std::vector<std::string>{"one", "two"})); // OnLog goes on
}

TEST_F(LogWorkerTest, FailingHandlerIsReportedAndLoggingGoesOn)
{
  std::vector<std::string> Boxes;
  SetMessageBoxHook([&](const std::string&, const std::string& Text) { Boxes.push_back(Text); });
  int Calls = 0;
  // Throws on the first call only. The hub must catch this, show the text through the message box
  // hook and still call the same handler for the next record.
  Hub.SetOnLog([&](TObject*, uint32_t, TLogLevel, const std::string&) {
    if (++Calls == 1)
      throw std::runtime_error("handler failed");
  });
  Hub.Log(nullptr, llInfo, "a");
  Hub.Log(nullptr, llInfo, "b");
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Boxes, std::vector<std::string>{"handler failed"});
}

TEST_F(LogWorkerTest, QueuedRecordsReachTheMainThreadInOrder)
{
  TWatchdog Dog(30s, "queued delivery");
  Hub.SetSynchronous(false);
  Hub.SetTriggerEventInMainThread(true);
  Hub.SetLogWithLevel(false);
  std::thread Worker([&] {
    for (int I = 0; I < 200; ++I)
      Hub.Log(nullptr, llInfo, "line " + std::to_string(I));
  });
  std::vector<TCollectedLine> Got;
  // The records are delivered by the main thread itself, so it has to pump. The wait inside uses a
  // zero timeout, because blocking there would hold up the very delivery it waits for.
  WaitWithPumping([&] {
    Got = Lines.WaitFor(200, 0ms);
    return Got.size() >= 200;
  });
  Worker.join();
  ASSERT_EQ(Got.size(), 200u);
  for (int I = 0; I < 200; ++I) {
    EXPECT_EQ(Got[I].Msg, "line " + std::to_string(I));
    EXPECT_EQ(Got[I].DeliveredOn, MainThreadID());
  }
}

TEST_F(LogWorkerTest, AsyncVariantQueuesOnlyForItsCall)
{
  // A stand-in for the library's av_log, so the engine's text goes through
  // the callback as it would with libavutil loaded.
  ff::av_log = &LibLog;
  Hub.SetLogWithLevel(false);
  TEngineLogContext Engine{GetEngineLogClass(), nullptr};
  AVLogFmt(&Engine, AV_LOG_INFO, "sync %d%%\n", 50);
  ASSERT_EQ(Lines.Texts().size(), 1u);
  EXPECT_EQ(Lines.Texts()[0], "[NULL] sync 50%"); // the text is never a format
  // The thread that delivers a line tells the two modes apart: synchronous lines arrive on the
  // caller, the queued one on another thread.
  const uint32_t Caller = CurrentThreadID();
  AVLogTextAsync(&Engine, AV_LOG_INFO, "queued\n");
  AVLogText(&Engine, AV_LOG_INFO, "sync again\n");
  auto Got = Lines.WaitFor(3);
  ff::av_log = nullptr;
  ASSERT_EQ(Got.size(), 3u);
  // The queued line may arrive before or after the synchronous one that follows it, so lines are
  // told apart by their text and not by position.
  for (auto& Line : Got) {
    if (Line.Msg == "[NULL] queued")
      EXPECT_NE(Line.DeliveredOn, Caller);
    else
      EXPECT_EQ(Line.DeliveredOn, Caller) << Line.Msg;
  }
  EXPECT_TRUE(Hub.Synchronous());
}

TEST_F(LogWorkerTest, ReplacingTheHandlerWaitsForACallInProgress)
{
  TWatchdog Dog(30s, "handler replacement");
  Hub.SetSynchronous(false); // delivered on the log thread
  std::atomic<bool> InHandler{false};
  std::atomic<int> Calls{0};
  Hub.SetOnLog([&](TObject*, uint32_t, TLogLevel, const std::string&) {
    InHandler = true;
    std::this_thread::sleep_for(200ms);
    ++Calls;
    InHandler = false;
  });
  Hub.Log(nullptr, llInfo, "slow");
  // Makes sure the handler is in the middle of its 200 ms sleep when it is replaced. If SetOnLog
  // didn't wait, InHandler would still be true afterwards and Calls would be 0.
  while (!InHandler)
    std::this_thread::yield();
  Hub.SetOnLog(nullptr); // the handler's owner may go once this returns
  EXPECT_FALSE(InHandler);
  EXPECT_EQ(Calls, 1);
  Hub.Log(nullptr, llInfo, "dropped");
  // Gives a wrongly queued record time to show up before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Calls, 1);
}

// A handler delivered off the main thread may wait for the main thread; taking
// it back on the main thread meanwhile must let that call finish.
TEST_F(LogWorkerTest, TakingBackAHandlerThatWaitsForTheMainThread)
{
  TWatchdog Dog(30s, "handler waiting for the main thread");
  enum TWay { ByReplacing, ByOwner, ByLoggerGoing };
  for (TWay Way : {ByReplacing, ByOwner, ByLoggerGoing}) {
    Hub.SetSynchronous(false); // delivered on the log thread
    Hub.SetTriggerEventInMainThread(false);
    std::atomic<bool> Entered{false}, RanOnMain{false}, Left{false};
    TLogEvent Handler = [&](TObject*, uint32_t, TLogLevel, const std::string&) {
      Entered = true;
      // Blocks the log thread until the main thread runs the closure. The main thread only yields
      // while it waits for Entered, so the closure gets its turn inside the call that takes the
      // handler back; if that call waited without serving it, both threads would be stuck until
      // the watchdog steps in.
      RunInMainThread([&] { RanOnMain = true; });
      Left = true;
    };
    // Only the address serves as the owner's identity; the value is never read.
    const int OwnerTag = 0;
    // Optional, so that the third way can destroy the logger at a chosen moment while its handler
    // is still running.
    std::optional<TFFLogger> Logger;
    if (Way == ByLoggerGoing) {
      Logger.emplace();
      Logger->SetOnLog(Handler);
    } else {
      Hub.SetOnLog(Handler, &OwnerTag);
    }
    Hub.Log(nullptr, llInfo, "waits for the main thread");
    while (!Entered)
      std::this_thread::yield();
    switch (Way) {
    case ByReplacing:
      Hub.SetOnLog(nullptr);
      break;
    case ByOwner:
      Hub.ClearOnLogOf(&OwnerTag);
      break;
    case ByLoggerGoing:
      Logger.reset();
      break;
    }
    // The call in progress has ended; the handler runs nowhere any more.
    EXPECT_TRUE(RanOnMain) << Way;
    EXPECT_TRUE(Left) << Way;
    EXPECT_FALSE(Hub.OnLog()) << Way;
  }
}

TEST(LogWorkerShutdown, TerminationReleasesALogThreadWaitingOnTheMainThread)
{
  TWatchdog Dog(30s, "shutdown");
  auto& Hub = LogWorker();
  TLogCollector Lines;
  Hub.SetSynchronous(false);
  Hub.SetTriggerEventInMainThread(true);
  Hub.SetOnLog(Lines.Handler());
  Hub.Log(nullptr, llError, "never delivered: the main thread does not pump");
  // Lets the log thread take up the record and reach its wait for the main thread.
  std::this_thread::sleep_for(50ms);
  SetApplicationTerminating();
  // The log thread no longer blocks on the main thread; the hub's destructor
  // at exit can join it.
  Hub.Log(nullptr, llError, "after");
  std::this_thread::sleep_for(50ms);
  // Neither the record that was waiting nor the one logged after termination reaches the handler.
  EXPECT_TRUE(Lines.Texts().empty());
}

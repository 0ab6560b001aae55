/*
 * Tests the command line splitter and its quoting inverse, then the ways other threads hand work
 * to the main thread, then the locks. Workers reach the main thread by RunInMainThread, by posts
 * that return at once, or by sends that wait for the handler. Waiting calls finish only while the
 * main thread pumps, so these tests pump first and join the worker afterwards; the exceptions free
 * the worker by termination or by closing a gate. Variables shared with a running worker are
 * atomic, or are read after the join.
 */
#include "MyUtils.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs the splitter through RunWithCommandLine and copies the arguments into strings, so the
// result does not depend on Block, which ends with this function.
std::vector<std::string> Split(const std::string& Text, int* ArgcOut = nullptr)
{
  TArgvBlock Block;
  std::vector<std::string> Args;
  RunWithCommandLine(
      Text, Block,
      [&](void*, int Argc, char** Argv) {
        for (int I = 0; I < Argc; ++I)
          Args.emplace_back(Argv[I]);
        // Like main's argv, the array must have a null entry behind the last argument.
        EXPECT_EQ(Argv[Argc], nullptr);
        return Argc;
      },
      nullptr);
  // Read from the block after the run, so it checks the stored count separately from the one
  // handed to the callback.
  if (ArgcOut)
    *ArgcOut = Block.Argc();
  return Args;
}

} // namespace

TEST(BuildArgv, SplitsLikeTheCRuntime)
{
  struct Case {
    const char* Text;
    std::vector<std::string> Args;
  };
  // Backslashes count only before a quote: three and a quote give one backslash and a literal
  // quote, while two and a quote give one backslash and switch quoting. In "a""b c" the doubled
  // quote yields one quote character and also ends the quoting, so the blank after b separates the
  // arguments.
  const Case Cases[] = {
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"(a\\\"b)", {R"(a\"b)"}},               // odd run: literal quote
      {R"(a\\"b c")", {R"(a\b c)"}},              // even run: quote mode
      {R"("a""b c")", {R"(a"b)", "c"}},           // "" inside quotes
      {R"(a\b\\c)", {R"(a\b\\c)"}},               // backslashes alone stay
      {"  a\tb  ", {"a", "b"}},                   // blanks and tabs
      {R"("")", {""}},                            // an empty argument
      {R"(-i "/tmp/my film.mp4" -c copy)", {"-i", "/tmp/my film.mp4", "-c", "copy"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Split(C.Text), C.Args) << "text: " << C.Text;
}

TEST(BuildArgv, CountsTheNullEntryAndEveryByte)
{
  size_t Chars = 0, Args = 0;
  // With null targets the call only measures, so a caller can allocate before filling. The
  // argument count includes the closing null entry, which is why empty text gives 1.
  BuildArgv("", nullptr, nullptr, Chars, Args);
  EXPECT_EQ(Args, 1u);
  EXPECT_EQ(Chars, 0u);
  BuildArgv("ab  c ", nullptr, nullptr, Chars, Args);
  EXPECT_EQ(Args, 3u);
  EXPECT_EQ(Chars, 5u); // "ab\0c\0"
  // Starts at -1 to show that the count is really written. Block.Argc() leaves out the null entry,
  // so it is 0 here.
  int Argc = -1;
  EXPECT_TRUE(Split("", &Argc).empty());
  EXPECT_EQ(Argc, 0);
}

TEST(QuoteArg, IsTheExactInverseOfTheSplitter)
{
  const std::vector<std::string> Names = {
      "plain",
      "",
      "with blank",
      "tab\there",
      R"(say "hi")",
      R"(")",
      R"("")",
      R"(a\b)",
      R"(run\\\"quote)",
      R"(trailing\)",
      R"(trailing\\)",
      R"(folder with blank\)",
      "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE \xE6\x98\xA0\xE7\x94\xBB.mp4",
      "line\nbreak",
      R"(\\server\share\x "y" \\)",
  };
  // All names are also joined into one line. A trailing backslash that was not doubled would
  // escape its closing quote and merge that name with the next one, which a name on its own might
  // not show.
  std::string Line;
  for (const auto& Name : Names) {
    EXPECT_EQ(Split(QuoteArg(Name)), std::vector<std::string>{Name}) << "name: " << Name;
    Line += QuoteArg(Name) + " ";
  }
  EXPECT_EQ(Split(Line), Names);
}

TEST(QuoteArg, PutsEveryNameBetweenQuotesAndEscapesOnlyWhatTheSplitterNeeds)
{
  const std::pair<std::string, std::string> Cases[] = {
      {"/v/a.mp4", R"("/v/a.mp4")"},
      {"", R"("")"},
      {"it's.mp4", R"("it's.mp4")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\b")"},
      {R"(dir\)", R"("dir\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (const auto& [Name, Quoted] : Cases) {
    EXPECT_EQ(QuoteArg(Name), Quoted) << "name: " << Name;
    EXPECT_EQ(Split(QuoteArg(Name)), std::vector<std::string>{Name}) << "name: " << Name;
  }
}

TEST(RunInMainThread, RunsAtOnceOnTheMainThreadOrWithSyncOff)
{
  ASSERT_TRUE(IsMainThread());
  std::thread::id Ran;
  EXPECT_TRUE(RunInMainThread([&] { Ran = std::this_thread::get_id(); }));
  EXPECT_EQ(Ran, std::this_thread::get_id());

  // With the switch off, the call runs on the worker itself. The main thread sits in join and does
  // not pump, so a call that waited for it would never return.
  SyncToMainThread = false;
  std::thread::id Worker;
  std::thread T([&] {
    Worker = std::this_thread::get_id();
    RunInMainThread([&] { Ran = std::this_thread::get_id(); });
  });
  T.join();
  // The switch is global, so it is put back for the tests that follow, and only after the worker
  // has finished.
  SyncToMainThread = true;
  EXPECT_EQ(Ran, Worker);
}

TEST(RunInMainThread, WorkerCallsRunOnTheMainThreadWhileItPumps)
{
  TWatchdog Dog(30s, "RunInMainThread x100");
  const auto Main = std::this_thread::get_id();
  std::atomic<int> OnMain{0};
  std::atomic<bool> Finished{false};
  std::thread Worker([&] {
    for (int I = 0; I < 100; ++I)
      RunInMainThread([&] {
        if (std::this_thread::get_id() == Main)
          ++OnMain;
      });
    Finished = true;
  });
  // Pumping has to come before the join: each call of the worker waits for the main thread, so
  // joining first would block both.
  EXPECT_TRUE(WaitWithPumping([&] { return Finished.load(); }));
  Worker.join();
  EXPECT_EQ(OnMain, 100);
}

TEST(RunInMainThread, ExceptionReachesTheCaller)
{
  TWatchdog Dog(30s, "RunInMainThread exception");
  std::atomic<bool> Finished{false};
  // Needs no atomic, as it is written by the worker and read after the join.
  std::string Caught;
  std::thread Worker([&] {
    try {
      RunInMainThread([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& E) {
      Caught = E.what();
    }
    // Set outside the try block, so the main thread stops pumping whether or not the exception
    // arrived.
    Finished = true;
  });
  WaitWithPumping([&] { return Finished.load(); });
  Worker.join();
  EXPECT_EQ(Caught, "boom");
}

TEST(RunInMainThread, TerminationReleasesAWaitingWorker)
{
  TWatchdog Dog(30s, "termination release");
  std::atomic<bool> Ran{false};
  std::atomic<int> Result{-1};
  std::thread Worker([&] { Result = RunInMainThread([&] { Ran = true; }) ? 1 : 0; });
  // The main thread never pumps: only termination can free the worker.
  while (Result == -1) {
    // Repeating the request in the loop covers a worker that has not yet reached its waiting call.
    std::this_thread::sleep_for(5ms);
    SetApplicationTerminating();
  }
  Worker.join();
  // The refused call reports false, and its function must not have run at all.
  EXPECT_EQ(Result, 0);
  EXPECT_FALSE(Ran);
  EXPECT_FALSE(RunInMainThread([] {}) && !IsMainThread());
}

TEST(MessageQueue, QuitIsTakenAndNotDispatched)
{
  std::vector<uint32_t> Seen;
  HWND W = AllocateMessageWindow([&](TMessage& M) { Seen.push_back(M.Msg); });
  ASSERT_TRUE(PostMessageTo(W, WM_USER + 1));
  // Quit is queued between two ordinary messages to show that it keeps its place in the order.
  PostQuitMessage();
  ASSERT_TRUE(PostMessageTo(W, WM_USER + 2));
  TMessage M;
  ASSERT_TRUE(ProcessOneMessage(M));
  EXPECT_EQ(M.Msg, WM_USER + 1u);
  ASSERT_TRUE(ProcessOneMessage(M));
  EXPECT_EQ(M.Msg, WM_QUIT);
  // Quit does not stop the queue: the message posted behind it is still delivered.
  ProcessPendingMessages();
  EXPECT_FALSE(ProcessOneMessage(M));
  EXPECT_EQ(Seen, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 2}));
  DeallocateMessageWindow(W);
}

TEST(MessageQueue, PostsToADestroyedEndpointAreDropped)
{
  int Calls = 0;
  HWND W = AllocateMessageWindow([&](TMessage&) { ++Calls; });
  HWND Other = AllocateMessageWindow(nullptr);
  EXPECT_NE(W, Other);
  // A post that succeeds is no promise of delivery, since the endpoint can be gone before the main
  // thread pumps.
  ASSERT_TRUE(PostMessageTo(W, WM_USER, 7, -7));
  DeallocateMessageWindow(W); // queued, then destroyed
  EXPECT_FALSE(PostMessageTo(W, WM_USER));
  EXPECT_TRUE(PostMessageTo(Other, WM_USER)); // no method: dropped
  ProcessPendingMessages();
  EXPECT_EQ(Calls, 0);
  DeallocateMessageWindow(Other);
}

TEST(MessageQueue, WorkerPostsArriveInOrderWithTheirParameters)
{
  TWatchdog Dog(30s, "worker posts");
  std::vector<std::pair<uintptr_t, intptr_t>> Seen;
  HWND W = AllocateMessageWindow([&](TMessage& M) {
    ASSERT_TRUE(IsMainThread());
    Seen.emplace_back(M.WParam, M.LParam);
  });
  std::atomic<int> WakeUps{0};
  // The hook is called for each post, so the count reaches 50 by the join although nothing has
  // been pumped yet.
  SetMainThreadWakeUpHook([&] { ++WakeUps; });
  std::thread Worker([&] {
    for (int I = 0; I < 50; ++I)
      PostMessageTo(W, WM_USER, I, -I);
  });
  // Joining before pumping works here because posts, unlike sends, do not wait for the main
  // thread.
  Worker.join();
  // The hook refers to a local counter and must be removed before that goes out of scope.
  SetMainThreadWakeUpHook(nullptr);
  EXPECT_EQ(WakeUps, 50);
  WaitWithPumping([&] { return Seen.size() == 50; }, 60000);
  ASSERT_EQ(Seen.size(), 50u);
  for (int I = 0; I < 50; ++I)
    EXPECT_EQ(Seen[I], std::make_pair(uintptr_t(I), intptr_t(-I)));
  DeallocateMessageWindow(W);
}

TEST(MessageQueue, CoalescedPostsKeepOnePendingMessageWithTheLatestValues)
{
  std::vector<std::pair<uint32_t, uintptr_t>> Seen;
  HWND W = AllocateMessageWindow([&](TMessage& M) { Seen.emplace_back(M.Msg, M.WParam); });
  // Adds 100 to the message number so that the shared list shows which endpoint received it.
  HWND Other = AllocateMessageWindow([&](TMessage& M) { Seen.emplace_back(M.Msg + 100, M.WParam); });
  ASSERT_TRUE(PostMessageCoalesced(W, WM_USER + 1, 1));
  ASSERT_TRUE(PostMessageTo(W, WM_USER + 2, 2));
  ASSERT_TRUE(PostMessageCoalesced(Other, WM_USER + 1, 3)); // another endpoint: its own
  ASSERT_TRUE(PostMessageCoalesced(W, WM_USER + 1, 4));     // replaces the first
  ProcessPendingMessages();
  // The fourth post updates the pending entry in place: value 4 is delivered at the first post's
  // position, ahead of message 2, and value 1 is never seen.
  EXPECT_EQ(Seen, (std::vector<std::pair<uint32_t, uintptr_t>>{
                      {WM_USER + 1, 4}, {WM_USER + 2, 2}, {WM_USER + 101, 3}}));
  // Once taken, the next post queues again.
  ASSERT_TRUE(PostMessageCoalesced(W, WM_USER + 1, 5));
  ProcessPendingMessages();
  EXPECT_EQ(Seen.back(), std::make_pair(uint32_t(WM_USER + 1), uintptr_t(5)));
  DeallocateMessageWindow(W);
  EXPECT_FALSE(PostMessageCoalesced(W, WM_USER + 1, 6));
  DeallocateMessageWindow(Other);
}

TEST(MessageQueue, SendWaitsUntilTheMainThreadHandledIt)
{
  TWatchdog Dog(30s, "send");
  std::atomic<int> Handled{0};
  HWND W = AllocateMessageWindow([&](TMessage& M) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(M.LParam, 9);
    ++Handled;
  });
  // On the main thread it is handled at once.
  EXPECT_TRUE(SendMessageTo(W, WM_USER, 0, 9));
  EXPECT_EQ(Handled, 1);
  std::atomic<int> Result{-1};
  std::thread Worker([&] {
    Result = SendMessageTo(W, WM_USER, 0, 9) ? 1 : 0;
    // Checked on the worker right after the send returns, which shows that the wait covers the
    // handler and not just the queueing.
    EXPECT_EQ(Handled, 2); // handled before the sender goes on
  });
  // The main thread must pump here; the worker's send cannot return before its message is handled.
  EXPECT_TRUE(WaitWithPumping([&] { return Result != -1; }, 60000));
  Worker.join();
  EXPECT_EQ(Result, 1);
  DeallocateMessageWindow(W);
  EXPECT_FALSE(SendMessageTo(W, WM_USER));
}

TEST(MessageQueue, ClosingTheGateWithdrawsAWaitingSend)
{
  TWatchdog Dog(30s, "send gate");
  std::atomic<int> Handled{0};
  HWND W = AllocateMessageWindow([&](TMessage&) { ++Handled; });
  TSendGate Gate;
  std::atomic<int> Result{-1};
  std::thread Worker([&] { Result = SendMessageTo(W, WM_USER, 0, 0, &Gate) ? 1 : 0; });
  // Nobody pumps: only the gate frees the worker.
  while (Result == -1) {
    std::this_thread::sleep_for(5ms);
    CloseSendGate(Gate);
  }
  Worker.join();
  EXPECT_EQ(Result, 0);
  // On the main thread the send goes to the handler directly despite the closed gate, which
  // accounts for the one call counted below.
  EXPECT_FALSE(SendMessageTo(W, WM_USER, 0, 0, &Gate) && !IsMainThread());
  // With the gate already closed, a worker's send returns false without waiting; otherwise the
  // join below would hang, as nobody pumps.
  std::thread Late([&] { EXPECT_FALSE(SendMessageTo(W, WM_USER, 0, 0, &Gate)); });
  Late.join();
  // Pumping after the withdrawal shows that the abandoned message is not delivered late.
  ProcessPendingMessages();
  EXPECT_EQ(Handled, 1); // only the main thread's own send above
  // Opened again, sends go through.
  Gate.Open();
  std::thread Again([&] { Result = SendMessageTo(W, WM_USER, 0, 0, &Gate) ? 1 : 0; });
  // Handled is 2 before the worker has necessarily stored its result, so Result is read after the
  // join.
  EXPECT_TRUE(WaitWithPumping([&] { return Handled == 2; }, 60000));
  Again.join();
  EXPECT_EQ(Result, 1);
  DeallocateMessageWindow(W);
}

TEST(MessageQueue, TerminationReleasesAWaitingSend)
{
  TWatchdog Dog(30s, "send termination");
  HWND W = AllocateMessageWindow([](TMessage&) {});
  std::atomic<int> Result{-1};
  // No gate is passed, so termination is the only thing that can end this wait.
  std::thread Worker([&] { Result = SendMessageTo(W, WM_USER) ? 1 : 0; });
  while (Result == -1) {
    std::this_thread::sleep_for(5ms);
    SetApplicationTerminating();
  }
  Worker.join();
  EXPECT_EQ(Result, 0);
  DeallocateMessageWindow(W);
}

TEST(Locks, MutexIsRecursiveTimedAndOwned)
{
  TMutex M;
  M.Acquire();
  // The owner gets the lock a second time without blocking, and each successful wait needs its own
  // Release.
  EXPECT_EQ(M.WaitFor(0), TWaitResult::wrSignaled); // recursion
  TWaitResult Other;
  std::thread([&] { Other = M.WaitFor(20); }).join();
  EXPECT_EQ(Other, TWaitResult::wrTimeout);
  M.Release();
  M.Release();
  // Two releases balanced the two acquisitions, so the thread no longer owns the mutex and a third
  // one is an error.
  EXPECT_THROW(M.Release(), std::system_error);
  // A different thread can take the mutex now. It also has to release it there, because ownership
  // belongs to the thread.
  std::thread([&] {
    Other = M.WaitFor(0);
    M.Release();
  }).join();
  EXPECT_EQ(Other, TWaitResult::wrSignaled);

  TMyCriticalSection CS;
  CS.Enter();
  // Starts as true, so the false expected below must come from TryEnter on the other thread.
  bool Entered = true;
  std::thread([&] { Entered = CS.TryEnter(); }).join();
  EXPECT_FALSE(Entered);
  CS.Leave();
}

TEST(Locks, ManualResetEventStaysSignalled)
{
  TEventX E;
  EXPECT_EQ(E.WaitFor(0), TWaitResult::wrTimeout);
  E.SetEvent();
  EXPECT_EQ(E.WaitFor(0), TWaitResult::wrSignaled);
  // The second wait succeeds too because a wait does not consume the signal; only ResetEvent
  // clears it.
  EXPECT_EQ(E.WaitFor(0), TWaitResult::wrSignaled);
  E.ResetEvent();
  EXPECT_EQ(E.WaitFor(1), TWaitResult::wrTimeout);
}

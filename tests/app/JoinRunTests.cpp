// Join runs end to end: rows probed from fixtures, the run controller and the
// real encoder, outputs read back frame by frame.
#include "JoinRunner.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFJoin.h"
#include "FFUtils.h"
#include "FFUTF8.h"
#include "GatedInput.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "RowGate.h"
#include "TestLibraries.h"
#include "TempDir.h"
#include "Tmpfs.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Stands in for the window: it records what the runner shows and answers the cancel question from
// CancelAnswer, so the tests can read the runner's behaviour without widgets. Each test gets its
// own, as a member of the fixture.
class TFakeJoinView : public IJoinRunView {
public:
  // The running task's panel replaces the preparation, so Preparing ends here.
  void ShowProgressPanel() override
  {
    PanelVisible = true;
    Preparing = false;
  }
  // Hiding the panel ends either use of it, the preparation as well as the task.
  void HideProgressPanel() override { PanelVisible = Preparing = false; }
  void UpdateProgress(int Percent, const std::string&, const std::string& Output, const std::string& Speed) override
  {
    Percents.push_back(Percent);
    LastOutput = Output;
    LastSpeed = Speed;
  }
  void ShowCompletion(const std::string& Text) override { Completion = Text; }
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool Enabled) override { ControlsEnabled = Enabled; }
  // OnAsk runs before the answer is given, so a test can let events happen while the question is
  // open.
  bool AskCancel() override
  {
    if (OnAsk)
      OnAsk();
    return CancelAnswer;
  }
  void ShowError(const std::string& Text) override { Errors.push_back(Text); }
  void ShowWarning(const std::string& Text) override { Warnings.push_back(Text); }
  void ShowInFolder(const std::string& File, const std::string& Folder) override
  {
    ++FolderShown;
    ShownFile = File;
    ShownFolder = Folder;
  }
  void PausePreview() override { ++PreviewPauses; }
  void ShowInfo(const std::string& Text) override { Infos.push_back(Text); }
  void ShowChecking() override { Checking = true; }
  void ShowPreparation(int Percent) override
  {
    Preparing = true;
    PreparationPercents.push_back(Percent);
  }
  void ShowStartCancelled() override { StartCancelled = true; }

  bool PanelVisible = false;
  bool Preparing = false; // the panel shows the preparation
  bool StartCancelled = false;
  std::vector<int> PreparationPercents;
  bool Checking = false;
  bool ControlsEnabled = true;
  bool CancelAnswer = false;
  int PreviewPauses = 0;
  int FolderShown = 0;
  std::function<void()> OnAsk;
  std::vector<int> Percents;
  std::string LastOutput, LastSpeed, Completion, ShownFile, ShownFolder;
  std::vector<std::string> Errors, Warnings, Infos;
};

// Two seconds at the fixture's 25 frames per second make 50 pictures, the number the tests expect
// from each input. The name keeps files of different recipes apart in the shared folder.
TFixtureRecipe Recipe(const std::string& Name, int W, int H)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = Name;
  R.Width = W;
  R.Height = H;
  R.Seconds = 2.0;
  return R;
}

// Runs the real encoder and joiner behind a fake view. The libraries and the three media files are
// set up once for the suite, as encoding them takes time; the folders, encoder, joiner, view and
// runner are new for each test. A test probes files into rows, joins them through a dialog
// callback, waits while pumping events, then reads the output back.
class JoinRun : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The libraries come first: both the format registration and the writing of the fixtures call
    // into them.
    LoadTestLibraries(EncoderLibs);
    RegisterFFJoinFormat();
    Shared = std::make_unique<TFixtureFolder>();
    A = Shared->Write(Recipe("a", 320, 240));
    B = Shared->Write(Recipe("b", 320, 240));
    Wide = Shared->Write(Recipe("wide", 640, 360));
  }
  // Destroys the shared folder object at the end of the suite instead of leaving it to the
  // destruction of statics at exit.
  static void TearDownTestSuite() { Shared.reset(); }

  void SetUp() override
  {
    ASSERT_TRUE(Encoder.LoadLibraries(GetProgramFolder() + "LibAV")) << Encoder.LastErrMsg;
    Places.OutputFolder = Out.Path().string();
    // The work folder is given with a trailing slash and the output folder without one.
    Places.WorkFolder = Work.Path().string() + "/";
  }

  // Makes the rows with the same AddJoinRows the list uses, and gives the runner their total
  // length, which progress falls back on when a task reports no total. A file that does not open
  // is left out silently, so tests for which that matters check the row count.
  TMyJoinItems Probe(const std::vector<fs::path>& Files)
  {
    std::vector<std::string> Names;
    for (const auto& F : Files)
      Names.push_back(F.string());
    TZAVidivir D;
    TMyJoinItems Items;
    AddJoinRows(Items, Names, D);
    Runner.SetListDuration(JoinListDuration(Items));
    return Items;
  }

  // The dialog confirmed with Name, the fast join as offered, every field Auto.
  TJoinOutputDialog Dialog(const std::string& Name, bool* Offered = nullptr)
  {
    // Name is captured by value because the callback may outlive the argument; the flag behind
    // Offered must outlive the call. A.Fast is read and left as it came, so the join takes the way
    // the runner offered.
    return [Name, Offered](const TMyJoinItem&, TJoinDialogAnswer& A) {
      if (Offered)
        *Offered = A.Fast;
      A.OutputName = Name;
      A.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
      return true;
    };
  }

  // The inputs opened and the task added on the start's thread: true once
  // the task runs, false when the start ended without one.
  bool WaitStart()
  {
    // The start ends through events on this thread, so the wait has to pump them; a plain sleep
    // would never see the state change.
    EXPECT_TRUE(WaitWithPumping([&] { return Runner.State() != TJoinRunner::TState::Preparing; }, 120000))
        << "the start did not end";
    // Any state but Idle counts as started: a short join may already be past Running when this
    // looks.
    return Runner.State() != TJoinRunner::TState::Idle;
  }
  // The Join button and the start: true once the task runs.
  bool Join(const TMyJoinItems& Rows, const TJoinOutputDialog& Dialog)
  {
    // A refused click returns at once, without waiting for a start that never began.
    return Runner.BtnJoinClick(Rows, Dialog, Places) && WaitStart();
  }

  // A finished join stays busy in Completed until "Ok", while a cancelled or failed start goes
  // idle, so either one ends the wait.
  bool WaitEnd()
  {
    const bool Ended = WaitWithPumping(
        [&] { return Runner.State() == TJoinRunner::TState::Completed || !Runner.Busy(); }, 240000);
    EXPECT_TRUE(Ended) << "the join did not end";
    return Ended;
  }

  // A fast join writes its list of inputs here, and it must be gone however the join ended. Each
  // leftover is reported by name.
  void ExpectWorkFolderEmpty() const
  {
    for (const auto& E : fs::directory_iterator(Work.Path()))
      ADD_FAILURE() << "left behind: " << E.path();
  }

  // "Ok" on the completion gives the window back.
  void CloseCompletion()
  {
    // In the Completed state the cancel button serves as "Ok", so no question is asked.
    Runner.CancelClick();
    EXPECT_FALSE(Runner.Busy());
    EXPECT_TRUE(View.ControlsEnabled);
  }

  static inline std::unique_ptr<TFixtureFolder> Shared;
  static inline fs::path A, B, Wide;
  TTempDir Out;
  TTempDir Work;
  TJoinPlaces Places;
  TRIZoraruv Encoder;
  TVUZireze Joiner;
  TFakeJoinView View;
  // Holds references to the encoder, joiner and view. Declared last, it is built after them and
  // destroyed before them.
  TJoinRunner Runner{Encoder, Joiner, View};
};

TEST_F(JoinRun, FastJoinHoldsEveryFrameOnce)
{
  TWatchdog Dog(120s, "fast join");
  const TMyJoinItems Rows = Probe({A, B});
  bool Offered = false;
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4", &Offered))) << ::testing::PrintToString(View.Errors);
  EXPECT_TRUE(Offered);
  // A fast join feeds the encoder a quoted list file through the concat demuxer. The rest of the
  // command is not compared, as the list's path changes with each run.
  EXPECT_EQ(Runner.LastCommand().rfind("-f concat -safe 0 -i \"", 0), 0u);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(Runner.ErrorCount(), 0);
  const TFixtureReadBack R = ReadFixture(Out.Path() / "joined.mp4");
  // Both inputs carry the same 50 frame numbers, so the output must hold that run twice: a picture
  // lost or doubled at the seam changes the sequence.
  std::vector<int> Want = FrameRange(50);
  const std::vector<int> Second = FrameRange(50);
  Want.insert(Want.end(), Second.begin(), Second.end());
  EXPECT_EQ(R.Frames, Want);
  // The sound lasts as long as the inputs' together, within one frame, plus
  // the encoder delay block of each input that a stream copy cannot drop
  // (1024 samples of AAC each).
  const TFixtureReadBack InA = ReadFixture(A), InB = ReadFixture(B);
  ASSERT_GT(R.SampleRate, 0);
  const double Sum = double(InA.AudioSamples) / InA.SampleRate + double(InB.AudioSamples) / InB.SampleRate;
  const double Joined = double(R.AudioSamples) / R.SampleRate;
  // 0.04 s is one picture at 25 per second. At 48000 Hz the two delay blocks add 2 * 1024 / 48000,
  // about 0.043 s, to the upper bound only.
  EXPECT_GE(Joined, Sum - 0.04);
  EXPECT_LE(Joined, Sum + 0.04 + 2 * 1024.0 / R.SampleRate);
  for (const int P : View.Percents)
    EXPECT_LE(P, 100);
  ExpectWorkFolderEmpty();
  CloseCompletion();
}

TEST_F(JoinRun, RecodeJoinPadsTheSmallerFile)
{
  TWatchdog Dog(180s, "recode join");
  const TMyJoinItems Rows = Probe({Wide, A});
  // Starts as true, so that false afterwards proves the dialog was asked. The sizes differ, so the
  // streams cannot be copied.
  bool Offered = true;
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4", &Offered))) << ::testing::PrintToString(View.Errors);
  EXPECT_FALSE(Offered);
  // The input is the joiner's identity number rather than a file name: the ffjoin format reads the
  // files through that object. With every field on Auto no codec, size or rate is passed.
  EXPECT_EQ(Runner.LastCommand(), "-hwaccel auto -f ffjoin -i " + std::to_string(Joiner.Identity()) +
                                      " -preset veryfast -threads 0 -y " +
                                      QuoteArg((Out.Path() / "joined.mp4").string()));
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  const TFixtureReadBack R = ReadFixture(Out.Path() / "joined.mp4");
  EXPECT_EQ(R.Width, 640);
  EXPECT_EQ(R.Height, 360);
  std::vector<int> Want = FrameRange(50);
  const std::vector<int> Second = FrameRange(50);
  Want.insert(Want.end(), Second.begin(), Second.end());
  EXPECT_EQ(R.Frames, Want);
  // The 4:3 file sits between black bars 80 pixels wide.
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile((Out.Path() / "joined.mp4").string())) << D.LastErrMsg();
  // The first 50 pictures belong to the wide file, so the 75th is the middle of the 4:3 one.
  for (int I = 0; I < 75; ++I)
    ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
  ASSERT_EQ(D.PixelFormat(), AV_PIX_FMT_YUV420P);
  const TAVPicture& P = D.Picture();
  // 320x240 grows to 480x360 in the 640x360 frame, leaving (640 - 480) / 2 = 80 columns on each
  // side. The tested columns keep a few pixels away from the picture's edges at 80 and 560. Video
  // black is 16, and 24 leaves room for coding noise.
  for (const int Y : {10, 180, 350})
    for (const int X : {0, 40, 75, 565, 600, 639})
      EXPECT_LE(P.data[0][Y * P.linesize[0] + X], 24) << X << "," << Y;
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, AFileGoneSinceItWasAddedStopsTheJoin)
{
  TWatchdog Dog(60s, "vanished file");
  // A copy is deleted instead of the shared file, which the other tests still need. It lies in the
  // output folder, so the work folder check stays meaningful.
  const fs::path Copy = Out.Path() / "copy.mp4";
  fs::copy_file(B, Copy);
  const TMyJoinItems Rows = Probe({A, Copy});
  fs::remove(Copy);
  // The rows were probed while the file existed, so the loss is found only when the start opens
  // the inputs again. The error has to name the file.
  EXPECT_FALSE(Join(Rows, Dialog("joined.mp4")));
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(View.Errors[0], "Error:\r\n" + Copy.string());
  EXPECT_FALSE(Runner.Busy());
  EXPECT_FALSE(View.PanelVisible);
  // The failed start must also give back the inputs it had opened: no task is added and the joiner
  // holds no file.
  EXPECT_EQ(Encoder.TaskCount(), 0);
  EXPECT_EQ(Joiner.FileCount(), 0);
  EXPECT_FALSE(fs::exists(Out.Path() / "joined.mp4"));
  ExpectWorkFolderEmpty();
}

// The Join button returns while the inputs are opened and the task added
// behind the panel, which shows the preparation at once; the task starts
// when that is done.
TEST_F(JoinRun, TheJoinButtonReturnsWhileTheInputsOpen)
{
  TWatchdog Dog(120s, "start behind the panel");
  // The same file twice among the rows is allowed: each row is joined in its turn, giving 150
  // pictures.
  const TMyJoinItems Rows = Probe({A, B, A});
  ASSERT_TRUE(Runner.BtnJoinClick(Rows, Dialog("joined.mp4"), Places)) << ::testing::PrintToString(View.Errors);
  EXPECT_TRUE(Runner.Busy());
  // The click only begins the start. Pictures cannot be expected before events are pumped, so the
  // view must already show the preparation with its controls locked.
  EXPECT_NE(Runner.State(), TJoinRunner::TState::Running);
  EXPECT_TRUE(View.Preparing);
  EXPECT_FALSE(View.ControlsEnabled);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(Runner.ErrorCount(), 0);
  for (const int P : View.PreparationPercents)
    EXPECT_LE(P, 100);
  std::vector<int> Want;
  for (int I = 0; I < 3; ++I) {
    const std::vector<int> One = FrameRange(50);
    Want.insert(Want.end(), One.begin(), One.end());
  }
  EXPECT_EQ(ReadFixture(Out.Path() / "joined.mp4").Frames, Want);
  ExpectWorkFolderEmpty();
  CloseCompletion();
}

// Cancel while the inputs are opened (the start's thread held before its
// second row): no question, the panel stays with Cancel disabled until the
// thread has ended, and then nothing is left open, added or written.
TEST_F(JoinRun, CancelWhileTheInputsOpenEndsTheStartWithoutAQuestion)
{
  TWatchdog Dog(120s, "cancel while the inputs open");
  // Both ways to join go through the same runner, so the second pass also shows that a cancelled
  // start leaves it ready for another.
  for (const bool Fast : {true, false}) {
    SCOPED_TRACE(Fast ? "fast join" : "re-encoding join");
    // The runner keeps a reference to this view, so it is cleared by assignment and not replaced
    // by another object.
    View = {};
    // Equal files give the fast join, and the larger first file forces the recode.
    const TMyJoinItems Rows = Probe(Fast ? std::vector<fs::path>{A, B, A} : std::vector<fs::path>{Wide, A, B});
    // Shared with the thread, and opened whatever way the test leaves.
    const auto Gate = std::make_shared<TRowGate>();
    // Opens the gate on every way out. A failed ASSERT would otherwise leave the start's thread
    // blocked and the runner's end waiting for it.
    const TOpenOnExit Release{Gate};
    const std::thread::id Main = std::this_thread::get_id();
    // The hook runs on the start's thread. It holds its own share of the gate, and the main
    // thread's id lets the gate notice an input opened on the wrong thread.
    Runner.BeforeOpenRow = [Gate, Main](size_t Row) { Gate->Pass(Row, Main); };
    int Asked = 0;
    View.OnAsk = [&] { ++Asked; };
    ASSERT_TRUE(Runner.BtnJoinClick(Rows, Dialog("joined.mp4"), Places)) << ::testing::PrintToString(View.Errors);
    // Cancel must come while the thread is held at the gate; without this wait it could come
    // before any input was opened.
    ASSERT_TRUE(WaitWithPumping([&] { return Gate->Reached(); }, 60000));
    Runner.CancelClick();
    EXPECT_EQ(Asked, 0);
    EXPECT_TRUE(View.StartCancelled);
    // The thread still holds the inputs: the panel stays.
    EXPECT_TRUE(View.Preparing);
    EXPECT_TRUE(Runner.Busy());
    EXPECT_FALSE(View.ControlsEnabled);
    // Only now can the thread see the cancel and end, which frees the window.
    Gate->Open();
    ASSERT_TRUE(WaitWithPumping([&] { return !Runner.Busy(); }, 60000));
    EXPECT_EQ(Runner.State(), TJoinRunner::TState::Idle);
    EXPECT_FALSE(View.Preparing);
    EXPECT_FALSE(View.PanelVisible);
    EXPECT_TRUE(View.ControlsEnabled);
    EXPECT_TRUE(View.Errors.empty()) << ::testing::PrintToString(View.Errors);
    EXPECT_FALSE(Gate->SeenOnMain()) << "an input was opened on the main thread";
    EXPECT_EQ(Encoder.TaskCount(), 0);
    EXPECT_EQ(Joiner.FileCount(), 0);
    EXPECT_FALSE(fs::exists(Out.Path() / "joined.mp4"));
    ExpectWorkFolderEmpty();
    // Drops the hook's share of this pass's gate, so the next pass starts with its own.
    Runner.BeforeOpenRow = nullptr;
  }
}

// A start whose thread cannot be made is reported, and leaves the window
// usable with nothing opened or written.
TEST_F(JoinRun, AStartThatCannotMakeItsThreadLeavesTheWindowUsable)
{
  const TMyJoinItems Rows = Probe({A, B});
  // This is the error std::thread throws when the system cannot make another thread, so the runner
  // meets it in the same form.
  Runner.BeforeStartThread = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_FALSE(Runner.BtnJoinClick(Rows, Dialog("joined.mp4"), Places));
  ASSERT_EQ(View.Errors.size(), 1u);
  // Only the prefix is compared, as the rest is the system's own text.
  EXPECT_EQ(View.Errors[0].rfind("Error: ", 0), 0u) << View.Errors[0];
  EXPECT_FALSE(Runner.Busy());
  EXPECT_EQ(Runner.State(), TJoinRunner::TState::Idle);
  EXPECT_FALSE(View.Preparing);
  EXPECT_TRUE(View.ControlsEnabled);
  EXPECT_EQ(Encoder.TaskCount(), 0);
  EXPECT_EQ(Joiner.FileCount(), 0);
  ExpectWorkFolderEmpty();
}

// Too few rows are answered with an information and not an error, and a dialog that returns false
// ends the click without any message.
TEST_F(JoinRun, FewerThanTwoRowsAndACancelledDialogStartNothing)
{
  const TMyJoinItems One = Probe({A});
  EXPECT_FALSE(Runner.BtnJoinClick(One, Dialog("x.mp4"), Places));
  EXPECT_EQ(View.Infos, std::vector<std::string>{"Two or more videos are required."});
  const TMyJoinItems Two = Probe({A, B});
  EXPECT_FALSE(Runner.BtnJoinClick(Two, [](const TMyJoinItem&, TJoinDialogAnswer&) { return false; }, Places));
  EXPECT_TRUE(View.Errors.empty());
  EXPECT_EQ(Encoder.TaskCount(), 0);
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, AFailedTaskIsNeverReportedAsCompleted)
{
  TWatchdog Dog(120s, "failed join");
  const TMyJoinItems Rows = Probe({Wide, A});
  // The encoder refuses an odd size when it opens.
  auto Odd = [](const TMyJoinItem&, TJoinDialogAnswer& A) {
    A.OutputName = "odd.mp4";
    // With its usual 4:2:0 pictures libx264 needs even sides, so 321x241 passes the start and
    // fails when the encoder opens. That is why Join still returns true.
    A.Fields = {".mp4", "libx264", "Auto", "Auto", "321x241", "Auto", "Auto", "Auto", "Auto"};
    return true;
  };
  ASSERT_TRUE(Join(Rows, Odd)) << ::testing::PrintToString(View.Errors);
  ASSERT_TRUE(WaitEnd());
  EXPECT_GE(Runner.ErrorCount(), 1);
  EXPECT_NE(View.Completion, "Task has been completed");
  // The text of a failed task begins like that of a good one but goes on with a bracket, so the
  // plain sentence must not be shown.
  EXPECT_EQ(View.Completion.rfind("Task has been completed (", 0), 0u) << View.Completion;
}

TEST_F(JoinRun, ProgressAndAnAnswerThatCameAfterTheEnd)
{
  TWatchdog Dog(120s, "progress and cancel");
  const TMyJoinItems Rows = Probe({A, B});
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4"))) << ::testing::PrintToString(View.Errors);
  // The real task is paused, so that its own progress does not mix with the made-up values below.
  Encoder.Pause();
  const int64_t List = JoinListDuration(Rows);
  TProgressInfo P;
  // A total of -1 is unknown, and the list's length set by Probe is used instead. A position 1000
  // microseconds past it must still show 100, and an unknown speed reads "N/A".
  P.TotalDuration = -1;
  P.CurrentDuration = List + 1000;
  P.FPS = -1;
  Runner.HandleProgress(P);
  EXPECT_EQ(View.Percents.back(), 100);
  EXPECT_EQ(View.LastSpeed, "N/A");
  // Now the task's own total counts: 1000001 of 1000000 is also held at 100.
  P.TotalDuration = 1000000;
  P.CurrentDuration = 1000001;
  P.FPS = 12;
  Runner.HandleProgress(P);
  EXPECT_EQ(View.Percents.back(), 100);
  EXPECT_EQ(View.LastSpeed, "12 FPS");
  // Without a total again, a quarter of the list's length gives 25 percent.
  P.CurrentDuration = List / 4;
  P.TotalDuration = -1;
  Runner.HandleProgress(P);
  EXPECT_EQ(View.Percents.back(), 25);

  // The final notice arrives while the question is open; "No" then leaves
  // the completion alone and opens nothing.
  Encoder.Resume();
  ASSERT_FALSE(Encoder.Paused);
  // The task ends while the question is on the screen, so the answer comes in a state other than
  // the one it was asked in.
  View.OnAsk = [&] {
    Encoder.Resume(); // the question paused it
    ASSERT_TRUE(WaitWithPumping([&] { return Runner.State() == TJoinRunner::TState::Completed; }, 60000));
  };
  View.CancelAnswer = false;
  Runner.CancelClick();
  // The late "No" must not be taken for a click on the completion, whose buttons mean "Ok" and
  // "Open folder".
  EXPECT_EQ(Runner.State(), TJoinRunner::TState::Completed);
  EXPECT_EQ(View.FolderShown, 0);
  EXPECT_TRUE(View.PanelVisible);
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, CancelledJoinEndsIdleAndRemovesTheList)
{
  TWatchdog Dog(120s, "cancelled join");
  const TMyJoinItems Rows = Probe({Wide, A});
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4"))) << ::testing::PrintToString(View.Errors);
  // Cancelled once the output holds pictures.
  ASSERT_TRUE(WaitWithPumping([&] { return !View.Percents.empty() && View.Percents.back() > 0; }, 60000));
  ASSERT_TRUE(fs::exists(Out.Path() / "joined.mp4"));
  View.CancelAnswer = true;
  Runner.CancelClick();
  // The panel goes at once, but the runner stays busy until the encoder has ended, hence the wait
  // that follows.
  EXPECT_FALSE(View.PanelVisible);
  ASSERT_TRUE(WaitWithPumping([&] { return !Runner.Busy(); }, 60000));
  EXPECT_EQ(Runner.State(), TJoinRunner::TState::Idle);
  EXPECT_TRUE(View.Completion.empty());
  EXPECT_TRUE(View.ControlsEnabled);
  // Unlike a join that fails on its own, a cancelled one removes its unfinished output.
  EXPECT_FALSE(fs::exists(Out.Path() / "joined.mp4")) << "the cancelled join's part is left";
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, AFullDiskCountsAsAnError)
{
  TWatchdog Dog(120s, "disk full");
  const fs::path Mount = Out.Path() / "small";
  // 64 KB is too little for the joined file, so writing fails part of the way through. Mounting
  // may need rights the test does not have; it is then skipped and not failed.
  TTmpfs Fs(Mount, "64k");
  if (!Fs.Mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (" << Fs.Error() << ")";
  // Places is passed along with the click, so the folder has to change before Join.
  Places.OutputFolder = Mount.string();
  const TMyJoinItems Rows = Probe({Wide, A});
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4"))) << ::testing::PrintToString(View.Errors);
  ASSERT_TRUE(WaitEnd());
  EXPECT_GE(Runner.ErrorCount(), 1);
  EXPECT_NE(View.Completion, "Task has been completed");
  // A join that failed on its own keeps what it wrote.
  EXPECT_TRUE(fs::exists(Mount / "joined.mp4"));
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, AFastJoinOfACutOffFileIsAnError)
{
  TWatchdog Dog(120s, "cut-off input");
  // The index at the front, the media data cut off half way, as an
  // interrupted download leaves it.
  TFixtureRecipe R = Recipe("whole", 320, 240);
  // With the index at the front, the cut file still opens and reports its full length. An index at
  // the end would be lost with the cut, and the file would never become a row.
  R.FormatOptions.push_back({"movflags", "+faststart"});
  const fs::path Whole = Shared->Write(R);
  const TTempDir In;
  const fs::path Cut = In.Path() / "cut.mp4";
  fs::copy_file(Whole, Cut);
  // Cut where a packet of the second second begins.
  int64_t At = -1;
  {
    TZAVidivir D;
    ASSERT_TRUE(D.LoadFile(Whole.string())) << D.LastErrMsg();
    AVFormatContext* C = D.FormatContext();
    AVPacket* Pkt = ff::av_packet_alloc();
    // Ends at the first packet from one second on, or at the end of the file. A packet's time is
    // its pts in units of its stream's time base, and a packet without a pts is passed over.
    while (At < 0 && ff::av_read_frame(C, Pkt) >= 0) {
      if (Pkt->pts != AV_NOPTS_VALUE && Pkt->pts * av_q2d(C->streams[Pkt->stream_index]->time_base) >= 1.0)
        At = Pkt->pos;
      // Each packet read holds a reference to its data, which must be released before the next
      // read.
      ff::av_packet_unref(Pkt);
    }
    ff::av_packet_free(&Pkt);
  }
  ASSERT_GT(At, 0);
  // The packet's pos is its byte offset, so the file keeps everything before it and nothing of it
  // or after.
  fs::resize_file(Cut, uintmax_t(At));
  const TMyJoinItems Rows = Probe({Cut, B});
  ASSERT_EQ(Rows.size(), 2u);
  bool Offered = false;
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4", &Offered))) << ::testing::PrintToString(View.Errors);
  // The index still describes matching streams, so the fast join is offered; the missing data
  // shows only once the packets are read.
  ASSERT_TRUE(Offered);
  ASSERT_TRUE(WaitEnd());
  EXPECT_GE(Runner.ErrorCount(), 1);
  EXPECT_NE(View.Completion, "Task has been completed");
  EXPECT_TRUE(fs::exists(Out.Path() / "joined.mp4")) << "what was written is kept";
  ExpectWorkFolderEmpty();
}

// Cancel while the check of a fast join's inputs waits in a read of a
// stalled input (a gate that is never opened: only the read's interrupt can
// end it): the join ends with its output kept, without a verdict on its
// length, and its completion says so. Pause does nothing meanwhile.
TEST_F(JoinRun, CancelEndsTheCheckOfTheInputs)
{
  TWatchdog Dog(120s, "check waiting in a read");
  const TMyJoinItems Rows = Probe({A, B});
  // Declared before the seam, so the seam is taken away first and no callback can reach a gate
  // that is gone.
  TGatedInput Input;
  const TInputSeamInUse Seam({TGatedInput::Open, TGatedInput::Close});
  // Held before the join starts, so the first read that goes through the seam waits.
  Input.Hold();
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4"))) << ::testing::PrintToString(View.Errors);
  // Both conditions are needed: the state alone could be seen before the check has reached its
  // blocked read.
  ASSERT_TRUE(WaitWithPumping(
      [&] { return Runner.State() == TJoinRunner::TState::Checking && Input.Waiting(); }, 120000));
  EXPECT_TRUE(View.Checking);
  EXPECT_TRUE(View.PanelVisible);
  // In this state there is no task to pause, and the encoder must not be left paused for the next
  // one.
  Runner.PauseClick();
  EXPECT_FALSE(Encoder.Paused);
  Runner.CancelClick();
  ASSERT_TRUE(WaitWithPumping([&] { return Runner.State() == TJoinRunner::TState::Completed; }, 60000));
  EXPECT_EQ(View.Completion, "The output was not checked for cut-off inputs.");
  // An unchecked output is no failure: no error is counted, only the completion text differs.
  EXPECT_EQ(Runner.ErrorCount(), 0);
  EXPECT_TRUE(View.Errors.empty());
  // The interrupted check has to close the input it was reading.
  EXPECT_EQ(Input.OpenCount(), 0);
  const TFixtureReadBack R = ReadFixture(Out.Path() / "joined.mp4");
  // The output was finished before the check began, so both inputs' 50 pictures are there.
  EXPECT_EQ(R.Frames.size(), 100u);
  ExpectWorkFolderEmpty();
  CloseCompletion();
}

// A check whose thread cannot start is reported; the join completes with
// its output, unchecked.
TEST_F(JoinRun, ACheckThatCannotStartLeavesTheOutputUnchecked)
{
  TWatchdog Dog(120s, "check not started");
  const TMyJoinItems Rows = Probe({A, B});
  // Only the check's thread fails here; the start and the encoding run as usual.
  Runner.BeforeCheckStart = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4"))) << ::testing::PrintToString(View.Errors);
  // The join must still reach its completion, or the window would stay locked behind a check that
  // never ran.
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(Runner.State(), TJoinRunner::TState::Completed);
  EXPECT_EQ(View.Completion, "The output was not checked for cut-off inputs.");
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(View.Errors[0].rfind("Error: ", 0), 0u) << View.Errors[0];
  EXPECT_TRUE(fs::exists(Out.Path() / "joined.mp4"));
  CloseCompletion();
}

TEST_F(JoinRun, ClipsWhoseSoundOutlastsTheirPicturesJoinFastWithoutError)
{
  TWatchdog Dog(240s, "sound past the pictures");
  // Each file lasts as long as its sound; its pictures stop 0.06 s before.
  TFixtureRecipe R = Recipe("longsound", 320, 240);
  R.Seconds = 1.0;
  // Over 40 clips these tails add up to 40 * 0.06 = 2.4 s without pictures. A check that took this
  // for missing data would count an error.
  R.AudioTailSeconds = 0.06;
  const fs::path Clip = Shared->Write(R);
  // One file 40 times over is enough, as every row is joined on its own.
  const TMyJoinItems Rows = Probe(std::vector<fs::path>(40, Clip));
  ASSERT_EQ(Rows.size(), 40u);
  bool Offered = false;
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4", &Offered))) << ::testing::PrintToString(View.Errors);
  ASSERT_TRUE(Offered);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(Runner.State(), TJoinRunner::TState::Completed);
  EXPECT_EQ(Runner.ErrorCount(), 0);
  EXPECT_EQ(View.Completion, "Task has been completed");
  const TFixtureReadBack Back = ReadFixture(Out.Path() / "joined.mp4");
  std::vector<int> Expected;
  for (int I = 0; I < 40; ++I)
    for (const int F : FrameRange(25))
      Expected.push_back(F);
  EXPECT_EQ(Back.Frames, Expected);
  // Every clip's sound whole, one after the other (each with up to a frame
  // of the encoder's lead-in and padding).
  EXPECT_GE(double(Back.AudioSamples) / R.SampleRate, 40 * 1.06 - 0.1);
  // Two blocks of 1024 samples per clip, about 0.043 s at 48000 Hz, may come on top.
  EXPECT_LE(double(Back.AudioSamples) / R.SampleRate, 40 * (1.06 + 2 * 1024.0 / R.SampleRate));
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, WholeFilesOfOtherContainersJoinFastWithoutError)
{
  TWatchdog Dog(180s, "other containers");
  for (const TFixtureKind Kind :
       {TFixtureKind::H264AacTs, TFixtureKind::Mpeg4Mp3Avi, TFixtureKind::H264AacMkv, TFixtureKind::Mp3Audio}) {
    SCOPED_TRACE(FixtureKindName(Kind));
    TFixtureRecipe R = FixtureRecipe(Kind);
    R.Seconds = 2.0;
    std::vector<fs::path> Files;
    for (const char* Name : {"first", "second"}) {
      R.Name = Name + FixtureKindName(Kind);
      Files.push_back(Shared->Write(R));
    }
    const TMyJoinItems Rows = Probe(Files);
    // The output keeps the inputs' container, as the streams are copied, and the kind in its name
    // keeps the passes' outputs apart.
    const std::string Name = "joined-" + FixtureKindName(Kind) + "." + R.Extension;
    bool Offered = false;
    ASSERT_TRUE(Join(Rows, Dialog(Name, &Offered))) << ::testing::PrintToString(View.Errors);
    ASSERT_TRUE(Offered);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(Runner.ErrorCount(), 0);
    EXPECT_EQ(View.Completion, "Task has been completed");
    const TFixtureReadBack Back = ReadFixture(Out.Path() / Name);
    // The sound-only kind has no video encoder and must give no pictures; the others give 2 * 50.
    EXPECT_EQ(Back.Frames.size(), R.VideoEncoder.empty() ? 0u : 100u);
    EXPECT_NEAR(double(Back.AudioSamples) / R.SampleRate, 4.0, 0.2);
    // The runner stays busy until the completion is closed, so the next pass could not start
    // without this.
    Runner.CancelClick(); // "Ok"
  }
}

TEST_F(JoinRun, FilesWithOtherVideoTimeBasesAreJoinedByRecodingAtTheirTimes)
{
  TWatchdog Dog(240s, "time bases");
  std::vector<fs::path> Files;
  for (const char* Scale : {"600", "90000", "3000"}) {
    TFixtureRecipe R = Recipe(std::string("scale") + Scale, 320, 240);
    // Sets the ticks per second of the MP4 video track, the only thing in which the three files
    // differ on purpose.
    R.FormatOptions.push_back({"video_track_timescale", Scale});
    Files.push_back(Shared->Write(R));
  }
  const TMyJoinItems Rows = Probe(Files);
  ASSERT_EQ(Rows.size(), 3u);
  EXPECT_EQ(Rows[1].VideoTimeBase.den, 90000);
  // Size, codec and frame rate agree, so it is the time bases alone that rule out copying: packet
  // times counted in different units cannot follow each other in one track.
  EXPECT_FALSE(CanJoinByCopy(Rows));
  bool Offered = true;
  ASSERT_TRUE(Join(Rows, Dialog("joined.mp4", &Offered))) << ::testing::PrintToString(View.Errors);
  EXPECT_FALSE(Offered);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  const TFixtureReadBack Back = ReadFixture(Out.Path() / "joined.mp4");
  std::vector<int> Want;
  for (int I = 0; I < 3; ++I) {
    const std::vector<int> One = FrameRange(50);
    Want.insert(Want.end(), One.begin(), One.end());
  }
  EXPECT_EQ(Back.Frames, Want);
  ASSERT_EQ(Back.FrameTimes.size(), Want.size());
  // Times are taken from the first picture, so a common offset does not matter. Pictures are 0.04
  // s apart, and 0.021 allows about half of that: a time read in the wrong units would be far off.
  for (size_t I = 0; I < Back.FrameTimes.size(); ++I)
    EXPECT_NEAR(Back.FrameTimes[I] - Back.FrameTimes[0], double(I) / 25, 0.021) << "picture " << I;
}

TEST_F(JoinRun, TheFolderTheDialogAnsweredTakesTheOutput)
{
  TWatchdog Dog(120s, "folder of the answer");
  const TTempDir Other;
  const TMyJoinItems Rows = Probe({A, B});
  auto Moved = [&](const TMyJoinItem&, TJoinDialogAnswer& Answer) {
    // The runner fills in the usual folder before it asks, and the dialog may then change it.
    EXPECT_EQ(Answer.OutputFolder, Places.OutputFolder);
    Answer.OutputFolder = Other.Path().string();
    Answer.OutputName = "joined.mp4";
    return true;
  };
  ASSERT_TRUE(Join(Rows, Moved)) << ::testing::PrintToString(View.Errors);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_FALSE(fs::exists(Out.Path() / "joined.mp4"));
  EXPECT_EQ(ReadFixture(Other.Path() / "joined.mp4").Frames.size(), 100u);
  // In the Completed state the pause button opens the folder. It must show the folder the dialog
  // answered, not the one in Places.
  Runner.PauseClick(); // "Open folder"
  EXPECT_EQ(View.ShownFile, (Other.Path() / "joined.mp4").string());
  EXPECT_EQ(View.ShownFolder, Other.Path().string());
}

TEST_F(JoinRun, OnlyTheFastJoinAsksForTheWorkFolder)
{
  TWatchdog Dog(180s, "work folder");
  // With no work folder given, the runner has to ask the callback, which fails here. Counting the
  // calls shows which kind of join needs the folder.
  Places.WorkFolder.clear();
  int Asked = 0;
  Places.FindWorkFolder = [&]() -> std::string {
    ++Asked;
    throw std::runtime_error("no temporary folder");
  };
  // A re-encoding join runs without it.
  ASSERT_TRUE(Join(Probe({Wide, A}), Dialog("recoded.mp4")))
      << ::testing::PrintToString(View.Errors);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(Asked, 0);
  Runner.CancelClick(); // "Ok"
  // A fast join is refused with the reason.
  EXPECT_FALSE(Runner.BtnJoinClick(Probe({A, B}), Dialog("fast.mp4"), Places));
  EXPECT_EQ(Asked, 1);
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(View.Errors[0], "Error: no temporary folder");
  EXPECT_FALSE(Runner.Busy());
}

TEST_F(JoinRun, ANameNoListCanHoldIsRefusedBeforeAnythingRuns)
{
  // The list for the concat demuxer has one entry per line, so a name with a line break cannot be
  // written into it.
  const fs::path Odd = Out.Path() / "two\nlines.mp4";
  fs::copy_file(B, Odd);
  const TMyJoinItems Rows = Probe({A, Odd});
  ASSERT_EQ(Rows.size(), 2u);
  // The streams do match, so the refusal below can only come from the name.
  ASSERT_TRUE(CanJoinByCopy(Rows));
  EXPECT_FALSE(Runner.BtnJoinClick(Rows, Dialog("joined.mp4"), Places));
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_NE(View.Errors[0].find(Odd.string()), std::string::npos) << View.Errors[0];
  EXPECT_EQ(Encoder.TaskCount(), 0);
  EXPECT_FALSE(Runner.Busy());
  ExpectWorkFolderEmpty();
}

// Inputs named without an extension whose container the copies' table
// knows no writer for: the fast join cannot name its output, and says so
// before anything runs.
TEST_F(JoinRun, AFastJoinWithNoWriterForItsOutputIsRefusedBeforeAnythingRuns)
{
  TWatchdog Dog(60s, "no writer");
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mp3Audio);
  R.Format = "aiff";
  R.Extension = "aiff";
  R.AudioEncoder = "pcm_s16be";
  std::vector<fs::path> Files;
  for (const char* Name : {"first", "second"}) {
    R.Name = Name;
    // The files are moved to names without an extension, so only the probed format is left to tell
    // what to write.
    const fs::path Bare = Out.Path() / Name;
    fs::rename(Shared->Write(R), Bare);
    Files.push_back(Bare);
  }
  const TMyJoinItems Rows = Probe(Files);
  ASSERT_EQ(Rows.size(), 2u);
  bool Offered = false;
  EXPECT_FALSE(Runner.BtnJoinClick(Rows, Dialog("joined", &Offered), Places));
  // The dialog was asked first and offered the fast join; the refusal comes after its answer, as
  // the user could have chosen to recode.
  EXPECT_TRUE(Offered);
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(View.Errors[0], "Error: The first file's name has no extension, and no writer is known for its format "
                            "(aiff): a fast join cannot tell what to write. Choose \"Recode the video\" to join "
                            "these files.");
  EXPECT_EQ(Encoder.TaskCount(), 0);
  EXPECT_FALSE(Runner.Busy());
  EXPECT_FALSE(View.PanelVisible);
  EXPECT_FALSE(fs::exists(Out.Path() / "joined"));
  ExpectWorkFolderEmpty();
}

TEST_F(JoinRun, ARefusedTaskShowsTheEncodersText)
{
  // The folder does not exist, so the encoder cannot take the task. The fake dialog does not check
  // the folder, which lets the join get that far.
  Places.OutputFolder = (Out.Path() / "missing" / "folder").string();
  const TMyJoinItems Rows = Probe({A, B});
  EXPECT_FALSE(Join(Rows, Dialog("joined.mp4")));
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(View.Errors[0].rfind("Error: ", 0), 0u) << View.Errors[0];
  // Something must follow the prefix: the encoder's reason, not a bare "Error: ".
  EXPECT_GT(View.Errors[0].size(), std::string("Error: ").size());
  EXPECT_EQ(Encoder.TaskCount(), 0);
  // The refused start has to undo its earlier steps: no input stays open in the joiner, and the
  // check below finds no list left behind.
  EXPECT_EQ(Joiner.FileCount(), 0);
  EXPECT_FALSE(View.PanelVisible);
  ExpectWorkFolderEmpty();
}

} // namespace

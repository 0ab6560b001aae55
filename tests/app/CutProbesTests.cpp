// The probes of a cut's rows run on a thread of their own before the run:
// the main thread keeps handling events meanwhile, Cancel ends them without
// a task or a file (also while a probe waits in a read), a source they
// cannot open ends them with the error box, and the run that follows is the
// one the probes on the main thread gave.
#include "CutJobs.h"
#include "CutProbes.h"
#include "CutRequestSupport.h"
#include "CutRunner.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFUTF8.h"
#include "GatedInput.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int64_t Ms(int64_t M) { return M * 1000; }

class TPrepView : public ICutRunView {
public:
  void ShowProgressPanel() override
  {
    PanelVisible = true;
    Preparing = false;
  }
  void ShowPreparation(int Percent) override
  {
    if (!PanelVisible)
      CancelDisabled = false;
    PanelVisible = Preparing = true;
    PreparationPercents.push_back(Percent);
  }
  void DisableCancel() override { CancelDisabled = true; }
  void HideProgressPanel() override { PanelVisible = Preparing = false; }
  void UpdateProgress(int, const std::string&, const std::string&, const std::string&) override {}
  void ShowCompletion(const std::string& Text) override { Completion = Text; }
  void SetPauseCaption(const std::string&) override {}
  void SetControlsEnabled(bool Enabled) override { ControlsEnabled = Enabled; }
  bool AskCancel() override
  {
    ++Questions;
    return true;
  }
  void ShowError(const std::string& Text) override { Errors.push_back(Text); }
  void ShowWarning(const std::string& Text) override { Errors.push_back(Text); }
  void ShowInFolder(const std::string&, const std::string&) override {}

  bool PanelVisible = false;
  bool Preparing = false;
  bool CancelDisabled = false;
  bool ControlsEnabled = true;
  int Questions = 0;
  std::vector<int> PreparationPercents;
  std::string Completion;
  std::vector<std::string> Errors;
};

// Holds the probes' thread before a row until the test opens it.
class TGate {
public:
  std::function<void(size_t)> At(size_t Row)
  {
    return [this, Row](size_t R) {
      if (R == Row)
        Wait();
    };
  }
  std::function<void()> Here()
  {
    return [this] { Wait(); };
  }
  bool WaitReached()
  {
    std::unique_lock Lock(FLock);
    return FCond.wait_for(Lock, 60s, [&] { return FReached; });
  }
  void Open()
  {
    std::lock_guard Lock(FLock);
    FOpen = true;
    FCond.notify_all();
  }
  ~TGate() { Open(); }

private:
  void Wait()
  {
    std::unique_lock Lock(FLock);
    FReached = true;
    FCond.notify_all();
    FCond.wait(Lock, [&] { return FOpen; });
  }

  std::mutex FLock;
  std::condition_variable FCond;
  bool FReached = false;
  bool FOpen = false;
};

// 12 s at 25 fps with B-frames, a key frame every 2 s, AAC.
TFixtureRecipe Source()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "probed";
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 12.0;
  R.Gop = 50;
  R.VideoOptions.push_back({"x264-params", "scenecut=0"});
  return R;
}

class CutPreparation : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    LoadTestLibraries(EncoderLibs);
    Shared = std::make_unique<TFixtureFolder>();
    File = Shared->Write(Source());
  }
  static void TearDownTestSuite() { Shared.reset(); }

  void SetUp() override
  {
    ASSERT_TRUE(Encoder.LoadLibraries(GetProgramFolder() + "LibAV")) << Encoder.LastErrMsg;
    fs::create_directories(Out.Path());
  }

  // The request as the window makes it: rows without their probes.
  TCutRequest Unprobed(TCutMode Mode, std::vector<TCutRow> Rows)
  {
    TCutRequest R = CutRequestFor(File, cmRecode, std::move(Rows), Out.Path(), Work.Path());
    R.Mode = Mode;
    return R;
  }

  bool WaitEnd()
  {
    return WaitWithPumping([&] { return Runner.State() == TCutRunner::TState::Completed || !Runner.Busy(); },
                           240000);
  }

  size_t FilesIn(const fs::path& Folder) const
  {
    return size_t(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()));
  }

  // The preparation has ended without a run: idle, the window usable, the
  // rows never handed on, no task left and nothing written.
  void ExpectNoRun(int RowsCalls)
  {
    EXPECT_EQ(Runner.State(), TCutRunner::TState::Idle);
    EXPECT_FALSE(Runner.Busy());
    EXPECT_TRUE(View.ControlsEnabled);
    EXPECT_FALSE(View.PanelVisible);
    EXPECT_EQ(RowsCalls, 0);
    EXPECT_EQ(Encoder.TaskCount(), 0);
    EXPECT_TRUE(View.Completion.empty());
    EXPECT_EQ(FilesIn(Out.Path()), 0u);
    EXPECT_EQ(FilesIn(Work.Path()), 0u);
  }

  static inline std::unique_ptr<TFixtureFolder> Shared;
  static inline fs::path File;
  TTempDir Out;
  TTempDir Work;
  TRIZoraruv Encoder;
  TPrepView View;
  TCutRunner Runner{Encoder, View};
};

// The rows' fields that the probes fill.
void ExpectSameProbes(const std::vector<TCutRow>& Got, const std::vector<TCutRow>& Want)
{
  ASSERT_EQ(Got.size(), Want.size());
  for (size_t I = 0; I < Got.size(); ++I) {
    SCOPED_TRACE("row " + std::to_string(I));
    EXPECT_EQ(Got[I].KeyFrame, Want[I].KeyFrame);
    EXPECT_EQ(Got[I].NextKeyFrame, Want[I].NextKeyFrame);
    EXPECT_EQ(Got[I].NoKeyFrameToEnd, Want[I].NoKeyFrameToEnd);
    EXPECT_EQ(Got[I].CopyEnd, Want[I].CopyEnd);
    EXPECT_EQ(Got[I].TailSoundLead, Want[I].TailSoundLead);
  }
}

TEST_F(CutPreparation, ProbesRunWhileTheMainThreadHandlesEvents)
{
  TWatchdog Dog(300s, "preparation");
  const std::vector<TCutRow> Rows{{Ms(1400), Ms(3000)}, {Ms(5400), Ms(7000)}, {Ms(8400), Ms(9600)}};
  const TCutRequest Probed = CutRequestFor(File, cmSmart, Rows, Out.Path(), Work.Path());
  TGate Gate;
  Runner.BeforeProbeRow = Gate.At(1);
  std::vector<TCutRow> Seen;
  int RowsCalls = 0;
  ASSERT_TRUE(Runner.PrepareRun(Unprobed(cmSmart, Rows), [&](const std::vector<TCutRow>& R) {
    Seen = R;
    ++RowsCalls;
  }));
  // The handler has returned with the probes held before the second row.
  ASSERT_TRUE(Gate.WaitReached());
  EXPECT_EQ(Runner.State(), TCutRunner::TState::Preparing);
  EXPECT_TRUE(Runner.Busy());
  EXPECT_TRUE(View.Preparing);
  EXPECT_FALSE(View.ControlsEnabled);
  // An event posted now is handled now, and so is the first row's progress.
  bool Handled = false;
  const HWND Endpoint = AllocateMessageWindow([&](TMessage&) { Handled = true; });
  ASSERT_TRUE(PostMessageTo(Endpoint, WM_USER));
  EXPECT_TRUE(WaitWithPumping([&] { return Handled && !View.PreparationPercents.empty() &&
                                           View.PreparationPercents.back() == 33; },
                              60000));
  DeallocateMessageWindow(Endpoint);
  EXPECT_EQ(Runner.State(), TCutRunner::TState::Preparing);
  EXPECT_EQ(Encoder.TaskCount(), 0);
  EXPECT_EQ(RowsCalls, 0);
  EXPECT_EQ(FilesIn(Out.Path()), 0u);

  Gate.Open();
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(View.Errors.empty()) << View.Errors.front();
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(RowsCalls, 1);
  // What the probes on the main thread found.
  ExpectSameProbes(Seen, Probed.Rows);
  Runner.CancelClick(); // "Ok"
  EXPECT_TRUE(View.ControlsEnabled);
  std::vector<fs::path> Outputs;
  for (const auto& E : fs::directory_iterator(Out.Path()))
    Outputs.push_back(E.path());
  std::sort(Outputs.begin(), Outputs.end());
  ASSERT_EQ(Outputs.size(), 3u);
  const int Firsts[] = {35, 135, 210}, Lasts[] = {74, 174, 239};
  for (size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(Outputs[I].string());
    const TFixtureReadBack B = ReadFixture(Outputs[I]);
    ASSERT_FALSE(B.Frames.empty());
    EXPECT_EQ(B.Frames.front(), Firsts[I]);
    EXPECT_GE(B.Frames.back(), Lasts[I]);
    EXPECT_LE(B.Frames.back(), Lasts[I] + Probed.Source.ReorderDelay + 1);
    EXPECT_EQ(B.Frames, FrameRange(int(B.Frames.size()), Firsts[I]));
  }
}

// Cancel while a probe is held, before the tasks are added, once they are
// added, and at once: the preparation ends without a question, no task is
// left and nothing is written. The panel stays, its Cancel disabled and its
// text as it was, until the preparation's thread has ended.
TEST_F(CutPreparation, CancelEndsItWithoutATaskOrAFile)
{
  TWatchdog Dog(120s, "cancelled preparation");
  enum class THold { Probe, BeforeTasks, AfterTasks, None };
  for (const THold Hold : {THold::Probe, THold::BeforeTasks, THold::AfterTasks, THold::None}) {
    SCOPED_TRACE(Hold == THold::Probe         ? "a probe held"
                 : Hold == THold::BeforeTasks ? "before the tasks"
                 : Hold == THold::AfterTasks  ? "after the tasks were added"
                                              : "at once");
    TGate Gate;
    Runner.BeforeProbeRow = Hold == THold::Probe ? Gate.At(0) : Hold == THold::BeforeTasks ? Gate.At(2) : nullptr;
    Runner.AfterSetUp = Hold == THold::AfterTasks ? Gate.Here() : nullptr;
    int RowsCalls = 0;
    ASSERT_TRUE(Runner.PrepareRun(Unprobed(cmSmart, {{Ms(1400), Ms(3000)}, {Ms(5400), Ms(7000)}}),
                                  [&](const std::vector<TCutRow>&) { ++RowsCalls; }));
    if (Hold != THold::None) {
      ASSERT_TRUE(Gate.WaitReached());
    }
    if (Hold == THold::AfterTasks) {
      // The heads and tails added, their lists written.
      EXPECT_GT(Encoder.TaskCount(), 0);
      EXPECT_GT(FilesIn(Work.Path()), 0u);
    }
    const size_t Percents = View.PreparationPercents.size();
    Runner.CancelClick();
    EXPECT_EQ(View.Questions, 0);
    EXPECT_TRUE(View.PanelVisible);
    EXPECT_TRUE(View.Preparing);
    EXPECT_TRUE(View.CancelDisabled);
    Gate.Open();
    ASSERT_TRUE(WaitWithPumping([&] { return !Runner.Busy(); }, 60000));
    EXPECT_EQ(View.PreparationPercents.size(), Percents) << "no new text after Cancel";
    ExpectNoRun(RowsCalls);
    EXPECT_TRUE(View.Errors.empty());
  }
}

// Cancel while a probe waits in a read of a stalled input: the gate is never
// opened, so only the read's interrupt can end it. The preparation ends with
// no task and no file.
TEST_F(CutPreparation, CancelEndsAProbeThatWaitsInARead)
{
  TWatchdog Dog(120s, "probe waiting in a read");
  const TCutRequest Request = Unprobed(cmSmart, {{Ms(1400), Ms(3000)}});
  TGatedInput Input;
  const TInputSeamInUse Seam({TGatedInput::Open, TGatedInput::Close});
  Input.Hold();
  int RowsCalls = 0;
  ASSERT_TRUE(Runner.PrepareRun(Request, [&](const std::vector<TCutRow>&) { ++RowsCalls; }));
  ASSERT_TRUE(WaitWithPumping([&] { return Input.Waiting(); }, 60000));
  EXPECT_EQ(Runner.State(), TCutRunner::TState::Preparing);
  Runner.CancelClick();
  ASSERT_TRUE(WaitWithPumping([&] { return !Runner.Busy(); }, 60000));
  ExpectNoRun(RowsCalls);
  EXPECT_TRUE(View.Errors.empty());
  EXPECT_EQ(Input.OpenCount(), 0);
}

// Cancel while the set-up's open of the source (a task being added) waits
// in a read of a stalled input that has no read time-out: only the stop can
// end it. The panel stays with Cancel disabled until the thread has ended;
// then no task and no file is left.
TEST_F(CutPreparation, CancelEndsTheSetUpsOpenThatWaitsInARead)
{
  TWatchdog Dog(120s, "set-up waiting in a read");
  for (const TCutMode Mode : {cmSmart, cmKeyFrame}) {
    SCOPED_TRACE(Mode == cmSmart ? "exact" : "from a key frame");
    View = TPrepView{};
    Encoder.SetReadTimeout(0);
    const TCutRequest Request = Unprobed(Mode, {{Ms(1400), Ms(3000)}, {Ms(5400), Ms(7000)}});
    TGatedInput Input;
    // The probes read the file itself; the set-up's first open waits.
    const TTaskInputSeamInUse Seam({TGatedInput::Open, TGatedInput::Close});
    Input.Hold();
    int RowsCalls = 0;
    ASSERT_TRUE(Runner.PrepareRun(Request, [&](const std::vector<TCutRow>&) { ++RowsCalls; }));
    ASSERT_TRUE(WaitWithPumping([&] { return Input.Waiting(); }, 60000));
    EXPECT_EQ(Runner.State(), TCutRunner::TState::Preparing);
    EXPECT_EQ(Encoder.TaskCount(), 0);
    Runner.CancelClick();
    EXPECT_TRUE(View.PanelVisible);
    EXPECT_TRUE(View.CancelDisabled);
    EXPECT_TRUE(Runner.Busy());
    ASSERT_TRUE(WaitWithPumping([&] { return !Runner.Busy(); }, 60000));
    ExpectNoRun(RowsCalls);
    EXPECT_EQ(View.Questions, 0);
    EXPECT_TRUE(View.Errors.empty());
    EXPECT_EQ(Input.OpenCount(), 0);
  }
}

// A source the probes cannot open (gone while the decoder opens it, back
// before the tasks would be added; or refused to their readers) ends the
// preparation in both copying modes with the error box naming it: no task
// runs and nothing is written. An unprobed exact cut would copy from an
// earlier key frame and pass for done.
TEST_F(CutPreparation, ASourceTheProbesCannotOpenEndsItWithTheErrorBox)
{
  TWatchdog Dog(240s, "unreadable source");
  const fs::path Away = File.string() + ".away";
  for (const TCutMode Mode : {cmSmart, cmKeyFrame})
    for (const bool Gone : {true, false}) {
      SCOPED_TRACE(std::string(Mode == cmSmart ? "exact" : "from a key frame") +
                   (Gone ? ", the file gone" : ", its readers refused"));
      View = TPrepView{};
      const TCutRequest Request = Unprobed(Mode, {{Ms(1400), Ms(3000)}, {Ms(5400), Ms(7000)}});
      TGatedInput Input;
      const TInputSeamInUse Seam({TGatedInput::Open, TGatedInput::Close});
      if (Gone)
        fs::rename(File, Away);
      else
        Input.Refuse();
      Runner.BeforeProbeRow = [&](size_t Row) {
        if (Row == Request.Rows.size() && fs::exists(Away))
          fs::rename(Away, File);
      };
      int RowsCalls = 0;
      ASSERT_TRUE(Runner.PrepareRun(Request, [&](const std::vector<TCutRow>&) { ++RowsCalls; }));
      ASSERT_TRUE(WaitEnd());
      if (fs::exists(Away))
        fs::rename(Away, File);
      ExpectNoRun(RowsCalls);
      ASSERT_EQ(View.Errors.size(), 1u);
      EXPECT_EQ(View.Errors[0].rfind("Error: ", 0), 0u) << View.Errors[0];
      EXPECT_NE(View.Errors[0].find(File.string()), std::string::npos) << View.Errors[0];
      EXPECT_EQ(Input.OpenCount(), 0);
    }
}

// A preparation whose thread cannot start reports it and leaves the runner
// usable: the next Cut runs.
TEST_F(CutPreparation, AThreadThatCannotStartLeavesItUsable)
{
  TWatchdog Dog(120s, "failed start");
  Runner.BeforePreparationStart = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const TCutRequest R = Unprobed(cmKeyFrame, {{Ms(1400), Ms(3000)}});
  EXPECT_FALSE(Runner.PrepareRun(R));
  ExpectNoRun(0);
  ASSERT_EQ(View.Errors.size(), 1u);
  EXPECT_EQ(View.Errors[0].rfind("Error: ", 0), 0u) << View.Errors[0];

  Runner.BeforePreparationStart = nullptr;
  ASSERT_TRUE(Runner.PrepareRun(R));
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
  EXPECT_EQ(FilesIn(Out.Path()), 1u);
}

// A mode without probes starts its run at once.
TEST_F(CutPreparation, ModesWithoutProbesStartAtOnce)
{
  TWatchdog Dog(120s, "recode");
  int RowsCalls = 0;
  ASSERT_TRUE(Runner.PrepareRun(Unprobed(cmRecode, {{Ms(1400), Ms(2000)}}),
                                [&](const std::vector<TCutRow>&) { ++RowsCalls; }));
  EXPECT_EQ(Runner.State(), TCutRunner::TState::FirstBatch);
  EXPECT_EQ(RowsCalls, 1);
  EXPECT_TRUE(View.PreparationPercents.empty());
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(View.Completion, "Task has been completed");
}

// A stop given before the probes leaves every row unprobed and their
// decoder unopened; the search on a file with no key frame after the start
// stops reading to its end.
TEST(CutProbes, AStopLeavesTheRowsUnprobed)
{
  LoadTestLibraries(EncoderLibs);
  TFixtureFolder Folder;
  TFixtureRecipe Sparse = Source();
  Sparse.Gop = 1000; // one key frame, at the start
  const fs::path File = Folder.Write(Sparse);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  std::vector<TCutRow> Rows{{Ms(1400), Ms(3000)}};
  FindRowKeyFrames(D, cmSmart, Rows);
  EXPECT_TRUE(Rows[0].NoKeyFrameToEnd);
  EXPECT_NE(Rows[0].CopyEnd, UnknownTime);

  TReadStop Stop;
  Stop.Stop();
  FindRowKeyFrames(D, cmSmart, Rows, &Stop);
  EXPECT_FALSE(Rows[0].NoKeyFrameToEnd);
  EXPECT_EQ(Rows[0].KeyFrame, UnknownTime);
  EXPECT_EQ(Rows[0].CopyEnd, UnknownTime);
  EXPECT_EQ(ContiguousCopyEnd(File.string(), D.FirstVideoStreamIndex(), Ms(3000), &Stop), UnknownTime);
  // The probes' own decoder: a stop given before its open is not undone by
  // the open, and is no error.
  TZAVidivir Probing;
  std::string Error = "unset";
  EXPECT_FALSE(LoadForProbes(Probing, File.string(), Stop, Error));
  EXPECT_TRUE(Error.empty()) << Error;
}

// Which pictures a copy can follow a head from: an IDR (HEVC: also BLA)
// unit anywhere in the packet, after start codes or length prefixes as the
// stream's parameters say. A packet cut short or lying about its units'
// sizes reads as no such picture, and nothing is read past its end (the
// sanitizers watch the copies, sized to the byte).
TEST(CutProbes, PicturesWhereTheDecoderStartsAfresh)
{
  using TBytes = std::vector<uint8_t>;
  const TBytes AvcC = {1, 0x64, 0, 0x1f, 0xff}; // length prefixes of 4 bytes
  const TBytes AvcC2 = {1, 0x64, 0, 0x1f, 0xfd}; // of 2 bytes
  TBytes HvcC(23, 0);
  HvcC[0] = 1;
  HvcC[21] = 0x0f;
  const TBytes AnnexB = {0, 0, 0, 1, 0x67};
  const struct {
    const char* Name;
    bool Hevc;
    TBytes Extra, Packet;
    bool Afresh;
  } Cases[] = {
      {"start codes: delimiter, then an IDR slice", false, AnnexB, {0, 0, 0, 1, 9, 0xf0, 0, 0, 1, 0x65, 0x88}, true},
      {"start codes: a recovery point's I slice", false, {}, {0, 0, 0, 1, 6, 6, 0, 0, 1, 0x41, 0x9a}, false},
      {"start codes: the IDR's header is the last byte", false, {}, {0, 0, 1, 0x65}, true},
      {"start codes: a start code without a header", false, {}, {0, 0, 0, 1}, false},
      {"prefixes: a parameter set, then an IDR slice", false, AvcC, {0, 0, 0, 1, 0x67, 0, 0, 0, 2, 0x65, 0x88}, true},
      {"prefixes of 2 bytes: an IDR slice", false, AvcC2, {0, 2, 0x65, 0x88}, true},
      {"prefixes: a non-IDR slice", false, AvcC, {0, 0, 0, 2, 0x41, 0x9a}, false},
      {"prefixes: a unit longer than the packet", false, AvcC, {0, 0, 0, 9, 0x65, 0x88}, false},
      {"prefixes: a unit of no bytes", false, AvcC, {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, false},
      {"prefixes: a prefix cut short", false, AvcC, {0, 0, 0}, false},
      {"prefixes: a prefix without its unit", false, AvcC, {0, 0, 0, 1}, false},
      {"an empty packet", false, AvcC, {}, false},
      {"an empty packet, start codes", false, {}, {}, false},
      {"a record of one byte reads as start codes", false, {1}, {0, 0, 1, 0x65}, true},
      {"HEVC prefixes: an IDR unit", true, HvcC, {0, 0, 0, 3, 19 << 1, 1, 0xaf}, true},
      {"HEVC prefixes: a BLA unit", true, HvcC, {0, 0, 0, 3, 16 << 1, 1, 0xaf}, true},
      {"HEVC prefixes: a clean random access", true, HvcC, {0, 0, 0, 3, 21 << 1, 1, 0xaf}, false},
      {"HEVC start codes: an IDR unit", true, {}, {0, 0, 1, 20 << 1, 1}, true},
      {"HEVC: a record cut short reads as start codes", true, TBytes(AvcC), {0, 0, 0, 3, 19 << 1, 1, 0xaf}, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Heap copies of the exact sizes: a read past the end is caught.
    const std::unique_ptr<uint8_t[]> Extra(new uint8_t[C.Extra.size()]), Packet(new uint8_t[C.Packet.size()]);
    std::copy(C.Extra.begin(), C.Extra.end(), Extra.get());
    std::copy(C.Packet.begin(), C.Packet.end(), Packet.get());
    EXPECT_EQ(PictureStartsAfresh(C.Hevc, {Extra.get(), C.Extra.size()}, {Packet.get(), C.Packet.size()}), C.Afresh);
  }
}

} // namespace

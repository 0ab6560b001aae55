// A user's join on a real X server: the main window's Join, three clips of
// one kind dropped on the list, the fast join through the output dialog, and
// the output read back frame by frame.
#include "XcbTestApp.h"
#include "ModalTestSupport.h"

#include "CutProgressPanel.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "RowGate.h"
#include "TempDir.h"
#include "TestLibraries.h"
#include "UnitBitmapButton.h"
#include "UnitClipdeck.h"
#include "UnitMessage.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidsplice.h"
#include "UnitRapidspliceQuery.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <fstream>
#include <functional>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Checks Done before the clock, so a condition that already holds returns true without handling an
// event. Otherwise it alternates between the Qt events and ProcessPendingMessages on the calling
// thread, which keeps the windows under test alive while it waits. The caller has to look at the
// false returned on timeout.
bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit)
{
  const auto End = std::chrono::steady_clock::now() + HangLimit(Limit);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End)
      return false;
    // The 20 ms cap keeps a steady stream of events from holding off the next look at Done and at
    // the deadline.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ProcessPendingMessages();
  }
  return true;
}

// Drops Files on Target as the window system hands over a drop.
void DropFiles(QWidget* Target, const std::vector<fs::path>& Files)
{
  QMimeData Data;
  QList<QUrl> Urls;
  for (const auto& F : Files)
    Urls.push_back(QUrl::fromLocalFile(QString::fromStdString(F.string())));
  Data.setUrls(Urls);
  const QPointF At(Target->width() / 2.0, Target->height() / 2.0);
  // Both events point at Data, which is on the stack. That works because sendEvent delivers
  // synchronously, before this function returns.
  QDragEnterEvent Enter(At.toPoint(), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target, &Enter);
  // A failed ASSERT leaves just this helper, not the calling test. The caller goes on and fails a
  // second time when the rows it waits for don't appear.
  ASSERT_TRUE(Enter.isAccepted()) << "the list refused the drop";
  QDropEvent Drop(At, Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Target, &Drop);
}

// Gives each test default settings, temporary folders for configuration and output, and a
// responder that answers message boxes without a user. The settings are reached through
// AppSettings() and outlive the fixture object, so they are reset on the way in and on the way
// out.
class JoinerXTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A skip here returns from SetUp and the test body isn't run, but GoogleTest still calls
    // TearDown, which must therefore cope with a half-done setup.
    if (!XcbTestApp())
      GTEST_SKIP() << "Xvfb cannot run here";
    LoadTestLibraries(EncoderLibs);
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = GetProgramFolder();
    AppSettings().ConfigFolder = Config.Path().string() + "/";
    AppSettings().StateFolder = Config.Path().string() + "/";
    AppSettings().OutputFolder = Out.Path().string();
    AppSettings().LanguageName = "English";
    // Texts are collected so that a test can assert that no box came up. Yes/No questions get No,
    // so a question is declined rather than silently agreed to; other boxes get Ok.
    SetMessageBoxResponder([this](const TMessageBoxCall& Call) {
      Boxes.push_back(Call.Text);
      return Call.Buttons == TMsgButtons::YesNo ? TMsgResult::No : TMsgResult::Ok;
    });
  }
  void TearDown() override
  {
    // The responder captures this, so it has to be gone before the fixture is destroyed.
    SetMessageBoxResponder(nullptr);
    AppSettings() = TAppSettings{};
  }
  TTempDir Config;
  TTempDir Out;
  TFixtureFolder Fixtures;
  std::vector<std::string> Boxes;
};

TEST_F(JoinerXTest, ThreeDroppedClipsJoinLosslessly)
{
  TWatchdog Guard(240s, "joiner on X");
  std::vector<fs::path> Clips;
  for (const char* Name : {"one", "two", "three"}) {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = Name;
    R.Seconds = 2.0;
    Clips.push_back(Fixtures.Write(R));
  }

  TFrmClipdeck Main;
  // The main window has read the settings: the output goes to the test's
  // folder all the same.
  AppSettings().OutputFolder = Out.Path().string();
  Main.move(40, 30);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));

  bool Joined = false;
  std::string Failure;
  // The handler is set up before the click on Main.BtnJoin, because Joined is read straight after
  // that click with no pumping in between: the whole join has to run inside it.
  WhenModal<TFrmRapidsplice>([&](TFrmRapidsplice& W) {
    // Closing the window lets the click that opened it return, so a failed step ends the test with
    // its reason instead of waiting for the watchdog.
    auto Fail = [&](const std::string& Why) {
      Failure = Why;
      W.close();
    };
    if (!QTest::qWaitForWindowExposed(&W))
      return Fail("the joiner did not show");
    DropFiles(W.ScrollBoxList->viewport(), Clips);
    // The row count alone isn't enough: the window must also have stopped being busy before Join
    // is clicked.
    if (!PumpUntil([&] { return W.Rows().size() == 3 && !W.Busy(); }, 30s))
      return Fail("the dropped clips were not added");
    GrabScreenOf(W, "FrmRapidsplice-list");

    WhenModal<TFrmRapidspliceQuery>([&](TFrmRapidspliceQuery& D) {
      if (QTest::qWaitForWindowExposed(&D))
        GrabScreenOf(D, "FrmRapidspliceQuery");
      // EXPECT rather than ASSERT, since an early return would skip the click on Ok and leave the
      // dialog open.
      EXPECT_TRUE(D.RBtnRapidsplice->isChecked()) << "the fast join is not offered";
      D.EditName->setText("joined");
      QTest::mouseClick(D.BtnOk, Qt::LeftButton);
    });
    QTest::mouseClick(W.BtnJoin, Qt::LeftButton);
    if (!PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s))
      return Fail("the join did not complete");
    GrabScreenOf(W, "FrmRapidsplice-done");
    EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Task has been completed");
    QTest::mouseClick(W.PanelProcess->BtnTaskCancel, Qt::LeftButton); // "Ok"
    Joined = true;
    QTest::mouseClick(W.BtnSysClose, Qt::LeftButton);
  });
  QTest::mouseClick(Main.BtnJoin, Qt::LeftButton);

  // Comes before the ASSERT on Joined so that the reason for a failure is reported before the test
  // stops.
  EXPECT_EQ(Failure, "");
  ASSERT_TRUE(Joined);
  // Boxes.front() is evaluated only when the expectation fails, that is, when there is at least
  // one entry.
  EXPECT_TRUE(Boxes.empty()) << Boxes.front();
  EXPECT_TRUE(Main.isVisible()) << "the main window did not come back";

  const TFixtureReadBack R = ReadFixture(Out / "joined.mp4");
  // Each two-second clip contributes 50 frames, so the joined file must hold 150, with the
  // sequence starting over at each clip. A frame lost or doubled at a seam shows up as a mismatch.
  std::vector<int> Want;
  for (int I = 0; I < 3; ++I) {
    const std::vector<int> One = FrameRange(50);
    Want.insert(Want.end(), One.begin(), One.end());
  }
  EXPECT_EQ(R.Frames, Want);
}

// After Ok the joiner paints at once, its panel showing the preparation,
// while the inputs are still being opened (held here before the second):
// what the screen shows of the window is what the window draws, with no
// remains of the closed dialog.
TEST_F(JoinerXTest, TheWindowPaintsWhileTheInputsOpen)
{
  TWatchdog Guard(180s, "join start on X");
  std::vector<fs::path> Clips;
  for (const char* Name : {"first", "second"}) {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = Name;
    R.Seconds = 2.0;
    Clips.push_back(Fixtures.Write(R));
  }
  TFrmRapidsplice W;
  W.move(40, 30);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  W.AddJoinFiles({Clips[0].string(), Clips[1].string()});
  ASSERT_TRUE(PumpUntil([&] { return W.Rows().size() == 2 && !W.Busy(); }, 30s));
  const auto Gate = std::make_shared<TRowGate>();
  // Declared after W and so destroyed before it, also when one of the ASSERTs below returns early
  // while the join is still held at the gate.
  const TOpenOnExit Release{Gate};
  const std::thread::id Main = std::this_thread::get_id();
  // The main thread's id goes along so that SeenOnMain can tell at the end whether a row was
  // opened on it. The lambda shares ownership of the gate and may outlive this scope.
  W.Runner().BeforeOpenRow = [Gate, Main](size_t Row) { Gate->Pass(Row, Main); };
  WhenModal<TFrmRapidspliceQuery>([&](TFrmRapidspliceQuery& D) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&D));
    D.EditName->setText("joined");
    QTest::mouseClick(D.BtnOk, Qt::LeftButton);
  });
  QTest::mouseClick(W.BtnJoin, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return Gate->Reached(); }, 60s));
  ASSERT_TRUE(W.PanelProcess->isVisible());
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Preparing...");
  ASSERT_TRUE(CatchUpWithXServer(W));
  const QImage Shot = GrabScreenOf(W, "FrmRapidsplice-opening");
  const QImage Drawn = W.grab().toImage();
  // The player's pane is a native window of its own, drawn by the server.
  const QRect Pane(W.PanelPlayer->mapTo(&W, QPoint(0, 0)), W.PanelPlayer->size());
  // Offset of the client area within the framed window. With the frame at (40, 30) and the client
  // area at (44, 54) it is (4, 24), so drawn pixel (10, 10) is compared with shot pixel (14, 34).
  const QPoint Origin = W.geometry().topLeft() - W.frameGeometry().topLeft();
  int Differ = 0, Compared = 0;
  for (int Y = 0; Y < Drawn.height(); ++Y)
    for (int X = 0; X < Drawn.width(); ++X) {
      if (Pane.contains(X, Y) || !Shot.valid(X + Origin.x(), Y + Origin.y()))
        continue;
      const QRgb A = Drawn.pixel(X, Y), B = Shot.pixel(X + Origin.x(), Y + Origin.y());
      ++Compared;
      // The three channel differences are summed: 8 in each makes 24 and still passes, 25 in a
      // single channel counts as different.
      if (std::abs(qRed(A) - qRed(B)) + std::abs(qGreen(A) - qGreen(B)) + std::abs(qBlue(A) - qBlue(B)) > 24)
        ++Differ;
    }
  // Guards against an empty comparison: if nearly all pixels were skipped, the next check would
  // mean little. A 900 by 600 window needs more than 180000 compared pixels.
  EXPECT_GT(Compared, Drawn.width() * Drawn.height() / 3);
  // Allows just under one percent: of 300000 compared pixels, at most 2999 may differ.
  EXPECT_LT(Differ, Compared / 100) << "the screen does not show what the window draws";
  Gate->Open();
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
  EXPECT_FALSE(Gate->SeenOnMain());
  EXPECT_EQ(ReadFixture(Out / "joined.mp4").Frames.size(), 100u);
  QTest::mouseClick(W.PanelProcess->BtnTaskCancel, Qt::LeftButton); // "Ok"
  W.close();
}

TEST_F(JoinerXTest, ModifyMovesTheJoinAwayFromAnExistingFile)
{
  TWatchdog Guard(240s, "modified folder on X");
  std::vector<fs::path> Clips;
  for (const char* Name : {"Clip", "next"}) {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = Name;
    Clips.push_back(Fixtures.Write(R));
  }
  // The numbered scheme proposes the name that exists in the old folder.
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1;
  const fs::path Old = Out / "Old", New = Out / "New";
  fs::create_directories(Old);
  fs::create_directories(New);
  // The temporary stream is closed at the end of the statement, so the marker text is on disk
  // before the join starts.
  std::ofstream(Old / "Clip-0001.mp4") << "keep";
  AppSettings().OutputFolder = Old.string();

  TFrmRapidsplice W;
  W.move(40, 30);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  DropFiles(W.ScrollBoxList->viewport(), Clips);
  ASSERT_TRUE(PumpUntil([&] { return W.Rows().size() == 2 && !W.Busy(); }, 30s));
  bool Modified = false;
  WhenModal<TFrmRapidspliceQuery>([&](TFrmRapidspliceQuery& D) {
    // Set up before the click on BtnModify, because the folder is read back directly after that
    // click.
    WhenShown("FrmCutOption", [&](QWidget* O) {
      Child<QLineEdit>(O, "EditFolder")->setText(QString::fromStdString(New.string()));
      QTest::mouseClick(Child<QWidget>(O, "BtnOk"), Qt::LeftButton);
    });
    QTest::mouseClick(D.BtnModify, Qt::LeftButton);
    Modified = D.EditFolder->text().startsWith(QString::fromStdString(New.string()));
    // The proposed name has to stay the same after the move, although it's taken in the old folder
    // and free in the new one.
    EXPECT_EQ(D.EditName->text(), "Clip-0001");
    QTest::mouseClick(D.BtnOk, Qt::LeftButton);
  });
  QTest::mouseClick(W.BtnJoin, Qt::LeftButton);
  ASSERT_TRUE(Modified) << "the options dialog did not change the folder";
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Task has been completed");
  QTest::mouseClick(W.PanelProcess->BtnTaskCancel, Qt::LeftButton); // "Ok"
  std::string Kept;
  // If the old file were missing, Kept would stay empty, so both a lost and an overwritten file
  // fail the comparison.
  std::getline(std::ifstream(Old / "Clip-0001.mp4"), Kept);
  EXPECT_EQ(Kept, "keep");
  EXPECT_EQ(ReadFixture(New / "Clip-0001.mp4").Frames.size(), 100u);
  // The responder would have answered a question about the existing file unnoticed, so this shows
  // that none was asked.
  EXPECT_TRUE(Boxes.empty()) << Boxes.front();
  W.close();
}

TEST_F(JoinerXTest, TheEmptyVideoPaneShowsNothingOfAClosedDialog)
{
  TWatchdog Guard(120s, "empty pane");
  TFrmRapidsplice W;
  W.move(40, 30);
  W.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&W));
  QWidget* Pane = W.PanelPlayer;
  bool Shown = false;
  WhenModal<QFileDialog>([&](QFileDialog& D) {
    // The light dialog right over the pane, then cancelled.
    D.setGeometry(QRect(Pane->mapToGlobal(QPoint(0, 0)), Pane->size()));
    Shown = QTest::qWaitForWindowExposed(&D);
    // Leaves the dialog up long enough to be painted over the pane before it is dismissed.
    QTest::qWait(300);
    D.reject();
  });
  W.BtnOpenClick();
  ASSERT_TRUE(Shown);
  // The condition never holds, so this is a plain pause that keeps handling events and gives the
  // window time to repaint; the false result is expected.
  PumpUntil([] { return false; }, 300ms);
  const QImage Shot = GrabScreenOf(W, "FrmRapidsplice-empty-pane");
  // The pane without the hint floating over its middle.
  const QRect Area(Pane->mapTo(&W, QPoint(0, 0)), Pane->size());
  const QRect Hint(W.PanelSM->mapTo(&W, QPoint(0, 0)), W.PanelSM->size());
  // Counts pixels with a grey value above 60 of 255. The empty pane is expected to be dark
  // throughout, so a single lighter pixel fails the test.
  int Light = 0;
  // QRect::bottom() and right() name the last row and column inside the rectangle, hence <=: a top
  // of 10 and a height of 5 give rows 10 to 14.
  for (int Y = Area.top(); Y <= Area.bottom(); ++Y)
    for (int X = Area.left(); X <= Area.right(); ++X)
      if (!Hint.contains(X, Y) && Shot.valid(X, Y) && qGray(Shot.pixel(X, Y)) > 60)
        ++Light;
  EXPECT_EQ(Light, 0) << "the pane shows what lay over it";
  W.close();
}

} // namespace

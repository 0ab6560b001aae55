// The cutter on a real X server, driven by mouse and keyboard events: open a
// file through the open dialog, mark two segments by typing and on the track
// bar, cut them exactly, and read the outputs back frame by frame.
#include "XcbTestApp.h"

#include "CutProgressPanel.h"
#include "CutTrackBar.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "UnitBitmapButton.h"
#include "UnitProgram.h"
#include "UnitRapidtrim.h"
#include "UnitRapidtrimQuery.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <functional>

namespace {

using namespace std::chrono_literals;

constexpr int64_t Frame = 40000;

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit)
{
  return WaitWithPumping(
      [&] {
        QCoreApplication::processEvents();
        return Done();
      },
      static_cast<uint32_t>(HangLimit(Limit).count()));
}

void WhenShown(const std::function<QWidget*()>& Dialog, const std::function<void(QWidget*)>& Act)
{
  auto* Poll = new QTimer;
  Poll->setInterval(30);
  QObject::connect(Poll, &QTimer::timeout, [Poll, Dialog, Act] {
    QWidget* D = Dialog();
    if (!D || !D->isVisible())
      return;
    Poll->stop();
    Poll->deleteLater();
    Act(D);
  });
  Poll->start();
}

void Click(QWidget* W, QPoint At = {})
{
  QTest::mouseClick(W, Qt::LeftButton, {}, At.isNull() ? W->rect().center() : At);
}

// Types a time into a masked edit from its first digit.
void TypeTime(QLineEdit* Edit, const char* Digits)
{
  Click(Edit);
  QTest::keyClick(Edit, Qt::Key_Home);
  QTest::keyClicks(Edit, Digits);
}

int FirstFrameAtOrAfter(int64_t T) { return static_cast<int>((T + Frame - 1) / Frame); }

TEST(CutterWindowX, OpenMarkTwoSegmentsAndCutExactly)
{
  if (!XcbTestApp())
    GTEST_SKIP() << "Xvfb cannot run here";
  TWatchdog Guard(240s, "cutter flow on X");
  PreparePlayerOnX();
  TFixtureFolder Fixtures;
  TFixtureRecipe Recipe;
  Recipe.Name = "flow";
  Recipe.VideoEncoder = "libx264";
  Recipe.VideoOptions = {{"preset", "ultrafast"}};
  Recipe.AudioEncoder = "aac";
  Recipe.Seconds = 10;
  Recipe.Gop = 50;
  const auto File = Fixtures.Write(Recipe);
  TTempDir Out;
  TAppSettings& S = AppSettings();
  S.OutputFolder = Out.Path().string();
  S.ConfigFolder = (Out.Path() / "").string();
  S.NameOneIdx = 0;
  S.NameTwoIdx = 1;

  TEngineHost Host;
  auto W = std::make_unique<TFrmRapidtrim>();
  W->move(20, 20);
  W->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
  QApplication::setActiveWindow(W.get());

  // Open through the open dialog: its file name typed, then Enter.
  WhenShown([&] { return static_cast<QWidget*>(W->OpenDialogVideo); }, [&](QWidget* D) {
    auto* Name = D->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(Name, nullptr);
    static_cast<QFileDialog*>(D)->selectFile(QString::fromStdString(File.string()));
    Name->setText(QString::fromStdString(File.string()));
    // The name completer's list would take the Enter.
    if (QWidget* Popup = QApplication::activePopupWidget())
      Popup->close();
    QTest::keyClick(Name, Qt::Key_Return);
    auto* Again = new QTimer;
    Again->setInterval(300);
    // On a busy machine the dialog may miss the key; in the end it is
    // accepted with the typed name rather than left hanging.
    QObject::connect(Again, &QTimer::timeout, [Again, D, Name, Tries = 0]() mutable {
      if (!D->isVisible()) {
        Again->stop();
        Again->deleteLater();
        return;
      }
      if (QWidget* Popup = QApplication::activePopupWidget())
        Popup->close();
      if (++Tries < 5)
        QTest::keyClick(Name, Qt::Key_Return);
      else
        QMetaObject::invokeMethod(D, "accept");
    });
    Again->start();
  });
  Click(W->BtnOpen);
  ASSERT_TRUE(PumpUntil([&] { return !W->Items.empty() && W->FileDuration > 0 && W->FrameDuration > 0; }, 60s))
      << "the file did not open";
  ASSERT_TRUE(PumpUntil([&] { return !W->PreviewPicture().isNull(); }, 10s));
  // The name completer's list may outlive the dialog for a moment.
  if (QWidget* Popup = QApplication::activePopupWidget())
    Popup->close();

  // Segment 1 typed: 00:00:01.005 to 00:00:03.005 (1 s to 3 s).
  TypeTime(W->EditBegin, "000001005");
  TypeTime(W->EditEnd, "000003005");
  EXPECT_EQ(W->Items[0].Start, 1000000);
  EXPECT_EQ(W->Items[0].End, 3000000);

  // Segment 2 on the track bar: a new row, the position clicked near 5 s and
  // 7 s, each set as a tag.
  Click(W->BtnAddItem);
  ASSERT_EQ(W->Items.size(), 2u);
  auto TrackPoint = [&](int64_t T) {
    const int X = W->TrackBarPos->X0() + int(T * W->TrackBarPos->Max() / W->FileDuration);
    return QPoint(X, TCutTrackBar::TrackTop + 10);
  };
  Click(W->TrackBarPos, TrackPoint(5000000));
  PumpUntil([] { return false; }, 200ms);
  Click(W->BtnSetBegin);
  Click(W->TrackBarPos, TrackPoint(7000000));
  PumpUntil([] { return false; }, 200ms);
  Click(W->BtnSetEnd);
  const int64_t Start2 = W->Items[1].Start, End2 = W->Items[1].End;
  EXPECT_NEAR(double(Start2), 5e6, 0.1e6);
  EXPECT_NEAR(double(End2), 7e6, 0.1e6);

  // The window as the user sees it: the skin and a picture in the preview.
  PumpUntil([] { return false; }, 800ms);
  const QImage Shot = GrabScreenOf(*W, "CutterWindow");
  ASSERT_FALSE(Shot.isNull());
  const QRect PreviewArea(W->ImagePlayer->mapTo(W.get(), QPoint(0, 0)), W->ImagePlayer->size());
  QImage Area = Shot.copy(PreviewArea).convertToFormat(QImage::Format_Grayscale8);
  EXPECT_GE(ReadFramePattern(Area.constBits(), int(Area.bytesPerLine()), Area.width(), Area.height()), 0)
      << "the preview shows no picture of the file";
  int Bright = 0;
  for (int Y = 0; Y < Area.height(); Y += 4)
    for (int X = 0; X < Area.width(); X += 4)
      Bright += qGray(Area.pixel(X, Y)) > 128;
  EXPECT_GT(Bright, 50) << "the preview is black";

  // Resting the mouse on a tag tells what dragging it does.
  QApplication::setActiveWindow(W.get());
  QTest::mouseMove(W->TrackBarPos, W->TrackBarPos->EndTagRect().center() - QPoint(1, 0));
  QTest::mouseMove(W->TrackBarPos, W->TrackBarPos->EndTagRect().center());
  EXPECT_TRUE(PumpUntil([] { return QToolTip::isVisible(); }, 5s)) << "no hint on the end tag";
  EXPECT_EQ(QToolTip::text().toStdString(), "Drag to set end tag");
  GrabScreenOf(*W, "CutterTagHint");
  QToolTip::hideText();

  // Cut in the exact mode, all by mouse.
  WhenShown([&] { return static_cast<QWidget*>(W->FrmRapidtrimQuery.get()); }, [&](QWidget*) {
    TFrmRapidtrimQuery* D = W->FrmRapidtrimQuery.get();
    ASSERT_TRUE(D->CheckBoxExact->isChecked());
    Click(D->CheckBoxExact);
    EXPECT_FALSE(D->CheckBoxExact->isChecked());
    Click(D->BtnOk);
  });
  Click(W->BtnCut);
  ASSERT_TRUE(W->Busy());
  // Refused while the job runs, with a box that says why (closed by its Ok).
  std::string Why;
  QTimer BoxPoll;
  BoxPoll.setInterval(30);
  QObject::connect(&BoxPoll, &QTimer::timeout, [&] {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!Box || !Box->isVisible())
      return;
    BoxPoll.stop();
    Why = Box->text().toStdString();
    Click(Box->button(QMessageBox::Ok));
  });
  BoxPoll.start();
  const bool Running = W->Runner->State() != TCutRunner::TState::Completed;
  Click(W->BtnSysClose);
  BoxPoll.stop();
  EXPECT_TRUE(W->isVisible());
  if (Running) {
    EXPECT_EQ(Why, "A task is running. Please wait until it has finished, or cancel it, before closing the window.");
  }
  ASSERT_TRUE(PumpUntil([&] { return W->Runner->State() == TCutRunner::TState::Completed; }, 120s));
  GrabScreenOf(*W, "CutterWindowDone");
  EXPECT_EQ(W->Runner->ErrorCount(), 0);
  Click(W->BtnSysClose); // still refused: the completion shows
  EXPECT_TRUE(W->isVisible());
  Click(W->PanelProcess->BtnTaskCancel); // "Ok"
  EXPECT_FALSE(W->Busy());
  Click(W->BtnSysClose);
  EXPECT_FALSE(W->isVisible());
  W.reset();

  std::vector<std::filesystem::path> Outputs;
  for (const auto& E : std::filesystem::directory_iterator(Out.Path()))
    if (E.path().extension() == ".mp4")
      Outputs.push_back(E.path());
  std::sort(Outputs.begin(), Outputs.end());
  ASSERT_EQ(Outputs.size(), 2u);
  const struct {
    int64_t Start, End;
  } Segments[] = {{1000000, 3000000}, {Start2, End2}};
  for (size_t I = 0; I < 2; ++I) {
    SCOPED_TRACE(Outputs[I].string());
    const TFixtureReadBack R = ReadFixture(Outputs[I]);
    const int First = FirstFrameAtOrAfter(Segments[I].Start);
    const int Count = int((Segments[I].End - Segments[I].Start + Frame - 1) / Frame);
    ASSERT_FALSE(R.Frames.empty());
    EXPECT_EQ(R.Frames.front(), First);
    EXPECT_NEAR(double(R.Frames.size()), double(Count), 1.0);
    EXPECT_EQ(R.Frames, FrameRange(int(R.Frames.size()), First));
  }
}

} // namespace

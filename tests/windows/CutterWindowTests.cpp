// The cutter window on the offscreen platform with SDL's dummy drivers: open,
// drops, segments and tags, time edits, preview steps and the output dialog.
#include "WindowTestSupport.h"

#include "BitmapImage.h"
#include "CutProgressPanel.h"
#include "CutTrackBar.h"
#include "FFEncode.h"
#include "FFPlay.h"
#include "GraphicsPin.h"
#include "JobEndSupport.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "UnitBitmapButton.h"
#include "UnitOutputName.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidtrim.h"
#include "UnitRapidtrimFunction.h"
#include "UnitRapidtrimQuery.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int64_t Sec = 1000000;

TFixtureRecipe CutterRecipe(const std::string& Name, double Seconds, bool Audio = true, bool Video = true)
{
  TFixtureRecipe R;
  R.Name = Name;
  R.Format = "mp4";
  R.Extension = "mp4";
  if (Video) {
    R.VideoEncoder = "libx264";
    R.VideoOptions = {{"preset", "ultrafast"}};
  }
  if (Audio)
    R.AudioEncoder = "aac";
  R.Seconds = Seconds;
  R.Gop = 50; // a key frame every 2 s
  return R;
}

// Runs Act once Dialog() names a visible dialog (it may be made later).
void WhenShown(const std::function<QWidget*()>& Dialog, const std::function<void()>& Act)
{
  auto* Poll = new QTimer;
  Poll->setInterval(20);
  QObject::connect(Poll, &QTimer::timeout, [Poll, Dialog, Act] {
    QWidget* D = Dialog();
    if (!D || !D->isVisible())
      return;
    Poll->stop();
    Poll->deleteLater();
    Act();
  });
  Poll->start();
}

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 15s)
{
  return WaitWithPumping(
      [&] {
        QCoreApplication::processEvents();
        return Done();
      },
      static_cast<uint32_t>(HangLimit(Limit).count()));
}

void Pump(std::chrono::milliseconds Time)
{
  PumpUntil([] { return false; }, Time);
}

class CutterWindowTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    WindowTestApp();
    // The window hands the drivers chosen here to its player.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    KeepGraphicsLibrariesLoaded();
    LoadTestLibraries();
    TAppSettings& S = AppSettings();
    S.OutputFolder = Out.Path().string();
    S.ConfigFolder = (Out.Path() / "").string();
    S.StateFolder = S.ConfigFolder;
  }

  // Opens File and waits until the window has taken it in.
  void Open(TFrmRapidtrim& W, const std::filesystem::path& File)
  {
    W.OpenVideo(File.string());
    ASSERT_TRUE(PumpUntil([&] { return !W.Items.empty() && W.FileDuration > 0 && KeyFrameKnown(W.FirstKeyFrame); }))
        << "the file did not open";
    // The first picture reaches the preview through the preview timer.
    PumpUntil([&] { return !W.PreviewPicture().isNull(); }, 5s);
  }

  TWatchdog Dog{120s, "cutter window test"};
  // The engine's main-thread queue drained on Qt's event loop, as the
  // program's host does it (without unloading the libraries at the end).
  struct THooks {
    THooks()
    {
      WindowTestApp();
      SetMainThreadWakeUpHook([] {
        if (QCoreApplication* App = QCoreApplication::instance())
          QMetaObject::invokeMethod(App, [] { ProcessPendingMessages(); }, Qt::QueuedConnection);
      });
      SetHostEventHook([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    }
    ~THooks()
    {
      SetMainThreadWakeUpHook(nullptr);
      SetHostEventHook(nullptr);
    }
  } Hooks;
  TFixtureFolder Fixtures;
  TTempDir Out;
  TBoxRecorder Boxes;
};

TEST_F(CutterWindowTest, OpeningAFileGivesOneRowAndTheSourceFacts)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  EXPECT_EQ(W.Items.size(), 1u);
  EXPECT_EQ(W.FrameDuration, 40000);
  EXPECT_EQ(W.Source.VideoEncoder, "libx264");
  EXPECT_EQ(W.Source.AudioEncoder, "aac");
  EXPECT_EQ(W.PanelVideoLenInfo->text().toStdString(), " 00:00:00.000 / " + FormatMicroTime(W.FileDuration));
  EXPECT_EQ(W.Tags.StartTag, std::max<int64_t>(W.FirstKeyFrame, 0));
  EXPECT_EQ(W.Tags.EndTag, W.FileDuration);
  EXPECT_EQ(W.Items[0].End, W.FileDuration);
  EXPECT_TRUE(W.BtnNextKey->isEnabled());
  EXPECT_TRUE(W.PanelSM->isHidden());
  // The preview shows the first picture.
  ASSERT_FALSE(W.PreviewPicture().isNull());
  EXPECT_TRUE(Boxes.Calls.empty());
}

TEST(CutterWindowLibraryTest, AnEmptyLibraryFolderGivesTheLibraryError)
{
  // A process whose libraries were never loaded.
  WindowTestApp();
  TTempDir App;
  std::filesystem::create_directory(App / "LibAV");
  TAppSettings& S = AppSettings();
  const std::string Saved = S.AppFolder;
  S.AppFolder = (App.Path() / "").string();
  TBoxRecorder Boxes;
  {
    TFrmRapidtrim W;
    W.show();
    W.OpenVideo((App / "any.mp4").string());
    ASSERT_EQ(Boxes.Calls.size(), 1u);
    EXPECT_EQ(Boxes.Calls[0].Text, "Can not load the library.");
    EXPECT_EQ(Boxes.Calls[0].Caption, "Error");
    EXPECT_TRUE(W.Items.empty());
    EXPECT_TRUE(W.PanelWait->isHidden());
  }
  S.AppFolder = Saved;
}

TEST_F(CutterWindowTest, AGarbageFileGivesTheOpenErrorAndNoFile)
{
  const auto File = Out / "garbage.mp4";
  std::ofstream(File) << std::string(4096, 'x');
  TFrmRapidtrim W;
  W.show();
  W.OpenVideo(File.string());
  ASSERT_TRUE(PumpUntil([&] { return !Boxes.Calls.empty(); }));
  EXPECT_EQ(Boxes.Calls[0].Text, "Can not open the file.");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Error");
  EXPECT_TRUE(W.Items.empty());
  EXPECT_EQ(W.FileDuration, 0);
  EXPECT_FALSE(W.BtnNextKey->isEnabled());
  EXPECT_FALSE(W.PanelSM->isHidden());
}

TEST_F(CutterWindowTest, AnAudioOnlyFileOffersRecodeAndMp3Only)
{
  const auto File = Fixtures.Write(CutterRecipe("sound", 3, true, false));
  TFrmRapidtrim W;
  W.show();
  W.OpenVideo(File.string());
  ASSERT_TRUE(PumpUntil([&] { return !W.Items.empty() && W.FileDuration > 0; }));
  Pump(300ms);
  EXPECT_EQ(W.FrameDuration, 40000); // the fall-back of a source without pictures
  EXPECT_TRUE(W.Source.VideoEncoder.empty());
  bool Checked = false;
  WhenShown([&] { return W.FrmRapidtrimQuery.get(); }, [&] {
    TFrmRapidtrimQuery* D = W.FrmRapidtrimQuery.get();
    EXPECT_FALSE(D->RBtnRapidtrim->isEnabled());
    EXPECT_TRUE(D->RBtnRecode->isChecked());
    EXPECT_TRUE(D->RBtnMP3->isEnabled());
    Checked = true;
    D->reject();
  });
  W.BtnCut->click();
  EXPECT_TRUE(Checked);
  EXPECT_FALSE(W.Busy());
}

TEST_F(CutterWindowTest, DropsTakeTheFirstKnownFileAndAskBeforeReplacing)
{
  const auto First = Fixtures.Write(CutterRecipe("first", 2));
  const auto Second = Fixtures.Write(CutterRecipe("second", 2));
  TFrmRapidtrim W;
  W.show();
  // Of three files only the first counts; a text file is ignored.
  W.FilesDropped({(Out / "x.txt").string(), First.string(), Second.string()});
  EXPECT_FALSE(W.TimerOpen->isActive());
  W.FilesDropped({First.string(), (Out / "x.txt").string(), Second.string()});
  EXPECT_TRUE(W.TimerOpen->isActive());
  EXPECT_EQ(W.DroppedFile, First.string());
  ASSERT_TRUE(PumpUntil([&] { return !W.Items.empty() && W.FileDuration > 0; }));
  Pump(300ms);
  for (const char* Name : {"x.ts", "x", "x.mp"}) {
    W.DroppedFile.clear();
    W.FilesDropped({(Out / Name).string()});
    EXPECT_EQ(W.DroppedFile, (Out / Name).string()) << Name;
  }
  W.TimerOpen->stop();
  // With a file open the user is asked; No keeps the file.
  Boxes.Answers = {TMsgResult::No};
  W.FilesDropped({Second.string()});
  ASSERT_TRUE(PumpUntil([&] { return !Boxes.Calls.empty(); }));
  EXPECT_EQ(Boxes.Calls[0].Text,
            "Do you want to close the current video and open a new one?\n" + Second.string());
  Pump(200ms);
  EXPECT_EQ(W.DEZudura->FileName(), First.string());
}

// Drops reach the window as the window system hands them over, on the list
// and on the player's panel alike.
TEST_F(CutterWindowTest, FilesDroppedOnTheListOrThePlayerPanelAreTaken)
{
  const auto Clip = Fixtures.Write(CutterRecipe("clip", 2));
  std::ofstream(Out / "notes.txt") << "x";
  TFrmRapidtrim W;
  W.show();
  for (QWidget* Target : {static_cast<QWidget*>(W.PanelPlayer), W.ScrollBoxList->viewport()}) {
    SCOPED_TRACE(Target->objectName().toStdString());
    W.DroppedFile.clear();
    std::unique_ptr<QMimeData> Notes(MakeDrop({QString::fromStdString((Out / "notes.txt").string())}));
    EXPECT_TRUE(DragAndDrop(Target, Notes.get()));
    EXPECT_FALSE(W.TimerOpen->isActive());
    QMimeData Text;
    Text.setText(QString::fromStdString(Clip.string()));
    EXPECT_FALSE(DragAndDrop(Target, &Text)) << "a drop without files is refused";
    std::unique_ptr<QMimeData> Drop(MakeDrop({QString::fromStdString(Clip.string())}));
    EXPECT_TRUE(DragAndDrop(Target, Drop.get()));
    EXPECT_EQ(W.DroppedFile, Clip.string());
    EXPECT_TRUE(W.TimerOpen->isActive());
    W.TimerOpen->stop();
  }
}

TEST_F(CutterWindowTest, TypedTimesAreClampedToTheTags)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  // A start beyond the end tag becomes the end tag's time.
  QTest::keyClicks(W.EditBegin, "", Qt::NoModifier);
  W.EditBegin->setText("00:75:00.000");
  W.EditChange(tgStart);
  EXPECT_EQ(W.EditBegin->text().toStdString(), FormatMicroTime(W.FileDuration));
  EXPECT_EQ(W.Tags.StartTag, W.FileDuration);
  W.EditBegin->setText("00:00:02.005");
  W.EditChange(tgStart);
  EXPECT_EQ(W.Tags.StartTag, 2 * Sec);
  // An end beyond the file becomes the duration; before the start, the start.
  W.EditEnd->setText("00:00:20.000");
  W.EditChange(tgEnd);
  EXPECT_EQ(W.Tags.EndTag, W.FileDuration);
  W.EditEnd->setText("00:00:01.000");
  W.EditChange(tgEnd);
  EXPECT_EQ(W.Tags.EndTag, 2 * Sec);
  EXPECT_EQ(W.EditEnd->text(), "00:00:02.005");
  EXPECT_EQ(W.Items[0].Start, 2 * Sec);
  EXPECT_EQ(W.Items[0].End, 2 * Sec);

  // Caret stepping: one digit selected at position 0 adds ten hours
  // (clamped to the end tag); on the colon it steps ten minutes.
  W.EditEnd->setText("00:00:08.005");
  W.EditChange(tgEnd);
  W.EditBegin->setSelection(0, 1);
  W.BtnUpBegin->click();
  EXPECT_EQ(W.Tags.StartTag, 8 * Sec);
  W.EditBegin->setSelection(6, 1);
  W.BtnDownBegin->click();
  EXPECT_EQ(W.Tags.StartTag, 0);
  EXPECT_EQ(W.EditBegin->text(), "00:00:00.000");
  EXPECT_EQ(W.EditBegin->selectionStart(), 6);
  W.EditEnd->setSelection(2, 1);
  W.BtnDownEnd->click();
  EXPECT_EQ(W.Tags.EndTag, 0);
  EXPECT_EQ(W.CaretEnd, 3);
}

TEST_F(CutterWindowTest, DraggingTheStartTagStopsAtTheEndTag)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgEnd, true, false, 4 * Sec);
  const int EndX = W.TrackBarPos->EndX();
  const QPoint From = W.TrackBarPos->StartTagRect().center();
  QTest::mousePress(W.TrackBarPos, Qt::LeftButton, {}, From);
  QMouseEvent Move(QEvent::MouseMove, QPointF(From.x() + 400, From.y()), W.TrackBarPos->mapToGlobal(QPointF(From.x() + 400, From.y())),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(W.TrackBarPos, &Move);
  QTest::mouseRelease(W.TrackBarPos, Qt::LeftButton, {}, QPoint(From.x() + 400, From.y()));
  EXPECT_EQ(W.TrackBarPos->StartX(), EndX);
  EXPECT_EQ(W.Tags.StartTag, W.Tags.EndTag);
  EXPECT_EQ(W.Items[0].Start, 4 * Sec);
}

TEST_F(CutterWindowTest, RowsAddRemoveAndTheLimit)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.BtnAddItem->click();
  W.BtnAddItem->click();
  ASSERT_EQ(W.Items.size(), 3u);
  // A row's start and end times show whole.
  for (const auto& I : W.Items)
    EXPECT_LE(QFontMetrics(I.RangeLabel->font()).horizontalAdvance(I.RangeLabel->text()), I.RangeLabel->width())
        << I.RangeLabel->text().toStdString();
  EXPECT_EQ(W.LabelItems->text().toStdString(),
            "Quantity 3. Total duration " + FormatMicroTime(3 * W.FileDuration - W.Items[0].Start));
  // Removing the selected middle row selects its successor and moves it up.
  W.SelectRow(1, true);
  QFrame* Third = W.Items[2].ItemPanel;
  const int OldTop = Third->y();
  Boxes.Answers = {TMsgResult::Yes};
  W.BtnDelItem->click();
  ASSERT_EQ(W.Items.size(), 2u);
  EXPECT_EQ(W.CurrentRow, 1);
  EXPECT_TRUE(W.Items[1].Selected);
  EXPECT_EQ(W.Items[1].ItemPanel, Third);
  EXPECT_EQ(Third->y(), OldTop - 108);
  EXPECT_EQ(Third->property("Tag").toInt(), 2);
  EXPECT_EQ(W.Items[1].NumberLabel->text(), "2");

  // Up to 50 rows; the 51st Add says so, and the menu's Add is off.
  while (W.Items.size() < 50)
    W.AddSegmentRow();
  Boxes.Calls.clear();
  W.BtnAddItem->click();
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "You can only add up to 50 items.");
  EXPECT_EQ(W.Items.size(), 50u);
  emit W.PopupMenuList->aboutToShow();
  EXPECT_FALSE(W.MenuItemAdd->isEnabled());

  // Removing rows down to the last one, then that one, resets the window.
  while (W.Items.size() > 1)
    W.RemoveRowAt(0);
  W.RemoveRowAt(0);
  EXPECT_TRUE(W.Items.empty());
  EXPECT_EQ(W.FileDuration, 0);
  EXPECT_FALSE(W.PanelSM->isHidden());
}

TEST_F(CutterWindowTest, ThreeTenSecondRowsSumUp)
{
  const auto File = Fixtures.Write(CutterRecipe("long", 32));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  for (int I = 0; I < 3; ++I) {
    if (I > 0)
      W.BtnAddItem->click();
    W.SetTag(tgStart, true, false, I * 10 * Sec);
    W.SetTag(tgEnd, true, false, (I + 1) * 10 * Sec);
  }
  EXPECT_EQ(W.LabelItems->text(), "Quantity 3. Total duration 00:00:30.005");
}

TEST_F(CutterWindowTest, KeyFrameStepsReachTheEndsAndSliderSetsVolume)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  // Next key frame from the last key frame (8 s) shows the end.
  W.LocateTime(8 * Sec);
  W.CurrentPosition = 8 * Sec;
  W.BtnNextKey->click();
  EXPECT_EQ(W.CurrentPosition, W.FileDuration);
  EXPECT_EQ(W.TrackBarPos->Position(), W.TrackBarPos->Max());
  // Previous key frame from the first picture gives 0.
  W.LocateTime(0);
  W.CurrentPosition = 0;
  W.BtnPreKey->click();
  EXPECT_EQ(W.CurrentPosition, 0);
  // A single step forward lands one frame on.
  W.BtnNextFrame->click();
  EXPECT_EQ(W.CurrentPosition, 40000);
  // "D" steps to the next key frame.
  QTest::keyClick(W.EditBegin, Qt::Key_D);
  EXPECT_EQ(W.CurrentPosition, 2 * Sec);
  W.TrackBarA->setValue(10);
  W.TrackBarA->setValue(64);
  EXPECT_EQ(W.DEZudura->AudioVolume, 35);
}

int PreviewFrame(const TFrmRapidtrim& W)
{
  const QImage G = W.PreviewPicture().convertToFormat(QImage::Format_Grayscale8);
  return ReadFramePattern(G.constBits(), int(G.bytesPerLine()), G.width(), G.height());
}

TEST_F(CutterWindowTest, PlaybackStepsRestartsAndStopsAtTheEndTag)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  EXPECT_EQ(PreviewFrame(W), 0);

  // A row's Play inside its segment plays from there and pauses at the end tag.
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 2 * Sec);
  W.LocateTime(1400000);
  W.CurrentPosition = 1400000;
  W.Items[0].PlayButton->click();
  EXPECT_EQ(W.PlayFrom, 1400000);
  ASSERT_TRUE(PumpUntil([&] { return W.PlayerShown; }, 60s)) << "no playback";
  ASSERT_TRUE(PumpUntil([&] { return W.DEZudura->IsPaused(); }, 60s)) << "did not pause at the end tag";
  EXPECT_GE(W.CurrentPosition + W.FrameDuration, 2 * Sec);
  // It paused by itself, at the first position past the end tag, not at the
  // file's end. (Where playback begins depends on the player's seek while
  // paused, which does not always land yet.)
  EXPECT_LT(W.CurrentPosition, W.FileDuration - Sec);

  // Stepping while playing first shows the exact picture at the player's
  // position, then steps one picture on.
  W.BtnPlay->click();
  ASSERT_TRUE(PumpUntil([&] { return !W.DEZudura->IsPaused() && W.CurrentPosition > 2 * Sec + 5 * W.FrameDuration; },
                        60s));
  W.BtnNextFrame->click();
  EXPECT_TRUE(W.DEZudura->IsPaused());
  EXPECT_FALSE(W.PlayerShown);
  EXPECT_EQ(PreviewFrame(W), int(W.CurrentPosition / W.FrameDuration));

  // Play after the end was reported, within five frames of the end: from 0.
  W.PlayerTag = -1;
  W.CurrentPosition = W.FileDuration - 3 * W.FrameDuration;
  W.BtnPlay->click();
  EXPECT_EQ(W.CurrentPosition, 0);
  EXPECT_EQ(W.PlayFrom, 0);
  W.PausePreview();
}

// Without a file "D" and "A" reach the focused control; with one they step
// and go no further.
TEST_F(CutterWindowTest, StepKeysAreLeftToTheControlsWithoutAFile)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  QApplication::setActiveWindow(&W);
  auto* Probe = new QLineEdit(&W);
  Probe->show();
  Probe->setFocus();
  ASSERT_FALSE(W.BtnNextKey->isEnabled());
  QTest::keyClick(Probe, Qt::Key_D);
  QTest::keyClick(Probe, Qt::Key_A);
  QTest::keyClick(Probe, Qt::Key_D, Qt::ShiftModifier);
  EXPECT_EQ(Probe->text().toStdString(), "dad");
  EXPECT_EQ(W.CurrentPosition, 0);
  W.BtnAddItem->click();
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Please open a video file.");
  Boxes.Calls.clear();

  Open(W, File);
  Probe->clear();
  QTest::keyClick(Probe, Qt::Key_D);
  EXPECT_EQ(W.CurrentPosition, 2 * Sec);
  QTest::keyClick(Probe, Qt::Key_D, Qt::ShiftModifier);
  EXPECT_EQ(W.CurrentPosition, 2 * Sec + 40000);
  QTest::keyClick(Probe, Qt::Key_A, Qt::ShiftModifier);
  EXPECT_EQ(W.CurrentPosition, 2 * Sec);
  EXPECT_TRUE(Probe->text().isEmpty());
  EXPECT_TRUE(Boxes.Calls.empty());
}

// A file that does not open (text under a video name, empty, cut short, a
// named pipe that would block the open for good) leaves the open file, its
// rows and its tags as they were.
TEST_F(CutterWindowTest, AFileThatDoesNotOpenKeepsTheOpenOne)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  const auto Whole = Fixtures.Write(CutterRecipe("whole", 4));
  std::ofstream(Out / "text.mp4") << std::string(4096, 'x');
  std::ofstream(Out / "empty.mp4");
  {
    std::ifstream In(Whole, std::ios::binary);
    std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::ofstream(Out / "short.mp4", std::ios::binary) << Bytes.substr(0, 2000);
  }
  ASSERT_EQ(mkfifo((Out / "pipe.mp4").c_str(), 0600), 0);
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 3 * Sec);
  W.BtnAddItem->click();
  W.SetTag(tgStart, true, false, 5 * Sec);
  W.SetTag(tgEnd, true, false, 7 * Sec);
  ASSERT_EQ(W.Items.size(), 2u);
  const int64_t Duration = W.FileDuration;
  for (const char* Name : {"text.mp4", "empty.mp4", "short.mp4", "pipe.mp4"}) {
    SCOPED_TRACE(Name);
    Boxes.Calls.clear();
    W.OpenVideo((Out / Name).string());
    ASSERT_TRUE(PumpUntil([&] { return !Boxes.Calls.empty(); })) << "no box";
    ASSERT_EQ(Boxes.Calls.size(), 1u);
    EXPECT_EQ(Boxes.Calls[0].Text, "Can not open the file.");
    EXPECT_EQ(Boxes.Calls[0].Caption, "Error");
    EXPECT_EQ(W.DEZudura->FileName(), File.string());
    EXPECT_EQ(W.FileDuration, Duration);
    ASSERT_EQ(W.Items.size(), 2u);
    EXPECT_EQ(W.Items[0].Start, 1 * Sec);
    EXPECT_EQ(W.Items[0].End, 3 * Sec);
    EXPECT_EQ(W.Items[1].Start, 5 * Sec);
    EXPECT_EQ(W.Tags.EndTag, 7 * Sec);
    EXPECT_TRUE(W.BtnNextKey->isEnabled());
    EXPECT_TRUE(W.PanelWait->isHidden());
  }
  // A drop of the pipe: the same text, without asking to replace the open
  // file first, and nothing else changes.
  Boxes.Calls.clear();
  W.FilesDropped({(Out / "pipe.mp4").string()});
  ASSERT_TRUE(PumpUntil([&] { return !Boxes.Calls.empty(); }));
  Pump(200ms);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Can not open the file.");
  EXPECT_EQ(W.Items.size(), 2u);
  // The decoder still reads the open file: a step lands on its pictures.
  W.LocateTime(2 * Sec);
  W.CurrentPosition = 2 * Sec;
  W.BtnNextFrame->click();
  EXPECT_EQ(W.CurrentPosition, 2 * Sec + 40000);
  EXPECT_EQ(PreviewFrame(W), 51);
}

std::vector<std::filesystem::path> FilesWithExtension(const std::filesystem::path& Folder, const std::string& Ext)
{
  std::vector<std::filesystem::path> R;
  for (const auto& E : std::filesystem::directory_iterator(Folder))
    if (E.path().extension() == Ext)
      R.push_back(E.path());
  std::sort(R.begin(), R.end());
  return R;
}

TEST_F(CutterWindowTest, ExactCutOfTwoSegmentsHoldsTheirFramesAndClosingWaitsForOk)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1; // numbered names
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 3 * Sec);
  W.BtnAddItem->click();
  W.SetTag(tgStart, true, false, 5 * Sec);
  W.SetTag(tgEnd, true, false, 7 * Sec);
  ASSERT_EQ(W.Items.size(), 2u);
  WhenShown([&] { return W.FrmRapidtrimQuery.get(); }, [&] {
    TFrmRapidtrimQuery* D = W.FrmRapidtrimQuery.get();
    EXPECT_TRUE(D->RBtnRapidtrim->isChecked());
    D->CheckBoxExact->setChecked(false); // the exact cut
    D->BtnOk->click();
  });
  W.BtnCut->click();
  ASSERT_TRUE(W.Busy());
  // Closing while the job runs is refused.
  W.close();
  EXPECT_TRUE(W.isVisible());
  ASSERT_TRUE(PumpUntil([&] { return W.Runner->State() == TCutRunner::TState::Completed; }, 60s));
  EXPECT_EQ(W.Runner->ErrorCount(), 0);
  W.close();
  EXPECT_TRUE(W.isVisible()); // the completion is on show
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  EXPECT_FALSE(W.Busy());

  const auto Outputs = FilesWithExtension(Out.Path(), ".mp4");
  ASSERT_EQ(Outputs.size(), 2u);
  const int Firsts[] = {25, 125};
  for (size_t I = 0; I < 2; ++I) {
    SCOPED_TRACE(Outputs[I].string());
    const TFixtureReadBack R = ReadFixture(Outputs[I]);
    ASSERT_FALSE(R.Frames.empty());
    EXPECT_EQ(R.Frames.front(), Firsts[I]);
    EXPECT_NEAR(static_cast<double>(R.Frames.size()), 50.0, 1.0);
    EXPECT_EQ(R.Frames, FrameRange(static_cast<int>(R.Frames.size()), Firsts[I]));
  }
  W.close();
  EXPECT_FALSE(W.isVisible());
}

// A source named .webm whose streams the web flavour cannot hold is copied
// into another container: the dialog's example names the file the cut
// writes.
TEST_F(CutterWindowTest, TheExampleNameIsTheFileAFastCutWrites)
{
  TFixtureRecipe Recipe = CutterRecipe("phone", 4);
  Recipe.Format = "matroska";
  Recipe.Extension = "webm";
  const auto File = Fixtures.Write(Recipe);
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1; // numbered names
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  std::string Example;
  WhenShown([&] { return W.FrmRapidtrimQuery.get(); }, [&] {
    TFrmRapidtrimQuery* D = W.FrmRapidtrimQuery.get();
    EXPECT_TRUE(D->RBtnRapidtrim->isChecked());
    Example = D->EditFileName->text().toStdString();
    D->BtnOk->click();
  });
  W.BtnCut->click();
  ASSERT_TRUE(PumpUntil([&] { return W.Runner->State() == TCutRunner::TState::Completed; }, 60s));
  EXPECT_EQ(W.Runner->ErrorCount(), 0);
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  std::vector<std::string> Written;
  for (const auto& E : std::filesystem::directory_iterator(Out.Path()))
    if (E.is_regular_file())
      Written.push_back("Ex: " + E.path().filename().string());
  EXPECT_EQ(Written, std::vector<std::string>{Example});
  EXPECT_EQ(std::filesystem::path(Example).extension(), ".mkv");
  W.close();
}

// The Cut button's handler returns while the rows' probes read the file:
// the panel shows the preparation with Cancel only, the window keeps
// handling events, and Cancel ends it with nothing written. Until the
// preparation's thread has ended, the panel stays with Cancel disabled and
// its text unchanged.
TEST_F(CutterWindowTest, CutShowsThePreparationAndCancelEndsIt)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 6));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 3 * Sec);
  std::mutex Lock;
  std::condition_variable Cond;
  bool Reached = false, Released = false;
  W.Runner->BeforeProbeRow = [&](size_t) {
    std::unique_lock L(Lock);
    Reached = true;
    Cond.notify_all();
    Cond.wait(L, [&] { return Released; });
  };
  struct TRelease {
    std::mutex& Lock;
    std::condition_variable& Cond;
    bool& Released;
    ~TRelease()
    {
      std::lock_guard L(Lock);
      Released = true;
      Cond.notify_all();
    }
  } Release{Lock, Cond, Released};
  // The update check's text, as a language may word it for that check.
  AppSettings().MS_Check = "Looking for a newer version...";
  WhenShown([&] { return W.FrmRapidtrimQuery.get(); }, [&] {
    W.FrmRapidtrimQuery->CheckBoxExact->setChecked(false); // the exact cut
    W.FrmRapidtrimQuery->BtnOk->click();
  });
  W.BtnCut->click();
  {
    std::unique_lock L(Lock);
    ASSERT_TRUE(Cond.wait_for(L, 30s, [&] { return Reached; }));
  }
  EXPECT_TRUE(W.Busy());
  EXPECT_EQ(W.Runner->State(), TCutRunner::TState::Preparing);
  EXPECT_TRUE(W.PanelProcess->isVisible());
  EXPECT_TRUE(W.PanelProcess->BtnTaskPause->isHidden());
  EXPECT_TRUE(W.PanelProcess->BtnTaskCancel->isVisible());
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text().toStdString(), "Preparing...");
  EXPECT_FALSE(W.BtnCut->isEnabled());
  // A timer's event comes while the probe is held.
  bool Fired = false;
  QTimer::singleShot(0, [&] { Fired = true; });
  EXPECT_TRUE(PumpUntil([&] { return Fired; }));
  W.close();
  EXPECT_TRUE(W.isVisible());
  ASSERT_EQ(Boxes.Calls.size(), 1u); // the refused close says why
  EXPECT_EQ(Boxes.Calls[0].Text, AppSettings().MS_CloseBusy);
  W.PanelProcess->BtnTaskCancel->click();
  EXPECT_TRUE(W.PanelProcess->isVisible());
  EXPECT_FALSE(W.PanelProcess->BtnTaskCancel->isEnabled());
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text().toStdString(), "Preparing...");
  EXPECT_TRUE(W.Busy());
  {
    std::lock_guard L(Lock);
    Released = true;
    Cond.notify_all();
  }
  ASSERT_TRUE(PumpUntil([&] { return !W.Busy(); }));
  EXPECT_TRUE(W.PanelProcess->isHidden());
  EXPECT_TRUE(W.BtnCut->isEnabled());
  EXPECT_EQ(Boxes.Calls.size(), 1u); // Cancel asked nothing
  EXPECT_EQ(W.RIZoraruvDo->TaskCount(), 0);
  EXPECT_TRUE(FilesWithExtension(Out.Path(), ".mp4").empty());
  W.close();
  EXPECT_FALSE(W.isVisible());
}

// Answers the output dialog, once it shows, with a recode.
void RecodeWhenAsked(TFrmRapidtrim& W)
{
  WhenShown([&W] { return W.FrmRapidtrimQuery.get(); }, [&W] {
    W.FrmRapidtrimQuery->RBtnRecode->click();
    W.FrmRapidtrimQuery->BtnOk->click();
  });
}

// Runs the cut of the window's rows in Mode through the output dialog and
// waits for its completion ("Ok" dismisses it).
void CutAndWait(TFrmRapidtrim& W, TCutMode Mode)
{
  WhenShown([&] { return W.FrmRapidtrimQuery.get(); }, [&] {
    TFrmRapidtrimQuery* D = W.FrmRapidtrimQuery.get();
    if (Mode == cmRecode)
      D->RBtnRecode->click();
    else
      D->CheckBoxExact->setChecked(Mode == cmKeyFrame);
    D->BtnOk->click();
  });
  W.BtnCut->click();
  ASSERT_TRUE(PumpUntil([&] { return W.Runner->State() == TCutRunner::TState::Completed; }, 60s));
  W.PanelProcess->BtnTaskCancel->click();
}

// A source replaced by a shorter file since the segment was marked: the
// completion line counts the error, and the box after it names the segment
// and its output's length, whole; the output stays.
TEST_F(CutterWindowTest, ASourceThatEndsEarlyIsSaidAfterTheCompletion)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 6));
  const auto Short = Fixtures.Write(CutterRecipe("short", 2.7)); // its first 45 %
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 5 * Sec);
  std::filesystem::rename(Short, File);
  CutAndWait(W, cmKeyFrame);
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text().toStdString(), "Task has been completed (1 Error)");
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  const std::string Said = "Segment 1 ended early, as its source ends sooner: its output lasts ";
  EXPECT_EQ(Boxes.Calls[0].Text.rfind(Said, 0), 0u) << Boxes.Calls[0].Text;
  EXPECT_NE(Boxes.Calls[0].Text.find(" s of 4.00 s."), std::string::npos) << Boxes.Calls[0].Text;
  EXPECT_FALSE(W.Busy());
  const auto Outputs = FilesWithExtension(Out.Path(), ".mp4");
  ASSERT_EQ(Outputs.size(), 1u);
  const TFixtureReadBack R = ReadFixture(Outputs[0]);
  ASSERT_FALSE(R.Frames.empty());
  // From the key frame at 0 to the end.
  EXPECT_EQ(R.Frames, FrameRange(static_cast<int>(R.Frames.size())));
  EXPECT_NEAR(static_cast<double>(R.Frames.size()), 67.5, 1.0);
}

// Another user got the shared work folder's name first: the key-frame cut
// does not need a work folder at all, the exact cut falls back to a private
// one of its own.
TEST_F(CutterWindowTest, AWorkFolderNameTakenByOthersStopsNoCut)
{
  TTempDir Shared;
  const auto Taken = Shared / ("TMWD-" + std::to_string(geteuid()));
  std::ofstream(Taken) << "not ours";
  setenv("TMPDIR", Shared.Path().c_str(), 1);
  struct TRestore {
    ~TRestore() { unsetenv("TMPDIR"); }
  } Restore;
  const auto File = Fixtures.Write(CutterRecipe("clip", 6));
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1;
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 2 * Sec);
  W.SetTag(tgEnd, true, false, 4 * Sec);
  CutAndWait(W, cmKeyFrame);
  EXPECT_TRUE(Boxes.Calls.empty()) << Boxes.Calls.front().Text;
  EXPECT_EQ(W.Runner->ErrorCount(), 0);
  EXPECT_EQ(FilesWithExtension(Out.Path(), ".mp4").size(), 1u);
  // Nothing was made in the shared folder for it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Shared.Path()), {}), 1);

  W.SetTag(tgStart, true, false, 1 * Sec);
  CutAndWait(W, cmSmart);
  EXPECT_TRUE(Boxes.Calls.empty()) << Boxes.Calls.front().Text;
  EXPECT_EQ(W.Runner->ErrorCount(), 0);
  const auto Outputs = FilesWithExtension(Out.Path(), ".mp4");
  ASSERT_EQ(Outputs.size(), 2u);
  const TFixtureReadBack R = ReadFixture(Outputs[1]);
  ASSERT_FALSE(R.Frames.empty());
  EXPECT_EQ(R.Frames.front(), 25);
  std::ifstream In(Taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), "not ours");
}

// Open, like a drop, asks before the open file and its rows go; without a
// file open it asks nothing.
TEST_F(CutterWindowTest, OpenAsksBeforeReplacingTheOpenFile)
{
  const auto First = Fixtures.Write(CutterRecipe("first", 4));
  const auto Second = Fixtures.Write(CutterRecipe("second", 4));
  TFrmRapidtrim W;
  W.show();
  auto OpenThrough = [&](const std::filesystem::path& File) {
    WhenShown([&] { return static_cast<QWidget*>(W.OpenDialogVideo); }, [&W, File] {
      // The name typed in full: the folder's listing may still be loading.
      W.OpenDialogVideo->selectFile(QString::fromStdString(File.string()));
      if (auto* Name = W.OpenDialogVideo->findChild<QLineEdit*>("fileNameEdit"))
        Name->setText(QString::fromStdString(File.string()));
      QMetaObject::invokeMethod(W.OpenDialogVideo, "accept");
    });
    W.BtnOpen->click();
  };
  OpenThrough(First);
  ASSERT_TRUE(PumpUntil([&] { return !W.Items.empty() && W.FileDuration > 0; })) << "the file did not open";
  EXPECT_TRUE(Boxes.Calls.empty());
  EXPECT_EQ(W.DEZudura->FileName(), First.string());
  Pump(200ms);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 2 * Sec);
  W.BtnAddItem->click();
  ASSERT_EQ(W.Items.size(), 2u);
  // No keeps the file and its rows.
  Boxes.Answers = {TMsgResult::No};
  OpenThrough(Second);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Do you want to close the current video and open a new one?\n" + Second.string());
  EXPECT_EQ(Boxes.Calls[0].Buttons, TMsgButtons::YesNo);
  Pump(200ms);
  EXPECT_EQ(W.DEZudura->FileName(), First.string());
  EXPECT_EQ(W.Items.size(), 2u);
  // Yes opens the new one.
  Boxes.Answers = {TMsgResult::Yes};
  OpenThrough(Second);
  ASSERT_EQ(Boxes.Calls.size(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return W.DEZudura->FileName() == Second.string() && W.Items.size() == 1u; }));
}

// Closing while a job runs is refused with a word of why; while the
// completion is on show it is refused silently, and after "Ok" it closes.
TEST_F(CutterWindowTest, ClosingDuringAJobSaysWhy)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1;
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 3 * Sec);
  RecodeWhenAsked(W);
  // Closed as the task's own notice arrives: the job is surely under way.
  bool Visible = false;
  auto Forward = W.RIZoraruvDo->OnTerminate;
  W.RIZoraruvDo->OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
    if (Info.TaskIndex == 0 && Boxes.Calls.empty()) {
      W.close();
      Visible = W.isVisible();
    }
    Forward(Sender, Info);
  };
  W.BtnCut->click();
  ASSERT_TRUE(W.Busy());
  ASSERT_TRUE(PumpUntil([&] { return W.Runner->State() == TCutRunner::TState::Completed; }, 60s));
  W.RIZoraruvDo->OnTerminate = Forward;
  EXPECT_TRUE(Visible);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text,
            "A task is running. Please wait until it has finished, or cancel it, before closing the window.");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Information");
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Information);
  W.close();
  EXPECT_TRUE(W.isVisible());
  EXPECT_EQ(Boxes.Calls.size(), 1u);
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  W.close();
  EXPECT_FALSE(W.isVisible());
}

// Re-encoded and MP3 cuts into one write no part: they ask for no work
// folder, and none is made for them.
TEST_F(CutterWindowTest, CutsIntoOneThatWriteNoPartsMakeNoWorkFolder)
{
  TTempDir Shared;
  setenv("TMPDIR", Shared.Path().c_str(), 1);
  struct TRestore {
    ~TRestore() { unsetenv("TMPDIR"); }
  } Restore;
  const auto File = Fixtures.Write(CutterRecipe("clip", 6));
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1;
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 2 * Sec);
  W.BtnAddItem->click();
  W.SetTag(tgStart, true, false, 3 * Sec);
  W.SetTag(tgEnd, true, false, 4 * Sec);
  ASSERT_EQ(W.Items.size(), 2u);
  for (const bool Mp3 : {false, true}) {
    SCOPED_TRACE(Mp3 ? "mp3" : "recode");
    WhenShown([&] { return W.FrmRapidtrimQuery.get(); }, [&] {
      TFrmRapidtrimQuery* D = W.FrmRapidtrimQuery.get();
      (Mp3 ? D->RBtnMP3 : D->RBtnRecode)->click();
      ASSERT_TRUE(D->CheckBoxInOne->isEnabled());
      D->CheckBoxInOne->setChecked(true);
      D->BtnOk->click();
    });
    W.BtnCut->click();
    ASSERT_TRUE(PumpUntil([&] { return W.Runner->State() == TCutRunner::TState::Completed; }, 60s));
    EXPECT_EQ(W.Runner->ErrorCount(), 0);
    W.PanelProcess->BtnTaskCancel->click();
    EXPECT_TRUE(std::filesystem::is_empty(Shared.Path()));
  }
  EXPECT_EQ(FilesWithExtension(Out.Path(), ".mp4").size(), 1u);
  EXPECT_EQ(FilesWithExtension(Out.Path(), ".mp3").size(), 1u);
}

// The encoder refuses the start of the first batch (it went to work as the
// panel showed): the run controller's warning box with the error caption,
// and the window is usable again.
TEST_F(CutterWindowTest, AStartTheEncoderRefusesShowsTheWarningBox)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 4));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 2 * Sec);
  class TStartAtShow : public QObject {
  public:
    explicit TStartAtShow(TRIZoraruv& E) : Encoder(E) {}
    bool eventFilter(QObject*, QEvent* Event) override
    {
      if (Event->type() == QEvent::Show && Encoder.TaskCount() > 0)
        Encoder.StartTask(1);
      return false;
    }
    TRIZoraruv& Encoder;
  } StartAtShow(*W.RIZoraruvDo);
  bool Ended = false;
  auto Forward = W.RIZoraruvDo->OnTerminate;
  W.RIZoraruvDo->OnTerminate = [&](TObject* Sender, const TTerminateInfo& Info) {
    Ended = Ended || Info.TaskIndex < 0;
    Forward(Sender, Info);
  };
  W.PanelProcess->installEventFilter(&StartAtShow);
  RecodeWhenAsked(W);
  W.BtnCut->click();
  W.PanelProcess->removeEventFilter(&StartAtShow);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Cannot StartTask while working.");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Error");
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Warning);
  EXPECT_FALSE(W.Busy());
  EXPECT_TRUE(W.PanelProcess->isHidden());
  EXPECT_TRUE(W.BtnCut->isEnabled());
  // The batch the filter started runs out unheeded.
  EXPECT_TRUE(PumpUntil([&] { return Ended; }, 60s));
  W.RIZoraruvDo->OnTerminate = Forward;
}

// The box of a run that could not start carries the error caption; the tags
// tell what dragging them does.
TEST_F(CutterWindowTest, FailedStartBoxCaptionAndTagHints)
{
  TFrmRapidtrim W;
  W.show();
  // The window's side of the run, as the runner calls it.
  ((ICutRunView&)W).ShowWarning("Cannot start");
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Cannot start");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Error");
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Warning);

  TCutTrackBar* T = W.TrackBarPos;
  T->SetTagPixels(100, 300);
  struct {
    QPoint At;
    const char* Hint;
  } Cases[] = {{T->StartTagRect().center(), "Drag to set start tag"},
               {T->EndTagRect().center(), "Drag to set end tag"},
               {QPoint(200, T->TrackTop + 8), ""}};
  for (const auto& C : Cases)
    EXPECT_EQ(T->HintAt(C.At).toStdString(), C.Hint);
  // The hint shows when the mouse rests on a tag.
  const QPoint At = T->StartTagRect().center();
  QHelpEvent Help(QEvent::ToolTip, At, T->mapToGlobal(At));
  QApplication::sendEvent(T, &Help);
  EXPECT_EQ(QToolTip::text().toStdString(), "Drag to set start tag");
  QToolTip::hideText();
}

// The picture on display lies past T (the cutter's time). On a busy machine
// it may lag the player's clock, and so its position notices, a long way.
bool ShownPast(TFrmRapidtrim& W, int64_t T)
{
  int64_t Shown = 0;
  return W.DEZudura->ShownPictureTime(Shown) && Shown - W.Source.VideoStartShift > T;
}

// The frame number of the picture the player has on display; -1 without one.
int PlayerFrame(TFrmRapidtrim& W)
{
  TBitmap* Shown = nullptr;
  int64_t ShownPTS = 0;
  if (!W.DEZudura->GetCurrentPicture(Shown, ShownPTS) || !Shown)
    return -1;
  const QImage G = BitmapToImage(*Shown).convertToFormat(QImage::Format_Grayscale8);
  return ReadFramePattern(G.constBits(), int(G.bytesPerLine()), G.width(), G.height());
}

// An MPEG-TS whose sound begins half a second before its first picture.
TFixtureRecipe SoundLeadRecipe()
{
  TFixtureRecipe Recipe = CutterRecipe("lead", 6);
  Recipe.Format = "mpegts";
  Recipe.Extension = "ts";
  Recipe.Gop = 25;
  Recipe.AudioLeadSeconds = 0.5;
  Recipe.VideoOptions.push_back({"x264-params", "scenecut=0"});
  Recipe.FormatOptions = {{"max_delay", "0"}};
  return Recipe;
}

// The player counts from the file's start, where the sound begins half a
// second before the first picture; the start tag set on a paused picture is
// that picture all the same.
TEST_F(CutterWindowTest, TheStartTagSetOnAPausedPictureStartsTheCut)
{
  const auto File = Fixtures.Write(SoundLeadRecipe());
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.BtnPlay->click();
  ASSERT_TRUE(PumpUntil([&] { return W.PlayerShown && W.CurrentPosition > 2 * Sec && ShownPast(W, 2 * Sec); }, 60s))
      << "no playback";
  W.BtnPause->click();
  ASSERT_TRUE(W.DEZudura->IsPaused());
  const int ShownFrame = PlayerFrame(W);
  ASSERT_GE(ShownFrame, 25) << "the player has no picture on display";
  W.BtnSetBegin->click();
  // The preview shows the tag's picture: the one the player showed.
  EXPECT_TRUE(PumpUntil([&] { return PreviewFrame(W) == ShownFrame; }, 60s)) << PreviewFrame(W);
  W.SetTag(tgEnd, true, false, W.Tags.StartTag + Sec);
  CutAndWait(W, cmRecode);
  std::vector<std::filesystem::path> Outputs;
  for (const auto& E : std::filesystem::directory_iterator(Out.Path()))
    if (E.path().extension() != ".log" && E.path().extension() != ".ini")
      Outputs.push_back(E.path());
  ASSERT_EQ(Outputs.size(), 1u);
  const TFixtureReadBack R = ReadFixture(Outputs[0]);
  ASSERT_FALSE(R.Frames.empty());
  EXPECT_EQ(R.Frames.front(), ShownFrame);
}

// Position notices reach the window late on a busy machine, and those still
// on their way at a pause are dropped: whatever pauses the playback, the
// position is the picture on display, for a tag set there and for a step on.
enum TPauseAct { paPauseButton, paSetStart, paStep, paPauseButtonThenStep };
struct TPauseCase {
  const char* Name;
  TPauseAct Act;
  bool NoticesStop; // else each notice comes a picture late
};

void PrintTo(const TPauseCase& C, std::ostream* Os) { *Os << C.Name; }

class CutterWindowPauseTest : public CutterWindowTest, public ::testing::WithParamInterface<TPauseCase> {};

TEST_P(CutterWindowPauseTest, TakesThePictureOnDisplayHoweverLateItsNotice)
{
  const TPauseCase& C = GetParam();
  const auto File = Fixtures.Write(SoundLeadRecipe());
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  const int64_t Shift = W.Source.VideoStartShift;
  W.DEZudura->SetOnPosition([&W, &C, Shift](TObject*, int64_t T) {
    if (!C.NoticesStop)
      W.DEZuduraPosition(T - W.FrameDuration);
    else if (T - Shift < 2 * Sec)
      W.DEZuduraPosition(T);
  });
  W.BtnPlay->click();
  // Well past the last notice of the case that stops them.
  ASSERT_TRUE(PumpUntil([&] { return W.PlayerShown && ShownPast(W, 3 * Sec); }, 60s)) << "no playback";
  switch (C.Act) {
  case paPauseButton:
  case paPauseButtonThenStep: W.BtnPause->click(); break;
  case paSetStart: W.BtnSetBegin->click(); break;
  case paStep: W.BtnNextFrame->click(); break;
  }
  ASSERT_TRUE(W.DEZudura->IsPaused());
  const int ShownFrame = PlayerFrame(W);
  ASSERT_GE(ShownFrame, 75) << "the player has no picture on display";
  if (C.Act == paPauseButton)
    W.BtnSetBegin->click();
  if (C.Act == paPauseButtonThenStep)
    W.BtnNextFrame->click();
  const bool Stepped = C.Act == paStep || C.Act == paPauseButtonThenStep;
  const int Expected = ShownFrame + (Stepped ? 1 : 0);
  if (Stepped) {
    EXPECT_EQ(PreviewFrame(W), Expected);
    EXPECT_EQ(W.CurrentPosition, Expected * W.FrameDuration);
  } else {
    // The tag's picture replaces the player's.
    ASSERT_TRUE(PumpUntil([&] { return !W.PlayerShown; }, 60s)) << "no preview";
    EXPECT_EQ(PreviewFrame(W), Expected);
    EXPECT_GT(W.Tags.StartTag, (Expected - 1) * W.FrameDuration);
    EXPECT_LE(W.Tags.StartTag, Expected * W.FrameDuration);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cutter, CutterWindowPauseTest,
    ::testing::Values(TPauseCase{"PauseButtonNoticesAPictureLate", paPauseButton, false},
                      TPauseCase{"PauseButtonNoNoticesAfter2s", paPauseButton, true},
                      TPauseCase{"StartTagWhilePlaying", paSetStart, false},
                      TPauseCase{"StepWhilePlaying", paStep, false},
                      TPauseCase{"StepAfterThePauseButton", paPauseButtonThenStep, false}),
    [](const ::testing::TestParamInfo<TPauseCase>& I) { return std::string(I.param.Name); });

// While the file plays, a click on the track bar and a tag's drag stop it at
// the place the user chose: the thumb, the position, the time text and the
// picture shown all stand there, not at the picture the playback had reached.
TEST_F(CutterWindowTest, WhilePlayingTheTrackBarAndATagDragTakeThePlaceChosen)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 10));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  TCutTrackBar* Bar = W.TrackBarPos;
  auto Play = [&] {
    W.BtnPlay->click();
    return PumpUntil([&] { return W.PlayerShown && !W.DEZudura->IsPaused() && ShownPast(W, 2 * Sec); }, 60s);
  };
  auto ExpectAt = [&](int P, int64_t T) {
    EXPECT_EQ(Bar->Position(), P);
    EXPECT_EQ(W.CurrentPosition, T);
    EXPECT_EQ(W.PanelVideoLenInfo->text().toStdString(), VideoLenText(T, W.FileDuration));
  };
  // The picture at a time is the first at or after it.
  auto ExpectPictureAt = [&](int64_t T) {
    ASSERT_TRUE(PumpUntil([&] { return !W.PlayerShown; }, 60s)) << "no picture drawn";
    EXPECT_EQ(PreviewFrame(W), int((T + W.FrameDuration - 1) / W.FrameDuration));
  };

  {
    SCOPED_TRACE("a click on the track bar");
    ASSERT_TRUE(Play()) << "no playback";
    const int P = TimeToPosition(440000, Bar->Max(), W.FileDuration);
    const int64_t T = PositionToTime(P, Bar->Max(), W.FileDuration);
    QTest::mouseClick(Bar, Qt::LeftButton, {}, QPoint(Bar->X0() + P, TCutTrackBar::TrackTop + 10));
    ASSERT_TRUE(W.DEZudura->IsPaused());
    ExpectPictureAt(T);
    ExpectAt(P, T);
  }
  {
    SCOPED_TRACE("the start tag dragged");
    ASSERT_TRUE(Play()) << "no playback";
    const int P = TimeToPosition(1200000, Bar->Max(), W.FileDuration);
    const int64_t T = PositionToTime(P, Bar->Max(), W.FileDuration);
    const QPoint Grip = Bar->StartTagRect().center();
    const QPoint Dropped = Grip + QPoint(Bar->X0() + P - Bar->StartX(), 0);
    QTest::mousePress(Bar, Qt::LeftButton, {}, Grip);
    QTest::mouseMove(Bar, Dropped);
    ASSERT_TRUE(W.DEZudura->IsPaused());
    EXPECT_EQ(W.Tags.StartTag, T);
    ExpectAt(P, T);
    QTest::mouseRelease(Bar, Qt::LeftButton, {}, Dropped);
    ExpectPictureAt(T);
    ExpectAt(TimeToPosition(T, Bar->Max(), W.FileDuration), T);
    EXPECT_EQ(W.Items[0].Start, T);
  }
}

// Cancel pressed just as the job ends: once the end has come the question is
// not asked, and a question on show when it comes is taken down. The
// completion shows, and the output is whole.
TEST_F(CutterWindowTest, CancelAsTheJobEndsLeavesNoQuestionOverTheCompletion)
{
  const auto File = Fixtures.Write(CutterRecipe("clip", 4));
  TFrmRapidtrim W;
  W.show();
  Open(W, File);
  W.SetTag(tgStart, true, false, 1 * Sec);
  W.SetTag(tgEnd, true, false, 2 * Sec);
  for (const TEndComes When : {TEndComes::BeforeTheQuestion, TEndComes::WhileTheQuestionShows}) {
    SCOPED_TRACE(When == TEndComes::BeforeTheQuestion ? "the end before the question" : "the end during it");
    for (const auto& Old : FilesWithExtension(Out.Path(), ".mp4"))
      std::filesystem::remove(Old);
    TCancelAsTheJobEnds Cancel(*W.RIZoraruvDo, W.PanelProcess->BtnTaskCancel,
                               [&] { return W.Runner->State() == TCutRunner::TState::Completed; }, When);
    RecodeWhenAsked(W);
    W.BtnCut->click();
    ASSERT_TRUE(PumpUntil([&] { return W.Runner->State() == TCutRunner::TState::Completed; }, 60s));
    EXPECT_EQ(Cancel.QuestionShown, When == TEndComes::WhileTheQuestionShows);
    EXPECT_FALSE(Cancel.QuestionOutlivedTheJob);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(W.PanelProcess->LabelOutPut->text().toStdString(), "Task has been completed");
    EXPECT_EQ(W.Runner->ErrorCount(), 0);
    W.PanelProcess->BtnTaskCancel->click(); // "Ok"
    EXPECT_FALSE(W.Busy());
    const auto Outputs = FilesWithExtension(Out.Path(), ".mp4");
    ASSERT_EQ(Outputs.size(), 1u);
    const TFixtureReadBack R = ReadFixture(Outputs[0]);
    ASSERT_FALSE(R.Frames.empty());
    EXPECT_EQ(R.Frames.front(), 25);
    EXPECT_NEAR(double(R.Frames.size()), 25.0, 1.0);
    EXPECT_EQ(R.Frames, FrameRange(int(R.Frames.size()), 25));
  }
}

TEST_F(CutterWindowTest, CtrlCCapturesNumberedPictures)
{
  const auto File = Fixtures.Write(CutterRecipe("shot", 3));
  AppSettings().CaptureImgFormat = 1;
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1;
  TFrmRapidtrim W;
  W.show();
  QApplication::setActiveWindow(&W);
  Open(W, File);
  // The notice shows whole at a language's large font.
  QFont Big = W.PanelCaptureInfo->font();
  Big.setPixelSize(24);
  W.PanelCaptureInfo->setFont(Big);
  QTest::keyClick(W.TrackBarA, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(W.TrackBarA, Qt::Key_C, Qt::ControlModifier);
  const auto Pictures = FilesWithExtension(Out.Path(), ".jpg");
  ASSERT_EQ(Pictures.size(), 2u);
  EXPECT_EQ(Pictures[0].filename(), "shot-0001.jpg");
  EXPECT_EQ(Pictures[1].filename(), "shot-0002.jpg");
  QLabel* Notice = W.PanelCaptureInfo;
  EXPECT_FALSE(Notice->isHidden());
  const QRect Needed = QFontMetrics(Big).boundingRect(QRect(0, 0, Notice->width(), 10000), Qt::TextWordWrap,
                                                      Notice->text());
  EXPECT_TRUE(Notice->wordWrap() || QFontMetrics(Big).horizontalAdvance(Notice->text()) <= Notice->width());
  EXPECT_LE(Needed.width(), Notice->width());
  EXPECT_LE(Needed.height(), Notice->height());
  EXPECT_TRUE(Notice->parentWidget()->rect().contains(Notice->geometry()));
}

// ---------------------------------------------------------------------------
// The output dialog

struct TDialogRun {
  std::function<void(TFrmRapidtrimQuery&)> Act;
  bool Ok = true;
};

bool RunDialog(TFrmRapidtrimQuery& D, const TDialogRun& Run, const std::string& Key, int W, int H, int Segments,
               bool Fast, bool Exact, TCutAnswer& Answer)
{
  WhenShown([&] { return &D; }, [&] {
    if (Run.Act)
      Run.Act(D);
    if (Run.Ok)
      D.BtnOk->click();
    else
      D.BtnCancel->click();
  });
  return D.ShowCutOutputDialog("/x/source.mp4", Key, W, H, 25, Segments, Fast, Exact, Answer);
}

TEST_F(CutterWindowTest, OutputDialogChoices)
{
  TFrmRapidtrimQuery D;
  TCutAnswer A;
  // Unknown source codecs: Fast off, Recode on.
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         EXPECT_FALSE(Q.RBtnRapidtrim->isEnabled());
         EXPECT_TRUE(Q.RBtnRecode->isChecked());
         EXPECT_TRUE(Q.BtnSetting->isEnabled());
       }},
      "a", 1920, 1080, 1, false, false, A));
  EXPECT_EQ(A.Mode, cmRecode);
  EXPECT_EQ(A.Fields.FrameSize, "Auto"); // the source's own size
  // HE-AAC: the exact box is off and grey; one segment hides all-in-one.
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         EXPECT_TRUE(Q.RBtnRapidtrim->isChecked());
         EXPECT_FALSE(Q.CheckBoxExact->isEnabled());
         EXPECT_EQ(Q.LabelExact->palette().color(QPalette::WindowText), QColor(146, 146, 146));
         EXPECT_TRUE(Q.CheckBoxInOne->isHidden());
         Q.CheckBoxExact->setChecked(false);
       }},
      "b", 1920, 1080, 1, true, false, A));
  EXPECT_EQ(A.Mode, cmKeyFrame); // a disabled box counts as ticked
  // Two segments: all-in-one shows and turns the exact box off.
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         EXPECT_FALSE(Q.CheckBoxInOne->isHidden());
         EXPECT_TRUE(Q.CheckBoxExact->isEnabled());
         Q.CheckBoxInOne->click();
         EXPECT_FALSE(Q.CheckBoxExact->isEnabled());
         Q.CheckBoxInOne->click();
         EXPECT_TRUE(Q.CheckBoxExact->isEnabled());
         Q.CheckBoxExact->setChecked(false);
       }},
      "c", 1920, 1080, 2, true, true, A));
  EXPECT_EQ(A.Mode, cmSmart);
  EXPECT_FALSE(A.InOne);
}

// The example name ends in what the run writes, whichever mode is chosen:
// the copy's extension, ".mp3", or the chosen format's.
TEST_F(CutterWindowTest, OutputDialogExampleTakesTheExtensionTheRunWrites)
{
  AppSettings().NameOneIdx = 0;
  AppSettings().NameTwoIdx = 1; // numbered names
  TFrmRapidtrimQuery D;
  const struct {
    const char* Source;
    const char* CopyExt;
    const char* Fast;
  } Cases[] = {
      {"/x/My clip.ts", "", ".ts"},
      {"/x/phone.webm", ".mkv", ".mkv"},
      {"/x/no_extension", ".mp4", ".mp4"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Source);
    const std::string Stem = std::filesystem::path(C.Source).stem().string();
    auto Example = [&](const std::string& Ext) { return "Ex: " + MakeOutputName(Stem, Ext, 1); };
    std::vector<std::string> Seen;
    WhenShown([&] { return &D; }, [&] {
      D.RBtnRapidtrim->click();
      Seen.push_back(D.EditFileName->text().toStdString());
      D.RBtnMP3->click();
      Seen.push_back(D.EditFileName->text().toStdString());
      D.RBtnRecode->click();
      Seen.push_back(D.EditFileName->text().toStdString());
      // As if the encoding dialog had chosen WEBM.
      auto& Choices = const_cast<TCutChoices&>(D.Choices());
      Choices.Format = "WEBM - WebM Video";
      Choices.Fields.Extension = ".webm";
      D.RBtnMP3->click();
      D.RBtnRecode->click();
      Seen.push_back(D.EditFileName->text().toStdString());
      Choices.Format = "MP4 - MP4 Video";
      Choices.Fields.Extension = ".mp4";
      D.RBtnRapidtrim->click();
      D.BtnCancel->click();
    });
    TCutAnswer A;
    EXPECT_FALSE(D.ShowCutOutputDialog(C.Source, "mov", 640, 360, 25, 1, true, true, A, C.CopyExt));
    EXPECT_EQ(Seen, (std::vector<std::string>{Example(C.Fast), Example(".mp3"), Example(".mp4"), Example(".webm")}));
    // The dialog opens on the mode it was left in, with that mode's example.
    EXPECT_EQ(D.EditFileName->text().toStdString(), Example(C.Fast));
  }
}

// "All segments into one" always copies from key frames: while it greys the
// exact box out, the box shows ticked; the user's own state comes back with
// it, in this use and the next.
TEST_F(CutterWindowTest, OutputDialogShowsTheGreyedExactBoxTicked)
{
  TFrmRapidtrimQuery D;
  TCutAnswer A;
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         Q.CheckBoxExact->click();
         ASSERT_FALSE(Q.CheckBoxExact->isChecked());
         Q.CheckBoxInOne->click();
         EXPECT_FALSE(Q.CheckBoxExact->isEnabled());
         EXPECT_TRUE(Q.CheckBoxExact->isChecked());
         Q.CheckBoxInOne->click();
         EXPECT_TRUE(Q.CheckBoxExact->isEnabled());
         EXPECT_FALSE(Q.CheckBoxExact->isChecked());
         Q.CheckBoxInOne->click();
       }},
      "a", 1920, 1080, 2, true, true, A));
  EXPECT_TRUE(A.InOne);
  EXPECT_EQ(A.Mode, cmKeyFrame);
  // The next use starts with "All segments into one" cleared: the user's
  // cleared box is back.
  A = {};
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         EXPECT_TRUE(Q.CheckBoxExact->isEnabled());
         EXPECT_FALSE(Q.CheckBoxExact->isChecked());
         // Recoding leaves the box as the user set it.
         Q.RBtnRecode->click();
         EXPECT_FALSE(Q.CheckBoxExact->isEnabled());
         EXPECT_FALSE(Q.CheckBoxExact->isChecked());
         Q.RBtnRapidtrim->click();
       }},
      "a", 1920, 1080, 2, true, true, A));
  EXPECT_EQ(A.Mode, cmSmart);
  // Passed in ticked, "All segments into one" greys the box out at once.
  A = {};
  A.InOne = true;
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         EXPECT_FALSE(Q.CheckBoxExact->isEnabled());
         EXPECT_TRUE(Q.CheckBoxExact->isChecked());
       }},
      "a", 1920, 1080, 2, true, true, A));
  EXPECT_EQ(A.Mode, cmKeyFrame);
}

TEST_F(CutterWindowTest, OutputDialogKeepsTheFormatAndRefusesAnUnwritableFolder)
{
  TFrmRapidtrimQuery D;
  TCutAnswer A;
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         // As if the encoding dialog had chosen these.
         auto& C = const_cast<TCutChoices&>(Q.Choices());
         C.Format = "WEBM - WebM Video";
         C.Fields.Extension = ".webm";
         C.Fields.FrameSize = "1280x720";
         C.Fields.VideoBitRate = "900";
         Q.RBtnRecode->click();
       }},
      "a", 1920, 1080, 1, true, true, A));
  EXPECT_EQ(A.Fields.FrameSize, "1280x720");
  EXPECT_EQ(A.Fields.Extension, ".webm");
  ASSERT_TRUE(RunDialog(
      D,
      {[](TFrmRapidtrimQuery& Q) {
         EXPECT_EQ(Q.EditFormat->text(), "WEBM - WebM Video");
         EXPECT_EQ(Q.EditVideo->text(), "Auto - 640x360 - Auto fps - Auto Kbps");
       }},
      "b", 640, 360, 1, true, true, A));
  // An unwritable folder (a read-only one, or, with rights that write
  // anywhere, one that does not exist): the folder, a line break and the
  // text; the dialog stays until Cancel.
  auto Locked = Out / "locked";
  std::filesystem::create_directory(Locked);
  chmod(Locked.c_str(), 0500);
  if (access(Locked.c_str(), W_OK) == 0)
    Locked = Out / "missing";
  AppSettings().OutputFolder = Locked.string();
  bool Stayed = false;
  TDialogRun Run{[&](TFrmRapidtrimQuery& Q) {
                   Q.BtnOk->click();
                   Stayed = Q.isVisible();
                 },
                 false};
  EXPECT_FALSE(RunDialog(D, Run, "b", 640, 360, 1, true, true, A));
  EXPECT_TRUE(Stayed);
  ASSERT_FALSE(Boxes.Calls.empty());
  EXPECT_EQ(Boxes.Calls.back().Text, Locked.string() + "\nNo permission to write, please select a new output folder.");
  chmod(Locked.c_str(), 0700);
}

} // namespace

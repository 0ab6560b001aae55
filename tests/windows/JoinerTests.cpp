// The joiner window and the join output dialog, driven through their
// controls on the offscreen platform.
#include "WindowTestSupport.h"
#include "ModalTestSupport.h"

#include "CutProgressPanel.h"
#include "FFJoin.h"
#include "FFUTF8.h"
#include "GatedInput.h"
#include "GraphicsPin.h"
#include "JobEndSupport.h"
#include "JoinPreview.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "RowGate.h"
#include "TempDir.h"
#include "TestLibraries.h"
#include "TextFitSupport.h"
#include "UnitBitmapButton.h"
#include "UnitLanguage.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidsplice.h"
#include "UnitRapidspliceQuery.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "StoppableOpen.h"
#include "Watchdog.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Runs Qt's events and the program's own pending messages until Done holds, and returns false once
// the limit has passed. Done is tested before the clock, so a condition that already holds returns
// at once, and one met during the last turn still counts.
bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 60s)
{
  const auto End = std::chrono::steady_clock::now() + HangLimit(Limit);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End)
      return false;
    // The 20 is an upper bound in milliseconds for one turn, so a flood of events cannot keep the
    // loop from testing Done and the clock.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ProcessPendingMessages();
  }
  return true;
}

// The mean colour of a button's face left of its caption.
QRgb FaceOf(QWidget* W)
{
  // The grabbed image is in device pixels, so the columns below are multiplied by the scale. At
  // scale 1 and height 30 the sample is rows 10 to 19 and columns 5 to 10, which is 60 pixels.
  const QImage Image = W->grab().toImage();
  const int H = Image.height(), Scale = std::max(1, int(W->devicePixelRatioF()));
  int R = 0, G = 0, B = 0, N = 0;
  for (int Y = H / 3; Y < 2 * H / 3; ++Y)
    for (int X = 5 * Scale; X < 11 * Scale; ++X, ++N) {
      const QRgb P = Image.pixel(X, Y);
      R += qRed(P);
      G += qGreen(P);
      B += qBlue(P);
    }
  // A face of height 0 or 1 has no rows in its middle third. N is then 0, and the test avoids
  // dividing by it.
  return N ? qRgb(R / N, G / N, B / N) : 0;
}

// Adds up the differences of the three channels, from 0 for equal colours to 765 for black against
// white; alpha is ignored. Greys of 200 and 180 are 3 * 20 = 60 apart, just the distance the
// disabled Pause button has to reach.
int ColourDistance(QRgb A, QRgb B)
{
  return std::abs(qRed(A) - qRed(B)) + std::abs(qGreen(A) - qGreen(B)) + std::abs(qBlue(A) - qBlue(B));
}

} // namespace

namespace {

// Changes only the name, size and length of the standard H.264 and AAC recipe, so clips made with
// the same size can be joined without recoding. At the default two seconds a clip has the 50
// frames that the join tests count.
TFixtureRecipe Clip(const std::string& Name, int W, int H, double Seconds = 2.0)
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = Name;
  R.Width = W;
  R.Height = H;
  R.Seconds = Seconds;
  return R;
}

// The clips are written once for the suite and shared, while settings, folders and recorded boxes
// are new for each test. Most tests build a window, add clips by path and call its handlers or
// click its controls. Modal dialogs are answered by a callback queued beforehand, and slow work is
// waited for with PumpUntil. Join tests read the written file back and compare its frames with
// those of the inputs.
class JoinerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The players' headless drivers, whatever reached the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    // The last argument 0 means that a driver already named in the environment is kept.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    WindowTestApp();
    KeepGraphicsLibrariesLoaded();
    LoadTestLibraries(EncoderLibs);
    Fixtures = std::make_unique<TFixtureFolder>();
    // Tests rely on this name: the row label "File: Clip.mp4" and the captured pictures
    // "Clip-0001.jpg" come from it.
    A = Fixtures->Write(Clip("Clip", 320, 240));
    B = Fixtures->Write(Clip("b", 320, 240));
    // The name passes for a video by its extension, so the failure comes only when the file is
    // opened.
    std::ofstream(Fixtures->Path() / "broken.mp4") << "not a video";
    Broken = Fixtures->Path() / "broken.mp4";
  }
  static void TearDownTestSuite() { Fixtures.reset(); }

  void SetUp() override
  {
    // Starts from default settings, so nothing a former test changed is left. The folders then
    // point into this test's own temporary ones, the config and state folders with a closing slash
    // and the output folder without.
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = GetProgramFolder();
    AppSettings().ConfigFolder = Config.Path().string() + "/";
    AppSettings().StateFolder = Config.Path().string() + "/";
    AppSettings().OutputFolder = Out.Path().string();
    AppSettings().LanguageName = "English";
    // A fast join's list has one name in the work folder: tests that run at
    // the same time keep theirs apart.
    setenv("TMPDIR", Temp.Path().c_str(), 1);
  }
  void TearDown() override
  {
    // The fixture's members are destroyed after TearDown, so the variable is cleared while its
    // folder's object still exists.
    unsetenv("TMPDIR");
    AppSettings() = TAppSettings{};
  }

  // Static, because SetUpTestSuite fills them before any fixture object exists. Tests must not
  // remove or alter these files, as later tests use them again.
  static inline std::unique_ptr<TFixtureFolder> Fixtures;
  static inline fs::path A, B, Broken;
  // Members of the fixture object, so each test starts with empty folders and can check exactly
  // what was written to them.
  TTempDir Config;
  TTempDir Out;
  TTempDir Temp;
  TBoxRecorder Boxes;
};

// ---------------------------------------------------------------------------
// The join output dialog

TEST_F(JoinerTest, OutputDialogFastAndRecode)
{
  TWatchdog Dog(60s, "output dialog");
  // One dialog object serves all three calls below, because what it keeps from one call to the
  // next is part of the test.
  TFrmRapidspliceQuery Dialog;
  EXPECT_EQ(Dialog.size(), QSize(449, 506));

  // Fast join possible: checked; the first input's extension, lower-cased.
  bool Fast = true;
  std::string Name = "/videos/Clip.MP4";
  TEncodingFields Fields;
  // Queued before the dialog is shown, since ShowJoinOutputDialog does not return until a button
  // has closed it.
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    EXPECT_TRUE(D.RBtnRapidsplice->isEnabled());
    EXPECT_TRUE(D.RBtnRapidsplice->isChecked());
    EXPECT_FALSE(D.BtnSetting->isEnabled());
    EXPECT_EQ(D.EditVideo->text(), "Auto - 640x360 - Auto fps - Auto Kbps");
    D.EditName->setText("a");
    D.BtnOk->click();
  });
  ASSERT_TRUE(Dialog.ShowJoinOutputDialog(640, 360, 25, Fast, Name, Fields));
  EXPECT_TRUE(Fast);
  // Name goes in as the first input's path and comes out as the chosen file name: "a" plus the
  // ".MP4" of the input in lower case.
  EXPECT_EQ(Name, "a.mp4");

  // The user checks Recode: the default format's extension.
  Name = "/videos/Clip.MKV";
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    EXPECT_TRUE(D.RBtnRapidsplice->isChecked()) << "the same first input keeps the choice";
    D.RBtnRecode->click();
    EXPECT_TRUE(D.BtnSetting->isEnabled());
    // The spaces around the name are trimmed. With an .MKV input the result "a.mp4" also shows
    // that recoding does not take over the input's extension.
    D.EditName->setText("  a ");
    D.BtnOk->click();
  });
  ASSERT_TRUE(Dialog.ShowJoinOutputDialog(640, 360, 25, Fast, Name, Fields));
  EXPECT_FALSE(Fast);
  EXPECT_EQ(Name, "a.mp4");
  EXPECT_EQ(Fields.VideoCodec, "Auto");
  EXPECT_EQ(Fields.FrameSize, "Auto");

  // Impossible: the fast radio disabled, Recode checked, Settings usable;
  // Cancel leaves the outputs.
  Name = "/videos/Clip.mp4";
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    EXPECT_FALSE(D.RBtnRapidsplice->isEnabled());
    EXPECT_TRUE(D.RBtnRecode->isChecked());
    EXPECT_TRUE(D.BtnSetting->isEnabled());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix
    // and leaves open what the dialog adds after it.
    EXPECT_EQ(D.EditName->text().toStdString().rfind("Clip", 0), 0u);
    D.BtnCancel->click();
  });
  // Fast is set to false inside the argument list and passed as that same variable, so the dialog
  // starts with fast joining ruled out.
  EXPECT_FALSE(Dialog.ShowJoinOutputDialog(640, 360, 30, Fast = false, Name, Fields));
  EXPECT_EQ(Name, "/videos/Clip.mp4");
}

TEST_F(JoinerTest, OutputDialogRefusalsKeepItOpen)
{
  TWatchdog Dog(60s, "output dialog refusals");
  std::ofstream(Out / "taken.mp4") << "x";
  TFrmRapidspliceQuery Dialog;
  bool Fast = true;
  std::string Name = "/videos/Clip.mp4";
  TEncodingFields Fields;
  WhenModal<TFrmRapidspliceQuery>([this](TFrmRapidspliceQuery& D) {
    // Five presses of Ok follow: blank name, existing file, forbidden character and missing folder
    // are each refused, and the fifth goes through.
    D.EditName->setText("   ");
    D.BtnOk->click();
    // The extension is added before the check for an existing file, so "taken" collides with
    // "taken.mp4".
    D.EditName->setText("taken");
    D.BtnOk->click();
    D.EditName->setText("a\"b");
    D.BtnOk->click();
    D.EditFolder->setText(QString::fromStdString((Out / "missing").string()));
    D.EditName->setText("new");
    D.BtnOk->click();
    EXPECT_TRUE(D.isVisible());
    // Only the folder is corrected. The name "new" typed before the last refusal is still there
    // and is the one returned.
    D.EditFolder->setText(QString::fromStdString(Out.Path().string()));
    D.BtnOk->click();
  });
  ASSERT_TRUE(Dialog.ShowJoinOutputDialog(320, 240, 25, Fast, Name, Fields));
  EXPECT_EQ(Name, "new.mp4");
  ASSERT_EQ(Boxes.Calls.size(), 4u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Please fill in the file name.");
  EXPECT_EQ(Boxes.Calls[1].Text, (Out / "taken.mp4").string() + "\n\r The file already exists, please rename.");
  EXPECT_EQ(Boxes.Calls[2].Text, JoinBadNameText);
  EXPECT_EQ(Boxes.Calls[3].Text, "Output folder does not exist.");
  for (const auto& C : Boxes.Calls) {
    EXPECT_EQ(C.Caption, "Information");
    EXPECT_EQ(C.Icon, TMsgIcon::Information);
  }
}

// ---------------------------------------------------------------------------
// The joiner's list

TEST_F(JoinerTest, AddingRowsSkipsWhatDoesNotOpen)
{
  TWatchdog Dog(120s, "adding rows");
  TFrmRapidsplice W;
  EXPECT_EQ(W.size(), QSize(932, 535));
  EXPECT_EQ(W.LabelItems->text(), "Quantity 0. Total duration 00:00:00.000");
  W.show();
  // The same clip is given twice on purpose: duplicates are kept as rows of their own, and the
  // broken file between them does not stop the second from being added.
  W.AddJoinFiles({A.string(), Broken.string(), A.string()});
  ASSERT_EQ(W.Rows().size(), 2u);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "These files can not be opened and were not added:\n" + Broken.string());
  Boxes.Calls.clear();
  EXPECT_EQ(W.Rows()[0].VideoSignature, W.Rows()[1].VideoSignature);
  EXPECT_EQ(W.LabelItems->text().toStdString(),
            "Quantity 2. Total duration " + FormatMicroTime(2 * W.Rows()[0].Duration));
  const auto& C = W.RowControls();
  ASSERT_EQ(C.size(), 2u);
  EXPECT_EQ(C[0].ItemPanel->y(), 6);
  // Rows are 86 apart and the first starts at 6, so the second is at 6 + 86 = 92.
  EXPECT_EQ(C[1].ItemPanel->y(), 92);
  EXPECT_EQ(C[1].NumberLabel->text(), "2");
  EXPECT_EQ(C[0].NameLabel->text(), "File: Clip.mp4");
  // The second open button sits in the slot after the last row, at 2 * 86 + 40 = 212. The panel
  // therefore needs room for three slots, 258, unless the visible area is taller.
  EXPECT_EQ(W.BtnOpen2->y(), 2 * 86 + 40);
  EXPECT_EQ(W.PanelList->height(), std::max(W.ScrollBoxList->height(), 3 * 86));
  // The thumbnail holds the picture, not black, above the buttons' strip.
  const QImage Thumb = C[0].Thumb->pixmap().toImage();
  ASSERT_EQ(Thumb.size(), QSize(74, 74));
  EXPECT_NE(QColor(Thumb.pixel(37, 30)), QColor(Qt::black));
  EXPECT_EQ(QColor(Thumb.pixel(37, 70)), QColor(Qt::black));

  // Drops: a folder and a ".txt" add nothing; a ".mp4" adds its row.
  std::ofstream(Out / "notes.txt") << "x";
  W.FilesDropped({Out.Path().string(), (Out / "notes.txt").string()});
  EXPECT_EQ(W.Rows().size(), 2u);
  W.FilesDropped({B.string()});
  EXPECT_EQ(W.Rows().size(), 3u);
}

// Open and drops name, in one box, every file they could not add; the others
// are added.
TEST_F(JoinerTest, FilesThatDoNotOpenAreNamedInOneBox)
{
  TWatchdog Dog(120s, "files not added");
  // Beside the clips: the open dialog shows one folder.
  const fs::path Dir = Fixtures->Path();
  // The order of this list matters, as the message has to name the files in the order they were
  // given.
  std::vector<std::string> Bad{Broken.string()}; // text named ".mp4"
  std::ofstream(Dir / "empty.mp4").flush();
  Bad.push_back((Dir / "empty.mp4").string());
  // The index at the end, the file cut off before it.
  const fs::path Whole = Fixtures->Write(Clip("whole", 320, 240));
  fs::copy_file(Whole, Dir / "unfinished.mp4", fs::copy_options::overwrite_existing);
  fs::resize_file(Dir / "unfinished.mp4", fs::file_size(Whole) / 2);
  Bad.push_back((Dir / "unfinished.mp4").string());
  // mkfifo fails if the name is taken, so a leftover is removed first. Opening a pipe for reading
  // normally waits for a writer, and none ever comes here.
  fs::remove(Dir / "pipe.mp4");
  ASSERT_EQ(::mkfifo((Dir / "pipe.mp4").c_str(), 0600), 0);
  Bad.push_back((Dir / "pipe.mp4").string());
  // Removes the bad files even when an assertion leaves the test early. Bad[0] is missing from its
  // list because it is the suite's shared broken file.
  struct TRemove {
    std::vector<std::string> Names;
    ~TRemove()
    {
      for (const std::string& N : Names)
        std::remove(N.c_str());
    }
  } Remove{{Bad[1], Bad[2], Bad[3]}};
  std::string Expected = "These files can not be opened and were not added:";
  for (const std::string& N : Bad)
    Expected += "\n" + N;

  TFrmRapidsplice W;
  W.show();
  QStringList Chosen;
  // Each name is quoted and they are joined with spaces, the form in which the file dialog takes
  // several names in its edit.
  for (const std::string& N : {A.string(), Bad[0], Bad[1], Bad[2], Bad[3], B.string()})
    Chosen << "\"" + QString::fromStdString(fs::path(N).filename().string()) + "\"";
  WhenModal<QFileDialog>([&](QFileDialog& D) {
    D.setDirectory(QString::fromStdString(Dir.string()));
    D.selectFile(Chosen.join(' '));
    // accept is protected in QFileDialog but public in QDialog. The cast makes the call possible,
    // and being virtual it still runs the file dialog's own checks.
    static_cast<QDialog&>(D).accept(); // checks the names as Open does
  });
  W.BtnOpenClick();
  // The good files stand first and last in the selection, so both rows show that failures in
  // between do not end the adding.
  ASSERT_EQ(W.Rows().size(), 2u);
  EXPECT_EQ(W.Rows()[0].FileName, A.string());
  EXPECT_EQ(W.Rows()[1].FileName, B.string());
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, Expected);
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Error);

  // A drop of the same names: again one box.
  Boxes.Calls.clear();
  std::vector<std::string> Dropped = Bad;
  Dropped.push_back(A.string());
  W.FilesDropped(Dropped);
  EXPECT_EQ(W.Rows().size(), 3u);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, Expected);

  // Files that all open: no box.
  Boxes.Calls.clear();
  W.FilesDropped({B.string()});
  EXPECT_EQ(W.Rows().size(), 4u);
  EXPECT_TRUE(Boxes.Calls.empty());
}

// A row's name and facts show whole at the window's font: underscores are
// not cut off below, a name too long for the row is shortened in its
// middle and whole in its hint.
TEST_F(JoinerTest, RowTextsShowWhole)
{
  TWatchdog Dog(120s, "row texts");
  const fs::path Short = Fixtures->Write(Clip("my_clip_q", 320, 240, 1.0));
  const fs::path Long = Fixtures->Write(Clip("a_rather_long_file_name_with_underscores_in_it", 320, 240, 1.0));
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({Short.string(), Long.string()});
  ASSERT_EQ(W.RowControls().size(), 2u);
  for (const auto& C : W.RowControls()) {
    // An empty string means that no problem was found; otherwise the text tells what is wrong.
    EXPECT_EQ(ShownTextFitProblem(C.NameLabel), "");
    EXPECT_EQ(ShownTextFitProblem(C.InfoLabel), "");
    EXPECT_LE(C.InfoLabel->geometry().bottom(), C.ItemPanel->height() - 1);
    // The facts have to start below the name's last pixel row and, by the check above, end inside
    // the row's panel.
    EXPECT_GT(C.InfoLabel->y(), C.NameLabel->geometry().bottom());
  }
  EXPECT_EQ(W.RowControls()[0].NameLabel->text(), "File: my_clip_q.mp4");
  EXPECT_EQ(W.RowControls()[1].NameLabel->toolTip().toStdString(), "File: " + Long.filename().string());
  // U+2026 is the ellipsis that stands for the part of the name left out.
  EXPECT_TRUE(W.RowControls()[1].NameLabel->text().contains(QChar(0x2026)));
}

// A row says "N/A" for a length its file does not state, and the size its
// pictures show at: a phone's portrait clip stored turned is portrait. The
// list's total is the sum of the lengths it knows.
TEST_F(JoinerTest, RowsShowAnUnknownLengthAndTheSizeAsShown)
{
  TWatchdog Dog(120s, "row facts");
  TFixtureRecipe Raw = Clip("rawrow", 320, 240, 1.0);
  Raw.Format = "h264";
  Raw.Extension = "h264";
  // A raw H.264 stream has no place for sound, so the recipe must not ask for an audio encoder.
  Raw.AudioEncoder.clear();
  TFixtureRecipe Turned = Clip("turned", 320, 240, 1.0);
  // Stored as 320x240 with a quarter turn, the clip has to be listed as 240x320.
  Turned.Rotation = 90.0;
  const fs::path RawFile = Fixtures->Write(Raw), TurnedFile = Fixtures->Write(Turned);
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({RawFile.string(), TurnedFile.string(), A.string()});
  ASSERT_EQ(W.RowControls().size(), 3u);
  auto Info = [&](int Row) { return W.RowControls()[size_t(Row)].InfoLabel->text().toStdString(); };
  EXPECT_EQ(Info(0), "Length: N/A\nSize: 320x240");
  EXPECT_EQ(Info(1), "Length: " + FormatMicroTime(W.Rows()[1].Duration) + "\nSize: 240x320");
  EXPECT_EQ(Info(2), "Length: " + FormatMicroTime(W.Rows()[2].Duration) + "\nSize: 320x240");
  // Makes sure that the sum checked next is not merely zero compared with zero.
  EXPECT_GT(W.Rows()[1].Duration, 0);
  EXPECT_EQ(JoinListDuration(W.Rows()), W.Rows()[1].Duration + W.Rows()[2].Duration);
  W.close();
}

// Drops reach the window as the window system hands them over, on the list
// and on the player's panel alike: each adds its clip.
TEST_F(JoinerTest, FilesDroppedOnTheListOrThePlayerPanelAddRows)
{
  TWatchdog Dog(120s, "drops on the joiner");
  TFrmRapidsplice W;
  W.show();
  size_t Rows = 0;
  // A scroll area receives its drag events through its viewport, so that is the target and not the
  // area itself.
  for (QWidget* Target : {static_cast<QWidget*>(W.PanelPlayer), W.ScrollBoxList->viewport()}) {
    SCOPED_TRACE(Target->objectName().toStdString());
    std::unique_ptr<QMimeData> Drop(MakeDrop({QString::fromStdString(A.string())}));
    EXPECT_TRUE(DragAndDrop(Target, Drop.get()));
    // The row may arrive after the drop itself has returned, so the events are pumped until it is
    // there.
    EXPECT_TRUE(PumpUntil([&] { return W.Rows().size() == Rows + 1; }, 30s));
    // Takes the real count and not Rows + 1, so a failure on the first target does not fail the
    // second as well.
    Rows = W.Rows().size();
  }
  EXPECT_EQ(Rows, 2u);
}

TEST_F(JoinerTest, SelectionMovesAndRemovals)
{
  TWatchdog Dog(120s, "moves and removals");
  TFrmRapidsplice W;
  W.show();
  // Commands without a selection.
  W.BtnMoveUpClick();
  W.BtnDelItemClick();
  W.BtnDelAllClick();
  ASSERT_EQ(Boxes.Calls.size(), 3u);
  for (const auto& C : Boxes.Calls)
    EXPECT_EQ(C.Text, "Please add and select videos in the list.");
  Boxes.Calls.clear();

  W.AddJoinFiles({A.string(), B.string(), A.string(), B.string()});
  ASSERT_EQ(W.Rows().size(), 4u);
  // The handler wants a position, but selecting a row does not depend on it here.
  const QPoint Any;
  W.RowMouseDown(1, Qt::LeftButton, Qt::NoModifier, Any);
  // Shift extends the selection from the row clicked before, so rows 1 to 3 are selected and row 0
  // is not.
  W.RowMouseDown(3, Qt::LeftButton, Qt::ShiftModifier, Any);
  EXPECT_TRUE(W.Rows()[1].Selected && W.Rows()[2].Selected && W.Rows()[3].Selected);
  EXPECT_FALSE(W.Rows()[0].Selected);
  EXPECT_EQ(W.RowControls()[2].ItemPanel->palette().color(QPalette::Window), QColor(51, 59, 70));
  EXPECT_EQ(W.RowControls()[0].ItemPanel->palette().color(QPalette::Window), QColor(64, 74, 87));

  // Row 3 alone moves up: its controls go with it.
  W.RowMouseDown(3, Qt::LeftButton, Qt::NoModifier, Any);
  // The panel's pointer is kept to show that the same widget moves along, with nothing rebuilt in
  // its place.
  QWidget* Panel3 = W.RowControls()[3].ItemPanel;
  W.BtnMoveUpClick();
  EXPECT_EQ(W.RowControls()[2].ItemPanel, Panel3);
  EXPECT_EQ(Panel3->y(), 2 * 86 + 6);
  EXPECT_EQ(W.RowControls()[2].NumberLabel->text(), "3");
  // The files were A, B, A, B. Moving the last up gives A, B, B, A, so index 2 now holds B where
  // it held A before.
  EXPECT_EQ(W.Rows()[2].FileName, B.string());
  EXPECT_TRUE(W.Rows()[2].Selected);

  // A row's own remove button: asked, then removed on the timer's tick, not
  // inside the click.
  Boxes.Answers = {TMsgResult::Yes};
  // Row 0 goes and B, B, A remain. The selected row slides from index 2 to 1, and removing the
  // selection further down takes exactly that one.
  W.RowControls()[0].RemoveButton->click();
  EXPECT_EQ(W.Rows().size(), 4u) << "the row went inside its own click";
  ASSERT_TRUE(PumpUntil([&] { return W.Rows().size() == 3u; }, 5s));
  EXPECT_EQ(W.RowControls()[0].ItemPanel->y(), 6);
  EXPECT_EQ(W.RowControls()[0].NumberLabel->text(), "1");

  // Remove the selection (answered No, then Yes), then all.
  Boxes.Answers = {TMsgResult::No};
  W.BtnDelItemClick();
  EXPECT_EQ(W.Rows().size(), 3u);
  Boxes.Answers = {TMsgResult::Yes};
  W.BtnDelItemClick();
  EXPECT_EQ(W.Rows().size(), 2u);
  Boxes.Answers = {TMsgResult::Yes};
  W.BtnDelAllClick();
  EXPECT_TRUE(W.Rows().empty());
  // With no rows left the panel shrinks back to the visible area, so there is nothing to scroll.
  EXPECT_EQ(W.PanelList->height(), W.ScrollBoxList->height());
  EXPECT_EQ(W.LabelItems->text(), "Quantity 0. Total duration 00:00:00.000");
  EXPECT_EQ(Boxes.Calls.back().Text, "Remove all of the clip, are you sure?");
}

// ---------------------------------------------------------------------------
// The preview

TEST_F(JoinerTest, PreviewPlaysStopsAndRemovingThePlayingRowStopsIt)
{
  TWatchdog Dog(120s, "preview");
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({A.string(), B.string()});
  ASSERT_EQ(W.Rows().size(), 2u);
  EXPECT_FALSE(W.BtnPlay->isEnabled());
  // Opening goes on after this call returns. The duration stays 0 until the file is open, which
  // makes it the signal to wait for.
  W.PreviewRow(1);
  ASSERT_TRUE(PumpUntil([&] { return W.PreviewDuration() > 0; }, 20s)) << "the file did not open";
  EXPECT_EQ(W.PlayingRowIndex(), 1);
  EXPECT_TRUE(W.BtnStop->isEnabled());
  EXPECT_FALSE(W.PanelSM->isVisible());
  EXPECT_EQ(W.LabelFileName->text().toStdString(), B.string());
  // The text is position, separator, duration. The position "00:00:00.000" has 12 characters and "
  // / " has 3, so the duration starts at 15.
  EXPECT_EQ(W.LabelVideoLenInfo->text().toStdString().substr(15), FormatMicroTime(W.PreviewDuration()));

  W.BtnStopClick();
  EXPECT_EQ(W.LabelFileName->text(), "N/A");
  EXPECT_EQ(W.LabelVideoLenInfo->text(), "00:00:00.000 / 00:00:00.000");
  EXPECT_TRUE(W.PanelSM->isVisible());

  // Playing again, then its row goes: the player stops and the hint shows.
  W.PreviewRow(0);
  ASSERT_TRUE(PumpUntil([&] { return W.PreviewDuration() > 0; }, 20s));
  W.RemoveJoinRow(0);
  // The window forgets the row and its duration at once, while the player may need a little longer
  // to stop; that is why only the last check pumps events.
  EXPECT_EQ(W.PlayingRowIndex(), -1);
  EXPECT_EQ(W.PreviewDuration(), 0);
  EXPECT_TRUE(W.PanelSM->isVisible());
  EXPECT_TRUE(PumpUntil([&] { return W.Player().FileName().empty() || W.Player().PlayState == psStop; }));
}

// ---------------------------------------------------------------------------
// A join from the window

TEST_F(JoinerTest, FastJoinFromTheWindowAndClosing)
{
  TWatchdog Dog(180s, "join from the window");
  // Joins need this format registered, so every test that runs one does it before building the
  // window.
  RegisterFFJoinFormat();
  TFrmRapidsplice W;
  W.show();
  // Fewer than two rows.
  W.BtnJoinClick();
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Two or more videos are required.");

  W.AddJoinFiles({A.string(), B.string()});
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    EXPECT_TRUE(D.RBtnRapidsplice->isChecked());
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  // The output dialog opens and closes inside this call. The join itself is only being prepared
  // when it returns, so the next checks must come before any events are pumped.
  W.BtnJoinClick();
  // The panel at once, while the inputs are opened behind it.
  EXPECT_TRUE(W.PanelProcess->isVisible());
  EXPECT_NE(W.Runner().State(), TJoinRunner::TState::Running);
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Preparing...");
  EXPECT_TRUE(W.PanelProcess->BtnTaskPause->isHidden());
  EXPECT_TRUE(W.PanelProcess->BtnTaskCancel->isEnabled());
  EXPECT_FALSE(W.BtnJoin->isEnabled());
  EXPECT_FALSE(W.RowControls()[0].RemoveButton->isEnabled());
  // Closing is refused while the job shows; drops are refused.
  W.close();
  EXPECT_TRUE(W.isVisible());
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Task has been completed");
  EXPECT_EQ(W.PanelProcess->BtnTaskCancel->text(), "Ok");
  // The list of inputs is a temporary file and has to be gone once the join has completed.
  EXPECT_FALSE(fs::exists(W.Runner().ConcatListPath()));
  const TFixtureReadBack R = ReadFixture(Out / "joined.mp4");
  // Each decoded frame yields its number, so the expected result is one clip's 50 numbers followed
  // by the same 50 again. A lost, repeated or swapped frame breaks the match.
  std::vector<int> Want = FrameRange(50);
  const std::vector<int> Second = FrameRange(50);
  Want.insert(Want.end(), Second.begin(), Second.end());
  EXPECT_EQ(R.Frames, Want);
  W.close();
  EXPECT_TRUE(W.isVisible()) << "the completion still shows";
  // The same button serves as Cancel during the job and as "Ok" afterwards. Only this click takes
  // the completion away and lets the window close.
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  EXPECT_FALSE(W.PanelProcess->isVisible());
  EXPECT_TRUE(W.BtnJoin->isEnabled());
  W.close();
  EXPECT_FALSE(W.isVisible());
}

// Inputs named without an extension: the fast join writes the container
// that copies of their format are written in, under its usual extension.
TEST_F(JoinerTest, AFastJoinOfFilesNamedWithoutAnExtension)
{
  TWatchdog Dog(180s, "join of files without an extension");
  RegisterFFJoinFormat();
  TTempDir Bare;
  fs::copy_file(A, Bare / "first");
  fs::copy_file(B, Bare / "second");
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({(Bare / "first").string(), (Bare / "second").string()});
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    EXPECT_TRUE(D.RBtnRapidsplice->isChecked());
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  W.BtnJoinClick();
  // The second condition ends the wait when the join fails. The check for boxes after it then
  // shows the message instead of a plain timeout.
  ASSERT_TRUE(PumpUntil(
      [&] { return W.Runner().State() == TJoinRunner::TState::Completed || !W.Runner().Busy(); }, 120s));
  EXPECT_TRUE(Boxes.Calls.empty()) << Boxes.Calls[0].Text;
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Task has been completed");
  EXPECT_EQ(W.Runner().OutputPath(), (Out / "joined.mp4").string());
  const TFixtureReadBack R = ReadFixture(Out / "joined.mp4");
  std::vector<int> Want = FrameRange(50);
  const std::vector<int> Second = FrameRange(50);
  Want.insert(Want.end(), Second.begin(), Second.end());
  EXPECT_EQ(R.Frames, Want);
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
}

// While a fast join's inputs are read again after the task (here a read
// that waits on a stalled input, never let through), Pause is off and
// closing is refused; Cancel ends the reading without a question, the
// completion says the output was not checked, and the window closes.
TEST_F(JoinerTest, CancelEndsTheCheckOfTheInputsAndTheWindowCloses)
{
  TWatchdog Dog(180s, "check cancelled from the window");
  RegisterFFJoinFormat();
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({A.string(), B.string()});
  TGatedInput Input;
  // Put in place only after the rows were added, so adding them is not held up. It is declared
  // after Input and so destroyed before it, and the seam never points to a gate that is gone.
  const TInputSeamInUse Seam({TGatedInput::Open, TGatedInput::Close});
  Input.Hold();
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    EXPECT_TRUE(D.RBtnRapidsplice->isChecked());
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  W.BtnJoinClick();
  // Waiting for the state alone would be too early: Cancel is to be tested while a read is really
  // stuck in the gate.
  ASSERT_TRUE(
      PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Checking && Input.Waiting(); }, 120s));
  EXPECT_TRUE(W.PanelProcess->isVisible());
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Checking the output for cut-off inputs...");
  EXPECT_FALSE(W.PanelProcess->BtnTaskPause->isEnabled());
  EXPECT_TRUE(W.PanelProcess->BtnTaskCancel->isEnabled());
  // The disabled Pause looks unlike the enabled Cancel beside it.
  EXPECT_GE(ColourDistance(FaceOf(W.PanelProcess->BtnTaskPause), FaceOf(W.PanelProcess->BtnTaskCancel)), 60);
  W.close();
  EXPECT_TRUE(W.isVisible());
  const size_t Boxes0 = Boxes.Calls.size();
  W.PanelProcess->BtnTaskCancel->click();
  // The gate is still held, so the job can only get here if Cancel breaks off the waiting read.
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }));
  EXPECT_EQ(Boxes.Calls.size(), Boxes0) << "no question";
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "The output was not checked for cut-off inputs.");
  EXPECT_TRUE(W.PanelProcess->BtnTaskPause->isEnabled()) << "Open folder";
  // The interrupted input has been closed again, and the joined file itself is kept.
  EXPECT_EQ(Input.OpenCount(), 0);
  EXPECT_TRUE(fs::exists(Out / "joined.mp4"));
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  W.close();
  EXPECT_FALSE(W.isVisible());
}

// Cancel while the inputs are opened (the start held before its second
// row): no question; the panel stays with Cancel disabled and the window
// refuses to close until the opening has ended; then nothing is left.
TEST_F(JoinerTest, CancelWhileTheInputsOpenLeavesNothing)
{
  TWatchdog Dog(180s, "start cancelled from the window");
  RegisterFFJoinFormat();
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({A.string(), B.string(), A.string()});
  // Shared with the hook below, which the opening thread calls, so the gate lives as long as
  // either side needs it.
  const auto Gate = std::make_shared<TRowGate>();
  // Declared after the window and so destroyed first: a failed assertion opens the gate before the
  // window is torn down, and the thread held there can end.
  const TOpenOnExit Release{Gate};
  const std::thread::id Main = std::this_thread::get_id();
  // Called before each row is opened. It passes on the main thread's id so that the gate can note
  // whether the opening ever ran there.
  W.Runner().BeforeOpenRow = [Gate, Main](size_t Row) { Gate->Pass(Row, Main); };
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  W.BtnJoinClick();
  ASSERT_TRUE(PumpUntil([&] { return Gate->Reached(); }));
  EXPECT_TRUE(W.PanelProcess->isVisible());
  const size_t Boxes0 = Boxes.Calls.size();
  W.PanelProcess->BtnTaskCancel->click();
  EXPECT_EQ(Boxes.Calls.size(), Boxes0) << "no question";
  EXPECT_TRUE(W.PanelProcess->isVisible());
  // Disabled after the first press, since the request is already noted and only the held opening
  // is left to wait for.
  EXPECT_FALSE(W.PanelProcess->BtnTaskCancel->isEnabled());
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Preparing...");
  W.close();
  EXPECT_TRUE(W.isVisible());
  Gate->Open();
  // Only once the gate is open can the opening notice the cancel and finish, so the panel may go
  // no earlier than this.
  ASSERT_TRUE(PumpUntil([&] { return !W.Busy(); }));
  EXPECT_FALSE(W.PanelProcess->isVisible());
  EXPECT_TRUE(W.BtnJoin->isEnabled());
  EXPECT_EQ(Boxes.Calls.size(), Boxes0);
  EXPECT_FALSE(Gate->SeenOnMain());
  // No task was created, no output was begun and no list of inputs remains: the cancel took effect
  // before the encoder was involved.
  EXPECT_EQ(W.Encoder().TaskCount(), 0);
  EXPECT_TRUE(fs::is_empty(Out.Path()));
  EXPECT_FALSE(fs::exists(W.Runner().ConcatListPath()));
  // The next join starts afresh, with the panel's Cancel back.
  W.Runner().BeforeOpenRow = nullptr;
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  W.BtnJoinClick();
  EXPECT_TRUE(W.PanelProcess->BtnTaskCancel->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
  // Three clips of 50 frames each. The earlier cancel has not cost the second join any of its
  // rows.
  EXPECT_EQ(ReadFixture(Out / "joined.mp4").Frames.size(), 150u);
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  W.close();
  EXPECT_FALSE(W.isVisible());
}

TEST_F(JoinerTest, AJoinWritesIntoTheFolderModifyChose)
{
  TWatchdog Dog(180s, "join into a modified folder");
  RegisterFFJoinFormat();
  const fs::path Old = Out / "Old", New = Out / "New";
  fs::create_directories(Old);
  fs::create_directories(New);
  // A file of the same name in the first folder works as a trap: it would be refused or
  // overwritten if the join still used that folder.
  std::ofstream(Old / "joined.mp4") << "keep";
  AppSettings().OutputFolder = Old.string();
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({A.string(), B.string()});
  WhenModal<TFrmRapidspliceQuery>([&](TFrmRapidspliceQuery& D) {
    // Queued inside the outer callback, because the folder dialog opens only when BtnModify is
    // clicked. That click returns after the inner dialog has closed, so the name is checked
    // against the new folder.
    WhenShown("FrmCutOption", [&](QWidget* O) {
      Child<QLineEdit>(O, "EditFolder")->setText(QString::fromStdString(New.string()));
      QTest::mouseClick(Child<QWidget>(O, "BtnOk"), Qt::LeftButton);
    });
    D.BtnModify->click();
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  W.BtnJoinClick();
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
  EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Task has been completed");
  std::string Kept;
  std::getline(std::ifstream(Old / "joined.mp4"), Kept);
  EXPECT_EQ(Kept, "keep");
  EXPECT_EQ(W.Runner().OutputPath(), (New / "joined.mp4").string());
  const TFixtureReadBack R = ReadFixture(New / "joined.mp4");
  std::vector<int> Want = FrameRange(50);
  const std::vector<int> Second = FrameRange(50);
  Want.insert(Want.end(), Second.begin(), Second.end());
  EXPECT_EQ(R.Frames, Want);
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  W.close();
}

TEST_F(JoinerTest, AnExceptionWhileAddingLeavesTheControlsUsable)
{
  TWatchdog Dog(60s, "adding throws");
  TFrmRapidsplice W;
  W.show();
  // Reporting the libraries as not loaded makes the loader call LoadLibraries, which throws in the
  // middle of adding.
  W.Loader().LibrariesLoaded = [] { return false; };
  W.Loader().LoadLibraries = []() -> bool { throw std::runtime_error("the libraries broke"); };
  EXPECT_THROW(W.AddJoinFiles({A.string()}), std::runtime_error);
  // The busy state, the waiting panel and the disabled buttons all have to be undone on the way
  // out of the exception; otherwise the window would stay locked.
  EXPECT_FALSE(W.Busy());
  EXPECT_FALSE(W.PanelWait->isVisible());
  for (QWidget* B : {static_cast<QWidget*>(W.BtnOpen), static_cast<QWidget*>(W.BtnOpen2),
                     static_cast<QWidget*>(W.BtnJoin), static_cast<QWidget*>(W.BtnOption)})
    EXPECT_TRUE(B->isEnabled()) << B->objectName().toStdString();
  // With the libraries reported as loaded, the same window adds a row, so nothing of the failure
  // is left behind.
  W.Loader().LibrariesLoaded = [] { return true; };
  W.AddJoinFiles({A.string()});
  EXPECT_EQ(W.Rows().size(), 1u);
}

TEST_F(JoinerTest, LanguageTitleAndFonts)
{
  // A translated title stays; without a language the dialog has the
  // default language's fonts all the same.
  TTempDir App;
  fs::create_directories(App / "Languages");
  // A section is named after the form and a key after the control and its property, which is how
  // this line reaches the title label.
  std::ofstream(App / "Languages" / "Test.isl") << "[FrmRapidsplice]\nLabelTitle.Caption=Zusammenfuegen\n";
  AppSettings().AppFolder = App.Path().string() + "/";
  AppSettings().LanguageName = "Test";
  {
    // The window lives in its own block, so it is gone before the language setting changes.
    TFrmRapidsplice W;
    EXPECT_EQ(W.LabelTitle->text(), "Zusammenfuegen");
  }
  AppSettings().LanguageName = "";
  TFrmRapidspliceQuery D;
  EXPECT_EQ(D.font().pixelSize(), 17);
  EXPECT_TRUE(D.LabelTitle->font().bold());
  EXPECT_EQ(D.LabelTitle->text(), "Join");
}

// A language file made to amplify: a message of placeholders, and a bar
// maximum as large as an integer goes. The texts fall back to English, the
// window builds, and the maximum is taken as given.
TEST_F(JoinerTest, AnAmplifyingLanguageFileStillGivesAWorkingWindow)
{
  TTempDir App;
  fs::create_directories(App / "Languages");
  std::string Amplifier;
  // The result is 400,000 characters long and reads "%1" almost throughout. If every one were
  // replaced by an argument, the text would grow many times over.
  for (int I = 0; I < 200000; ++I)
    Amplifier += "1%";
  std::ofstream(App / "Languages" / "Test.isl")
      << "[Messages]\nMS_FileExists=" << Amplifier << "\nMS_Capture=" << Amplifier
      << "\n[FrmRapidsplice]\nTrackBarPos.Max=2147483647\n";
  AppSettings().AppFolder = App.Path().string() + "/";
  AppSettings().LanguageName = "Test";
  LoadMessageTexts(LanguageFileName(AppSettings().AppFolder, "Test"));
  // A freshly constructed set of texts holds the English ones, which serve as the expected values.
  const TMessageTexts English;
  EXPECT_EQ(AppSettings().MS_FileExists, English.MS_FileExists);
  TFrmRapidsplice W;
  EXPECT_EQ(W.PanelCaptureInfo->text().toStdString(), English.MS_Capture);
  EXPECT_EQ(W.TrackBarPos->maximum(), std::numeric_limits<int>::max());
}

TEST_F(JoinerTest, TheLogIsEmptiedWhenLoggingIsOn)
{
  AppSettings().Log = true;
  std::ofstream(Config / "Join.log") << "old lines\n";
  TFrmRapidsplice W;
  // Building the window is enough to empty the file; it does not have to be shown.
  EXPECT_EQ(fs::file_size(Config / "Join.log"), 0u);
}

TEST_F(JoinerTest, CaptureWritesNumberedPicturesIntoAnExistingFolder)
{
  TWatchdog Dog(120s, "capture");
  AppSettings().NameTwoIdx = 1;
  AppSettings().CaptureImgFormat = 1;
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({A.string()});
  W.PreviewRow(0);
  ASSERT_TRUE(PumpUntil([&] { return W.PreviewDuration() > 0; }, 20s));
  TBitmap* Picture = nullptr;
  int64_t PTS = 0;
  // The duration is known before the first picture has been decoded, and a capture needs a
  // picture, so this second wait is necessary.
  ASSERT_TRUE(PumpUntil([&] { return W.Player().GetCurrentPicture(Picture, PTS); }, 20s)) << "no picture shows";
  // A second capture takes the next free name.
  W.BtnCaptureClick();
  W.BtnCaptureClick();
  EXPECT_TRUE(fs::exists(Out / "Clip-0001.jpg"));
  EXPECT_TRUE(fs::exists(Out / "Clip-0002.jpg"));
  EXPECT_FALSE(W.PanelCaptureInfo->isHidden());
  // The notice hides itself after a while. It has to be gone before the next capture, or the check
  // that no new one appears would prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return W.PanelCaptureInfo->isHidden(); }, 5s));
  // Without its output folder a capture does nothing.
  AppSettings().OutputFolder = (Out / "gone").string();
  W.BtnCaptureClick();
  EXPECT_TRUE(W.PanelCaptureInfo->isHidden());
  EXPECT_FALSE(fs::exists(Out / "gone"));
  // The two pictures from before are all the folder holds, so the refused capture left nothing
  // there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(Out.Path()), fs::directory_iterator()), 2);
  W.close();
}

TEST_F(JoinerTest, AFileWithoutADurationIsPreviewedByBytes)
{
  TWatchdog Dog(120s, "preview by bytes");
  // A raw H.264 stream states no length.
  TFixtureRecipe Raw = FixtureRecipe(TFixtureKind::H264AacMp4);
  Raw.Name = "raw";
  Raw.Format = "h264";
  Raw.Extension = "h264";
  Raw.AudioEncoder.clear();
  const fs::path File = Fixtures->Write(Raw);
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({File.string()});
  ASSERT_EQ(W.Rows().size(), 1u);
  W.PreviewRow(0);
  ASSERT_TRUE(PumpUntil([&] { return W.PreviewDuration() > 0; }, 20s)) << "the file did not open";
  TBitmap* Picture = nullptr;
  int64_t PTS = 0;
  ASSERT_TRUE(PumpUntil([&] { return W.Player().GetCurrentPicture(Picture, PTS); }, 20s)) << "no picture shows";
  EXPECT_TRUE(W.SeekByBytes());
  // With no length to go by, the file's size takes the place of the duration, so position and
  // duration are both counted in bytes here, not in time.
  EXPECT_EQ(W.PreviewDuration(), int64_t(fs::file_size(File)));
  EXPECT_EQ(W.LabelVideoLenInfo->text().toStdString(), PreviewPositionText(0, W.PreviewDuration(), true));
  EXPECT_TRUE(W.TrackBarPos->isEnabled());
  W.BtnStopClick();
  W.close();
}

// Nothing loaded: the position bar is disabled, and neither a click nor a
// drag on it moves its handle.
TEST_F(JoinerTest, TheDisabledPositionBarIgnoresThePointer)
{
  TFrmRapidsplice W;
  W.show();
  QSlider* Bar = W.TrackBarPos;
  ASSERT_FALSE(Bar->isEnabled());
  // Far from the start of the bar, so a bar that reacted would jump well away from 0.
  const QPoint Far(Bar->width() * 3 / 4, Bar->height() / 2);
  QTest::mouseClick(Bar, Qt::LeftButton, {}, Far);
  EXPECT_EQ(Bar->value(), 0);
  // Pressing at one quarter and dragging to three quarters tries a drag as well as the plain
  // click.
  QTest::mousePress(Bar, Qt::LeftButton, {}, QPoint(Bar->width() / 4, Bar->height() / 2));
  QTest::mouseMove(Bar, Far);
  EXPECT_EQ(Bar->value(), 0);
  QTest::mouseRelease(Bar, Qt::LeftButton, {}, Far);
  EXPECT_EQ(Bar->value(), 0);
}

// Cancel pressed just as the join ends: once the end has come the question
// is not asked, and a question on show when it comes is taken down. The
// completion shows, and the output is whole.
TEST_F(JoinerTest, CancelAsTheJoinEndsLeavesNoQuestionOverTheCompletion)
{
  TWatchdog Dog(180s, "cancel as the join ends");
  RegisterFFJoinFormat();
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({A.string(), B.string()});
  // Both orders run in the same window, so the second round also shows that the first left it
  // ready for another join.
  for (const TEndComes When : {TEndComes::BeforeTheQuestion, TEndComes::WhileTheQuestionShows}) {
    SCOPED_TRACE(When == TEndComes::BeforeTheQuestion ? "the end before the question" : "the end during it");
    // The output dialog refuses a name that already exists, so the file from the first round has
    // to go.
    fs::remove(Out / "joined.mp4");
    // It must be set up before the join starts, as it puts itself in front of the encoder's end
    // notice. At the end of each round its destructor gives the notice back, so the second helper
    // wraps the window's own handler and not the first helper. It also makes message boxes show
    // for real.
    TCancelAsTheJobEnds Cancel(W.Encoder(), W.PanelProcess->BtnTaskCancel,
                               [&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, When);
    WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
      D.RBtnRecode->click();
      D.EditName->setText("joined");
      D.BtnOk->click();
    });
    W.BtnJoinClick();
    ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
    // The question may appear only when the end is held back until it shows. Had the end already
    // come, asking would be pointless.
    EXPECT_EQ(Cancel.QuestionShown, When == TEndComes::WhileTheQuestionShows);
    EXPECT_FALSE(Cancel.QuestionOutlivedTheJob);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(W.PanelProcess->LabelOutPut->text(), "Task has been completed");
    EXPECT_EQ(W.Runner().ErrorCount(), 0);
    W.PanelProcess->BtnTaskCancel->click(); // "Ok"
    EXPECT_FALSE(W.PanelProcess->isVisible());
    const TFixtureReadBack R = ReadFixture(Out / "joined.mp4");
    std::vector<int> Want = FrameRange(50);
    const std::vector<int> Second = FrameRange(50);
    Want.insert(Want.end(), Second.begin(), Second.end());
    EXPECT_EQ(R.Frames, Want);
  }
}

TEST_F(JoinerTest, CancelAnsweredNoLeavesAPausedJoinPaused)
{
  TWatchdog Dog(180s, "cancel answered no");
  RegisterFFJoinFormat();
  // Its size and length differ from the other clip's, and the four seconds give the encoder enough
  // work to be still running when Pause is clicked.
  const fs::path Wide = Fixtures->Write(Clip("wide", 640, 360, 4.0));
  TFrmRapidsplice W;
  W.show();
  W.AddJoinFiles({Wide.string(), A.string()});
  WhenModal<TFrmRapidspliceQuery>([](TFrmRapidspliceQuery& D) {
    D.EditName->setText("joined");
    D.BtnOk->click();
  });
  W.BtnJoinClick();
  // Waits for the end of the preparation, not for Running, so a join that failed to start shows up
  // in the next line at once.
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() != TJoinRunner::TState::Preparing; }));
  ASSERT_EQ(W.Runner().State(), TJoinRunner::TState::Running);
  W.PanelProcess->BtnTaskPause->click();
  EXPECT_EQ(W.PanelProcess->BtnTaskPause->text(), "Resume");
  // Queued before the click, since the answer is taken while the click is still being handled.
  Boxes.Answers.push_back(TMsgResult::No);
  W.PanelProcess->BtnTaskCancel->click();
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Buttons, TMsgButtons::YesNo);
  // The text still reads "Resume", so answering No kept the pause and did not restart the join.
  EXPECT_EQ(W.PanelProcess->BtnTaskPause->text(), "Resume") << "the join went on";
  EXPECT_TRUE(W.PanelProcess->isVisible());
  EXPECT_EQ(W.Runner().State(), TJoinRunner::TState::Running);
  W.PanelProcess->BtnTaskPause->click(); // Resume
  // Completing after the resume shows that the refused cancel did the job no harm.
  ASSERT_TRUE(PumpUntil([&] { return W.Runner().State() == TJoinRunner::TState::Completed; }, 120s));
  W.PanelProcess->BtnTaskCancel->click(); // "Ok"
  W.close();
}

} // namespace

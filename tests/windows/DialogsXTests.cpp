// The dialogs and the preview window on a real X server: their look (skin,
// page colour, texts drawn), driven by input events, and the preview window
// of a real re-encoding task showing its pictures.
#include "ModalTestSupport.h"
#include "XcbTestApp.h"

#include "FFEncode.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "Preview.h"
#include "TempDir.h"
#include "TestLibraries.h"
#include "TextFitSupport.h"
#include "CutProgressPanel.h"
#include "UnitCutOption.h"
#include "UnitLanguage.h"
#include "UnitMyEncode.h"
#include "UnitMessage.h"
#include "UnitPreviewer.h"
#include "UnitRapidspliceQuery.h"
#include "UnitRapidtrimQuery.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitSkinForm.h"
#include "Watchdog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QStyleOptionButton>
#include <QLabel>
#include <QTabWidget>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool Near(QRgb A, QColor B, int Tolerance = 8)
{
  return std::abs(qRed(A) - B.red()) <= Tolerance && std::abs(qGreen(A) - B.green()) <= Tolerance &&
         std::abs(qBlue(A) - B.blue()) <= Tolerance;
}

// Light pixels (drawn text on the dark skin) inside the widget's area.
int LightPixels(const QImage& Shot, QWidget* Window, QWidget* Part)
{
  const QRect R(Part->mapTo(Window, QPoint(0, 0)), Part->size());
  int Light = 0;
  for (int Y = R.top(); Y <= R.bottom(); ++Y)
    for (int X = R.left(); X <= R.right(); ++X)
      if (Shot.valid(X, Y) && qGray(Shot.pixel(X, Y)) > 180)
        ++Light;
  return Light;
}

class DialogsXTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!XcbTestApp())
      GTEST_SKIP() << "Xvfb cannot run here";
    DrainEngineQueueOnQt();
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = GetAppFolder();
    AppSettings().LanguageName = "English";
    AppSettings().OutputFolder = Out.Path().string();
  }
  void TearDown() override
  {
    ReleaseEncodingSettings();
    SetPreviewWindowFactory(nullptr);
    AppSettings() = TAppSettings{};
  }
  TTempDir Out;
};

TEST_F(DialogsXTest, OptionsDialogShowsItsSkinPagesAndTexts)
{
  TWatchdog Guard(60s, "options dialog on X");
  bool Ran = false;
  WhenShown("FrmCutOption", [&](QWidget* W) {
    Ran = true;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W, 30000));
    auto* Form = static_cast<TSkinForm*>(W);
    const QImage Shot = GrabScreenOf(*W, "FrmCutOption");
    ASSERT_EQ(Shot.size(), QSize(397, 365));
    EXPECT_GT(LightPixels(Shot, W, Form->LabelTitle), 30) << "no title";
    // The Output page wears the window's colour with its white texts.
    QWidget* Page = Child<QWidget>(W, "TabSheetOutput");
    const QPoint Corner = Page->mapTo(W, QPoint(Page->width() - 6, Page->height() - 6));
    EXPECT_TRUE(Near(Shot.pixel(Corner), QColor(64, 74, 87))) << std::hex << Shot.pixel(Corner);
    EXPECT_GT(LightPixels(Shot, W, Child<QWidget>(W, "LabelFolder")), 20);
    EXPECT_GT(LightPixels(Shot, W, Child<QWidget>(W, "LabelEx")), 20);
    // A click on the Upgrade tab shows the versions.
    auto* Tabs = Child<QTabWidget>(W, "RzPageControl1");
    QTabBar* Bar = Tabs->tabBar();
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->tabRect(Tabs->indexOf(Child<QWidget>(W, "TabSheetUpgrade"))).center());
    EXPECT_EQ(Tabs->currentWidget()->objectName(), "TabSheetUpgrade");
    const QImage Upgrade = GrabScreenOf(*W, "FrmCutOptionUpgrade");
    EXPECT_GT(LightPixels(Upgrade, W, Child<QWidget>(W, "LabelVer1")), 10);
    EXPECT_GT(LightPixels(Upgrade, W, Child<QWidget>(W, "LabelVer2")), 10);
    QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
  });
  EXPECT_FALSE(ShowOptions(0, true));
  EXPECT_TRUE(Ran);
}

// Every page tab of the Options dialog shows its text whole, at the default
// font and at the language fonts' sizes.
TEST_F(DialogsXTest, OptionsDialogTabsFitAtEveryLanguageFont)
{
  TWatchdog Guard(60s, "options dialog's tabs");
  for (const char* Language : {"", "English", "Chinese"}) {
    SCOPED_TRACE(Language);
    AppSettings().LanguageName = Language;
    bool Ran = false;
    WhenShown("FrmCutOption", [&](QWidget* W) {
      Ran = true;
      ASSERT_TRUE(QTest::qWaitForWindowExposed(W, 30000));
      auto* Tabs = Child<QTabWidget>(W, "RzPageControl1");
      QTabBar* Bar = Tabs->tabBar();
      GrabScreenOf(*W, std::string("FrmCutOptionTabs") + Language);
      for (int I = 0; I < Bar->count(); ++I) {
        if (!Bar->isTabVisible(I))
          continue;
        EXPECT_LE(Bar->tabRect(I).right(), Tabs->width() - 1) << Bar->tabText(I).toStdString();
        EXPECT_LE(Bar->fontMetrics().horizontalAdvance(Bar->tabText(I)), Bar->tabRect(I).width())
            << Bar->tabText(I).toStdString();
      }
      QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
    });
    EXPECT_FALSE(ShowOptions(0, true));
    EXPECT_TRUE(Ran);
  }
}

TEST_F(DialogsXTest, EncodingDialogShowsItsSkinAndLists)
{
  TWatchdog Guard(60s, "encoding dialog on X");
  std::string Format = "MP4 - MP4 Video";
  TEncodingFields F;
  F.VideoCodec = F.VideoBitRate = F.VideoFrameRate = F.AudioCodec = F.AudioBitRate = F.SampleRate = F.Channels =
      "Auto";
  F.FrameSize = "1280x720";
  bool Ran = false;
  WhenShown("FrmMyEncode", [&](QWidget* W) {
    Ran = true;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W, 30000));
    const QImage Shot = GrabScreenOf(*W, "FrmMyEncode");
    ASSERT_EQ(Shot.size(), QSize(394, 447));
    EXPECT_GT(LightPixels(Shot, W, static_cast<TSkinForm*>(W)->LabelTitle), 30) << "no title";
    for (const char* Label : {"LabelFormat", "LabelEncoder", "LabelFrameSize", "LabelAudioChannel"})
      EXPECT_GT(LightPixels(Shot, W, Child<QWidget>(W, Label)), 20) << Label;
    // The list shows its text dark on light.
    QWidget* List = Child<QWidget>(W, "ComboBoxFormat");
    const QRect R(List->mapTo(W, QPoint(0, 0)), List->size());
    int Dark = 0;
    for (int X = R.left() + 4; X < R.right() - 20; ++X)
      Dark += qGray(Shot.pixel(X, R.center().y())) < 100;
    EXPECT_GT(Dark, 5) << "the format list's text is not drawn";
    // Keys pick the next format in the list.
    List->setFocus();
    QTest::keyClick(List, Qt::Key_Down);
    EXPECT_EQ(Child<QComboBox>(W, "ComboBoxFormat")->currentText(), "MPG - MPEG Movie");
    QTest::mouseClick(Child<QWidget>(W, "BtnOk"), Qt::LeftButton);
  });
  ASSERT_TRUE(ShowEncodingSettings(1280, 720, 25, Format, F));
  EXPECT_TRUE(Ran);
  EXPECT_EQ(Format, "MPG - MPEG Movie");
  EXPECT_EQ(F.Extension, ".mpeg");
  EXPECT_EQ(F.FrameSize, "1280x720");
}

// The texts of the dialogs show whole at the default font: width and
// height, descenders included. The screenshots are kept for a look.
TEST_F(DialogsXTest, DialogTextsShowWholeAtTheDefaultFont)
{
  TWatchdog Guard(120s, "texts of the dialogs");
  int Shown = 0;
  auto Check = [&](QWidget* W, const std::string& Shot, std::initializer_list<const char*> Names) {
    ++Shown;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W));
    GrabScreenOf(*W, Shot);
    for (const char* Name : Names) {
      QWidget* C = Child<QWidget>(W, Name);
      ASSERT_NE(C, nullptr) << Name;
      EXPECT_EQ(ShownTextFitProblem(C), "") << Shot;
    }
  };

  // The options dialog: every page, and the page control's frame whole
  // inside the window, above the buttons.
  WhenShown("FrmCutOption", [&](QWidget* W) {
    auto* Tabs = Child<QTabWidget>(W, "RzPageControl1");
    for (int I = 0; I < Tabs->count(); ++I) {
      if (!Tabs->isTabVisible(I))
        continue;
      Tabs->setCurrentIndex(I);
      Check(W, "Fit-FrmCutOption-" + Tabs->widget(I)->objectName().toStdString(), {});
    }
    const QRect Frame = Tabs->geometry();
    EXPECT_TRUE(QRect(QPoint(0, 0), W->size()).adjusted(1, 1, -1, -1).contains(Frame));
    EXPECT_LT(Frame.bottom(), Child<QWidget>(W, "BtnOk")->geometry().top());
    EXPECT_LT(Frame.bottom(), Child<QWidget>(W, "BtnCancel")->geometry().top());
    // The frame's four edges stand out from the window's colour alike.
    {
      const QImage Shot = GrabScreenOf(*W, "Fit-FrmCutOption-frame");
      const QRect Pane(Tabs->currentWidget()->mapTo(W, QPoint(0, 0)), Tabs->currentWidget()->size());
      auto EdgeSeen = [&](QPoint From, QPoint Step) {
        for (int I = 0; I <= 3; ++I) {
          const QPoint P = From + Step * I;
          if (Shot.valid(P) && qGray(Shot.pixel(P)) > qGray(QColor(64, 74, 87).rgb()) + 60)
            return true;
        }
        return false;
      };
      const QPoint C = Pane.center();
      EXPECT_TRUE(EdgeSeen({Pane.left(), C.y()}, {-1, 0})) << "left";
      EXPECT_TRUE(EdgeSeen({Pane.right(), C.y()}, {1, 0})) << "right";
      EXPECT_TRUE(EdgeSeen({C.x(), Pane.bottom()}, {0, 1})) << "bottom";
    }
    // Every page fits inside the frame, which it does not cover.
    const QRect Pane = Tabs->currentWidget()->geometry();
    const QRect Inside = Tabs->currentWidget()->parentWidget()->rect();
    EXPECT_TRUE(Inside.contains(Pane));
    EXPECT_LT(Tabs->currentWidget()->mapTo(Tabs, QPoint(0, Pane.height() - 1)).y(), Tabs->height() - 1);
    QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
  });
  ShowOptions(0, true);

  // The encoding dialog for each format.
  for (const std::string Format : {"AVI - AVI Movie", "FLV - Flash Video", "MKV - MKV Video", "MOV - QuickTime",
                                   "MP4 - MP4 Video", "MPG - MPEG Movie", "WMV - Windows Media Video",
                                   "WEBM - WebM Video"}) {
    std::string F = Format;
    TEncodingFields Fields;
    Fields.VideoCodec = Fields.VideoBitRate = Fields.VideoFrameRate = Fields.AudioCodec = Fields.AudioBitRate =
        Fields.SampleRate = Fields.Channels = "Auto";
    Fields.FrameSize = "640x360";
    WhenShown("FrmMyEncode", [&](QWidget* W) {
      Check(W, "Fit-FrmMyEncode-" + Format.substr(0, Format.find(' ')), {"ComboBoxFrameSize", "EditW", "EditH"});
      // The size row stays inside its group, clear of the label before it.
      QWidget* Group = Child<QWidget>(W, "GroupBoxVideo");
      EXPECT_LE(Child<QWidget>(W, "EditH")->geometry().right(), Group->width() - 1);
      EXPECT_LT(Child<QWidget>(W, "LabelFrameSize")->geometry().right(),
                Child<QWidget>(W, "ComboBoxFrameSize")->geometry().left());
      QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
    });
    ShowEncodingSettings(640, 360, 25, F, Fields);
  }

  // The cut output dialog, fast and re-encoding.
  for (const bool Fast : {true, false}) {
    TFrmRapidtrimQuery D;
    WhenShown("FrmRapidtrimQuery", [&](QWidget* W) {
      Check(W, std::string("Fit-FrmRapidtrimQuery-") + (Fast ? "fast" : "recode"),
            {"EditFileName", "EditFormat", "EditVideo", "EditAudio"});
      QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
    });
    TCutAnswer Answer;
    D.ShowCutOutputDialog("/x/My_holiday_clip.mp4", "mp4", 1920, 1080, 25, 2, Fast, true, Answer);
  }
  EXPECT_GE(Shown, 8);
}

TEST_F(DialogsXTest, PreviewWindowShowsTheFramesOfARunningTask)
{
  TWatchdog Guard(120s, "preview window on X");
  LoadTestLibraries(PlayerLibs);
  RegisterPreviewWindow();
  TFixtureFolder Folder;
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Name = "loop";
  R.AudioEncoder.clear();
  R.Seconds = 1.0;
  const fs::path In = Folder.Write(R);
  TRIZoraruv E;
  std::atomic<bool> Ended{false};
  E.OnTerminate = [&](TObject*, const TTerminateInfo& I) {
    if (I.TaskIndex == -1)
      Ended = true;
  };
  E.SetPreviewVideo(true);
  E.SetPreviewInterval(100);
  ASSERT_EQ(E.AddTask("-re -stream_loop -1 -i " + QuoteArg(In.string()) + " -an -c:v libx264 -preset ultrafast " +
                      QuoteArg((Folder / "out.mp4").string())),
            0)
      << E.LastErrMsg;
  E.StartTask(1);
  QWidget* W = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (W = FindShownWindow("PreviewerForm")) != nullptr; }, 30000));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(W, 30000));
  EXPECT_EQ(W->size(), QSize(320, 240));
  // The caption follows the pictures' times.
  const QString First = W->windowTitle();
  ASSERT_TRUE(WaitUntil([&] { return W->windowTitle() != First && !W->windowTitle().isEmpty(); }, 60000));
  const QImage Shot = GrabScreenOf(*W, "PreviewerForm");
  int Colours = 0;
  QRgb Last = 0;
  for (int Y = 0; Y < Shot.height(); Y += 8)
    for (int X = 0; X < Shot.width(); X += 8)
      if (Shot.pixel(X, Y) != Last) {
        ++Colours;
        Last = Shot.pixel(X, Y);
      }
  EXPECT_GT(Colours, 10) << "the preview shows no picture";
  // Closed by the user: it does not come back while the task runs on. The
  // next picture finds it closed and lets the window go.
  QPointer<QWidget> Closed(W);
  W->close();
  ASSERT_TRUE(WaitUntil([&] { return Closed.isNull(); }, 60000)) << "no picture came after the close";
  EXPECT_EQ(FindShownWindow("PreviewerForm"), nullptr);
  E.Stop(true);
  EXPECT_TRUE(WaitUntil([&] { return Ended.load(); }, 60000));
}

// A file's name typed into an Open dialog and confirmed at once, before the
// folder's listing arrived: no completion popup stays behind on the screen
// once the dialog is closed, where it stood over the window and took the
// next click.
TEST_F(DialogsXTest, OpenDialogLeavesNoCompletionPopupBehind)
{
  TWatchdog Guard(std::chrono::seconds(60), "open dialog's completion");
  QFileDialog Dialog;
  Dialog.setObjectName("OpenDialogVideo");
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setFileMode(QFileDialog::ExistingFile);
  PrepareFileDialog(Dialog);
  // The folders whose listing reached the dialog; the completer reacts to
  // the same signal, before this.
  auto* Model = Dialog.findChild<QFileSystemModel*>();
  ASSERT_NE(Model, nullptr);
  QStringList Loaded;
  QObject::connect(Model, &QFileSystemModel::directoryLoaded,
                   [&](const QString& Path) { Loaded << QFileInfo(Path).canonicalFilePath(); });
  // A folder the dialog has not listed yet, every time.
  for (const char* Sub : {"first", "second"}) {
    SCOPED_TRACE(Sub);
    fs::create_directories(Out.Path() / Sub);
    for (const char* Name : {"clip.mp4", "clip2.mp4"})
      std::ofstream(Out.Path() / Sub / Name) << "x";
    Dialog.setDirectory(QString::fromStdString((Out.Path() / Sub).string()));
    WhenShown("OpenDialogVideo", [&](QWidget* W) {
      auto* Edit = W->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(Edit, nullptr);
      QTest::keyClicks(Edit, "clip.mp4");
      QTest::keyClick(Edit, Qt::Key_Return);
    });
    ASSERT_EQ(Dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(Dialog.selectedFiles().value(0).toStdString(), (Out.Path() / Sub / "clip.mp4").string());
    const QString Folder = QFileInfo(QString::fromStdString((Out.Path() / Sub).string())).canonicalFilePath();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Loaded.contains(Folder); }, 30000)) << "the folder was never listed";
    QApplication::processEvents();
    for (QWidget* W : QApplication::topLevelWidgets())
      EXPECT_FALSE(W->isVisible() && (W->windowFlags() & Qt::Popup) == Qt::Popup)
          << W->metaObject()->className() << " stays on screen";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  }
}

// Under a window manager the dialogs open centred on the screen, also those
// that Qt would place itself (over their owner), whose place the manager
// then chose: the screen's top-left corner.
TEST_F(DialogsXTest, DialogsOpenCentredOnTheScreenUnderAWindowManager)
{
  TWatchdog Guard(std::chrono::seconds(90), "dialog places under a window manager");
  TTestWindowManager Manager;
  ASSERT_FALSE(Manager.Started() && !Manager.Running()) << "openbox started but never managed a window";
  if (!Manager.Running())
    GTEST_SKIP() << "no window manager (openbox) here";
  TSkinForm Owner("FrmRapidtrim", 600, 400, true);
  Owner.move(30, 20);
  Owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Owner, 30000));
  const QPoint Middle = Owner.screen()->availableGeometry().center();
  auto ExpectCentred = [&](QWidget& Dialog, const char* What) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog, 30000)) << What;
    // Where the dialog is counts once the manager has placed it, and as
    // the screen shows it: the X server's geometry, not Qt's copy of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ManagedByWindowManager(Dialog); }, 30000)) << What << " never managed";
    (void)QTest::qWaitFor([&] { return (ServerFrameOf(Dialog).center() - Middle).manhattanLength() <= 40; }, 30000);
    const QRect Frame = ServerFrameOf(Dialog);
    const QRect QtFrame = Dialog.frameGeometry();
    EXPECT_LE((Frame.center() - Middle).manhattanLength(), 40)
        << What << " at " << Frame.x() << "," << Frame.y() << " size " << Frame.width() << "x" << Frame.height()
        << " (Qt: " << QtFrame.x() << "," << QtFrame.y() << " size " << QtFrame.width() << "x" << QtFrame.height()
        << ")";
  };
  {
    TFrmRapidtrimQuery Dialog(&Owner);
    Dialog.show();
    ExpectCentred(Dialog, "cut output dialog");
  }
  {
    TFrmRapidspliceQuery Dialog(&Owner);
    Dialog.show();
    ExpectCentred(Dialog, "join output dialog");
  }
  {
    TSkinForm Dialog("FrmMyEncode", 394, 447, false, &Owner);
    Dialog.show();
    ExpectCentred(Dialog, "a skinned dialog");
  }
  {
    QFileDialog Dialog(&Owner);
    Dialog.setOption(QFileDialog::DontUseNativeDialog);
    PrepareFileDialog(Dialog);
    Dialog.show();
    ExpectCentred(Dialog, "open dialog");
  }
  bool Checked = false;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 30000));
    QWidget* Box = QApplication::activeModalWidget();
    ExpectCentred(*Box, "message box");
    Checked = true;
    Box->close();
  });
  ShowInfo(&Owner, "A notice of some length for the box");
  EXPECT_TRUE(Checked);
}

// The picture of the part R of Window on the screen.
QImage ShotOf(const QImage& Shot, QWidget* Window, QWidget* Part, QRect R)
{
  return Shot.copy(R.translated(Part->mapTo(Window, QPoint(0, 0))));
}

// Pixels of Picture near Colour.
int PixelsNear(const QImage& Picture, QColor Colour)
{
  int N = 0;
  for (int Y = 0; Y < Picture.height(); ++Y)
    for (int X = 0; X < Picture.width(); ++X)
      N += Near(Picture.pixel(X, Y), Colour, 40);
  return N;
}

// The join output dialog shows which way is chosen: the two radio buttons'
// indicators differ, and swap when the choice does.
TEST_F(DialogsXTest, JoinOutputDialogShowsTheChosenWay)
{
  TWatchdog Guard(std::chrono::seconds(60), "join output dialog's look");
  TFrmRapidspliceQuery Dialog;
  Dialog.RBtnRapidsplice->setChecked(true);
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog, 30000));
  auto Indicator = [&](QRadioButton* B) {
    QStyleOptionButton Option;
    Option.initFrom(B);
    return B->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &Option, B);
  };
  QImage Shot = GrabScreenOf(Dialog, "JoinOutputDialogFast");
  const QImage FastOn = ShotOf(Shot, &Dialog, Dialog.RBtnRapidsplice, Indicator(Dialog.RBtnRapidsplice));
  const QImage RecodeOff = ShotOf(Shot, &Dialog, Dialog.RBtnRecode, Indicator(Dialog.RBtnRecode));
  EXPECT_NE(FastOn, RecodeOff) << "the chosen way looks like the other";
  // On the dark skin the chosen one has a light mark, the other is empty.
  const QPoint Middle(FastOn.width() / 2, FastOn.height() / 2);
  EXPECT_GT(qGray(FastOn.pixel(Middle)), 160);
  EXPECT_LT(qGray(RecodeOff.pixel(Middle)), 110);
  Dialog.RBtnRecode->setChecked(true);
  Shot = GrabScreenOf(Dialog, "JoinOutputDialogRecode");
  EXPECT_EQ(ShotOf(Shot, &Dialog, Dialog.RBtnRecode, Indicator(Dialog.RBtnRecode)), FastOn);
  EXPECT_EQ(ShotOf(Shot, &Dialog, Dialog.RBtnRapidsplice, Indicator(Dialog.RBtnRapidsplice)), RecodeOff);
}

// The progress panel's buttons show their captions whole and readable (white
// text on a face that is not near white) at the default font and at the
// language fonts' sizes, while a job runs and at its completion.
TEST_F(DialogsXTest, ProgressPanelButtonsShowTheirCaptionsWhole)
{
  TWatchdog Guard(std::chrono::seconds(60), "progress panel's look");
  for (const char* Language : {"", "English", "Chinese"}) {
    SCOPED_TRACE(Language);
    TSkinForm Window("FrmRapidtrim", 932, 535, true);
    if (*Language)
      ApplyLanguageFonts(&Window, Language);
    auto* Panel = new TCutProgressPanel(&Window);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window, 30000));
    Panel->ShowPanel("Pause", "Cancel");
    Panel->UpdateProgress(40, "1/2", "clip-0001.mp4", "2.5x");
    for (const bool Completed : {false, true}) {
      if (Completed)
        Panel->ShowCompletion("Task has been completed (2 Error)", "Open folder", "Ok");
      const QImage Shot = GrabScreenOf(Window, std::string("ProgressPanel") + Language + (Completed ? "Done" : ""));
      for (QPushButton* B : {Panel->BtnTaskPause, Panel->BtnTaskCancel}) {
        SCOPED_TRACE(B->text().toStdString());
        EXPECT_LE(B->fontMetrics().horizontalAdvance(B->text()) + 12, B->width());
        EXPECT_LE(B->fontMetrics().height() + 4, B->height());
        EXPECT_TRUE(Panel->rect().contains(B->geometry()));
        const QImage Face = ShotOf(Shot, &Window, B, B->rect());
        // Text pixels stand out from the face: the face is not near white.
        EXPECT_LT(PixelsNear(Face, Qt::white), Face.width() * Face.height() / 4);
        EXPECT_GT(PixelsNear(Face, Qt::white), 15);
      }
      // A long output name shows its start and its end, shortened between;
      // a sentence in its place after the run is never shortened.
      const QString Long = Completed ? "The output was not checked for cut-off inputs, and this sentence runs on."
                                     : "a-rather-long-output-name-for-the-progress-panel-0001.mp4";
      const QString Kept = Panel->LabelOutPut->text();
      if (Completed) {
        Panel->ShowCompletion(Long, "Open folder", "Ok");
        const QRect Need = Panel->LabelOutPut->fontMetrics().boundingRect(
            QRect(0, 0, Panel->LabelOutPut->width(), 10000), Qt::TextWordWrap, Long);
        EXPECT_LE(Need.height(), Panel->LabelOutPut->height());
        EXPECT_LT(Panel->LabelOutPut->geometry().bottom(), Panel->BtnTaskCancel->y());
        Panel->ShowCompletion(Kept, "Open folder", "Ok");
      } else {
        Panel->LabelOutPut->setText(Long);
        // A plain label with the shortened text, in the same place.
        QLabel Expected(Panel->fontMetrics().elidedText(Long, Qt::ElideMiddle, Panel->LabelOutPut->width()), Panel);
        Expected.setAlignment(Panel->LabelOutPut->alignment());
        Expected.setGeometry(Panel->LabelOutPut->geometry());
        EXPECT_EQ(Panel->LabelOutPut->grab().toImage(), Expected.grab().toImage());
        EXPECT_EQ(Panel->LabelOutPut->text(), Long);
        Panel->LabelOutPut->setText(Kept);
      }
      for (QLabel* L : {Panel->LabelOutPut, Panel->LabelNum}) {
        EXPECT_LE(L->fontMetrics().horizontalAdvance(L->text()), L->width()) << L->text().toStdString();
        EXPECT_LE(L->fontMetrics().height(), L->height()) << L->text().toStdString();
        EXPECT_TRUE(Panel->rect().contains(L->geometry()));
      }
    }
  }
}

} // namespace

// Every window and dialog on a real X server, at the default font and
// language, in the states a user meets them: each label, edit, button, check
// box, radio button and list shows its whole text. One walk names every
// control that cuts its text; the screenshots are kept for a look.
#include "ModalTestSupport.h"
#include "XcbTestApp.h"

#include "CutProgressPanel.h"
#include "CutRunner.h"
#include "FFUTF8.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TempDir.h"
#include "TextFitSupport.h"
#include "UnitClipdeck.h"
#include "UnitCutOption.h"
#include "UnitMessage.h"
#include "UnitMyEncode.h"
#include "UnitProgram.h"
#include "UnitRapidsplice.h"
#include "UnitRapidspliceQuery.h"
#include "UnitRapidtrim.h"
#include "UnitRapidtrimFunction.h"
#include "UnitRapidtrimQuery.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>


#include <filesystem>
#include <set>
#include <utility>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit)
{
  return WaitWithPumping(
      [&] {
        QCoreApplication::processEvents();
        return Done();
      },
      static_cast<uint32_t>(HangLimit(Limit).count()));
}

class TextFitXTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!XcbTestApp())
      GTEST_SKIP() << "Xvfb cannot run here";
    PreparePlayerOnX();
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = GetAppFolder();
    AppSettings().ConfigFolder = AppSettings().StateFolder = Config.Path().string() + "/";
    AppSettings().LanguageName = "English";
    UseOutputFolder();
  }
  void TearDown() override
  {
    SetMessageBoxResponder(nullptr);
    AppSettings() = TAppSettings{};
  }
  // A folder with a path of ordinary length, whatever the test's temporary
  // folder: a path longer than its box is the user's text, not the window's.
  void UseOutputFolder() { AppSettings().OutputFolder = Out.Path().string(); }

  // The controls of Window that cut their text, under its name, and its
  // screenshot.
  void Walk(QWidget* Window, const std::string& Where)
  {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window, 30000)) << Where;
    GrabScreenOf(*Window, "Walk-" + Where);
    Walked.insert(Where);
    if (const std::string P = ClippedTexts(Window); !P.empty())
      Clipped += "[" + Where + "]\n" + P;
  }
  // Named controls the walk leaves out: hidden now, shown later in a place
  // and size fixed by then, or one of Qt's own parts.
  void CheckNamed(QWidget* Window, const std::string& Where, std::initializer_list<const char*> Names)
  {
    for (const char* Name : Names) {
      QWidget* C = Child<QWidget>(Window, Name);
      ASSERT_NE(C, nullptr) << Name;
      if (const std::string P = ShownTextFitProblem(C); !P.empty())
        Clipped += "[" + Where + "]\n" + P + "\n";
    }
  }

  // The progress panel over Window in each of its states. A sentence in
  // place of the output is measured whatever its hint says (only a file
  // name may be shortened), and each value starts a gap after its title.
  void WalkPanel(QWidget* Window, TCutProgressPanel* Panel, const std::string& Name, bool Join)
  {
    const TAppSettings& S = AppSettings();
    auto Q = [](const std::string& T) { return QString::fromStdString(T); };
    auto WalkSentence = [&](const std::string& Where) {
      Walk(Window, Where);
      if (const std::string P = TextFitProblem(Panel->LabelOutPut, Panel->LabelOutPut->text()); !P.empty())
        Clipped += "[" + Where + "]\n" + P + "\n";
    };
    Panel->ShowPreparation(40, Q(S.MS_Preparing), Q(S.MS_Cancel));
    WalkSentence(Name + "-preparing");
    Panel->BtnTaskCancel->setEnabled(false); // Cancel pressed: the start winds down
    WalkSentence(Name + "-cancelled");
    Panel->HidePanel();

    Panel->ShowPanel(Q(S.MS_BtnPause), Q(S.MS_Cancel));
    Panel->UpdateProgress(62, Q(Join ? "" : RunNumText(S.MS_Process, 2, 4)), "holiday_clip-0001.mp4",
                          Q(RunSpeedText(25)));
    Walk(Window, Name + "-running");
    for (const auto& [Title, Value] : {std::pair{Panel->LabelOutPutTitle, Panel->LabelOutPut},
                                       std::pair{Panel->LabelSpeedTitle, Panel->LabelSpeed}}) {
      const QFontMetrics Fm(Title->font());
      const int TitleEnd =
          Title->mapTo(Panel, TextRectOf(Title).topLeft()).x() + Fm.horizontalAdvance(Title->text());
      const int ValueStart = Value->mapTo(Panel, TextRectOf(Value).topLeft()).x();
      if (ValueStart - TitleEnd < Fm.horizontalAdvance(QLatin1Char(' ')))
        Clipped += "[" + Name + "-running]\n" + Title->objectName().toStdString() + " ends at " +
                   std::to_string(TitleEnd) + ", its value starts at " + std::to_string(ValueStart) + "\n";
    }
    Panel->SetPauseCaption(Q(S.MS_BtnResume));
    Walk(Window, Name + "-paused");
    if (Join) {
      Panel->ShowChecking(Q(S.MS_CheckingInputs));
      WalkSentence(Name + "-checking");
    }
    TCutTexts T;
    T.InfoComplet = S.MS_InfoComplet;
    T.Error = S.MS_Error;
    std::vector<std::pair<std::string, std::string>> Completions{{"completed", CompletionText(T, 0)},
                                                                 {"completed-errors", CompletionText(T, 2)}};
    if (Join)
      Completions.emplace_back("completed-unchecked", S.MS_CheckCancelled);
    for (const auto& [State, Text] : Completions) {
      Panel->ShowCompletion(Q(Text), Q(S.MS_Open), Q(S.MS_Ok));
      Panel->BtnTaskPause->setEnabled(true); // "Open folder"
      WalkSentence(Name + "-" + State);
    }
    Panel->HidePanel();
  }

  TTempDir Config;
  TTempDir Out{"/tmp"};
  TFixtureFolder Fixtures;
  std::string Clipped;
  std::set<std::string> Walked;
};

TEST_F(TextFitXTest, EveryWindowAndDialogShowsItsTextsWhole)
{
  TWatchdog Guard(300s, "texts of every window");
  TEngineHost Host;
  DrainEngineQueueOnQt();
  std::vector<fs::path> Clips;
  for (const char* Name : {"holiday_clip", "second_clip"}) {
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = Name;
    Clips.push_back(Fixtures.Write(R));
  }

  {
    TFrmClipdeck Main;
    // The main window has read the settings: the test's folder all the same.
    UseOutputFolder();
    Main.show();
    Walk(&Main, "FrmClipdeck");
  }

  {
    TFrmRapidtrim W;
    W.show();
    Walk(&W, "FrmRapidtrim-empty");
    W.OpenVideo(Clips[0].string());
    ASSERT_TRUE(PumpUntil([&] { return !W.Items.empty() && W.FileDuration > 0; }, 60s)) << "the file did not open";
    PumpUntil([&] { return !W.PreviewPicture().isNull(); }, 10s);
    Walk(&W, "FrmRapidtrim-file");
    WalkPanel(&W, W.PanelProcess, "FrmRapidtrim-panel", false);
  }

  {
    TFrmRapidsplice W;
    W.show();
    Walk(&W, "FrmRapidsplice-empty");
    W.AddJoinFiles({Clips[0].string(), Clips[1].string()});
    ASSERT_TRUE(PumpUntil([&] { return W.Rows().size() == 2 && !W.Busy(); }, 60s)) << "the files were not added";
    Walk(&W, "FrmRapidsplice-rows");
    WalkPanel(&W, W.PanelProcess, "FrmRapidsplice-panel", true);
  }

  // The cut output dialog, fast and re-encoding, with two segments.
  for (const bool Fast : {true, false}) {
    TFrmRapidtrimQuery D;
    const std::string Where = std::string("FrmRapidtrimQuery-") + (Fast ? "fast" : "recode");
    WhenShown("FrmRapidtrimQuery", [&](QWidget* W) {
      Walk(W, Where);
      QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
    });
    TCutAnswer Answer;
    D.ShowCutOutputDialog(Clips[0].string(), "mp4", 1920, 1080, 25, 2, Fast, true, Answer);
  }

  // The join output dialog, fast and re-encoding.
  for (const bool Fast : {true, false}) {
    TFrmRapidspliceQuery D;
    const std::string Where = std::string("FrmRapidspliceQuery-") + (Fast ? "fast" : "recode");
    WhenShown("FrmRapidspliceQuery", [&](QWidget* W) {
      Walk(W, Where);
      QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
    });
    bool F = Fast;
    std::string Name = Clips[0].string();
    TEncodingFields Fields;
    D.ShowJoinOutputDialog(1920, 1080, 25, F, Name, Fields);
  }

  // The encoding dialog for each format: every format has its own codecs.
  for (const std::string Format : {"AVI - AVI Movie", "FLV - Flash Video", "MKV - MKV Video", "MOV - QuickTime",
                                   "MP4 - MP4 Video", "MPG - MPEG Movie", "WMV - Windows Media Video",
                                   "WEBM - WebM Video"}) {
    std::string F = Format;
    TEncodingFields Fields;
    Fields.VideoCodec = Fields.VideoBitRate = Fields.VideoFrameRate = Fields.AudioCodec = Fields.AudioBitRate =
        Fields.SampleRate = Fields.Channels = AppSettings().MS_Auto;
    Fields.FrameSize = "1920x1080";
    WhenShown("FrmMyEncode", [&](QWidget* W) {
      Walk(W, "FrmMyEncode-" + Format.substr(0, Format.find(' ')));
      QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
    });
    ShowEncodingSettings(1920, 1080, 25, F, Fields);
  }
  ReleaseEncodingSettings();

  // The options dialog with all its pages; the names' example under the
  // first name list, then under the custom name's box.
  WhenShown("FrmCutOption", [&](QWidget* W) {
    auto* Tabs = Child<QTabWidget>(W, "RzPageControl1");
    Child<QComboBox>(W, "ComboBoxOne")->setCurrentIndex(0);
    Tabs->setCurrentIndex(0);
    Walk(W, "FrmCutOption-TabSheetOutput-SourceName");
    Child<QComboBox>(W, "ComboBoxOne")->setCurrentIndex(1);
    for (int I = 0; I < Tabs->count(); ++I) {
      if (!Tabs->isTabVisible(I))
        continue;
      Tabs->setCurrentIndex(I);
      Walk(W, "FrmCutOption-" + Tabs->widget(I)->objectName().toStdString());
    }
    // The download's buttons, in the place of Check.
    CheckNamed(W, "FrmCutOption-TabSheetUpgrade", {"BtnUpgrade", "BtnCancelDL"});
    QTest::mouseClick(Child<QWidget>(W, "BtnCancel"), Qt::LeftButton);
  });
  ShowOptions(0, true);

  // Message boxes: a question with a file's name, and a long notice.
  SetMessageBoxResponder(nullptr);
  const struct {
    const char* Where;
    std::string Text;
    TMsgButtons Buttons;
  } Boxes[] = {
      {"MessageQuestion", AppSettings().MS_OpenInfo + "\n" + Clips[1].string(), TMsgButtons::YesNo},
      {"MessageNotice", AppSettings().MS_CloseBusy, TMsgButtons::Ok},
  };
  for (const auto& B : Boxes) {
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 30000));
      auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(Box, nullptr);
      Walk(Box, B.Where);
      // The box's text is one of Qt's own parts, which the walk leaves out.
      CheckNamed(Box, B.Where, {"qt_msgbox_label"});
      Box->close();
    });
    MessageBoxShow(nullptr, B.Text, AppSettings().MS_Info, TMsgIcon::Information, B.Buttons);
  }

  for (const char* Where :
       {"FrmClipdeck", "FrmRapidtrim-empty", "FrmRapidtrim-file", "FrmRapidsplice-empty", "FrmRapidsplice-rows",
        "FrmRapidtrimQuery-fast", "FrmRapidtrimQuery-recode", "FrmRapidspliceQuery-fast", "FrmRapidspliceQuery-recode",
        "FrmMyEncode-AVI", "FrmMyEncode-WMV", "FrmCutOption-TabSheetOutput-SourceName",
        "FrmCutOption-TabSheetOutput", "FrmCutOption-TabSheetCapture",
        "FrmCutOption-TabSheetLug", "FrmCutOption-TabSheetUpgrade", "MessageQuestion", "MessageNotice",
        "FrmRapidtrim-panel-preparing", "FrmRapidtrim-panel-cancelled", "FrmRapidtrim-panel-running",
        "FrmRapidtrim-panel-completed", "FrmRapidtrim-panel-completed-errors", "FrmRapidsplice-panel-preparing",
        "FrmRapidsplice-panel-cancelled", "FrmRapidsplice-panel-running", "FrmRapidsplice-panel-checking",
        "FrmRapidsplice-panel-completed", "FrmRapidsplice-panel-completed-errors",
        "FrmRapidsplice-panel-completed-unchecked"})
    EXPECT_TRUE(Walked.count(Where)) << Where << " was not shown";
  EXPECT_EQ(Clipped, "") << "controls that cut their text:\n" << Clipped;
}

} // namespace

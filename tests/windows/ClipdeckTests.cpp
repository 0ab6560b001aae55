// The main window and the program's start.
#include "ModalTestSupport.h"
#include "WindowTestSupport.h"

#include "IniFile.h"
#include "TempDir.h"
#include "UnitBitmapButton.h"
#include "UnitClipdeck.h"
#include "UnitProgram.h"
#include "UnitRapidsplice.h"
#include "UnitRapidtrim.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"
#include "UnitSingleInstance.h"
#include "MyUtils.h"
#include "Watchdog.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The parent folders are made first because ofstream creates none. The stream is a temporary, so
// the text is flushed and the file closed before this returns.
void WriteFile(const fs::path& Path, const std::string& Text)
{
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& Path)
{
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// A program folder of the test's own: the language files live there, and
// the settings and logs too (as the configuration and state folders).
class ClipdeckTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    WindowTestApp();
    // The reset comes before the folders are set, since it replaces the whole settings object and
    // would wipe them.
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = Dir.Path().string() + "/";
    AppSettings().ConfigFolder = AppSettings().StateFolder = AppSettings().AppFolder;
    // Of these lines only English has an .isl file beside it. The blank line and the padded
    // Deutsch, which has none, must not reach the menu.
    WriteFile(Dir / "Languages" / "Lug.idx", "English\n\n Deutsch \n");
    // MS_WizardInfo1 is the only message given here, so a test that sees "Pick a mode" knows the
    // text came from this file; the other guidance texts the tests expect are not in it.
    WriteFile(Dir / "Languages" / "English.isl",
              "[Messages]\nMS_WizardInfo1=Pick a mode\n\n[FrmClipdeck]\nBtnCut.Caption=Cut\n");
  }
  // Runs before the member Dir is destroyed, so the global settings do not go on naming a deleted
  // folder.
  void TearDown() override { AppSettings() = TAppSettings{}; }
  TTempDir Dir;
  TBoxRecorder Boxes;
};

// The inner block ends the form's life before the last checks: MainForm() must then be null, and
// the settings file is read only after the close has written it.
TEST_F(ClipdeckTest, LanguageMenuAndSettingsWithoutASettingsFile)
{
  {
    TFrmClipdeck Form;
    EXPECT_EQ(MainForm(), &Form);
    EXPECT_EQ(Form.size(), QSize(932, 535));
    EXPECT_EQ(Form.objectName(), "FrmClipdeck");
    ASSERT_EQ(Form.M_Lug->actions().size(), 1);
    QAction* English = Form.M_Lug->actions()[0];
    EXPECT_EQ(English->text(), "English");
    EXPECT_TRUE(English->isChecked());
    EXPECT_TRUE(Form.M_Lug->menuAction()->isVisible());
    EXPECT_EQ(Form.LanguageNames, std::vector<std::string>{"English"});
    EXPECT_EQ(AppSettings().LanguageName, "English");
    EXPECT_EQ(Form.LabelWizard->text(), "Pick a mode");
    EXPECT_EQ(Form.LabelTitle->text(), "Trimweld 6.8.0.0");
    EXPECT_FALSE(fs::exists(Dir / "Options.ini")) << "nothing is written before the close";
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    Form.BtnSysClose->click();
    EXPECT_FALSE(Form.isVisible());
  }
  EXPECT_EQ(MainForm(), nullptr);
  const TIniFile Ini((Dir / "Options.ini").string());
  // The last argument is what a missing key would give. Since "?" is no expected value, each match
  // proves that the key was really written.
  EXPECT_EQ(Ini.ReadString("LANGUAGE", "Default", "?"), "English");
  EXPECT_EQ(Ini.ReadString("NORMAL", "CaptureImgFormat", "?"), "0");
  EXPECT_EQ(Ini.ReadString("NORMAL", "CustomName", "?"), "xxx");
  EXPECT_EQ(Ini.ReadString("NORMAL", "NameOneIdx", "?"), "0");
  EXPECT_EQ(Ini.ReadString("NORMAL", "NameTwoIdx", "?"), "0");
  EXPECT_EQ(Ini.ReadString("NORMAL", "Log", "?"), "0");
  EXPECT_EQ(Ini.ReadString("NORMAL", "LogType", "?"), "16");
  EXPECT_NE(Ini.ReadString("NORMAL", "OutputFolder", ""), "");
}

TEST_F(ClipdeckTest, ChineseKeepsTheLanguagesMenuHidden)
{
  // Replaces the index from SetUp. The files must be in place before the form is made, as the
  // checks right after its construction already depend on them.
  WriteFile(Dir / "Languages" / "Lug.idx", "English\nChinese\n");
  WriteFile(Dir / "Languages" / "Chinese.isl", "[Messages]\n");
  WriteFile(Dir / "Options.ini", "[LANGUAGE]\nDefault=Chinese\n");
  TFrmClipdeck Form;
  EXPECT_EQ(AppSettings().LanguageName, "Chinese");
  EXPECT_FALSE(Form.M_Lug->menuAction()->isVisible());
  // Chinese is second in Lug.idx and so has index 1. Its action exists and is checked even though
  // the menu itself is hidden.
  EXPECT_TRUE(Form.M_Lug->actions()[1]->isChecked());
  EXPECT_TRUE(Form.LabelTitle->text().endsWith(" 6.8.0.0"));
  EXPECT_FALSE(Form.LabelTitle->text().startsWith("Trimweld"));
}

TEST_F(ClipdeckTest, HoveringTheModeButtonsShowsTheirGuidance)
{
  TFrmClipdeck Form;
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  // Sends the enter and leave events straight to the widget, so the real pointer plays no part.
  // sendEvent returns after the event is handled, which lets the label be checked on the next
  // line.
  auto Hover = [](QWidget* W, bool In) {
    if (In) {
      QEnterEvent E(QPointF(5, 5), QPointF(5, 5), W->mapToGlobal(QPointF(5, 5)));
      QApplication::sendEvent(W, &E);
    } else {
      QEvent E(QEvent::Leave);
      QApplication::sendEvent(W, &E);
    }
  };
  Hover(Form.BtnCut, true);
  EXPECT_EQ(Form.LabelWizard->text(), "Cut certain parts of video");
  Hover(Form.BtnCut, false);
  EXPECT_EQ(Form.LabelWizard->text(), "Pick a mode");
  Hover(Form.BtnJoin, true);
  EXPECT_EQ(Form.LabelWizard->text(), "Join multiple video files");
  Hover(Form.BtnJoin, false);
  EXPECT_EQ(Form.LabelWizard->text(), "Pick a mode");
  EXPECT_TRUE(Form.BtnCut->IsHot() == false);
}

TEST_F(ClipdeckTest, TitleBarButtonsAndMenu)
{
  TFrmClipdeck Form;
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  const char* Order[] = {"BtnMenu", "BtnOpenFolder", "BtnHelp", "BtnSysMinSize", "BtnSysClose"};
  // Starts below zero so that a first button at x = 0 still passes; after that each button must
  // lie strictly to the right of the one before.
  int LastX = -1;
  for (const char* Name : Order) {
    auto* B = Form.findChild<TBitmapButton*>(Name);
    ASSERT_TRUE(B) << Name;
    EXPECT_GT(B->x(), LastX) << Name;
    LastX = B->x();
  }
  EXPECT_EQ(Form.findChild<QAction*>("M_Options")->text(), "Options");

  // This folder is never created, so the click has to end in a message box, which the recorder
  // keeps.
  AppSettings().OutputFolder = (Dir / "gone").string();
  Form.BtnOpenFolder->click();
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Output folder does not exist.");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Information");
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Information);

  // Returns with the menu still open, which the next check relies on; a menu run modally would
  // hold the test here.
  Form.BtnMenuClick();
  EXPECT_TRUE(Form.PopupMenu->isVisible());
  // Below the menu button (the offscreen screen is narrower than the
  // window, so it may be pushed to the left).
  EXPECT_EQ(Form.PopupMenu->y(), Form.BtnMenu->mapToGlobal(QPoint(0, Form.BtnMenu->height())).y());
  Form.PopupMenu->hide();
}

// Help hands the page to the desktop; where nothing takes it, a box says so
// and gives the address.
TEST_F(ClipdeckTest, HelpSaysSoWhenNoBrowserTakesThePage)
{
  TFrmClipdeck Form;
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  struct TCase {
    bool Opens;
    const char* Language;
    const char* Page;
  } Cases[] = {
      {true, "English", "https://trimweld.example/help/"},
      {false, "English", "https://trimweld.example/help/"},
      {false, "Chinese", "https://trimweld.example/zh/help/"},
  };
  for (const TCase& C : Cases) {
    for (const bool FromWorkWindow : {false, true}) {
      SCOPED_TRACE(std::string(C.Language) + (C.Opens ? " opens" : " fails") + (FromWorkWindow ? " work" : " main"));
      // Set after the form was made: the page has to be chosen from the language at the time of
      // the call, not at construction.
      AppSettings().LanguageName = C.Language;
      std::vector<QString> Asked;
      // Stands in for the desktop: it notes each address and answers whether the page was taken.
      // It holds references to Asked and C, so it is removed below before Asked goes out of scope.
      SetUrlOpener([&](const QUrl& Url) {
        Asked.push_back(Url.toString());
        return C.Opens;
      });
      Boxes.Calls.clear();
      if (FromWorkWindow)
        Form.OpenHelp();
      else
        Form.BtnHelp->click();
      SetUrlOpener(nullptr);
      // Compares the whole list, so exactly one request is allowed, also when the opener refuses
      // the page.
      EXPECT_EQ(Asked, std::vector<QString>{QString::fromLatin1(C.Page)});
      if (C.Opens) {
        EXPECT_TRUE(Boxes.Calls.empty());
        continue;
      }
      ASSERT_EQ(Boxes.Calls.size(), 1u);
      EXPECT_EQ(Boxes.Calls[0].Text, std::string("No web browser could be started. The help is at:\n") + C.Page);
      EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Information);
    }
  }
}

TEST_F(ClipdeckTest, WorkWindowTakesTheMainWindowsPlaceAndGivesItBack)
{
  TFrmClipdeck Form;
  Form.move(150, 120);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  ASSERT_TRUE(Form.Shadow->isVisible());
  // The returned place is the window's position from before it was hidden, the one set by move()
  // above.
  const QPoint Place = HideMainForWork();
  EXPECT_EQ(Place, QPoint(150, 120));
  EXPECT_FALSE(Form.isVisible());
  EXPECT_FALSE(Form.Shadow->isVisible());
  RestoreMainAfterWork(QPoint(100, 200));
  EXPECT_TRUE(Form.isVisible());
  EXPECT_EQ(Form.pos(), QPoint(100, 200));
  EXPECT_TRUE(Form.Shadow->isVisible());
  // The shadow starts 16 pixels left of and above the window: 100 - 16 = 84 and 200 - 16 = 184.
  EXPECT_EQ(Form.Shadow->geometry().topLeft(), QPoint(84, 184));

  CloseMainWindow();
  EXPECT_FALSE(Form.isVisible());
  EXPECT_TRUE(fs::exists(Dir / "Options.ini"));
}

// Calls Action when Watched hides.
class THideWatch : public QObject {
public:
  explicit THideWatch(std::function<void()> Action) : FAction(std::move(Action)) {}

protected:
  // A filter sees the event before the watched object does. Returning false passes it on, so the
  // window still hides as usual.
  bool eventFilter(QObject*, QEvent* Event) override
  {
    if (Event->type() == QEvent::Hide)
      FAction();
    return false;
  }

private:
  std::function<void()> FAction;
};

// The cutter and the joiner are made before the main window hides (one that
// cannot be made leaves the main window shown), open at its place, and the
// main window comes back where the work window was moved and closed.
TEST_F(ClipdeckTest, WorkWindowsOpenAtTheMainWindowAndBringItBackWhereClosed)
{
  TWatchdog Guard(std::chrono::seconds(60), "work windows from the main window");
  struct TCase {
    const char* Name;
    void (*Show)(TWorkWindowHost&);
  };
  for (const TCase& Case : {TCase{"FrmRapidsplice", ShowJoinerWindow}, TCase{"FrmRapidtrim", ShowCutterWindow}}) {
    SCOPED_TRACE(Case.Name);
    TFrmClipdeck Form;
    Form.move(150, 120);
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    int Hides = 0;
    bool MadeBeforeHide = false;
    THideWatch Watch([&] {
      ++Hides;
      // topLevelWidgets() also lists windows that are not visible, so a work window that is made
      // but not yet shown counts. The result is gathered with "or" because other top-level widgets
      // are in the list too.
      for (QWidget* W : QApplication::topLevelWidgets())
        MadeBeforeHide = MadeBeforeHide || W->objectName() == Case.Name;
    });
    Form.installEventFilter(&Watch);
    QPoint OpenedAt;
    bool Ran = false;
    // Has to be set up before Case.Show, which returns only once the work window is closed; the
    // callback is what closes it. The position is read before the move, or OpenedAt would be (100,
    // 200).
    WhenShown(Case.Name, [&](QWidget* Work) {
      Ran = true;
      OpenedAt = Work->pos();
      Work->move(100, 200);
      Work->close();
    });
    Case.Show(Form);
    Form.removeEventFilter(&Watch);
    // Without this, a callback that never ran would show up only as a puzzling wrong position
    // below.
    ASSERT_TRUE(Ran);
    EXPECT_EQ(Hides, 1);
    EXPECT_TRUE(MadeBeforeHide);
    EXPECT_EQ(OpenedAt, QPoint(150, 120));
    EXPECT_TRUE(Form.isVisible());
    EXPECT_EQ(Form.pos(), QPoint(100, 200));
  }
}

// A host that only keeps what the work window asked of it.
class TRecordingHost : public TWorkWindowHost {
public:
  // Hides nothing and answers a fixed place, so a work window found at (210, 90) can only have
  // taken it from its host.
  QPoint HideForWork() override
  {
    ++Hides;
    return QPoint(210, 90);
  }
  void RestoreAfterWork(QPoint Place) override { Restored.push_back(Place); }
  void OpenHelp() override { ++HelpPages; }
  int Hides = 0;
  int HelpPages = 0;
  std::vector<QPoint> Restored;
};

// The work windows need nothing of the main window but their host: they open
// at its place, their Help button asks it for the help page, and it comes
// back once, where they were closed.
TEST_F(ClipdeckTest, WorkWindowsAskOnlyTheirHost)
{
  TWatchdog Guard(std::chrono::seconds(60), "work windows with a host of the test's");
  struct TCase {
    const char* Name;
    void (*Show)(TWorkWindowHost&);
  };
  for (const TCase& Case : {TCase{"FrmRapidsplice", ShowJoinerWindow}, TCase{"FrmRapidtrim", ShowCutterWindow}}) {
    SCOPED_TRACE(Case.Name);
    TRecordingHost Host;
    QPoint OpenedAt;
    WhenShown(Case.Name, [&](QWidget* Work) {
      OpenedAt = Work->pos();
      // A missing button is not followed as a null pointer; the help count then stays 0 and the
      // check below reports it.
      if (auto* Help = Work->findChild<QAbstractButton*>("BtnHelp"))
        Help->click();
      Work->move(320, 240);
      Work->close();
    });
    Case.Show(Host);
    EXPECT_EQ(OpenedAt, QPoint(210, 90));
    EXPECT_EQ(Host.Hides, 1);
    EXPECT_EQ(Host.HelpPages, 1);
    // One comparison covers both the number of calls and the place: a second restore would make
    // the list longer.
    EXPECT_EQ(Host.Restored, std::vector<QPoint>{QPoint(320, 240)});
  }
}

TEST_F(ClipdeckTest, SecondStartShowsTheNoticeAndTouchesNothing)
{
  TTempDir Runtime;
  setenv("XDG_RUNTIME_DIR", Runtime.Path().c_str(), 1);
  // The comment line makes the byte comparison at the end sharper: a rewrite that kept only the
  // keys would show.
  WriteFile(Dir / "Options.ini", "[LANGUAGE]\nDefault=English\n; kept as it is\n");
  // Held until the test ends, so StartProgram() below finds the name taken and comes up as the
  // second instance.
  const TSingleInstance First(InstanceName);
  ASSERT_EQ(First.State(), TSingleInstance::siFirst);
  EXPECT_EQ(StartProgram(), 0);
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "The software is already running!");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Information");
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::None);
  EXPECT_EQ(Boxes.Calls[0].Buttons, TMsgButtons::Ok);
  EXPECT_EQ(MainForm(), nullptr);
  EXPECT_EQ(ReadFile(Dir / "Options.ini"), "[LANGUAGE]\nDefault=English\n; kept as it is\n");
}

TEST_F(ClipdeckTest, ProgramRunsUntilTheMainWindowCloses)
{
  TTempDir Runtime;
  setenv("XDG_RUNTIME_DIR", Runtime.Path().c_str(), 1);
  bool Closed = false;
  bool Shown = false;
  // Declared outside the timer's callback because it has to outlive it: destroying a thread that
  // is still joinable ends the process.
  std::thread Worker;
  // StartProgram() blocks in the event loop, so the checks and the close are queued beforehand.
  // The zero timer fires once that loop runs.
  QTimer::singleShot(0, [&] {
    Shown = MainForm() && MainForm()->isVisible();
    // Work that a worker hands to the main thread runs on the event loop.
    Worker = std::thread([&] {
      RunInMainThread([&] {
        Closed = true;
        CloseMainWindow();
      });
    });
  });
  TWatchdog Guard(std::chrono::seconds(60), "the program's event loop");
  EXPECT_EQ(StartProgram(), 0);
  // Joined only after the loop has ended. Waiting inside the timer's callback would block the main
  // thread, which the worker needs to run its closing call.
  Worker.join();
  EXPECT_TRUE(Shown);
  EXPECT_TRUE(Closed);
  EXPECT_TRUE(ApplicationTerminating);
  EXPECT_TRUE(fs::exists(Dir / "Options.ini"));
}

} // namespace

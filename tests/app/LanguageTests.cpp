// Language index and menu, message texts, and a window's section of a
// language file.
#include "UnitLanguage.h"

#include "FFUTF8.h"
#include "IniFile.h"
#include "JoinQuery.h"
#include "QtTestApp.h"
#include "TempDir.h"
#include "UnitSettings.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>

#include <sys/stat.h>

#include <fstream>

namespace {

// A range that is no control: nothing to lay out.
class TRange : public QObject {
  Q_OBJECT
  Q_PROPERTY(int maximum MEMBER Maximum)
  Q_PROPERTY(int minimum MEMBER Minimum)

public:
  using QObject::QObject;
  // MEMBER properties read and write these fields directly, so the test can check them without
  // getters. The defaults differ from the 77 and 3 in its section, so a key that is not applied
  // shows up.
  int Maximum = 100;
  int Minimum = 0;
};

// GoogleTest builds a new fixture for every TEST_F, so no files or settings carry over between
// tests. A test writes its files with WriteFile, passes the path from Isl or Settings.AppFolder to
// the code under test, and checks the widgets or texts that result.
class LanguageTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    QtTestApp();
    // An output stream does not create missing folders, so without this step WriteFile would write
    // nothing and give no error.
    std::filesystem::create_directory(Dir / "Languages");
    Settings.AppFolder = Dir.Path().string() + "/";
  }

  void WriteFile(const std::string& Name, const std::string& Text)
  {
    // Binary mode keeps "\r\n" and NUL bytes exactly as the test gives them. The temporary stream
    // closes at the end of the statement, so the text is on disk before the next call reads it.
    // Writing the same name again replaces the old contents.
    std::ofstream(Dir / "Languages" / Name, std::ios::binary) << Text;
  }
  std::string Isl(const std::string& Name) { return LanguageFileName(Settings.AppFolder, Name); }

  // A window with controls of every kind a section addresses.
  struct TWindow {
    // Window must stay the first member: the controls below take its address as their parent while
    // they are being initialized. Its destructor deletes them, so the raw pointers need no
    // cleanup.
    QWidget Window;
    QLabel* LabelTitle = new QLabel("Title", &Window);
    QComboBox* ComboBoxOne = new QComboBox(&Window);
    QSpinBox* EditW = new QSpinBox(&Window);
    QPushButton* BtnOk = new QPushButton("Ok", &Window);
    QPlainTextEdit* MemoInfo = new QPlainTextEdit(&Window);
    TWindow()
    {
      // The object name selects the section, here [FrmTest], and the part of a key before the dot
      // is matched with the object names of the controls below.
      Window.setObjectName("FrmTest");
      LabelTitle->setObjectName("LabelTitle");
      ComboBoxOne->setObjectName("ComboBoxOne");
      EditW->setObjectName("EditW");
      BtnOk->setObjectName("BtnOk");
      MemoInfo->setObjectName("MemoInfo");
      // A new QSpinBox already has a maximum of 99, the value one test sets. Starting from 1000
      // makes that change visible, and BadIntegerEndsTheSection relies on 1000 as the untouched
      // value.
      EditW->setRange(0, 1000);
    }
  };

  TTempDir Dir;
  TAppSettings Settings;
};

TEST_F(LanguageTest, IndexGivesTheMenu)
{
  // Of these lines only two give a language. English is trimmed of its spaces and "\r", the blank
  // line is skipped, Missing has no .isl file, and the second English is a duplicate. "../Other"
  // is refused even though the Languages folder holds an Other.isl.
  WriteFile("Lug.idx", "\n  English  \r\n\nMissing\nDeutsch\nEnglish\n../Other\n");
  WriteFile("English.isl", "");
  WriteFile("Deutsch.isl", "");
  WriteFile("Other.isl", "");
  QMenu M_Lug;
  // The leftover entry shows that building the menu replaces the list instead of appending to it.
  std::vector<std::string> LanguageNames{"stale"};
  std::vector<std::string> Clicked;
  BuildLanguageMenu(&M_Lug, Settings.AppFolder, LanguageNames,
                    [&](const std::string& Name) { Clicked.push_back(Name); });
  EXPECT_EQ(LanguageNames, (std::vector<std::string>{"English", "Deutsch"}));
  const auto Items = M_Lug.actions();
  ASSERT_EQ(Items.size(), 2);
  for (int I = 0; I < 2; ++I) {
    EXPECT_EQ(Items[I]->text().toStdString(), LanguageNames[size_t(I)]);
    EXPECT_EQ(Items[I]->objectName().toStdString(), "PM_" + LanguageNames[size_t(I)]);
    // The action's data is the index into LanguageNames, so the menu and the list must keep the
    // same order.
    EXPECT_EQ(Items[I]->data().toInt(), I);
    EXPECT_TRUE(Items[I]->isCheckable());
    ASSERT_NE(Items[I]->actionGroup(), nullptr);
    EXPECT_TRUE(Items[I]->actionGroup()->isExclusive());
  }
  EXPECT_EQ(FindLanguageItem(&M_Lug, LanguageNames, "Deutsch"), Items[1]);
  Items[1]->trigger();
  EXPECT_EQ(Clicked, (std::vector<std::string>{"Deutsch"}));
  // The lookup compares with case and gives null when no name matches.
  EXPECT_EQ(FindLanguageItem(&M_Lug, LanguageNames, "deutsch"), nullptr);
}

TEST_F(LanguageTest, NoIndexNoItems)
{
  QMenu M_Lug;
  std::vector<std::string> LanguageNames;
  BuildLanguageMenu(&M_Lug, Settings.AppFolder, LanguageNames);
  EXPECT_TRUE(LanguageNames.empty());
  EXPECT_TRUE(M_Lug.actions().isEmpty());
}

TEST_F(LanguageTest, MessageTextsFallBackToEnglish)
{
  // Key names match regardless of case, so ms_info fills MS_Info. Of the two MS_Ok lines the first
  // counts. The percent placeholders are loaded as they stand and not filled in here.
  WriteFile("Test.isl", "[Messages]\nMS_Ok=Gut\nMS_Process=1% von 2%\nms_info=Hinweis\nMS_Ok=Zweiter\n");
  TMessageTexts Texts;
  // The file has no MS_NeedMore, so loading must put the English text back over this old value.
  // Otherwise texts of a previously loaded language would remain.
  Texts.MS_NeedMore = "stale";
  LoadMessageTexts(Texts, Isl("Test"));
  EXPECT_EQ(Texts.MS_Ok, "Gut");
  EXPECT_EQ(Texts.MS_Info, "Hinweis");
  EXPECT_EQ(Texts.MS_Process, "1% von 2%");
  EXPECT_EQ(Texts.MS_NeedMore, "Two or more videos are required.");
}

TEST_F(LanguageTest, SectionSetsTextsAndLayout)
{
  // The section mixes keys that apply with keys that are passed over. "#10" becomes a line break,
  // "||" separates items, and the trailing "||" adds no empty third item. The second hint loses to
  // the first despite its different case. The unknown control, Enabled, Tag and objectName are
  // skipped without ending the section, which the last line proves: it still sets the caption,
  // with the spaces around its parts removed.
  WriteFile("Test.isl", "[FrmOther]\nBtnOk.Caption=Wrong\n"
                        "[FrmTest]\n"
                        "LabelTitle.Caption=Hello#10World\n"
                        "BtnOk.Hint=Press\n"
                        "btnok.hint=Second\n"
                        "ComboBoxOne.Items=a||b||\n"
                        "MemoInfo.Lines=one||two\n"
                        "BtnOk.Width=123\n"
                        "BtnOk.Left=7\n"
                        "BtnOk.Font.Height=-15\n"
                        "NoSuchControl.Caption=x\n"
                        "BtnOk.Enabled=0\n"
                        "BtnOk.Tag=5\n"
                        "BtnOk.objectName=Renamed\n"
                        "EditW.Max=99\n"
                        " BtnOk . Caption = Spaced \n");
  TWindow W;
  EXPECT_TRUE(ApplyLanguageFile(&W.Window, Isl("Test")));
  EXPECT_EQ(W.LabelTitle->text(), "Hello\nWorld");
  EXPECT_EQ(W.BtnOk->toolTip(), "Press");
  ASSERT_EQ(W.ComboBoxOne->count(), 2);
  EXPECT_EQ(W.ComboBoxOne->itemText(0), "a");
  EXPECT_EQ(W.ComboBoxOne->itemText(1), "b");
  EXPECT_EQ(W.MemoInfo->toPlainText(), "one\ntwo");
  EXPECT_EQ(W.BtnOk->width(), 123);
  EXPECT_EQ(W.BtnOk->x(), 7);
  // A negative font height is taken by its absolute value, so -15 gives 15 pixels.
  EXPECT_EQ(W.BtnOk->font().pixelSize(), 15);
  EXPECT_TRUE(W.BtnOk->isEnabled()); // state is not the file's to set
  // If the key had renamed the button, the caption line further down could no longer find it.
  EXPECT_EQ(W.BtnOk->objectName(), "BtnOk");
  EXPECT_EQ(W.EditW->maximum(), 99);
  EXPECT_EQ(W.BtnOk->text(), "Spaced");
}

TEST_F(LanguageTest, TextsAreShownAsTheyAreAndOnlyTheDesignsControlsAreSet)
{
  // qt_spinbox_lineedit is the object name Qt gives the editor inside a QSpinBox. It can be found
  // by name like any child, but the section must not reach it.
  WriteFile("Test.isl", "[FrmTest]\n"
                        "LabelTitle.Caption=<img src=\"/dev/zero\"><b>x</b>\n"
                        "qt_spinbox_lineedit.Text=planted\n"
                        "BtnOk.Caption=Ok\n");
  TWindow W;
  const QString Before = W.EditW->findChild<QLineEdit*>("qt_spinbox_lineedit")->text();
  ApplyLanguageFile(&W.Window, Isl("Test"));
  // A QLabel starts with Qt::AutoText, which would take this caption for rich text and try to load
  // the image source. The format therefore has to be plain text for the tags to show as
  // characters.
  EXPECT_EQ(W.LabelTitle->textFormat(), Qt::PlainText);
  EXPECT_EQ(W.LabelTitle->text(), "<img src=\"/dev/zero\"><b>x</b>");
  EXPECT_EQ(W.EditW->findChild<QLineEdit*>("qt_spinbox_lineedit")->text(), Before);
  EXPECT_EQ(W.BtnOk->text(), "Ok"); // the lines after it still apply
}

TEST_F(LanguageTest, NumbersAreBounded)
{
  // Each case holds one line and the complete state expected after it; values the line does not
  // address stay at 7, 8, 90, 30 and 12. Positions and sizes are held between 0 and 4096, so
  // Height=-5 gives 0. Font sizes are held between 6 and 72, so -2 becomes 2 and is then raised to
  // 6. The smallest int has no positive counterpart in an int, yet it must still end at 72.
  struct TCase {
    const char* Line;
    int Left, Top, Width, Height, Font;
  } const Cases[] = {
      {"BtnOk.Font.Height=-2147483648", 7, 8, 90, 30, 72},
      {"BtnOk.Font.Height=2147483647", 7, 8, 90, 30, 72},
      {"BtnOk.Font.Height=-2", 7, 8, 90, 30, 6},
      {"BtnOk.Font.Height=20", 7, 8, 90, 30, 20},
      {"BtnOk.Top=2147483647", 7, 4096, 90, 30, 12},
      {"BtnOk.Left=-2147483648", 0, 8, 90, 30, 12},
      {"BtnOk.Width=2147483647", 7, 8, 4096, 30, 12},
      {"BtnOk.Height=-5", 7, 8, 90, 0, 12},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Line);
    WriteFile("Test.isl", std::string("[FrmTest]\n") + C.Line + "\n");
    TWindow W;
    W.BtnOk->setGeometry(7, 8, 90, 30);
    QFont F = W.BtnOk->font();
    // pixelSize() returns -1 for a font sized in points, so the starting size is set in pixels to
    // make it comparable.
    F.setPixelSize(12);
    W.BtnOk->setFont(F);
    ApplyLanguageFile(&W.Window, Isl("Test"));
    // Comparing the whole rectangle also shows that Font.Height changes the font and leaves the
    // button's own height of 30 alone.
    EXPECT_EQ(W.BtnOk->geometry(), QRect(C.Left, C.Top, C.Width, C.Height));
    EXPECT_EQ(W.BtnOk->font().pixelSize(), C.Font);
  }
}

TEST_F(LanguageTest, MaxAndMinSetTheRangeAndNothingElse)
{
  // Max and Min address the range of a slider or spin box. A minimum may be negative, as -5 shows,
  // while a position or size is raised to 0. BtnOk.Max finds no range and is passed over, so the
  // caption after it still applies.
  WriteFile("Test.isl", "[FrmTest]\n"
                        "TrackBarPos.Max=500\nTrackBarPos.Min=20\n"
                        "EditW.Max=300\nEditW.Min=-5\n"
                        "BtnOk.Max=9\n"
                        "BtnOk.Caption=After\n");
  TWindow W;
  // The slider keeps Qt's default range of 0 to 99, so both 500 and 20 are real changes.
  auto* TrackBarPos = new QSlider(Qt::Horizontal, &W.Window);
  TrackBarPos->setObjectName("TrackBarPos");
  TrackBarPos->setGeometry(10, 200, 300, 24);
  W.EditW->setGeometry(10, 240, 80, 24);
  W.BtnOk->setGeometry(7, 8, 90, 30);

  ApplyLanguageFile(&W.Window, Isl("Test"));
  EXPECT_EQ(TrackBarPos->maximum(), 500);
  EXPECT_EQ(TrackBarPos->minimum(), 20);
  EXPECT_EQ(TrackBarPos->geometry(), QRect(10, 200, 300, 24));
  EXPECT_EQ(W.EditW->maximum(), 300);
  EXPECT_EQ(W.EditW->minimum(), -5);
  EXPECT_EQ(W.EditW->geometry(), QRect(10, 240, 80, 24));
  EXPECT_EQ(W.BtnOk->geometry(), QRect(7, 8, 90, 30)); // a button has no range
  EXPECT_EQ(W.BtnOk->text(), "After");
}

TEST_F(LanguageTest, MaxAndMinOfARangeThatIsNoControl)
{
  WriteFile("Test.isl", "[FrmTest]\nRange.Max=77\nRange.Min=3\nBtnOk.Caption=After\n");
  TWindow W;
  // The object is a child of the window but no widget, and its class is known only to this test.
  // The keys can therefore reach it only by its object name and its maximum and minimum
  // properties.
  auto* Range = new TRange(&W.Window);
  Range->setObjectName("Range");
  ApplyLanguageFile(&W.Window, Isl("Test"));
  EXPECT_EQ(Range->Maximum, 77);
  EXPECT_EQ(Range->Minimum, 3);
  EXPECT_EQ(W.BtnOk->text(), "After");
}

TEST_F(LanguageTest, LinesPastTheFirstTenThousandOfASectionAreIgnored)
{
  std::string Text = "[FrmTest]\n";
  for (size_t I = 0; I + 1 < MaxSectionLines; ++I)
    Text += "Key" + std::to_string(I) + ".Caption=x\n";
  Text += "LabelTitle.Caption=last read\nBtnOk.Caption=past the limit\n";
  WriteFile("Test.isl", Text);
  TWindow W;
  ApplyLanguageFile(&W.Window, Isl("Test"));
  EXPECT_EQ(W.LabelTitle->text(), "last read");
  EXPECT_EQ(W.BtnOk->text(), "Ok");
}

TEST_F(LanguageTest, IndexRefusesANameHoldingANul)
{
  // The text is joined from pieces because a conversion from one literal would stop at the NUL and
  // lose the rest.
  WriteFile("Lug.idx", std::string("English\nEng") + '\0' + "lish\n");
  WriteFile("English.isl", "");
  // A path with a NUL inside ends there for the system, so "Eng\0lish.isl" would open this file.
  // Its presence makes sure the name is refused for the NUL and not for want of a file.
  WriteFile("Eng", "");
  std::vector<std::string> Names = ReadLanguageIndex(Settings.AppFolder);
  EXPECT_EQ(Names, std::vector<std::string>{"English"});
}

TEST_F(LanguageTest, LongTextsAndTextsFullOfPlaceholdersFallBackToEnglish)
{
  std::string Amplifier; // a few bytes that become a path each, many times
  // The text has 200000 bytes. With a path of 100 bytes in place of each "1%", the finished
  // message would take 10 MB.
  for (int I = 0; I < 100000; ++I)
    Amplifier += "1%";
  // A text may hold at most four placeholders, "1%" and "2%" counted together: the first case has
  // four and is kept, the second has five and is refused. In "21% 1% 2% 1%" the "21%" counts as
  // one, which again makes four. A text of exactly MaxMessageTextSize bytes is kept, and one byte
  // more is too long.
  struct TCase {
    std::string Text;
    bool Kept;
  } const Cases[] = {
      {"1% 1% 2% 2% existiert", true},
      {"1% 1% 2% 2% 1% existiert", false},
      {"21% 1% 2% 1%", true}, // "21%" holds one
      {std::string(MaxMessageTextSize, 'x'), true},
      {std::string(MaxMessageTextSize + 1, 'x'), false},
      {Amplifier, false},
  };
  const TMessageTexts English;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text.substr(0, 40));
    // A refused text is still the key's first: a later one does not stand in.
    WriteFile("Test.isl", "[Messages]\nMS_Ok=Gut\nMS_FileExists=" + C.Text + "\nMS_FileExists=second\n");
    TMessageTexts Texts;
    LoadMessageTexts(Texts, Isl("Test"));
    EXPECT_EQ(Texts.MS_FileExists, C.Kept ? C.Text : English.MS_FileExists);
    EXPECT_EQ(Texts.MS_Ok, "Gut"); // the other texts of the file stay
  }
}

TEST_F(LanguageTest, AnAmplifyingTextMakesNoHugeMessage)
{
  std::string Amplifier;
  for (int I = 0; I < 200000; ++I)
    Amplifier += "1%";
  WriteFile("Test.isl", "[Messages]\nMS_FileExists=" + Amplifier + "\n");
  TMessageTexts Texts;
  LoadMessageTexts(Texts, Isl("Test"));
  // The output file has to exist, because only then is the message about a taken name produced.
  std::ofstream(Dir / "taken.mp4") << "x";
  std::string Name = "taken";
  const std::string Path = (Dir / "taken.mp4").string();
  // The expected message is the English text with the path filled in once, so the long text was
  // dropped on loading, before any placeholder was replaced.
  EXPECT_EQ(CheckJoinOutput(Dir.Path().string(), Name, ".mp4", Texts),
            Path + "\n\r The file already exists, please rename.");
}

TEST_F(LanguageTest, AChildDialogsControlsAreNotTheWindows)
{
  // fileNameEdit and lookInCombo are object names Qt uses inside its own file dialog.
  // OpenDialogVideo names the dialog itself, whose title may be set although its inner controls
  // may not.
  WriteFile("Test.isl", "[FrmTest]\n"
                        "fileNameEdit.Text=planted\n"
                        "lookInCombo.Items=planted\n"
                        "LabelInner.Caption=planted\n"
                        "OpenDialogVideo.Caption=Open a video\n"
                        "M_Options.Caption=Optionen\n"
                        "BtnOk.Caption=Gut\n");
  TWindow W;
  auto* OpenDialogVideo = new QFileDialog(&W.Window);
  OpenDialogVideo->setObjectName("OpenDialogVideo");
  // Only Qt's own dialog is made of child widgets; with the native one the lookups below could
  // find nothing.
  OpenDialogVideo->setOption(QFileDialog::DontUseNativeDialog);
  auto* Edit = OpenDialogVideo->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(Edit, nullptr);
  Edit->setText("mine");
  auto* LookIn = OpenDialogVideo->findChild<QComboBox*>("lookInCombo");
  ASSERT_NE(LookIn, nullptr);
  const int LookInCount = LookIn->count();
  // This dialog is a child of the window, so a plain recursive search would find LabelInner too.
  // The search has to stop at the dialog.
  auto* Other = new QDialog(&W.Window);
  auto* Inner = new QLabel("inner", Other);
  Inner->setObjectName("LabelInner");
  // The window's own menus are popups of their own, and still its controls.
  auto* Popup = new QMenu(&W.Window);
  auto* Options = new QAction("Options", Popup);
  // The action hangs below a QMenu, which Qt also treats as a window. Leaving out everything below
  // a child window would lose this caption.
  Options->setObjectName("M_Options");
  Popup->addAction(Options);

  ApplyLanguageFile(&W.Window, Isl("Test"));
  EXPECT_EQ(Edit->text(), "mine");
  EXPECT_EQ(LookIn->count(), LookInCount);
  EXPECT_EQ(Inner->text(), "inner");
  EXPECT_EQ(OpenDialogVideo->windowTitle(), "Open a video"); // the design's own component
  EXPECT_EQ(Options->text(), "Optionen");
  EXPECT_EQ(W.BtnOk->text(), "Gut");
}

TEST_F(LanguageTest, EndlessOrHugeLanguageFilesAreNotRead)
{
  // A language file may be four times as large as the settings file.
  const std::string Head = "[Messages]\nMS_Ok=Gut\n[FrmTest]\nBtnOk.Caption=Gut\n";
  // 2 << 20 is 2 MiB of filler on top of the head, and a file of this size must still be read.
  WriteFile("Big.isl", Head + std::string(2 << 20, ';'));
  TMessageTexts Texts;
  LoadMessageTexts(Texts, Isl("Big"));
  EXPECT_EQ(Texts.MS_Ok, "Gut");
  // The filler alone reaches the limit, so the head puts the file over it. The file is then
  // refused as a whole, including the texts at its very start.
  WriteFile("Huge.isl", Head + std::string(MaxLanguageFileSize, ';'));
  // /dev/zero reports a size of 0 and never ends, so checking the size beforehand is not enough to
  // keep it from being read on and on.
  std::filesystem::create_symlink("/dev/zero", Dir / "Languages" / "Zero.isl");
  for (const char* Name : {"Huge", "Zero"}) {
    SCOPED_TRACE(Name);
    TMessageTexts Refused;
    LoadMessageTexts(Refused, Isl(Name));
    EXPECT_EQ(Refused.MS_Ok, "Ok");
    TWindow W;
    ApplyLanguageFile(&W.Window, Isl(Name));
    EXPECT_EQ(W.BtnOk->text(), "Ok");
  }
  // An index that never ends gives no languages.
  std::filesystem::create_symlink("/dev/zero", Dir / "Languages" / "Lug.idx");
  EXPECT_TRUE(ReadLanguageIndex(Settings.AppFolder).empty());
  // This removes the link and not its target. It has to go first, because mkfifo fails when the
  // name is already taken.
  std::filesystem::remove(Dir / "Languages" / "Lug.idx");
  // Opening a FIFO for reading normally waits until a writer opens it, and none ever does here.
  // The index reader must turn it down without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((Dir / "Languages" / "Lug.idx").c_str(), 0600), 0);
  EXPECT_TRUE(ReadLanguageIndex(Settings.AppFolder).empty());
}

TEST_F(LanguageTest, CaptionsOfMenusActionsAndPages)
{
  WriteFile("Test.isl", "[FrmTest]\nM_Lug.Caption=Sprachen\nM_Options.Caption=Optionen\n"
                        "TabSheetOutput.Caption=Ausgabe\n");
  TWindow W;
  auto* Menu = new QMenu(&W.Window);
  Menu->setObjectName("M_Lug");
  auto* Options = new QAction("Options", &W.Window);
  Options->setObjectName("M_Options");
  auto* Tabs = new QTabWidget(&W.Window);
  auto* Page = new QWidget;
  Page->setObjectName("TabSheetOutput");
  // The unnamed first page puts the named one at index 1, so the caption has to find the tab that
  // belongs to its page.
  Tabs->addTab(new QWidget, "First");
  // addTab takes the page into the window's object tree. That is how the section finds it by name
  // and how it gets deleted with the window.
  Tabs->addTab(Page, "Output");
  ApplyLanguageFile(&W.Window, Isl("Test"));
  EXPECT_EQ(Menu->title(), "Sprachen");
  EXPECT_EQ(Options->text(), "Optionen");
  EXPECT_EQ(Tabs->tabText(1), "Ausgabe");
  EXPECT_EQ(Tabs->tabText(0), "First");
}

TEST_F(LanguageTest, WindowCaptionWithAndWithoutDot)
{
  // An empty control name, or a key with no dot at all, addresses the window itself. Spaces around
  // the parts are ignored.
  for (const char* Line : {".Caption=X", "Caption=X", " . Caption = X"}) {
    WriteFile("Test.isl", std::string("[FrmTest]\n") + Line + "\n");
    TWindow W;
    ApplyLanguageFile(&W.Window, Isl("Test"));
    EXPECT_EQ(W.Window.windowTitle(), "X") << Line;
  }
}

TEST_F(LanguageTest, BadIntegerEndsTheSection)
{
  // Unlike an unknown control or property, a value that is no integer stops the section at that
  // line. What was applied before it stays, the maximum keeps its 1000, and the caption after it
  // is never reached.
  WriteFile("Test.isl", "[FrmTest]\nLabelTitle.Caption=Before\nEditW.Max=abc\nBtnOk.Caption=After\n");
  TWindow W;
  // The result is true even though the section ended early, and MissingFileChangesNothing gets
  // true as well, so callers cannot tell from it whether texts were applied.
  EXPECT_TRUE(ApplyLanguageFile(&W.Window, Isl("Test")));
  EXPECT_EQ(W.LabelTitle->text(), "Before");
  EXPECT_EQ(W.EditW->maximum(), 1000);
  EXPECT_EQ(W.BtnOk->text(), "Ok");
}

TEST_F(LanguageTest, MissingFileChangesNothing)
{
  TWindow W;
  EXPECT_TRUE(ApplyLanguageFile(&W.Window, Isl("Missing")));
  EXPECT_EQ(W.LabelTitle->text(), "Title");
}

TEST_F(LanguageTest, SelectLanguageSwitchesOnceAndAppliesTheMainWindow)
{
  WriteFile("Lug.idx", "English\nDeutsch\n");
  WriteFile("English.isl", "[Messages]\nMS_WizardInfo1=Choose\n[FrmClipdeck]\n.Caption=Main\n");
  WriteFile("Deutsch.isl", "[Messages]\nMS_WizardInfo1=Waehlen\n[FrmClipdeck]\n.Caption=Haupt\n");
  QWidget Main;
  Main.setObjectName("FrmClipdeck");
  auto* Wizard = new QLabel(&Main);
  Wizard->setObjectName("LabelWizard");
  auto* Title = new QLabel("Title", &Main);
  Title->setObjectName("LabelTitle");
  auto* PanelTitle = new QWidget(&Main);
  PanelTitle->setObjectName("PanelTitle");
  PanelTitle->setGeometry(0, 10, 200, 40);
  QMenu M_Lug;
  std::vector<std::string> LanguageNames;
  BuildLanguageMenu(&M_Lug, Settings.AppFolder, LanguageNames);

  // A name that is not in the menu's list returns false and leaves the current language as it was.
  EXPECT_FALSE(SelectLanguage(Settings, &Main, &M_Lug, LanguageNames, "Klingon"));
  EXPECT_EQ(Settings.LanguageName, "");
  ASSERT_TRUE(SelectLanguage(Settings, &Main, &M_Lug, LanguageNames, "English"));
  EXPECT_EQ(Settings.LanguageName, "English");
  EXPECT_EQ(Settings.MS_WizardInfo1, "Choose");
  EXPECT_EQ(Main.windowTitle(), "Main");
  EXPECT_EQ(Wizard->text(), "Choose");
  // The wizard label is drawn two pixels larger than the window's font.
  EXPECT_EQ(Wizard->font().pixelSize(), Main.font().pixelSize() + 2);
  EXPECT_TRUE(M_Lug.findChild<QAction*>("PM_English")->isChecked());
  // The title is centred vertically in PanelTitle, which starts at 10 and is 40 high. A label 20
  // high would land at 10 + (40 - 20) / 2 = 20.
  EXPECT_EQ(Title->y(), 10 + (40 - Title->height()) / 2);

  // The current language again: the file is not read again.
  WriteFile("English.isl", "[Messages]\nMS_WizardInfo1=Changed\n");
  // False means that nothing was switched, here because English is already current. The text stays
  // "Choose", although the file now says "Changed".
  EXPECT_FALSE(SelectLanguage(Settings, &Main, &M_Lug, LanguageNames, "English"));
  EXPECT_EQ(Settings.MS_WizardInfo1, "Choose");

  ASSERT_TRUE(SelectLanguage(Settings, &Main, &M_Lug, LanguageNames, "Deutsch"));
  EXPECT_EQ(Main.windowTitle(), "Haupt");
  EXPECT_TRUE(M_Lug.findChild<QAction*>("PM_Deutsch")->isChecked());
  EXPECT_FALSE(M_Lug.findChild<QAction*>("PM_English")->isChecked());
}

TEST_F(LanguageTest, ALargeFileWithTheMessagesAtItsEnd)
{
  // A window section of 100000 keys (1.7 MB) before the messages.
  std::string Text = "[FrmClipdeck]\n.Caption=Haupt\n";
  // These keys go far beyond MaxSectionLines, but the caption stands before them and is read. The
  // limit holds for one section only, so the messages after them must still load.
  for (int I = 0; I < 100000; ++I)
    Text += "K" + std::to_string(I) + ".Caption=x\n";
  // The first spelling of a key wins even when a later one matches the case exactly.
  Text += "[Messages]\nms_wizardinfo1=Waehlen\nMS_WizardInfo1=Second\nMS_Ok=Gut\n";
  WriteFile("Lug.idx", "Deutsch\n");
  WriteFile("Deutsch.isl", Text);
  QWidget Main;
  Main.setObjectName("FrmClipdeck");
  auto* Wizard = new QLabel(&Main);
  Wizard->setObjectName("LabelWizard");
  QMenu M_Lug;
  std::vector<std::string> LanguageNames;
  BuildLanguageMenu(&M_Lug, Settings.AppFolder, LanguageNames);

  ASSERT_TRUE(SelectLanguage(Settings, &Main, &M_Lug, LanguageNames, "Deutsch"));
  EXPECT_EQ(Settings.MS_WizardInfo1, "Waehlen");
  EXPECT_EQ(Settings.MS_Ok, "Gut");
  EXPECT_EQ(Settings.MS_Info, "Information");
  EXPECT_EQ(Wizard->text(), "Waehlen");
  EXPECT_EQ(Main.windowTitle(), "Haupt");
}

TEST_F(LanguageTest, FontsByLanguage)
{
  TWindow W;
  ApplyLanguageFonts(&W.Window, "Chinese");
  EXPECT_EQ(W.Window.font().pixelSize(), 20);
  EXPECT_FALSE(W.LabelTitle->font().bold());
  // The same window is used again, so the switch back from Chinese must also restore the bold
  // title.
  ApplyLanguageFonts(&W.Window, "English");
  EXPECT_EQ(W.Window.font().pixelSize(), 17);
  EXPECT_TRUE(W.LabelTitle->font().bold());
  ApplyLanguageFonts(&W.Window, "chinese"); // the name compares with case
  EXPECT_EQ(W.Window.font().pixelSize(), 17);
}

// The files the program ships.
TEST(ShippedLanguageTest, EnglishHasEveryMessageAndWindow)
{
  const std::string Folder = GetProgramFolder();
  // The list is compared exactly, so shipping a further language means extending it here.
  EXPECT_EQ(ReadLanguageIndex(Folder), (std::vector<std::string>{"English"}));
  const TIniFile Isl(LanguageFileName(Folder, "English"));
  // The loader silently puts in English for a missing key, so the comparison of texts below could
  // not notice one. That is why each key is looked up in the file itself.
  for (const auto& K : MessageKeys)
    EXPECT_TRUE(Isl.ValueExists("Messages", K.Key)) << K.Key;
  for (const char* Section : {"FrmClipdeck", "FrmRapidtrim", "FrmRapidsplice", "FrmRapidtrimQuery",
                              "FrmRapidspliceQuery", "FrmCutOption", "FrmMyEncode"})
    EXPECT_FALSE(Isl.ReadSectionValues(Section).empty()) << Section;
  TMessageTexts Texts;
  LoadMessageTexts(Texts, LanguageFileName(Folder, "English"));
  const TMessageTexts English;
  // Text is a pointer to a member, so an entry added to MessageKeys is checked without a change
  // here. This keeps the shipped English file equal to the built-in defaults.
  for (const auto& K : MessageKeys)
    EXPECT_EQ(Texts.*K.Text, English.*K.Text) << K.Key;
}

} // namespace

#include "LanguageTests.moc"

// The pieces every window stands on: message boxes and the handler guard,
// the bitmap button, dropped files, the skinned window base and the player's
// panel.
#include "WindowTestSupport.h"

#include "FFPlay.h"
#include "TempDir.h"
#include "UnitBitmapButton.h"
#include "UnitDrag.h"
#include "UnitLanguage.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitSkinForm.h"

#include <QDropEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// Exercises the shared window pieces by sending Qt events straight to widgets and reading back
// their state. Boxes stands in for the real message boxes: it records the calls and hands out the
// queued answers, so no test blocks on a modal box. The pieces lean on each other: a failing
// handler ends in an error box, and the player's panel passes drops up to its form. Tests that
// need a real QMessageBox remove the responder and close the box from a timer.
class SharedPiecesTest : public ::testing::Test {
protected:
  void SetUp() override { WindowTestApp(); }
  TBoxRecorder Boxes;
};

// ---------------------------------------------------------------------------
// Message boxes and the guard

TEST_F(SharedPiecesTest, BoxHelpersUseTheMessageTextCaptionsAndIcons)
{
  ShowInfo(nullptr, "a");
  ShowError(nullptr, "b");
  // The answers are taken in order, Yes for "c" and No for "d".
  Boxes.Answers = {TMsgResult::Yes, TMsgResult::No};
  EXPECT_TRUE(AskYesNo(nullptr, "c"));
  EXPECT_FALSE(AskYesNo(nullptr, "d", TMsgIcon::Information));
  ASSERT_EQ(Boxes.Calls.size(), 4u);
  struct {
    const char* Text;
    const char* Caption;
    TMsgIcon Icon;
    TMsgButtons Buttons;
  } const Expected[] = {
      {"a", "Information", TMsgIcon::Information, TMsgButtons::Ok},
      {"b", "Error", TMsgIcon::Error, TMsgButtons::Ok},
      {"c", "Information", TMsgIcon::Question, TMsgButtons::YesNo},
      {"d", "Information", TMsgIcon::Information, TMsgButtons::YesNo},
  };
  for (size_t I = 0; I < 4; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Boxes.Calls[I].Text, Expected[I].Text);
    EXPECT_EQ(Boxes.Calls[I].Caption, Expected[I].Caption);
    EXPECT_EQ(Boxes.Calls[I].Icon, Expected[I].Icon);
    EXPECT_EQ(Boxes.Calls[I].Buttons, Expected[I].Buttons);
  }
}

TEST_F(SharedPiecesTest, CaptionsFollowTheCurrentLanguage)
{
  // The settings are shared by the whole process, so the old text goes back before the first
  // ASSERT, which could leave the test early and carry "Fehler" into the next one.
  const std::string Old = AppSettings().MS_Error;
  AppSettings().MS_Error = "Fehler";
  ShowError(nullptr, "x");
  AppSettings().MS_Error = Old;
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Caption, "Fehler");
}

TEST_F(SharedPiecesTest, AnExceptionInAHandlerBecomesTheErrorBox)
{
  QWidget Window;
  auto* Button = new QPushButton(&Window);
  int After = 0;
  // Qt does not support exceptions that leave a slot, so Guard has to catch them inside the
  // handler it wraps.
  QObject::connect(Button, &QPushButton::clicked, &Window,
                   Guard(&Window, [] { throw std::runtime_error("Cannot AddTask while working."); }));
  // Guard wraps handlers with and without the signal's argument; this one takes the checked flag
  // of clicked.
  QObject::connect(Button, &QPushButton::clicked, &Window, Guard(&Window, [&](bool) { ++After; }));
  Button->click();
  ASSERT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(Boxes.Calls[0].Text, "Cannot AddTask while working.");
  EXPECT_EQ(Boxes.Calls[0].Caption, "Error");
  EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Error);
  // The signal's other handlers still ran.
  EXPECT_EQ(After, 1);

  // An int is no std::exception and carries no text, so the box falls back to the word "Error".
  Guarded(&Window, [] { throw 42; });
  ASSERT_EQ(Boxes.Calls.size(), 2u);
  EXPECT_EQ(Boxes.Calls[1].Text, "Error");
}

// ---------------------------------------------------------------------------
// Bitmap button

TEST_F(SharedPiecesTest, BitmapButtonShowsHotPictureOnlyWhileHoveredAndEnabled)
{
  QWidget Window;
  TBitmapButton Button(&Window, "BtnOk", "Ok");
  Button.SetPictures("Btn110", "Btn110H");
  ASSERT_FALSE(Button.UpPicture().isNull());
  // If both pictures were equal, the hover checks below would pass without proving anything.
  ASSERT_NE(Button.UpPicture(), Button.HotPicture());
  EXPECT_EQ(Button.objectName(), "BtnOk");
  EXPECT_EQ(Button.text(), "Ok");
  EXPECT_EQ(Button.CurrentPicture(), Button.UpPicture());

  int Enters = 0, Leaves = 0;
  Button.OnMouseEnter = [&] { ++Enters; };
  Button.OnMouseLeave = [&] { ++Leaves; };
  // The event is sent directly, so the result does not depend on where the real pointer is.
  QEnterEvent Enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(&Button, &Enter);
  EXPECT_EQ(Button.CurrentPicture(), Button.HotPicture());
  // The button is disabled while still hovered: no leave event has come, yet the hot picture must
  // give way.
  Button.setEnabled(false);
  EXPECT_EQ(Button.CurrentPicture(), Button.UpPicture());
  Button.setEnabled(true);
  QEvent Leave(QEvent::Leave);
  QApplication::sendEvent(&Button, &Leave);
  EXPECT_EQ(Button.CurrentPicture(), Button.UpPicture());
  EXPECT_EQ(Enters, 1);
  EXPECT_EQ(Leaves, 1);

  TBitmapButton Other(&Window, "BtnCancel");
  Other.SetPicturesFrom(Button);
  EXPECT_EQ(Other.HotPicture(), Button.HotPicture());
  EXPECT_THROW(Other.SetPictures("NoSuchPicture", "Btn110H"), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Dropped files

TEST_F(SharedPiecesTest, DropNamesCountFromOneAndAreNeverCut)
{
  // The name has 5 + 300 + 4 = 309 characters, long enough to show up a fixed path buffer of the
  // classic 260.
  const QString Long = "/tmp/" + QString(300, QChar('n')) + ".mp4";
  std::unique_ptr<QMimeData> Drop(MakeDrop({"/tmp/a.mp4", "https://example.invalid/x.mp4", "/tmp/b c.mkv", Long}));
  // The web address is not counted and takes no number, so "/tmp/b c.mkv" is file 2 although it is
  // the third address of the drop.
  EXPECT_EQ(DropFileCount(Drop.get()), 3);
  EXPECT_EQ(DropFileName(Drop.get(), 1), "/tmp/a.mp4");
  EXPECT_EQ(DropFileName(Drop.get(), 2), "/tmp/b c.mkv");
  EXPECT_EQ(DropFileName(Drop.get(), 3), Long.toStdString());
  EXPECT_EQ(DropFileName(Drop.get(), 3).size(), size_t(309));
  // Numbers outside 1 to the count give an empty name, not an error.
  EXPECT_EQ(DropFileName(Drop.get(), 0), "");
  EXPECT_EQ(DropFileName(Drop.get(), 4), "");

  QMimeData Text;
  Text.setText("/tmp/a.mp4");
  // Plain text that looks like a path is still no file drop, and null data counts as none.
  EXPECT_EQ(DropFileCount(&Text), 0);
  EXPECT_EQ(DropFileCount(nullptr), 0);

  // Addresses that name no whole absolute file are refused.
  QMimeData Odd;
  // The %00 decodes to a NUL character, at which a C string would end, so the name would turn into
  // /tmp/x.mp4, another file than the one dropped. The second address has no absolute path.
  Odd.setUrls({QUrl("file:///tmp/x.mp4%00.txt"), QUrl("file:relative.mp4"), QUrl("file:///tmp/ok.mp4")});
  EXPECT_EQ(DropFileNames(&Odd), std::vector<std::string>{"/tmp/ok.mp4"});
}

TEST_F(SharedPiecesTest, DropHandlerTakesFilesAndRefusesWhileBusy)
{
  QWidget Window;
  auto* Target = new QWidget(&Window);
  bool Busy = false;
  std::vector<std::vector<std::string>> Drops;
  // The last argument is asked whether drops are welcome at the moment. It reads Busy by
  // reference, so changing the flag works without installing the handler again.
  AcceptFileDrops(
      Target, [&](const QMimeData& Drop) { Drops.push_back(DropFileNames(&Drop)); }, [&] { return !Busy; });
  EXPECT_TRUE(Target->acceptDrops());

  std::unique_ptr<QMimeData> Three(MakeDrop({"/tmp/1.mp4", "/tmp/2.mp4", "/tmp/3.mp4"}));
  EXPECT_TRUE(DragAndDrop(Target, Three.get()));
  ASSERT_EQ(Drops.size(), 1u);
  EXPECT_EQ(Drops[0], (std::vector<std::string>{"/tmp/1.mp4", "/tmp/2.mp4", "/tmp/3.mp4"}));

  Busy = true;
  EXPECT_FALSE(DragAndDrop(Target, Three.get()));
  Busy = false;
  QMimeData Text;
  Text.setText("hello");
  EXPECT_FALSE(DragAndDrop(Target, &Text));
  // Still one: neither the drop while busy nor the text drop reached the handler.
  EXPECT_EQ(Drops.size(), 1u);

  // A handler that throws shows the error box; the drop still ends.
  AcceptFileDrops(Target, [](const QMimeData&) { throw std::runtime_error("bad drop"); });
  DragAndDrop(Target, Three.get());
  ASSERT_FALSE(Boxes.Calls.empty());
  EXPECT_EQ(Boxes.Calls.back().Text, "bad drop");
}

TEST_F(SharedPiecesTest, OutsideTextsAreShownAsPlainText)
{
  auto* App = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_TRUE(App);
  InstallPlainTextGuard(*App);
  InstallPlainTextGuard(*App); // once is enough
  QWidget Window;
  // A QLabel starts as AutoText and would take this file name for markup, showing a bold x.
  auto* Name = new QLabel("<b>x</b>.mp4", &Window);
  auto* Chosen = new QLabel(&Window);
  Chosen->setTextFormat(Qt::RichText);
  Window.show();
  EXPECT_EQ(Name->textFormat(), Qt::PlainText);
  EXPECT_EQ(Chosen->textFormat(), Qt::RichText); // asked for before it was shown
  // A label added to a window already on screen must be caught as well, not just those present at
  // the window's first show.
  auto* Later = new QLabel(&Window);
  Later->show();
  EXPECT_EQ(Later->textFormat(), Qt::PlainText);

  // A language file's hints show as written, markup or not.
  auto* Open = new TBitmapButton(&Window, "BtnOpen");
  // The object name selects the [FrmHints] section of the language file, so it must be set before
  // the file is applied.
  Window.setObjectName("FrmHints");
  TTempDir Dir;
  for (const char* Hint : {"<b>x</b>", "<img src=\"/dev/zero\">", "Open a video file", "a\nb"}) {
    SCOPED_TRACE(Hint);
    const std::string File = (Dir.Path() / "Hints.isl").string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is read. A line break inside a hint is written as #10, because each entry takes
    // one line: "a\nb" becomes a#10b.
    std::ofstream(File) << "[FrmHints]\nBtnOpen.Hint=" << ReplaceAll(Hint, "\n", "#10") << "\n";
    ApplyLanguageFile(&Window, File);
    QHelpEvent Hover(QEvent::ToolTip, QPoint(1, 1), Open->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(Open, &Hover);
    ASSERT_TRUE(QToolTip::isVisible());
    // Qt keeps its tooltip label private; it can only be found among the top level widgets by its
    // object name.
    const QLabel* Tip = nullptr;
    for (QWidget* W : QApplication::topLevelWidgets())
      if (W->objectName() == "qtooltip_label" && W->isVisible())
        Tip = qobject_cast<QLabel*>(W);
    ASSERT_NE(Tip, nullptr);
    // What the tip's label shows: its characters, or what its markup lays
    // out.
    QString Shown = Tip->text();
    // An AutoText label decides by the same mightBeRichText test, so this branch follows what the
    // user would see. A hint that was escaped into markup passes too, as long as it lays out to
    // the original characters.
    if (Tip->textFormat() == Qt::RichText || (Tip->textFormat() == Qt::AutoText && Qt::mightBeRichText(Shown))) {
      QTextDocument Layout;
      Layout.setHtml(Shown);
      Shown = Layout.toPlainText();
    }
    EXPECT_EQ(Shown.toStdString(), Hint);
    QToolTip::hideText();
  }

  // A real box, closed as soon as it shows.
  SetMessageBoxResponder(nullptr);
  Qt::TextFormat BoxFormat = Qt::AutoText;
  QString BoxText;
  QTimer Poll;
  // MessageBoxShow does not return until the box is closed, so the timer must do the work from
  // inside the box's event loop. It copies the values out, because the box is not available to the
  // test afterwards.
  QObject::connect(&Poll, &QTimer::timeout, [&] {
    if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      Poll.stop();
      BoxFormat = Box->textFormat();
      BoxText = Box->text();
      Box->done(QMessageBox::Ok);
    }
  });
  Poll.start(10);
  MessageBoxShow(nullptr, "Cannot open <b>x</b>.mp4", "Error", TMsgIcon::Error);
  EXPECT_EQ(BoxFormat, Qt::PlainText);
  EXPECT_EQ(BoxText, "Cannot open <b>x</b>.mp4");
}

TEST_F(SharedPiecesTest, AShortMessageLeavesItsCaptionRoom)
{
  SetMessageBoxResponder(nullptr);
  const QString Caption = "A caption that is much longer than the text of its box";
  int Width = 0, Needed = 0;
  QTimer Poll;
  QObject::connect(&Poll, &QTimer::timeout, [&] {
    if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      Poll.stop();
      Width = Box->width();
      // The caption as a title bar draws it: a label in the box's font,
      // bold; beside it the title bar's buttons.
      QLabel Title(Box->windowTitle());
      QFont Bold = Box->font();
      Bold.setBold(true);
      Title.setFont(Bold);
      // Adds room for three title bar buttons of 32 pixels each, 96 in all.
      Needed = Title.sizeHint().width() + 3 * 32;
      Box->done(QMessageBox::Ok);
    }
  });
  Poll.start(10);
  MessageBoxShow(nullptr, "Done.", Caption.toStdString(), TMsgIcon::Information);
  // Guards the measurement itself: had the timer never met a box, Needed would still be 0 and the
  // width check would pass for nothing.
  EXPECT_GT(Needed, QFontMetrics(QApplication::font()).horizontalAdvance(Caption));
  EXPECT_GE(Width, Needed);
}

// ---------------------------------------------------------------------------
// The skinned window base

TEST_F(SharedPiecesTest, SkinFormHasTheSkinTitleStripAndButtonsInOrder)
{
  TSkinForm Form("FrmTest", 932, 535, true);
  // Added buttons stand left of the system buttons, in the order they are added.
  Form.AddTitleButton("BtnMenu", "BtnMenu", "BtnMenuH", "Menu");
  Form.AddTitleButton("BtnHelp", "BtnHelp", "BtnHelpH", "Help");
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  EXPECT_EQ(Form.objectName(), "FrmTest");
  EXPECT_EQ(Form.size(), QSize(932, 535));
  EXPECT_TRUE(Form.windowFlags() & Qt::FramelessWindowHint);
  auto* ImageBk = Form.findChild<QLabel*>("ImageBk");
  ASSERT_TRUE(ImageBk);
  EXPECT_EQ(ImageBk->pixmap().size(), QSize(932, 535));
  auto* Top = Form.findChild<QLabel*>("LabelFormTop");
  ASSERT_TRUE(Top);
  EXPECT_EQ(Top->geometry(), QRect(0, 0, 932, 31));

  const char* Order[] = {"BtnMenu", "BtnHelp", "BtnSysMinSize", "BtnSysClose"};
  int LastX = -1;
  for (const char* Name : Order) {
    auto* B = Form.findChild<TBitmapButton*>(Name);
    ASSERT_TRUE(B) << Name;
    // Each button must start strictly right of the one before; LastX begins at -1 so that the
    // first may stand at 0.
    EXPECT_GT(B->x(), LastX) << Name;
    EXPECT_FALSE(B->UpPicture().isNull()) << Name;
    LastX = B->x();
  }
  auto* Panel = Form.findChild<QWidget*>("PanelTitle");
  // QRect::right() is the last column inside the rectangle, so one is added to get the edge: the
  // strip ends 4 pixels before the form's, at 928.
  EXPECT_EQ(Panel->geometry().right() + 1, 932 - 4);
  Form.SetTitle("Trimweld 6.8.0.0");
  EXPECT_EQ(Form.LabelTitle->text(), "Trimweld 6.8.0.0");
}

TEST_F(SharedPiecesTest, WindowTakesItsLanguageSection)
{
  TTempDir Dir;
  std::filesystem::create_directories(Dir / "Languages");
  std::ofstream(Dir / "Languages" / "Deutsch.isl") << "[FrmTest]\n.Caption=Schneiden\nBtnSysClose.Hint=Schliessen\n";
  // The whole settings are saved and put back as soon as the form has read its language, before
  // any check.
  const TAppSettings Saved = AppSettings();
  // The folder is given with its closing slash, as the settings hold it elsewhere.
  AppSettings().AppFolder = Dir.Path().string() + "/";
  AppSettings().LanguageName = "Deutsch";
  TSkinForm Form("FrmTest", 400, 300, false);
  Form.ApplyWindowLanguage();
  AppSettings() = Saved;
  // A key with nothing before the dot, .Caption, applies to the form itself and reaches both the
  // window title and the drawn title label.
  EXPECT_EQ(Form.windowTitle(), "Schneiden");
  EXPECT_EQ(Form.LabelTitle->text(), "Schneiden");
  EXPECT_EQ(Form.BtnSysClose->toolTip(), "Schliessen");
  EXPECT_EQ(Form.font().pixelSize(), 17);
  EXPECT_TRUE(Form.LabelTitle->font().bold());
}

TEST_F(SharedPiecesTest, SystemButtonsMinimiseAndClose)
{
  TSkinForm Form("FrmTest", 400, 300, true);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  Form.BtnSysMinSize->click();
  EXPECT_TRUE(Form.windowState() & Qt::WindowMinimized);
  // Brings the window back first, so that the visibility check after Escape speaks of the key and
  // not of the minimising.
  Form.showNormal();

  // Escape does nothing unless asked for.
  QTest::keyClick(&Form, Qt::Key_Escape);
  EXPECT_TRUE(Form.isVisible());
  Form.BtnSysClose->click();
  EXPECT_FALSE(Form.isVisible());
  EXPECT_EQ(Form.result(), QDialog::Rejected);

  TSkinForm Dialog("FrmDialog", 300, 200, false);
  // A form made with false as its last argument has no minimise button, and the pointer stays
  // null; code using it must allow for that.
  EXPECT_EQ(Dialog.BtnSysMinSize, nullptr);
  Dialog.EscapeCloses = true;
  Dialog.show();
  QTest::keyClick(&Dialog, Qt::Key_Escape);
  EXPECT_FALSE(Dialog.isVisible());
}

TEST_F(SharedPiecesTest, TitleStripDragsTheWindow)
{
  TSkinForm Form("FrmTest", 400, 300, false);
  Form.move(100, 100);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  const QPoint Start = Form.pos();
  QTest::mousePress(Form.LabelFormTop, Qt::LeftButton, {}, QPoint(50, 10));
  // Built by hand so that the left button counts as held during the move. From (50, 10) to (80,
  // 50) the pointer travels 30 right and 40 down, and the window must travel the same.
  QMouseEvent Move(QEvent::MouseMove, QPointF(80, 50), Form.LabelFormTop->mapToGlobal(QPointF(80, 50)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Form.LabelFormTop, &Move);
  QTest::mouseRelease(Form.LabelFormTop, Qt::LeftButton, {}, QPoint(80, 50));
  EXPECT_EQ(Form.pos(), Start + QPoint(30, 40));
}

// ---------------------------------------------------------------------------
// The player's panel

TEST_F(SharedPiecesTest, PanelPlayerIsANativeWindowWithItsSizeInDevicePixels)
{
  TSkinForm Form("FrmTest", 400, 300, false);
  auto* Panel = new TPanelPlayer(&Form);
  Panel->setGeometry(10, 40, 320, 180);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  EXPECT_EQ(Panel->objectName(), "PanelPlayer");
  EXPECT_NE(Panel->WindowId(), 0u);
  EXPECT_EQ(Panel->WindowId(), uintptr_t(Panel->winId()));
  int W = 0, H = 0;
  Panel->ClientSize(W, H);
  // The player needs real pixels, not Qt's logical ones: at a ratio of 1.5, a width of 320 would
  // give 480.
  EXPECT_EQ(W, qRound(320 * Panel->devicePixelRatioF()));
  EXPECT_EQ(H, qRound(180 * Panel->devicePixelRatioF()));
  Panel->resize(200, 100);
  Panel->ClientSize(W, H);
  EXPECT_EQ(W, qRound(200 * Panel->devicePixelRatioF()));
}

TEST_F(SharedPiecesTest, DropsOnThePanelReachItsWindow)
{
  TSkinForm Form("FrmTest", 400, 300, false);
  auto* Panel = new TPanelPlayer(&Form);
  Panel->setGeometry(10, 40, 320, 180);
  std::vector<std::string> Dropped;
  // The handler sits on the form, while the drop below goes to the panel, a native window of its
  // own, which has to pass it on.
  AcceptFileDrops(&Form, [&](const QMimeData& Drop) { Dropped = DropFileNames(&Drop); });
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  std::unique_ptr<QMimeData> Drop(MakeDrop({"/tmp/clip.mp4"}));
  EXPECT_TRUE(DragAndDrop(Panel, Drop.get()));
  EXPECT_EQ(Dropped, std::vector<std::string>{"/tmp/clip.mp4"});
}

TEST_F(SharedPiecesTest, PanelPlayerLetsThePlayerGoBeforeItsWindowGoes)
{
  // The player is declared first so that it outlives the forms and panels, which is the case under
  // test.
  TDEZudura Player;
  {
    auto* Form = new TSkinForm("FrmTest", 400, 300, false);
    auto* Panel = new TPanelPlayer(Form);
    Player.SetScreenHandle(Panel->WindowId());
    Panel->AttachPlayer(&Player);
    EXPECT_EQ(Player.ScreenHandle(), Panel->WindowId());
    EXPECT_EQ(Panel->Player(), &Player);
    Form->show();
    // Deleting the form deletes its child panel, which must clear the player's handle on its way
    // out; otherwise the player would keep the id of a destroyed window.
    delete Form;
  }
  EXPECT_EQ(Player.ScreenHandle(), 0u);

  // By hand, and when only the panel goes.
  TSkinForm Form("FrmTest", 400, 300, false);
  auto* Panel = new TPanelPlayer(&Form);
  Player.SetScreenHandle(Panel->WindowId());
  Panel->AttachPlayer(&Player);
  Panel->DetachPlayer();
  EXPECT_EQ(Panel->Player(), nullptr);
  EXPECT_EQ(Player.ScreenHandle(), 0u);
  // Detaching set the handle to 0, so it has to be given again before the panel is attached once
  // more.
  Player.SetScreenHandle(Panel->WindowId());
  Panel->AttachPlayer(&Player);
  // Qt takes a deleted child off its parent's list, so the form does not delete the panel a second
  // time.
  delete Panel;
  EXPECT_EQ(Player.ScreenHandle(), 0u);
}

} // namespace

// The main window on a real X server: its look, and a work window that is
// moved and closed bringing the main window back at its place.
#include "XcbTestApp.h"

#include "TempDir.h"
#include "UnitBitmapButton.h"
#include "UnitClipdeck.h"
#include "UnitMessage.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"
#include "UnitShadowPixels.h"
#include "Watchdog.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class MainWindowXTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!XcbTestApp())
      GTEST_SKIP() << "Xvfb cannot run here";
    AppSettings() = TAppSettings{};
    // The program's own language files, in a program folder of the test's.
    fs::copy(GetAppFolder() + "Languages", Dir / "Languages", fs::copy_options::recursive);
    AppSettings().AppFolder = Dir.Path().string() + "/";
    AppSettings().ConfigFolder = AppSettings().StateFolder = AppSettings().AppFolder;
  }
  void TearDown() override { AppSettings() = TAppSettings{}; }
  TTempDir Dir;
};

// Drags Window by its title strip so that its top-left corner lands at Place.
void DragTitleTo(TSkinForm& Window, QPoint Place)
{
  QWidget* Strip = Window.LabelFormTop;
  const QPoint Grip(60, 12);
  QTest::mousePress(Strip, Qt::LeftButton, {}, Grip);
  const QPoint Global = Place + Grip;
  QMouseEvent Move(QEvent::MouseMove, QPointF(Strip->mapFromGlobal(Global)), QPointF(Global), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(Strip, &Move);
  QTest::mouseRelease(Strip, Qt::LeftButton, {}, Strip->mapFromGlobal(Global));
}

// A compositing manager's claim on the display, made by another client as
// a real one makes it: it owns the selection _NET_WM_CM_S0 while it lives.
class TCompositorClaim {
public:
  TCompositorClaim() : FConnection(xcb_connect(nullptr, nullptr))
  {
    const xcb_screen_t* Screen = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data;
    const xcb_window_t Owner = xcb_generate_id(FConnection);
    xcb_create_window(FConnection, XCB_COPY_FROM_PARENT, Owner, Screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const char Name[] = "_NET_WM_CM_S0";
    auto* Atom = xcb_intern_atom_reply(FConnection, xcb_intern_atom(FConnection, 0, sizeof Name - 1, Name), nullptr);
    xcb_set_selection_owner(FConnection, Owner, Atom->atom, XCB_CURRENT_TIME);
    free(Atom);
    xcb_flush(FConnection);
  }
  // The owner's window goes with its connection.
  ~TCompositorClaim() { xcb_disconnect(FConnection); }
  TCompositorClaim(const TCompositorClaim&) = delete;
  TCompositorClaim& operator=(const TCompositorClaim&) = delete;

private:
  xcb_connection_t* FConnection;
};

bool Near(QRgb A, QColor B, int Tolerance = 6)
{
  return std::abs(qRed(A) - B.red()) <= Tolerance && std::abs(qGreen(A) - B.green()) <= Tolerance &&
         std::abs(qBlue(A) - B.blue()) <= Tolerance;
}

TEST_F(MainWindowXTest, ShowsItsSkinAndTexts)
{
  TWatchdog Guard(std::chrono::seconds(60), "main window on X");
  TFrmClipdeck Form;
  Form.move(40, 30);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, 30000));
  // No compositing manager on this server: the shadow stays hidden.
  EXPECT_FALSE(TFormShadow::CompositingAvailable());
  EXPECT_FALSE(Form.Shadow->isVisible());

  const QImage Shot = GrabScreenOf(Form, "FrmClipdeck");
  ASSERT_EQ(Shot.size(), QSize(932, 535));
  // The button panel's colour, the window's colour around it.
  const QPoint PanelCorner = Form.PanelBtn->geometry().topLeft() + QPoint(4, 4);
  EXPECT_TRUE(Near(Shot.pixel(PanelCorner), QColor(51, 59, 70))) << std::hex << Shot.pixel(PanelCorner);
  // The guidance text is drawn: its strip holds light pixels.
  const QRect Wizard = Form.LabelWizard->geometry();
  int Light = 0;
  for (int X = Wizard.left(); X <= Wizard.right(); ++X)
    for (int Y = Wizard.top(); Y <= Wizard.bottom(); ++Y)
      if (qGray(Shot.pixel(X, Y)) > 200)
        ++Light;
  EXPECT_GT(Light, 50) << "LabelWizard shows \"" << Form.LabelWizard->text().toStdString() << "\"";
  // The Cut button's picture is there.
  const QRect Cut(Form.BtnCut->mapTo(&Form, QPoint(0, 0)), Form.BtnCut->size());
  const QImage CutShot = Shot.copy(Cut);
  bool Varied = false;
  for (int Y = 0; Y < CutShot.height() && !Varied; ++Y)
    for (int X = 1; X < CutShot.width() && !Varied; ++X)
      Varied = CutShot.pixel(X, Y) != CutShot.pixel(0, 0);
  EXPECT_TRUE(Varied) << "the Cut button is blank";
}

TEST_F(MainWindowXTest, MovedWorkWindowBringsTheMainWindowBackThere)
{
  TWatchdog Guard(std::chrono::seconds(60), "work window flow on X");
  TFrmClipdeck Form;
  Form.move(300, 150);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, 30000));

  // A work window as the cutter and the joiner open one: at the main
  // window's place, modal, and the main window back where it was closed.
  QPoint ClosedAt;
  {
    TSkinForm Work("FrmRapidsplice", 932, 535, true);
    Work.move(HideMainForWork());
    EXPECT_FALSE(Form.isVisible());
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&Work, 30000));
      EXPECT_EQ(Work.pos(), QPoint(300, 150));
      DragTitleTo(Work, QPoint(100, 200));
      GrabScreenOf(Work, "WorkWindowMoved");
      QTest::mouseClick(Work.BtnSysClose, Qt::LeftButton);
    });
    Work.exec();
    ClosedAt = Work.pos();
    RestoreMainAfterWork(ClosedAt);
  }
  EXPECT_EQ(ClosedAt, QPoint(100, 200));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, 30000));
  EXPECT_TRUE(Form.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return Form.mapToGlobal(QPoint(0, 0)) == QPoint(100, 200); }, 30000))
      << Form.mapToGlobal(QPoint(0, 0)).x() << "," << Form.mapToGlobal(QPoint(0, 0)).y();
  const QImage Shot = GrabScreenOf(Form, "FrmClipdeckBack");
  EXPECT_TRUE(Near(Shot.pixel(Form.PanelBtn->geometry().topLeft() + QPoint(4, 4)), QColor(51, 59, 70)));
}

// Under a window manager, a window dragged by its title strip with the real
// pointer moves by the pointer's way, drag after drag; the player's pane
// (a native child) made the window jump with its corner to the pointer.
TEST_F(MainWindowXTest, TitleDragUnderAWindowManagerFollowsThePointer)
{
  TWatchdog Guard(std::chrono::seconds(180), "title drags under a window manager");
  TTestWindowManager Manager;
  ASSERT_FALSE(Manager.Started() && !Manager.Running()) << "openbox started but never managed a window";
  if (!Manager.Running())
    GTEST_SKIP() << "no window manager (openbox) here";
  for (const bool WithPlayerPane : {false, true}) {
    SCOPED_TRACE(WithPlayerPane ? "with the player's pane" : "plain");
    TSkinForm Form("FrmRapidsplice", 600, 400, true);
    if (WithPlayerPane)
      (new TPanelPlayer(&Form))->setGeometry(40, 80, 320, 180);
    const QPoint Start(400, 200);
    Form.move(Start);
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form.pos() == Start; }, 30000));
    TRealPointer Pointer;
    Pointer.Watch(Form);
    const QPoint Grip = Start + QPoint(80, 14);
    ASSERT_TRUE(Pointer.Drag(Grip, Grip + QPoint(-150, 90)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Form.pos() == Start + QPoint(-150, 90); }, 30000))
        << Form.pos().x() << "," << Form.pos().y();
    // A press that does not move leaves the window where it is: the next
    // drag starts from there.
    ASSERT_TRUE(Pointer.Drag(Grip + QPoint(-150, 90), Grip + QPoint(-150, 90), 0));
    ASSERT_TRUE(Pointer.Drag(Grip + QPoint(-150, 90), Grip + QPoint(60, -120)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Form.pos() == Start + QPoint(60, -120); }, 30000))
        << Form.pos().x() << "," << Form.pos().y();
    GrabScreenOf(Form, WithPlayerPane ? "DraggedWithPlayerPane" : "DraggedPlain");
  }
}

// The window manager takes the release of a title drag; afterwards the
// pointer still lights the control it goes over, the first click reaches
// its button, and the window stays where the drag left it.
TEST_F(MainWindowXTest, TheFirstClickAfterATitleDragReachesItsButton)
{
  TWatchdog Guard(std::chrono::seconds(180), "a click after a title drag");
  TTestWindowManager Manager;
  ASSERT_FALSE(Manager.Started() && !Manager.Running()) << "openbox started but never managed a window";
  if (!Manager.Running())
    GTEST_SKIP() << "no window manager (openbox) here";
  for (const bool WithPlayerPane : {false, true}) {
    SCOPED_TRACE(WithPlayerPane ? "with the player's pane" : "plain");
    TSkinForm Form("FrmRapidsplice", 600, 400, true);
    if (WithPlayerPane)
      (new TPanelPlayer(&Form))->setGeometry(40, 80, 320, 180);
    auto* Button = new QPushButton("Go", &Form);
    Button->setGeometry(420, 300, 120, 40);
    int Clicks = 0;
    QObject::connect(Button, &QPushButton::clicked, [&] { ++Clicks; });
    const QPoint Start(400, 200);
    Form.move(Start);
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form.pos() == Start; }, 30000));
    TRealPointer Pointer;
    Pointer.Watch(Form);
    const QPoint Grip = Start + QPoint(80, 14);
    const QPoint Moved = Start + QPoint(-150, 90);
    ASSERT_TRUE(Pointer.Drag(Grip, Grip + QPoint(-150, 90)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form.pos() == Moved; }, 30000));
    // On its way to the button the pointer lights it, as it does before
    // any drag.
    const QPoint Target = Button->mapToGlobal(Button->rect().center());
    for (int I = 1; I <= 10; ++I)
      Pointer.MoveTo(Grip + QPoint(-150, 90) + (Target - Grip - QPoint(-150, 90)) * I / 10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Button->underMouse(); }, 30000));
    for (int Expected : {1, 2}) {
      Pointer.Click(Target);
      EXPECT_TRUE(QTest::qWaitFor([&] { return Clicks == Expected; }, 30000)) << "click " << Expected << ": " << Clicks;
    }
    EXPECT_EQ(Form.pos(), Moved);
  }
}

// A compositing manager that starts or ends while a window shows brings its
// shadow or takes it away without the window moving.
TEST_F(MainWindowXTest, ShadowFollowsACompositingManagerThatComesAndGoes)
{
  TWatchdog Guard(std::chrono::seconds(60), "shadow and compositing manager");
  TSkinForm Form("FrmClipdeck", 400, 300, true);
  Form.move(200, 150);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, 30000));
  ASSERT_FALSE(TFormShadow::CompositingAvailable());
  EXPECT_FALSE(Form.Shadow->isVisible());
  {
    TCompositorClaim Compositor;
    EXPECT_TRUE(QTest::qWaitFor([&] { return Form.Shadow->isVisible(); }, 30000));
    EXPECT_TRUE(TFormShadow::CompositingAvailable());
    EXPECT_EQ(Form.Shadow->geometry(), QRect(Form.pos() - QPoint(ShadowMargin, ShadowMargin),
                                             Form.size() + QSize(2 * ShadowMargin, 2 * ShadowMargin)));
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Form.Shadow->isVisible(); }, 30000));
  EXPECT_FALSE(TFormShadow::CompositingAvailable());
}

} // namespace

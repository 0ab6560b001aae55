// The main window on a real X server: its look, and a work window that is
// moved and closed bringing the main window back at its place.
#include "XcbTestApp.h"

#include "TempDir.h"
#include "UnitBitmapButton.h"
#include "UnitClipdeck.h"
#include "UnitMessage.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"
#include "Watchdog.h"

#include <QLabel>
#include <QMouseEvent>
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
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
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
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));

  // A work window as the cutter and the joiner open one: at the main
  // window's place, modal, and the main window back where it was closed.
  QPoint ClosedAt;
  {
    TSkinForm Work("FrmRapidsplice", 932, 535, true);
    Work.move(HideMainForWork());
    EXPECT_FALSE(Form.isVisible());
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&Work));
      EXPECT_EQ(Work.pos(), QPoint(300, 150));
      DragTitleTo(Work, QPoint(100, 200));
      QTest::qWait(200);
      GrabScreenOf(Work, "WorkWindowMoved");
      QTest::mouseClick(Work.BtnSysClose, Qt::LeftButton);
    });
    Work.exec();
    ClosedAt = Work.pos();
    RestoreMainAfterWork(ClosedAt);
  }
  EXPECT_EQ(ClosedAt, QPoint(100, 200));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  QTest::qWait(200);
  EXPECT_TRUE(Form.isVisible());
  EXPECT_EQ(Form.mapToGlobal(QPoint(0, 0)), QPoint(100, 200));
  const QImage Shot = GrabScreenOf(Form, "FrmClipdeckBack");
  EXPECT_TRUE(Near(Shot.pixel(Form.PanelBtn->geometry().topLeft() + QPoint(4, 4)), QColor(51, 59, 70)));
}

} // namespace

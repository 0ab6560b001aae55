// The drop shadow window following its form.
#include "WindowTestSupport.h"

#include "UnitShadowFrame.h"
#include "UnitSkinForm.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

// Checks that a drop shadow window keeps to its form through show, move, resize, minimise and
// hide, and that it redraws its picture only when the size changes. The first test uses the shadow
// a skinned form carries itself; the second attaches one by hand to a plain widget. RebuildCount
// is what tells a cheap update from a full redraw.
class ShadowFrameTest : public ::testing::Test {
protected:
  void SetUp() override { WindowTestApp(); }
};

TEST_F(ShadowFrameTest, FollowsItsFormAndRedrawsOnlyOnResize)
{
  TSkinForm Form("FrmTest", 932, 535, true);
  TFormShadow* Shadow = Form.Shadow;
  Form.move(200, 100);
  EXPECT_FALSE(Shadow->isVisible()) << "hidden with its form";
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
  ASSERT_TRUE(Shadow->isVisible());
  // The shadow reaches 16 pixels past the form on every side: 200 - 16 = 184, 100 - 16 = 84, 932 +
  // 32 = 964 and 535 + 32 = 567.
  EXPECT_EQ(Shadow->geometry(), QRect(184, 84, 964, 567));
  EXPECT_EQ(Shadow->Picture().size(), QSize(964, 567));
  EXPECT_EQ(Shadow->RebuildCount(), 1);

  // Click-through, never activated.
  EXPECT_TRUE(Shadow->windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(Shadow->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(Shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(Shadow->testAttribute(Qt::WA_ShowWithoutActivating));

  Form.move(300, 250);
  EXPECT_EQ(Shadow->geometry(), QRect(284, 234, 964, 567));
  EXPECT_EQ(Shadow->RebuildCount(), 1) << "a move does not redraw";

  Form.setFixedSize(500, 400);
  EXPECT_EQ(Shadow->geometry(), QRect(284, 234, 532, 432));
  EXPECT_EQ(Shadow->RebuildCount(), 2) << "a resize does";

  Form.showMinimized();
  EXPECT_FALSE(Shadow->isVisible());
  Form.showNormal();
  EXPECT_TRUE(Shadow->isVisible());
  EXPECT_EQ(Shadow->geometry(), QRect(284, 234, 532, 432));

  Shadow->SetShadowVisible(false);
  EXPECT_FALSE(Shadow->isVisible());
  Shadow->SetShadowVisible(true);
  EXPECT_TRUE(Shadow->isVisible());

  Form.hide();
  EXPECT_FALSE(Shadow->isVisible());
}

TEST_F(ShadowFrameTest, ColourChangeRecoloursWithoutRedrawing)
{
  QWidget Form;
  Form.setGeometry(10, 10, 100, 80);
  TFormShadow Shadow;
  Shadow.AttachForm(&Form);
  Shadow.SetShadowVisible(true);
  Form.show();
  ASSERT_TRUE(Shadow.isVisible());
  // With the 16 pixel margin, column 15 lies just outside the form's left edge, so this pixel
  // belongs to the shadow itself.
  const QRgb Before = Shadow.Picture().pixel(15, 50);
  ASSERT_GT(qAlpha(Before), 0);
  Shadow.SetShadowColor(QColor(255, 0, 0));
  const QRgb After = Shadow.Picture().pixel(15, 50);
  EXPECT_EQ(qAlpha(After), qAlpha(Before));
  // Colours are premultiplied by alpha, so full red shows as the alpha value, not as 255.
  EXPECT_EQ(qRed(After), qAlpha(Before));
  EXPECT_EQ(Shadow.RebuildCount(), 1);

  // Detached, it hides and no longer follows.
  Shadow.AttachForm(nullptr);
  EXPECT_FALSE(Shadow.isVisible());
  Form.move(50, 50);
  EXPECT_FALSE(Shadow.isVisible());
}

} // namespace

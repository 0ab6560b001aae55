// The progress panel's controls as the run controller drives them.
#include "CutProgressPanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <memory>

namespace {

// Each test builds its own application and destroys it on return, as Qt allows only one
// QApplication at a time.
std::unique_ptr<QApplication> OffscreenApp()
{
  // Must come before the constructor, which picks the platform plugin; with "offscreen" the
  // widgets need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to the argument count and array for its whole life, so they are
  // static rather than locals that would end with this function.
  static int Argc = 1;
  static char Name[] = "app_tests";
  static char* Argv[] = {Name, nullptr};
  return std::make_unique<QApplication>(Argc, Argv);
}

TEST(CutProgressPanel, RunningAndCompleted)
{
  // Declared before Window so that it is destroyed after it: widgets must not outlive the
  // application.
  const auto App = OffscreenApp();
  QWidget Window;
  Window.resize(800, 600);
  // Window owns the panel as its parent and deletes it.
  auto* Panel = new TCutProgressPanel(&Window);
  Window.show();
  // Showing a parent also shows its children unless they were explicitly hidden, so this checks
  // that the panel stays hidden until ShowPanel.
  EXPECT_FALSE(Panel->isVisible());
  ASSERT_EQ(Window.findChild<TCutProgressPanel*>("PanelProcess"), Panel);
  for (const char* Name : {"ProgressBarTotal", "LabelNum", "LabelOutPutTitle", "LabelOutPut", "LabelSpeedTitle",
                           "LabelSpeed", "BtnTaskPause", "BtnTaskCancel"})
    EXPECT_NE(Panel->findChild<QWidget*>(Name), nullptr) << Name;

  int Pauses = 0, Cancels = 0;
  Panel->OnPauseClick = [&] { ++Pauses; };
  Panel->OnCancelClick = [&] { ++Cancels; };
  Panel->ShowPanel("Pause", "Cancel");
  EXPECT_TRUE(Panel->isVisible());
  // Centred in the 800 x 600 window with integer division: a panel 301 wide would start at (800 -
  // 301) / 2 = 249.
  EXPECT_EQ(Panel->pos(), QPoint((800 - Panel->width()) / 2, (600 - Panel->height()) / 2));
  EXPECT_EQ(Panel->ProgressBarTotal->value(), 0);
  EXPECT_EQ(Panel->BtnTaskPause->text(), "Pause");

  Panel->UpdateProgress(62, "3 of 4", "a-0001.mp4", "N/A");
  EXPECT_EQ(Panel->ProgressBarTotal->value(), 62);
  EXPECT_EQ(Panel->LabelNum->text(), "3 of 4");
  EXPECT_EQ(Panel->LabelOutPut->text(), "a-0001.mp4");
  EXPECT_EQ(Panel->LabelSpeed->text(), "N/A");
  Panel->BtnTaskPause->click();
  Panel->BtnTaskCancel->click();
  EXPECT_EQ(Pauses, 1);
  EXPECT_EQ(Cancels, 1);

  // The bar has to move from 62 to 100 with no further UpdateProgress.
  Panel->ShowCompletion("Task has been completed (2 Error)", "Open folder", "Ok");
  EXPECT_EQ(Panel->ProgressBarTotal->value(), 100);
  EXPECT_EQ(Panel->LabelOutPut->text(), "Task has been completed (2 Error)");
  EXPECT_EQ(Panel->LabelOutPut->pos(), QPoint(30, 72));
  EXPECT_FALSE(Panel->LabelSpeed->isVisible());
  EXPECT_EQ(Panel->BtnTaskPause->text(), "Open folder");
  EXPECT_EQ(Panel->BtnTaskCancel->text(), "Ok");

  // Shown again for the next run: the running layout comes back.
  Panel->ShowPanel("Pause", "Cancel");
  // ShowCompletion had moved this label to (30, 72) and left its sentence in it; both must be
  // undone.
  EXPECT_EQ(Panel->LabelOutPut->pos(), QPoint(97, 59));
  EXPECT_EQ(Panel->LabelOutPut->text(), "");
  EXPECT_TRUE(Panel->LabelSpeed->isVisible());
  Panel->HidePanel();
  EXPECT_FALSE(Panel->isVisible());
}

// While the output is read: the sentence in place of the output and the
// speed, Pause disabled beside the enabled Cancel.
TEST(CutProgressPanel, CheckingShowsItsTextAndADisabledPause)
{
  const auto App = OffscreenApp();
  QWidget Window;
  Window.resize(800, 600);
  auto* Panel = new TCutProgressPanel(&Window);
  Window.show();
  Panel->ShowPanel("Pause", "Cancel");
  // Fills the output label first, so the next checks prove that ShowChecking replaces its text.
  Panel->UpdateProgress(100, "", "joined.mp4", "N/A");
  Panel->ShowChecking("Checking the output for cut-off inputs...");
  EXPECT_EQ(Panel->LabelOutPut->text(), "Checking the output for cut-off inputs...");
  EXPECT_EQ(Panel->LabelOutPut->pos(), QPoint(30, 72));
  for (QLabel* L : {Panel->LabelOutPutTitle, Panel->LabelSpeedTitle, Panel->LabelSpeed})
    EXPECT_FALSE(L->isVisible()) << L->objectName().toStdString();
  EXPECT_TRUE(Panel->BtnTaskPause->isVisible());
  EXPECT_FALSE(Panel->BtnTaskPause->isEnabled());
  EXPECT_TRUE(Panel->BtnTaskCancel->isEnabled());
}

// QLabel's default format guesses rich text, so a file name containing markup such as <b> would be
// shown altered.
TEST(CutProgressPanel, NamesAreShownAsPlainText)
{
  const auto App = OffscreenApp();
  QWidget Window;
  auto* Panel = new TCutProgressPanel(&Window);
  const auto Labels = Panel->findChildren<QLabel*>();
  // Without any labels the loop below would pass having checked nothing.
  ASSERT_FALSE(Labels.empty());
  for (QLabel* L : Labels)
    EXPECT_EQ(L->textFormat(), Qt::PlainText) << L->objectName().toStdString();
}

} // namespace

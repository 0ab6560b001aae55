// The program's application object keeps exceptions inside event handlers.
#include "UnitMessage.h"

#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class TThrowingWidget : public QWidget {
protected:
  void mousePressEvent(QMouseEvent*) override { throw std::runtime_error("Cannot Pause while working."); }
};

TEST(GuardedApplication, AnExceptionLeavingAnEventHandlerBecomesTheErrorBox)
{
  // This test's process has no other application (each test runs alone).
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int Argc = 1;
  static char Name[] = "windows_tests";
  static char* Argv[] = {Name, nullptr};
  // Never destroyed, as in the other window tests.
  static TGuardedApplication* App = new TGuardedApplication(Argc, Argv);
  ASSERT_TRUE(App);
  std::vector<TMessageBoxCall> Calls;
  SetMessageBoxResponder([&](const TMessageBoxCall& Call) {
    Calls.push_back(Call);
    return TMsgResult::Ok;
  });
  TThrowingWidget W;
  QMouseEvent Press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  {
#if defined(__SANITIZE_ADDRESS__)
    // Qt's frames between notify and the handler have no clean-ups for an
    // exception: what they hold leaks when one crosses them. That is why the
    // handlers guard themselves and this is only the last net.
    __lsan::ScopedDisabler Unwinding;
#endif
    QApplication::sendEvent(&W, &Press);
  }
  // The program goes on: the next event is handled as usual.
  QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&W, &Release);
  SetMessageBoxResponder(nullptr);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Text, "Cannot Pause while working.");
  EXPECT_EQ(Calls[0].Caption, "Error");
  EXPECT_EQ(Calls[0].Icon, TMsgIcon::Error);
}

} // namespace

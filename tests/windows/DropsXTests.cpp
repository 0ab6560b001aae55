// Files dropped by another program on the work windows, under a window
// manager, with each window opened from the main window as the program opens
// it: Qt places the window where the X server has it, every time, so that
// drops land where they are aimed (the list takes them, the button strip
// does not), and the player area takes them whatever stands on it.
#include "XcbTestApp.h"
#include "ModalTestSupport.h"

#include "FFUTF8.h"
#include "MediaFixture.h"
#include "TempDir.h"
#include "UnitBitmapButton.h"
#include "UnitClipdeck.h"
#include "UnitMessage.h"
#include "UnitProgram.h"
#include "UnitRapidsplice.h"
#include "UnitRapidtrim.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QLabel>
#include <QScrollArea>

#include <functional>

namespace {

using namespace std::chrono_literals;

constexpr int Openings = 20;
// Where the main window stands, and with it every work window it opens.
// Qt's stale origin was the screen's corner: from there, the points aimed
// at below lie outside the window or on another part of it.
const QPoint MainPlace(330, 200);

// Runs Qt's and the engine's events until Done holds; false at a hang.
bool PumpUntil(const std::function<bool()>& Done)
{
  return WaitUntil(Done, int(HangLimit(60s).count()));
}

std::string Where(QPoint P)
{
  return std::to_string(P.x()) + "," + std::to_string(P.y());
}

// Where Qt has the window's origin on the screen, against the X server.
std::string OriginMismatch(QWidget& W)
{
  const QPoint Qt = W.mapToGlobal(QPoint(0, 0)), Server = ServerOriginOf(W);
  if (Qt == Server)
    return "";
  return "Qt has the window at " + Where(Qt) + ", the X server at " + Where(Server);
}

// The result of one opening: what went wrong, or "".
using TCheck = std::function<std::string(QWidget& Window)>;

class DropsXTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!XcbTestApp())
      GTEST_SKIP() << "Xvfb cannot run here";
    // openbox is part of the set-up, and the stale place came from a window
    // manager's framing: without one the test fails.
    Manager = std::make_unique<TTestWindowManager>();
    ASSERT_TRUE(Manager->Running()) << "no window manager (openbox) serves the test's X server";
    PreparePlayerOnX();
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = GetProgramFolder();
    AppSettings().ConfigFolder = AppSettings().StateFolder = Config.Path().string() + "/";
    AppSettings().LanguageName = "English";
    // A drop while a file is open asks before replacing it: no.
    SetMessageBoxResponder([this](const TMessageBoxCall& Call) {
      (Call.Buttons == TMsgButtons::YesNo ? Questions : Boxes).push_back(Call.Text);
      return Call.Buttons == TMsgButtons::YesNo ? TMsgResult::No : TMsgResult::Ok;
    });
    for (const char* Name : {"first", "second"}) {
      TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
      R.Name = Name;
      R.Seconds = 1.0;
      Clips.push_back(Fixtures.Write(R).string());
    }
    Host = std::make_unique<TEngineHost>();
  }
  void TearDown() override
  {
    Host.reset();
    SetMessageBoxResponder(nullptr);
    AppSettings() = TAppSettings{};
  }

  // Opens the work window of type T Openings times with a click on the main
  // window's Button (the program's way: RunWorkWindow), runs Check in each
  // once the window manager has placed the window and Qt has caught up with
  // the X server, and closes it again. Stops at the first opening that
  // fails.
  template <class T>
  void EachOpening(TBitmapButton* TFrmClipdeck::*Button, const TCheck& Check)
  {
    TFrmClipdeck Main;
    Main.move(MainPlace);
    Main.show();
    for (int I = 1; I <= Openings; ++I) {
      // The user clicks once the main window shows again.
      ASSERT_TRUE(Placed(Main)) << "the main window did not show again";
      std::string Failure = "the window did not open";
      WhenModal<T>([&](T& W) {
        Failure = Placed(W) ? OriginMismatch(W) : "the window manager did not place the window";
        if (Failure.empty())
          Failure = Check(W);
        PumpUntil([&] { return !W.Busy(); });
        W.close();
      });
      QTest::mouseClick(Main.*Button, Qt::LeftButton);
      ASSERT_EQ(Failure, "") << "opening " << I << " of " << Openings;
      ASSERT_TRUE(Boxes.empty()) << "opening " << I << ": " << Boxes.front();
    }
  }

  // The window shows at the main window's place, the window manager has it
  // and Qt has handled everything the X server told it so far.
  bool Placed(QWidget& W)
  {
    return PumpUntil([&] {
             return W.windowHandle() && W.windowHandle()->isExposed() && ManagedByWindowManager(W) &&
                    ServerOriginOf(W) == MainPlace;
           }) &&
           CatchUpWithXServer(W);
  }

  std::unique_ptr<TTestWindowManager> Manager;
  std::unique_ptr<TEngineHost> Host;
  TTempDir Config;
  TFixtureFolder Fixtures;
  std::vector<std::string> Clips;
  std::vector<std::string> Boxes;
  std::vector<std::string> Questions;
};

// Drops File at the point At of Part, on the screen as the X server has
// the window; "" when the drop came out as Want.
std::string DropOn(QWidget& W, QWidget* Part, QPoint At, const std::string& File, TDropOutcome Want,
                   const char* What)
{
  const QPoint Global = ServerOriginOf(W) + Part->mapTo(&W, At);
  std::string Said;
  const TDropOutcome Got = DropFromAnotherProgram(Global, {File}, &Said);
  if (Got == Want)
    return "";
  return std::string("the drop on ") + What + " at " + Where(Global) + ": " + Said;
}

QPoint Middle(QWidget* Part)
{
  return Part->rect().center();
}

// Near the list's bottom-left corner: far from the list's top, where a drop
// aimed at it but taken at the screen's coordinates would land outside the
// window.
QPoint LowInList(QScrollArea* List)
{
  return {20, List->height() - 20};
}

TEST_F(DropsXTest, TheJoinerTakesDropsWhereTheyAreAimed)
{
  TWatchdog Guard(840s, "joiner openings with drops");
  EachOpening<TFrmRapidsplice>(&TFrmClipdeck::BtnJoin, [&](QWidget& Window) -> std::string {
    auto& W = static_cast<TFrmRapidsplice&>(Window);
    // The button strip takes no drop.
    const QPoint OnStrip(W.PanelLeftTop->width() - 60, W.PanelLeftTop->height() / 2);
    if (std::string Wrong = DropOn(W, W.PanelLeftTop, OnStrip, Clips[0], TDropOutcome::Refused, "the button strip");
        !Wrong.empty())
      return Wrong;
    // The player area without a file, where the hint stands in its middle,
    // then the list: each adds its file.
    if (!W.PanelSM->isVisible())
      return "the player's hint does not show";
    const struct {
      QWidget* Part;
      QPoint At;
      const char* What;
    } Drops[] = {{W.PanelCapture, Middle(W.PanelCapture), "the player area"},
                 {W.ScrollBoxList, LowInList(W.ScrollBoxList), "the list"}};
    for (size_t I = 0; I < std::size(Drops); ++I) {
      if (std::string Wrong = DropOn(W, Drops[I].Part, Drops[I].At, Clips[I], TDropOutcome::Accepted, Drops[I].What);
          !Wrong.empty())
        return Wrong;
      if (!PumpUntil([&] { return W.Rows().size() == I + 1 && !W.Busy(); }))
        return std::string("the file dropped on ") + Drops[I].What + " was not added";
    }
    if (W.Rows()[0].FileName != Clips[0] || W.Rows()[1].FileName != Clips[1])
      return "the list holds other files";
    return "";
  });
}

TEST_F(DropsXTest, TheCutterTakesDropsWhereTheyAreAimed)
{
  TWatchdog Guard(840s, "cutter openings with drops");
  int Opening = 0;
  EachOpening<TFrmRapidtrim>(&TFrmClipdeck::BtnCut, [&](QWidget& Window) -> std::string {
    auto& W = static_cast<TFrmRapidtrim&>(Window);
    auto* Strip = W.findChild<QWidget*>("PanelLeftTop");
    if (std::string Wrong = DropOn(W, Strip, QPoint(Strip->width() / 2, Strip->height() / 2), Clips[0],
                                   TDropOutcome::Refused, "the button strip");
        !Wrong.empty())
      return Wrong;
    // The first drop comes without a file: the picture box stands black in
    // the player area under the step hints, and the file opens, paused on
    // its first picture, which the box shows in place of the player's
    // screen. The second drop comes then and asks before it replaces the
    // file (no). Every other opening starts with the list.
    const bool ListFirst = ++Opening % 2 == 0;
    for (int Step = 0; Step < 2; ++Step) {
      const bool OnList = (Step == 0) == ListFirst;
      const std::string& File = Clips[Step];
      if (!W.ImagePlayer->isVisible())
        return "the picture box does not stand in the player area";
      const std::string Wrong = OnList ? DropOn(W, W.ScrollBoxList, LowInList(W.ScrollBoxList), File,
                                                TDropOutcome::Accepted, "the list")
                                       : DropOn(W, W.PanelCapture, Middle(W.PanelCapture), File,
                                                TDropOutcome::Accepted, "the player area");
      if (!Wrong.empty())
        return Wrong;
      const std::string Part = OnList ? "list" : "player area";
      if (Step == 0 && !PumpUntil([&] {
            return W.DEZudura->FileName() == File && W.FileDuration > 0 && !W.PreviewPicture().isNull() &&
                   W.ImagePlayer->isVisible() && !W.Busy();
          }))
        return "the file dropped on the " + Part + " did not open";
      if (Step == 1) {
        if (!PumpUntil([&] { return !Questions.empty(); }))
          return "the file dropped on the " + Part + " was not taken";
        if (Questions.front().find(File) == std::string::npos)
          return "the question names another file: " + Questions.front();
        Questions.clear();
        if (W.DEZudura->FileName() != Clips[0])
          return "the open file went although the user said no";
      }
    }
    return "";
  });
}

} // namespace

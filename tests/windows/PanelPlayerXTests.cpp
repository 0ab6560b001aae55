// The player drawing into a window's player panel on a real X server.
#include "XcbTestApp.h"

#include "FFLoad.h"
#include "FFPlay.h"
#include "GraphicsPin.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "UnitPanelPlayer.h"
#include "UnitProgram.h"
#include "UnitSkinForm.h"
#include "Watchdog.h"

#include <dlfcn.h>
#include <memory>

namespace {

// The frame number that the panel shows on the screen, or a negative value.
int FrameOnScreen(TPanelPlayer& Panel, const std::string& ShotName)
{
  QApplication::processEvents();
  const QPoint At = Panel.mapToGlobal(QPoint(0, 0));
  QImage Shot = Panel.screen()->grabWindow(0, At.x(), At.y(), Panel.width(), Panel.height()).toImage();
  std::filesystem::create_directories("screens");
  Shot.save(QString::fromStdString("screens/" + ShotName + ".png"));
  Shot = Shot.convertToFormat(QImage::Format_Grayscale8);
  return ReadFramePattern(Shot.constBits(), int(Shot.bytesPerLine()), Shot.width(), Shot.height());
}

TEST(PanelPlayerX, ThePlayerDrawsIntoThePanelAndLetsGoWhenTheWindowGoes)
{
  if (!XcbTestApp())
    GTEST_SKIP() << "Xvfb cannot run here";
  TWatchdog Guard(std::chrono::seconds(240), "player in a panel on X");
  // The software renderer: the GL stack is not what this is about.
  setenv("SDL_RENDER_DRIVER", "software", 1);
  KeepGraphicsLibrariesLoaded();
  LoadTestLibraries(PlayerLibs);
  // The engine host unloads the media libraries at its end, as the program
  // does at exit; what SDL keeps in its globals (its hints) would then look
  // leaked. They stay mapped in this process.
  for (int Id = 0; Id < LibraryCount; ++Id)
    if (PlayerLibs & (1u << Id))
      dlopen(TFFLoader::LibraryFileName(TLibraryId(Id)).c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  TFixtureFolder Fixtures;
  TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  Recipe.Seconds = 4;
  const auto File = Fixtures.Write(Recipe);

  TEngineHost Host;
  auto Player = std::make_unique<TDEZudura>();
  Player->SetAudioDriver("dummy");
  Player->SetVideoDriver("x11");
  auto Form = std::make_unique<TSkinForm>("FrmRapidtrim", 932, 535, true);
  auto* Panel = new TPanelPlayer(Form.get());
  Panel->setGeometry(20, 50, 640, 360);
  Form->move(10, 10);
  Form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get(), 30000));
  Panel->AttachPlayer(Player.get());
  ASSERT_TRUE(Player->Open(File.string(), Panel->WindowId())) << Player->LastError();
  EXPECT_EQ(Player->ScreenHandle(), Panel->WindowId());
  // The first SDL window and renderer take their time on a busy machine.
  auto HasRenderer = [&] {
    bool Has = false;
    Player->WithRenderer([&](SDL_Renderer* R) { Has = R != nullptr; });
    return Has;
  };
  ASSERT_TRUE(WaitWithPumping(HasRenderer, 60000)) << "no renderer on the panel";
  // Playing pictures reach the panel; then it holds one, paused.
  EXPECT_TRUE(WaitWithPumping([&] { return FrameOnScreen(*Panel, "PanelPlayerPlaying") >= 0; }, 60000));
  Player->Pause();
  int Shown = -1;
  WaitWithPumping([&] { return (Shown = FrameOnScreen(*Panel, "PanelPlayer")) >= 0; }, 60000);
  EXPECT_GE(Shown, 0) << "the panel shows no picture of the file";
  EXPECT_LT(Shown, Recipe.FrameCount());

  // A bigger panel: the player follows and draws the whole of it (a 4:3
  // picture in 16:9 leaves black bars, never the window's colour).
  Panel->setGeometry(20, 50, 800, 450);
  auto CornerPainted = [&] {
    QApplication::processEvents();
    const QPoint At = Panel->mapToGlobal(QPoint(Panel->width() - 3, Panel->height() - 3));
    const QRgb P = Panel->screen()->grabWindow(0, At.x(), At.y(), 1, 1).toImage().pixel(0, 0);
    return qRed(P) < 20 && qGreen(P) < 20 && qBlue(P) < 20;
  };
  EXPECT_TRUE(WaitWithPumping(CornerPainted, 60000)) << "the player did not draw the panel's new area";
  EXPECT_EQ(FrameOnScreen(*Panel, "PanelPlayerResized"), Shown);

  // The window goes while the player still plays into it.
  Form.reset();
  EXPECT_EQ(Player->ScreenHandle(), 0u);
  Player->Stop(true);
  Player.reset();
}

} // namespace

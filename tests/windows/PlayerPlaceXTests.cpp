// The work windows' picture on a real X server under a window manager: the
// player's native window stands where the paused picture stood, before Play,
// while playing and after Pause, with nothing of the window's colour inside
// the black frame; and the title bar's accent line runs across every window.
#include "XcbTestApp.h"
#include "ModalTestSupport.h"

#include "FFPlay.h"
#include "FFUTF8.h"
#include "SDLVideoApi.h"
#include "MediaFixture.h"
#include "TempDir.h"
#include "UnitBitmapButton.h"
#include "UnitClipdeck.h"
#include "UnitMessage.h"
#include "UnitPanelPlayer.h"
#include "UnitProgram.h"
#include "UnitRapidsplice.h"
#include "UnitRapidtrim.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QLabel>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

bool PumpUntil(const std::function<bool()>& Done)
{
  return WaitUntil(Done, int(HangLimit(60s).count()));
}

std::string Text(const QRect& R)
{
  return std::to_string(R.width()) + "x" + std::to_string(R.height()) + "+" + std::to_string(R.x()) + "+" +
         std::to_string(R.y());
}

// Part's place on the screen as the X server has its window.
QRect ServerPlaceOf(QWidget& Window, QWidget& Part)
{
  return QRect(ServerOriginOf(Window) + Part.mapTo(&Window, QPoint(0, 0)), Part.size());
}

// The screen's picture of Area (in Window's coordinates), saved under Name.
QImage ShotOf(QWidget& Window, const QRect& Area, const std::string& Name)
{
  const QImage Shot = GrabScreenOf(Window, Name);
  return Shot.copy(Area);
}

// Pixels of the window's own colour inside the frame's area.
int WindowGreyIn(const QImage& Area)
{
  int Grey = 0;
  for (int Y = 0; Y < Area.height(); ++Y)
    for (int X = 0; X < Area.width(); ++X)
      Grey += Area.pixel(X, Y) == qRgb(64, 74, 87);
  return Grey;
}

int FrameIn(const QImage& Area)
{
  const QImage G = Area.convertToFormat(QImage::Format_Grayscale8);
  return ReadFramePattern(G.constBits(), int(G.bytesPerLine()), G.width(), G.height());
}

class PlayerPlaceXTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!XcbTestApp())
      GTEST_SKIP() << "Xvfb cannot run here";
    Manager = std::make_unique<TTestWindowManager>();
    ASSERT_TRUE(Manager->Running()) << "no window manager (openbox) serves the test's X server";
    PreparePlayerOnX();
    AppSettings() = TAppSettings{};
    AppSettings().AppFolder = GetProgramFolder();
    AppSettings().ConfigFolder = AppSettings().StateFolder = Config.Path().string() + "/";
    AppSettings().LanguageName = "English";
    SetMessageBoxResponder([this](const TMessageBoxCall& Call) {
      Boxes.push_back(Call.Text);
      return TMsgResult::Ok;
    });
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
    R.Name = "clip";
    R.Seconds = 8.0;
    Clip = Fixtures.Write(R).string();
    Host = std::make_unique<TEngineHost>();
  }
  void TearDown() override
  {
    Host.reset();
    SetMessageBoxResponder(nullptr);
    AppSettings() = TAppSettings{};
  }

  // W shows where the window manager put it, and Qt has caught up.
  void ShowPlaced(QWidget& W)
  {
    W.move(40, 30);
    W.show();
    ASSERT_TRUE(PumpUntil([&] { return W.windowHandle() && W.windowHandle()->isExposed() && ManagedByWindowManager(W); }))
        << "the window manager did not place the window";
    ASSERT_TRUE(CatchUpWithXServer(W));
  }

  // The player's window stands at Place on the server and shows a picture
  // of the clip there; the frame holds nothing of the window's colour. The
  // player has drawn at the panel's size by then, and a picture after
  // that has reached the screen.
  void ExpectPictureAt(QWidget& W, TCustomPlayer& Player, TPanelPlayer& Panel, QWidget& Frame, const QRect& Place,
                       const std::string& Name)
  {
    const QRect FrameArea(Frame.mapTo(&W, QPoint(0, 0)), Frame.size());
    const QRect PictureArea(Panel.mapTo(&W, QPoint(0, 0)), Panel.size());
    auto DrawsAtPanelSize = [&] {
      QSize Drawn;
      Player.WithRenderer([&](SDL_Renderer* R) {
        int Width = 0, Height = 0;
        if (R && sdl::SDL_GetRendererOutputSize(R, &Width, &Height) == 0)
          Drawn = QSize(Width, Height);
      });
      return Drawn == Panel.size();
    };
    EXPECT_TRUE(PumpUntil(DrawsAtPanelSize)) << "the player does not draw at the panel's size";
    const int First = FrameIn(ShotOf(W, PictureArea, Name));
    int Shown = -1;
    EXPECT_TRUE(PumpUntil([&] {
      Shown = FrameIn(ShotOf(W, PictureArea, Name));
      return Shown >= 0 && (Shown != First || Player.IsPaused());
    })) << "no picture of the clip in the player's area";
    ASSERT_TRUE(CatchUpWithXServer(W));
    EXPECT_EQ(Text(ServerRectOf(Panel)), Text(Place)) << "the player's window on the X server";
    EXPECT_EQ(WindowGreyIn(ShotOf(W, FrameArea, Name)), 0) << "the window's grey shows inside the frame";
  }

  std::unique_ptr<TTestWindowManager> Manager;
  std::unique_ptr<TEngineHost> Host;
  TTempDir Config;
  TFixtureFolder Fixtures;
  std::string Clip;
  std::vector<std::string> Boxes;
};

TEST_F(PlayerPlaceXTest, TheCuttersPictureStandsStillWhenPlayStarts)
{
  TWatchdog Guard(300s, "cutter picture place");
  TFrmRapidtrim W;
  ShowPlaced(W);
  W.OpenVideo(Clip);
  ASSERT_TRUE(PumpUntil([&] { return !W.Items.empty() && W.FileDuration > 0 && !W.PreviewPicture().isNull(); }))
      << "the file did not open";
  ASSERT_TRUE(W.PanelPlayer->isHidden());
  const QRect Still = ServerPlaceOf(W, *W.ImagePlayer);
  // The player has taken its window, as it has by the time a user presses
  // Play.
  auto HasRenderer = [&] {
    bool Has = false;
    W.DEZudura->WithRenderer([&](SDL_Renderer* R) { Has = R != nullptr; });
    return Has;
  };
  ASSERT_TRUE(PumpUntil(HasRenderer)) << "the player made no renderer";
  // The window the player has taken stands where the picture does, before
  // it shows: the player keeps a window where it found it.
  EXPECT_EQ(Text(ServerRectOf(*W.PanelPlayer)), Text(Still)) << "the player's window on the X server before Play";
  const QRect FrameArea(W.PanelCapture->mapTo(&W, QPoint(0, 0)), W.PanelCapture->size());
  EXPECT_EQ(WindowGreyIn(ShotOf(W, FrameArea, "CutterBeforePlay")), 0);
  // Each Play, the first on a freshly opened window included.
  for (int Round = 1; Round <= 2; ++Round) {
    SCOPED_TRACE("play " + std::to_string(Round));
    QTest::mouseClick(W.BtnPlay, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return W.PanelPlayer->isVisible() && !W.DEZudura->IsPaused(); }))
        << "the player did not start";
    ExpectPictureAt(W, *W.DEZudura, *W.PanelPlayer, *W.PanelCapture, Still, "CutterPlaying");
    QTest::mouseClick(W.BtnPause, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return W.DEZudura->IsPaused(); })) << "the player did not pause";
    ExpectPictureAt(W, *W.DEZudura, *W.PanelPlayer, *W.PanelCapture, Still, "CutterPaused");
  }
  EXPECT_TRUE(Boxes.empty());
  W.close();
}

TEST_F(PlayerPlaceXTest, TheJoinersPictureStandsStillWhenPlayStarts)
{
  TWatchdog Guard(300s, "joiner picture place");
  TFrmRapidsplice W;
  ShowPlaced(W);
  W.AddJoinFiles({Clip});
  ASSERT_EQ(W.Rows().size(), 1u);
  // The picture's place inside the black frame, as the window lays it out.
  const QRect Still(ServerOriginOf(W) + W.PanelCapture->mapTo(&W, QPoint(2, 2)), W.PanelCapture->size() - QSize(4, 4));
  EXPECT_EQ(Text(QRect(W.PanelPlayer->pos(), W.PanelPlayer->size())), Text(QRect(2, 2, Still.width(), Still.height())));
  for (int Round = 1; Round <= 2; ++Round) {
    SCOPED_TRACE("play " + std::to_string(Round));
    if (Round == 1)
      W.PreviewRow(0);
    else
      QTest::mouseClick(W.BtnPlay, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !W.Player().FileName().empty() && !W.Player().IsPaused(); }))
        << "the player did not start";
    ExpectPictureAt(W, W.Player(), *W.PanelPlayer, *W.PanelCapture, Still, "JoinerPlaying");
    QTest::mouseClick(W.BtnPause, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return W.Player().IsPaused(); })) << "the player did not pause";
    ExpectPictureAt(W, W.Player(), *W.PanelPlayer, *W.PanelCapture, Still, "JoinerPaused");
  }
  EXPECT_TRUE(Boxes.empty());
  W.close();
}

// The accent line under the title: two rows of the accent colour from the
// frame's left edge to its right, over the main window and the two work
// windows alike.
TEST_F(PlayerPlaceXTest, TheAccentLineRunsAcrossEveryWindow)
{
  TWatchdog Guard(120s, "accent line");
  // The skin's middle is stretched smoothly: a level off is the same colour.
  auto IsAccent = [](QRgb P) {
    return std::abs(qRed(P) - 50) <= 3 && std::abs(qGreen(P) - 153) <= 3 && std::abs(qBlue(P) - 204) <= 3;
  };
  auto Whole = [&](QWidget& W, const std::string& Name) {
    ShowPlaced(W);
    const QImage Shot = GrabScreenOf(W, Name);
    int Rows = 0, Widest = 0;
    for (int Y = 0; Y < 48 && Y < Shot.height(); ++Y) {
      int Run = 0;
      for (int X = 1; X < Shot.width() - 1; ++X)
        Run += IsAccent(Shot.pixel(X, Y));
      Widest = std::max(Widest, Run);
      Rows += Run == Shot.width() - 2;
    }
    EXPECT_EQ(Rows, 2) << Name << ": the widest accent row has " << Widest << " of " << Shot.width() - 2 << " pixels";
  };
  {
    TFrmClipdeck Main;
    Whole(Main, "AccentMain");
    Main.close();
  }
  {
    TFrmRapidtrim Cutter;
    Whole(Cutter, "AccentCutter");
    Cutter.close();
  }
  {
    TFrmRapidsplice Joiner;
    Whole(Joiner, "AccentJoiner");
    Joiner.close();
  }
}

} // namespace

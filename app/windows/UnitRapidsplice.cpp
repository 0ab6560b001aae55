/*
 * Lists video files as rows, previews one of them in the player DEZudura and hands the list to
 * FRunner to be joined. FRows holds the data and FControls the widgets of the same rows; a row's
 * index is its place in both, so adding, moving and removing must keep the two in step. FRunner
 * calls back into the window for its panel, boxes and enabled state, while the player reports
 * through callbacks that do nothing once FClosed is set. Many steps let Qt events run in the
 * middle, so the handlers test Busy() and FClosed on entry and often again after a wait or a
 * question. Closing is refused while work goes on; otherwise it cuts the callbacks, then stops the
 * engine and the player.
 */
#include "UnitRapidsplice.h"

#include "CutProgressPanel.h"
#include "FFLog.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "JoinPictures.h"
#include "JoinPreview.h"
#include "MyUtils.h"
#include "UnitBitmapButton.h"
#include "UnitCutOption.h"
#include "UnitDrag.h"
#include "UnitLanguage.h"
#include "UnitMessage.h"
#include "UnitOutputName.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidspliceQuery.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitWorkHost.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QUrl>

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <numeric>

namespace {

// Qt reads the std::string as UTF-8; toStdString(), used on the names from the file dialog, is the
// way back.
QString Q(const std::string& S) { return QString::fromStdString(S); }

const QColor RowColor(64, 74, 87);
const QColor SelectedRowColor(51, 59, 70);
const QColor MarkColor(181, 181, 181);

bool FolderExists(const std::string& Path) { return !Path.empty() && DirectoryExists(Path); }

// palette() gives a copy, so the change takes effect only with the setPalette() at the end.
void SetColor(QWidget* W, QPalette::ColorRole Role, const QColor& C)
{
  QPalette P = W->palette();
  P.setColor(Role, C);
  W->setPalette(P);
}

// The hot picture has the normal one's name with an H behind it: "BtnOpen80" goes with
// "BtnOpen80H". A picture that cannot be loaded costs a warning in the log, not the window, as
// this runs while the window is being made.
void SetSkinPicture(TBitmapButton* B, const std::string& Normal)
{
  try {
    B->SetPictures(Normal, Normal + "H");
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llWarning, "Skin: %s", E.what());
  }
}

// The glyphs of the buttons that have no skin picture: the rows' 15x15
// cross, play triangle and pause bars, and the 30x30 move arrows. The hot
// picture is drawn in orange.
enum class TGlyph { Remove, Play, Pause, Up, Down };
// Draws on a transparent picture, so the colour of the row or panel behind shows through. The
// coordinates below are pixels of the fixed 30 or 15 pixel square and do not scale with Size. Play
// and Pause drop the pen, since its 2 pixel outline would fatten shapes this small.
QImage Glyph(TGlyph G, bool Hot)
{
  const int Size = G == TGlyph::Up || G == TGlyph::Down ? 30 : 15;
  QImage P(Size, Size, QImage::Format_ARGB32_Premultiplied);
  P.fill(Qt::transparent);
  QPainter Painter(&P);
  Painter.setRenderHint(QPainter::Antialiasing);
  const QColor C = Hot ? QColor(255, 128, 0) : QColor(Qt::white);
  Painter.setPen(QPen(C, 2));
  Painter.setBrush(C);
  switch (G) {
  case TGlyph::Up: {
    const QPoint Tri[3] = {{15, 8}, {24, 21}, {6, 21}};
    Painter.drawPolygon(Tri, 3);
    break;
  }
  case TGlyph::Down: {
    const QPoint Tri[3] = {{6, 9}, {24, 9}, {15, 22}};
    Painter.drawPolygon(Tri, 3);
    break;
  }
  case TGlyph::Remove:
    Painter.drawLine(3, 3, 12, 12);
    Painter.drawLine(12, 3, 3, 12);
    break;
  case TGlyph::Play: {
    const QPoint Tri[3] = {{4, 2}, {13, 7}, {4, 12}};
    Painter.setPen(Qt::NoPen);
    Painter.drawPolygon(Tri, 3);
    break;
  }
  case TGlyph::Pause:
    Painter.setPen(Qt::NoPen);
    Painter.drawRect(3, 2, 3, 11);
    Painter.drawRect(9, 2, 3, 11);
    break;
  }
  return P;
}

void SetGlyph(TBitmapButton* B, TGlyph G) { B->SetPictureImages(Glyph(G, false), Glyph(G, true)); }

// The button belongs to Parent through Qt, so nobody deletes it by hand. Name is handed to the
// button as its identity; the MakePanel and MakeLabel helpers set theirs as the Qt object name.
TBitmapButton* MakeButton(QWidget* Parent, const char* Name, const QString& Hint, const QRect& R)
{
  auto* B = new TBitmapButton(Parent, Name);
  B->setToolTip(Hint);
  B->setGeometry(R);
  return B;
}

QFrame* MakePanel(QWidget* Parent, const char* Name, const QRect& R)
{
  auto* F = new QFrame(Parent);
  F->setObjectName(Name);
  F->setGeometry(R);
  return F;
}

QLabel* MakeLabel(QWidget* Parent, const char* Name, const QString& Text, const QRect& R)
{
  auto* L = new QLabel(Text, Parent);
  L->setObjectName(Name);
  L->setGeometry(R);
  return L;
}

// Nothing paints the player's native window while no file plays: the X
// server fills what a closed window uncovers with black instead of leaving
// that window's picture there.
void ClearToBlackOnExpose(QWidget* Native)
{
  // The interface is null when Qt does not run on X11, which leaves C null and makes the whole
  // call do nothing.
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* C = X11 ? X11->connection() : nullptr;
  if (!C)
    return;
  const xcb_screen_t* Screen = xcb_setup_roots_iterator(xcb_get_setup(C)).data;
  const uint32_t Black = Screen ? Screen->black_pixel : 0;
  // winId() creates the native window if the widget has none yet, so the attribute has a window to
  // go to.
  const auto Window = xcb_window_t(Native->winId());
  xcb_change_window_attributes(C, Window, XCB_CW_BACK_PIXEL, &Black);
  // Width and height 0 mean the rest of the window from the given corner, here all of it, so the
  // new background shows at once and not only at the next expose.
  xcb_clear_area(C, 0, Window, 0, 0, 0, 0);
  // xcb only buffers requests; without the flush they could wait until something else is sent.
  xcb_flush(C);
}

// A copy of the texts, taken once while the members are being built and given to FRunner.
// ShowProgressPanel and the other panel methods read AppSettings() afresh at each call instead.
TJoinTexts JoinTextsFromSettings()
{
  const TAppSettings& S = AppSettings();
  TJoinTexts T;
  T.Process = S.MS_Process;
  T.InfoComplet = S.MS_InfoComplet;
  T.Error = S.MS_Error;
  T.BtnPause = S.MS_BtnPause;
  T.BtnResume = S.MS_BtnResume;
  T.NeedMore = S.MS_NeedMore;
  T.CheckCancelled = S.MS_CheckCancelled;
  return T;
}

} // namespace

// The list panel: paints the empty slots under the rows and offers the
// popup menu on its empty part.
class TJoinListPanel : public QWidget {
public:
  explicit TJoinListPanel(QWidget* Parent) : QWidget(Parent)
  {
    setObjectName("PanelList");
    setAutoFillBackground(true);
    SetColor(this, QPalette::Window, RowColor);
  }
  // Gets the global position of a right click on the empty part; may be left empty, as the handler
  // tests it. The rows lie above this panel and their mouse presses are taken by the window's
  // event filter.
  std::function<void(QPoint)> OnRightClick;

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter P(this);
    QPen Pen(MarkColor);
    Pen.setStyle(Qt::DotLine);
    P.setPen(Pen);
    P.setBrush(Qt::NoBrush);
    QFont F("Tahoma");
    F.setPointSize(8);
    P.setFont(F);
    // Each slot imitates a row: a square for the thumbnail, "N/A" in its corner and a dotted line
    // below. With Y = 100 the square runs from (12, 100) to (80, 168) and the line lies at 177.
    // Slots are drawn over the panel's whole height; real rows simply cover theirs.
    for (int Y : JoinPlaceholderTops(height())) {
      P.drawLine(6, Y + 77, width(), Y + 77);
      P.drawRect(QRect(QPoint(12, Y), QPoint(80, Y + 68)));
      // drawText takes the baseline, so the ascent is added to put the top of the text 5 pixels
      // under the top of the square.
      P.drawText(QPoint(17, Y + 5 + P.fontMetrics().ascent()), "N/A");
    }
  }
  void mousePressEvent(QMouseEvent* Event) override
  {
    if (Event->button() == Qt::RightButton && OnRightClick)
      OnRightClick(Event->globalPosition().toPoint());
    QWidget::mousePressEvent(Event);
  }
};

// ---------------------------------------------------------------------------

TFrmRapidsplice::TFrmRapidsplice(QWidget* Parent)
    : TSkinForm("FrmRapidsplice", 932, 535, true, Parent),
      FRunner(RIZoraruvDo, VUZirezeDo, *this, JoinTextsFromSettings())
{
  setWindowTitle("Joiner");

  // Has to come first: the language, the skin and the player callbacks all work on the widgets
  // made here.
  BuildControls();
  // Creation in its order: the open path, the language, the skin.
  const TAppSettings& S = AppSettings();
  // Kept in FOpenPath while the window lives: each accepted file dialog changes it and closeEvent
  // writes it back under the same "JOIN" key.
  FOpenPath = LoadOpenPath(S, "JOIN");
  // The joiner's own title unless the language file translates it.
  LabelTitle->setText(S.LanguageName == "Chinese" ? QString::fromUtf8("\u89c6\u9891\u5408\u5e76")
                                                  : "Trimweld Joiner");
  ApplyJoinerLanguage();
  SkinJoiner();
  MaskFPUExceptions();
  PlaceOpenButton();
  if (S.Log) {
    // A log that cannot be emptied is left as it is.
    if (std::FILE* F = std::fopen((S.StateFolder + "Join.log").c_str(), "w"))
      std::fclose(F);
  }
  try {
    FFLogger1 = std::make_unique<TFFLogger>();
    FFLogger1->SetLogFile(S.StateFolder + "Join.log");
    FFLogger1->SetLogToFile(true);
    FFLogger1->SetActive(S.Log);
    FFLogger1->SetLogLevel(AVLevelToLogLevel(S.LogType));
  } catch (const std::exception& E) {
    // The process has its logger already (another work window).
    LogWorker().LogFmt(nullptr, llWarning, "Joiner log: %s", E.what());
  }

  FLoader.LibrariesLoaded = [this] { return RIZoraruvDo.LibrariesLoaded(); };
  // PreviewRow gives the player the same LibAV folder. AppFolder has to end with its separator, as
  // the name is simply appended.
  FLoader.LoadLibraries = [this] { return RIZoraruvDo.LoadLibraries(AppSettings().AppFolder + "LibAV"); };
  FLoader.RegisterJoinFormat = [] { RegisterFFJoinFormat(); };

  // The drivers the environment asks for (the tests' dummy ones among them).
  if (const char* Audio = std::getenv("SDL_AUDIODRIVER"))
    DEZudura.SetAudioDriver(Audio);
  if (const char* Video = std::getenv("SDL_VIDEODRIVER"))
    DEZudura.SetVideoDriver(Video);
  // The player's four events. Each handler returns at once when FClosed is set, and closeEvent and
  // the destructor clear callbacks before they stop the player.
  DEZudura.OnFileOpen = [this](TObject*, int64_t ADuration, int, int, int&, int&) { DEZuduraFileOpen(ADuration); };
  DEZudura.SetOnOpenFailed([this](TObject*) { DEZuduraOpenFailed(); });
  DEZudura.SetOnPosition2([this](TObject*, int64_t APTS, int64_t APos) { DEZuduraPosition2(APTS, APos); });
  DEZudura.SetOnState([this](TObject*, TPlayState S) { DEZuduraState(S); });
}

TFrmRapidsplice::~TFrmRapidsplice()
{
  // The panel outlives the player (a child widget goes after the members).
  PanelPlayer->DetachPlayer();
  // The engine's events never reach a window that is going.
  RIZoraruvDo.OnProgress = nullptr;
  // closeEvent has done much of this for a window that was closed. It is repeated for one
  // destroyed without a close, so every step here must bear being done twice.
  RIZoraruvDo.OnTerminate = nullptr;
  // Nothing may leave a destructor: an exception that got out here would end the program.
  try {
    RIZoraruvDo.Stop(true);
  } catch (const std::exception&) {
  }
  DEZudura.OnFileOpen = nullptr;
  DEZudura.SetOnOpenFailed(nullptr);
  DEZudura.SetOnPosition2(nullptr);
  DEZudura.SetOnState(nullptr);
  DEZudura.Stop(true);
  // The list file is known only if a join made one; an empty path means there is nothing to
  // delete.
  if (!FRunner.ConcatListPath().empty())
    ::unlink(FRunner.ConcatListPath().c_str());
}

// Makes all widgets at fixed places, then the menu and timers, then the connections. Later parts
// read earlier ones: rows copy the pictures of BtnDelOneItem and BtnPlayOneItem, and the
// connections need every sender to exist.
void TFrmRapidsplice::BuildControls()
{
  BtnOpenFolder = AddTitleButton("BtnOpenFolder", "BtnFolder", "BtnFolderH", "Open Output Folder");
  BtnOption = AddTitleButton("BtnOption", "BtnOption", "BtnOptionH", "Options");
  BtnHelp = AddTitleButton("BtnHelp", "BtnHelp", "BtnHelpH", "Help");

  PanelLeft = MakePanel(this, "PanelLeft", {6, 37, 440, 492});
  PanelLeftTop = MakePanel(PanelLeft, "PanelLeftTop", {0, 0, 440, 88});
  BtnOpen = MakeButton(PanelLeftTop, "BtnOpen", "Open", {4, 4, 80, 80});
  BtnJoin = MakeButton(PanelLeftTop, "BtnJoin", "Join", {92, 4, 80, 80});
  // Their pictures carry a symbol: the caption goes below it.
  BtnOpen->SetCaptionPlace(TBitmapButton::TCaptionPlace::Below);
  BtnJoin->SetCaptionPlace(TBitmapButton::TCaptionPlace::Below);
  BtnMoveUp = MakeButton(PanelLeftTop, "BtnMoveUp", "Move up", {290, 29, 30, 30});
  BtnMovedown = MakeButton(PanelLeftTop, "BtnMovedown", "Move down", {326, 29, 30, 30});
  BtnDelItem = MakeButton(PanelLeftTop, "BtnDelItem", "Remove", {362, 29, 30, 30});
  BtnDelAll = MakeButton(PanelLeftTop, "BtnDelAll", "Remove all clips", {398, 29, 30, 30});
  SetGlyph(BtnMoveUp, TGlyph::Up);
  SetGlyph(BtnMovedown, TGlyph::Down);
  ScrollBoxList = new QScrollArea(PanelLeft);
  ScrollBoxList->setObjectName("ScrollBoxList");
  ScrollBoxList->setGeometry(0, 92, 440, 370);
  ScrollBoxList->setFrameShape(QFrame::NoFrame);
  ScrollBoxList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* List = new TJoinListPanel(nullptr);
  List->OnRightClick = [this](QPoint P) { Guarded(this, [&] { PanelListRightClick(P); }); };
  PanelList = List;
  // As wide as the box less its scroll bar, which shows once rows overflow.
  PanelList->resize(ScrollBoxList->width() - ScrollBoxList->verticalScrollBar()->sizeHint().width(),
                    ScrollBoxList->height());
  ScrollBoxList->setWidget(PanelList);
  ScrollBoxList->setWidgetResizable(false);
  BtnOpen2 = MakeButton(PanelList, "BtnOpen2", "Open", {12, 40, 24, 24});
  // This button and BtnPlayOneItem stay hidden and are never clicked: they are the patterns from
  // which AddRowControls copies the pictures for each row.
  BtnDelOneItem = MakeButton(PanelList, "BtnDelOneItem", "Remove", {0, 0, 15, 15});
  SetGlyph(BtnDelOneItem, TGlyph::Remove);
  BtnDelOneItem->hide();
  BtnPlayOneItem = MakeButton(PanelList, "BtnPlayOneItem", "", {0, 0, 15, 15});
  SetGlyph(BtnPlayOneItem, TGlyph::Play);
  BtnPlayOneItem->hide();
  PanelLeftBottom = MakePanel(PanelLeft, "PanelLeftBottom", {0, 466, 440, 26});
  LabelItems = MakeLabel(PanelLeftBottom, "LabelItems", "", {4, 3, 430, 20});

  PanelRight = MakePanel(this, "PanelRight", {452, 37, 474, 492});
  PanelCapture = MakePanel(PanelRight, "PanelCapture", {0, 0, 474, 360});
  PanelCapture->setAutoFillBackground(true);
  SetColor(PanelCapture, QPalette::Window, Qt::black);
  PanelPlayer = new TPanelPlayer(PanelCapture);
  // Leaves a border of 2 pixels of PanelCapture on every side (2 + 470 + 2 = 474 and 2 + 356 + 2 =
  // 360). BtnCaptureClick colours PanelCapture, and what shows of it is this frame.
  PanelPlayer->setGeometry(2, 2, 470, 356);
  // The player draws into the panel on X11; elsewhere (the offscreen
  // platform) into a window of its own.
  if (QGuiApplication::platformName() == "xcb") {
    PanelPlayer->AttachPlayer(&DEZudura);
    ClearToBlackOnExpose(PanelPlayer);
  }
  // The hint and the capture notice float over the player's native window.
  PanelSM = MakeLabel(PanelCapture, "PanelSM", "Step 1 - Open video files\nStep 2 - Start joining", {0, 0, 300, 60});
  PanelSM->setAlignment(Qt::AlignCenter);
  PanelSM->setAutoFillBackground(true);
  SetColor(PanelSM, QPalette::Window, Qt::black);
  PanelCaptureInfo = MakeLabel(PanelCapture, "PanelCaptureInfo", "", {12, 322, 450, 24});
  PanelCaptureInfo->setAutoFillBackground(true);
  SetColor(PanelCaptureInfo, QPalette::Window, QColor(255, 128, 0));
  PanelCaptureInfo->hide();
  PanelTrackBar = MakePanel(PanelRight, "PanelTrackBar", {0, 364, 474, 30});
  TrackBarPos = new QSlider(Qt::Horizontal, PanelTrackBar);
  TrackBarPos->setObjectName("TrackBarPos");
  TrackBarPos->setGeometry(0, 4, 474, 22);
  // 500 steps whatever the length of the file; positions are converted to and from this range, so
  // a step stands for a longer stretch in a longer file.
  TrackBarPos->setRange(0, 500);
  PanelBtn = MakePanel(PanelRight, "PanelBtn", {0, 396, 474, 32});
  LabelVideoLenInfo = MakeLabel(PanelBtn, "LabelVideoLenInfo", "", {4, 6, 250, 20});
  BtnPlay = MakeButton(PanelBtn, "BtnPlay", "Play", {258, 7, 18, 18});
  // Lies exactly over BtnPlay; ShowPlayState shows one and hides the other. BtnSound and BtnSoundx
  // share a place in the same way.
  BtnPause = MakeButton(PanelBtn, "BtnPause", "Pause", {258, 7, 18, 18});
  BtnStop = MakeButton(PanelBtn, "BtnStop", "Stop", {282, 7, 18, 18});
  BtnSound = MakeButton(PanelBtn, "BtnSound", "Mute", {306, 7, 18, 18});
  BtnSoundx = MakeButton(PanelBtn, "BtnSoundx", "Not muted", {306, 7, 18, 18});
  // The Tag says what a click does: 0 mutes, 1 turns the sound on again. The shared handler below
  // reads it and then shows the other button.
  BtnSound->setProperty("Tag", 0);
  BtnSoundx->setProperty("Tag", 1);
  BtnSoundx->hide();
  TrackBarA = new QSlider(Qt::Horizontal, PanelBtn);
  TrackBarA->setObjectName("TrackBarA");
  TrackBarA->setGeometry(330, 6, 100, 20);
  // The volume handler converts the slider's value with VolumeFromSlider, so these are positions
  // of the slider, not the player's own volume.
  TrackBarA->setRange(0, 128);
  BtnCapture = MakeButton(PanelBtn, "BtnCapture", "Capture (Ctrl+C)", {444, 7, 18, 18});
  PanelCutInfo = MakePanel(PanelRight, "PanelCutInfo", {0, 432, 474, 26});
  LabelFileName = MakeLabel(PanelCutInfo, "LabelFileName", "N/A", {4, 3, 466, 20});

  PanelProcess = new TCutProgressPanel(this);
  // Over the list: the player's native window would cover it on the right.
  PanelWait = MakePanel(this, "PanelWait", {6 + (440 - 200) / 2, (535 - 60) / 2, 200, 60});
  PanelWait->setFrameShape(QFrame::Box);
  PanelWait->setAutoFillBackground(true);
  LabelWait = MakeLabel(PanelWait, "LabelWait", "Opening...", {0, 0, 200, 60});
  LabelWait->setAlignment(Qt::AlignCenter);
  PanelWait->hide();

  PopupMenuItems = new QMenu(this);
  PopupMenuItems->setObjectName("PopupMenuItems");
  auto Item = [this](const char* Name, const char* Text) {
    QAction* A = PopupMenuItems->addAction(Text);
    A->setObjectName(Name);
    return A;
  };
  PM_Play = Item("PM_Play", "Play");
  PopupMenuItems->addSeparator();
  PM_Moveup = Item("PM_Moveup", "Move up");
  PM_Movedown = Item("PM_Movedown", "Move down");
  PopupMenuItems->addSeparator();
  PM_Remove = Item("PM_Remove", "Remove");
  PopupMenuItems->addSeparator();
  PM_Option = Item("PM_Option", "Options");

  auto Timer = [this](const char* Name, int Ms) {
    auto* T = new QTimer(this);
    T->setObjectName(Name);
    T->setInterval(Ms);
    // Single shot, so a timer fires once per start(), and a start() while it still runs begins the
    // time anew. A second capture therefore prolongs the notice instead of losing it to the first
    // one's end.
    T->setSingleShot(true);
    return T;
  };
  TimerDelOneItem = Timer("TimerDelOneItem", 10);
  TimerCapture = Timer("TimerCapture", 200);
  TimerCaptureInfo = Timer("TimerCaptureInfo", 1800);

  connect(BtnOpen, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenClick(); }));
  connect(BtnOpen2, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenClick(); }));
  connect(BtnJoin, &QAbstractButton::clicked, this, Guard(this, [this] { BtnJoinClick(); }));
  connect(BtnDelItem, &QAbstractButton::clicked, this, Guard(this, [this] { BtnDelItemClick(); }));
  connect(PM_Remove, &QAction::triggered, this, Guard(this, [this] { BtnDelItemClick(); }));
  connect(BtnDelAll, &QAbstractButton::clicked, this, Guard(this, [this] { BtnDelAllClick(); }));
  connect(BtnMoveUp, &QAbstractButton::clicked, this, Guard(this, [this] { BtnMoveUpClick(); }));
  connect(PM_Moveup, &QAction::triggered, this, Guard(this, [this] { BtnMoveUpClick(); }));
  connect(BtnMovedown, &QAbstractButton::clicked, this, Guard(this, [this] { BtnMovedownClick(); }));
  connect(PM_Movedown, &QAction::triggered, this, Guard(this, [this] { BtnMovedownClick(); }));
  // The row comes from the action's data, which RowMouseDown sets just before the menu opens. On
  // the empty part of the list the action is disabled instead.
  connect(PM_Play, &QAction::triggered, this, Guard(this, [this] { PreviewRow(PM_Play->data().toInt()); }));
  connect(PM_Option, &QAction::triggered, this, Guard(this, [] { ShowOptions(0, false); }));
  connect(BtnOption, &QAbstractButton::clicked, this, Guard(this, [] { ShowOptions(0, false); }));
  connect(BtnHelp, &QAbstractButton::clicked, this, Guard(this, [this] {
    // Host is set by ShowJoinerWindow after construction; without it the help button does nothing.
    if (Host)
      Host->OpenHelp();
  }));
  connect(BtnOpenFolder, &QAbstractButton::clicked, this, Guard(this, [this] {
    const std::string Folder = AppSettings().OutputFolder;
    if (FolderExists(Folder))
      QDesktopServices::openUrl(QUrl::fromLocalFile(Q(Folder)));
    else
      InfoBox(AppSettings().MS_PathNotExist);
  }));
  connect(BtnPlay, &QAbstractButton::clicked, this, Guard(this, [this] { BtnPlayClick(); }));
  connect(BtnPause, &QAbstractButton::clicked, this, Guard(this, [this] { BtnPlayClick(); }));
  connect(BtnStop, &QAbstractButton::clicked, this, Guard(this, [this] { BtnStopClick(); }));
  for (TBitmapButton* B : {BtnSound, BtnSoundx})
    connect(B, &QAbstractButton::clicked, this, Guard(this, [this, B] {
      // Tag 0 gives Mute = true and brings up BtnSoundx; Tag 1 gives false and brings back
      // BtnSound. The visible button thus tells the state, and DEZuduraFileOpen reads it from
      // there for the next file.
      DEZudura.Mute = B->property("Tag").toInt() == 0;
      BtnSoundx->setVisible(DEZudura.Mute);
      BtnSound->setVisible(!DEZudura.Mute);
    }));
  connect(TrackBarA, &QSlider::valueChanged, this, Guard(this, [this](int P) {
    // Moving the slider also ends muting, and the buttons are set to match.
    DEZudura.AudioVolume = VolumeFromSlider(P);
    DEZudura.Mute = false;
    BtnSoundx->hide();
    BtnSound->show();
  }));
  connect(BtnCapture, &QAbstractButton::clicked, this, Guard(this, [this] { BtnCaptureClick(); }));
  connect(TimerDelOneItem, &QTimer::timeout, this, Guard(this, [this] { DelOneItemTimer(); }));
  // Ends the coloured frame that BtnCaptureClick puts round the picture; the notice stays longer,
  // on its own timer.
  connect(TimerCapture, &QTimer::timeout, this, [this] { SetColor(PanelCapture, QPalette::Window, Qt::black); });
  connect(TimerCaptureInfo, &QTimer::timeout, this, Guard(this, [this] { PanelCaptureInfo->hide(); }));
  PanelProcess->OnPauseClick = [this] { Guarded(this, [this] { FRunner.PauseClick(); }); };
  PanelProcess->OnCancelClick = [this] { Guarded(this, [this] { FRunner.CancelClick(); }); };

  TrackBarPos->installEventFilter(this);
  // Drops on the list and anywhere on the player area (the hint stands on
  // the player's screen while no file plays); refused while busy. The files
  // are added after the drop has finished.
  for (QWidget* W : {static_cast<QWidget*>(ScrollBoxList->viewport()), static_cast<QWidget*>(PanelCapture)})
    AcceptFileDrops(
        W,
        [this](const QMimeData& Drop) {
          // The names are copied out now, because the drop's data is not there any more when the
          // queued call runs.
          const std::vector<std::string> Names = DropFileNames(&Drop);
          QTimer::singleShot(0, this, Guard(this, [this, Names] { FilesDropped(Names); }));
        },
        [this] { return !Busy() && !FClosed; });
}

void TFrmRapidsplice::ApplyJoinerLanguage()
{
  const TAppSettings& S = AppSettings();
  // Without a language name the built-in English texts stay, and the fonts are those for
  // "English".
  if (!S.LanguageName.empty())
    ApplyLanguageFile(this, LanguageFileName(S.AppFolder, S.LanguageName));
  PanelCaptureInfo->setText(Q(S.MS_Capture));
  ApplyLanguageFonts(this, S.LanguageName.empty() ? "English" : S.LanguageName);
  // Runs after the texts and fonts, which may change a label's height. A label 20 high in a panel
  // 32 high goes to y = 6.
  auto CentreV = [](QLabel* L, QWidget* Panel) { L->move(L->x(), (Panel->height() - L->height()) / 2); };
  CentreV(LabelVideoLenInfo, PanelBtn);
  CentreV(LabelItems, PanelLeftBottom);
  CentreV(LabelFileName, PanelCutInfo);
  LabelTitle->move(LabelTitle->x(), PanelTitle->y() + (PanelTitle->height() - LabelTitle->height()) / 2);
}

void TFrmRapidsplice::SkinJoiner()
{
  CentreTitle();
  SkinFace();
  // Puts the empty window into its first state: no rows, no preview, the hint shown and the
  // player's controls disabled.
  ResetJoiner();
  SkinFace();
  const std::pair<TBitmapButton*, const char*> Pictures[] = {
      {BtnOpen2, "BtnOpen24"},   {BtnDelItem, "BtnDel30"}, {BtnDelAll, "BtnDelAll30"}, {BtnOpen, "BtnOpen80"},
      {BtnJoin, "BtnJoin80"},    {BtnPlay, "BtnPlay18"},   {BtnPause, "BtnPause18"},   {BtnStop, "BtnStop18"},
      {BtnSound, "BtnSound18"}, {BtnSoundx, "BtnSoundx18"}, {BtnCapture, "BtnCapture18"}};
  for (auto [B, Name] : Pictures)
    SetSkinPicture(B, Name);
  PanelProcess->hide();
  // From 0 to 64 of 128. The change fires valueChanged, connected by then, so the player gets its
  // first volume from this line.
  TrackBarA->setValue(TrackBarA->maximum() / 2);
  PanelProcess->BtnTaskPause->setText(Q(AppSettings().MS_BtnPause));
  PanelProcess->BtnTaskCancel->setText(Q(AppSettings().MS_Cancel));
}

// ---------------------------------------------------------------------------
// Boxes

bool TFrmRapidsplice::QuestionBox(const std::string& Text) { return AskYesNo(this, Text); }

void TFrmRapidsplice::InfoBox(const std::string& Text) { ::ShowInfo(this, Text); }

void TFrmRapidsplice::ErrorBox(const std::string& Text) { ::ShowError(this, Text); }

// ---------------------------------------------------------------------------
// The list

void TFrmRapidsplice::AddJoinFiles(const std::vector<std::string>& Names)
{
  // Covers each way in: the file dialog and the drop both end here. Loading lets events run, so a
  // second load must not start inside the first.
  if (FClosed || Busy())
    return;
  std::string Error;
  std::vector<std::string> Skipped;
  bool Ok = false;
  {
    ShowWait();
    // The controls come back on every way out, an exception's too.
    struct TRestore {
      TFrmRapidsplice* W;
      ~TRestore()
      {
        W->SetJoinBusy(W->FRunner.Busy());
        W->HideWait();
      }
    } Restore{this};
    SetJoinBusy(true);
    // Blocks until all files are read, pumping events through the callback so that the window
    // keeps painting. The last callback runs for a row already in FRows; the thumbnail is drawn
    // there and then from ZAVidivir, the decoder that is reading the files.
    Ok = FLoader.AddJoinFiles(
        FRows, Names, ZAVidivir, [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); },
        AppSettings().MS_ErrorLib, Error, [this](TCustomDecoder&, int Index) {
          AddRowControls(Index, DrawThumbnail(ZAVidivir, JoinRowHeight - 6));
        }, &Skipped);
  }
  if (!Ok && !Error.empty())
    ErrorBox(Error);
  else if (!Skipped.empty() && !FClosed)
    ErrorBox(SkippedFilesText(AppSettings().MS_NotAdded, Skipped));
}

// Builds the widgets of a row whose data is already in FRows. They belong to PanelList through
// ItemPanel; FControls holds plain pointers, so whoever deletes an ItemPanel must drop its entry
// too.
void TFrmRapidsplice::AddRowControls(int Index, const QImage& Thumbnail)
{
  const TMyJoinItem& Item = FRows[size_t(Index)];
  const TAppSettings& S = AppSettings();
  TJoinRowControls C;
  C.ItemPanel = new QFrame(PanelList);
  C.ItemPanel->setObjectName("ItemPanel");
  C.ItemPanel->setGeometry(6, JoinRowTop(Index), PanelList->width() - 6, JoinRowHeight);
  C.ItemPanel->setAutoFillBackground(true);
  SetColor(C.ItemPanel, QPalette::Window, RowColor);
  SetColor(C.ItemPanel, QPalette::WindowText, Qt::white);
  // One more than the index, since an unset property reads as 0: the third row carries 3, and 0
  // means no row. LayRows rewrites the tags after each change of order.
  C.ItemPanel->setProperty("Tag", Index + 1);
  // The same size as the picture that AddJoinFiles has drawn; the label does not scale it.
  const int ThumbSize = JoinRowHeight - 6;
  C.Thumb = MakeLabel(C.ItemPanel, "Thumb", "", {3, 3, ThumbSize, ThumbSize});
  C.Thumb->setPixmap(QPixmap::fromImage(Thumbnail));
  C.NumberLabel = MakeLabel(C.ItemPanel, "NumberLabel", QString::number(Index + 1), {5, 8, 30, 16});
  QFont Bold("Tahoma");
  Bold.setBold(true);
  C.NumberLabel->setFont(Bold);
  C.NumberLabel->setAutoFillBackground(true);
  SetColor(C.NumberLabel, QPalette::Window, Qt::black);
  SetColor(C.NumberLabel, QPalette::WindowText, Qt::white);
  C.NumberLabel->adjustSize();
  const int Btn = 15;
  C.RemoveButton = MakeButton(C.ItemPanel, "RemoveButton", Q(S.MS_BtnDel),
                              {3 + ThumbSize - 2 * Btn - 6, JoinRowHeight - Btn - 3, Btn, Btn});
  C.RemoveButton->SetPicturesFrom(*BtnDelOneItem);
  C.RemoveButton->setToolTip(BtnDelOneItem->toolTip());
  C.PlayButton = MakeButton(C.ItemPanel, "PlayButton", BtnPlay->toolTip(),
                            {3 + ThumbSize - Btn - 3, JoinRowHeight - Btn - 3, Btn, Btn});
  C.PlayButton->SetPicturesFrom(*BtnPlayOneItem);
  const int TextLeft = 3 + ThumbSize + 6;
  // As high as the font's lines, underscores and descenders included; a name
  // too long for the row is shortened in its middle, whole in the hint.
  const QFontMetrics Fm(C.ItemPanel->font());
  const int TextWidth = C.ItemPanel->width() - TextLeft - 4;
  const QString Name = Q(S.MS_File + ": " + ExtractFileName(Item.FileName));
  C.NameLabel = MakeLabel(C.ItemPanel, "NameLabel", Fm.elidedText(Name, Qt::ElideMiddle, TextWidth),
                          {TextLeft, 12, TextWidth, std::max(18, Fm.height())});
  C.NameLabel->setToolTip(Name);
  C.InfoLabel = MakeLabel(C.ItemPanel, "InfoLabel",
                          Q(JoinRowInfoText(Item, S.MS_Len, S.MS_Size)),
                          {TextLeft, C.NameLabel->geometry().bottom() + 1, TextWidth,
                           std::max(40, Fm.lineSpacing() + Fm.height())});
  C.InfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The labels cover most of the panel, so they need the filter as well; a press on any of them
  // then counts as a press on the row.
  for (QWidget* W : {static_cast<QWidget*>(C.ItemPanel), static_cast<QWidget*>(C.Thumb),
                     static_cast<QWidget*>(C.NameLabel), static_cast<QWidget*>(C.InfoLabel),
                     static_cast<QWidget*>(C.NumberLabel)})
    W->installEventFilter(this);
  TBitmapButton* Remove = C.RemoveButton;
  TBitmapButton* Play = C.PlayButton;
  // The index is looked up at the click and not captured, because moves and removals change it
  // while the button stays the same.
  connect(Remove, &QAbstractButton::clicked, this, Guard(this, [this, Remove] { RowRemoveClick(RowIndexOf(Remove)); }));
  connect(Play, &QAbstractButton::clicked, this, Guard(this, [this, Play] { RowPlayClick(RowIndexOf(Play)); }));
  C.ItemPanel->show();
  if (size_t(Index) >= FControls.size())
    FControls.resize(size_t(Index) + 1);
  // C is copied as a set of pointers, so entry and row now match again. While files load, FRows is
  // one longer than FControls until this line.
  FControls[size_t(Index)] = C;
  PanelList->resize(PanelList->width(), JoinListHeight(int(FRows.size()), ScrollBoxList->height()));
  PlaceOpenButton();
  UpdateItemsLabel();
}

// Looks for a tag on the control, its parent and its grandparent, so it works for the row panel
// and for what lies on it. Gives -1 for anything that is not on a present row, and callers must
// test for that.
int TFrmRapidsplice::RowIndexOf(QObject* Control) const
{
  auto TagOf = [](QObject* O) { return O ? O->property("Tag").toInt() : 0; };
  QObject* Parent = Control ? Control->parent() : nullptr;
  QObject* Grand = Parent ? Parent->parent() : nullptr;
  const int I = JoinRowIndexOfTags(TagOf(Control), TagOf(Parent), TagOf(Grand));
  return I < int(FRows.size()) ? I : -1;
}

// Needed after every change of order or count: place, tag, number and colour all follow the index.
// With a stale tag a click would act on another row. FRows and FControls must have the same length
// here, as PaintRow reads both.
void TFrmRapidsplice::LayRows()
{
  for (size_t I = 0; I < FControls.size(); ++I) {
    const TJoinRowControls& C = FControls[I];
    C.ItemPanel->move(6, JoinRowTop(int(I)));
    C.ItemPanel->setProperty("Tag", int(I) + 1);
    C.NumberLabel->setText(QString::number(I + 1));
    C.NumberLabel->adjustSize();
    PaintRow(int(I));
  }
}

void TFrmRapidsplice::PaintRow(int Index)
{
  SetColor(FControls[size_t(Index)].ItemPanel, QPalette::Window,
           FRows[size_t(Index)].Selected ? SelectedRowColor : RowColor);
}

void TFrmRapidsplice::RemoveJoinRow(int Index)
{
  if (Index < 0 || size_t(Index) >= FRows.size()) {
    PanelList->resize(PanelList->width(), ScrollBoxList->height());
    return;
  }
  // Must come before the deletion: ResetPreview changes the picture on the playing row's button,
  // which has to exist still.
  if (FRows[size_t(Index)].Playing) {
    DEZudura.Stop(false);
    ResetPreview(true);
  }
  // Deletes the row's own buttons as well, so this must not run inside a click of one of them;
  // that is why RowRemoveClick goes through a timer.
  delete FControls[size_t(Index)].ItemPanel; // its children with it
  FControls.erase(FControls.begin() + Index);
  FRows.erase(FRows.begin() + Index);
  LayRows();
  PanelList->resize(PanelList->width(), JoinListHeight(int(FRows.size()), ScrollBoxList->height()));
  PlaceOpenButton();
  UpdateItemsLabel();
}

void TFrmRapidsplice::ClearJoinRows()
{
  // The Playing mark is the test, and ResetPreview leaves it set. So the player is stopped here
  // even when ResetJoiner has reset the preview already.
  if (PlayingRowIndex() >= 0) {
    DEZudura.Stop(false);
    ResetPreview(true);
  }
  for (TJoinRowControls& C : FControls)
    delete C.ItemPanel;
  FControls.clear();
  FRows.clear();
  PanelList->resize(PanelList->width(), ScrollBoxList->height());
  PlaceOpenButton();
  UpdateItemsLabel();
}

void TFrmRapidsplice::ResetJoiner()
{
  ResetPreview(true);
  ClearJoinRows();
  UpdateItemsLabel();
}

void TFrmRapidsplice::SelectJoinRow(int Index, bool ScrollIntoView)
{
  if (Index < 0 || size_t(Index) >= FRows.size())
    return;
  ::SelectJoinRow(FRows, Index);
  PaintRow(Index);
  if (ScrollIntoView) {
    QScrollBar* Bar = ScrollBoxList->verticalScrollBar();
    Bar->setValue(JoinScrollForRow(Index, Bar->value(), ScrollBoxList->viewport()->height()));
  }
}

// Clears the marks in the data first, then repaints each row from them.
void TFrmRapidsplice::DeselectAllRows()
{
  ::DeselectAllRows(FRows);
  for (size_t I = 0; I < FRows.size(); ++I)
    PaintRow(int(I));
}

void TFrmRapidsplice::UpdateItemsLabel()
{
  LabelItems->setText(Q(JoinItemsLabelText(AppSettings().MS_Items1, FRows)));
  // FRunner keeps its own copy of the total length, so each change of the rows has to end here.
  // ApplyMove need not: the order does not change the sum.
  FRunner.SetListDuration(JoinListDuration(FRows));
}

// Only the height moves; the button follows the number of rows so that it stays clear of them.
void TFrmRapidsplice::PlaceOpenButton() { BtnOpen2->move(BtnOpen2->x(), JoinOpenButtonTop(int(FRows.size()))); }

void TFrmRapidsplice::RowMouseDown(int Index, Qt::MouseButton Button, Qt::KeyboardModifiers Modifiers,
                                   QPoint GlobalPos)
{
  if (Busy() || Index < 0 || size_t(Index) >= FRows.size())
    return;
  if (Button == Qt::RightButton) {
    // A click can change the marks of other rows too, so all of them are repainted, not just the
    // one clicked.
    ClickJoinRow(FRows, Index, TRowButton::Right, false, false);
    for (size_t I = 0; I < FRows.size(); ++I)
      PaintRow(int(I));
    SelectJoinRow(Index, true);
    for (QAction* A : {PM_Play, PM_Moveup, PM_Movedown, PM_Remove})
      A->setEnabled(true);
    // Read by the menu's Play action when it is triggered; popup() returns at once, so the index
    // has to be kept somewhere.
    PM_Play->setData(Index);
    PopupMenuItems->popup(GlobalPos);
    return;
  }
  if (Button != Qt::LeftButton)
    return;
  const bool Ctrl = Modifiers & Qt::ControlModifier;
  const bool Shift = Modifiers & Qt::ShiftModifier;
  ClickJoinRow(FRows, Index, TRowButton::Left, Ctrl, Shift);
  for (size_t I = 0; I < FRows.size(); ++I)
    PaintRow(int(I));
  // With Shift alone this is left out: what ClickJoinRow has marked stands, and the list does not
  // scroll.
  if (!Shift || Ctrl)
    SelectJoinRow(Index, true);
}

void TFrmRapidsplice::PanelListRightClick(QPoint GlobalPos)
{
  if (Busy())
    return;
  // No row is under the pointer, so what needs one is disabled; Options stays usable.
  for (QAction* A : {PM_Play, PM_Moveup, PM_Movedown, PM_Remove})
    A->setEnabled(false);
  PopupMenuItems->popup(GlobalPos);
}

// Move knows only a list of items, but the widgets must move in the same way. With rows A, B, C
// and B moved up, the carried indexes 0, 1, 2 become 1, 0, 2, and both lists are rebuilt from them
// as B, A, C. Width is only borrowed for the index; Move may reorder the items but must not touch
// it.
void TFrmRapidsplice::ApplyMove(void (*Move)(TMyJoinItems&))
{
  // The move runs on stand-ins that carry each row's present index.
  TMyJoinItems Order(FRows.size());
  for (size_t I = 0; I < FRows.size(); ++I) {
    Order[I].Selected = FRows[I].Selected;
    Order[I].Width = int(I);
  }
  Move(Order);
  TMyJoinItems Rows;
  std::vector<TJoinRowControls> Controls;
  for (const TMyJoinItem& O : Order) {
    Rows.push_back(FRows[size_t(O.Width)]);
    Controls.push_back(FControls[size_t(O.Width)]);
  }
  FRows = std::move(Rows);
  FControls = std::move(Controls);
  LayRows();
}

void TFrmRapidsplice::BtnMoveUpClick()
{
  if (Busy())
    return;
  if (SelectedRowCount(FRows) == 0)
    return InfoBox(AppSettings().MS_NeedSel);
  ApplyMove(&::MoveSelectedUp);
}

void TFrmRapidsplice::BtnMovedownClick()
{
  if (Busy())
    return;
  if (SelectedRowCount(FRows) == 0)
    return InfoBox(AppSettings().MS_NeedSel);
  ApplyMove(&::MoveSelectedDown);
}

void TFrmRapidsplice::BtnDelItemClick()
{
  if (Busy())
    return;
  if (SelectedRowCount(FRows) == 0)
    return InfoBox(AppSettings().MS_NeedSel);
  // Events run while the question is up, so Busy() and FClosed are tested again after the answer.
  if (!QuestionBox(AppSettings().MS_DelQuery) || Busy() || FClosed)
    return;
  // From the last to the first, so that a removal does not shift the rows still to be looked at.
  // With rows 1 and 3 selected, 3 goes first and 1 is still row 1.
  for (int I = int(FRows.size()) - 1; I >= 0; --I)
    if (FRows[size_t(I)].Selected)
      RemoveJoinRow(I);
}

void TFrmRapidsplice::BtnDelAllClick()
{
  if (Busy())
    return;
  if (FRows.empty())
    return InfoBox(AppSettings().MS_NeedSel);
  if (QuestionBox(AppSettings().MS_DelQuery3) && !Busy() && !FClosed)
    ResetJoiner();
}

void TFrmRapidsplice::RowRemoveClick(int Index)
{
  if (Busy() || Index < 0)
    return;
  if (!QuestionBox(AppSettings().MS_DelQuery2))
    return;
  // The row goes on the timer's tick, after the button's click has returned.
  FDelTag = Index;
  // The timer is 10 ms and single shot; DelOneItemTimer starts it again itself when it cannot
  // remove the row yet.
  TimerDelOneItem->start();
}

void TFrmRapidsplice::DelOneItemTimer()
{
  TimerDelOneItem->stop();
  if (Busy()) {
    TimerDelOneItem->start(); // the rows change only between loads
    return;
  }
  RemoveJoinRow(FDelTag);
  // -1 is no row, which RemoveJoinRow refuses, so a removal is not carried out twice.
  FDelTag = -1;
}

void TFrmRapidsplice::RowPlayClick(int Index)
{
  if (Index < 0 || Busy())
    return;
  // A stopped or failed preview leaves its row marked Playing, but with the player's buttons
  // disabled. Hence the isEnabled() tests: only an open file is paused or resumed, otherwise
  // PreviewRow opens it again.
  if (FRows[size_t(Index)].Playing && BtnPlay->isVisible() && BtnPlay->isEnabled())
    BtnPlay->click();
  else if (FRows[size_t(Index)].Playing && BtnPause->isVisible() && BtnPause->isEnabled())
    BtnPause->click();
  else
    PreviewRow(Index);
}

void TFrmRapidsplice::BtnOpenClick()
{
  if (Busy())
    return;
  QFileDialog Dialog(this);
  Dialog.setFileMode(QFileDialog::ExistingFiles);
  // Each ending is listed in small and in capital letters, as the patterns may be matched with
  // regard to case.
  Dialog.setNameFilters({"Video files (*.3gp *.asf *.avi *.avm *.avs *.dat *.flv *.mkv *.mov *.mp4 *.mpeg *.mpg "
                         "*.nsv *.ogm *.rm *.rmvb *.tp *.ts *.vob *.wmv *.webm *.3GP *.ASF *.AVI *.AVM *.AVS *.DAT "
                         "*.FLV *.MKV *.MOV *.MP4 *.MPEG *.MPG *.NSV *.OGM *.RM *.RMVB *.TP *.TS *.VOB *.WMV *.WEBM)",
                         "All Files (*)"});
  Dialog.setDirectory(Q(FOpenPath));
  PrepareFileDialog(Dialog);
  if (Dialog.exec() != QDialog::Accepted || FClosed)
    return;
  std::vector<std::string> Names;
  for (const QString& F : Dialog.selectedFiles())
    Names.push_back(F.toStdString());
  if (Names.empty())
    return;
  FOpenPath = ExtractFilePath(Names.front());
  AddJoinFiles(Names);
}

void TFrmRapidsplice::FilesDropped(const std::vector<std::string>& Names)
{
  if (Busy() || FClosed)
    return;
  // Drops are filtered by file type here; names from the dialog are not, since the user may pick
  // from "All Files" on purpose.
  std::vector<std::string> Taken;
  for (const std::string& N : Names)
    if (IsJoinableFile(N))
      Taken.push_back(N);
  AddJoinFiles(Taken);
}

// ---------------------------------------------------------------------------
// The join

void TFrmRapidsplice::BtnJoinClick()
{
  if (Busy())
    return;
  const TAppSettings& S = AppSettings();
  TJoinPlaces Places;
  Places.OutputFolder = S.OutputFolder;
  Places.AutoText = S.MS_Auto;
  // Only the fast join keeps its list there.
  Places.FindWorkFolder = [] { return GetWorkFolder("/tmp"); };
  auto Dialog = [this](const TMyJoinItem& First, TJoinDialogAnswer& A) {
    // Made at the first join and kept for later ones until closeEvent frees it.
    if (!FQuery)
      FQuery = std::make_unique<TFrmRapidspliceQuery>(this);
    // The dialog works on copies, so a cancelled one leaves A as it was. FClosed is tested before
    // FQuery is used again, because closing frees it.
    bool Fast = A.Fast;
    std::string Name = A.OutputName;
    TEncodingFields Fields;
    if (!FQuery->ShowJoinOutputDialog(First.Width, First.Height, First.FrameRate, Fast, Name, Fields,
                                      First.FormatName) ||
        FClosed)
      return false;
    A.Fast = Fast;
    A.OutputName = Name;
    A.OutputFolder = FQuery->OutputFolder();
    A.Fields = Fields;
    return true;
  };
  // The rows are copied: a box during the set-up lets events run.
  const TMyJoinItems Rows = FRows;
  // Dialog captures the window and is called from within the set-up; the copied Rows keep the
  // runner's input steady even if FRows changes meanwhile.
  FRunner.BtnJoinClick(Rows, Dialog, Places);
}

void TFrmRapidsplice::ShowProgressPanel()
{
  // The captions are passed each time, because an earlier run may have left others on the same two
  // buttons, such as "Open" and "Ok" from ShowCompletion.
  PanelProcess->ShowPanel(Q(AppSettings().MS_BtnPause), Q(AppSettings().MS_Cancel));
}

void TFrmRapidsplice::HideProgressPanel()
{
  TakeDownBoxes(PanelProcess); // a cancel question on show has had its day
  PanelProcess->HidePanel();
}

void TFrmRapidsplice::UpdateProgress(int Percent, const std::string& NumText, const std::string& OutputText,
                                     const std::string& SpeedText)
{
  PanelProcess->UpdateProgress(Percent, Q(NumText), Q(OutputText), Q(SpeedText));
}

void TFrmRapidsplice::ShowCompletion(const std::string& Text)
{
  PanelProcess->ShowCompletion(Q(Text), Q(AppSettings().MS_Open), Q(AppSettings().MS_Ok));
  PanelProcess->BtnTaskPause->setEnabled(true); // "Open folder", also after the check
  // A cancel question on show would be answered after the end: it goes.
  TakeDownBoxes(PanelProcess);
}

void TFrmRapidsplice::SetPauseCaption(const std::string& Caption) { PanelProcess->SetPauseCaption(Q(Caption)); }

// Reading the inputs cannot be paused; Cancel ends it without a question,
// so a question still up from the join's run goes.
void TFrmRapidsplice::ShowChecking()
{
  PanelProcess->ShowChecking(Q(AppSettings().MS_CheckingInputs));
  TakeDownBoxes(PanelProcess);
}

// The inputs are being opened: the panel at once, Cancel only.
void TFrmRapidsplice::ShowPreparation(int Percent)
{
  const TAppSettings& S = AppSettings();
  PanelProcess->ShowPreparation(Percent, Q(S.MS_Preparing), Q(S.MS_Cancel));
}

void TFrmRapidsplice::ShowStartCancelled() { PanelProcess->BtnTaskCancel->setEnabled(false); }

void TFrmRapidsplice::SetControlsEnabled(bool Enabled) { SetJoinBusy(!Enabled); }

bool TFrmRapidsplice::AskCancel()
{
  // A join that ended just before the click has its end waiting: taken
  // first, it leaves nothing to cancel and no question to ask.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // The first call handles Qt's events, this one the engine's own queue, where the end of a join
  // may be waiting. The state is worth reading only after both.
  ProcessPendingMessages();
  if (FRunner.State() != TJoinRunner::TState::Running)
    return false;
  // Over the panel: an end that comes meanwhile takes it down.
  return AskYesNo(PanelProcess, AppSettings().MS_InfoCancelTask);
}

void TFrmRapidsplice::ShowError(const std::string& Text) { ErrorBox(Text); }

void TFrmRapidsplice::ShowWarning(const std::string& Text)
{
  MessageBoxShow(this, Text, AppSettings().MS_Error, TMsgIcon::Warning);
}

void TFrmRapidsplice::ShowInfo(const std::string& Text) { InfoBox(Text); }

void TFrmRapidsplice::ShowInFolder(const std::string& File, const std::string& Folder)
{
  // A name with "=" or "," opens the folder alone.
  const std::string Name = ExtractFileName(File);
  ShowInFileManager(Name.find_first_of("=,") == std::string::npos ? File : "", Folder);
}

void TFrmRapidsplice::SetJoinBusy(bool On)
{
  // FPreviewDuration is 0 while no file is open, so the end of a task does not enable player
  // controls that have nothing to act on. A file of unknown length has a value other than 0 and
  // counts as open.
  EnablePlayerControls(!On && FPreviewDuration != 0);
  for (TBitmapButton* B : {BtnOpen, BtnOpen2, BtnJoin, BtnDelItem, BtnDelAll, BtnMoveUp, BtnMovedown, BtnOpenFolder,
                         BtnOption, BtnHelp})
    B->setEnabled(!On);
  // Row buttons are handled apart because their number changes; rows added during a load are
  // covered when the load's end calls this again.
  for (const TJoinRowControls& C : FControls) {
    C.RemoveButton->setEnabled(!On);
    C.PlayButton->setEnabled(!On);
  }
}

void TFrmRapidsplice::ShowWait()
{
  PanelWait->show();
  PanelWait->raise();
  // Lets the panel be painted before the long load starts. User input is left out, so no click
  // gets in here.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TFrmRapidsplice::HideWait()
{
  PanelWait->hide();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// ---------------------------------------------------------------------------
// The preview

void TFrmRapidsplice::EnablePlayerControls(bool On)
{
  for (QWidget* W : {static_cast<QWidget*>(TrackBarPos), static_cast<QWidget*>(BtnPlay),
                     static_cast<QWidget*>(BtnPause), static_cast<QWidget*>(BtnStop), static_cast<QWidget*>(BtnSound),
                     static_cast<QWidget*>(BtnSoundx), static_cast<QWidget*>(TrackBarA),
                     static_cast<QWidget*>(BtnCapture)})
    W->setEnabled(On);
}

void TFrmRapidsplice::ResetTrackBar()
{
  // The value is set by the program, not the user, so the slider's signals are held back until the
  // method returns.
  const QSignalBlocker Block(TrackBarPos);
  TrackBarPos->setValue(0);
  TrackBarPos->setPageStep(0);
  // 0 is idle, 1 a drag with the left button, 2 the seek at its end. Position reports move the bar
  // only at 0; resetting it here also drops a drag that was under way.
  FTrackTag = 0;
}

// Resets only what is shown: it neither stops the player nor clears the Playing mark, so callers
// stop the player themselves. ShowHint is false when another file is about to be opened and the
// hint would only flash up.
void TFrmRapidsplice::ResetPreview(bool ShowHint)
{
  FPreviewDuration = 0;
  FSeekByBytes = false;
  LabelVideoLenInfo->setText("00:00:00.000 / 00:00:00.000");
  LabelFileName->setText("N/A");
  PanelSM->setVisible(ShowHint);
  EnablePlayerControls(false);
  ResetTrackBar();
  ShowPlayState(true);
}

void TFrmRapidsplice::ShowPlayState(bool Paused)
{
  BtnPlay->setVisible(Paused);
  BtnPause->setVisible(!Paused);
  // The row's small button follows the main one. The second test covers a playing row whose
  // widgets have not been made yet.
  const int I = PlayingRowIndex();
  if (I < 0 || size_t(I) >= FControls.size())
    return;
  TBitmapButton* B = FControls[size_t(I)].PlayButton;
  SetGlyph(B, Paused ? TGlyph::Play : TGlyph::Pause);
  B->setToolTip((Paused ? BtnPlay : BtnPause)->toolTip());
}

int TFrmRapidsplice::PlayingRowIndex() const
{
  for (size_t I = 0; I < FRows.size(); ++I)
    if (FRows[I].Playing)
      return int(I);
  return -1;
}

void TFrmRapidsplice::PausePreview()
{
  if (!DEZudura.IsPaused())
    DEZudura.Pause();
  ShowPlayState(true);
}

void TFrmRapidsplice::ShowPosition(int64_t Position, int64_t Duration)
{
  LabelVideoLenInfo->setText(Q(PreviewPositionText(Position, Duration, FSeekByBytes)));
}

void TFrmRapidsplice::PreviewRow(int Index)
{
  if (Index < 0 || size_t(Index) >= FRows.size() || FClosed)
    return;
  // The player's libraries are loaded at the first preview; if that fails, the list stays usable
  // and the next try loads again.
  if (!TCustomPlayer::LibrariesLoaded() && !DEZudura.LoadLibraries(AppSettings().AppFolder + "LibAV")) {
    ErrorBox(AppSettings().MS_ErrorLib);
    return;
  }
  // A copy, not a reference: events run below, and the list may have changed by the time the name
  // is compared.
  const std::string FileName = FRows[size_t(Index)].FileName;
  PausePreview();
  DEZudura.Stop(false);
  // Before the Playing marks move: ShowPlayState works on the row marked now, so the old row gets
  // its play triangle back.
  ResetPreview(false);
  if (!FileExists(FileName))
    return;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // The wait may have let a removal or a close in.
  if (FClosed || size_t(Index) >= FRows.size() || FRows[size_t(Index)].FileName != FileName)
    return;
  // At most one row is marked, and the mark is set before the open, so that DEZuduraFileOpen finds
  // the row whose button it has to change.
  for (size_t I = 0; I < FRows.size(); ++I)
    FRows[I].Playing = int(I) == Index;
  const bool Native = QGuiApplication::platformName() == "xcb";
  // 0 lets the player make its own window, for platforms where the panel was not attached to it.
  DEZudura.Open(FileName, Native ? PanelPlayer->ScreenHandle() : 0);
}

void TFrmRapidsplice::DEZuduraFileOpen(int64_t ADuration)
{
  if (FClosed)
    return;
  PanelSM->hide();
  FPreviewDuration = ADuration;
  FSeekByBytes = false;
  // Without a duration the file size takes its place, and the bar, the position text and the seeks
  // all count bytes. For a file of 5,000,000 bytes FPreviewDuration is then 5,000,000. If the size
  // is unknown too, the negative value stays and position reports are ignored.
  if (ADuration < 0 && DEZudura.Decoder().FileSize() > 0) {
    FSeekByBytes = true;
    FPreviewDuration = DEZudura.Decoder().FileSize();
  }
  ShowPosition(0, FPreviewDuration);
  ResetTrackBar();
  // The file may finish opening after a load or join has begun; then the controls stay off until
  // SetJoinBusy(false).
  EnablePlayerControls(!Busy());
  ShowPlayState(DEZudura.IsPaused());
  // Volume and mute are taken from the controls for each file, so the user's choice carries over
  // to the next preview.
  DEZudura.AudioVolume = VolumeFromSlider(TrackBarA->value());
  DEZudura.Mute = BtnSoundx->isVisible();
  LabelFileName->setText(Q(DEZudura.FileName()));
}

void TFrmRapidsplice::DEZuduraOpenFailed()
{
  if (FClosed)
    return;
  // The row keeps its Playing mark, but the controls are disabled, so its play button tries the
  // file again.
  ResetPreview(true);
  ErrorBox(AppSettings().MS_ErrorOpen);
}

void TFrmRapidsplice::DEZuduraPosition2(int64_t APTS, int64_t APos)
{
  if (FClosed || (APTS < 0 && APos < 0) || FPreviewDuration <= 0)
    return;
  // Picks the unit that FPreviewDuration is in; a negative value for an unknown position shows as
  // the start.
  int64_t V = FSeekByBytes ? APos : APTS;
  if (V < 0)
    V = 0;
  ShowPosition(V, FPreviewDuration);
  // The text above follows every report, the bar only when the user does not hold it and the end
  // has not just been reached.
  if (FTrackTag == 0 && FPlayerTag == 0) {
    const QSignalBlocker Block(TrackBarPos);
    TrackBarPos->setValue(TrackBarFromPosition(V, FPreviewDuration, TrackBarPos->maximum()));
  }
  // Only one report is held off: the one after the end could pull the bar back from its right
  // edge.
  FPlayerTag = 0;
}

void TFrmRapidsplice::DEZuduraState(TPlayState APlayState)
{
  if (FClosed || APlayState != psEnd)
    return;
  // Set before the bar goes to its end, so that the next position report leaves it there.
  FPlayerTag = -1;
  const QSignalBlocker Block(TrackBarPos);
  TrackBarPos->setValue(TrackBarPos->maximum());
  PausePreview();
}

void TFrmRapidsplice::BtnPlayClick()
{
  const int I = PlayingRowIndex();
  // After the end, Play would have nothing left to show, so it goes back to the start first. The
  // row's frame rate is given to decide how near the end counts.
  if (DEZudura.IsPaused() && I >= 0 &&
      PlayRestartsFromStart(DEZudura.Position, FPreviewDuration, FRows[size_t(I)].FrameRate))
    DEZudura.Seek(1, false, 0);
  DEZudura.TogglePause();
  // Asks the player after the switch instead of assuming the result; one handler serves both the
  // Play and the Pause button.
  ShowPlayState(DEZudura.IsPaused());
}

void TFrmRapidsplice::BtnStopClick()
{
  DEZudura.Stop(false);
  ResetPreview(true);
}

void TFrmRapidsplice::SeekToTrackBar()
{
  // A negative answer means there is no position to seek to, and the player is left alone.
  const int64_t P = SeekPositionForBar(TrackBarPos->value(), TrackBarPos->maximum(), FPreviewDuration);
  if (P < 0)
    return;
  try {
    // P is in the unit of FPreviewDuration, so the mode has to match it: 2 for bytes, 0 for time.
    // A failed seek just leaves the playback where it was.
    DEZudura.Seek(FSeekByBytes ? 2 : 0, false, P);
  } catch (const std::exception&) {
  }
}

void TFrmRapidsplice::BtnCaptureClick()
{
  const std::string Folder = WithTrailingBackslash(AppSettings().OutputFolder);
  if (!FolderExists(Folder))
    return;
  SetColor(PanelCapture, QPalette::Window, QColor(255, 128, 0));
  PanelCaptureInfo->setText(Q(AppSettings().MS_Capture));
  PanelCaptureInfo->show();
  FitNotice(*PanelCaptureInfo);
  PanelCaptureInfo->raise();
  // Paints the frame and notice before the picture is fetched and saved, which can take a while.
  // It lets events in, hence the test of FClosed below.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  TimerCapture->start();
  TimerCaptureInfo->start();
  TBitmap* Bitmap = nullptr;
  int64_t PTS = 0;
  if (FClosed || !DEZudura.GetCurrentPicture(Bitmap, PTS) || !Bitmap)
    return;
  // The ending and the format written come from the same flag, so they always agree.
  const bool Jpeg = AppSettings().CaptureImgFormat != 0;
  std::string Path;
  MakeUniqueOutputPath(Folder, DEZudura.FileName(), Jpeg ? ".jpg" : ".bmp", Path);
  if (!SaveCapture(BitmapToImage(*Bitmap), Path, Jpeg))
    LogWorker().LogFmt(nullptr, llError, "Cannot save the captured picture to %s", Path.c_str());
}

// ---------------------------------------------------------------------------
// Events

bool TFrmRapidsplice::eventFilter(QObject* Watched, QEvent* Event)
{
  // A disabled bar ignores the pointer: its events reach the filter all the
  // same.
  if (Watched == TrackBarPos && !TrackBarPos->isEnabled())
    return TSkinForm::eventFilter(Watched, Event);
  // True swallows the event. The position bar is worked entirely from here, and the slider's own
  // paging and stepping would move it without a seek; on a row, a press is finished once the row
  // has handled it.
  switch (Event->type()) {
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonDblClick: {
    auto* M = static_cast<QMouseEvent*>(Event);
    if (Watched == TrackBarPos) {
      if (M->button() == Qt::LeftButton && Event->type() == QEvent::MouseButtonPress)
        FTrackTag = 1; // position reports leave the bar alone
      return true;
    }
    const int I = RowIndexOf(Watched);
    if (I < 0)
      break;
    // A double click arrives after an ordinary press, so the row is already selected when its
    // preview starts.
    if (Event->type() == QEvent::MouseButtonDblClick) {
      if (!Busy())
        PreviewRow(I);
    } else {
      RowMouseDown(I, M->button(), M->modifiers(), M->globalPosition().toPoint());
    }
    return true;
  }
  case QEvent::MouseButtonRelease:
    if (Watched == TrackBarPos) {
      auto* M = static_cast<QMouseEvent*>(Event);
      if (M->button() == Qt::LeftButton) {
        // Still not 0, so a position report during the seek cannot move the bar back to the old
        // place. It returns to 0 only after SeekToTrackBar, which must not throw for that reason.
        FTrackTag = 2;
        const QSignalBlocker Block(TrackBarPos);
        TrackBarPos->setValue(
            TrackBarPosFromX(int(M->position().x()), TrackBarPos->width(), TrackBarPos->maximum()));
        SeekToTrackBar();
        FTrackTag = 0;
      }
      return true;
    }
    break;
  case QEvent::MouseMove:
    if (Watched == TrackBarPos) {
      auto* M = static_cast<QMouseEvent*>(Event);
      // Moves without the button held are swallowed too, but change nothing. During a drag only
      // the bar moves; the seek waits for the release.
      if (FTrackTag == 1) {
        const QSignalBlocker Block(TrackBarPos);
        TrackBarPos->setValue(
            TrackBarPosFromX(int(M->position().x()), TrackBarPos->width(), TrackBarPos->maximum()));
      }
      return true;
    }
    break;
  case QEvent::KeyPress:
    if (Watched == TrackBarPos) {
      const int K = static_cast<QKeyEvent*>(Event)->key();
      // The arrow keys would move the slider without a seek; other keys go on to the window.
      if (K == Qt::Key_Left || K == Qt::Key_Right || K == Qt::Key_Up || K == Qt::Key_Down)
        return true;
    }
    break;
  default:
    break;
  }
  return TSkinForm::eventFilter(Watched, Event);
}

void TFrmRapidsplice::keyPressEvent(QKeyEvent* Event)
{
  // The button's state stands for the conditions: it is enabled only with a file open and no task
  // running.
  if ((Event->modifiers() & Qt::ControlModifier) && Event->key() == Qt::Key_C && BtnCapture->isEnabled()) {
    BtnCaptureClick();
    return;
  }
  TSkinForm::keyPressEvent(Event);
}

void TFrmRapidsplice::showEvent(QShowEvent* Event)
{
  // The hint in the middle of the player, its left edge inside it.
  PanelSM->move(std::max(0, (PanelCapture->width() - PanelSM->width()) / 2),
                (PanelCapture->height() - PanelSM->height()) / 2);
  TSkinForm::showEvent(Event);
}

// Escape and a closing dialog go through closing's checks.
void TFrmRapidsplice::reject() { close(); }

void TFrmRapidsplice::closeEvent(QCloseEvent* Event)
{
  // Refused while a join runs, while files are being added and inside a
  // progress report.
  if (PanelProcess->isVisible() || Busy() || FRunner.InProgressCall()) {
    Event->ignore();
    return;
  }
  // Callbacks first, then Stop, so that no end or progress report comes into the window while it
  // is being taken down.
  RIZoraruvDo.OnProgress = nullptr;
  RIZoraruvDo.OnTerminate = nullptr;
  try {
    RIZoraruvDo.Stop(true);
  } catch (const std::exception&) {
  }
  DEZudura.SetOnPosition2(nullptr);
  DEZudura.SetOnState(nullptr);
  // Set before the player stops: events still queued find it and return.
  FClosed = true;
  // A removal that is waiting would otherwise change the rows of a closed window.
  TimerDelOneItem->stop();
  DEZudura.Stop(true);
  PanelPlayer->DetachPlayer();
  FQuery.reset();
  SaveOpenPath(AppSettings(), "JOIN", FOpenPath);
  Event->accept();
  // Called by its class name on purpose: this window's own reject() calls close(), which would
  // lead back here.
  QDialog::reject(); // ends the modal loop
}

void ShowJoinerWindow(TWorkWindowHost& Host)
{
  // Made before the host hides: a joiner that cannot be made leaves it shown.
  TFrmRapidsplice Joiner;
  // Before the window runs, as its help button goes through the host. Joiner lives on the stack,
  // so its destructor runs as this function returns, after RunWorkWindow is done with it.
  Joiner.Host = &Host;
  RunWorkWindow(Host, Joiner);
}

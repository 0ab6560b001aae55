/*
 * Lets the user mark segments of one video, preview them and cut them out. A file passes through
 * OpenVideo into the player, whose open event fills the tags and the first row; SetTag then
 * carries later tag changes into the texts, the track bar and the selected row. Two engines read
 * the same file: DEZudura plays it, while ZAVidivir decodes the still pictures, and
 * CurrentPosition is the time both are brought back to. FDecoding counts decodes under way and
 * keeps timers and nested events from starting another. BtnCutClick copies the rows into a request
 * and hands it to Runner, which reports back through this window.
 */
#include "UnitRapidtrim.h"

#include "BitmapImage.h"

#include "CutProgressPanel.h"
#include "CutTrackBar.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "FFLogWorker.h"
#include "FFPlay.h"
#include "MyUtils.h"
#include "OpenablePath.h"
#include "UnitBitmapButton.h"
#include "UnitCutOption.h"
#include "UnitDrag.h"
#include "UnitJoinList.h"
#include "UnitLanguage.h"
#include "UnitMessage.h"
#include "UnitOutputName.h"
#include "UnitPanelPlayer.h"
#include "UnitRapidtrimFunction.h"
#include "UnitRapidtrimQuery.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"
#include "UnitWorkHost.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

constexpr const char* VideoFilter =
    "Video files|*.3GP;*.ASF;*.AVI;*.AVM;*.AVS;*.DAT;*.FLV;*.MKV;*.MOV;*.MP4;*.MPEG;*.MPG;*.NSV;*.OGM;*.RM;*.RMVB;"
    "*.TP;*.TS;*.VOB;*.WMV;*.WEBM;|All Files|*.*";

QString Q(const std::string& S) { return QString::fromStdString(S); }

const QColor FormColour(64, 74, 87);
const QColor SelectedRowColour(51, 59, 70);
const QColor SpanColour(50, 153, 204);

void SetColour(QWidget* W, QColor Background, QColor Text = Qt::white)
{
  QPalette P = W->palette();
  P.setColor(QPalette::Window, Background);
  P.setColor(QPalette::WindowText, Text);
  W->setPalette(P);
  // A child widget paints no background of its own by default, so the palette's Window colour
  // would stay unseen without this.
  W->setAutoFillBackground(true);
}

// The placeholder rows of the empty list.
class TListPanel : public QWidget {
public:
  using QWidget::QWidget;

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter P(this);
    const QColor C(181, 181, 181);
    QPen Pen(C);
    Pen.setStyle(Qt::DotLine);
    P.setPen(Pen);
    P.setBrush(Qt::NoBrush);
    QFont F("Tahoma");
    F.setPointSize(8);
    P.setFont(F);
    // The placeholders run down the whole height whether or not rows exist. Real rows are child
    // widgets, painted after their parent, so they lie on top. The first box spans 16 to 100 and
    // its dividing line stands at 112.
    for (int Y = 16; Y < height(); Y += RowPitch) {
      P.drawLine(8, Y + 96, width(), Y + 96);
      P.drawRect(16, Y, 84, 84);
      // drawText takes the baseline, so the font's ascent is added to put the top of the letters 5
      // pixels below the box's upper edge.
      P.drawText(21, Y + 5 + P.fontMetrics().ascent(), "N/A");
    }
  }
};

} // namespace

// Event filters of the window's own: the key preview over the whole
// application and the mouse on the rows. Kept apart from the skinned base's
// filter, which drags the window for whatever it watches.
class TCutterHook : public QObject {
public:
  TCutterHook(QObject* Parent, std::function<bool(QObject*, QEvent*)> Filter)
      : QObject(Parent), FFilter(std::move(Filter))
  {
  }

protected:
  // When the callback returns true the event stops here and the watched object does not get it, so
  // the callbacks return true just for what they have handled.
  bool eventFilter(QObject* Watched, QEvent* Event) override { return FFilter(Watched, Event); }

private:
  std::function<bool(QObject*, QEvent*)> FFilter;
};

// ===========================================================================
// Creation

TFrmRapidtrim::TFrmRapidtrim() : TSkinForm("FrmRapidtrim", 932, 535, true)
{
  // Both hooks exist before BuildControls, which installs RowHook on the list. KeyHook is
  // installed at the end of the constructor.
  KeyHook = new TCutterHook(this, [this](QObject* O, QEvent* E) { return KeyPreview(O, E); });
  RowHook = new TCutterHook(this, [this](QObject* O, QEvent* E) { return RowPress(O, E); });
  TAppSettings& S = AppSettings();
  // The player must exist before BuildControls, which attaches it to the player panel.
  DEZudura = std::make_unique<TDEZudura>();
  // Drivers the user chose through the environment stay chosen.
  if (const char* A = std::getenv("SDL_AUDIODRIVER"))
    DEZudura->SetAudioDriver(A);
  if (const char* V = std::getenv("SDL_VIDEODRIVER"))
    DEZudura->SetVideoDriver(V);
  ZAVidivir = std::make_unique<TZAVidivir>();
  RIZoraruvDo = std::make_unique<TRIZoraruv>();
  BuildControls();

  TCutTexts Texts;
  Texts.Process = S.MS_Process;
  Texts.InfoComplet = S.MS_InfoComplet;
  Texts.Error = S.MS_Error;
  Texts.BtnPause = S.MS_BtnPause;
  Texts.BtnResume = S.MS_BtnResume;
  Texts.EndedEarly = S.MS_EndedEarly;
  // Runner is built on a reference to RIZoraruvDo and on this window as its view, so it is created
  // after the one and destroyed before both.
  Runner = std::make_unique<TCutRunner>(*RIZoraruvDo, static_cast<ICutRunView&>(*this), AppCutNaming(), Texts);

  DEZudura->OnFileOpen = [this](TObject*, int64_t Duration, int, int, int&, int&) {
    Guarded(this, [&] { DEZuduraFileOpen(Duration); });
  };
  DEZudura->SetOnOpenFailed([this](TObject*) { Guarded(this, [&] { DEZuduraOpenFailed(); }); });
  DEZudura->SetOnPosition([this](TObject*, int64_t PTS) { Guarded(this, [&] { DEZuduraPosition(PTS); }); });
  DEZudura->SetOnState([this](TObject*, TPlayState St) { Guarded(this, [&] { DEZuduraState(St); }); });

  // Open dialog's folder from the settings.
  OpenDialogVideo->setDirectory(Q(LoadOpenPath(S, "CUT")));
  // The language goes first: SkinCutter then sets the title and, through ResetCutter, the time
  // texts, so these have the last word.
  ApplyCutterLanguage(S.LanguageName);
  SkinCutter();
  Shadow->SetShadowColor(Qt::black);
  AcceptFileDrops(
      ScrollBoxList->viewport(), [this](const QMimeData& D) { FilesDropped(DropFileNames(&D)); },
      [this] { return !Busy(); });
  // The whole player area takes drops, whatever stands on it: the player's
  // screen, the picture box that replaces it while no file plays, the hints.
  AcceptFileDrops(
      PanelCapture, [this](const QMimeData& D) { FilesDropped(DropFileNames(&D)); }, [this] { return !Busy(); });
  PlaceAddButtons();
  // The log goes into the user's state folder (the program folder may be read-only).
  try {
    FFLogger1 = std::make_unique<TFFLogger>();
    const std::string LogFile = S.StateFolder + "Cut.log";
    // Opening with trunc empties the log at the start of a session. With logging switched off the
    // file is not touched, and what an earlier session wrote stays.
    if (S.Log)
      std::ofstream(LogFile, std::ios::trunc);
    FFLogger1->SetLogToFile(true);
    FFLogger1->SetLogFile(LogFile);
    FFLogger1->SetLogLevel(AVLevelToLogLevel(S.LogType));
    FFLogger1->SetActive(S.Log);
  } catch (const std::exception&) {
    // Another window's logger serves the process.
    FFLogger1.reset();
  }
  // Installed last, so KeyPreview cannot meet half-built buttons. On the application object it
  // sees the events of the other windows too, which is why KeyPreview first tests whose widget was
  // hit.
  qApp->installEventFilter(KeyHook);
}

// Takes the parts down in order of dependence: hooks, callbacks, Runner, the cutter's work, then
// the player. It may run after closeEvent has already stopped much of this, so the steps have to
// bear being done twice.
TFrmRapidtrim::~TFrmRapidtrim()
{
  // The hooks go first: nothing of this class may run while the base
  // classes take the controls down.
  delete KeyHook;
  delete RowHook;
  DetachEvents();
  // Goes before RIZoraruvDo, whose reference it was given.
  Runner.reset();
  if (RIZoraruvDo)
    RIZoraruvDo->Stop(true);
  // The panel was handed a raw pointer by AttachPlayer, so it lets go of the player before the
  // reset below destroys it.
  PanelPlayer->DetachPlayer();
  if (DEZudura)
    DEZudura->Stop(true);
  DEZudura.reset();
  ZAVidivir.reset();
  RIZoraruvDo.reset();
}

// Cuts the engines off from this window so that stopping them cannot call into it. Called by
// closeEvent and again by the destructor; a callback added in the constructor must be cleared here
// as well.
void TFrmRapidtrim::DetachEvents()
{
  if (RIZoraruvDo) {
    RIZoraruvDo->OnProgress = nullptr;
    RIZoraruvDo->OnTerminate = nullptr;
  }
  if (DEZudura) {
    DEZudura->SetOnPosition(nullptr);
    DEZudura->SetOnState(nullptr);
    DEZudura->SetOnOpenFailed(nullptr);
    DEZudura->OnFileOpen = nullptr;
  }
}

// Builds the controls at fixed pixel positions, once, from the constructor. It needs the player
// and RowHook to exist already but not Runner, which the button handlers look up at the time of
// the click. The buttons and fields of the time line get their real places later from
// LayoutCutInfo.
void TFrmRapidtrim::BuildControls()
{
  auto Button = [](QWidget* Parent, const char* Name, const QString& Hint, int X, int Y, int W, int H,
                   const QString& Caption = {}) {
    auto* B = new TBitmapButton(Parent, Name, Caption);
    B->setToolTip(Hint);
    B->setGeometry(X, Y, W, H);
    return B;
  };
  auto Panel = [](QWidget* Parent, const char* Name, int X, int Y, int W, int H) {
    auto* P = new QWidget(Parent);
    P->setObjectName(Name);
    P->setGeometry(X, Y, W, H);
    return P;
  };
  auto Label = [](QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int W, int H) {
    auto* L = new QLabel(Text, Parent);
    L->setObjectName(Name);
    L->setGeometry(X, Y, W, H);
    return L;
  };
  BtnOpenFolder = AddTitleButton("BtnOpenFolder", "BtnFolder", "BtnFolderH", "Open Output Folder");
  BtnOption = AddTitleButton("BtnOption", "BtnOption", "BtnOptionH", "Options");
  BtnHelp = AddTitleButton("BtnHelp", "BtnHelp", "BtnHelpH", "Help");
  connect(BtnOpenFolder, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenFolderClick(); }));
  connect(BtnOption, &QAbstractButton::clicked, this, Guard(this, [] { ShowOptions(0, false); }));
  connect(BtnHelp, &QAbstractButton::clicked, this, Guard(this, [this] {
    if (Host)
      Host->OpenHelp();
  }));

  // ---- The list -------------------------------------------------------------
  QWidget* PanelLeft = Panel(this, "PanelLeft", 8, 36, 292, 495);
  QWidget* PanelLeftTop = Panel(PanelLeft, "PanelLeftTop", 0, 0, 292, 46);
  BtnOpen = Button(PanelLeftTop, "BtnOpen", "Open", 0, 5, 80, 36, "Open");
  BtnCut = Button(PanelLeftTop, "BtnCut", "Cut", 86, 5, 80, 36, "Cut");
  // Their pictures carry a symbol: the caption goes below it.
  BtnOpen->SetCaptionPlace(TBitmapButton::TCaptionPlace::Below);
  BtnCut->SetCaptionPlace(TBitmapButton::TCaptionPlace::Below);
  BtnAddItem = Button(PanelLeftTop, "BtnAddItem", "Add clip", 186, 8, 30, 30);
  BtnDelItem = Button(PanelLeftTop, "BtnDelItem", "Remove", 221, 8, 30, 30);
  BtnDelAll = Button(PanelLeftTop, "BtnDelAll", "Remove all clips", 256, 8, 30, 30);
  ScrollBoxList = new QScrollArea(PanelLeft);
  ScrollBoxList->setObjectName("ScrollBoxList");
  ScrollBoxList->setGeometry(0, 48, 292, 410);
  ScrollBoxList->setFrameShape(QFrame::NoFrame);
  ScrollBoxList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ScrollBoxList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  PanelList = new TListPanel;
  PanelList->setObjectName("PanelList");
  SetColour(PanelList, QColor(44, 51, 60));
  PanelList->resize(292 - ScrollBoxList->verticalScrollBar()->sizeHint().width(), 410);
  ScrollBoxList->setWidget(PanelList);
  // These two buttons share one place. PlaceAddButtons shows the first while the list is empty and
  // the second as soon as a row exists, moving both below the last row.
  BtnOpen2 = Button(PanelList, "BtnOpen2", "Open", 118, 50, 24, 24);
  BtnAddItem2 = Button(PanelList, "BtnAddItem2", "Add item", 118, 50, 24, 24);
  // This button and the next stay hidden. They hold the pictures that BuildRow and ShowPlayState
  // copy into the rows' own small buttons, so SkinCutter has to load each picture just once.
  BtnDelOneItem = Button(this, "BtnDelOneItem", "Remove", 0, 0, 30, 30);
  BtnPlayOneItem = Button(this, "BtnPlayOneItem", "Play", 0, 0, 18, 18);
  BtnDelOneItem->hide();
  BtnPlayOneItem->hide();
  QWidget* PanelLeftBottom = Panel(PanelLeft, "PanelLeftBottom", 0, 460, 292, 35);
  LabelItems = Label(PanelLeftBottom, "LabelItems", "", 4, 0, 288, 35);

  PopupMenuList = new QMenu(this);
  PopupMenuList->setObjectName("PopupMenuList");
  MenuItemOpen = PopupMenuList->addAction("Open new video");
  MenuItemOpen->setObjectName("MenuItemOpen");
  MenuItemAdd = PopupMenuList->addAction("Add clip");
  MenuItemAdd->setObjectName("MenuItemAdd");
  PopupMenuList->addSeparator();
  MenuItemOptions = PopupMenuList->addAction("Options");
  MenuItemOptions->setObjectName("MenuItemOptions");
  // The state is worked out when the menu opens. The add buttons stay enabled at the row limit, so
  // BtnAddItemClick tests the same two conditions again and tells the user which one failed.
  connect(PopupMenuList, &QMenu::aboutToShow, this, [this] {
    MenuItemAdd->setEnabled(static_cast<int>(Items.size()) < MaxSegmentRows && FileOpen());
  });
  connect(MenuItemOpen, &QAction::triggered, this, Guard(this, [this] { BtnOpenClick(); }));
  connect(MenuItemAdd, &QAction::triggered, this, Guard(this, [this] { BtnAddItemClick(); }));
  connect(MenuItemOptions, &QAction::triggered, this, Guard(this, [] { ShowOptions(0, false); }));
  PanelList->installEventFilter(RowHook);

  // ---- The preview ------------------------------------------------------------
  QWidget* PanelRight = Panel(this, "PanelRight", 306, 36, 618, 495);
  PanelCapture = new QFrame(PanelRight);
  PanelCapture->setObjectName("PanelCapture");
  PanelCapture->setGeometry(0, 2, 618, 340);
  SetColour(PanelCapture, Qt::black);
  // The decoder's still picture and the player's screen occupy the same rectangle, and one of them
  // is shown at a time. PlayerShown tells which, and captures and steps depend on it.
  ImagePlayer = Label(PanelCapture, "ImagePlayer", "", 2, 2, 614, 336);
  SetColour(ImagePlayer, Qt::black);
  PanelPlayer = new TPanelPlayer(PanelCapture);
  PanelPlayer->setGeometry(2, 2, 614, 336);
  PanelPlayer->AttachPlayer(DEZudura.get());
  PanelSM = Panel(PanelCapture, "PanelSM", 59, 90, 500, 150);
  QLabel* Steps[] = {
      Label(PanelSM, "LabelStep1", "Step 1 - Open a video file", 0, 0, 500, 30),
      Label(PanelSM, "LabelStep2", "Step 2 - Set start and end tags for this segment", 0, 36, 500, 30),
      Label(PanelSM, "LabelStep3", "Step 3 - If necessary, more segments can be added", 0, 72, 500, 30),
      Label(PanelSM, "LabelStep4", "Step 4 - start cutting", 0, 108, 500, 30)};
  for (QLabel* L : Steps)
    SetColour(L, Qt::black, QColor(200, 200, 200));
  PanelCaptureInfo = Label(PanelCapture, "PanelCaptureInfo", "", 109, 290, 400, 30);
  PanelCaptureInfo->setAlignment(Qt::AlignCenter);
  SetColour(PanelCaptureInfo, QColor(255, 128, 0));
  PanelCaptureInfo->hide();

  PanelTrackBar = Panel(PanelRight, "PanelTrackBar", 0, 346, 618, 42);
  TrackBarPos = new TCutTrackBar(PanelTrackBar);
  TrackBarPos->setGeometry(0, 0, 618, 42);
  TrackBarPos->OnChange = [this](int P) { Guarded(this, [&] { TrackBarPosChange(P); }); };
  // The next TrackBarPosChange takes this flag as the beginning of a drag: it records the
  // reference time and returns before it decodes anything.
  TrackBarPos->OnTrackMouseDown = [this] { TrackMouseDown = true; };
  // During a drag the preview shows whatever picture a quick seek finds. The release asks for the
  // exact picture at CurrentPosition, decoded from the timer.
  TrackBarPos->OnTrackMouseUp = [this](int) {
    Guarded(this, [&] {
      TrackMouseDown = false;
      ShowPreviewLater(-1, false);
    });
  };
  TrackBarPos->OnTagMouseDown = [this](int Which, int X) {
    (Which ? EndDragging : StartDragging) = true;
    (Which ? EndLastX : StartLastX) = X;
    TrackMouseDown = true;
  };
  // Moves a tag by the distance the mouse has gone since the last accepted move. With the tag at
  // 100 and Last at 40, a mouse at 47 asks for 107. Should DragTo hold the tag at 105, Last
  // becomes 45, so the tag starts back only when the mouse returns past 45 and keeps its place
  // under the pointer.
  auto TagMove = [this](int Which, int MouseX) {
    const TTagWhich W = static_cast<TTagWhich>(Which);
    int& Last = Which ? EndLastX : StartLastX;
    const int X = (Which ? Tags.EndX : Tags.StartX) + (MouseX - Last);
    const int Before = Which ? Tags.EndX : Tags.StartX;
    if (!Tags.DragTo(W, X))
      return;
    Last += (Which ? Tags.EndX : Tags.StartX) - Before;
    PlaceTagImages();
    // The selection and the position follow the tag, as a user change.
    const int P = (Which ? Tags.EndX : Tags.StartX) - Tags.X0;
    TrackBarPos->SetSelection(Tags.StartX - Tags.X0, Tags.EndX - Tags.X0);
    TrackBarPos->SetPosition(P);
    TrackBarPosChange(P);
  };
  TrackBarPos->OnTagMouseMove = [this, TagMove](int Which, int X) { Guarded(this, [&] { TagMove(Which, X); }); };
  // The last move is applied while the drag flag is still set, since TrackBarPosChange changes the
  // tag only in that state. After the flag falls, SetTag places the tag by its time and orders the
  // exact preview.
  TrackBarPos->OnTagMouseUp = [this, TagMove](int Which, int X) {
    Guarded(this, [&] {
      TagMove(Which, X);
      TrackMouseDown = false;
      (Which ? EndDragging : StartDragging) = false;
      const TTagWhich W = static_cast<TTagWhich>(Which);
      SetTag(W, true, true, W == tgStart ? Tags.StartTag : Tags.EndTag);
    });
  };

  QWidget* PanelBtn = Panel(PanelRight, "PanelBtn", 0, 390, 618, 30);
  PanelVideoLenInfo = Label(PanelBtn, "PanelVideoLenInfo", "", 0, 3, 200, 24);
  int X = 205;
  // Wide enough for their signs at the window's font.
  auto StepButton = [&](const char* Name, const QString& Hint, const QString& Caption) {
    TBitmapButton* B = Button(PanelBtn, Name, Hint, X, 4, 40, 22, Caption);
    // X is shared by reference, so the buttons stand in the order of the calls with a gap of 4
    // pixels: 205, 249, and then BtnPlay at 293. Inserting a button shifts those to its right, up
    // to the fixed BtnCapture at 590.
    X += 44;
    return B;
  };
  BtnPreKey = StepButton("BtnPreKey", "Previous keyframe", "|<<");
  BtnPreFrame = StepButton("BtnPreFrame", "Previous frame", "<|");
  // Play and Pause lie on the same spot and run the same handler, which toggles. ShowPlayState
  // decides which one is seen.
  BtnPlay = Button(PanelBtn, "BtnPlay", "Play", X, 6, 18, 18);
  BtnPause = Button(PanelBtn, "BtnPause", "Pause", X, 6, 18, 18);
  X += 30;
  BtnStop = Button(PanelBtn, "BtnStop", "Stop", X, 6, 18, 18);
  X += 30;
  BtnNextFrame = StepButton("BtnNextFrame", "Next frame", "|>");
  BtnNextKey = StepButton("BtnNextKey", "Next keyframe", ">>|");
  BtnSound = Button(PanelBtn, "BtnSound", "Mute", X + 10, 6, 18, 18);
  BtnSoundx = Button(PanelBtn, "BtnSoundx", "Not muted", X + 10, 6, 18, 18);
  BtnSoundx->hide();
  TrackBarA = new QSlider(Qt::Horizontal, PanelBtn);
  TrackBarA->setObjectName("TrackBarA");
  TrackBarA->setToolTip("Volume");
  TrackBarA->setRange(0, 128);
  TrackBarA->setGeometry(X + 34, 5, 90, 20);
  BtnCapture = Button(PanelBtn, "BtnCapture", "Capture (Ctrl+C)", 590, 6, 18, 18);
  // The numbers are the Step values that ShowFrameAt switches on, so the two must change together.
  const std::pair<TBitmapButton*, int> StepTags[] = {{BtnNextFrame, 0}, {BtnNextKey, 1}, {BtnPreFrame, 2}, {BtnPreKey, 3}};
  // The lambda copies Tag through an initialiser because C++17 does not let a lambda capture a
  // structured binding by name.
  for (auto [B, Tag] : StepTags)
    connect(B, &QAbstractButton::clicked, this, Guard(this, [this, Tag = Tag] { BtnStepClick(Tag); }));
  connect(BtnPlay, &QAbstractButton::clicked, this, Guard(this, [this] { BtnPlayClick(); }));
  connect(BtnPause, &QAbstractButton::clicked, this, Guard(this, [this] { BtnPlayClick(); }));
  connect(BtnStop, &QAbstractButton::clicked, this, Guard(this, [this] { BtnStopClick(); }));
  connect(BtnSound, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSoundClick(0); }));
  connect(BtnSoundx, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSoundClick(1); }));
  connect(TrackBarA, &QSlider::valueChanged, this, Guard(this, [this](int P) { TrackBarAChange(P); }));
  connect(BtnCapture, &QAbstractButton::clicked, this, Guard(this, [this] { BtnCaptureClick(); }));

  // ---- Segment times ----------------------------------------------------------
  PanelCutInfo = Panel(PanelRight, "PanelCutInfo", 0, 424, 618, 68);
  LabelTime = Label(PanelCutInfo, "LabelTime", "", 0, 2, 618, 22);
  auto Edit = [&](const char* Name) {
    auto* E = new QLineEdit(PanelCutInfo);
    E->setObjectName(Name);
    // The mask keeps the separators in place and admits digits only, but it does not insist on
    // each digit. A field may therefore be read half filled, and EditChange passes the text
    // through the clamping functions before using it.
    E->setInputMask("00:00:00.000;_");
    E->setMaxLength(12);
    E->setText("00:00:00.000");
    E->resize(104, 24);
    return E;
  };
  EditBegin = Edit("EditBegin");
  EditEnd = Edit("EditEnd");
  // The x values of 0 in this group are placeholders; LayoutCutInfo sets the places.
  BtnSetBegin = Button(PanelCutInfo, "BtnSetBegin", "Set as start tag", 0, 32, 70, 26, "[ Set");
  BtnGoToBegin = Button(PanelCutInfo, "BtnGoToBegin", "Locate to the start tag", 0, 32, 40, 26, "[<");
  BtnUpBegin = Button(PanelCutInfo, "BtnUpBegin", "", 0, 32, 16, 12, "+");
  BtnDownBegin = Button(PanelCutInfo, "BtnDownBegin", "", 0, 46, 16, 12, "-");
  BtnUpEnd = Button(PanelCutInfo, "BtnUpEnd", "", 0, 32, 16, 12, "+");
  BtnDownEnd = Button(PanelCutInfo, "BtnDownEnd", "", 0, 46, 16, 12, "-");
  BtnGoToEnd = Button(PanelCutInfo, "BtnGoToEnd", "Locate to the end tag", 0, 32, 40, 26, ">]");
  BtnSetEnd = Button(PanelCutInfo, "BtnSetEnd", "Set as end tag", 0, 32, 70, 26, "Set ]");
  connect(BtnSetBegin, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSetBeginClick(); }));
  connect(BtnSetEnd, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSetEndClick(); }));
  connect(BtnGoToBegin, &QAbstractButton::clicked, this, Guard(this, [this] { GoToStartTag(); }));
  connect(BtnGoToEnd, &QAbstractButton::clicked, this, Guard(this, [this] { GoToEndTag(); }));
  connect(BtnUpBegin, &QAbstractButton::clicked, this, Guard(this, [this] { BtnUpDownClick(tgStart, 1); }));
  connect(BtnDownBegin, &QAbstractButton::clicked, this, Guard(this, [this] { BtnUpDownClick(tgStart, -1); }));
  connect(BtnUpEnd, &QAbstractButton::clicked, this, Guard(this, [this] { BtnUpDownClick(tgEnd, 1); }));
  connect(BtnDownEnd, &QAbstractButton::clicked, this, Guard(this, [this] { BtnUpDownClick(tgEnd, -1); }));
  // textEdited comes from the user's typing and not from setText, so times written by the program
  // do not return here as input.
  connect(EditBegin, &QLineEdit::textEdited, this, Guard(this, [this] { EditChange(tgStart); }));
  connect(EditEnd, &QLineEdit::textEdited, this, Guard(this, [this] { EditChange(tgEnd); }));

  connect(BtnOpen, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenClick(); }));
  connect(BtnOpen2, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenClick(); }));
  connect(BtnCut, &QAbstractButton::clicked, this, Guard(this, [this] { BtnCutClick(); }));
  connect(BtnAddItem, &QAbstractButton::clicked, this, Guard(this, [this] { BtnAddItemClick(); }));
  connect(BtnAddItem2, &QAbstractButton::clicked, this, Guard(this, [this] { BtnAddItemClick(); }));
  connect(BtnDelItem, &QAbstractButton::clicked, this, Guard(this, [this] { BtnDelItemClick(); }));
  connect(BtnDelAll, &QAbstractButton::clicked, this, Guard(this, [this] { BtnDelAllClick(); }));

  // ---- Overlays and timers ------------------------------------------------------
  PanelProcess = new TCutProgressPanel(this);
  // Runner is created after this function has run. The lambda reads the member when clicked, so no
  // early null pointer is kept.
  PanelProcess->OnPauseClick = [this] { Guarded(this, [this] { Runner->PauseClick(); }); };
  PanelProcess->OnCancelClick = [this] { Guarded(this, [this] { Runner->CancelClick(); }); };
  PanelWait = Panel(this, "PanelWait", 366, 220, 200, 60);
  SetColour(PanelWait, QColor(36, 42, 50));
  QLabel* LabelWait = Label(PanelWait, "LabelWait", "Opening...", 0, 0, 200, 60);
  LabelWait->setAlignment(Qt::AlignCenter);
  PanelWait->hide();

  // Makes a single-shot timer for a member function. Each shot has to be started anew, so a
  // handler that wants another try, such as TimerOpenTimer, calls start itself.
  auto Timer = [this](const char* Name, int Interval, void (TFrmRapidtrim::*Handler)()) {
    auto* T = new QTimer(this);
    T->setObjectName(Name);
    T->setSingleShot(true);
    T->setInterval(Interval);
    connect(T, &QTimer::timeout, this, Guard(this, [this, Handler] { (this->*Handler)(); }));
    return T;
  };
  TimerDisPic = Timer("TimerDisPic", 500, &TFrmRapidtrim::TimerDisPicTimer);
  TimerOpen = Timer("TimerOpen", 50, &TFrmRapidtrim::TimerOpenTimer);
  TimerPlayItem = Timer("TimerPlayItem", 10, &TFrmRapidtrim::TimerPlayItemTimer);
  // The row to remove travels in the timer's "Tag" property, set by RowRemoveClick just before the
  // start.
  TimerDelOneItem = new QTimer(this);
  TimerDelOneItem->setObjectName("TimerDelOneItem");
  TimerDelOneItem->setSingleShot(true);
  TimerDelOneItem->setInterval(10);
  connect(TimerDelOneItem, &QTimer::timeout, this,
          Guard(this, [this] { RemoveRowAt(TimerDelOneItem->property("Tag").toInt()); }));
  TimerCapture = new QTimer(this);
  TimerCapture->setObjectName("TimerCapture");
  TimerCapture->setSingleShot(true);
  TimerCapture->setInterval(200);
  connect(TimerCapture, &QTimer::timeout, this, [this] { SetColour(PanelCapture, Qt::black); });
  TimerCaptureInfo = new QTimer(this);
  TimerCaptureInfo->setObjectName("TimerCaptureInfo");
  TimerCaptureInfo->setSingleShot(true);
  TimerCaptureInfo->setInterval(1800);
  connect(TimerCaptureInfo, &QTimer::timeout, this, [this] { PanelCaptureInfo->hide(); });

  // One dialog object serves the window's whole life, so its folder lasts from one opening to the
  // next and can be saved by closeEvent.
  OpenDialogVideo = new QFileDialog(this);
  OpenDialogVideo->setObjectName("OpenDialogVideo");
  OpenDialogVideo->setFileMode(QFileDialog::ExistingFile);
  OpenDialogVideo->setOption(QFileDialog::DontUseNativeDialog);
  PrepareFileDialog(*OpenDialogVideo);
  OpenDialogVideo->setNameFilters({"Video files (*.3gp *.asf *.avi *.avm *.avs *.dat *.flv *.mkv *.mov *.mp4 *.mpeg "
                                   "*.mpg *.nsv *.ogm *.rm *.rmvb *.tp *.ts *.vob *.wmv *.webm *.3GP *.ASF *.AVI "
                                   "*.MKV *.MOV *.MP4 *.MPG *.TS *.WMV *.WEBM)",
                                   "All Files (*)"});
}

void TFrmRapidtrim::SkinCutter()
{
  SetTitle(AppSettings().LanguageName == "Chinese" ? QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91\xe5\x89\xaa\xe5\x88\x87")
                                                   : "Trimweld - Cut");
  const std::pair<TBitmapButton*, const char*> Pictures[] = {
      {BtnOpen2, "BtnOpen24"},  {BtnAddItem2, "BtnAdd24"},     {BtnAddItem, "BtnAdd30"},   {BtnDelItem, "BtnDel30"},
      {BtnDelAll, "BtnDelAll30"}, {BtnOpen, "BtnOpen80"},      {BtnCut, "BtnCut80"},       {BtnPlay, "BtnPlay18"},
      {BtnPause, "BtnPause18"}, {BtnStop, "BtnStop18"},        {BtnSound, "BtnSound18"},   {BtnSoundx, "BtnSoundx18"},
      {BtnCapture, "BtnCapture18"}, {BtnDelOneItem, "BtnDel30"}, {BtnPlayOneItem, "BtnPlay18"},
  };
  for (auto [B, Name] : Pictures) {
    // Each button has its own try, so a picture that cannot be loaded costs that one button its
    // picture while the loop goes on with the rest.
    try {
      B->SetPictures(Name, std::string(Name) + "H");
    } catch (const std::exception&) {
      // The caption stays visible.
    }
  }
  ResetCutter();
  PanelProcess->hide();
  // A new slider stands at 0, so this is a change and fires TrackBarAChange, which passes the
  // volume to the player and shows the unmuted button.
  TrackBarA->setValue(64);
}

void TFrmRapidtrim::ApplyCutterLanguage(const std::string& Language)
{
  try {
    const TAppSettings& S = AppSettings();
    ApplyLanguageFile(this, LanguageFileName(S.AppFolder, Language));
    PanelCaptureInfo->setText(Q(S.MS_Capture));
    ApplyLanguageFonts(this, Language);
    // The time texts in the narrow places take a smaller size of the font.
    QFont Small = font();
    // Four pixels below the window's font but not under 11: a font of 16 gives 12, one of 13 gives
    // 11.
    Small.setPixelSize(std::max(11, Small.pixelSize() - 4));
    for (QWidget* W : std::initializer_list<QWidget*>{PanelVideoLenInfo, EditBegin, EditEnd, LabelItems})
      W->setFont(Small);
    // The signs of the small step buttons beside the edits: a size whose
    // lines fit their height.
    QFont Sign = font();
    // Shrinks one pixel at a time until a line fits the button's 12 pixels, and stops at 6 even if
    // it still does not fit.
    while (Sign.pixelSize() > 6 && QFontMetrics(Sign).height() > BtnUpBegin->height())
      Sign.setPixelSize(Sign.pixelSize() - 1);
    for (QWidget* W : std::initializer_list<QWidget*>{BtnUpBegin, BtnDownBegin, BtnUpEnd, BtnDownEnd})
      W->setFont(Sign);
    CentreTitle();
  } catch (const std::exception&) {
    // A language that cannot be applied leaves the texts as they are.
  }
}

void TFrmRapidtrim::ShowLenInfo(int64_t Position) { PanelVideoLenInfo->setText(Q(VideoLenText(Position, FileDuration))); }

// Works outwards from the two time fields; each move uses the place of a control moved before it,
// so the order matters. With a 618 pixel panel and fields of 104, EditBegin lands at (618 - 208 -
// 10) / 2 - 20 = 180 and EditEnd at 334. The outer buttons then begin at 29 and end at 589, which
// leaves 29 pixels on both sides.
void TFrmRapidtrim::LayoutCutInfo()
{
  const int W = PanelCutInfo->width();
  const int Y = 32;
  EditBegin->move((W - EditBegin->width() - EditEnd->width() - 10) / 2 - 20, Y + 1);
  EditEnd->move(EditBegin->x() + EditBegin->width() + 50, Y + 1);
  BtnUpBegin->move(EditBegin->x() - 5 - BtnUpBegin->width(), Y);
  BtnDownBegin->move(BtnUpBegin->x(), Y + 14);
  BtnUpEnd->move(EditEnd->x() + EditEnd->width() + 5, Y);
  BtnDownEnd->move(BtnUpEnd->x(), Y + 14);
  BtnGoToBegin->move(BtnUpBegin->x() - 10 - BtnGoToBegin->width(), Y);
  BtnSetBegin->move(BtnGoToBegin->x() - 10 - BtnSetBegin->width(), Y);
  BtnGoToEnd->move(BtnUpEnd->x() + BtnUpEnd->width() + 10, Y);
  BtnSetEnd->move(BtnGoToEnd->x() + BtnGoToEnd->width() + 10, Y);
  LabelTime->setAlignment(Qt::AlignCenter);
}

// Puts the window back to its state without a file: times, tags, rows, texts and preview. It
// neither stops the player nor closes the decoder, so callers that drop an open file, such as
// RemoveRowAt, stop the player first.
void TFrmRapidtrim::ResetCutter()
{
  FileDuration = 0;
  FirstKeyFrame = UnknownTime;
  FrameDuration = 0;
  LastDecodedPos = -1;
  DecodeBusy = false;
  Source = TCutSource{};
  SourceInfoText.clear();
  CurrentPosition = 0;
  PlayerTag = 0;
  PanelVideoLenInfo->setText(" 00:00:00.000 / 00:00:00.000");
  LabelTime->setText(Q(LengthText(AppSettings().MS_Len, 0)).replace("00:00:00.000", "00:00:00.000"));
  EditBegin->setText("00:00:00.000");
  EditEnd->setText("00:00:00.000");
  LayoutCutInfo();
  FPreview = QImage();
  ImagePlayer->setPixmap(QPixmap());
  ImagePlayer->show();
  PanelPlayer->hide();
  PlayerShown = false;
  PanelSM->show();
  SetPlayerControlsEnabled(false);
  // FileDuration is already 0 here, which InitTags relies on, as it passes that field to Tags. The
  // tags are left disabled.
  InitTags(0);
  ClearRows();
  UpdateItemsLabel();
  // Pending events run inside this call, so a caller has to expect that timers or player notices
  // have been handled when ResetCutter returns.
  LetMessagesRun();
}

void TFrmRapidtrim::SetPlayerControlsEnabled(bool E)
{
  for (QWidget* W : std::initializer_list<QWidget*>{
           BtnGoToBegin, BtnGoToEnd, BtnSetBegin, BtnSetEnd, BtnUpBegin, BtnDownBegin, BtnUpEnd, BtnDownEnd, EditBegin,
           EditEnd, BtnPreKey, BtnPreFrame, BtnPlay, BtnPause, BtnStop, BtnNextFrame, BtnNextKey, BtnSound, BtnSoundx,
           TrackBarA, BtnCapture})
    W->setEnabled(E);
}

void TFrmRapidtrim::SetControlsEnabled(bool E)
{
  // While a job runs nothing of the player may be used; afterwards only what
  // an open file allows.
  SetPlayerControlsEnabled(E && FileOpen());
  for (QWidget* W : std::initializer_list<QWidget*>{BtnOpen, BtnOpen2, BtnCut, BtnAddItem, BtnAddItem2, BtnDelItem,
                                                      BtnDelAll, TrackBarPos, BtnOpenFolder, BtnOption, BtnHelp})
    W->setEnabled(E);
  // A row can be removed whenever the window is enabled, but playing it needs an open file as
  // well.
  for (TMyCutItem& I : Items) {
    I.RemoveButton->setEnabled(E);
    I.PlayButton->setEnabled(E && FileOpen());
  }
  EnableTags(E && FileOpen());
}

bool TFrmRapidtrim::Busy() const { return Runner && Runner->Busy(); }

// Lets repaints, timers and queued notices run in the midst of a longer step. User input is held
// back, not lost: clicks and keys wait for the next full event loop. State read before this call
// may be out of date after it, so callers test rows and flags again.
void TFrmRapidtrim::LetMessagesRun()
{
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  ProcessPendingMessages();
}

void TFrmRapidtrim::ShowWait()
{
  PanelWait->show();
  PanelWait->raise();
  LetMessagesRun();
}

void TFrmRapidtrim::HideWait() { PanelWait->hide(); }

// ===========================================================================
// Opening

void TFrmRapidtrim::BtnOpenClick()
{
  if (OpenDialogVideo->exec() != QDialog::Accepted || OpenDialogVideo->selectedFiles().isEmpty())
    return;
  const QString File = OpenDialogVideo->selectedFiles().front();
  OpenDialogVideo->setDirectory(QFileInfo(File).absolutePath());
  if (!ReplaceConfirmed(File.toStdString()))
    return;
  OpenVideo(File.toStdString());
}

bool TFrmRapidtrim::ReplaceConfirmed(const std::string& FileName)
{
  // The rows belong to the open file: they go with it only when the user
  // says so.
  const std::string Current = DEZudura->FileName();
  // With no current file, or one that has since vanished from the disk, there is nothing to lose
  // and no question is asked.
  if (Current.empty() || !std::filesystem::exists(Current))
    return true;
  return AskYesNo(this, AppSettings().MS_OpenInfo + "\n" + FileName, TMsgIcon::Information);
}

// Opens a file in two halves. This half checks the file with a fresh reader, clears the old one
// away and starts the player; the rest follows in DEZuduraFileOpen or DEZuduraOpenFailed when the
// player reports. The libraries are loaded on first use, before any reader is tried.
void TFrmRapidtrim::OpenVideo(const std::string& FileName)
{
  // A decode may be further up the call stack, waiting in LetMessagesRun. Replacing ZAVidivir now
  // would destroy the reader it is using.
  if (FDecoding > 0 || Busy())
    return;
  // Its destructor hides the wait panel on each way out, the early returns included.
  struct TWaitPanel {
    TFrmRapidtrim* W;
    ~TWaitPanel() { W->HideWait(); }
  } Wait{this};
  ShowWait();
  const TAppSettings& S = AppSettings();
  const std::string LibPath = S.AppFolder + "LibAV/";
  if (!TCustomPlayer::LibrariesLoaded() && !DEZudura->LoadLibraries(LibPath)) {
    ::ShowError(this, S.MS_ErrorLib);
    return;
  }
  if (!RIZoraruvDo->LibrariesLoaded() && !RIZoraruvDo->LoadLibraries(LibPath)) {
    ::ShowError(this, S.MS_ErrorLib);
    return;
  }
  LetMessagesRun();
  // The new file must open before anything of the open one goes: a file
  // that does not open leaves the current file and its rows as they are.
  auto Checked = std::make_unique<TZAVidivir>();
  // The path test stands first, so LoadFile is not reached for a path that fails it. Until this
  // line has passed, the open file and its rows are unchanged.
  if (!OpenableLocalPath(FileName) || !Checked->LoadFile(FileName)) {
    ::ShowError(this, S.MS_ErrorOpen);
    return;
  }
  PausePreview();
  DEZudura->Stop(false);
  ZAVidivir->CloseFile();
  // The checked reader serves as the window's decoder from now on.
  ZAVidivir = std::move(Checked);
  ResetCutter();
  LetMessagesRun();
  // The panel's native handle is passed under the xcb platform only; elsewhere the player gets 0.
  // The file is opened with " -pause", and the first picture comes from the decoder once the start
  // tag is set.
  const uintptr_t Handle = QGuiApplication::platformName() == "xcb" ? PanelPlayer->ScreenHandle() : 0;
  DEZudura->Open(FileName, Handle, " -pause");
}

void TFrmRapidtrim::DEZuduraOpenFailed()
{
  // The window is emptied before the box appears, so the user reads the message over an empty
  // window and not over rows of a file that is gone.
  ResetCutter();
  ::ShowError(this, AppSettings().MS_ErrorOpen);
}

// Second half of opening, run when the player knows the duration. The order counts: tags first,
// then the row that takes its times from them, then the source data, and last the start tag, which
// needs the first key frame. A negative duration counts as a failed open and stops the player.
void TFrmRapidtrim::DEZuduraFileOpen(int64_t ADuration)
{
  FileDuration = ADuration;
  if (ADuration < 0) {
    DEZuduraOpenFailed();
    DEZudura->ClearScreenMode = 1;
    DEZudura->Stop(false);
    DEZudura->ClearScreenMode = -1;
    return;
  }
  PanelSM->hide();
  ShowLenInfo(0);
  LetMessagesRun();
  // InitTags switches the tags off, so they are enabled after it; SetTag would ignore every call
  // otherwise.
  InitTags(FileDuration);
  // Without a duration nothing can be placed or stepped.
  EnableTags(FileOpen());
  DEZudura->AudioVolume = VolumeFromSlider(TrackBarA->value());
  // The mute choice lives in which sound button is showing. isHidden is asked because isVisible
  // would also be false while the window itself is not on screen.
  DEZudura->Mute = !BtnSoundx->isHidden();
  // The first row covers the whole file. The tags already span the same range, so SelectRow is
  // told to leave them alone.
  const int Row = AddSegmentRow();
  if (Row >= 0)
    SelectRow(Row, false);
  UpdateTagTexts(true);
  SetPlayerControlsEnabled(FileOpen());

  ++FDecoding;
  struct TDone {
    int& N;
    ~TDone() { --N; }
  } Done{FDecoding};
  // OpenVideo has usually handed over a reader with this file loaded, and then it is not read a
  // second time. The load on the next line serves when the names differ or the reader holds
  // nothing.
  const bool Loaded = ZAVidivir->FormatContext() && ZAVidivir->GetFileName() == DEZudura->FileName();
  if (Loaded || ZAVidivir->LoadFile(DEZudura->FileName())) {
    Source = ReadCutSource(*ZAVidivir);
    ZAVidivir->GetFileInfoText(SourceInfoText);
  } else {
    Source = TCutSource{};
    Source.FileName = DEZudura->FileName();
    Source.AudioEncoder = "None";
  }
  Source.FileName = DEZudura->FileName();
  Source.FileDuration = FileDuration;
  FrameDuration = Source.FrameDuration;
  FirstKeyFrame = Source.FirstKeyFrame;
  // Starts the segment at the first key frame if that is known and later than 0, otherwise at 0: a
  // first key frame at 80000 microseconds puts the tag at 0.08 s. The preview and the thumbnail
  // come from a timer, after Done has lowered FDecoding; ShowFrameAt would refuse them now.
  SetTag(tgStart, true, true, KeyFrameKnown(FirstKeyFrame) && FirstKeyFrame > 0 ? FirstKeyFrame : 0);
}

// Takes the first file of a drop and ignores the others. The work is left to TimerOpen, so the
// drop handler returns before any question box or opening begins.
void TFrmRapidtrim::FilesDropped(const std::vector<std::string>& Files)
{
  if (Busy() || Files.empty())
    return;
  if (!DropAccepted(Files.front(), VideoFilter))
    return;
  DroppedFile = Files.front();
  TimerOpen->start();
}

void TFrmRapidtrim::TimerOpenTimer()
{
  TimerOpen->stop();
  if (FDecoding > 0) {
    // A decode is under way; try again once it is done.
    TimerOpen->start();
    return;
  }
  // Tested again at this point because the file may have been moved or deleted since the drop.
  if (DroppedFile.empty() || !std::filesystem::exists(DroppedFile))
    return;
  // Nothing to ask about for a pipe or a device: it is never opened.
  if (!OpenableLocalPath(DroppedFile)) {
    ::ShowError(this, AppSettings().MS_ErrorOpen);
    return;
  }
  if (!ReplaceConfirmed(DroppedFile))
    return;
  OpenVideo(DroppedFile);
}

void TFrmRapidtrim::BtnCaptureClick()
{
  const TAppSettings& S = AppSettings();
  const std::string Folder = WithTrailingBackslash(S.OutputFolder);
  if (Folder.empty() || !std::filesystem::is_directory(Folder))
    return;
  // The orange frame lasts 200 ms and the notice 1800 ms, each ended by its own timer. Both begin
  // before the picture is fetched, so they also appear when no picture can be had.
  SetColour(PanelCapture, QColor(255, 128, 0));
  PanelCaptureInfo->setText(Q(S.MS_Capture));
  PanelCaptureInfo->show();
  FitNotice(*PanelCaptureInfo);
  PanelCaptureInfo->raise();
  LetMessagesRun();
  TimerCapture->start();
  TimerCaptureInfo->start();
  QImage Picture;
  // Takes the picture from whichever engine is on display. Both deliver it at the size they
  // decoded, not at the scaled size of the preview.
  if (PlayerShown ? !PlayerPicture(Picture) : !GrabPicture(Picture))
    return;
  std::string Name;
  MakeUniqueOutputPath(Folder, DEZudura->FileName(), S.CaptureImgFormat != 0 ? ".jpg" : ".bmp", Name);
  if (!Picture.save(Q(Name), S.CaptureImgFormat != 0 ? "JPG" : "BMP"))
    LogWorker().Log(nullptr, llError, "Cannot save the captured picture " + Name);
}

void TFrmRapidtrim::BtnOpenFolderClick()
{
  const std::string Folder = AppSettings().OutputFolder;
  if (!Folder.empty() && std::filesystem::is_directory(Folder))
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(Folder)));
  else
    ShowInfo(this, AppSettings().MS_PathNotExist);
}

// ===========================================================================
// Cutting

void TFrmRapidtrim::BtnCutClick()
{
  const TAppSettings& S = AppSettings();
  if (!FileOpen() || Items.empty()) {
    ShowInfo(this, S.MS_NeedVideo);
    return;
  }
  PausePreview();
  // Stays 0 if there is no video stream or its rate has no valid denominator. Otherwise the rate
  // is rounded to a whole number: 30000/1001 is 29.97 and gives 30.
  int FPS = 0;
  TVideoStreamInfo Video;
  if (DEZudura->Decoder().VideoStreamCount() > 0 && DEZudura->Decoder().GetVideoStreamInfo(Video) &&
      Video.FrameRate.den > 0)
    FPS = static_cast<int>(std::nearbyint(static_cast<double>(Video.FrameRate.num) / Video.FrameRate.den));
  const bool FastPossible = !Source.VideoEncoder.empty() && !Source.AudioEncoder.empty();
  // The exact mode needs what the fast mode needs, and is also withheld when the file's
  // information text names HE-AAC.
  const bool ExactPossible = FastPossible && SourceInfoText.find("HE-AAC") == std::string::npos;
  // Created on the first cut and kept until the window closes, so the same dialog object serves
  // later cuts.
  if (!FrmRapidtrimQuery)
    FrmRapidtrimQuery = std::make_unique<TFrmRapidtrimQuery>(this);
  std::string FormatKey;
  ZAVidivir->GetFormatName(FormatKey);
  TCutAnswer Answer;
  Answer.InOne = false;
  if (!FrmRapidtrimQuery->ShowCutOutputDialog(DEZudura->FileName(), FormatKey, DEZudura->FrameWidth,
                                              DEZudura->FrameHeight, FPS, static_cast<int>(Items.size()),
                                              FastPossible, ExactPossible, Answer, CopyExtension(Source)))
    return;
  // The state may have changed while the dialog was up.
  if (!FileOpen() || Items.empty() || Busy())
    return;
  // The request holds copies of the source data and of the rows' times, so the run works on the
  // values of this moment and not on the live rows.
  TCutRequest R;
  R.Source = Source;
  for (const TMyCutItem& I : Items)
    R.Rows.push_back({I.Start, I.End});
  R.Mode = Answer.Mode;
  R.Fields = Answer.Fields;
  R.AutoText = S.MS_Auto;
  R.InOne = Answer.InOne;
  R.OutputFolder = WithTrailingBackslash(S.OutputFolder);
  // Only parts and concat lists go to the work folder; the other modes write
  // straight into the output folder and do not depend on it.
  if (NeedsWorkFolder(R.Mode, R.InOne))
    R.WorkFolder = GetWorkFolder(S.ConfigFolder);
  // The rows' probes read the file on a thread of their own while the panel
  // shows the preparation; the run starts when they are done.
  Runner->PrepareRun(R, [this](const std::vector<TCutRow>& Rows) {
    // Prepared rows are matched to the list by index. Both sizes are tested, so a list that has
    // changed length in the meantime is not overrun.
    for (size_t I = 0; I < Items.size() && I < Rows.size(); ++I)
      Items[I].KeyFrame = Rows[I].KeyFrame;
  });
}

void TFrmRapidtrim::ShowProgressPanel()
{
  const TAppSettings& S = AppSettings();
  PanelProcess->ShowPanel(Q(S.MS_BtnPause), Q(S.MS_Cancel));
  PanelProcess->raise();
}

void TFrmRapidtrim::ShowPreparation(int Percent)
{
  const TAppSettings& S = AppSettings();
  PanelProcess->ShowPreparation(Percent, Q(S.MS_Preparing), Q(S.MS_Cancel));
}

void TFrmRapidtrim::HideProgressPanel()
{
  TakeDownBoxes(PanelProcess); // a cancel question on show has had its day
  PanelProcess->HidePanel();
}

void TFrmRapidtrim::UpdateProgress(int Percent, const std::string& NumText, const std::string& OutputText,
                                   const std::string& SpeedText)
{
  PanelProcess->UpdateProgress(Percent, Q(NumText), Q(OutputText), Q(SpeedText));
}

void TFrmRapidtrim::ShowCompletion(const std::string& Text)
{
  const TAppSettings& S = AppSettings();
  PanelProcess->ShowCompletion(Q(Text), Q(S.MS_Open), Q(S.MS_Ok));
  // A cancel question on show would be answered after the end: it goes.
  TakeDownBoxes(PanelProcess);
}

void TFrmRapidtrim::ShowCompletionNote(const std::string& Text, const std::string& Note)
{
  // The completion line is one line: a note that does not fit beside the
  // text is shown whole in a box after it.
  const QString Whole = Q(Text + " " + Note);
  const QLabel* Line = PanelProcess->LabelOutPut;
  const bool Fits = Note.find('\n') == std::string::npos &&
                    Line->fontMetrics().horizontalAdvance(Whole) <= PanelProcess->width() - 10 - 30;
  // The completion is put on the panel before the box, so the finished state stands behind the
  // note while the user reads it.
  ShowCompletion(Fits ? Text + " " + Note : Text);
  if (!Fits)
    MessageBoxShow(this, Note, AppSettings().MS_Error, TMsgIcon::Warning);
}

void TFrmRapidtrim::DisableCancel() { PanelProcess->BtnTaskCancel->setEnabled(false); }

void TFrmRapidtrim::SetPauseCaption(const std::string& Caption) { PanelProcess->SetPauseCaption(Q(Caption)); }

bool TFrmRapidtrim::AskCancel()
{
  // A job that ended just before the click has its end waiting: taken first,
  // it leaves nothing to cancel and no question to ask.
  LetMessagesRun();
  const TCutRunner::TState State = Runner->State();
  if (State != TCutRunner::TState::FirstBatch && State != TCutRunner::TState::SecondBatch)
    return false;
  // Over the panel: an end that comes meanwhile takes it down.
  return AskYesNo(PanelProcess, AppSettings().MS_InfoCancelTask);
}

void TFrmRapidtrim::ShowError(const std::string& Text) { MessageBoxShow(this, Text, "", TMsgIcon::Error); }

void TFrmRapidtrim::ShowWarning(const std::string& Text)
{
  MessageBoxShow(this, Text, AppSettings().MS_Error, TMsgIcon::Warning);
}

void TFrmRapidtrim::ShowInFolder(const std::string& File, const std::string& Folder)
{
  ShowInFileManager(File, Folder);
}

// Unlike LetMessagesRun this lets user input through, so the pause and cancel buttons can be
// pressed while the caller waits.
void TFrmRapidtrim::ProcessEvents() { QCoreApplication::processEvents(); }

// ===========================================================================
// Showing and closing

void TFrmRapidtrim::showEvent(QShowEvent* Event)
{
  TSkinForm::showEvent(Event);
  // Centres the hints on the player's area: (614 - 500) / 2 = 57 across and (336 - 150) / 2 = 93
  // down. The floor of 0 keeps the upper left corner in view if the hints are larger than the
  // area.
  PanelSM->move(std::max(0, (PanelPlayer->width() - PanelSM->width()) / 2),
                std::max(0, (PanelPlayer->height() - PanelSM->height()) / 2));
}

void TFrmRapidtrim::closeEvent(QCloseEvent* Event)
{
  // A running job, a cancelled one still cleaning up, or its completion on
  // show: the window stays.
  if (Busy() || !PanelProcess->isHidden()) {
    Event->ignore();
    // The completion on show says itself what to do; a job under way would
    // otherwise look like a hung window.
    if (Runner && Runner->State() != TCutRunner::TState::Completed)
      ::ShowInfo(this, AppSettings().MS_CloseBusy);
    return;
  }
  // A second close event skips the shutdown, which must run once: it saves the folder and releases
  // objects.
  if (!FClosed) {
    FClosed = true;
    // The callbacks go before the engines are stopped, so their last reports do not reach a window
    // being taken down. The timers are stopped before the decoder closes, as their handlers decode
    // from it.
    DetachEvents();
    RIZoraruvDo->Stop(true);
    TimerDisPic->stop();
    TimerOpen->stop();
    TimerPlayItem->stop();
    TimerDelOneItem->stop();
    FrmRapidtrimQuery.reset();
    PanelPlayer->hide();
    DEZudura->Stop(true);
    PanelPlayer->DetachPlayer();
    ZAVidivir->CloseFile();
    // Saved under the same "CUT" key from which the constructor sets the dialog's folder.
    SaveOpenPath(AppSettings(), "CUT", OpenDialogVideo->directory().absolutePath().toStdString());
  }
  TSkinForm::closeEvent(Event);
}

// Ctrl+C captures the picture; D and A step to the next and previous key frame, or by a single
// frame with Shift. Handled keys are swallowed, so Ctrl+C in a time field captures rather than
// copies text. When the button is disabled the key goes on to its widget.
bool TFrmRapidtrim::KeyPreview(QObject* Watched, QEvent* Event)
{
  if (Event->type() == QEvent::KeyPress) {
    auto* W = qobject_cast<QWidget*>(Watched);
    // isAncestorOf is true only within the same window, so keys typed in dialogs opened from here
    // are left alone.
    if (W && (W == this || isAncestorOf(W)) && isActiveWindow()) {
      auto* K = static_cast<QKeyEvent*>(Event);
      const bool Ctrl = K->modifiers() & Qt::ControlModifier;
      const bool Shift = K->modifiers() & Qt::ShiftModifier;
      if (Ctrl && K->key() == Qt::Key_C) {
        if (BtnCapture->isEnabled()) {
          BtnCapture->click();
          return true;
        }
      } else if (!Ctrl && (K->key() == Qt::Key_D || K->key() == Qt::Key_A)) {
        const bool Next = K->key() == Qt::Key_D;
        // One test serves both the key frame and the single frame button, because
        // SetPlayerControlsEnabled switches them together.
        if ((Next ? BtnNextKey : BtnPreKey)->isEnabled()) {
          (Next ? (Shift ? BtnNextFrame : BtnNextKey) : (Shift ? BtnPreFrame : BtnPreKey))->click();
          return true;
        }
      }
    }
  }
  return false;
}

bool TFrmRapidtrim::RowPress(QObject* Watched, QEvent* Event)
{
  // Nothing is handled during a job, and the press then goes on to the widget itself.
  if (Event->type() == QEvent::MouseButtonPress && !Busy()) {
    // Rows and the empty list.
    auto* W = qobject_cast<QWidget*>(Watched);
    auto* M = static_cast<QMouseEvent*>(Event);
    if (W == PanelList) {
      if (M->button() == Qt::RightButton)
        PopupMenuList->popup(M->globalPosition().toPoint());
    } else if (W && PanelList->isAncestorOf(W) && !qobject_cast<QAbstractButton*>(W)) {
      // The press arrives at the label or bar under the pointer, so this climbs to the row's
      // panel, which carries the number. Rows store index + 1 because a widget without the
      // property reads as 0: the first row has Tag 1 and is passed on as row 0.
      for (QWidget* P = W; P && P != PanelList; P = P->parentWidget()) {
        const int Tag = P->property("Tag").toInt();
        if (Tag > 0) {
          Guarded(this, [&] {
            RowMouseDown(Tag - 1, M->button() == Qt::RightButton, M->globalPosition().toPoint());
          });
          return true;
        }
      }
    }
  }
  return false;
}

// ===========================================================================
// Tags

void TFrmRapidtrim::PlaceTagImages()
{
  TrackBarPos->SetTagPixels(Tags.StartX, Tags.EndX);
}

// Sets the tags to the range from 0 to EndTime and the track bar to its beginning. FileDuration
// must be set beforehand. The tags are left disabled, and the caller enables them when the file
// allows it.
void TFrmRapidtrim::InitTags(int64_t EndTime)
{
  EnableTags(false);
  Tags.SetDuration(FileDuration);
  Tags.Init(EndTime, TrackBarPos->X0(), TrackBarPos->X1());
  StartDragging = EndDragging = false;
  PlaceTagImages();
  TrackBarPos->SetMax(Tags.Max());
  TrackBarPos->SetPosition(0);
  TrackBarPos->SetSelection(0, Tags.Max());
}

void TFrmRapidtrim::EnableTags(bool Enabled)
{
  TrackBarPos->SetTagsEnabled(Enabled);
  TrackBarPos->setEnabled(Enabled);
}

// The common way to set a tag by time. UpdateRow also writes the tag into the selected row and
// moves the slider and CurrentPosition to it; SelectRow passes false, as it only copies a row's
// times into the tags. Nothing changes without a duration, with the tags disabled, or when Tags
// turns the time down.
void TFrmRapidtrim::SetTag(TTagWhich Which, bool UpdateRow, bool ShowPreview, int64_t T)
{
  if (FileDuration <= 0 || !TrackBarPos->TagsEnabled())
    return;
  int Pixel = 0;
  if (!Tags.SetTag(Which, T, &Pixel))
    return;
  PlaceTagImages();
  UpdateTagTexts(UpdateRow);
  if (UpdateRow) {
    TrackBarPos->SetPosition(Pixel - Tags.X0);
    // Read back from Tags and not from T, so the position agrees with the tag as it was stored.
    CurrentPosition = Which == tgStart ? Tags.StartTag : Tags.EndTag;
  }
  TrackBarPos->SetSelection(Tags.StartX - Tags.X0, Tags.EndX - Tags.X0);
  if (ShowPreview) {
    // A start tag that updates its row also redraws the thumbnail, which shows the segment's first
    // picture. The end tag refreshes the large preview alone.
    if (Which == tgStart && UpdateRow)
      ShowPreviewLater(-1, true);
    else if (Which == tgEnd)
      ShowPreviewLater(-1, false);
  }
}

// Writes the tag times into both fields and the length label and, when asked, into the selected
// row. This is where a row's Start and End take the tags' values, so a tag change made without it
// would not reach the cut.
void TFrmRapidtrim::UpdateTagTexts(bool UpdateRow)
{
  const TAppSettings& S = AppSettings();
  const std::string Start = FormatMicroTime(Tags.StartTag), End = FormatMicroTime(Tags.EndTag);
  // setText drops the selection and sends the caret to the end, which would disturb someone typing
  // in the field. Both are saved and put back around it.
  for (auto [E, Text] : {std::pair{EditBegin, Start}, std::pair{EditEnd, End}}) {
    const int Caret = E->cursorPosition();
    const int SelStart = E->selectionStart();
    const int SelLength = static_cast<int>(E->selectedText().size());
    const QSignalBlocker Block(E);
    E->setText(Q(Text));
    if (SelStart >= 0 && SelLength > 0)
      E->setSelection(SelStart, SelLength);
    else
      E->setCursorPosition(Caret);
  }
  const std::string L = LengthText(S.MS_Len, Tags.EndTag - Tags.StartTag);
  LabelTime->setText(Q(TimeLabelText(S.MS_Clip, CurrentRow, L)));
  if (UpdateRow && CurrentRow >= 0 && CurrentRow < static_cast<int>(Items.size())) {
    TMyCutItem& I = Items[CurrentRow];
    I.RangeLabel->setText(Q(RangeText(Tags.StartTag, Tags.EndTag)));
    I.LengthLabel->setText(Q(L));
    int Left = 0, Width = 0;
    SpanBarGeometry(I.BarPanel->width(), Tags.StartX, Tags.EndX, Tags.X0, Tags.X1, Left, Width);
    I.SpanBar->setGeometry(Left, 2, std::max(Width, 0), 3);
    I.Start = Tags.StartTag;
    I.End = Tags.EndTag;
    UpdateItemsLabel();
  }
}

void TFrmRapidtrim::UpdateItemsLabel()
{
  LabelItems->setText(Q(ItemsText(AppSettings().MS_Items1, static_cast<int>(Items.size()), TotalSegmentsDuration())));
}

// Adds up the rows one by one, so a stretch covered by two rows counts twice.
int64_t TFrmRapidtrim::TotalSegmentsDuration() const
{
  int64_t Total = 0;
  for (const TMyCutItem& I : Items)
    Total += I.End - I.Start;
  return Total;
}

// ===========================================================================
// Rows

void TFrmRapidtrim::BuildRow(TMyCutItem& I, int Index)
{
  // Every other widget of the row is a child of this panel, directly or through the bar, so
  // deleting the panel removes the row whole.
  I.ItemPanel = new QFrame(PanelList);
  I.ItemPanel->setObjectName(QString("ItemPanel%1").arg(Index + 1));
  SetColour(I.ItemPanel, FormColour);
  I.Thumb = new QLabel(I.ItemPanel);
  I.Thumb->setGeometry(4, 4, RowHeight - 8, RowHeight - 8);
  SetColour(I.Thumb, Qt::black);
  I.NumberLabel = new QLabel(I.ItemPanel);
  I.NumberLabel->move(I.Thumb->x() + 2, 10);
  QFont Bold("Tahoma");
  Bold.setBold(true);
  I.NumberLabel->setFont(Bold);
  SetColour(I.NumberLabel, Qt::black);
  I.RemoveButton = new TBitmapButton(I.ItemPanel, "RemoveButton");
  I.RemoveButton->SetPicturesFrom(*BtnDelOneItem);
  I.RemoveButton->setToolTip(BtnDelItem->toolTip());
  I.RemoveButton->resize(18, 18);
  I.PlayButton = new TBitmapButton(I.ItemPanel, "PlayButton");
  I.PlayButton->SetPicturesFrom(*BtnPlayOneItem);
  I.PlayButton->setToolTip(BtnPlayOneItem->toolTip());
  I.PlayButton->resize(18, 18);
  const int ThumbRight = I.Thumb->x() + I.Thumb->width();
  I.RemoveButton->move(ThumbRight - 2 * I.RemoveButton->width() - 8, RowHeight - I.RemoveButton->height() - 4);
  I.PlayButton->move(ThumbRight - I.PlayButton->width() - 4, RowHeight - I.PlayButton->height() - 4);
  I.BarPanel = new QFrame(I.ItemPanel);
  I.BarPanel->setFrameShape(QFrame::Box);
  SetColour(I.BarPanel, FormColour);
  I.SpanBar = new QFrame(I.BarPanel);
  SetColour(I.SpanBar, SpanColour);
  I.LengthLabel = new QLabel("00:00:00.000", I.ItemPanel);
  I.RangeLabel = new QLabel("00:00:00.000", I.ItemPanel);
  QFont Small = font();
  Small.setPixelSize(std::max(10, Small.pixelSize() - 6));
  I.LengthLabel->setFont(Small);
  I.RangeLabel->setFont(Small);
  I.ItemPanel->installEventFilter(RowHook);
  // A mouse press goes to the innermost widget under the pointer, so the labels and bars need the
  // hook as well as the panel.
  for (QWidget* W : std::initializer_list<QWidget*>{I.Thumb, I.NumberLabel, I.BarPanel, I.SpanBar, I.LengthLabel,
                                                      I.RangeLabel})
    W->installEventFilter(RowHook);
  // The click reads the row number from the panel at that moment. A number or item reference
  // captured here would be wrong once a row above has been removed.
  connect(I.RemoveButton, &QAbstractButton::clicked, this, Guard(this, [this, P = I.ItemPanel] {
            RowRemoveClick(P->property("Tag").toInt() - 1);
          }));
  connect(I.PlayButton, &QAbstractButton::clicked, this, Guard(this, [this, P = I.ItemPanel] {
            RowPlayClick(P->property("Tag").toInt() - 1);
          }));
}

// Places a row by its index and renumbers it: the position, the "Tag" that clicks are resolved by,
// and the visible number. It must run for each row whose index changes.
void TFrmRapidtrim::PlaceRow(int Index)
{
  TMyCutItem& I = Items[Index];
  I.ItemPanel->setGeometry(8, RowTop(Index), PanelList->width() - 8, RowHeight);
  I.ItemPanel->setProperty("Tag", Index + 1);
  I.NumberLabel->setText(QString::number(Index + 1));
  I.NumberLabel->adjustSize();
  const int BarLeft = I.Thumb->x() + I.Thumb->width() + 8;
  I.BarPanel->setGeometry(BarLeft, RowHeight - 32, I.ItemPanel->width() - 8 - BarLeft, 7);
  I.LengthLabel->setGeometry(BarLeft, I.BarPanel->y() - 37, I.BarPanel->width(), 16);
  I.RangeLabel->setGeometry(BarLeft, I.BarPanel->y() - 21, I.BarPanel->width(), 16);
  // The widest range a row can show must fit its bar's width, whatever the
  // language's font size.
  QFont Small = I.RangeLabel->font();
  // The times are microseconds, so the sample is 9:59:59.999 at both ends. The font shrinks by
  // single pixels until that text fits, but not below 8.
  const QString Widest = Q(RangeText(35999999000, 35999999000));
  while (Small.pixelSize() > 8 && QFontMetrics(Small).horizontalAdvance(Widest) > I.RangeLabel->width())
    Small.setPixelSize(Small.pixelSize() - 1);
  I.RangeLabel->setFont(Small);
}

// Appends a row that spans the whole file and returns its index, or -1 at the row limit. The new
// row is not selected; callers do that.
int TFrmRapidtrim::AddSegmentRow()
{
  if (static_cast<int>(Items.size()) >= MaxSegmentRows)
    return -1;
  const int Index = static_cast<int>(Items.size());
  Items.emplace_back();
  TMyCutItem& I = Items.back();
  I.Start = 0;
  I.End = FileDuration;
  BuildRow(I, Index);
  PlaceRow(Index);
  int Left = 0, Width = 0;
  // The bar's own limits are passed as the tag positions, which draws the span over the full
  // range, matching the times 0 to FileDuration.
  SpanBarGeometry(I.BarPanel->width(), Tags.X0, Tags.X1, Tags.X0, Tags.X1, Left, Width);
  I.SpanBar->setGeometry(Left, 2, Width, 3);
  I.ItemPanel->show();
  PanelList->resize(PanelList->width(), ListPanelHeight(Index + 1, ScrollBoxList->maximumViewportSize().height()));
  PlaceAddButtons();
  UpdateItemsLabel();
  return Index;
}

// Removes one row and repairs the numbering and the selection. It can leave the list empty without
// resetting the window, so RemoveRowAt handles the last row itself.
void TFrmRapidtrim::RemoveSegmentRow(int Index)
{
  if (Index < 0 || Index >= static_cast<int>(Items.size()))
    return;
  CurrentRow = -1;
  const bool WasSelected = Items[Index].Selected;
  delete Items[Index].ItemPanel;
  Items.erase(Items.begin() + Index);
  const int Count = static_cast<int>(Items.size());
  if (Count == 0)
    PanelList->resize(PanelList->width(), ScrollBoxList->maximumViewportSize().height());
  else {
    // Rows behind the gap move up. After removing index 1 of four rows, the old rows 2 and 3
    // become 1 and 2 and get the Tags 2 and 3.
    for (int I = Index; I < Count; ++I)
      PlaceRow(I);
    // If another row was selected it stays so, and this finds its new index: with row 3 selected,
    // removing row 1 gives 2. A neighbour is chosen only when the selected row itself has gone.
    CurrentRow = FirstSelectedRow();
    if (CurrentRow < 0 && WasSelected) {
      SelectRow(RowAfterRemoval(Index, Count), true);
      GoToStartTag();
    }
    PanelList->resize(PanelList->width(), ListPanelHeight(Count, ScrollBoxList->maximumViewportSize().height()));
  }
  PlaceAddButtons();
  UpdateItemsLabel();
}

// The window keeps no open file without a segment, so removing the last row stops the player and
// resets everything. The index is tested because a timer delivers it and the list may have changed
// since.
void TFrmRapidtrim::RemoveRowAt(int Index)
{
  if (Index < 0 || Index >= static_cast<int>(Items.size()))
    return;
  if (Items.size() > 1) {
    RemoveSegmentRow(Index);
    return;
  }
  DEZudura->Stop(false);
  ShowPlayState(true);
  ResetCutter();
}

void TFrmRapidtrim::ClearRows()
{
  for (TMyCutItem& I : Items)
    delete I.ItemPanel;
  Items.clear();
  CurrentRow = -1;
  PanelList->resize(PanelList->width(), ScrollBoxList->maximumViewportSize().height());
  PlaceAddButtons();
  UpdateItemsLabel();
}

// Makes a row current, colours it and, with SetTags, loads its times into the tags. Changing the
// row pauses playback first. A row that is already marked as selected gets CurrentRow back and
// nothing more; its tags are not reloaded.
void TFrmRapidtrim::SelectRow(int Index, bool SetTags)
{
  if (Index < 0 || Index >= static_cast<int>(Items.size()))
    return;
  if (Index != CurrentRow)
    PausePreview();
  CurrentRow = Index;
  if (Items[Index].Selected)
    return;
  for (TMyCutItem& I : Items) {
    I.Selected = false;
    SetColour(I.ItemPanel, FormColour);
  }
  Items[Index].Selected = true;
  SetColour(Items[Index].ItemPanel, SelectedRowColour);
  if (SetTags) {
    // Tags still holds the previous row's range. Going from 10-20 s to 30-40 s, the new start
    // would lie beyond the old end, so the limits are released before the two tags are set in
    // turn.
    Tags.ReleaseLimits();
    TrackBarPos->SetSelection(0, Tags.Max());
    // UpdateRow must be false. With true, this call would write the previous row's end tag into
    // Items[Index].End before the next line has read it.
    SetTag(tgStart, false, false, Items[Index].Start);
    SetTag(tgEnd, false, false, Items[Index].End);
  }
  QScrollBar* Bar = ScrollBoxList->verticalScrollBar();
  Bar->setValue(ScrollToShowRow(Index, Bar->value(), ScrollBoxList->viewport()->height()));
}

int TFrmRapidtrim::FirstSelectedRow() const
{
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I].Selected)
      return static_cast<int>(I);
  return -1;
}

void TFrmRapidtrim::PlaceAddButtons()
{
  const int Top = AddButtonsTop(static_cast<int>(Items.size()));
  BtnOpen2->move(BtnOpen2->x(), Top);
  BtnAddItem2->move(BtnAddItem2->x(), Top);
  BtnAddItem2->setVisible(!Items.empty());
  BtnOpen2->setVisible(Items.empty());
}

void TFrmRapidtrim::BtnAddItemClick()
{
  const TAppSettings& S = AppSettings();
  if (static_cast<int>(Items.size()) >= MaxSegmentRows) {
    ShowInfo(this, ReplaceAll(S.MS_InfoMaxItem, "1%", std::to_string(MaxSegmentRows)));
    return;
  }
  if (!FileOpen()) {
    ShowInfo(this, S.MS_NeedVideo);
    return;
  }
  const int Row = AddSegmentRow();
  // The limit was tested above, so Row is valid. SelectRow loads the new row's times without
  // touching its texts; UpdateTagTexts fills those in, and the preview request draws its
  // thumbnail.
  SelectRow(Row, true);
  GoToStartTag();
  UpdateTagTexts(true);
  ShowPreviewLater(-1, true);
}

void TFrmRapidtrim::BtnDelItemClick()
{
  if (CurrentRow < 0) {
    ShowInfo(this, AppSettings().MS_NeedVideo);
    return;
  }
  if (AskYesNo(this, AppSettings().MS_DelQuery))
    RemoveRowAt(CurrentRow);
}

void TFrmRapidtrim::BtnDelAllClick()
{
  if (CurrentRow < 0) {
    ShowInfo(this, AppSettings().MS_NeedVideo);
    return;
  }
  if (!AskYesNo(this, AppSettings().MS_DelQuery3))
    return;
  DEZudura->Stop(false);
  ShowPlayState(true);
  ResetCutter();
}

void TFrmRapidtrim::RowRemoveClick(int Row)
{
  if (!AskYesNo(this, AppSettings().MS_DelQuery2))
    return;
  PausePreview();
  // The click comes from a button inside the row. Removing the row at once would delete that
  // button while its own signal is still being handled, so the timer does it after the handler has
  // returned.
  TimerDelOneItem->setProperty("Tag", Row);
  TimerDelOneItem->start();
}

void TFrmRapidtrim::RowMouseDown(int Row, bool Right, QPoint GlobalPos)
{
  if (Busy())
    return;
  if (Right) {
    PopupMenuList->popup(GlobalPos);
    return;
  }
  if (Row != CurrentRow) {
    SelectRow(Row, true);
    GoToStartTag();
  }
}

void TFrmRapidtrim::BtnSetBeginClick()
{
  // The pause goes first because it may move CurrentPosition to the picture on display, and that
  // is the time the tag should get. BtnSetEndClick keeps the same order.
  PausePreview();
  SetTag(tgStart, true, true, CurrentPosition);
}

void TFrmRapidtrim::BtnSetEndClick()
{
  PausePreview();
  // No preview is asked for: the end tag takes the position already on display, and the thumbnail
  // belongs to the start.
  SetTag(tgEnd, true, false, CurrentPosition);
}

// Replaces a time field's text without raising its signals. A negative Caret means keep the
// present caret and selection. The caret is remembered for each field, and BtnUpDownClick passes
// it to CaretStep on the next click.
void TFrmRapidtrim::SetEditText(const std::string& Text, int Caret, QLineEdit* Edit, int SelLength)
{
  if (Caret < 0) {
    Caret = Edit->hasSelectedText() ? Edit->selectionStart() : Edit->cursorPosition();
    SelLength = static_cast<int>(Edit->selectedText().size());
  }
  const QSignalBlocker Block(Edit);
  Edit->setText(Q(Text));
  if (SelLength > 0)
    Edit->setSelection(Caret, SelLength);
  else
    Edit->setCursorPosition(Caret);
  (Edit == EditBegin ? CaretBegin : CaretEnd) = Caret;
}

// Turns typed text into a tag time. The start is checked against the end tag, the end against the
// start tag and the duration. The field is rewritten only if the check altered the text.
void TFrmRapidtrim::EditChange(TTagWhich Which)
{
  if (!FileOpen())
    return;
  QLineEdit* Edit = Which == tgStart ? EditBegin : EditEnd;
  const std::string Typed = Edit->text().toStdString();
  const TTypedTime R = Which == tgStart ? ClampTypedStart(Typed, Tags.EndTag)
                                        : ClampTypedEnd(Typed, Tags.StartTag, FileDuration);
  if (R.Text != Typed)
    SetEditText(R.Text, -1, Edit, 0);
  SetTag(Which, true, true, R.T);
}

// Steps a time up or down by an amount that depends on where the caret stands. Afterwards one
// character is selected at the caret place, so repeated clicks go on changing the same digit. If
// the limits leave the time as it was, the tag is not set and no preview runs.
void TFrmRapidtrim::BtnUpDownClick(TTagWhich Which, int Direction)
{
  if (!FileOpen())
    return;
  QLineEdit* Edit = Which == tgStart ? EditBegin : EditEnd;
  const int Caret = Edit->hasSelectedText() ? Edit->selectionStart() : Edit->cursorPosition();
  const TCaretStep Step =
      CaretStep(Caret, static_cast<int>(Edit->selectedText().size()), Which == tgStart ? CaretBegin : CaretEnd);
  const int64_t T = SteppedTime(Which, Direction, Step.Step, Tags.StartTag, Tags.EndTag, FileDuration);
  Edit->setFocus();
  SetEditText(FormatMicroTime(T), Step.Caret, Edit, 1);
  if (T != (Which == tgStart ? Tags.StartTag : Tags.EndTag))
    SetTag(Which, true, true, T);
}

// ===========================================================================
// Preview

void TFrmRapidtrim::PausePreview(bool AtShownPicture)
{
  // With the player already paused CurrentPosition is left alone: a tag or a step may have moved
  // it since, and reading the player's picture again would undo that.
  if (!DEZudura->IsPaused()) {
    DEZudura->Pause();
    if (AtShownPicture)
      TakeShownPicturePosition();
  }
  ShowPlayState(true);
}

// The last position notice may be a picture old by now, and the ones still on
// their way are dropped once paused: the picture on display has the say. A
// notice's time is the running clock, up to a frame past its picture (hence
// its "- FrameDuration"); this is the picture's own time, and the picture at a
// time is the first at or after it. One microsecond below it, since the
// player rounds the time from the file's start and the decoder from the
// video's own, which may differ by one.
void TFrmRapidtrim::TakeShownPicturePosition()
{
  if (!FileOpen() || !PlayerShown || DEZudura->Seeking || !DEZudura->IsPaused())
    return;
  int64_t PTS = 0;
  if (!DEZudura->ShownPictureTime(PTS))
    return;
  const int64_t T = CutterTime(PTS);
  // Catch-up playback only passes through the pictures before its target.
  if (T < 0 || (DEZudura->PlaybackSpeed != 1.0 && T < PlayFrom))
    return;
  // For a picture at 400000 the position becomes 399999. DecodeFrameAt looks for the first picture
  // at or after that, so it finds the same one even if the decoder dates it 399999. The label
  // shows the picture's own time.
  CurrentPosition = std::max<int64_t>(T - 1, 0);
  ShowLenInfo(T);
  TrackBarPos->SetPosition(TimeToPosition(T, TrackBarPos->Max(), FileDuration));
}

void TFrmRapidtrim::ShowPlayState(bool Paused)
{
  BtnPlay->setVisible(Paused);
  BtnPause->setVisible(!Paused);
  // The current row's small button mirrors the main one, so a new row must be made current before
  // this is called for it.
  if (CurrentRow >= 0 && CurrentRow < static_cast<int>(Items.size())) {
    TBitmapButton* B = Items[CurrentRow].PlayButton;
    B->SetPicturesFrom(Paused ? *BtnPlayOneItem : *BtnPause);
    B->setToolTip(Paused ? BtnPlayOneItem->toolTip() : BtnPause->toolTip());
  }
}

// Moves the player without a burst of sound and restores the user's mute setting afterwards. If
// the player already stands at the time no seek is made. T is in the cutter's time and is
// converted for the player.
void TFrmRapidtrim::SeekPlayerMuted(int64_t T)
{
  if (PlayerTime(T) == DEZudura->Position)
    return;
  const bool WasMuted = DEZudura->Mute;
  DEZudura->Mute = true;
  DEZudura->Seek(1, false, PlayerTime(T));
  DEZudura->Mute = WasMuted;
}

// Shows the picture at T from the decoder while the player stays where it was. BtnPlayClick
// notices the gap later and seeks then, so moving between tags costs no player seek.
void TFrmRapidtrim::LocateTime(int64_t T)
{
  if (!FileOpen())
    return;
  PausePreview();
  LetMessagesRun();
  TrackBarPos->SetPosition(TimeToPosition(T, TrackBarPos->Max(), FileDuration));
  ShowFrameAt(false, true, T, -1);
}

void TFrmRapidtrim::GoToStartTag()
{
  LocateTime(Tags.StartTag);
  // Set after LocateTime, since the pause in there may store the time of the picture where
  // playback stopped.
  CurrentPosition = Tags.StartTag;
}

void TFrmRapidtrim::GoToEndTag()
{
  LocateTime(Tags.EndTag);
  CurrentPosition = Tags.EndTag;
}

void TFrmRapidtrim::GoToBeginning()
{
  // Here the player is moved as well, so the next play can begin at 0 without catching up.
  SeekPlayerMuted(0);
  LocateTime(0);
  CurrentPosition = 0;
}

bool TFrmRapidtrim::GrabPicture(QImage& Picture)
{
  if (!ZAVidivir->PictureReady())
    return false;
  TBitmap B;
  if (!ZAVidivir->PictureToBitmap(B))
    return false;
  Picture = BitmapToImage(B);
  return !Picture.isNull();
}

bool TFrmRapidtrim::PlayerPicture(QImage& Picture)
{
  TBitmap* B = nullptr;
  int64_t PTS = 0;
  if (!DEZudura->GetCurrentPicture(B, PTS) || !B)
    return false;
  Picture = BitmapToImage(*B);
  return !Picture.isNull();
}

// Finds the first picture at or after T by seeking and then decoding forwards. At 25 pictures a
// second, T = 100000 passes over 80000 and returns 120000. A T of 0 or less accepts the first
// picture decoded, whatever its time. Returns false if no picture was found.
bool TFrmRapidtrim::DecodeFrameAt(QImage& Picture, int64_t T)
{
  if (!ZAVidivir->FormatContext())
    return false;
  ++FDecoding;
  struct TDone {
    int& N;
    ~TDone() { --N; }
  } Done{FDecoding};
  T = std::min(T, FileDuration);
  // Three kinds of seek are tried in turn, and the first one that succeeds is used.
  if (!ZAVidivir->Seek(1, T) && !ZAVidivir->Seek(0, T) && !ZAVidivir->Seek(4, T))
    return false;
  bool Ok = ZAVidivir->Decode();
  // If nothing decodes there, it goes back a second at a time from T: for 30 s it tries 29 s, 28 s
  // and so on down to 20 s, then gives up.
  for (int I = 1; !Ok && I <= 10; ++I) {
    ZAVidivir->Seek(1, T - I * int64_t(1000000));
    Ok = ZAVidivir->Decode();
  }
  bool Found = false;
  while (Ok) {
    const int64_t PTS = ZAVidivir->FramePTS();
    if (PTS >= T || T <= 0) {
      // The picture is converted before anything else may run.
      const bool Got = GrabPicture(Picture);
      LetMessagesRun();
      return Got;
    }
    // When T is the file's end there may be no picture at or after it. Pictures within ten frame
    // lengths of the end are therefore kept as they pass, 0.4 s at 40000 microseconds each, and
    // the last one kept is the result.
    if (FrameDuration > 0 && std::llabs(PTS - FileDuration) <= 10 * FrameDuration)
      Found = GrabPicture(Picture) || Found;
    Ok = ZAVidivir->Decode();
  }
  return Found;
}

void TFrmRapidtrim::ShowBitmapInPreview(const QImage& Picture)
{
  try {
    const int W = ImagePlayer->width(), H = ImagePlayer->height();
    int OW = 0, OH = 0;
    FitToArea(W, H, Picture.width(), Picture.height(), OW, OH);
    QImage Canvas(W, H, QImage::Format_RGB32);
    Canvas.fill(Qt::black);
    if (OW > 0 && OH > 0) {
      QPainter P(&Canvas);
      P.drawImage(QRect((W - OW) / 2, (H - OH) / 2, OW, OH), Picture);
    }
    // The picture is kept at its own size; only the canvas on screen is scaled and centred on
    // black.
    FPreview = Picture;
    ImagePlayer->setPixmap(QPixmap::fromImage(Canvas));
  } catch (const std::exception&) {
    // The last picture stays.
  }
  // From here the still picture is on show. DEZuduraPosition switches back to the player when
  // playback next reports a position.
  PlayerShown = false;
  ImagePlayer->show();
  PanelPlayer->hide();
}

void TFrmRapidtrim::DrawThumb(int Row, const QImage& Picture)
{
  QLabel* Thumb = Items[Row].Thumb;
  // The lowest 17 pixels stay black because the row's remove and play buttons lie over that part.
  const int W = Thumb->width(), H = Thumb->height() - 17;
  int PW = Picture.width(), PH = Picture.height();
  FitSize(W, H, PW, PH);
  QImage Canvas(Thumb->width(), Thumb->height(), QImage::Format_RGB32);
  Canvas.fill(Qt::black);
  QPainter P(&Canvas);
  P.drawImage(QRect((W - PW) / 2, (H - PH) / 2, PW, PH), Picture.scaled(PW, PH));
  Thumb->setPixmap(QPixmap::fromImage(Canvas));
}

// Shows a picture in the preview, in the current row's thumbnail, or in both. Step -1 goes to time
// T; 0 to 3 move from where the decoder stands: next frame, next key frame, previous frame,
// previous key frame. Returns false if a decode is already under way or no picture was had, and
// the caller then keeps its position.
bool TFrmRapidtrim::ShowFrameAt(bool Thumb, bool Preview, int64_t T, int Step)
{
  const bool RowValid = CurrentRow >= 0 && CurrentRow < static_cast<int>(Items.size());
  if (!Preview && !(Thumb && RowValid))
    return false;
  if (!ZAVidivir->FormatContext() || FDecoding > 0)
    return false;
  try {
    QImage Picture;
    bool Ok = false;
    {
      ++FDecoding;
      struct TDone {
        int& N;
        ~TDone() { --N; }
      } Done{FDecoding};
      auto Grab = [&] {
        Ok = GrabPicture(Picture);
        PlayerShown = false;
        // T becomes the time of the picture really found, so the label shows that and not the time
        // asked for.
        T = ZAVidivir->FramePTS();
      };
      switch (Step) {
      case 0:
        if (ZAVidivir->Decode())
          Grab();
        break;
      case 1: {
        const int64_t Before = ZAVidivir->FramePTS();
        // A key frame counts only if it lies later than the present picture. Otherwise the last
        // picture of the file is shown, and the time becomes the duration.
        if (ZAVidivir->DecodeNextKeyFrame() && ZAVidivir->FramePTS() > Before)
          Grab();
        else {
          --FDecoding;
          Ok = DecodeFrameAt(Picture, FileDuration);
          ++FDecoding;
          T = FileDuration;
        }
        break;
      }
      case 2:
        if (ZAVidivir->DecodePreviousFrame())
          Grab();
        break;
      case 3:
        // At the end of the stream the decoder is first put 20 frame lengths back, 0.8 s at 40000
        // microseconds each, and searches for the earlier key frame from there.
        if (ZAVidivir->EndOfStream())
          ZAVidivir->Seek(1, FileDuration - 20 * FrameDuration);
        if (ZAVidivir->DecodePreviousKeyFrame()) {
          // A key frame before time 0 is outside the cutter's range, so the first picture is shown
          // as time 0.
          if (ZAVidivir->FramePTS() < 0) {
            --FDecoding;
            Ok = DecodeFrameAt(Picture, 0);
            ++FDecoding;
            T = 0;
          } else
            Grab();
        }
        break;
      default:
        // DecodeFrameAt raises the count itself, so this scope hands its own over and takes it
        // back. The count stays at one for one decode.
        --FDecoding;
        Ok = DecodeFrameAt(Picture, T);
        ++FDecoding;
        break;
      }
    }
    if (!Ok)
      return false;
    if (Preview) {
      ShowBitmapInPreview(Picture);
      ShowLenInfo(T);
      LetMessagesRun();
    }
    // The row is tested again because LetMessagesRun above may have let something change the list.
    if (Thumb && CurrentRow >= 0 && CurrentRow < static_cast<int>(Items.size()))
      DrawThumb(CurrentRow, Picture);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Restarts the one preview timer, so of several requests in quick succession only the last is
// decoded. An Interval of 0 or less means 10 ms. The current row is noted, and TimerDisPicTimer
// drops the request if another row is current by then.
void TFrmRapidtrim::ShowPreviewLater(int Interval, bool StartPicture)
{
  if (CurrentRow < 0 || CurrentRow >= static_cast<int>(Items.size()))
    return;
  TimerDisPic->stop();
  TimerDisPic->setInterval(Interval <= 0 ? 10 : Interval);
  TimerDisPic->setProperty("Tag", CurrentRow);
  PreviewMode = StartPicture ? 1 : 2;
  TimerDisPic->start();
}

void TFrmRapidtrim::TimerDisPicTimer()
{
  TimerDisPic->stop();
  if (TimerDisPic->property("Tag").toInt() != CurrentRow)
    return;
  // Mode 1 shows the picture at the start tag and renews the thumbnail; mode 2 shows
  // CurrentPosition in the large preview alone.
  if (PreviewMode == 1)
    ShowFrameAt(true, true, Tags.StartTag, -1);
  else
    ShowFrameAt(false, true, CurrentPosition, -1);
}

// Handles a position chosen by the user, from the slider or a dragged tag. It pauses playback,
// moves the dragged tag if there is one, and then shows a quick picture near the place. The exact
// picture follows when the mouse is released.
void TFrmRapidtrim::TrackBarPosChange(int Position)
{
  if (!FileOpen())
    return;
  // The place the user chose wins over the picture the playback stopped on,
  // and over positions that the pause's wait let in.
  PausePreview(false);
  TrackBarPos->SetPosition(Position);
  const int64_t T = PositionToTime(Position, TrackBarPos->Max(), FileDuration);
  if (StartDragging || EndDragging) {
    const TTagWhich W = StartDragging ? tgStart : tgEnd;
    Tags.SetTagTime(W, Tags.DraggedTime(W, Position));
    UpdateTagTexts(true);
  }
  ShowLenInfo(T);
  CurrentPosition = T;
  // The first change after a press just sets the reference for the drag and forgets the last
  // preview. The flag is used up here, so later changes of the same drag do decode.
  if (TrackMouseDown) {
    TrackMouseDown = false;
    DragRef = T;
    LastPreviewPTS = -1;
    return;
  }
  LetMessagesRun();
  // LetMessagesRun may have let another change in, or one may be decoding further up the stack;
  // this call then gives way. A position that was decoded last time is not decoded again.
  if (DecodeBusy || FDecoding > 0 || Position == LastDecodedPos || !ZAVidivir->FormatContext())
    return;
  DecodeBusy = true;
  ++FDecoding;
  struct TDone {
    TFrmRapidtrim* W;
    int P;
    // Runs on each way out. The position is noted even if decoding failed, so an unreadable place
    // is not tried again and again while the mouse rests.
    ~TDone()
    {
      W->DecodeBusy = false;
      --W->FDecoding;
      W->LastDecodedPos = P;
    }
  } Done{this, Position};
  // One seek and one decoded picture, with no decoding on to T, keep the drag fluent. The seek
  // argument depends on whether T lies after the drag's start. A picture with the same time as the
  // last one shown is not drawn again.
  if (ZAVidivir->Seek(DragRef < T ? 1 : 0, T) && ZAVidivir->Decode() && ZAVidivir->FramePTS() != LastPreviewPTS) {
    QImage Picture;
    if (GrabPicture(Picture)) {
      ShowBitmapInPreview(Picture);
      LastPreviewPTS = ZAVidivir->FramePTS();
    }
  }
}

void TFrmRapidtrim::BtnStepClick(int Step)
{
  if (!FileOpen())
    return;
  PausePreview();
  // While the player's picture is on display the decoder may stand elsewhere. It is brought to
  // CurrentPosition first, so the step is taken from the picture the user sees.
  if (PlayerShown)
    ShowFrameAt(false, true, CurrentPosition, -1);
  if (ShowFrameAt(false, true, CurrentPosition, Step)) {
    // The position follows the picture the step really reached. If there is no decoded picture
    // after a step to the next key frame, the end of the file is taken.
    CurrentPosition = (Step == 1 && !ZAVidivir->PictureReady()) ? FileDuration : ZAVidivir->FramePTS();
    // A step past the last key frame lands on the end.
    if (Step == 1 && PanelVideoLenInfo->text() == Q(VideoLenText(FileDuration, FileDuration)))
      CurrentPosition = FileDuration;
    if (Step == 3 && CurrentPosition < 0)
      CurrentPosition = 0;
    TrackBarPos->SetPosition(TimeToPosition(CurrentPosition, TrackBarPos->Max(), FileDuration));
  }
}

// Toggles playback from CurrentPosition. At the end of the file it starts again from 0. PlayToEnd
// is cleared, so this playback runs past the end tag, unlike that of a row's button.
void TFrmRapidtrim::BtnPlayClick()
{
  if (!FileOpen())
    return;
  PlayToEnd = false;
  if (DEZudura->IsPaused()) {
    const bool AtEnd = PlayRestartsAtZero(PlayerTag == -1, CurrentPosition, FileDuration, FrameDuration);
    if (!AtEnd) {
      // Still pictures move CurrentPosition without the player. Beyond two frame lengths, 80000
      // microseconds at 40000 each, the player seeks and runs at triple speed until it reaches
      // PlayFrom, where DEZuduraPosition sets normal speed again.
      if (std::llabs(CurrentPosition - CutterTime(DEZudura->Position)) > 2 * FrameDuration) {
        SeekPlayerMuted(CurrentPosition);
        DEZudura->SetPlaybackSpeed(3.0);
        DEZudura->SetSyncType(2);
      }
    } else {
      DEZudura->Seek(0, false, PlayerTime(0));
      CurrentPosition = 0;
    }
    PlayFrom = CurrentPosition;
  }
  // Read before the toggle: the picture's time is taken only if this click stopped a running
  // playback.
  const bool Playing = !DEZudura->IsPaused();
  DEZudura->SetKeyFrameOnly(0);
  DEZudura->TogglePause();
  if (Playing)
    TakeShownPicturePosition();
  ShowPlayState(DEZudura->IsPaused());
}

// The file stays open; playback is paused and the position returns to 0.
void TFrmRapidtrim::BtnStopClick()
{
  if (!FileOpen())
    return;
  DEZudura->SetKeyFrameOnly(0);
  GoToBeginning();
}

// Plays one segment, or pauses it if that row is already playing. The toggle itself is left to
// TimerPlayItem, after any seek below.
void TFrmRapidtrim::RowPlayClick(int Row)
{
  if (!FileOpen() || Row < 0 || Row >= static_cast<int>(Items.size()))
    return;
  bool Moved = false;
  if (Row != CurrentRow) {
    SelectRow(Row, true);
    Moved = true;
  }
  if (DEZudura->IsPaused()) {
    const int64_t Pos = CutterTime(DEZudura->Position);
    // A still picture on display also counts as outside the segment, since the player's position
    // then says nothing about what the user sees.
    const bool OutOfSegment = !(PlayerShown && Tags.StartTag <= Pos && Pos <= Tags.EndTag);
    if (Moved || OutOfSegment) {
      PlayFrom = RowPlayFrom(Tags.StartTag, Tags.EndTag, CurrentPosition, FrameDuration);
      SeekPlayerMuted(PlayFrom);
      DEZudura->SetPlaybackSpeed(3.0);
      DEZudura->SetSyncType(2);
    }
  }
  TimerPlayItem->start();
}

void TFrmRapidtrim::TimerPlayItemTimer()
{
  TimerPlayItem->stop();
  DEZudura->SetKeyFrameOnly(0);
  // A paused player means this click starts the segment, so the stop at the end tag is armed;
  // otherwise the click pauses and the stop is disarmed.
  PlayToEnd = DEZudura->IsPaused();
  DEZudura->TogglePause();
  if (!PlayToEnd)
    TakeShownPicturePosition();
  ShowPlayState(DEZudura->IsPaused());
}

// Follows the playback with the label, the slider and CurrentPosition, and stops a row's playback
// at its end tag. Notices can arrive late, so those that come when the player is paused or seeking
// are dropped; they would move the position away from where the user put it.
void TFrmRapidtrim::DEZuduraPosition(int64_t APTS)
{
  if (APTS < 0 || !FileOpen())
    return;
  // Sound before the first picture lies before the cutter's time 0.
  APTS = CutterTime(APTS);
  if (APTS < 0)
    return;
  // A position report shows that the player is no longer at its end, which DEZuduraState marks
  // with -1.
  PlayerTag = 0;
  if (DEZudura->IsPaused() || DEZudura->Seeking)
    return;
  // Any speed other than 1.0 is the catch-up run. Until it reaches PlayFrom nothing is shown, and
  // the still picture stays on screen; then normal speed returns.
  if (DEZudura->PlaybackSpeed != 1.0) {
    if (APTS < PlayFrom)
      return;
    DEZudura->SetPlaybackSpeed(1.0);
  }
  // The player's screen replaces the still picture at the first usable position, not at the click,
  // so the catch-up run is not seen.
  if (PanelPlayer->isHidden()) {
    PlayerShown = true;
    PanelPlayer->show();
    ImagePlayer->hide();
    LetMessagesRun();
  }
  CurrentPosition = APTS - FrameDuration;
  ShowLenInfo(APTS);
  TrackBarPos->SetPosition(TimeToPosition(APTS, TrackBarPos->Max(), FileDuration));
  // The player's own paused test, not its last reported state: states reach
  // the window later than the positions that follow them.
  // Stopped by the clock at the end tag: the position stays there, where a
  // busy machine's screen may still be a few pictures behind.
  if (PlayToEnd && APTS >= Tags.EndTag && !DEZudura->IsPaused())
    PausePreview(false);
}

void TFrmRapidtrim::DEZuduraState(int APlayState)
{
  if (APlayState == psEnd) {
    // Marks the end of the file, so that the next BtnPlayClick may begin again at 0.
    PlayerTag = -1;
    TrackBarPos->SetPosition(TrackBarPos->Max());
    PausePreview();
  } else if (APlayState == psPause && DEZudura->IsPaused())
    // States arrive later than they happen: a pause that came before the
    // segment's playback began must not disarm its stop.
    PlayToEnd = false;
}

// Moving the volume also ends muting, and the buttons are changed to match.
void TFrmRapidtrim::TrackBarAChange(int Position)
{
  DEZudura->AudioVolume = VolumeFromSlider(Position);
  DEZudura->Mute = false;
  BtnSoundx->hide();
  BtnSound->show();
}

// Tag 0 comes from the button shown while sound is on and mutes; Tag 1 comes from the other and
// brings the sound back. One of the two is visible at a time.
void TFrmRapidtrim::BtnSoundClick(int Tag)
{
  DEZudura->Mute = Tag == 0;
  BtnSoundx->setVisible(Tag == 0);
  BtnSound->setVisible(!DEZudura->Mute);
}

// ===========================================================================

void ShowCutterWindow(TWorkWindowHost& Host)
{
  // The window belongs to this function and is destroyed when RunWorkWindow has returned. Host is
  // set before it runs, as the help button needs it.
  auto W = std::make_unique<TFrmRapidtrim>();
  W->Host = &Host;
  RunWorkWindow(Host, *W);
}

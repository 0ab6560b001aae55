/*
 * Builds and runs the modal options dialog over the shared AppSettings() record, and drives the
 * update check and the installer download from its Upgrade page. ShowOptions keeps a fixed order:
 * the constructor places the controls, ShowPages picks the pages, LoadFields copies the settings
 * in, and StoreFields copies them back only after Ok. The update path runs from BtnCheckClick
 * through CheckDone and BtnUpgradeClick to DownloadDone, with FUpdate carrying the parsed reply
 * along. FDownloading is the state these steps share: while it is set, the dialog refuses to close
 * and the other pages are disabled.
 */
#include "UnitCutOption.h"

#include "CutProgressPanel.h"
#include "OptionsChoices.h"
#include "UnitBitmapButton.h"
#include "UnitMessage.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitSkinForm.h"
#include "UpdateCheck.h"
#include "UpdateClient.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QFontInfo>
#include <QTabBar>
#include <QTabWidget>

#include <type_traits>

#include <memory>

namespace {

// A function-local static, built on first use; returning a reference lets SetOptionsShowFolderHook
// assign to the same object that ShowFolder reads.
TShowFolderHook& ShowFolderHook()
{
  static TShowFolderHook Hook;
  return Hook;
}

void ShowFolder(const std::string& File, const std::string& Folder)
{
  if (ShowFolderHook())
    ShowFolderHook()(File, Folder);
  else
    ShowInFileManager(File, Folder);
}

QString Q(const std::string& S)
{
  return QString::fromStdString(S);
}

std::string Trimmed(const QString& S)
{
  return S.trimmed().toStdString();
}

// The widget pointers own nothing: each widget gets a parent inside the dialog, and Qt deletes it
// with that parent. Only FClient is owned here directly.
class TFrmCutOption : public TSkinForm {
public:
  TFrmCutOption();

  void ShowPages(int Kind, bool WithUpgrade);
  void LoadFields();
  void StoreFields();

protected:
  void done(int Result) override;

private:
  template <class W>
  W* Add(QWidget* Parent, const QString& Name, int X, int Y, int Width, int Height);
  QLabel* AddLabel(QWidget* Parent, const QString& Name, const QString& Text, int X, int Y);
  TBitmapButton* AddButton(QWidget* Parent, const QString& Name, const QString& Caption, int X, int Y);
  QWidget* AddPage(const QString& Name, const QString& Caption);
  void PlaceVersions();
  void FitTexts();
  void SetDownloading(bool On);

  void ComboBoxOneChange();
  void BtnOkClick();
  void BtnBrowseClick();
  void BtnOpenClick();
  void BtnCheckClick();
  void CheckDone(bool Ok, const std::string& Reply);
  void BtnUpgradeClick();
  void DownloadProgress(int64_t Done, int64_t Total);
  void DownloadDone(TDownloadResult Result);
  void BtnCancelDLClick();
  TUpdateClient& Client();

  // The last reply that parsed. BtnUpgradeClick takes the download address and the installer's
  // name from it, and does nothing while the address is empty.
  TUpdateInfo FUpdate;
  // Changed only through SetDownloading, so that it stays in step with the disabled tabs.
  bool FDownloading = false;
  std::string FTotalText;
  // Kept because the result callback brings only the outcome, while DownloadDone also needs to
  // know which file to show.
  std::string FDownloadPath;
  // Destroyed before the child widgets: its events end with it.
  std::unique_ptr<TUpdateClient> FClient;

public:
  QTabWidget* RzPageControl1;
  QWidget* TabSheetOutput;
  QWidget* TabSheetCapture;
  QWidget* TabSheetLug;
  QWidget* TabSheetUpgrade;
  QLineEdit* EditFolder;
  TBitmapButton* BtnBrowse;
  TBitmapButton* BtnOpen;
  QComboBox* ComboBoxOne;
  QComboBox* ComboBoxTwo;
  QLineEdit* EditCustom;
  QLabel* LabelEx;
  // Where the names' example stands under the custom name's box, and where
  // that box stands: the example takes its place while it is hidden.
  int FExampleTop = 0;
  int FCustomTop = 0;
  QComboBox* ComboBoxFormat;
  QPlainTextEdit* MemoThanks;
  QLabel* LabelCurVer;
  QLabel* LabelVer1;
  QLabel* LabelLastVer;
  QLabel* LabelVer2;
  TBitmapButton* BtnCheck;
  TBitmapButton* BtnUpgrade;
  TBitmapButton* BtnCancelDL;
  QLabel* LabelState;
  QProgressBar* ProgressDL;
  QLabel* LabelByte;
  TBitmapButton* BtnOk;
  TBitmapButton* BtnCancel;
};

// A light line over the last row of the pages' area, kept there as the page
// control lays its pages out.
class TFrameBottomEdge : public QWidget {
public:
  // A child of the tab control and not of the pages' area: the line sticks out one pixel on each
  // side, and a child widget is clipped to its parent.
  TFrameBottomEdge(QWidget* Control, QWidget* Pages) : QWidget(Control), FPages(Pages)
  {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAutoFillBackground(true);
    QPalette Pal = palette();
    Pal.setColor(QPalette::Window, Control->palette().color(QPalette::Light));
    setPalette(Pal);
    Pages->installEventFilter(this);
    Place();
  }

protected:
  bool eventFilter(QObject*, QEvent* Event) override
  {
    if (Event->type() == QEvent::Resize || Event->type() == QEvent::Move || Event->type() == QEvent::Show)
      Place();
    // Only watching: false lets the event go on to the pages' area, which still has to handle it.
    return false;
  }

private:
  void Place()
  {
    // QRect::bottom() is top + height - 1, so the line lies on the area's last row: an area at y
    // 30 with height 240 puts it at 269. The geometry can be used as it is because both widgets
    // have the tab control as parent.
    const QRect R = FPages->geometry();
    setGeometry(R.left() - 1, R.bottom(), R.width() + 2, 1);
    raise();
  }
  QWidget* FPages;
};

template <class W>
W* TFrmCutOption::Add(QWidget* Parent, const QString& Name, int X, int Y, int Width, int Height)
{
  auto* C = new W(Parent);
  C->setObjectName(Name);
  C->setGeometry(X, Y, Width, Height);
  if constexpr (std::is_same_v<W, QComboBox>) {
    // Dark text on the light list, whatever the window's text colour.
    QPalette Pal = C->palette();
    Pal.setColor(QPalette::ButtonText, Qt::black);
    C->setPalette(Pal);
  }
  return C;
}

// Sets no size: Qt gives an unsized child its hint only when it is first shown. Code that reads a
// label's width before that has to call adjustSize() first, as FitTexts and PlaceVersions do.
QLabel* TFrmCutOption::AddLabel(QWidget* Parent, const QString& Name, const QString& Text, int X, int Y)
{
  auto* L = new QLabel(Text, Parent);
  L->setObjectName(Name);
  L->move(X, Y);
  return L;
}

TBitmapButton* TFrmCutOption::AddButton(QWidget* Parent, const QString& Name, const QString& Caption, int X, int Y)
{
  auto* B = new TBitmapButton(Parent, Name, Caption);
  B->SetPictures("Btn110", "Btn110H");
  const QSize S = B->sizeHint();
  B->setGeometry(X, Y, S.width(), S.height());
  return B;
}

QWidget* TFrmCutOption::AddPage(const QString& Name, const QString& Caption)
{
  auto* Page = new QWidget;
  Page->setObjectName(Name);
  // The pages wear the window's colour, with its white text.
  Page->setAutoFillBackground(true);
  QPalette Pal = palette();
  Pal.setColor(QPalette::Window, QColor(64, 74, 87));
  Page->setPalette(Pal);
  // The tab control becomes the page's parent here, so it must exist before the first AddPage. The
  // tabs stand in the order of the calls.
  RzPageControl1->addTab(Page, Caption);
  return Page;
}

TFrmCutOption::TFrmCutOption() : TSkinForm("FrmCutOption", 397, 365, false)
{
  setWindowTitle("Options");
  RzPageControl1 = Add<QTabWidget>(this, "RzPageControl1", 10, 40, 377, 270);
  {
    QTabBar* Bar = RzPageControl1->tabBar();
    QPalette Pal = Bar->palette();
    Pal.setColor(QPalette::WindowText, Qt::black);
    Pal.setColor(QPalette::ButtonText, Qt::black);
    Bar->setPalette(Pal);
    // With no arrows to scroll to hidden tabs, the whole row has to fit the control; the font loop
    // further down works towards that.
    RzPageControl1->setUsesScrollButtons(false);
  }

  TabSheetOutput = AddPage("TabSheetOutput", "Output");
  AddLabel(TabSheetOutput, "LabelFolder", "Output folder", 12, 14);
  EditFolder = Add<QLineEdit>(TabSheetOutput, "EditFolder", 12, 36, 350, 24);
  // Read only, so after LoadFields the text changes only in BtnBrowseClick, and a newly chosen
  // folder has passed the test for being writable.
  EditFolder->setReadOnly(true);
  BtnBrowse = AddButton(TabSheetOutput, "BtnBrowse", "Browse...", 12, 68);
  BtnOpen = AddButton(TabSheetOutput, "BtnOpen", "Open", 140, 68);
  AddLabel(TabSheetOutput, "LabelFilename", "File name settings", 12, 112);
  ComboBoxOne = Add<QComboBox>(TabSheetOutput, "ComboBoxOne", 12, 134, 170, 24);
  // The position of an entry is what the settings store, and ComboBoxOneChange takes position 1 as
  // the custom name. Reordering the entries would change the meaning of stored values; the same
  // goes for the other two lists.
  ComboBoxOne->addItems({"Source file name1", "Custum", "None"});
  AddLabel(TabSheetOutput, "LabelDash", "-", 187, 138);
  ComboBoxTwo = Add<QComboBox>(TabSheetOutput, "ComboBoxTwo", 198, 134, 164, 24);
  ComboBoxTwo->addItems({"Date and time", "Number", "Date and number"});
  EditCustom = Add<QLineEdit>(TabSheetOutput, "EditCustom", 12, 166, 170, 24);
  LabelEx = Add<QLabel>(TabSheetOutput, "LabelEx", 12, 198, 350, 44);
  LabelEx->setWordWrap(true);
  LabelEx->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  TabSheetCapture = AddPage("TabSheetCapture", "Capture");
  AddLabel(TabSheetCapture, "LabelFormat", "Picture format", 12, 14);
  ComboBoxFormat = Add<QComboBox>(TabSheetCapture, "ComboBoxFormat", 12, 36, 150, 24);
  ComboBoxFormat->addItems({"Bitmap", "JPEG"});

  TabSheetLug = AddPage("TabSheetLug", "Languages");
  AddLabel(TabSheetLug, "LabelThanks", "Thanks to translators", 12, 14);
  MemoThanks = Add<QPlainTextEdit>(TabSheetLug, "MemoThanks", 12, 36, 350, 190);
  MemoThanks->setReadOnly(true);
  MemoThanks->setPlainText("English\t\tTrimweld");

  TabSheetUpgrade = AddPage("TabSheetUpgrade", "Upgrade");
  LabelCurVer = AddLabel(TabSheetUpgrade, "LabelCurVer", "Version:", 12, 14);
  LabelVer1 = AddLabel(TabSheetUpgrade, "LabelVer1", "", 0, 14);
  LabelLastVer = AddLabel(TabSheetUpgrade, "LabelLastVer", "Last version:", 12, 40);
  LabelVer2 = AddLabel(TabSheetUpgrade, "LabelVer2", "", 0, 40);
  // This button and the next two share one place, and at most one of them is visible: Check at
  // first, Upgrade once a newer version is known, Cancel while a download runs.
  BtnCheck = AddButton(TabSheetUpgrade, "BtnCheck", "Check", 12, 72);
  BtnUpgrade = AddButton(TabSheetUpgrade, "BtnUpgrade", "Upgrade now", 12, 72);
  BtnCancelDL = AddButton(TabSheetUpgrade, "BtnCancelDL", "Cancel", 12, 72);
  LabelState = Add<QLabel>(TabSheetUpgrade, "LabelState", 12, 112, 350, 22);
  ProgressDL = Add<QProgressBar>(TabSheetUpgrade, "ProgressDL", 12, 140, 350, 20);
  // A fixed scale in thousandths: the progress bar takes int values, which a large byte count
  // would not fit.
  ProgressDL->setRange(0, 1000);
  ProgressDL->setValue(0);
  ProgressDL->setTextVisible(true);
  LabelByte = Add<QLabel>(TabSheetUpgrade, "LabelByte", 12, 166, 350, 22);

  BtnOk = AddButton(this, "BtnOk", "Ok", 0, 0);
  BtnCancel = AddButton(this, "BtnCancel", "Cancel", 0, 0);
  const QSize B = BtnOk->size();
  // The two buttons keep 10 pixels on either side of the middle, 397 / 2 = 198. With buttons 100
  // wide, Ok runs from 88 up to 188 and Cancel starts at 208.
  BtnOk->move(397 / 2 - B.width() - 10, 365 - B.height() - 12);
  BtnCancel->move(397 / 2 + 10, 365 - B.height() - 12);

  // FitTexts has to come after this, since it measures the texts and fonts as they stand then.
  ApplyWindowLanguage();
  FitTexts();
  // Both places are read before the first ComboBoxOneChange, which moves LabelEx between them.
  FExampleTop = LabelEx->y();
  FCustomTop = EditCustom->y();
  {
    // The style draws the pages' frame with a light inner line on three
    // sides only, and the page covers the row where the fourth would be: on
    // the window's dark colour the frame then has no bottom edge.
    QWidget* Pages = RzPageControl1->currentWidget()->parentWidget();
    auto* Bottom = new TFrameBottomEdge(RzPageControl1, Pages);
    Bottom->setObjectName("PageFrameBottom");
  }
  // The page tabs share the control's width: a font too large for the
  // language's texts gets smaller until every tab shows whole.
  {
    QTabBar* Bar = RzPageControl1->tabBar();
    // pixelSize() is -1 for a font set in points, so the real size comes from QFontInfo before the
    // loop counts down in pixels. It stops at 9: a 12-pixel font gets at most three steps, and a
    // row still too wide then stays so.
    QFont F = Bar->font();
    if (F.pixelSize() <= 0)
      F.setPixelSize(QFontInfo(F).pixelSize());
    while (Bar->sizeHint().width() > RzPageControl1->width() && F.pixelSize() > 9) {
      F.setPixelSize(F.pixelSize() - 1);
      Bar->setFont(F);
    }
  }
  // Centred on the screen.
  if (const QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - rect().center());

  LabelVer1->setText(ProgramVersion);
  LabelVer2->setText("N/A");
  PlaceVersions();
  for (QWidget* W : {static_cast<QWidget*>(BtnUpgrade), static_cast<QWidget*>(BtnCancelDL),
                     static_cast<QWidget*>(ProgressDL), static_cast<QWidget*>(LabelByte)})
    W->hide();

  // Connected only now: addItems on an empty list already changes its current index, and the
  // handler would then use controls that did not exist yet.
  connect(ComboBoxOne, &QComboBox::currentIndexChanged, this, Guard(this, [this] { ComboBoxOneChange(); }));
  connect(ComboBoxTwo, &QComboBox::currentIndexChanged, this, Guard(this, [this] { ComboBoxOneChange(); }));
  connect(ComboBoxFormat, &QComboBox::currentIndexChanged, this, Guard(this, [this] { ComboBoxOneChange(); }));
  connect(EditCustom, &QLineEdit::textChanged, this, Guard(this, [this] { ComboBoxOneChange(); }));
  connect(BtnOk, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOkClick(); }));
  connect(BtnCancel, &QAbstractButton::clicked, this, Guard(this, [this] { reject(); }));
  connect(BtnBrowse, &QAbstractButton::clicked, this, Guard(this, [this] { BtnBrowseClick(); }));
  connect(BtnOpen, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenClick(); }));
  connect(BtnCheck, &QAbstractButton::clicked, this, Guard(this, [this] { BtnCheckClick(); }));
  connect(BtnUpgrade, &QAbstractButton::clicked, this, Guard(this, [this] { BtnUpgradeClick(); }));
  connect(BtnCancelDL, &QAbstractButton::clicked, this, Guard(this, [this] { BtnCancelDLClick(); }));
}

void TFrmCutOption::FitTexts()
{
  // The two name lists as wide as their longest entries, the second flush
  // with the folder's box on the right, the dash between them; where the
  // row is too narrow for them, their font gets smaller until they fit.
  auto Needed = [](const QComboBox* List) {
    int Width = 0;
    for (int I = 0; I < List->count(); ++I)
      Width = std::max(Width, ListWidthFor(*List, List->itemText(I)));
    return Width;
  };
  // No member holds the dash, so it is found by its object name; without it the code below counts
  // its width as 0.
  auto* Dash = TabSheetOutput->findChild<QLabel*>("LabelDash");
  if (Dash)
    Dash->adjustSize();
  constexpr int Gap = 3;
  const int Left = ComboBoxOne->x();
  // QRect::right() is x + width - 1, hence the + 1. With the folder's box at 12 and 350 wide, the
  // row ends at 362; a dash 6 wide leaves 362 - 12 - 6 - 2 * 3 = 338 for the two lists.
  const int Room = EditFolder->geometry().right() + 1 - Left - (Dash ? Dash->width() : 0) - 2 * Gap;
  QFont F = ComboBoxOne->font();
  if (F.pixelSize() <= 0)
    F.setPixelSize(QFontInfo(F).pixelSize());
  while (F.pixelSize() > 9 && Needed(ComboBoxOne) + Needed(ComboBoxTwo) > Room) {
    F.setPixelSize(F.pixelSize() - 1);
    ComboBoxOne->setFont(F);
    ComboBoxTwo->setFont(F);
  }
  // The second list takes what the first leaves, but at least what it needs. With room for 338, a
  // first list 170 wide that needs 150, and a second that needs 160, the second gets 338 - 170 =
  // 168 and starts at 362 - 168 = 194. The dash goes to 185, and the first list ends at 182, again
  // 170 wide.
  const int Two = std::max(Needed(ComboBoxTwo), Room - std::max(Needed(ComboBoxOne), ComboBoxOne->width()));
  ComboBoxTwo->setGeometry(EditFolder->geometry().right() + 1 - Two, ComboBoxTwo->y(), Two, ComboBoxTwo->height());
  if (Dash)
    Dash->move(ComboBoxTwo->x() - Gap - Dash->width(), Dash->y());
  const int OneRight = (Dash ? Dash->x() : ComboBoxTwo->x()) - Gap;
  // The first list gets the remainder. If the texts are too wide even at the smallest font, it is
  // the one that gives way, down to a width of 1.
  ComboBoxOne->resize(std::max(1, OneRight - Left), ComboBoxOne->height());
  // Caption buttons as wide as their captions; Open follows Browse.
  for (TBitmapButton* B : {BtnBrowse, BtnOpen, BtnCheck, BtnUpgrade, BtnCancelDL})
    B->resize(std::max(B->width(), ShownTextWidth(B->font(), B->text()) + 16), B->height());
  // Open keeps its place unless Browse has grown into it. Browse at 12 with a width of 140 has
  // right() 151, so Open moves from 140 to 170.
  BtnOpen->move(std::max(BtnOpen->x(), BtnBrowse->geometry().right() + 19), BtnOpen->y());
}

// Has to run again after each change of a version text: a label placed by hand does not grow with
// its text, and a longer version would be cut off. The captions' widths differ between languages,
// so the values are placed from them.
void TFrmCutOption::PlaceVersions()
{
  for (auto [Label, Value] : {std::pair{LabelCurVer, LabelVer1}, std::pair{LabelLastVer, LabelVer2}}) {
    Label->adjustSize();
    Value->adjustSize();
    Value->move(Label->x() + Label->width() + 10, Label->y());
  }
}

// Pages are hidden, not removed, so indexOf still finds them and their controls keep working.
// LoadFields and StoreFields also cover hidden pages, whose values thus go back as they came.
void TFrmCutOption::ShowPages(int Kind, bool WithUpgrade)
{
  const TOptionsPages P = OptionsPages(Kind, WithUpgrade, AppSettings().LanguageName);
  RzPageControl1->setTabVisible(RzPageControl1->indexOf(TabSheetOutput), P.Output);
  RzPageControl1->setTabVisible(RzPageControl1->indexOf(TabSheetCapture), P.Capture);
  RzPageControl1->setTabVisible(RzPageControl1->indexOf(TabSheetLug), P.Languages);
  RzPageControl1->setTabVisible(RzPageControl1->indexOf(TabSheetUpgrade), P.Upgrade);
  // The first visible page in tab order becomes the current one.
  for (int I = 0; I < RzPageControl1->count(); ++I)
    if (RzPageControl1->isTabVisible(I)) {
      RzPageControl1->setCurrentIndex(I);
      break;
    }
}

void TFrmCutOption::LoadFields()
{
  const TAppSettings& S = AppSettings();
  EditFolder->setText(Q(S.OutputFolder));
  EditCustom->setText(Q(S.CustomName));
  ComboBoxOne->setCurrentIndex(S.NameOneIdx);
  ComboBoxTwo->setCurrentIndex(S.NameTwoIdx);
  ComboBoxFormat->setCurrentIndex(S.CaptureImgFormat);
  // Called directly because setCurrentIndex and setText signal only real changes: with stored
  // values equal to what the controls already hold, nothing else would fill in the example.
  ComboBoxOneChange();
}

// Changes the settings in memory only; nothing here writes them to disk.
void TFrmCutOption::StoreFields()
{
  TAppSettings& S = AppSettings();
  S.OutputFolder = WithTrailingBackslash(EditFolder->text().toStdString());
  S.CustomName = EditCustom->text().toStdString();
  S.NameOneIdx = ComboBoxOne->currentIndex();
  S.NameTwoIdx = ComboBoxTwo->currentIndex();
  S.CaptureImgFormat = ComboBoxFormat->currentIndex();
}

// accept() and reject() both end in done(), so this one test holds them all back.
void TFrmCutOption::done(int Result)
{
  // Neither Ok, Cancel nor the close button ends the dialog mid-download.
  if (FDownloading)
    return;
  TSkinForm::done(Result);
}

// Serves all three lists and the custom name's box. The clock is read on each call, so the example
// shows the time of the last change; no timer keeps it running.
void TFrmCutOption::ComboBoxOneChange()
{
  const bool Custom = ComboBoxOne->currentIndex() == 1;
  EditCustom->setVisible(Custom);
  // A long example takes two lines: up in the box's place, they fit the page.
  LabelEx->move(LabelEx->x(), Custom ? FExampleTop : FCustomTop);
  LabelEx->setText(Q(NameExampleText(ComboBoxOne->currentIndex(), ComboBoxOne->currentText().toStdString(),
                                     EditCustom->text().toStdString(), ComboBoxTwo->currentIndex(),
                                     NameClockNow())));
}

// When the folder is empty or no directory, the dialog stays open after the message, so
// StoreFields is reached only with a folder that existed at this moment.
void TFrmCutOption::BtnOkClick()
{
  const std::string Folder = Trimmed(EditFolder->text());
  if (!Folder.empty() && QFileInfo(Q(Folder)).isDir()) {
    accept();
    return;
  }
  ShowInfo(this, Folder + "\n" + AppSettings().MS_PathNotExist);
}

void TFrmCutOption::BtnBrowseClick()
{
  // A cancelled picker returns an empty string. Then, as with a folder that can't be written to,
  // the box keeps its old text.
  const QString Chosen = QFileDialog::getExistingDirectory(this, QString(), EditFolder->text().trimmed());
  if (Chosen.isEmpty() || !QFileInfo(Chosen).isDir())
    return;
  if (IsFolderWritable(Chosen.toStdString()))
    EditFolder->setText(Chosen);
  else
    ShowInfo(this, Chosen.toStdString() + "\n" + AppSettings().MS_NotWrite);
}

void TFrmCutOption::BtnOpenClick()
{
  const std::string Folder = Trimmed(EditFolder->text());
  if (!Folder.empty() && QFileInfo(Q(Folder)).isDir())
    ShowFolder("", Folder);
  else
    ShowInfo(this, AppSettings().MS_PathNotExist);
}

// Made on first use, so a dialog opened without an update check creates no client. UpdateCAFile is
// read at that moment and not again for this dialog.
TUpdateClient& TFrmCutOption::Client()
{
  if (!FClient)
    FClient = std::make_unique<TUpdateClient>(AppSettings().UpdateCAFile);
  return *FClient;
}

void TFrmCutOption::BtnCheckClick()
{
  if (Client().Busy())
    return;
  BtnCheck->hide();
  LabelState->setText(Q(AppSettings().MS_Check));
  const std::string Address = UpdateEndpoint(AppSettings());
  // An empty address or a request that does not start ends as a failed reply would: CheckDone
  // brings the Check button back and tells the user.
  if (Address.empty() || !Client().StartRequest(Address, [this](bool Ok, const std::string& Reply) {
        Guarded(this, [&] { CheckDone(Ok, Reply); });
      }))
    CheckDone(false, "");
}

// Ends a check in one of three ways: a newer version offers the upgrade, an equal or older one
// shows the program's own version as the last, and an unusable reply allows another try. In the
// first two cases Check stays hidden, so a successful check runs once per dialog.
void TFrmCutOption::CheckDone(bool Ok, const std::string& Reply)
{
  LabelState->setText("");
  // Parsed into a local first, so that a reply that fails to parse leaves FUpdate as it was.
  TUpdateInfo Info;
  if (Ok && ParseUpdateReply(Reply, Info)) {
    FUpdate = Info;
    if (CompareVersions(FUpdate.LatestVersion, ProgramVersion) > 0) {
      LabelVer2->setText(Q(FUpdate.LatestVersion));
      BtnUpgrade->show();
      ProgressDL->show();
      LabelByte->show();
    } else {
      LabelVer2->setText(ProgramVersion);
    }
    PlaceVersions();
    return;
  }
  BtnCheck->show();
  ShowInfo(this, AppSettings().MS_NotInfo);
}

void TFrmCutOption::SetDownloading(bool On)
{
  FDownloading = On;
  // No page change while a download runs.
  for (int I = 0; I < RzPageControl1->count(); ++I)
    RzPageControl1->setTabEnabled(I, !On || I == RzPageControl1->indexOf(TabSheetUpgrade));
}

void TFrmCutOption::BtnUpgradeClick()
{
  if (Client().Busy() || FUpdate.DownloadAddress.empty())
    return;
  const TAppSettings& S = AppSettings();
  // A work folder that is not ours stops here, with the buttons as they are.
  const std::string Path = GetWorkFolder(S.AppFolder) + FUpdate.InstallerName;
  BtnUpgrade->hide();
  BtnOk->hide();
  BtnCancel->hide();
  BtnCancelDL->show();
  LabelState->setText(Q(S.MS_DL));
  FTotalText.clear();
  LabelByte->setText("");
  ProgressDL->setValue(0);
  // Set before the download starts, so that callbacks find the dialog already in its download
  // state.
  SetDownloading(true);
  FDownloadPath = Path;
  const bool Started = Client().StartDownload(
      FUpdate.DownloadAddress, Path, S.UpdatePublicKey,
      [this](int64_t Done, int64_t Total) { Guarded(this, [&] { DownloadProgress(Done, Total); }); },
      [this](TDownloadResult Result, const std::string&) { Guarded(this, [&] { DownloadDone(Result); }); });
  // DownloadDone undoes the whole download state. Without this call the flag would stay set and
  // the dialog could not be closed.
  if (!Started)
    DownloadDone(TDownloadResult::drFailed);
}

void TFrmCutOption::DownloadProgress(int64_t Done, int64_t Total)
{
  // A negative total means the size is unknown, and the label then ends after the slash.
  FTotalText = Total >= 0 ? FormatDownloadSize(Total) : "";
  LabelByte->setText(Q(FormatDownloadSize(Done) + "/" + FTotalText));
  // Done 3,000,000 of 12,000,000 gives 3,000,000 * 1000 / 12,000,000 = 250, a quarter of the bar.
  // The cap keeps a count beyond the total at 1000, and a total of 0 or less leaves the bar empty
  // and avoids a division by zero.
  ProgressDL->setValue(Total > 0 ? int(std::min<int64_t>(Done, Total) * 1000 / Total) : 0);
}

void TFrmCutOption::DownloadDone(TDownloadResult Result)
{
  // Cleared before any box opens below. BtnCancelDLClick may still be waiting on its question, and
  // tests this flag once it is answered.
  SetDownloading(false);
  LabelState->setText("");
  BtnCancelDL->hide();
  // Ok and Cancel come back whatever the outcome.
  BtnOk->show();
  BtnCancel->show();
  const TAppSettings& S = AppSettings();
  switch (Result) {
  case TDownloadResult::drOk:
    // Shown, never started: the user decides what to do with it.
    ShowFolder(FDownloadPath, QFileInfo(Q(FDownloadPath)).absolutePath().toStdString());
    break;
  case TDownloadResult::drNotVerified:
    // FUpdate is unchanged, so the button can start the same download again. After a successful
    // download it stays hidden.
    BtnUpgrade->show();
    ShowInfo(this, S.MS_NotRun);
    break;
  case TDownloadResult::drFailed:
  case TDownloadResult::drCancelled:
    BtnUpgrade->show();
    ShowInfo(this, S.MS_NotDL);
    break;
  }
}

void TFrmCutOption::BtnCancelDLClick()
{
  if (!FDownloading)
    return;
  const bool Yes = AskYesNo(this, AppSettings().MS_InfoCancelTask, TMsgIcon::Information);
  // The download may have ended while the question was up.
  if (!Yes || !FDownloading)
    return;
  BtnCancelDL->hide();
  BtnUpgrade->show();
  BtnOk->show();
  BtnCancel->show();
  // The flag is not cleared here. That is left to DownloadDone, and until it has run done() keeps
  // refusing to close the dialog.
  Client().Cancel();
}

} // namespace

bool ShowOptions(int Kind, bool WithUpgrade)
{
  TFrmCutOption Dialog;
  Dialog.ShowPages(Kind, WithUpgrade);
  Dialog.LoadFields();
  if (Dialog.exec() != QDialog::Accepted)
    return false;
  // The controls outlive exec(), so they can still be read here. Any other ending returns earlier
  // and leaves the settings as they were.
  Dialog.StoreFields();
  return true;
}

// The hook is looked up on each ShowFolder call, so a change also reaches a dialog that is already
// open.
void SetOptionsShowFolderHook(TShowFolderHook Hook)
{
  ShowFolderHook() = std::move(Hook);
}

/*
 * Shows the progress of a cut over its parent window, and opens a finished file in the desktop's
 * file manager. Each Show method puts the same widgets into another state, and FitTexts then lays
 * them out for the current font and texts. The states share LabelOutPut's word-wrap flag: on means
 * a sentence that may make the panel taller, off a file name shortened in the middle. ShowPanel
 * alone turns it off again, so it has to come before UpdateProgress once a sentence was shown.
 * Clicks leave through OnPauseClick and OnCancelClick, whatever the captions say at the time.
 */
#include "CutProgressPanel.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

#include <algorithm>

namespace {

// Shows a file name too long for its width shortened in the middle, so that
// the start and the end of the name stay in view; text() and the tip keep
// the whole text. A sentence (word wrap on) is never shortened: it wraps.
class TMiddleElidedLabel : public QLabel {
public:
  using QLabel::QLabel;

protected:
  void paintEvent(QPaintEvent* Event) override
  {
    if (wordWrap()) {
      setToolTip(QString());
      QLabel::paintEvent(Event);
      return;
    }
    const QRect Room = contentsRect();
    const QString Shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, Room.width());
    // Decided at each paint, because a new text and a new width both repaint the label and either
    // can change whether the name fits.
    setToolTip(Shown == text() ? QString() : text());
    if (Shown == text()) {
      QLabel::paintEvent(Event);
      return;
    }
    QPainter P(this);
    // QLabel would draw the whole text(), so the shortened one is painted here with the label's
    // own colour and alignment.
    P.setPen(palette().color(foregroundRole()));
    P.drawText(Room, int(alignment()), Shown);
  }
};

} // namespace

TCutProgressPanel::TCutProgressPanel(QWidget* Parent) : QFrame(Parent)
{
  setObjectName("PanelProcess");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  resize(420, 150);
  auto Label = [this](const char* Name, const QString& Text, int X, int Y, int W) {
    auto* L = new QLabel(this);
    // Output names are file names: shown as they are.
    L->setTextFormat(Qt::PlainText);
    L->setText(Text);
    L->setObjectName(Name);
    L->setGeometry(X, Y, W, 20);
    return L;
  };
  ProgressBarTotal = new QProgressBar(this);
  ProgressBarTotal->setObjectName("ProgressBarTotal");
  ProgressBarTotal->setRange(0, 100);
  ProgressBarTotal->setGeometry(30, 30, 300, 20);
  LabelNum = Label("LabelNum", "1/1", 340, 30, 70);
  // FitTexts keeps the left edge and the row of both titles and works out the values' places from
  // them; the widths given here last only until its first call.
  LabelOutPutTitle = Label("LabelOutPutTitle", "Output:", 30, 59, 65);
  LabelOutPut = new TMiddleElidedLabel(this);
  LabelOutPut->setObjectName("LabelOutPut");
  LabelOutPut->setTextFormat(Qt::PlainText);
  LabelOutPut->setGeometry(97, 59, 300, 20);
  LabelSpeedTitle = Label("LabelSpeedTitle", "Speed:", 30, 82, 65);
  LabelSpeed = Label("LabelSpeed", "", 97, 82, 200);
  BtnTaskPause = new QPushButton(this);
  BtnTaskPause->setObjectName("BtnTaskPause");
  BtnTaskPause->setGeometry(210, 110, 95, 28);
  BtnTaskCancel = new QPushButton(this);
  BtnTaskCancel->setObjectName("BtnTaskCancel");
  BtnTaskCancel->setGeometry(315, 110, 95, 28);
  // White captions on the skin's button colour (a light face left them
  // unreadable); a disabled button is greyed, its caption dimmed.
  for (QPushButton* B : {BtnTaskPause, BtnTaskCancel}) {
    QPalette Pal = B->palette();
    Pal.setColor(QPalette::Button, QColor(50, 153, 204));
    Pal.setColor(QPalette::ButtonText, Qt::white);
    Pal.setColor(QPalette::Disabled, QPalette::Button, QColor(168, 176, 182));
    Pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(222, 226, 229));
    B->setPalette(Pal);
  }
  // The callback is looked up at the click, so it can be set or replaced after construction;
  // without one the click does nothing.
  connect(BtnTaskPause, &QPushButton::clicked, this, [this] {
    if (OnPauseClick)
      OnPauseClick();
  });
  connect(BtnTaskCancel, &QPushButton::clicked, this, [this] {
    if (OnCancelClick)
      OnCancelClick();
  });
  // An explicit hide keeps the panel from appearing together with its parent.
  hide();
}

void TCutProgressPanel::ShowPanel(const QString& PauseCaption, const QString& CancelCaption)
{
  ProgressBarTotal->setValue(0);
  BtnTaskPause->setText(PauseCaption);
  BtnTaskCancel->setText(CancelCaption);
  // ShowPreparation hides Pause and ShowChecking disables it, so a new run has to undo both.
  for (QPushButton* B : {BtnTaskPause, BtnTaskCancel}) {
    B->setEnabled(true);
    B->show();
  }
  LabelOutPut->setWordWrap(false); // a file name
  LabelOutPut->move(97, 59);
  LabelOutPut->clear();
  LabelSpeed->clear();
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle, LabelSpeed})
    L->show();
  // Fitting comes before centring because it may change the height, for example back to 150 after
  // a long sentence.
  FitTexts();
  Centre();
  show();
  raise();
}

void TCutProgressPanel::ShowPreparation(int Percent, const QString& Text, const QString& CancelCaption)
{
  // Only the call that opens the panel lays it out; while it is open, Text and CancelCaption are
  // ignored and just the percentage moves.
  if (isHidden()) {
    LabelNum->clear();
    ShowSentence(Text);
    BtnTaskPause->hide();
    BtnTaskCancel->setText(CancelCaption);
    BtnTaskCancel->setEnabled(true);
    BtnTaskCancel->show();
    FitTexts();
    Centre();
    show();
    raise();
  }
  ProgressBarTotal->setValue(Percent);
}

void TCutProgressPanel::ShowChecking(const QString& Text)
{
  LabelNum->clear();
  ShowSentence(Text);
  // Reading cannot be paused: Pause stays in its place, disabled.
  BtnTaskPause->setEnabled(false);
  BtnTaskCancel->setEnabled(true);
  FitTexts();
}

// Sets only text, place and wrapping; the callers run FitTexts afterwards, which gives the
// sentence its height.
void TCutProgressPanel::ShowSentence(const QString& Text)
{
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle, LabelSpeed})
    L->hide();
  LabelOutPut->setWordWrap(true);
  LabelOutPut->setText(Text);
  // At the titles' left edge, between their two rows at 59 and 82, which are hidden now.
  LabelOutPut->move(30, 72);
  LabelOutPut->show();
}

// Works in the parent's coordinates: a 420 x 150 panel in a 900 x 600 parent goes to 240, 225.
// Without a parent it stays where it is.
void TCutProgressPanel::Centre()
{
  if (QWidget* P = parentWidget())
    move((P->width() - width()) / 2, (P->height() - height()) / 2);
}

void TCutProgressPanel::HidePanel() { hide(); }

void TCutProgressPanel::UpdateProgress(int Percent, const QString& NumText, const QString& OutputText,
                                       const QString& SpeedText)
{
  ProgressBarTotal->setValue(Percent);
  LabelNum->setText(NumText);
  LabelOutPut->setText(OutputText);
  LabelSpeed->setText(SpeedText);
  FitTexts();
}

// The buttons keep their callbacks: a click on OpenCaption still arrives as OnPauseClick and one
// on OkCaption as OnCancelClick, so the receiver has to know that the run is over.
void TCutProgressPanel::ShowCompletion(const QString& Text, const QString& OpenCaption, const QString& OkCaption)
{
  ProgressBarTotal->setValue(100);
  ShowSentence(Text);
  BtnTaskPause->setText(OpenCaption);
  BtnTaskCancel->setText(OkCaption);
  FitTexts();
}

void TCutProgressPanel::SetPauseCaption(const QString& Caption)
{
  BtnTaskPause->setText(Caption);
  FitTexts();
}

void TCutProgressPanel::changeEvent(QEvent* Event)
{
  QFrame::changeEvent(Event);
  if (Event->type() == QEvent::FontChange)
    FitTexts();
}

// The steps build on each other: the values' column, the label sizes, the panel's height and last
// the buttons, which hang from the bottom right corner.
void TCutProgressPanel::FitTexts()
{
  constexpr int Edge = 10;
  constexpr int BaseHeight = 150;
  const QFontMetrics M = fontMetrics();
  const int ButtonHeight = std::max(28, M.height() + 10);
  const int LabelHeight = std::max(20, M.height() + 2);
  // The values start a gap after the widest title, at 97 at the least.
  const int Gap = std::max(8, 2 * M.horizontalAdvance(QLatin1Char(' ')));
  // A title at 30 that is 80 pixels wide, with a gap of 8, moves both values to 118; shorter
  // titles leave them at 97.
  int Values = 97;
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle})
    Values = std::max(Values, L->x() + L->contentsMargins().left() + M.horizontalAdvance(L->text()) + Gap);
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle})
    L->resize(Values - L->x(), LabelHeight);
  // A sentence keeps the place that ShowSentence gave it.
  if (!LabelOutPut->wordWrap())
    LabelOutPut->move(Values, LabelOutPutTitle->y());
  LabelSpeed->move(Values, LabelSpeedTitle->y());
  // The left edges are final by now, so the width is what remains: a value at 97 in a 420 wide
  // panel gets 420 - 10 - 97 = 313.
  for (QLabel* L : {LabelNum, LabelOutPut, LabelSpeed})
    L->resize(width() - Edge - L->x(), LabelHeight);
  // A sentence takes as many lines as it needs; the panel grows to hold
  // them above the buttons.
  int Bottom = LabelSpeedTitle->y() + LabelHeight;
  if (LabelOutPut->wordWrap()) {
    // The height depends on the width, which the loop above has just set.
    LabelOutPut->resize(LabelOutPut->width(), std::max(LabelHeight, LabelOutPut->heightForWidth(LabelOutPut->width())));
    Bottom = std::max(Bottom, LabelOutPut->y() + LabelOutPut->height());
  }
  // With the smallest sizes the row at 82 ends at 102, and 102 + 8 + 28 + 12 gives exactly the
  // base height of 150.
  const int Height = std::max(BaseHeight, Bottom + 8 + ButtonHeight + 12);
  if (Height != height()) {
    // A visible panel grows around its middle: at y 100, going from 150 to 190 keeps the centre at
    // 175 and moves the top to 80. A hidden one is centred when it is shown.
    const int Centre = y() + height() / 2;
    resize(width(), Height);
    if (isVisible())
      move(x(), Centre - Height / 2);
  }
  int Right = width() - Edge;
  // Cancel comes first because places are given out from the right: at 95 wide each, Cancel starts
  // at 315 and Pause at 210.
  for (QPushButton* B : {BtnTaskCancel, BtnTaskPause}) {
    const int W = std::max(95, M.horizontalAdvance(B->text()) + 24);
    B->setGeometry(Right - W, height() - 12 - ButtonHeight, W, ButtonHeight);
    Right -= W + Edge;
  }
}

void ShowInFileManager(const std::string& File, const std::string& Folder)
{
  const QString Path = QString::fromStdString(File);
  if (!File.empty() && QFileInfo::exists(Path)) {
    QDBusInterface Manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", QDBusConnection::sessionBus());
    if (Manager.isValid()) {
      const QDBusMessage Reply =
          Manager.call("ShowItems", QStringList{QUrl::fromLocalFile(Path).toString()}, QString());
      // The call waits for its reply, since an error has to lead on to opening the plain folder
      // below.
      if (Reply.type() != QDBusMessage::ErrorMessage)
        return;
    }
  }
  const QString Dir = QString::fromStdString(Folder);
  if (!Folder.empty() && QFileInfo(Dir).isDir())
    QDesktopServices::openUrl(QUrl::fromLocalFile(Dir));
}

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

// Shows a text too long for its width shortened in the middle, so that the
// start and the end of a file's name stay in view; text() and the tip keep
// the whole text.
class TMiddleElidedLabel : public QLabel {
public:
  using QLabel::QLabel;

protected:
  void paintEvent(QPaintEvent* Event) override
  {
    const QRect Room = contentsRect();
    const QString Shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, Room.width());
    setToolTip(Shown == text() ? QString() : text());
    if (Shown == text()) {
      QLabel::paintEvent(Event);
      return;
    }
    QPainter P(this);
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
  // unreadable).
  for (QPushButton* B : {BtnTaskPause, BtnTaskCancel}) {
    QPalette Pal = B->palette();
    Pal.setColor(QPalette::Button, QColor(50, 153, 204));
    Pal.setColor(QPalette::ButtonText, Qt::white);
    B->setPalette(Pal);
  }
  connect(BtnTaskPause, &QPushButton::clicked, this, [this] {
    if (OnPauseClick)
      OnPauseClick();
  });
  connect(BtnTaskCancel, &QPushButton::clicked, this, [this] {
    if (OnCancelClick)
      OnCancelClick();
  });
  hide();
}

void TCutProgressPanel::ShowPanel(const QString& PauseCaption, const QString& CancelCaption)
{
  if (QWidget* P = parentWidget())
    move((P->width() - width()) / 2, (P->height() - height()) / 2);
  ProgressBarTotal->setValue(0);
  BtnTaskPause->setText(PauseCaption);
  BtnTaskCancel->setText(CancelCaption);
  for (QPushButton* B : {BtnTaskPause, BtnTaskCancel}) {
    B->setEnabled(true);
    B->show();
  }
  LabelOutPut->move(97, 59);
  LabelOutPut->clear();
  LabelSpeed->clear();
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle, LabelSpeed})
    L->show();
  FitTexts();
  show();
  raise();
}

void TCutProgressPanel::ShowPreparation(int Percent, const QString& Text, const QString& CancelCaption)
{
  if (isHidden()) {
    if (QWidget* P = parentWidget())
      move((P->width() - width()) / 2, (P->height() - height()) / 2);
    for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle, LabelSpeed})
      L->hide();
    LabelNum->clear();
    LabelOutPut->setText(Text);
    LabelOutPut->move(30, 72);
    LabelOutPut->show();
    BtnTaskPause->hide();
    BtnTaskCancel->setText(CancelCaption);
    BtnTaskCancel->setEnabled(true);
    BtnTaskCancel->show();
    FitTexts();
    show();
    raise();
  }
  ProgressBarTotal->setValue(Percent);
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

void TCutProgressPanel::ShowCompletion(const QString& Text, const QString& OpenCaption, const QString& OkCaption)
{
  ProgressBarTotal->setValue(100);
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle, LabelSpeed})
    L->hide();
  LabelOutPut->setText(Text);
  LabelOutPut->move(30, 72);
  LabelOutPut->show();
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

void TCutProgressPanel::FitTexts()
{
  constexpr int Edge = 10;
  const QFontMetrics M = fontMetrics();
  const int ButtonHeight = std::max(28, M.height() + 10);
  int Right = width() - Edge;
  for (QPushButton* B : {BtnTaskCancel, BtnTaskPause}) {
    const int W = std::max(95, M.horizontalAdvance(B->text()) + 24);
    B->setGeometry(Right - W, height() - 12 - ButtonHeight, W, ButtonHeight);
    Right -= W + Edge;
  }
  // The titles reach the values' column; the values reach the right edge.
  const int LabelHeight = std::max(20, M.height() + 2);
  for (QLabel* L : {LabelOutPutTitle, LabelSpeedTitle})
    L->resize(97 - L->x(), LabelHeight);
  for (QLabel* L : {LabelNum, LabelOutPut, LabelSpeed})
    L->resize(width() - Edge - L->x(), LabelHeight);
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
      if (Reply.type() != QDBusMessage::ErrorMessage)
        return;
    }
  }
  const QString Dir = QString::fromStdString(Folder);
  if (!Folder.empty() && QFileInfo(Dir).isDir())
    QDesktopServices::openUrl(QUrl::fromLocalFile(Dir));
}

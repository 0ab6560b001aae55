#include "UnitSkinForm.h"

#include "UnitBitmapButton.h"
#include "UnitLanguage.h"
#include "UnitMessage.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QWindow>

namespace {
constexpr int TitleHeight = 31;
constexpr int TitleButtonSize = 30;
} // namespace

TSkinForm::TSkinForm(const QString& Name, int Width, int Height, bool WithMinimize, QWidget* Parent)
    : QDialog(Parent, Qt::Window | Qt::FramelessWindowHint)
{
  setObjectName(Name);
  setFixedSize(Width, Height);
  QPalette Pal = palette();
  Pal.setColor(QPalette::Window, QColor(64, 74, 87));
  Pal.setColor(QPalette::WindowText, Qt::white);
  Pal.setColor(QPalette::ButtonText, Qt::white);
  Pal.setColor(QPalette::Text, Qt::black);
  setPalette(Pal);
  setAutoFillBackground(true);

  ImageBk = new QLabel(this);
  ImageBk->setObjectName("ImageBk");
  ImageBk->setGeometry(0, 0, Width, Height);
  ImageBk->setAttribute(Qt::WA_TransparentForMouseEvents);

  LabelFormTop = new QLabel(this);
  LabelFormTop->setObjectName("LabelFormTop");
  LabelFormTop->setGeometry(0, 0, Width, TitleHeight);
  MakeDragArea(LabelFormTop);

  LabelTitle = new QLabel(this);
  LabelTitle->setObjectName("LabelTitle");
  LabelTitle->move(12, 6);
  LabelTitle->setAttribute(Qt::WA_TransparentForMouseEvents);

  PanelTitle = new QWidget(this);
  PanelTitle->setObjectName("PanelTitle");
  if (WithMinimize) {
    BtnSysMinSize = new TBitmapButton(PanelTitle, "BtnSysMinSize");
    BtnSysMinSize->setToolTip("Minimize");
    BtnSysMinSize->SetPictures("BtnMin", "BtnMinH");
    connect(BtnSysMinSize, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSysMinSizeClick(); }));
  }
  BtnSysClose = new TBitmapButton(PanelTitle, "BtnSysClose");
  BtnSysClose->setToolTip("Close");
  BtnSysClose->SetPictures("BtnClose", "BtnCloseH");
  connect(BtnSysClose, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSysCloseClick(); }));
  PlaceTitlePanel();
  SkinFace();

  Shadow = new TFormShadow;
  Shadow->AttachForm(this);
  Shadow->SetShadowColor(Qt::black);
}

TSkinForm::~TSkinForm()
{
  delete Shadow;
}

void TSkinForm::SkinFace()
{
  QImage Face;
  DrawSkinFrame(Face, width(), height(), "Face");
  ImageBk->setGeometry(0, 0, width(), height());
  ImageBk->setPixmap(QPixmap::fromImage(Face));
  ImageBk->lower();
}

void TSkinForm::PlaceTitlePanel()
{
  // Left to right in creation order, the panel flush with the right edge.
  const auto Buttons = PanelTitle->findChildren<TBitmapButton*>(Qt::FindDirectChildrenOnly);
  int X = 0;
  for (TBitmapButton* B : Buttons) {
    const QSize S = B->UpPicture().isNull() ? QSize(TitleButtonSize, TitleButtonSize) : B->UpPicture().size();
    B->setGeometry(X, (TitleHeight - S.height()) / 2, S.width(), S.height());
    X += S.width();
  }
  PanelTitle->setGeometry(width() - X - 4, 0, X, TitleHeight);
  PanelTitle->raise();
}

TBitmapButton* TSkinForm::AddTitleButton(const QString& Name, const std::string& Up, const std::string& Hot,
                                         const QString& Hint)
{
  auto* B = new TBitmapButton(PanelTitle, Name);
  B->setToolTip(Hint);
  B->SetPictures(Up, Hot);
  // In front of the system buttons.
  QWidget* First = BtnSysMinSize ? static_cast<QWidget*>(BtnSysMinSize) : BtnSysClose;
  B->stackUnder(First);
  // findChildren follows the children's order, which stackUnder changes.
  PlaceTitlePanel();
  return B;
}

void TSkinForm::MakeDragArea(QWidget* Area)
{
  Area->installEventFilter(this);
}

void TSkinForm::SetTitle(const QString& Text)
{
  LabelTitle->setText(Text);
  CentreTitle();
}

void TSkinForm::CentreTitle()
{
  LabelTitle->adjustSize();
  LabelTitle->move(LabelTitle->x(), PanelTitle->y() + (PanelTitle->height() - LabelTitle->height()) / 2);
}

void TSkinForm::ApplyWindowLanguage()
{
  const TAppSettings& S = AppSettings();
  if (!S.LanguageName.empty())
    ApplyLanguageFile(this, LanguageFileName(S.AppFolder, S.LanguageName));
  ApplyLanguageFonts(this, S.LanguageName);
  SetTitle(windowTitle());
}

void TSkinForm::BtnSysMinSizeClick()
{
  showMinimized();
}

void TSkinForm::BtnSysCloseClick()
{
  close();
}

bool TSkinForm::eventFilter(QObject* Watched, QEvent* Event)
{
  if (Watched->isWidgetType()) {
    switch (Event->type()) {
    case QEvent::MouseButtonPress: {
      auto* E = static_cast<QMouseEvent*>(Event);
      if (E->button() != Qt::LeftButton)
        break;
      // The window system moves the window where it can; elsewhere (no
      // window manager) the window follows the mouse itself.
      QWindow* W = windowHandle();
      if (W && W->startSystemMove())
        return true;
      FDragging = true;
      FDragOffset = E->globalPosition().toPoint() - pos();
      return true;
    }
    case QEvent::MouseMove:
      if (FDragging) {
        move(static_cast<QMouseEvent*>(Event)->globalPosition().toPoint() - FDragOffset);
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      if (FDragging) {
        FDragging = false;
        return true;
      }
      break;
    default:
      break;
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

void TSkinForm::keyPressEvent(QKeyEvent* Event)
{
  if (Event->key() == Qt::Key_Escape && Event->modifiers() == Qt::NoModifier) {
    if (EscapeCloses)
      close();
    Event->accept();
    return;
  }
  QDialog::keyPressEvent(Event);
}

void TSkinForm::resizeEvent(QResizeEvent* Event)
{
  QDialog::resizeEvent(Event);
  LabelFormTop->setGeometry(0, 0, width(), TitleHeight);
  PlaceTitlePanel();
  SkinFace();
}

void TSkinForm::showEvent(QShowEvent* Event)
{
  QDialog::showEvent(Event);
  Shadow->SetShadowVisible(true);
}

void TSkinForm::hideEvent(QHideEvent* Event)
{
  QDialog::hideEvent(Event);
  Shadow->SetShadowVisible(false);
}

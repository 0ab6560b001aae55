#include "UnitShadowFrame.h"

#include "UnitShadowPixels.h"

#include <QGuiApplication>
#include <QPainter>
#include <QWindow>

#include <xcb/xcb.h>

#include <string>

TFormShadow::TFormShadow() : QWidget(nullptr)
{
  setObjectName("FormShadow");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                 Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_QuitOnClose, false);
  setFocusPolicy(Qt::NoFocus);
}

TFormShadow::~TFormShadow()
{
  AttachForm(nullptr);
}

void TFormShadow::AttachForm(QWidget* Form)
{
  if (Form == FForm)
    return;
  if (FForm)
    FForm->removeEventFilter(this);
  FForm = Form;
  if (FForm)
    FForm->installEventFilter(this);
  FDirty = true;
  FrameChanged();
}

void TFormShadow::SetShadowVisible(bool Value)
{
  if (Value == FVisible)
    return;
  FVisible = Value;
  FrameChanged();
}

void TFormShadow::SetShadowColor(QColor Colour)
{
  if (Colour == FColour)
    return;
  FColour = Colour;
  if (!FPicture.isNull()) {
    PaintShadow(FPicture, FColour.rgb(), false);
    update();
  }
}

bool TFormShadow::CompositingAvailable()
{
  if (QGuiApplication::platformName() != "xcb")
    return true; // the platform blends translucent windows itself
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* C = X11 ? X11->connection() : nullptr;
  if (!C)
    return false;
  // A compositing manager owns the selection _NET_WM_CM_S<screen>.
  const std::string Name = "_NET_WM_CM_S" + std::to_string(0);
  xcb_intern_atom_reply_t* Atom =
      xcb_intern_atom_reply(C, xcb_intern_atom(C, 1, uint16_t(Name.size()), Name.c_str()), nullptr);
  if (!Atom)
    return false;
  bool Owned = false;
  if (Atom->atom != XCB_ATOM_NONE)
    if (xcb_get_selection_owner_reply_t* Owner =
            xcb_get_selection_owner_reply(C, xcb_get_selection_owner(C, Atom->atom), nullptr)) {
      Owned = Owner->owner != XCB_WINDOW_NONE;
      free(Owner);
    }
  free(Atom);
  return Owned;
}

void TFormShadow::RebuildShadow()
{
  if (!FVisible || !FForm)
    return;
  const QSize Wanted = FForm->size() + QSize(2 * ShadowMargin, 2 * ShadowMargin);
  if (FPicture.size() != Wanted)
    FDirty = true;
  if (!FDirty)
    return;
  FDirty = false;
  FPicture = BuildShadowPicture(FForm->width(), FForm->height(), FColour.rgb());
  ++FRebuilds;
  update();
}

void TFormShadow::FrameChanged()
{
  if (!FForm) {
    hide();
    return;
  }
  const bool Normal = !(FForm->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  const bool Show = FVisible && FForm->isVisible() && Normal && CompositingAvailable();
  if (!Show) {
    hide();
    return;
  }
  RebuildShadow();
  setGeometry(ShadowGeometry(QRect(FForm->pos(), FForm->size())));
  if (!isVisible()) {
    show();
    // Behind the form: the form goes back on top without being activated.
    FForm->raise();
  }
}

bool TFormShadow::eventFilter(QObject* Watched, QEvent* Event)
{
  if (Watched == FForm) {
    switch (Event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
      FrameChanged();
      break;
    default:
      break;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

void TFormShadow::paintEvent(QPaintEvent*)
{
  QPainter P(this);
  P.setCompositionMode(QPainter::CompositionMode_Source);
  if (FPicture.isNull()) {
    P.fillRect(rect(), Qt::transparent);
    return;
  }
  // The picture holds premultiplied colour already.
  const QImage Premultiplied(FPicture.constBits(), FPicture.width(), FPicture.height(), FPicture.bytesPerLine(),
                            QImage::Format_ARGB32_Premultiplied);
  P.drawImage(QPoint(0, 0), Premultiplied);
}

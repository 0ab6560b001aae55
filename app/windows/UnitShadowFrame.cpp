/*
 * Gives a form a shadow by keeping a separate translucent window, larger by ShadowMargin on each
 * side, behind it. An event filter on the form leads its moves, resizes and state changes to
 * FrameChanged, which decides whether the shadow shows, has RebuildShadow renew the picture if
 * needed, and moves the window along. On X11 this needs a compositing manager; one watcher follows
 * its coming and going and tells the shadows.
 */
#include "UnitShadowFrame.h"

#include "UnitShadowPixels.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QPainter>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>

// The window stays passive: input passes through it, it takes no focus or activation, and it does
// not keep the application running once the other windows have closed.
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

// Follows one form at a time; null detaches and hides the shadow. The old form's filter goes
// first, so its events no longer move this window.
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
  // Recolours the existing picture in place, which RebuildShadow does not count. Without a
  // picture, the colour waits for the next rebuild.
  if (!FPicture.isNull()) {
    PaintShadow(FPicture, FColour.rgb(), false);
    update();
  }
}

namespace {

// Whether a compositing manager owns the selection _NET_WM_CM_S0, asked once
// and then followed through the X server's notices of the selection's owner
// changes: the shadow asks on every move of its form.
class TCompositingWatch : public QAbstractNativeEventFilter {
public:
  explicit TCompositingWatch(xcb_connection_t* C) : FConnection(C)
  {
    const std::string Name = "_NET_WM_CM_S" + std::to_string(0);
    // The 0 creates the atom if it does not exist yet, so a manager started later is still
    // recognised.
    if (auto* Atom = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(Name.size()), Name.c_str()), nullptr)) {
      FAtom = Atom->atom;
      free(Atom);
    }
    if (FAtom == XCB_ATOM_NONE)
      return;
    // The notices first, then the owner: a change between the two is not lost.
    if (const xcb_query_extension_reply_t* Ext = xcb_get_extension_data(C, &xcb_xfixes_id); Ext && Ext->present) {
      // XFixes wants the client to state its version before other requests. Without the extension
      // FNoticeType stays 0 and the owner found below is never updated.
      if (auto* V = xcb_xfixes_query_version_reply(C, xcb_xfixes_query_version(C, 5, 0), nullptr)) {
        free(V);
        // The server assigns each extension's event numbers at run time, so the type is its base
        // plus the offset.
        FNoticeType = uint8_t(Ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
        // The last two masks cover a manager that ends or crashes without giving up the selection.
        xcb_xfixes_select_selection_input(C, Root, FAtom,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      }
    }
    if (auto* Owner = xcb_get_selection_owner_reply(C, xcb_get_selection_owner(C, FAtom), nullptr)) {
      FActive = Owner->owner != XCB_WINDOW_NONE;
      free(Owner);
    }
    qApp->installNativeEventFilter(this);
  }

  xcb_connection_t* Connection() const { return FConnection; }
  bool Active() const { return FActive; }

  bool nativeEventFilter(const QByteArray& Type, void* Message, qintptr*) override
  {
    if (FNoticeType == 0 || Type != "xcb_generic_event_t")
      return false;
    const auto* E = static_cast<const xcb_generic_event_t*>(Message);
    // The top bit marks events sent by another client, so 0xD7 and 0x57 are the same type.
    if ((E->response_type & 0x7f) != FNoticeType)
      return false;
    const auto* N = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(E);
    if (N->selection != FAtom)
      return false;
    const bool Active = N->owner != XCB_WINDOW_NONE;
    // A handover from one manager to another leaves this true and disturbs no shadow.
    if (Active != FActive) {
      FActive = Active;
      // Every shadow shows or hides with the change.
      const QWidgetList Windows = QApplication::topLevelWidgets();
      for (QWidget* W : Windows)
        if (auto* Shadow = dynamic_cast<TFormShadow*>(W))
          Shadow->CompositingChanged();
    }
    return false; // Qt follows the selection too
  }

private:
  xcb_connection_t* FConnection;
  xcb_atom_t FAtom = XCB_ATOM_NONE;
  uint8_t FNoticeType = 0;
  bool FActive = false;
};

} // namespace

bool TFormShadow::CompositingAvailable()
{
  if (QGuiApplication::platformName() != "xcb")
    return true; // the platform blends translucent windows itself
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* C = X11 ? X11->connection() : nullptr;
  if (!C)
    return false;
  // Kept for the process, as Qt's connection is.
  static TCompositingWatch* Watch = nullptr;
  // A watch belongs to one connection, as its atom and event number come from that server.
  if (!Watch || Watch->Connection() != C)
    Watch = new TCompositingWatch(C);
  return Watch->Active();
}

void TFormShadow::CompositingChanged()
{
  FrameChanged();
}

// A move changes neither size nor FDirty, so it costs no drawing. A new form size makes the wanted
// size differ and forces a rebuild.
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
  // The compositing question comes last, so the watch is not created before a form really needs a
  // shadow.
  const bool Show = FVisible && FForm->isVisible() && Normal && CompositingAvailable();
  if (!Show) {
    hide();
    return;
  }
  // The picture is renewed before the window is placed and shown, so it never appears with one of
  // the wrong size.
  RebuildShadow();
  setGeometry(ShadowGeometry(QRect(FForm->pos(), FForm->size())));
  // Raising happens just when the shadow appears, not on each move, which would keep pulling the
  // form over other windows.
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
  // The form's events are observed, not consumed, so the form still handles them itself.
  return QWidget::eventFilter(Watched, Event);
}

void TFormShadow::paintEvent(QPaintEvent*)
{
  QPainter P(this);
  // Source mode replaces the pixels, alpha included; blending would add each repaint to the last
  // and darken the shadow.
  P.setCompositionMode(QPainter::CompositionMode_Source);
  if (FPicture.isNull()) {
    P.fillRect(rect(), Qt::transparent);
    return;
  }
  // The picture holds premultiplied colour already.
  const QImage Premultiplied(FPicture.constBits(), FPicture.width(), FPicture.height(), FPicture.bytesPerLine(),
                            QImage::Format_ARGB32_Premultiplied);
  // Premultiplied wraps FPicture's pixels without copying them and just relabels their format, so
  // it is valid only while FPicture stays unchanged.
  P.drawImage(QPoint(0, 0), Premultiplied);
}

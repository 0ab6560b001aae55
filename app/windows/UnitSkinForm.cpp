#include "UnitSkinForm.h"

#include "UnitBitmapButton.h"
#include "UnitLanguage.h"
#include "UnitMessage.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QWindow>

#include <algorithm>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {
constexpr int TitleHeight = 31;
constexpr int TitleButtonSize = 30;

xcb_atom_t InternAtom(xcb_connection_t* C, const char* Name)
{
  xcb_atom_t Atom = XCB_ATOM_NONE;
  if (auto* R = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(std::strlen(Name)), Name), nullptr)) {
    Atom = R->atom;
    std::free(R);
  }
  return Atom;
}

// Hands a move that starts at the pointer's screen place Global to the X11
// window manager; false where none offers the move. The pointer's place
// comes from the press itself: the window system's own move takes the last
// pointer place of the top-level window, which is stale when the press went
// to a native child (the player's pane makes its siblings native), and the
// window then jumps with its corner to the pointer.
bool StartX11Move(QWidget& Window, QPoint Global)
{
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* C = X11 ? X11->connection() : nullptr;
  QWindow* Handle = Window.windowHandle();
  if (!C || !Handle)
    return false;
  const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
  const xcb_atom_t Supported = InternAtom(C, "_NET_SUPPORTED");
  const xcb_atom_t MoveResize = InternAtom(C, "_NET_WM_MOVERESIZE");
  if (Supported == XCB_ATOM_NONE || MoveResize == XCB_ATOM_NONE)
    return false;
  bool Offered = false;
  if (auto* R = xcb_get_property_reply(C, xcb_get_property(C, 0, Root, Supported, XCB_ATOM_ATOM, 0, 4096), nullptr)) {
    const auto* Atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(R));
    const int Count = xcb_get_property_value_length(R) / int(sizeof(xcb_atom_t));
    for (int I = 0; I < Count && !Offered; ++I)
      Offered = Atoms[I] == MoveResize;
    std::free(R);
  }
  if (!Offered)
    return false;
  // Global is in device-independent pixels; the window manager counts the
  // screen's own.
  const QPoint Native = (QPointF(Global) * Handle->devicePixelRatio()).toPoint();
  xcb_client_message_event_t Message{};
  Message.response_type = XCB_CLIENT_MESSAGE;
  Message.format = 32;
  Message.window = xcb_window_t(Handle->winId());
  Message.type = MoveResize;
  Message.data.data32[0] = uint32_t(Native.x());
  Message.data.data32[1] = uint32_t(Native.y());
  Message.data.data32[2] = 8; // _NET_WM_MOVERESIZE_MOVE
  Message.data.data32[3] = XCB_BUTTON_INDEX_1;
  Message.data.data32[4] = 1; // from a normal program
  // The manager takes the pointer: the press's implicit grab goes first.
  xcb_ungrab_pointer(C, XCB_CURRENT_TIME);
  xcb_send_event(C, 0, Root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&Message));
  xcb_flush(C);
  return true;
}

// The window manager takes the pointer with the press that starts its move
// and keeps the release; Qt would go on thinking the button held (the
// pointer's next ways went to the title strip, and no control under the
// pointer lit up until a click). The release is handed to Qt as the X
// server would, to the native window that got the press.
void EndPressForQt(QWidget& Pressed, const QMouseEvent& Press)
{
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* C = X11 ? X11->connection() : nullptr;
  QWidget* Native = Pressed.internalWinId() ? &Pressed : Pressed.nativeParentWidget();
  QWindow* Handle = Native ? Native->windowHandle() : nullptr;
  if (!C || !Handle)
    return;
  const qreal Ratio = Handle->devicePixelRatio();
  const QPoint Global = (Press.globalPosition() * Ratio).toPoint();
  const QPoint Local = (QPointF(Native->mapFromGlobal(Press.globalPosition())) * Ratio).toPoint();
  xcb_button_release_event_t Release{};
  Release.response_type = XCB_BUTTON_RELEASE;
  Release.detail = XCB_BUTTON_INDEX_1;
  Release.time = xcb_timestamp_t(Press.timestamp());
  Release.root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
  Release.event = xcb_window_t(Native->internalWinId());
  Release.root_x = int16_t(Global.x());
  Release.root_y = int16_t(Global.y());
  Release.event_x = int16_t(Local.x());
  Release.event_y = int16_t(Local.y());
  Release.state = XCB_BUTTON_MASK_1;
  Release.same_screen = 1;
  // With no event mask the server hands the event to the window's creator:
  // this program.
  xcb_send_event(C, 0, Release.event, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&Release));
  xcb_flush(C);
}

// Tells Qt where the X server has Window's top-left corner when Qt thinks
// otherwise, as a window manager tells a client that it moved: with a
// synthetic ConfigureNotify in root coordinates, which Qt takes as it is.
// Qt asks the server for the place of a top-level window whenever a real
// ConfigureNotify comes in; the one of a move made before the window is
// mapped may be handled after the manager has reparented the window into a
// frame still at the screen's corner, and before it moves the frame to its
// place. The manager then sends nothing, since the window stands where it
// asked to be, and Qt keeps the corner: drops, menus and hints were placed
// by it.
void TellQtTheServersOrigin(QWindow& Window)
{
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* C = X11 ? X11->connection() : nullptr;
  if (!C)
    return;
  const auto Id = xcb_window_t(Window.winId());
  const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
  auto* G = xcb_get_geometry_reply(C, xcb_get_geometry(C, Id), nullptr);
  auto* T = xcb_translate_coordinates_reply(C, xcb_translate_coordinates(C, Id, Root, 0, 0), nullptr);
  if (G && T) {
    // Qt counts device-independent pixels, the server the screen's own.
    const QPoint Qt = (QPointF(Window.position()) * Window.devicePixelRatio()).toPoint();
    if (Qt != QPoint(T->dst_x, T->dst_y)) {
      xcb_configure_notify_event_t Notify{};
      Notify.response_type = XCB_CONFIGURE_NOTIFY;
      Notify.event = Notify.window = Id;
      Notify.x = T->dst_x;
      Notify.y = T->dst_y;
      Notify.width = G->width;
      Notify.height = G->height;
      Notify.border_width = G->border_width;
      // With no event mask the server hands the event to the window's
      // creator alone: this program.
      xcb_send_event(C, 0, Id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&Notify));
      xcb_flush(C);
    }
  }
  std::free(G);
  std::free(T);
}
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

void TSkinForm::setVisible(bool Visible)
{
  // A dialog's own placement marks the place as not chosen, and a window
  // manager then puts the window where it likes (the screen's top-left
  // corner); a place set here is kept.
  if (Visible && !isVisible() && !testAttribute(Qt::WA_Moved))
    CentreOnScreen(*this);
  QDialog::setVisible(Visible);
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
  if (Watched == FWatchedHandle && Event->type() == QEvent::Expose) {
    // The window has just come on screen: the window manager has put it in
    // its place by now.
    const bool Exposed = FWatchedHandle->isExposed();
    if (Exposed && !FExposed && QGuiApplication::platformName() == "xcb")
      TellQtTheServersOrigin(*FWatchedHandle);
    FExposed = Exposed;
    return false;
  }
  if (Watched->isWidgetType()) {
    switch (Event->type()) {
    // A quick second press on the strip is a double click to Qt; it drags
    // as well.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* E = static_cast<QMouseEvent*>(Event);
      if (E->button() != Qt::LeftButton)
        break;
      // The window system moves the window where it can; elsewhere (no
      // window manager) the window follows the mouse itself.
      const QPoint Global = E->globalPosition().toPoint();
      if (QGuiApplication::platformName() == "xcb") {
        if (StartX11Move(*this, Global)) {
          EndPressForQt(*static_cast<QWidget*>(Watched), *E);
          return true;
        }
      } else if (QWindow* W = windowHandle(); W && W->startSystemMove()) {
        return true;
      }
      FDragging = true;
      FDragOffset = Global - pos();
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
  // Radio buttons on the dark skin: an empty dark ring, the chosen one with
  // a light mark (a white ground read as chosen).
  for (QRadioButton* R : findChildren<QRadioButton*>()) {
    QPalette Pal = R->palette();
    Pal.setColor(QPalette::Base, QColor(46, 54, 64));
    Pal.setColor(QPalette::Text, Qt::white);
    R->setPalette(Pal);
  }
  QDialog::showEvent(Event);
  Shadow->SetShadowVisible(true);
  if (QWindow* Handle = windowHandle(); Handle && Handle != FWatchedHandle) {
    if (FWatchedHandle)
      FWatchedHandle->removeEventFilter(this);
    FWatchedHandle = Handle;
    FExposed = Handle->isExposed();
    Handle->installEventFilter(this);
  }
}

void TSkinForm::hideEvent(QHideEvent* Event)
{
  QDialog::hideEvent(Event);
  Shadow->SetShadowVisible(false);
}

namespace {
// Centres its dialog on the screen each time it is about to show.
class TCentreOnShow : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override
  {
    if (Event->type() == QEvent::Show && Watched->isWidgetType())
      CentreOnScreen(*static_cast<QWidget*>(Watched));
    return false;
  }
};
} // namespace

void PrepareFileDialog(QFileDialog& Dialog)
{
  // Centred on the screen as every dialog (a window manager put Qt's own
  // placement at the top-left corner).
  Dialog.installEventFilter(new TCentreOnShow(&Dialog));
  QObject::connect(&Dialog, &QDialog::finished, &Dialog, [&Dialog] {
    for (QCompleter* C : Dialog.findChildren<QCompleter*>()) {
      // An empty prefix matches no folder that finishes loading later.
      C->setCompletionPrefix(QString());
      if (QAbstractItemView* Popup = C->popup())
        Popup->hide();
    }
  });
}

void FitNotice(QLabel& Notice)
{
  const QWidget* Parent = Notice.parentWidget();
  if (!Parent)
    return;
  const int Room = std::max(Parent->width() - 8, 1);
  const int Width = std::min(Room, QFontMetrics(Notice.font()).horizontalAdvance(Notice.text()) + 24);
  Notice.setWordWrap(Width >= Room);
  const int Height = std::max(Notice.height(), Notice.wordWrap() ? Notice.heightForWidth(Width) + 8 : 0);
  Notice.setGeometry((Parent->width() - Width) / 2, std::min(Notice.y(), std::max(Parent->height() - Height, 0)), Width,
                     Height);
}

void ShowWhole(QLineEdit& Edit, const QString& Text)
{
  QWidget* Parent = Edit.parentWidget();
  QFont F = Parent ? Parent->font() : Edit.font();
  if (F.pixelSize() <= 0)
    F.setPixelSize(QFontInfo(F).pixelSize());
  Edit.setFont(F);
  Edit.setText(Text);
  // The text's room: inside the frame, less the box's own margins of 2
  // pixels across and 1 down.
  auto Room = [&Edit] {
    QStyleOptionFrame Opt;
    Opt.initFrom(&Edit);
    Opt.rect = Edit.rect();
    Opt.lineWidth = Edit.hasFrame() ? Edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &Opt, &Edit) : 0;
    Opt.state |= QStyle::State_Sunken;
    return Edit.style()->subElementRect(QStyle::SE_LineEditContents, &Opt, &Edit).adjusted(2, 1, -2, -1);
  };
  const int Need = QFontMetrics(F).height() - Room().height();
  if (Need > 0)
    Edit.resize(Edit.width(), Edit.height() + Need);
  while (F.pixelSize() > 9 && ShownTextWidth(F, Text) > Room().width()) {
    F.setPixelSize(F.pixelSize() - 1);
    Edit.setFont(F);
  }
  Edit.setCursorPosition(0);
}

int ShownTextWidth(const QFont& Font, const QString& Text)
{
  const QFontMetrics M(Font);
  return std::max(M.horizontalAdvance(Text), M.boundingRect(QRect(0, 0, 100000, 100), 0, Text).width());
}

int ListWidthFor(const QComboBox& List, const QString& Text)
{
  QStyleOptionComboBox Opt;
  Opt.initFrom(&List);
  Opt.frame = List.hasFrame();
  const QRect Field = List.style()->subControlRect(QStyle::CC_ComboBox, &Opt, QStyle::SC_ComboBoxEditField, &List);
  return ShownTextWidth(List.font(), Text) + List.width() - Field.width();
}

void CentreOnScreen(QWidget& Window)
{
  const QScreen* S = Window.screen() ? Window.screen() : QGuiApplication::primaryScreen();
  if (S)
    Window.move(S->availableGeometry().center() - Window.rect().center());
}

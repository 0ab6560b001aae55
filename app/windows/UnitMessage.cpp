#include "UnitMessage.h"

#include "UnitSettings.h"
#include "UnitSkinForm.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTextDocument>
#include <QToolTip>

#include <exception>

namespace {

TMessageBoxResponder& Responder()
{
  static TMessageBoxResponder R;
  return R;
}

QMessageBox::Icon QtIcon(TMsgIcon Icon)
{
  switch (Icon) {
  case TMsgIcon::Information:
    return QMessageBox::Information;
  case TMsgIcon::Question:
    return QMessageBox::Question;
  case TMsgIcon::Warning:
    return QMessageBox::Warning;
  case TMsgIcon::Error:
    return QMessageBox::Critical;
  case TMsgIcon::None:
    break;
  }
  return QMessageBox::NoIcon;
}

// Centred on the screen as every dialog: left to Qt, the box stands over its
// owner, and under a window manager wherever that puts it.
class TCentredMessageBox : public QMessageBox {
public:
  using QMessageBox::QMessageBox;

protected:
  void showEvent(QShowEvent* Event) override
  {
    // Sized by now, not yet on the screen.
    QMessageBox::showEvent(Event);
    CentreOnScreen(*this);
  }
};

} // namespace

int CaptionWidth(const QWidget& Box)
{
  return QFontMetrics(Box.font()).horizontalAdvance(Box.windowTitle()) + 160;
}

namespace {

std::string ExceptionText(std::exception_ptr E)
{
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    return X.what();
  } catch (...) {
  }
  return AppSettings().MS_Error;
}

class TPlainTextGuard : public QObject {
public:
  explicit TPlainTextGuard(QObject* Parent) : QObject(Parent) { setObjectName("PlainTextGuard"); }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override
  {
    if (Event->type() == QEvent::Polish) {
      // Before the label is first laid out: markup such as an image would
      // be loaded then. A tip's own label is left alone: a hint that looks
      // like markup reaches it escaped (below), and as plain text it would
      // show the escapes.
      if (auto* Label = qobject_cast<QLabel*>(Watched);
          Label && Label->textFormat() == Qt::AutoText && Label->windowType() != Qt::ToolTip)
        Label->setTextFormat(Qt::PlainText);
    } else if (Event->type() == QEvent::ToolTip && Watched->isWidgetType()) {
      auto* W = static_cast<QWidget*>(Watched);
      const QString Tip = W->toolTip();
      if (!Tip.isEmpty() && Qt::mightBeRichText(Tip)) {
        QToolTip::showText(static_cast<QHelpEvent*>(Event)->globalPos(), Qt::convertFromPlainText(Tip), W);
        return true;
      }
    }
    return QObject::eventFilter(Watched, Event);
  }
};

} // namespace

void InstallPlainTextGuard(QApplication& App)
{
  if (App.findChild<QObject*>("PlainTextGuard", Qt::FindDirectChildrenOnly))
    return;
  App.installEventFilter(new TPlainTextGuard(&App));
}

void SetMessageBoxResponder(TMessageBoxResponder R)
{
  Responder() = std::move(R);
}

TMsgResult MessageBoxShow(QWidget* Parent, const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                          TMsgButtons Buttons)
{
  if (Responder())
    return Responder()(TMessageBoxCall{Text, Caption, Icon, Buttons});
  TCentredMessageBox Box(QtIcon(Icon), Caption.empty() ? QApplication::applicationName() : QString::fromStdString(Caption),
                  QString::fromStdString(Text), QMessageBox::NoButton, Parent);
  // File names and error texts are shown as they are.
  Box.setTextFormat(Qt::PlainText);
  // A short text would make the box narrower than its caption, which the
  // title bar then cuts; room is left for the title bar's buttons.
  if (auto* Grid = qobject_cast<QGridLayout*>(Box.layout()))
    Grid->addItem(new QSpacerItem(CaptionWidth(Box), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), Grid->rowCount(), 0,
                  1, Grid->columnCount());
  if (Buttons == TMsgButtons::YesNo) {
    Box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    Box.setDefaultButton(QMessageBox::Yes);
    Box.setEscapeButton(QMessageBox::No);
  } else {
    Box.setStandardButtons(QMessageBox::Ok);
  }
  const int R = Box.exec();
  if (Buttons == TMsgButtons::YesNo)
    return R == QMessageBox::Yes ? TMsgResult::Yes : TMsgResult::No;
  return TMsgResult::Ok;
}

void TakeDownBoxes(QWidget* Parent)
{
  if (!Parent)
    return;
  for (QMessageBox* Box : Parent->findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly))
    if (Box->isVisible())
      Box->reject();
}

void ShowInfo(QWidget* Parent, const std::string& Text)
{
  MessageBoxShow(Parent, Text, AppSettings().MS_Info, TMsgIcon::Information);
}

void ShowError(QWidget* Parent, const std::string& Text)
{
  MessageBoxShow(Parent, Text, AppSettings().MS_Error, TMsgIcon::Error);
}

bool AskYesNo(QWidget* Parent, const std::string& Text, TMsgIcon Icon)
{
  return MessageBoxShow(Parent, Text, AppSettings().MS_Info, Icon, TMsgButtons::YesNo) == TMsgResult::Yes;
}

void Guarded(QWidget* Parent, const std::function<void()>& Handler)
{
  try {
    Handler();
  } catch (...) {
    const std::string Text = ExceptionText(std::current_exception());
    try {
      ShowError(Parent, Text);
    } catch (...) {
      // Nothing more can be shown; the handler still ends here.
    }
  }
}

bool TGuardedApplication::notify(QObject* Receiver, QEvent* Event)
{
  bool Result = false;
  Guarded(nullptr, [&] { Result = QApplication::notify(Receiver, Event); });
  return Result;
}

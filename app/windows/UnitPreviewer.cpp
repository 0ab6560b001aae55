/*
 * Supplies the window in which previews are shown. RegisterPreviewWindow installs a factory that
 * makes a TPreviewerForm of the wanted size; each Draw replaces its picture and title, and closing
 * it sets a flag that Closed reports to the holder.
 */
#include "UnitPreviewer.h"

#include "BitmapImage.h"
#include "Preview.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

// A stay-on-top tool window with nothing but the picture and a close box;
// dragged by its picture.
class TPreviewerForm : public QWidget, public TPreviewWindow {
public:
  TPreviewerForm(int Width, int Height)
      : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                             Qt::CustomizeWindowHint)
  {
    setObjectName("PreviewerForm");
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A width or height of 0 or less becomes 1.
    resize(std::max(Width, 1), std::max(Height, 1));
    if (const QScreen* Screen = QGuiApplication::primaryScreen())
      move(Screen->availableGeometry().center() - rect().center());
    show();
  }

  void Draw(const TBitmap& ABitmap, const std::string& ACaption) override
  {
    setWindowTitle(QString::fromStdString(ACaption));
    FPicture = BitmapToImage(ABitmap);
    // repaint() paints before Draw returns, where update() would wait for the event loop.
    repaint();
  }
  bool Closed() const override { return FClosed; }

  const QImage& Picture() const { return FPicture; }

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter P(this);
    P.fillRect(rect(), Qt::black);
    if (!FPicture.isNull())
      P.drawImage(0, 0, FPicture);
  }
  void closeEvent(QCloseEvent* Event) override
  {
    // Closing only hides the widget; it is deleted by the holder of the factory's unique_ptr,
    // which can still call Closed.
    FClosed = true;
    Event->accept();
  }
  void mousePressEvent(QMouseEvent* Event) override
  {
    if (Event->button() == Qt::LeftButton && windowHandle())
      windowHandle()->startSystemMove();
  }

private:
  QImage FPicture;
  bool FClosed = false;
};

} // namespace

void RegisterPreviewWindow()
{
  SetPreviewWindowFactory([](int Width, int Height) -> std::unique_ptr<TPreviewWindow> {
    return std::make_unique<TPreviewerForm>(Width, Height);
  });
}

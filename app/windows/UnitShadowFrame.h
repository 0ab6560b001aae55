// The drop shadow of a borderless window: a frameless, translucent,
// click-through window that is never activated, ShadowMargin larger than its
// form on every side, standing behind the form and following its moves,
// sizes and visibility. It shows only while wanted (SetShadowVisible), while
// the form is shown in its normal state, and where a compositing manager
// can blend it (on X11 without one it stays hidden).
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

class TFormShadow : public QWidget {
public:
  TFormShadow();
  ~TFormShadow() override;

  // Follows Form from now on (null: none). Marks the picture for a redraw.
  void AttachForm(QWidget* Form);
  void SetShadowVisible(bool Value);
  void SetShadowColor(QColor Colour);
  bool ShadowVisible() const { return FVisible; }
  QWidget* Form() const { return FForm; }

  // The premultiplied picture and how often it was drawn.
  const QImage& Picture() const { return FPicture; }
  int RebuildCount() const { return FRebuilds; }

  // Whether translucent windows are blended on this display; the answer
  // follows a compositing manager that starts or ends.
  static bool CompositingAvailable();
  // A compositing manager started or ended.
  void CompositingChanged();

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;

private:
  // Places, shows or hides the shadow after the form changed.
  void FrameChanged();
  void RebuildShadow();
  QPointer<QWidget> FForm;
  bool FVisible = false;
  QColor FColour = Qt::black;
  QImage FPicture;
  bool FDirty = true;
  int FRebuilds = 0;
};

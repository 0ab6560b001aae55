// The frameless skinned window that every window of the program stands on:
// the skin "Face" over the whole client area (ImageBk), the title strip that
// drags the window (LabelFormTop, 31 pixels high), the title (LabelTitle)
// and the title-bar buttons in PanelTitle at the right end of the strip,
// ending with BtnSysMinSize (when asked for) and BtnSysClose.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QWindow>

#include <string>

class QComboBox;
class QFileDialog;
class QFont;
class QLabel;
class QLineEdit;
class TBitmapButton;
class TFormShadow;

class TSkinForm : public QDialog {
public:
  // Name: the window's design name (object name and language section).
  // Client size Width x Height, fixed.
  TSkinForm(const QString& Name, int Width, int Height, bool WithMinimize, QWidget* Parent = nullptr);
  ~TSkinForm() override;

  // Draws the skin again for the current size (after a size change).
  void SkinFace();
  // A title-bar button in front of the system buttons, with its up and hot
  // pictures.
  TBitmapButton* AddTitleButton(const QString& Name, const std::string& Up, const std::string& Hot,
                                const QString& Hint = {});
  // Lets Area drag the window as the title strip does.
  void MakeDragArea(QWidget* Area);
  // Sets LabelTitle and centres it vertically on PanelTitle.
  void SetTitle(const QString& Text);
  void CentreTitle();
  // Applies the window's section of the current language file and the
  // language's fonts; LabelTitle then shows the window's caption, centred
  // on PanelTitle.
  void ApplyWindowLanguage();

  // A window that no one placed opens centred on its screen.
  void setVisible(bool Visible) override;

  // The handlers of the system buttons.
  virtual void BtnSysMinSizeClick();
  virtual void BtnSysCloseClick();

  QLabel* ImageBk;
  QLabel* LabelFormTop;
  QLabel* LabelTitle;
  QWidget* PanelTitle;
  // The window's drop shadow, shown while the window is.
  TFormShadow* Shadow;
  TBitmapButton* BtnSysMinSize = nullptr; // null without minimise
  TBitmapButton* BtnSysClose;

  // Escape closes the window (through closeEvent) when set; otherwise the
  // key does nothing.
  bool EscapeCloses = false;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

private:
  void PlaceTitlePanel();
  // Manual dragging where the window system offers no move of its own.
  bool FDragging = false;
  QPoint FDragOffset;
  // The native window whose exposures are watched: each time it comes on
  // screen, Qt's idea of its place is checked against the X server's.
  QPointer<QWindow> FWatchedHandle;
  bool FExposed = false;
};

// Readies one of the program's file dialogs: centred on the screen when it
// shows, and the completion popup of its
// name field goes with the dialog, also the one that a folder's late listing
// would bring up after the dialog was closed (it stood over the window and
// took the next click).
void PrepareFileDialog(QFileDialog& Dialog);

// Moves Window to the middle of its screen (the primary one before it has
// one).
void CentreOnScreen(QWidget& Window);

// Sizes a notice over a panel to its text, centred in its parent and
// wrapped where the parent is too narrow, so that no language's text is cut.
void FitNotice(QLabel& Notice);

// Sets a read-only box's text and shows it whole: the box as high as its
// font needs, and its font smaller where the text is wider than the box.
void ShowWhole(QLineEdit& Edit, const QString& Text);

// The width Text takes at Font: its advance, or as far as its glyphs reach
// where they pass it.
int ShownTextWidth(const QFont& Font, const QString& Text);
// The width List needs to show Text in its closed box.
int ListWidthFor(const QComboBox& List, const QString& Text);

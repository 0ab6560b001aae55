// Whether a control's text shows whole: its width and its height (the
// font's ascent and descent, so underscores and descenders count) measured
// with the control's font against the rectangle the control draws it in.
#pragma once

#include "UnitBitmapButton.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <string>

// The rectangle the control's style gives its text.
inline QRect TextRectOf(const QWidget* W)
{
  if (const auto* E = qobject_cast<const QLineEdit*>(W)) {
    QStyleOptionFrame Opt;
    Opt.initFrom(E);
    Opt.rect = E->rect();
    Opt.lineWidth = E->hasFrame() ? E->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &Opt, E) : 0;
    Opt.midLineWidth = 0;
    Opt.state |= QStyle::State_Sunken;
    QRect R = E->style()->subElementRect(QStyle::SE_LineEditContents, &Opt, E);
    R = R.marginsRemoved(E->textMargins());
    // The line edit's own margins around its text: 2 pixels across, 1 down.
    return R.adjusted(2, 1, -2, -1);
  }
  if (const auto* C = qobject_cast<const QComboBox*>(W)) {
    QStyleOptionComboBox Opt;
    Opt.initFrom(C);
    Opt.editable = C->isEditable();
    Opt.frame = C->hasFrame();
    Opt.currentText = C->currentText();
    return C->style()->subControlRect(QStyle::CC_ComboBox, &Opt, QStyle::SC_ComboBoxEditField, C);
  }
  if (const auto* S = qobject_cast<const QAbstractSpinBox*>(W)) {
    QStyleOptionSpinBox Opt;
    Opt.initFrom(S);
    Opt.frame = S->hasFrame();
    Opt.buttonSymbols = S->buttonSymbols();
    Opt.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
    if (S->buttonSymbols() != QAbstractSpinBox::NoButtons)
      Opt.subControls |= QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    return S->style()->subControlRect(QStyle::CC_SpinBox, &Opt, QStyle::SC_SpinBoxEditField, S).adjusted(2, 1, -2, -1);
  }
  if (const auto* L = qobject_cast<const QLabel*>(W)) {
    const int M = L->margin();
    return L->contentsRect().adjusted(M, M, -M, -M);
  }
  if (const auto* B = dynamic_cast<const TBitmapButton*>(W))
    return B->CaptionRect();
  // Check boxes and radio buttons: the room right of their indicator.
  if (const auto* B = qobject_cast<const QAbstractButton*>(W)) {
    QStyleOptionButton Opt;
    Opt.initFrom(B);
    Opt.text = B->text();
    Opt.icon = B->icon();
    Opt.iconSize = B->iconSize();
    const QStyle::SubElement Contents = qobject_cast<const QCheckBox*>(B)      ? QStyle::SE_CheckBoxContents
                                        : qobject_cast<const QRadioButton*>(B) ? QStyle::SE_RadioButtonContents
                                                                               : QStyle::SE_PushButtonContents;
    if (const auto* P = qobject_cast<const QPushButton*>(B); P && P->isFlat())
      Opt.features |= QStyleOptionButton::Flat;
    return B->style()->subElementRect(Contents, &Opt, B);
  }
  if (const auto* G = qobject_cast<const QGroupBox*>(W)) {
    QStyleOptionGroupBox Opt;
    Opt.initFrom(G);
    Opt.text = G->title();
    Opt.lineWidth = 1;
    Opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (G->isCheckable())
      Opt.subControls |= QStyle::SC_GroupBoxCheckBox;
    return G->style()->subControlRect(QStyle::CC_GroupBox, &Opt, QStyle::SC_GroupBoxLabel, G);
  }
  return W->contentsRect();
}

// Texts drawn wrapped at word ends within the width of their room: labels
// that wrap and the bitmap buttons' captions.
inline bool WrapsText(const QWidget* W)
{
  if (const auto* L = qobject_cast<const QLabel*>(W))
    return L->wordWrap();
  return dynamic_cast<const TBitmapButton*>(W) != nullptr;
}

// The part of W's own rectangle that its parents show: a child reaching
// past its parent's edge is cut there.
inline QRect ShownRectOf(const QWidget* W)
{
  const QWidget* Top = W->window();
  if (W == Top)
    return W->rect();
  const QPoint Origin = W->mapTo(Top, QPoint(0, 0));
  QRect Shown(Origin, W->size());
  for (const QWidget* P = W->parentWidget(); P; P = P == Top ? nullptr : P->parentWidget())
    Shown = Shown.intersected(QRect(P == Top ? QPoint(0, 0) : P->mapTo(Top, QPoint(0, 0)), P->size()));
  return Shown.translated(-Origin);
}

// Empty when Text fits W; else what does not fit, for the failure message.
inline std::string TextFitProblem(const QWidget* W, const QString& Text)
{
  if (Text.isEmpty())
    return {};
  const QFontMetrics Fm(W->font());
  const QRect R = TextRectOf(W).intersected(ShownRectOf(W));
  // Lines of a label one under the other; a wrapping text breaks its lines
  // at the room's width, and a word wider than that sticks out.
  const bool Wraps = WrapsText(W);
  const int Flags = Qt::AlignLeft | Qt::AlignTop | (Wraps ? int(Qt::TextWordWrap) : 0);
  const QSize Size = Fm.boundingRect(QRect(0, 0, Wraps ? std::max(R.width(), 1) : 100000, 100000), Flags, Text).size();
  const int Width = std::max(Size.width(), Wraps ? 0 : Fm.horizontalAdvance(Text.section('\n', 0, 0)));
  const int Height = std::max(Size.height(), Fm.height());
  if (Width <= R.width() && Height <= R.height())
    return {};
  const QString Name = W->objectName().isEmpty() ? QString(W->metaObject()->className()) : W->objectName();
  return Name.toStdString() + " \"" + Text.toStdString() + "\": text " + std::to_string(Width) + "x" +
         std::to_string(Height) + " in " + std::to_string(R.width()) + "x" + std::to_string(R.height()) + "; ";
}

// The texts a control shows: a combo box's every entry, else its text. A
// label shortened on purpose, with its whole text in its hint, is left out.
inline std::string ShownTextFitProblem(const QWidget* W)
{
  if (const auto* C = qobject_cast<const QComboBox*>(W)) {
    std::string Problems;
    for (int I = 0; I < C->count(); ++I)
      Problems += TextFitProblem(C, C->itemText(I));
    return Problems;
  }
  if (const auto* E = qobject_cast<const QLineEdit*>(W))
    return TextFitProblem(E, E->text());
  if (const auto* S = qobject_cast<const QAbstractSpinBox*>(W))
    return TextFitProblem(S, S->text());
  if (const auto* L = qobject_cast<const QLabel*>(W)) {
    if (!L->text().isEmpty() && L->toolTip() == L->text())
      return {};
    return TextFitProblem(L, L->text());
  }
  if (const auto* B = dynamic_cast<const TBitmapButton*>(W))
    return TextFitProblem(B, B->text());
  // Qt's buttons show "&" as the underline of the next letter.
  if (const auto* B = qobject_cast<const QAbstractButton*>(W)) {
    QString Shown;
    const QString Text = B->text();
    for (qsizetype I = 0; I < Text.size(); ++I) {
      if (Text[I] == '&' && I + 1 < Text.size())
        ++I; // "&&" shows one "&"
      Shown += Text[I];
    }
    return TextFitProblem(B, Shown);
  }
  if (const auto* G = qobject_cast<const QGroupBox*>(W))
    return TextFitProblem(G, G->title());
  return {};
}

// Every shown label, line edit, combo box, spin box, button (push, bitmap,
// check box, radio button) and group box of Window whose text does not fit,
// one per line; empty when all fit.
inline std::string ClippedTexts(const QWidget* Window)
{
  std::string Problems;
  for (const QWidget* W : Window->findChildren<QWidget*>()) {
    // A dialog of the window's own (an Open dialog) is a window of its own.
    if (!W->isVisibleTo(Window) || W->window() != Window->window() || W->objectName().startsWith("qt_"))
      continue;
    if (!qobject_cast<const QLabel*>(W) && !qobject_cast<const QLineEdit*>(W) && !qobject_cast<const QComboBox*>(W) &&
        !qobject_cast<const QAbstractSpinBox*>(W) && !qobject_cast<const QAbstractButton*>(W) &&
        !qobject_cast<const QGroupBox*>(W))
      continue;
    // A spin box's or combo box's inner line edit is measured with its owner.
    if (qobject_cast<const QLineEdit*>(W) &&
        (qobject_cast<const QAbstractSpinBox*>(W->parentWidget()) || qobject_cast<const QComboBox*>(W->parentWidget())))
      continue;
    const std::string P = ShownTextFitProblem(W);
    if (!P.empty())
      Problems += P + "\n";
  }
  return Problems;
}

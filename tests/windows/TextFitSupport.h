// Whether a control's text shows whole: its width and its height (the
// font's ascent and descent, so underscores and descenders count) measured
// with the control's font against the rectangle the control draws it in.
#pragma once

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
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
  return W->contentsRect();
}

// Empty when Text fits W; else what does not fit, for the failure message.
inline std::string TextFitProblem(const QWidget* W, const QString& Text)
{
  if (Text.isEmpty())
    return {};
  const QFontMetrics Fm(W->font());
  const QRect R = TextRectOf(W);
  // Lines of a label one under the other.
  const QSize Size = Fm.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, Text).size();
  const int Width = std::max(Size.width(), Fm.horizontalAdvance(Text.section('\n', 0, 0)));
  const int Height = std::max(Size.height(), Fm.height());
  if (Width <= R.width() && Height <= R.height())
    return {};
  return W->objectName().toStdString() + " \"" + Text.toStdString() + "\": text " + std::to_string(Width) + "x" +
         std::to_string(Height) + " in " + std::to_string(R.width()) + "x" + std::to_string(R.height()) + "; ";
}

// The texts a control shows: a combo box's every entry, else its text.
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
  if (const auto* L = qobject_cast<const QLabel*>(W))
    return L->wordWrap() ? std::string() : TextFitProblem(L, L->text());
  return {};
}

// Every shown label, line edit, combo box and spin box of Window whose text
// does not fit, one per line; empty when all fit.
inline std::string ClippedTexts(const QWidget* Window)
{
  std::string Problems;
  for (const QWidget* W : Window->findChildren<QWidget*>()) {
    if (!W->isVisibleTo(Window) || W->objectName().startsWith("qt_"))
      continue;
    if (!qobject_cast<const QLabel*>(W) && !qobject_cast<const QLineEdit*>(W) && !qobject_cast<const QComboBox*>(W) &&
        !qobject_cast<const QAbstractSpinBox*>(W))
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

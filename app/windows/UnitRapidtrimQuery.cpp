/*
 * Builds and runs the modal dialog that settles how a cut is written. ShowCutOutputDialog stores
 * the source's name, has FillCutChoices find out which modes are possible, brings the dependent
 * controls into line through RBtnRapidtrimClick, then blocks in exec() and reduces the controls to
 * the caller's answer. FChoices carries the format and encoding fields through these steps, and
 * the summaries and the example name are redrawn from it. The output folder is not stored here: it
 * is read from the application settings for display and checked on Ok.
 */
#include "UnitRapidtrimQuery.h"

#include "UnitBitmapButton.h"
#include "UnitCutOption.h"
#include "UnitMessage.h"
#include "UnitLanguage.h"
#include "UnitMyEncode.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>

namespace {

// A QLineEdit becomes a read-only display and its Text argument is ignored; the other types take
// Text as their caption. The parent owns the control, so nothing here deletes it.
template <class T> T* Make(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int W, int H)
{
  auto* C = new T(Parent);
  C->setObjectName(Name);
  if constexpr (std::is_base_of_v<QLineEdit, T>)
    C->setReadOnly(true);
  else
    C->setText(Text);
  C->setGeometry(X, Y, W, H);
  return C;
}

QString Q(const std::string& S) { return QString::fromStdString(S); }

} // namespace

TFrmRapidtrimQuery::TFrmRapidtrimQuery(QWidget* Parent) : TSkinForm("FrmRapidtrimQuery", 449, 558, false, Parent)
{
  setWindowTitle("Cut");
  EscapeCloses = true;
  // Made first, so the controls made after it lie on top. It covers everything below the top 33
  // pixels and lets mouse events through to the dialog.
  auto* PanelMain = Make<QLabel>(this, "PanelMain", "", 0, 33, 449, 525);
  PanelMain->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto Button = [this](const char* Name, const QString& Caption, int X, int Y, int W, int H, const char* Picture) {
    auto* B = new TBitmapButton(this, Name, Caption);
    B->setGeometry(X, Y, W, H);
    try {
      // Pictures go in pairs, such as Btn110 and Btn110H. An exception here must not end the
      // constructor, as the button works without them.
      B->SetPictures(Picture, std::string(Picture) + "H");
    } catch (const std::exception&) {
      // The caption alone.
    }
    return B;
  };

  const int L = 24, W = 401;
  // Y is the top of the current block and each block adds its own height: the folder label is at
  // 45, the file name label at 97, the fast mode at 159. The last row ends at 505, just above the
  // buttons fixed at 510, so a taller block means moving those too.
  int Y = 45;
  Make<QLabel>(this, "LabelFolder", "Output folder", L, Y, W, 20);
  EditFolder = Make<QLineEdit>(this, "EditFolder", "", L, Y + 22, W, 24);
  Y += 52;
  Make<QLabel>(this, "LabelFilename", "File name", L, Y, W, 20);
  EditFileName = Make<QLineEdit>(this, "EditFileName", "", L, Y + 22, 280, 24);
  BtnModify = Button("BtnModify", "Modify", L + 291, Y + 20, 110, 28, "Btn110");
  Y += 62;
  // The explanations under the modes take the lines their texts need: three
  // and two at the window's font.
  RBtnRapidtrim = Make<QRadioButton>(this, "RBtnRapidtrim", "", L, Y, 20, 22);
  LabelFast = Make<QLabel>(this, "LabelFast", "Fast cut", L + 22, Y, 200, 22);
  LabelFastInfo = Make<QLabel>(
      this, "LabelFastInfo",
      "It's fast. The output video quality remains unchanged. rm/rmvb are not supported.", L + 22, Y + 22, W - 22, 60);
  LabelFastInfo->setWordWrap(true);
  LabelFastInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  CheckBoxExact = Make<QCheckBox>(this, "CheckBoxExact", "", L + 22, Y + 86, 20, 22);
  LabelExact = Make<QLabel>(this, "LabelExact", "Starting from key frame", L + 44, Y + 86, 300, 22);
  // Both defaults are set before any signal is connected. A handler running here would use control
  // pointers that are not assigned yet.
  CheckBoxExact->setChecked(true);
  RBtnRapidtrim->setChecked(true);
  Y += 116;
  RBtnRecode = Make<QRadioButton>(this, "RBtnRecode", "Recode the video", L, Y, 300, 22);
  auto* LabelRecode = Make<QLabel>(this, "LabelRecode", "Slow but precise. Different output video formats can be selected.",
                                   L + 22, Y + 22, W - 22, 40);
  LabelRecode->setWordWrap(true);
  LabelRecode->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Y += 66;
  // The summaries' labels as wide as "File format" at the window's font.
  Make<QLabel>(this, "LabelFormat", "File format", L + 22, Y, 96, 22);
  EditFormat = Make<QLineEdit>(this, "EditFormat", "", L + 122, Y, W - 122, 22);
  Make<QLabel>(this, "LabelVideo", "Video info", L + 22, Y + 26, 96, 22);
  EditVideo = Make<QLineEdit>(this, "EditVideo", "", L + 122, Y + 26, W - 122, 22);
  Make<QLabel>(this, "LabelAudio", "Audio info", L + 22, Y + 52, 96, 22);
  EditAudio = Make<QLineEdit>(this, "EditAudio", "", L + 122, Y + 52, W - 122, 22);
  BtnSetting = Button("BtnSetting", "Encoding settings", L + 122, Y + 78, 180, 28, "Btn180");
  BtnSetting->setEnabled(false);
  Y += 112;
  RBtnMP3 = Make<QRadioButton>(this, "RBtnMP3", "Save as MP3 file", L, Y, 300, 22);
  Y += 30;
  CheckBoxInOne = Make<QCheckBox>(this, "CheckBoxInOne", "", L, Y, 20, 22);
  LabelInOne = Make<QLabel>(this, "LabelInOne", "All segments into one", L + 22, Y, 300, 22);
  BtnOk = Button("BtnOk", "Ok", 199, 510, 110, 30, "Btn110");
  BtnCancel = Button("BtnCancel", "Cancel", 319, 510, 110, 30, "Btn110");

  // clicked comes from the user alone, not from setChecked, so code that changes the mode must
  // call RBtnRapidtrimClick itself. toggled below comes from both. The radio buttons exclude each
  // other because they share one parent.
  for (QAbstractButton* B : std::initializer_list<QAbstractButton*>{RBtnRapidtrim, RBtnRecode, RBtnMP3, CheckBoxInOne})
    connect(B, &QAbstractButton::clicked, this, Guard(this, [this] { RBtnRapidtrimClick(); }));
  // The example takes the extension of the mode, however the mode changes.
  for (QRadioButton* B : {RBtnRapidtrim, RBtnRecode, RBtnMP3})
    connect(B, &QAbstractButton::toggled, this, Guard(this, [this] { ShowExampleName(); }));
  connect(BtnSetting, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSettingClick(); }));
  connect(BtnModify, &QAbstractButton::clicked, this, Guard(this, [this] { BtnModifyClick(); }));
  connect(BtnOk, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOkClick(); }));
  connect(BtnCancel, &QAbstractButton::clicked, this, &QDialog::reject);

  // Runs after all the controls exist, so that the language step can reach them. The title is read
  // back last, so the skin gets whatever that step left in it.
  const TAppSettings& S = AppSettings();
  ApplyLanguageFile(this, LanguageFileName(S.AppFolder, S.LanguageName));
  ApplyLanguageFonts(this, S.LanguageName);
  SetTitle(windowTitle());
}

TFrmRapidtrimQuery::~TFrmRapidtrimQuery() { ReleaseEncodingSettings(); }

// Changes the text role alone and keeps the rest of the label's palette. Grey stands for an option
// that cannot be used, while the label itself stays enabled.
void TFrmRapidtrimQuery::SetLabelColour(QLabel* Label, bool White)
{
  QPalette P = Label->palette();
  P.setColor(QPalette::WindowText, White ? QColor(Qt::white) : QColor(146, 146, 146));
  Label->setPalette(P);
}

// Needs FSourceFile, so the name must be stored before a mode is switched. The folder is read
// again each time and follows a change in the options.
void TFrmRapidtrimQuery::ShowExampleName()
{
  EditFolder->setText(Q(AppSettings().OutputFolder));
  const std::filesystem::path P(FSourceFile);
  // For clip.mkv with an empty FCopyExt, the stem is "clip" and the extension ".mkv", dot
  // included.
  const std::string CopyExt = FCopyExt.empty() ? P.extension().string() : FCopyExt;
  // Two flags cover three modes: with neither set, the MP3 button is the one chosen.
  const std::string Ext = CutOutputExtension(FChoices, RBtnRapidtrim->isChecked(), RBtnRecode->isChecked(), CopyExt);
  ShowWhole(*EditFileName, "Ex: " + Q(MakeOutputName(P.stem().string(), Ext, 1)));
}

void TFrmRapidtrimQuery::ShowChoiceTexts()
{
  ShowWhole(*EditFormat, Q(FChoices.Format));
  ShowWhole(*EditVideo, Q(VideoChoiceText(FChoices.Fields)));
  ShowWhole(*EditAudio, Q(AudioChoiceText(FChoices.Fields)));
}

void TFrmRapidtrimQuery::FillCutChoices(const std::string& FormatKey, int Width, int Height, int FPS,
                                        bool FastPossible, bool ExactPossible)
{
  // The :: picks the free function over this method of the same name. When it returns false the
  // controls stay as they are, with the mode chosen earlier.
  if (!::FillCutChoices(FChoices, FormatKey, Width, Height, FPS, FastPossible, ExactPossible, AppSettings().MS_Auto))
    return;
  for (QLabel* Label : {LabelFastInfo, LabelFast, LabelExact, LabelInOne})
    Label->setFont(font());
  // Kept on the box itself for RBtnRapidtrimClick, which reads it at each change of mode.
  CheckBoxExact->setProperty("Tag", FChoices.ExactAllowed ? 1 : 0);
  RBtnRapidtrim->setEnabled(FChoices.FastEnabled);
  // These setChecked calls emit no clicked signal, so the caller still has to run
  // RBtnRapidtrimClick to update the dependent controls.
  if (FChoices.FastChecked)
    RBtnRapidtrim->setChecked(true);
  else
    RBtnRecode->setChecked(true);
  SetLabelColour(LabelFastInfo, FChoices.FastEnabled);
  SetLabelColour(LabelFast, FChoices.FastEnabled);
  ShowChoiceTexts();
}

bool TFrmRapidtrimQuery::ShowCutOutputDialog(const std::string& FileName, const std::string& FormatKey, int Width,
                                             int Height, int FPS, int SegmentCount, bool FastPossible,
                                             bool ExactPossible, TCutAnswer& Answer, const std::string& CopyExt)
{
  FSourceFile = FileName;
  FCopyExt = CopyExt;
  // One segment leaves nothing to join: even if Answer.InOne comes in true, the box is unticked,
  // disabled and hidden. This is settled before RBtnRapidtrimClick, which reads the box.
  const bool InOneEnabled = SegmentCount > 1;
  CheckBoxInOne->setEnabled(InOneEnabled);
  CheckBoxInOne->setChecked(Answer.InOne && InOneEnabled);
  CheckBoxInOne->setVisible(InOneEnabled);
  LabelInOne->setVisible(InOneEnabled);
  FillCutChoices(FormatKey, Width, Height, FPS, FastPossible, ExactPossible);
  RBtnRapidtrimClick();
  ShowExampleName();
  if (exec() != QDialog::Accepted)
    return false;
  // Reached on Ok alone, so a cancelled dialog leaves Answer untouched. Each tick goes with its
  // box's enabled state, since a grey box can show a forced tick. Visibility would not do here:
  // the dialog is already hidden once exec() returns.
  Answer = ReduceCutChoices(FChoices, RBtnRapidtrim->isChecked(), RBtnRecode->isChecked(), CheckBoxExact->isEnabled(),
                            CheckBoxExact->isChecked(), CheckBoxInOne->isEnabled(), CheckBoxInOne->isChecked(), Width,
                            Height, AppSettings().MS_Auto);
  return true;
}

void TFrmRapidtrimQuery::RBtnRapidtrimClick()
{
  BtnSetting->setEnabled(RBtnRecode->isChecked());
  const bool Enabled = ExactBoxEnabled(RBtnRapidtrim->isChecked(), CheckBoxExact->property("Tag").toInt() == 1,
                                       CheckBoxInOne->isEnabled(), CheckBoxInOne->isChecked());
  // A fast cut that cannot use the box copies from key frames: the box says
  // so while it is grey.
  const bool Forced = !Enabled && RBtnRapidtrim->isChecked();
  // Acts on a change of state alone. If the user had unticked the box, the first forced call saves
  // false and ticks it; a second forced call must not save that tick as the user's own. When the
  // force ends, the box goes back to unticked.
  if (Forced != FExactForced) {
    if (Forced)
      FExactOwn = CheckBoxExact->isChecked();
    CheckBoxExact->setChecked(Forced || FExactOwn);
    FExactForced = Forced;
  }
  CheckBoxExact->setEnabled(Enabled);
  // The labels copy the boxes' enabled state, so they are coloured after it is set.
  SetLabelColour(LabelExact, CheckBoxExact->isEnabled());
  SetLabelColour(LabelInOne, CheckBoxInOne->isEnabled());
}

void TFrmRapidtrimQuery::BtnSettingClick()
{
  // The example name is redrawn as well, because a new format can change the extension. If the
  // settings dialog returns false, nothing is redrawn.
  if (ShowEncodingSettings(FChoices.Width, FChoices.Height, FChoices.FPS, FChoices.Format, FChoices.Fields)) {
    ShowChoiceTexts();
    ShowExampleName();
  }
}

void TFrmRapidtrimQuery::BtnModifyClick()
{
  if (ShowOptions(1, false))
    ShowExampleName();
}

// Checks the folder at the moment of Ok, as it may have changed since it was shown. On failure the
// dialog stays open, so the user can pick another folder with Modify.
void TFrmRapidtrimQuery::BtnOkClick()
{
  const std::string Folder = EditFolder->text().toStdString();
  if (IsFolderWritable(Folder)) {
    accept();
    return;
  }
  ShowInfo(this, Folder + "\n" + AppSettings().MS_NotWrite);
}

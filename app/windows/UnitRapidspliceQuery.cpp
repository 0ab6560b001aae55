/*
 * Asks where and how to write a joined video: folder, file name, and either a fast join or a
 * recode with chosen settings. ShowJoinOutputDialog fills the controls, runs the dialog modally
 * and turns the result into the caller's values. FChoices is the state shared by the handlers:
 * they copy the radio buttons into it, and the summaries, the extension and the encoding fields
 * are worked out from it. It must therefore be brought up to date before any of those are asked
 * for.
 */
#include "UnitRapidspliceQuery.h"

#include "FFUTF8.h"
#include "UnitBitmapButton.h"
#include "UnitCutOption.h"
#include "UnitLanguage.h"
#include "UnitMessage.h"
#include "UnitMyEncode.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }


// The file-name part of Path without its extension.
std::string BaseNameOf(const std::string& Path)
{
  const std::string File = ExtractFileName(Path);
  const size_t Dot = File.rfind('.');
  // Only the last dot counts: "a.b.mp4" gives "a.b". A name without a dot, or with its only dot in
  // front such as ".mp4", is kept whole.
  return Dot == std::string::npos || Dot == 0 ? File : File.substr(0, Dot);
}

void SetSkinPictures(TBitmapButton* Button, const std::string& Normal)
{
  // A picture that fails to load must not stop the dialog from opening, so the exception ends here
  // and the button stays usable without it.
  try {
    Button->SetPictures(Normal, Normal + "H");
  } catch (const std::exception&) {
  }
}

} // namespace

TFrmRapidspliceQuery::TFrmRapidspliceQuery(QWidget* Parent) : TSkinForm("FrmRapidspliceQuery", 449, 506, false, Parent)
{
  setWindowTitle("Join");
  setWindowModality(Qt::ApplicationModal);

  auto Label = [this](const char* Name, const char* Text, int X, int Y, int W, int H = 20) {
    // The window is the parent and deletes the control, so no destructor code is needed for it.
    // The same goes for the edits and buttons below.
    auto* L = new QLabel(Text, this);
    L->setObjectName(Name);
    L->setGeometry(X, Y, W, H);
    return L;
  };
  auto Edit = [this](const char* Name, int X, int Y, int W, bool ReadOnly) {
    auto* E = new QLineEdit(this);
    E->setObjectName(Name);
    E->setGeometry(X, Y, W, 24);
    E->setReadOnly(ReadOnly);
    return E;
  };
  auto Button = [this](const char* Name, const char* Text, int X, int Y, int W, int H) {
    auto* B = new TBitmapButton(this, Name, Text);
    B->setGeometry(X, Y, W, H);
    return B;
  };

  LabelFolder = Label("LabelFolder", "Output folder", 24, 46, 400);
  EditFolder = Edit("EditFolder", 24, 68, 290, true);
  BtnModify = Button("BtnModify", "Modify", 324, 64, 110, 30);
  LabelName = Label("LabelName", "File name", 24, 102, 400);
  EditName = Edit("EditName", 24, 124, 400, false);
  // Has no text of its own: LabelRapidsplice beside it carries the caption, so its colour can be
  // set apart from the button.
  RBtnRapidsplice = new QRadioButton(this);
  RBtnRapidsplice->setObjectName("RBtnRapidsplice");
  RBtnRapidsplice->setGeometry(24, 168, 20, 20);
  LabelRapidsplice = Label("LabelRapidsplice", "Fast join", 46, 168, 360);
  LabelFast = Label("LabelFast",
                    "It's fast. The output file format and quality are the same as the original video.(All videos "
                    "must have the same parameters)",
                    46, 190, 380, 60);
  LabelFast->setWordWrap(true);
  LabelFast->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  RBtnRecode = new QRadioButton("Recode the video", this);
  RBtnRecode->setObjectName("RBtnRecode");
  RBtnRecode->setGeometry(24, 256, 380, 20);
  LabelRecode = Label("LabelRecode", "It's slow. Different output video formats can be selected.", 46, 278, 380, 40);
  LabelRecode->setWordWrap(true);
  LabelRecode->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LabelFormat = Label("LabelFormat", "File format", 46, 324, 100);
  EditFormat = Edit("EditFormat", 150, 322, 274, true);
  LabelVideo = Label("LabelVideo", "Video info", 46, 356, 100);
  EditVideo = Edit("EditVideo", 150, 354, 274, true);
  LabelAudio = Label("LabelAudio", "Audio info", 46, 388, 100);
  EditAudio = Edit("EditAudio", 150, 386, 274, true);
  BtnSetting = Button("BtnSetting", "Encoding settings", 150, 418, 180, 30);
  SetSkinPictures(BtnModify, "Btn110");
  SetSkinPictures(BtnSetting, "Btn180");
  BtnSetting->setEnabled(false);
  BtnOk = Button("BtnOk", "Ok", 204, 462, 110, 30);
  BtnCancel = Button("BtnCancel", "Cancel", 324, 462, 110, 30);
  // Copies the pictures from BtnModify, so that button must have received its own first.
  BtnOk->SetPicturesFrom(*BtnModify);
  BtnCancel->SetPicturesFrom(*BtnModify);

  // The language's texts and fonts, then the skin's pictures.
  ApplyWindowLanguage();
  // Centres the caption on its radio button once the language is applied, since that can change
  // the label's height. With the button at 168 and 20 high, a label 30 high goes to 168 + (20 -
  // 30) / 2 = 163.
  LabelRapidsplice->move(LabelRapidsplice->x(),
                         RBtnRapidsplice->y() + (RBtnRapidsplice->height() - LabelRapidsplice->height()) / 2);
  EscapeCloses = true;

  connect(BtnCancel, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(BtnOk, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOkClick(); }));
  connect(BtnModify, &QAbstractButton::clicked, this, Guard(this, [this] { BtnModifyClick(); }));
  connect(BtnSetting, &QAbstractButton::clicked, this, Guard(this, [this] { BtnSettingClick(); }));
  // The two buttons exclude each other, so one switch fires both signals and runs the handler
  // twice. That does no harm, as it only copies the current state.
  connect(RBtnRapidsplice, &QRadioButton::toggled, this, Guard(this, [this] { RBtnRapidspliceClick(); }));
  connect(RBtnRecode, &QRadioButton::toggled, this, Guard(this, [this] { RBtnRapidspliceClick(); }));
}

TFrmRapidspliceQuery::~TFrmRapidspliceQuery() { ReleaseEncodingSettings(); }

// Name comes in as the first file's path and leaves as the output name without a folder, which
// goes to FOutputFolder. On cancel the method returns false and leaves Fast, Name and Fields as
// they were.
bool TFrmRapidspliceQuery::ShowJoinOutputDialog(int Width, int Height, int FrameRate, bool& Fast, std::string& Name,
                                                TEncodingFields& Fields, const std::string& FirstFormat)
{
  FChoices.FirstFileName = Name;
  FChoices.FirstFormatName = FirstFormat;
  EditFolder->setText(Q(AppSettings().OutputFolder));
  EditName->setText(Q(MakeOutputName(BaseNameOf(Name), "", 1)));
  InitJoinChoices(Width, Height, FrameRate, Fast);
  if (exec() != QDialog::Accepted)
    return false;
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
  Fast = JoinChosenFast(FChoices);
  const std::string Trimmed = EditName->text().trimmed().toStdString();
  Fields = JoinDialogFields(FChoices, Width, Height, AppSettings().MS_Auto);
  // Nothing is put between the two parts, so Extension has to bring its own dot: "trip" and ".mp4"
  // give "trip.mp4".
  Name = Trimmed + Fields.Extension;
  FOutputFolder = EditFolder->text().toStdString();
  return true;
}

void TFrmRapidspliceQuery::InitJoinChoices(int Width, int Height, int FrameRate, bool Fast)
{
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
  // The :: is needed because the member of the same name hides the free function. When the
  // function returns false, the radio buttons keep their earlier state.
  if (::InitJoinChoices(FChoices, Width, Height, FrameRate, Fast, AppSettings().MS_Auto)) {
    // If a fast join isn't possible, its button is disabled, its two labels turn grey and recoding
    // is selected instead.
    RBtnRapidsplice->setEnabled(Fast);
    const QColor Color = Fast ? QColor(Qt::white) : QColor(146, 146, 146);
    for (QLabel* L : {LabelFast, LabelRapidsplice}) {
      L->setFont(font());
      QPalette P = L->palette();
      P.setColor(QPalette::WindowText, Color);
      L->setPalette(P);
    }
    (Fast ? RBtnRapidsplice : RBtnRecode)->setChecked(true);
  }
  // Called directly because setChecked sends no signal when the button is already checked, which
  // would leave BtnSetting and FastChecked unrefreshed.
  RBtnRapidspliceClick();
  ShowSummaries();
}

void TFrmRapidspliceQuery::ShowSummaries()
{
  ShowWhole(*EditFormat, Q(JoinFormatSummary(FChoices)));
  ShowWhole(*EditVideo, Q(JoinVideoSummary(FChoices)));
  ShowWhole(*EditAudio, Q(JoinAudioSummary(FChoices)));
}

void TFrmRapidspliceQuery::RBtnRapidspliceClick()
{
  BtnSetting->setEnabled(RBtnRecode->isChecked());
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
}

void TFrmRapidspliceQuery::BtnSettingClick()
{
  // The settings dialog works on copies, so cancelling it leaves FChoices untouched; only a
  // confirmed result is taken over and shown.
  std::string Format = FChoices.Format;
  TEncodingFields F = JoinChoiceFields(FChoices);
  if (!ShowEncodingSettings(FChoices.KeyWidth, FChoices.KeyHeight, FChoices.KeyFrameRate, Format, F))
    return;
  TakeEncodingSettings(FChoices, Format, F);
  ShowSummaries();
}

void TFrmRapidspliceQuery::BtnModifyClick()
{
  if (!ShowOptions(1, false))
    return;
  EditFolder->setText(Q(AppSettings().OutputFolder));
  // The name is built again from the first file, which replaces anything typed so far.
  EditName->setText(Q(MakeOutputName(BaseNameOf(FChoices.FirstFileName), "", 1)));
}

void TFrmRapidspliceQuery::BtnOkClick()
{
  // Must come before the check, because JoinOutputExtension reads the choice from FChoices.
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
  std::string Name = EditName->text().toStdString();
  const std::string Error =
      CheckJoinOutput(EditFolder->text().toStdString(), Name, JoinOutputExtension(FChoices), AppSettings());
  // Written back before the error is tested, so the field shows the name as the check left it even
  // when the dialog stays open. ShowJoinOutputDialog later reads the name from this field.
  EditName->setText(Q(Name));
  if (!Error.empty()) {
    ShowInfo(this, Error);
    return;
  }
  accept();
}

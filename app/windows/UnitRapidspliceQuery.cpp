#include "UnitRapidspliceQuery.h"

#include "FFUTF8.h"
#include "UnitCutOption.h"
#include "UnitLanguage.h"
#include "UnitMyEncode.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }

void InfoBox(QWidget* Parent, const std::string& Text)
{
  QMessageBox::information(Parent, Q(AppSettings().MS_Info), Q(Text));
}

// The file-name part of Path without its extension.
std::string BaseNameOf(const std::string& Path)
{
  const std::string File = ExtractFileName(Path);
  const size_t Dot = File.rfind('.');
  return Dot == std::string::npos || Dot == 0 ? File : File.substr(0, Dot);
}

void SetSkinPictures(QPushButton* Button, const char* Normal)
{
  QImage Picture;
  try {
    LoadResourceBitmap(Picture, Normal);
  } catch (const std::exception&) {
    return;
  }
  Button->setIcon(QPixmap::fromImage(Picture));
  Button->setIconSize(Picture.size());
}

} // namespace

TFrmRapidspliceQuery::TFrmRapidspliceQuery(QWidget* Parent) : QDialog(Parent)
{
  setObjectName("FrmRapidspliceQuery");
  setWindowTitle("Join");
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFixedSize(449, 506);
  QPalette Pal = palette();
  Pal.setColor(QPalette::Window, QColor(64, 74, 87));
  Pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(Pal);
  setAutoFillBackground(true);

  auto Label = [this](const char* Name, const char* Text, int X, int Y, int W, int H = 20) {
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
    auto* B = new QPushButton(Text, this);
    B->setObjectName(Name);
    B->setGeometry(X, Y, W, H);
    B->setFocusPolicy(Qt::TabFocus);
    return B;
  };

  LabelFormTop = Label("LabelFormTop", "", 0, 0, 449, 31);
  LabelTitle = Label("LabelTitle", "Join", 12, 6, 300);
  BtnSysClose = Button("BtnSysClose", "", 449 - 32, 3, 26, 24);
  BtnSysClose->setToolTip("Close");
  LabelFolder = Label("LabelFolder", "Output folder", 24, 46, 400);
  EditFolder = Edit("EditFolder", 24, 68, 290, true);
  BtnModify = Button("BtnModify", "Modify", 324, 66, 100, 28);
  LabelName = Label("LabelName", "File name", 24, 102, 400);
  EditName = Edit("EditName", 24, 124, 400, false);
  RBtnRapidsplice = new QRadioButton(this);
  RBtnRapidsplice->setObjectName("RBtnRapidsplice");
  RBtnRapidsplice->setGeometry(24, 168, 20, 20);
  LabelRapidsplice = Label("LabelRapidsplice", "Fast join", 46, 168, 360);
  LabelFast = Label("LabelFast",
                    "It's fast. The output file format and quality are the same as the original video.(All videos "
                    "must have the same parameters)",
                    46, 190, 380, 40);
  LabelFast->setWordWrap(true);
  RBtnRecode = new QRadioButton("Recode the video", this);
  RBtnRecode->setObjectName("RBtnRecode");
  RBtnRecode->setGeometry(24, 240, 380, 20);
  LabelRecode = Label("LabelRecode", "It's slow. Different output video formats can be selected.", 46, 262, 380);
  LabelFormat = Label("LabelFormat", "File format", 46, 290, 120);
  EditFormat = Edit("EditFormat", 170, 288, 254, true);
  LabelVideo = Label("LabelVideo", "Video info", 46, 322, 120);
  EditVideo = Edit("EditVideo", 170, 320, 254, true);
  LabelAudio = Label("LabelAudio", "Audio info", 46, 354, 120);
  EditAudio = Edit("EditAudio", 170, 352, 254, true);
  BtnSetting = Button("BtnSetting", "Encoding settings", 170, 390, 180, 30);
  BtnSetting->setEnabled(false);
  BtnOk = Button("BtnOk", "Ok", 214, 456, 100, 30);
  BtnCancel = Button("BtnCancel", "Cancel", 324, 456, 100, 30);
  BtnOk->setDefault(true);

  // The language's texts and fonts, then the skin's pictures.
  const TAppSettings& S = AppSettings();
  if (!S.LanguageName.empty()) {
    ApplyLanguageFile(this, LanguageFileName(S.AppFolder, S.LanguageName));
    ApplyLanguageFonts(this, S.LanguageName);
  }
  LabelTitle->setText(windowTitle());
  LabelTitle->move(LabelTitle->x(), (31 - LabelTitle->height()) / 2);
  LabelRapidsplice->move(LabelRapidsplice->x(),
                         RBtnRapidsplice->y() + (RBtnRapidsplice->height() - LabelRapidsplice->height()) / 2);
  SetSkinPictures(BtnSysClose, "BtnClose");

  connect(BtnSysClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
  connect(BtnModify, &QPushButton::clicked, this, [this] { BtnModifyClick(); });
  connect(BtnSetting, &QPushButton::clicked, this, [this] { BtnSettingClick(); });
  connect(RBtnRapidsplice, &QRadioButton::toggled, this, [this] { RBtnRapidspliceClick(); });
  connect(RBtnRecode, &QRadioButton::toggled, this, [this] { RBtnRapidspliceClick(); });
}

TFrmRapidspliceQuery::~TFrmRapidspliceQuery() { ReleaseEncodingSettings(); }

bool TFrmRapidspliceQuery::ShowJoinOutputDialog(int Width, int Height, int FrameRate, bool& Fast, std::string& Name,
                                                TEncodingFields& Fields)
{
  FChoices.FirstFileName = Name;
  EditFolder->setText(Q(AppSettings().OutputFolder));
  EditName->setText(Q(MakeOutputName(BaseNameOf(Name), "", 1)));
  InitJoinChoices(Width, Height, FrameRate, Fast);
  if (exec() != QDialog::Accepted)
    return false;
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
  Fast = JoinChosenFast(FChoices);
  const std::string Trimmed = EditName->text().trimmed().toStdString();
  Fields = JoinDialogFields(FChoices, Width, Height, AppSettings().MS_Auto);
  Name = Trimmed + Fields.Extension;
  return true;
}

void TFrmRapidspliceQuery::InitJoinChoices(int Width, int Height, int FrameRate, bool Fast)
{
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
  if (::InitJoinChoices(FChoices, Width, Height, FrameRate, Fast, AppSettings().MS_Auto)) {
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
  RBtnRapidspliceClick();
  ShowSummaries();
}

void TFrmRapidspliceQuery::ShowSummaries()
{
  EditFormat->setText(Q(JoinFormatSummary(FChoices)));
  EditVideo->setText(Q(JoinVideoSummary(FChoices)));
  EditAudio->setText(Q(JoinAudioSummary(FChoices)));
}

void TFrmRapidspliceQuery::RBtnRapidspliceClick()
{
  BtnSetting->setEnabled(RBtnRecode->isChecked());
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
}

void TFrmRapidspliceQuery::BtnSettingClick()
{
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
  EditName->setText(Q(MakeOutputName(BaseNameOf(FChoices.FirstFileName), "", 1)));
}

void TFrmRapidspliceQuery::BtnOkClick()
{
  FChoices.FastChecked = RBtnRapidsplice->isChecked();
  std::string Name = EditName->text().toStdString();
  const std::string Error =
      CheckJoinOutput(EditFolder->text().toStdString(), Name, JoinOutputExtension(FChoices), AppSettings());
  EditName->setText(Q(Name));
  if (!Error.empty()) {
    InfoBox(this, Error);
    return;
  }
  accept();
}

void TFrmRapidspliceQuery::mousePressEvent(QMouseEvent* Event)
{
  // The title strip moves the borderless window.
  if (Event->button() == Qt::LeftButton && Event->position().y() < 31) {
    FDragging = true;
    FDragOffset = Event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  QDialog::mousePressEvent(Event);
}

void TFrmRapidspliceQuery::mouseMoveEvent(QMouseEvent* Event)
{
  if (FDragging && (Event->buttons() & Qt::LeftButton))
    move(Event->globalPosition().toPoint() - FDragOffset);
  else
    FDragging = false;
  QDialog::mouseMoveEvent(Event);
}

void TFrmRapidspliceQuery::paintEvent(QPaintEvent* Event)
{
  QImage Face;
  try {
    DrawSkinFrame(Face, width(), height(), "Face");
  } catch (const std::exception&) {
  }
  if (!Face.isNull()) {
    QPainter P(this);
    P.drawImage(0, 0, Face);
  }
  QDialog::paintEvent(Event);
}

/*
 * Shows one modal encoding dialog, built on first use and kept between calls, and carries the
 * caller's choices in and out of it. ShowEncodingSettings hands copies to Run, which fills the
 * fixed lists once, selects the entries that match the fields, waits in exec and reads the
 * selections back after Ok. The chosen format decides the codec lists, so it must be selected and
 * its change handled before a codec can be looked up. Handlers and Run share the custom size
 * members, which outlive a switch to a listed size. ReleaseEncodingSettings deletes the dialog;
 * the next call builds another.
 */
#include "UnitMyEncode.h"

#include "EncodingChoices.h"
#include "UnitBitmapButton.h"
#include "UnitMessage.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitSkinForm.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <QCoreApplication>

#include <algorithm>
#include <utility>

namespace {

class TFrmMyEncode : public TSkinForm {
public:
  TFrmMyEncode();

  bool Run(std::string& Format, TEncodingFields& Fields);

private:
  QLabel* AddLabel(QWidget* Parent, const QString& Name, const QString& Text, int X, int Y);
  QComboBox* AddList(QWidget* Parent, const QString& Name, int X, int Y, int Width);
  static void FillList(QComboBox* List, const TChoiceList& Entries);
  static void SelectOrFirst(QComboBox* List, const std::string& Text);
  // Refills the list and keeps its current text where it is still offered.
  static void RefillKeeping(QComboBox* List, const TChoiceList& Entries);
  static std::string TextOf(const QComboBox* List);
  // MS_Auto when the first entry or none is selected, else the text.
  static std::string AutoOrText(const QComboBox* List);

  void FillEncodingLists(const std::string& Format);
  void FillCodecLists(const std::string& Key);
  void ComboBoxFormatChange();
  void ComboBoxFrameSizeChange();
  void PlaceFrameSizeRow();
  void PlaceFormatList();
  void EditWChange(int Value);
  void EditHChange(int Value);
  void BtnOkClick();

  // Set at the end of FillEncodingLists, so a fill that throws is done again by the next Run.
  bool FListsFilled = false;
  // The size last given or typed as custom. It is kept apart from the size boxes, which also show
  // listed sizes and clamp what they show.
  int FCustomWidth = 0;
  int FCustomHeight = 0;

  QGroupBox* GroupBoxVideo;
  QGroupBox* GroupBoxAudio;
  QComboBox* ComboBoxFormat;
  QComboBox* ComboBoxEncoder;
  QComboBox* ComboBoxVideoBitRate;
  QComboBox* ComboBoxFrameRate;
  QComboBox* ComboBoxFrameSize;
  QSpinBox* EditW;
  QSpinBox* EditH;
  QComboBox* ComboBoxAudioEncoder;
  QComboBox* ComboBoxAudioBitRate;
  QComboBox* ComboBoxAudioSR;
  QComboBox* ComboBoxAudioChannel;
  TBitmapButton* BtnOk;
  TBitmapButton* BtnCancel;
};

QSpinBox* MakeSizeEdit(QWidget* Parent, const QString& Name, int Min, int Max, int X, int Y)
{
  auto* E = new QSpinBox(Parent);
  E->setObjectName(Name);
  E->setRange(Min, Max);
  E->setButtonSymbols(QAbstractSpinBox::NoButtons);
  E->setGeometry(X, Y, 60, 24);
  return E;
}

TFrmMyEncode::TFrmMyEncode() : TSkinForm("FrmMyEncode", 394, 447, false)
{
  setWindowTitle("Encoding settings");
  constexpr int LabelX = 14;
  constexpr int ListX = 126;
  constexpr int ListW = 178;
  constexpr int UnitX = 310;

  GroupBoxVideo = new QGroupBox("Video", this);
  GroupBoxVideo->setObjectName("GroupBoxVideo");
  GroupBoxVideo->setGeometry(12, 38, 370, 212);
  AddLabel(GroupBoxVideo, "LabelFormat", "Format", LabelX, 26);
  ComboBoxFormat = AddList(GroupBoxVideo, "ComboBoxFormat", ListX, 22, ListW);
  AddLabel(GroupBoxVideo, "LabelEncoder", "Video codec", LabelX, 60);
  ComboBoxEncoder = AddList(GroupBoxVideo, "ComboBoxEncoder", ListX, 56, ListW);
  AddLabel(GroupBoxVideo, "LabelVBitR", "Bitrate", LabelX, 94);
  ComboBoxVideoBitRate = AddList(GroupBoxVideo, "ComboBoxVideoBitRate", ListX, 90, ListW);
  AddLabel(GroupBoxVideo, "LabelVKbps", "Kbps", UnitX, 94);
  AddLabel(GroupBoxVideo, "LabelFramRate", "Frame rate", LabelX, 128);
  ComboBoxFrameRate = AddList(GroupBoxVideo, "ComboBoxFrameRate", ListX, 124, ListW);
  AddLabel(GroupBoxVideo, "LabelFps", "fps", UnitX, 128);
  AddLabel(GroupBoxVideo, "LabelFrameSize", "Frame size", LabelX, 162);
  ComboBoxFrameSize = AddList(GroupBoxVideo, "ComboBoxFrameSize", ListX, 158, 96);
  EditW = MakeSizeEdit(GroupBoxVideo, "EditW", MinCustomWidth, MaxCustomWidth, 226, 158);
  AddLabel(GroupBoxVideo, "LabelX", "X", 290, 162);
  EditH = MakeSizeEdit(GroupBoxVideo, "EditH", MinCustomHeight, MaxCustomHeight, 302, 158);
  // Design-time entries, replaced when the lists are filled.
  FillList(ComboBoxFormat, FormatChoices());

  GroupBoxAudio = new QGroupBox("Audio", this);
  GroupBoxAudio->setObjectName("GroupBoxAudio");
  GroupBoxAudio->setGeometry(12, 254, 370, 146);
  AddLabel(GroupBoxAudio, "LabelAEncoder", "Audio codec", LabelX, 26);
  ComboBoxAudioEncoder = AddList(GroupBoxAudio, "ComboBoxAudioEncoder", ListX, 22, ListW);
  AddLabel(GroupBoxAudio, "LabelABitR", "Bitrate", LabelX, 56);
  ComboBoxAudioBitRate = AddList(GroupBoxAudio, "ComboBoxAudioBitRate", ListX, 52, ListW);
  AddLabel(GroupBoxAudio, "LabelAKbps", "Kbps", UnitX, 56);
  AddLabel(GroupBoxAudio, "LabelAudioSR", "Sample rate", LabelX, 86);
  ComboBoxAudioSR = AddList(GroupBoxAudio, "ComboBoxAudioSR", ListX, 82, ListW);
  AddLabel(GroupBoxAudio, "LabelHz", "Hz", UnitX, 86);
  AddLabel(GroupBoxAudio, "LabelAudioChannel", "Channel", LabelX, 116);
  ComboBoxAudioChannel = AddList(GroupBoxAudio, "ComboBoxAudioChannel", ListX, 112, ListW);

  BtnOk = new TBitmapButton(this, "BtnOk", "Ok");
  BtnOk->SetPictures("Btn110", "Btn110H");
  BtnCancel = new TBitmapButton(this, "BtnCancel", "Cancel");
  BtnCancel->SetPicturesFrom(*BtnOk);
  const QSize B = BtnOk->sizeHint();
  BtnOk->setGeometry(394 / 2 - B.width() - 10, 447 - B.height() - 12, B.width(), B.height());
  BtnCancel->setGeometry(394 / 2 + 10, 447 - B.height() - 12, B.width(), B.height());

  ApplyWindowLanguage();
  // Centred on the screen.
  if (const QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - rect().center());

  // Connected last, so that filling the format list and setting the boxes' ranges above run no
  // handler. Guard turns an exception from a handler into an error box, and drops the signal's
  // argument where the lambda takes none.
  connect(ComboBoxFormat, &QComboBox::currentIndexChanged, this, Guard(this, [this] { ComboBoxFormatChange(); }));
  connect(ComboBoxFrameSize, &QComboBox::currentIndexChanged, this,
          Guard(this, [this] { ComboBoxFrameSizeChange(); }));
  connect(EditW, &QSpinBox::valueChanged, this, Guard(this, [this](int V) { EditWChange(V); }));
  connect(EditH, &QSpinBox::valueChanged, this, Guard(this, [this](int V) { EditHChange(V); }));
  connect(BtnOk, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOkClick(); }));
  connect(BtnCancel, &QAbstractButton::clicked, this, Guard(this, [this] { reject(); }));
}

QLabel* TFrmMyEncode::AddLabel(QWidget* Parent, const QString& Name, const QString& Text, int X, int Y)
{
  auto* L = new QLabel(Text, Parent);
  L->setObjectName(Name);
  L->move(X, Y);
  return L;
}

QComboBox* TFrmMyEncode::AddList(QWidget* Parent, const QString& Name, int X, int Y, int Width)
{
  auto* C = new QComboBox(Parent);
  C->setObjectName(Name);
  C->setEditable(false);
  C->setMaxVisibleItems(16);
  C->setGeometry(X, Y, Width, 24);
  // Dark text on the light list, whatever the window's text colour.
  QPalette Pal = C->palette();
  Pal.setColor(QPalette::ButtonText, Qt::black);
  C->setPalette(Pal);
  return C;
}

void TFrmMyEncode::FillList(QComboBox* List, const TChoiceList& Entries)
{
  // clear() and the first addItem can each move the current index and would run the change
  // handlers on a half-filled list. Afterwards the first entry is selected, or none when Entries
  // is empty.
  const QSignalBlocker Quiet(List);
  List->clear();
  for (const std::string& E : Entries)
    List->addItem(QString::fromStdString(E));
}

// Setting the index emits currentIndexChanged when it differs, so callers block signals where a
// handler must not run. The match is exact including case; an unknown text selects entry 0, and an
// empty list gets -1.
void TFrmMyEncode::SelectOrFirst(QComboBox* List, const std::string& Text)
{
  const int I = List->findText(QString::fromStdString(Text), Qt::MatchExactly | Qt::MatchCaseSensitive);
  List->setCurrentIndex(I >= 0 ? I : (List->count() > 0 ? 0 : -1));
}

void TFrmMyEncode::RefillKeeping(QComboBox* List, const TChoiceList& Entries)
{
  // Read before FillList, whose clear() would lose it. The index found in Entries fits the list
  // because both have the same order.
  const std::string Current = TextOf(List);
  FillList(List, Entries);
  List->setCurrentIndex(SelectOrFirstIndex(Entries, Current));
}

std::string TFrmMyEncode::TextOf(const QComboBox* List)
{
  return List->currentText().toStdString();
}

std::string TFrmMyEncode::AutoOrText(const QComboBox* List)
{
  // Index 0 and -1 both count as unset, and the current MS_Auto is returned instead of the list's
  // own text, which may date from an earlier fill.
  return List->currentIndex() <= 0 ? AppSettings().MS_Auto : TextOf(List);
}

// Runs once for each dialog: the lists filled here keep the MS_Auto and MS_Custom texts of that
// moment until the dialog is released, while the four lists of FillCodecLists read the settings
// again at each format change.
void TFrmMyEncode::FillEncodingLists(const std::string& Format)
{
  const TAppSettings& S = AppSettings();
  FillList(ComboBoxVideoBitRate, VideoBitRateChoices(S.MS_Auto));
  FillList(ComboBoxAudioSR, SampleRateChoices(S.MS_Auto));
  FillList(ComboBoxFrameSize, FrameSizeChoices(S.MS_Custom));
  FillList(ComboBoxAudioChannel, ChannelChoices(S.MS_Auto));
  const TChoiceList Formats = FormatChoices();
  FillList(ComboBoxFormat, Formats);
  const int I = SelectOrFirstIndex(Formats, Format);
  // An unknown format starts at "MPG - MPEG Movie".
  {
    const QSignalBlocker Quiet(ComboBoxFormat);
    ComboBoxFormat->setCurrentIndex(Formats[size_t(I)] == Format ? I : 5);
  }
  ComboBoxFormatChange();
  PlaceFormatList();
  PlaceFrameSizeRow();
  FListsFilled = true;
}

void TFrmMyEncode::PlaceFormatList()
{
  // As wide as its longest format, reaching into the labels' column only as
  // far as it must to stay inside its group. The style's room for the text
  // is measured again at the new width: it does not grow quite one for one.
  const int Limit = GroupBoxVideo->width() - 6;
  const QLabel* Label = GroupBoxVideo->findChild<QLabel*>("LabelFormat");
  // The label takes the size of its text when it shows.
  const int LabelEnd = Label ? Label->x() + Label->sizeHint().width() + 2 : 0;
  // Widening can change what ListWidthFor measures, so the width is settled over up to three
  // passes. The bound also ends the loop when the list is cut to fit, as the wanted width is then
  // never reached.
  for (int Pass = 0; Pass < 3; ++Pass) {
    int Width = ComboBoxFormat->width();
    for (int I = 0; I < ComboBoxFormat->count(); ++I)
      Width = std::max(Width, ListWidthFor(*ComboBoxFormat, ComboBoxFormat->itemText(I)));
    if (Width == ComboBoxFormat->width())
      return;
    int X = ComboBoxFormat->x();
    // The group is 370 wide, so Limit is 364. With the list at 126, a width of 260 would end at
    // 386 and moves X to 104. A width of 330 would need X at 34; with LabelEnd at 56 it starts
    // there and is cut to 308.
    if (X + Width > Limit) {
      X = std::max(LabelEnd, Limit - Width);
      Width = std::min(Width, Limit - X);
    }
    ComboBoxFormat->setGeometry(X, ComboBoxFormat->y(), Width, ComboBoxFormat->height());
  }
}

void TFrmMyEncode::PlaceFrameSizeRow()
{
  // The size list as wide as its longest entry and the two size boxes as
  // wide as their largest number, all as high as the font needs. The row
  // reaches into the labels' column only as far as it must to stay inside
  // its group.
  int ListWidth = ComboBoxFrameSize->width();
  for (int I = 0; I < ComboBoxFrameSize->count(); ++I)
    ListWidth = std::max(ListWidth, ListWidthFor(*ComboBoxFrameSize, ComboBoxFrameSize->itemText(I)));
  // A size box's frame and margins around its widest number.
  const QFontMetrics BoxFm(EditW->font());
  QStyleOptionSpinBox BoxOpt;
  BoxOpt.initFrom(EditW);
  BoxOpt.frame = EditW->hasFrame();
  BoxOpt.buttonSymbols = EditW->buttonSymbols();
  BoxOpt.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
  const QRect BoxField = style()->subControlRect(QStyle::CC_SpinBox, &BoxOpt, QStyle::SC_SpinBoxEditField, EditW);
  // Any number up to the largest: as many of the widest digit, as far as
  // the glyphs reach.
  int Digit = 0;
  for (char C = '0'; C <= '9'; ++C)
    Digit = std::max(Digit, BoxFm.horizontalAdvance(QChar(C)));
  const int Places = int(std::max(QString::number(EditW->maximum()).size(), QString::number(EditH->maximum()).size()));
  const int Digits = Digit * Places + 2;
  // What the style takes around the number is the box's width less its field's. For a box 60 wide
  // with a field of 54, a widest digit of 8 and four places, Digits is 34 and the new width 34 + 6
  // + 4 = 44.
  const QSize Box(Digits + EditW->width() - BoxField.width() + 4,
                  std::max(EditW->height(), BoxFm.height() + EditW->height() - BoxField.height() + 2));
  QLabel* By = GroupBoxVideo->findChild<QLabel*>("LabelX");
  By->adjustSize();
  constexpr int Gap = 3;
  const int Row = ListWidth + Gap + Box.width() + Gap + By->width() + Gap + Box.width();
  const int Limit = GroupBoxVideo->width() - 8;
  int X = ComboBoxFrameSize->x();
  // Limit is 362 here. A list of 140, boxes of 44 and an X label of 8 make a row of 245; from 126
  // it would end at 371, so X moves left to 117 unless the row's label needs more room.
  if (X + Row > Limit) {
    const QLabel* Label = GroupBoxVideo->findChild<QLabel*>("LabelFrameSize");
    // The label takes the size of its text when it shows.
    X = std::max(Label ? Label->x() + Label->sizeHint().width() - 1 + Gap : 0, Limit - Row);
  }
  const int Y = ComboBoxFrameSize->y();
  const int ListHeight = std::max(ComboBoxFrameSize->height(), ComboBoxFrameSize->sizeHint().height());
  ComboBoxFrameSize->setGeometry(X, Y, ListWidth, ListHeight);
  const int Middle = Y + ListHeight / 2;
  EditW->setGeometry(X + ListWidth + Gap, Middle - Box.height() / 2, Box.width(), Box.height());
  // QRect's right() is the last column inside the rectangle, so 1 is added to reach the first free
  // one before the gap. EditH is placed from the moved label, so the order of these steps matters.
  By->move(EditW->geometry().right() + 1 + Gap, Middle - By->height() / 2);
  EditH->setGeometry(By->geometry().right() + 1 + Gap, Middle - Box.height() / 2, Box.width(), Box.height());
}

void TFrmMyEncode::FillCodecLists(const std::string& Key)
{
  const TAppSettings& S = AppSettings();
  RefillKeeping(ComboBoxEncoder, VideoCodecChoices(Key, S.MS_Auto));
  RefillKeeping(ComboBoxAudioEncoder, AudioCodecChoices(Key, S.MS_Auto));
  RefillKeeping(ComboBoxFrameRate, FrameRateChoices(S.MS_Auto));
  RefillKeeping(ComboBoxAudioBitRate, AudioBitRateChoices(S.MS_Auto));
}

void TFrmMyEncode::ComboBoxFormatChange()
{
  if (ComboBoxFormat->currentIndex() >= 0)
    FillCodecLists(FormatKeyOf(TextOf(ComboBoxFormat)));
}

void TFrmMyEncode::ComboBoxFrameSizeChange()
{
  // Entry 0 is the custom entry; no selection is treated the same way. W and H start from the
  // stored custom size and are replaced only for a listed size.
  const bool Custom = ComboBoxFrameSize->currentIndex() <= 0;
  int W = FCustomWidth;
  int H = FCustomHeight;
  if (!Custom)
    ParseFrameSize(TextOf(ComboBoxFrameSize), W, H);
  // Shown values are clamped to the edits' ranges; the stored custom size is
  // kept as it is (a small source size passes through).
  {
    // EditWChange and EditHChange would otherwise run while the boxes may still be enabled: on a
    // switch from custom to a 640x480 entry they would store 640 and 480 as the custom size.
    const QSignalBlocker QuietW(EditW);
    const QSignalBlocker QuietH(EditH);
    EditW->setValue(W);
    EditH->setValue(H);
  }
  EditW->setEnabled(Custom);
  EditH->setEnabled(Custom);
}

// An enabled box means the custom entry is selected, so only a size the user sets there is stored.
void TFrmMyEncode::EditWChange(int Value)
{
  if (EditW->isEnabled())
    FCustomWidth = Value;
}

void TFrmMyEncode::EditHChange(int Value)
{
  if (EditH->isEnabled())
    FCustomHeight = Value;
}

void TFrmMyEncode::BtnOkClick()
{
  // The size tested is the one in the boxes, which also show a listed size. On refusal the dialog
  // stays open with its selections, and exec in Run goes on waiting.
  if (H264SizeRefused(TextOf(ComboBoxEncoder), EditW->value(), EditH->value())) {
    const TAppSettings& S = AppSettings();
    MessageBoxShow(this, S.MS_H264Err, S.MS_Info, TMsgIcon::Question);
    ComboBoxEncoder->setFocus();
    return;
  }
  accept();
}

bool TFrmMyEncode::Run(std::string& Format, TEncodingFields& Fields)
{
  if (!FListsFilled)
    FillEncodingLists(Format);
  // Must come before ComboBoxFrameSizeChange below, which shows these members in the boxes.
  CustomSizeOf(Fields.FrameSize, FCustomWidth, FCustomHeight);
  {
    const QSignalBlocker Quiet(ComboBoxFormat);
    SelectOrFirst(ComboBoxFormat, Format);
  }
  ComboBoxFormatChange();
  SelectOrFirst(ComboBoxEncoder, LeftOfBar(Fields.VideoCodec));
  SelectOrFirst(ComboBoxVideoBitRate, Fields.VideoBitRate);
  SelectOrFirst(ComboBoxFrameRate, Fields.VideoFrameRate);
  {
    // With the custom entry selected twice in a row no signal would come, though the custom size
    // may be new; the direct call below shows it in either case.
    const QSignalBlocker Quiet(ComboBoxFrameSize);
    SelectOrFirst(ComboBoxFrameSize, Fields.FrameSize);
  }
  ComboBoxFrameSizeChange();
  SelectOrFirst(ComboBoxAudioEncoder, LeftOfBar(Fields.AudioCodec));
  SelectOrFirst(ComboBoxAudioBitRate, Fields.AudioBitRate);
  SelectOrFirst(ComboBoxAudioSR, Fields.SampleRate);
  SelectOrFirst(ComboBoxAudioChannel, Fields.Channels);

  if (exec() != QDialog::Accepted)
    return false;

  // The first entry of a list is "not set" whatever its translation says.
  const std::string& Auto = AppSettings().MS_Auto;
  Format = TextOf(ComboBoxFormat);
  Fields.Extension = FormatExtension(Format);
  Fields.VideoCodec =
      ComboBoxEncoder->currentIndex() <= 0 ? Auto : VideoCodecEntry(Format, TextOf(ComboBoxEncoder));
  Fields.VideoFrameRate = AutoOrText(ComboBoxFrameRate);
  // Built from the members and not the boxes, so a custom size outside their range comes back
  // unclamped.
  Fields.FrameSize = ComboBoxFrameSize->currentIndex() <= 0 ? CustomFrameSizeText(FCustomWidth, FCustomHeight)
                                                            : TextOf(ComboBoxFrameSize);
  Fields.VideoBitRate = AutoOrText(ComboBoxVideoBitRate);
  Fields.AudioBitRate = AutoOrText(ComboBoxAudioBitRate);
  Fields.SampleRate = AutoOrText(ComboBoxAudioSR);
  Fields.Channels = AutoOrText(ComboBoxAudioChannel);
  Fields.AudioCodec =
      ComboBoxAudioEncoder->currentIndex() <= 0 ? Auto : AudioCodecEntry(Format, TextOf(ComboBoxAudioEncoder));
  return true;
}

// Freed by ReleaseEncodingSettings, or with the application's other windows
// (never after the application object is gone).
TFrmMyEncode* GDialog = nullptr;

} // namespace

bool ShowEncodingSettings(int, int, int, std::string& Format, TEncodingFields& Fields)
{
  if (!GDialog) {
    GDialog = new TFrmMyEncode;
    // A static initialiser runs once, so the routine is registered a single time however often the
    // dialog is released and built again. Qt calls it while the application object is being
    // destroyed, when a widget can still be deleted.
    static const bool Registered = (qAddPostRoutine(ReleaseEncodingSettings), true);
    (void)Registered;
  }
  // The fields change only on Ok.
  std::string NewFormat = Format;
  TEncodingFields NewFields = Fields;
  if (!GDialog->Run(NewFormat, NewFields))
    return false;
  Format = std::move(NewFormat);
  Fields = std::move(NewFields);
  return true;
}

void ReleaseEncodingSettings()
{
  // The pointer is null before the destructor runs. A second call, such as the one at application
  // exit after an earlier release, then deletes null, which does nothing.
  delete std::exchange(GDialog, nullptr);
}

// The cut output dialog: output folder and example name, the cut mode, the
// encoding settings and "All segments into one". Made on the cutter's first
// Cut and kept, with the user's choices, until the cutter window closes.
#pragma once

#include "CutOutputChoices.h"

#include "UnitSkinForm.h"

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class TBitmapButton;
class QRadioButton;

class TFrmRapidtrimQuery : public TSkinForm {
public:
  explicit TFrmRapidtrimQuery(QWidget* Parent = nullptr);
  ~TFrmRapidtrimQuery() override;

  // Shows the dialog modally for a source and its segment count. Answer.InOne
  // is in and out. True on Ok, with Answer filled. CopyExt: the extension of
  // the fast modes' copies (CopyExtension); empty: the source's.
  bool ShowCutOutputDialog(const std::string& FileName, const std::string& FormatKey, int Width, int Height, int FPS,
                           int SegmentCount, bool FastPossible, bool ExactPossible, TCutAnswer& Answer,
                           const std::string& CopyExt = {});
  void FillCutChoices(const std::string& FormatKey, int Width, int Height, int FPS, bool FastPossible,
                      bool ExactPossible);

  const TCutChoices& Choices() const { return FChoices; }

  // Controls (design names are their object names).
  QLineEdit* EditFolder;
  QLineEdit* EditFileName;
  TBitmapButton* BtnModify;
  QRadioButton* RBtnRapidtrim;
  QLabel* LabelFast;
  QLabel* LabelFastInfo;
  QCheckBox* CheckBoxExact;
  QLabel* LabelExact;
  QRadioButton* RBtnRecode;
  QLineEdit* EditFormat;
  QLineEdit* EditVideo;
  QLineEdit* EditAudio;
  TBitmapButton* BtnSetting;
  QRadioButton* RBtnMP3;
  QCheckBox* CheckBoxInOne;
  QLabel* LabelInOne;
  TBitmapButton* BtnOk;
  TBitmapButton* BtnCancel;

  void RBtnRapidtrimClick();
  void BtnSettingClick();
  void BtnModifyClick();
  void BtnOkClick();

private:
  void ShowExampleName();
  void ShowChoiceTexts();
  void SetLabelColour(QLabel* Label, bool White);

  std::string FSourceFile;
  std::string FCopyExt;
  TCutChoices FChoices;
  // The exact box shown ticked while a fast cut cannot use it, and the
  // user's own state to give back when it can again.
  bool FExactForced = false;
  bool FExactOwn = true;
};

// The join output dialog: output folder and name, fast join or re-encoding,
// and the encoding fields. One instance per joiner window, kept between
// joins.
#pragma once

#include "CutJobs.h"
#include "JoinQuery.h"
#include "UnitSkinForm.h"

#include <string>

class QLabel;
class QLineEdit;
class QRadioButton;
class TBitmapButton;

class TFrmRapidspliceQuery : public TSkinForm {
public:
  explicit TFrmRapidspliceQuery(QWidget* Parent = nullptr);
  // Releases the encoding-settings dialog with it.
  ~TFrmRapidspliceQuery() override;

  // The first input's size and rate, whether the fast join is possible, and
  // (in) the first input's path. On Ok: Fast, (out) Name the output's file
  // name with its extension, and the fields reduced for the job. Cancel
  // leaves them untouched. FirstFormat: the first input's reader name, which
  // names a fast join's output when its own name has no extension.
  bool ShowJoinOutputDialog(int Width, int Height, int FrameRate, bool& Fast, std::string& Name,
                            TEncodingFields& Fields, const std::string& FirstFormat = "");

  const TJoinChoices& Choices() const { return FChoices; }
  // The folder Ok checked; Modify may have changed it since the dialog
  // opened.
  const std::string& OutputFolder() const { return FOutputFolder; }

  QLabel* LabelFolder;
  QLineEdit* EditFolder;
  QLabel* LabelName;
  QLineEdit* EditName;
  TBitmapButton* BtnModify;
  QRadioButton* RBtnRapidsplice;
  QLabel* LabelRapidsplice;
  QLabel* LabelFast;
  QRadioButton* RBtnRecode;
  QLabel* LabelRecode;
  QLabel* LabelFormat;
  QLineEdit* EditFormat;
  QLabel* LabelVideo;
  QLineEdit* EditVideo;
  QLabel* LabelAudio;
  QLineEdit* EditAudio;
  TBitmapButton* BtnSetting;
  TBitmapButton* BtnOk;
  TBitmapButton* BtnCancel;

private:
  void InitJoinChoices(int Width, int Height, int FrameRate, bool Fast);
  void ShowSummaries();
  void RBtnRapidspliceClick();
  void BtnSettingClick();
  void BtnModifyClick();
  void BtnOkClick();

  TJoinChoices FChoices;
  std::string FOutputFolder;
};

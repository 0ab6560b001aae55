// The cutter's progress panel: the overall percentage, the task number, the
// output name and the speed, with Pause/Resume and Cancel; after completion
// the completion text with "Open folder" and "Ok". The run controller
// decides; the panel only shows and forwards its two buttons.
#pragma once

#include <QFrame>

#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

class TCutProgressPanel : public QFrame {
public:
  explicit TCutProgressPanel(QWidget* Parent);

  // Centred on the parent, in front: 0 percent, Pause and Cancel with the
  // given captions, the output and speed emptied.
  void ShowPanel(const QString& PauseCaption, const QString& CancelCaption);
  // The preparation of a run: Text in place of the output, the percent, and
  // Cancel only; shown centred and in front when it was hidden.
  void ShowPreparation(int Percent, const QString& Text, const QString& CancelCaption);
  // The run's output is being read: Text in place of the output, Pause
  // disabled, Cancel.
  void ShowChecking(const QString& Text);
  void HidePanel();
  void UpdateProgress(int Percent, const QString& NumText, const QString& OutputText, const QString& SpeedText);
  // 100 percent, the text in place of the output and speed, "Open folder"
  // and "Ok".
  void ShowCompletion(const QString& Text, const QString& OpenCaption, const QString& OkCaption);
  void SetPauseCaption(const QString& Caption);

  std::function<void()> OnPauseClick;
  std::function<void()> OnCancelClick;

  QProgressBar* ProgressBarTotal;
  QLabel* LabelNum;
  QLabel* LabelOutPutTitle;
  QLabel* LabelOutPut;
  QLabel* LabelSpeedTitle;
  QLabel* LabelSpeed;
  QPushButton* BtnTaskPause;
  QPushButton* BtnTaskCancel;

protected:
  void changeEvent(QEvent* Event) override;

private:
  // Fits the buttons and the labels to their texts in the current font: the
  // buttons stay at the panel's bottom right, the labels reach its right edge,
  // and a sentence in place of the output wraps (the panel grows for it).
  void FitTexts();
  // A sentence in place of the output and the speed: never shortened.
  void ShowSentence(const QString& Text);
  void Centre();
};

// Shows File selected in its folder through the desktop's file-manager
// interface; without that interface (or without File) opens Folder. Never
// runs a shell command.
void ShowInFileManager(const std::string& File, const std::string& Folder);

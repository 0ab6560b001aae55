// The cutter window.
#pragma once

#include "CutJobs.h"
#include "CutRunner.h"
#include "CutSegments.h"
#include "UnitSkinForm.h"

#include <QImage>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QFileDialog;
class QFrame;
class QLineEdit;
class QMenu;
class QAction;
class QScrollArea;
class QSlider;
class QTimer;
class TBitmapButton;
class TCutProgressPanel;
class TCutTrackBar;
class TDEZudura;
class TFFLogger;
class TFrmRapidtrimQuery;
class TPanelPlayer;
class TRIZoraruv;
class TZAVidivir;
class TBitmap;

class TWorkWindowHost;

// Opens the cutter modally at its host's place and frees it afterwards.
void ShowCutterWindow(TWorkWindowHost& Host);

// One segment row: its controls (children of PanelList, freed with the row)
// and its times.
struct TMyCutItem {
  bool Selected = false;
  QFrame* ItemPanel = nullptr;
  QLabel* Thumb = nullptr;
  QFrame* BarPanel = nullptr;
  QFrame* SpanBar = nullptr;
  QLabel* RangeLabel = nullptr;
  QLabel* LengthLabel = nullptr;
  QLabel* NumberLabel = nullptr;
  TBitmapButton* RemoveButton = nullptr;
  TBitmapButton* PlayButton = nullptr;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t KeyFrame = UnknownTime;
};

class TFrmRapidtrim : public TSkinForm, private ICutRunView {
public:
  TFrmRapidtrim();
  ~TFrmRapidtrim() override;
  // The window that opened the cutter (its Help button's page), or null.
  TWorkWindowHost* Host = nullptr;

  // ---- Components -----------------------------------------------------------
  std::unique_ptr<TDEZudura> DEZudura;
  std::unique_ptr<TZAVidivir> ZAVidivir;
  std::unique_ptr<TRIZoraruv> RIZoraruvDo;
  std::unique_ptr<TFFLogger> FFLogger1;
  std::unique_ptr<TCutRunner> Runner;
  std::unique_ptr<TFrmRapidtrimQuery> FrmRapidtrimQuery; // made on the first Cut
  QFileDialog* OpenDialogVideo;
  QMenu* PopupMenuList;
  QAction* MenuItemOpen;
  QAction* MenuItemAdd;
  QAction* MenuItemOptions;

  // ---- Controls ---------------------------------------------------------------
  TBitmapButton *BtnOpenFolder, *BtnOption, *BtnHelp;
  TBitmapButton *BtnOpen, *BtnCut, *BtnAddItem, *BtnDelItem, *BtnDelAll;
  QScrollArea* ScrollBoxList;
  QWidget* PanelList;
  TBitmapButton *BtnOpen2, *BtnAddItem2, *BtnDelOneItem, *BtnPlayOneItem;
  QLabel* LabelItems;
  QFrame* PanelCapture;
  QLabel* ImagePlayer;
  TPanelPlayer* PanelPlayer;
  QLabel* PanelCaptureInfo;
  QWidget* PanelSM;
  QWidget* PanelTrackBar;
  TCutTrackBar* TrackBarPos;
  QLabel* PanelVideoLenInfo;
  TBitmapButton *BtnPreKey, *BtnPreFrame, *BtnPlay, *BtnPause, *BtnStop, *BtnNextFrame, *BtnNextKey;
  TBitmapButton *BtnSound, *BtnSoundx, *BtnCapture;
  QSlider* TrackBarA;
  QWidget* PanelCutInfo;
  QLabel* LabelTime;
  TBitmapButton *BtnSetBegin, *BtnGoToBegin, *BtnUpBegin, *BtnDownBegin;
  TBitmapButton *BtnUpEnd, *BtnDownEnd, *BtnGoToEnd, *BtnSetEnd;
  QLineEdit *EditBegin, *EditEnd;
  TCutProgressPanel* PanelProcess;
  QWidget* PanelWait;
  QTimer *TimerDisPic, *TimerOpen, *TimerDelOneItem, *TimerPlayItem, *TimerCapture, *TimerCaptureInfo;

  // ---- Fields -----------------------------------------------------------------
  int64_t FileDuration = 0;
  int64_t FrameDuration = 0;
  int64_t FirstKeyFrame = UnknownTime;
  TCutSource Source; // the source facts a cut needs
  std::string SourceInfoText;
  int64_t CurrentPosition = 0;
  bool PlayerShown = true;
  int64_t PlayFrom = 0;
  bool PlayToEnd = false;
  int64_t DragRef = 0;
  int64_t LastPreviewPTS = -1;
  int LastDecodedPos = -1;
  bool DecodeBusy = false;
  int PreviewMode = 0;
  int PlayerTag = 0; // -1 after the player reported the end
  int CurrentRow = -1;
  TCutTags Tags;
  bool StartDragging = false, EndDragging = false;
  int StartLastX = 0, EndLastX = 0;
  bool TrackMouseDown = false;
  int CaretBegin = 6, CaretEnd = 6;
  std::string DroppedFile;
  std::vector<TMyCutItem> Items;

  // ---- Window -------------------------------------------------------------------
  void SkinCutter();
  void ApplyCutterLanguage(const std::string& Language);
  void ResetCutter();
  void SetControlsEnabled(bool Enabled) override;
  void SetPlayerControlsEnabled(bool Enabled);
  void OpenVideo(const std::string& FileName);
  void ShowWait();
  void HideWait();
  void BtnOpenClick();
  // True when no file is open, or the user agrees to close it for FileName.
  bool ReplaceConfirmed(const std::string& FileName);
  void DEZuduraFileOpen(int64_t ADuration);
  void DEZuduraOpenFailed();
  // A drop of these files (the first counts).
  void FilesDropped(const std::vector<std::string>& Files);
  void TimerOpenTimer();
  void BtnCaptureClick();
  void BtnOpenFolderClick();
  void BtnCutClick();
  bool Busy() const;

  // ---- Segments -----------------------------------------------------------------
  void InitTags(int64_t EndTime);
  void EnableTags(bool Enabled);
  void SetTag(TTagWhich Which, bool UpdateRow, bool ShowPreview, int64_t T);
  void UpdateTagTexts(bool UpdateRow);
  void UpdateItemsLabel();
  int64_t TotalSegmentsDuration() const;
  int AddSegmentRow();
  void RemoveSegmentRow(int Index);
  void RemoveRowAt(int Index);
  void ClearRows();
  void SelectRow(int Index, bool SetTags);
  int FirstSelectedRow() const;
  void PlaceAddButtons();
  void BtnAddItemClick();
  void BtnDelItemClick();
  void BtnDelAllClick();
  void RowRemoveClick(int Row);
  void RowMouseDown(int Row, bool Right, QPoint GlobalPos);
  void BtnSetBeginClick();
  void BtnSetEndClick();
  void EditChange(TTagWhich Which);
  void BtnUpDownClick(TTagWhich Which, int Direction);
  void SetEditText(const std::string& Text, int Caret, QLineEdit* Edit, int SelLength);

  // ---- Preview ------------------------------------------------------------------
  // AtShownPicture: the position becomes the picture the player stopped on.
  void PausePreview(bool AtShownPicture = true);
  // After the player paused from playback: the position is the picture it
  // stopped on.
  void TakeShownPicturePosition();
  void ShowPlayState(bool Paused);
  void SeekPlayerMuted(int64_t T);
  void LocateTime(int64_t T);
  void GoToStartTag();
  void GoToEndTag();
  void GoToBeginning();
  bool DecodeFrameAt(QImage& Picture, int64_t T);
  void ShowBitmapInPreview(const QImage& Picture);
  bool ShowFrameAt(bool Thumb, bool Preview, int64_t T, int Step);
  void ShowPreviewLater(int Interval, bool StartPicture);
  void TimerDisPicTimer();
  void TrackBarPosChange(int Position);
  void BtnStepClick(int Step);
  void BtnPlayClick();
  void BtnStopClick();
  void RowPlayClick(int Row);
  void TimerPlayItemTimer();
  void DEZuduraPosition(int64_t APTS);
  void DEZuduraState(int APlayState);
  void TrackBarAChange(int Position);
  void BtnSoundClick(int Tag);

  // The preview's picture as last drawn (what ImagePlayer shows).
  const QImage& PreviewPicture() const { return FPreview; }

protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  // ICutRunView
  void ShowProgressPanel() override;
  void ShowPreparation(int Percent) override;
  void HideProgressPanel() override;
  void UpdateProgress(int Percent, const std::string& NumText, const std::string& OutputText,
                      const std::string& SpeedText) override;
  void ShowCompletion(const std::string& Text) override;
  void ShowCompletionNote(const std::string& Text, const std::string& Note) override;
  void DisableCancel() override;
  void SetPauseCaption(const std::string& Caption) override;
  bool AskCancel() override;
  void ShowError(const std::string& Text) override;
  void ShowWarning(const std::string& Text) override;
  void ShowInFolder(const std::string& File, const std::string& Folder) override;
  void ProcessEvents() override;

  void BuildControls();
  void BuildRow(TMyCutItem& Item, int Index);
  void PlaceRow(int Index);
  void PlaceTagImages();
  void LayoutCutInfo();
  void ShowLenInfo(int64_t Position);
  bool FileOpen() const { return FileDuration > 0; }
  // The player counts from the file's start, the cutter (its decoder and the
  // cut commands) from the video's first picture.
  int64_t PlayerTime(int64_t CutterT) const { return CutterT + Source.VideoStartShift; }
  int64_t CutterTime(int64_t PlayerT) const { return PlayerT - Source.VideoStartShift; }
  // Pictures of the decoder as QImage; false without a picture.
  bool GrabPicture(QImage& Picture);
  bool PlayerPicture(QImage& Picture);
  void DrawThumb(int Row, const QImage& Picture);
  void DetachEvents();
  void LetMessagesRun();

  bool KeyPreview(QObject* Watched, QEvent* Event);
  bool RowPress(QObject* Watched, QEvent* Event);
  QObject* KeyHook = nullptr;
  QObject* RowHook = nullptr;
  QImage FPreview;
  // A decode is under way: a nested open or close waits for it.
  int FDecoding = 0;
  bool FClosed = false;
};

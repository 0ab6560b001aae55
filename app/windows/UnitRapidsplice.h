// The joiner window.
#pragma once

#include "FFDecode.h"
#include "FFEncode.h"
#include "FFJoin.h"
#include "FFPlay.h"
#include "JoinRunner.h"
#include "UnitJoinList.h"
#include "UnitSkinForm.h"

#include <memory>
#include <string>
#include <vector>

// Forward declarations are enough here because the header names these types only through pointers,
// references and smart pointers. A source file that uses their members has to include the full
// headers itself.
class QFrame;
class QLabel;
class QMenu;
class QAction;
class QScrollArea;
class QSlider;
class QTimer;
class TBitmapButton;
class TCutProgressPanel;
class TFFLogger;
class TFrmRapidspliceQuery;
class TJoinListPanel;
class TPanelPlayer;
class TWorkWindowHost;

// Opens the joiner modally at its host's place and frees it afterwards.
void ShowJoinerWindow(TWorkWindowHost& Host);

// The controls of one row; they belong to the list panel.
struct TJoinRowControls {
  // A new entry holds only nulls, so a partly built row can be told from a finished one by testing
  // its pointers.
  QFrame* ItemPanel = nullptr;
  QLabel* Thumb = nullptr;
  QLabel* NameLabel = nullptr;
  QLabel* InfoLabel = nullptr;
  QLabel* NumberLabel = nullptr;
  TBitmapButton* RemoveButton = nullptr;
  TBitmapButton* PlayButton = nullptr;
};

// IJoinRunView is a private base, so only the window's own members can hand the window out as that
// interface. Code outside works with the public methods and can't reach the run callbacks on a
// TFrmRapidsplice directly.
class TFrmRapidsplice : public TSkinForm, private IJoinRunView {
public:
  explicit TFrmRapidsplice(QWidget* Parent = nullptr);
  // Declared here and defined in a source file because FQuery points to a type that is incomplete
  // in this header, and unique_ptr needs the complete type to delete it.
  ~TFrmRapidsplice() override;
  // The window that opened the joiner (its Help button's page), or null.
  TWorkWindowHost* Host = nullptr;

  // The list.
  void AddJoinFiles(const std::vector<std::string>& Names);
  void RemoveJoinRow(int Index);
  void ClearJoinRows();
  void ResetJoiner();
  void SelectJoinRow(int Index, bool ScrollIntoView);
  void DeselectAllRows();
  void UpdateItemsLabel();
  void PlaceOpenButton();
  // Returns the live list and not a copy: later changes show through the reference, and a
  // reference to a single row may dangle once rows are added or removed.
  const TMyJoinItems& Rows() const { return FRows; }
  const std::vector<TJoinRowControls>& RowControls() const { return FControls; }

  // The preview.
  void PreviewRow(int Index);
  // Part of IJoinRunView but kept public, unlike the other overrides, so it can be called on the
  // window as well as through the interface.
  void PausePreview() override;
  void ResetPreview(bool ShowHint);
  void ShowPlayState(bool Paused);
  int PlayingRowIndex() const;
  void SetJoinBusy(bool On);
  void ShowWait();
  void HideWait();
  int64_t PreviewDuration() const { return FPreviewDuration; }
  bool SeekByBytes() const { return FSeekByBytes; }

  // A join runs, or files are being added: commands, drops and closing wait.
  bool Busy() const { return FRunner.Busy() || FLoader.Loading(); }
  // These accessors hand out the members themselves, so what they return must not be used after
  // the window is gone.
  TJoinRunner& Runner() { return FRunner; }
  TJoinFileLoader& Loader() { return FLoader; }
  TDEZudura& Player() { return DEZudura; }
  TRIZoraruv& Encoder() { return RIZoraruvDo; }

  // Design names of the controls.
  TBitmapButton* BtnOpenFolder;
  // The control pointers have no default value, unlike those in TJoinRowControls, so nothing may
  // read one before the constructor has set it.
  TBitmapButton* BtnOption;
  TBitmapButton* BtnHelp;
  QFrame* PanelLeft;
  QFrame* PanelLeftTop;
  TBitmapButton* BtnOpen;
  TBitmapButton* BtnJoin;
  TBitmapButton* BtnMoveUp;
  TBitmapButton* BtnMovedown;
  TBitmapButton* BtnDelItem;
  TBitmapButton* BtnDelAll;
  QScrollArea* ScrollBoxList;
  QWidget* PanelList;
  TBitmapButton* BtnOpen2;
  // Hidden templates of the rows' buttons.
  TBitmapButton* BtnDelOneItem;
  TBitmapButton* BtnPlayOneItem;
  QFrame* PanelLeftBottom;
  QLabel* LabelItems;
  QFrame* PanelRight;
  QFrame* PanelCapture;
  TPanelPlayer* PanelPlayer;
  QLabel* PanelSM;
  QLabel* PanelCaptureInfo;
  QFrame* PanelTrackBar;
  QSlider* TrackBarPos;
  QFrame* PanelBtn;
  QLabel* LabelVideoLenInfo;
  TBitmapButton* BtnPlay;
  TBitmapButton* BtnPause;
  TBitmapButton* BtnStop;
  TBitmapButton* BtnSound;
  TBitmapButton* BtnSoundx;
  QSlider* TrackBarA;
  TBitmapButton* BtnCapture;
  QFrame* PanelCutInfo;
  QLabel* LabelFileName;
  TCutProgressPanel* PanelProcess;
  QFrame* PanelWait;
  QLabel* LabelWait;
  QMenu* PopupMenuItems;
  QAction* PM_Play;
  QAction* PM_Moveup;
  QAction* PM_Movedown;
  QAction* PM_Remove;
  QAction* PM_Option;
  QTimer* TimerDelOneItem;
  QTimer* TimerCapture;
  QTimer* TimerCaptureInfo;

  // Handlers the tests call as a click would.
  void BtnOpenClick();
  void BtnJoinClick();
  void BtnDelItemClick();
  void BtnDelAllClick();
  void BtnMoveUpClick();
  void BtnMovedownClick();
  void BtnPlayClick();
  void BtnStopClick();
  void BtnCaptureClick();
  void RowRemoveClick(int Index);
  void RowPlayClick(int Index);
  void RowMouseDown(int Index, Qt::MouseButton Button, Qt::KeyboardModifiers Modifiers, QPoint GlobalPos);
  // Dropped names, as the drop handling hands them over.
  void FilesDropped(const std::vector<std::string>& Names);

private:
  // IJoinRunView
  void ShowProgressPanel() override;
  void HideProgressPanel() override;
  void UpdateProgress(int Percent, const std::string& NumText, const std::string& OutputText,
                      const std::string& SpeedText) override;
  void ShowCompletion(const std::string& Text) override;
  void SetPauseCaption(const std::string& Caption) override;
  void ShowChecking() override;
  void ShowPreparation(int Percent) override;
  void ShowStartCancelled() override;
  void SetControlsEnabled(bool Enabled) override;
  // The only callback of this interface that returns an answer, so its caller can't go on until
  // the window has one.
  bool AskCancel() override;
  void ShowError(const std::string& Text) override;
  void ShowWarning(const std::string& Text) override;
  void ShowInfo(const std::string& Text) override;
  void ShowInFolder(const std::string& File, const std::string& Folder) override;

  void BuildControls();
  void ApplyJoinerLanguage();
  void SkinJoiner();
  void AddRowControls(int Index, const QImage& Thumbnail);
  void LayRows();
  void PaintRow(int Index);
  void EnablePlayerControls(bool On);
  void ResetTrackBar();
  void ShowPosition(int64_t Position, int64_t Duration);
  void SeekToTrackBar();
  void PanelListRightClick(QPoint GlobalPos);
  void DelOneItemTimer();
  // Moves the rows and their controls by the logic's order.
  void ApplyMove(void (*Move)(TMyJoinItems&));
  // Finds the row from the control that raised an event. A row's index changes when rows move or
  // are removed, so an index remembered when the control was made would go stale.
  int RowIndexOf(QObject* Control) const;
  bool QuestionBox(const std::string& Text);
  void InfoBox(const std::string& Text);
  void ErrorBox(const std::string& Text);

  void DEZuduraFileOpen(int64_t ADuration);
  void DEZuduraOpenFailed();
  void DEZuduraPosition2(int64_t APTS, int64_t APos);
  void DEZuduraState(TPlayState APlayState);

  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  // Qt sends Escape in a dialog to reject() without a close event, while the title bar's button
  // arrives at closeEvent(). Both are overridden so that a rule about closing, such as waiting
  // while Busy(), can cover both ways out.
  void reject() override;
  void keyPressEvent(QKeyEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

  // Engine components, living as long as the window.
  TDEZudura DEZudura;
  TRIZoraruv RIZoraruvDo;
  TZAVidivir ZAVidivir;
  TVUZireze VUZirezeDo;
  std::unique_ptr<TFFLogger> FFLogger1;
  // Members are built in the order written and destroyed in reverse. The runner and the loader
  // therefore come after the engine components and are gone before them; keep that order when
  // adding members.
  TJoinRunner FRunner;
  TJoinFileLoader FLoader;
  std::unique_ptr<TFrmRapidspliceQuery> FQuery;

  TMyJoinItems FRows;
  // Runs parallel to FRows: entry 2 here holds the controls of row 2 there. Whatever adds, removes
  // or reorders entries in one has to do the same in the other, or a click would act on the wrong
  // row.
  std::vector<TJoinRowControls> FControls;
  int64_t FPreviewDuration = 0;
  bool FSeekByBytes = false;
  // Tells a user's drag from the bar's movement during playback, so position reports needn't pull
  // the handle away while it is held.
  int FTrackTag = 0;  // 1 while the bar is held
  int FPlayerTag = 0; // -1: the next position report leaves the bar alone
  int FDelTag = -1;
  bool FClosed = false;
  std::string FOpenPath;
};

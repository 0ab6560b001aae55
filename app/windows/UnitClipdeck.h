// The main window.
#pragma once

#include "UnitSkinForm.h"
#include "UnitWorkHost.h"

#include <QPoint>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QUrl;

// The start window: Cut and Join, the guidance text, the menu with the
// options and the interface languages, and the title-bar buttons. Creating
// it loads the settings and the stored language; closing it saves the
// settings.
class TFrmClipdeck : public TSkinForm, public TWorkWindowHost {
public:
  TFrmClipdeck();
  ~TFrmClipdeck() override;

  QLabel* LabelWizard;
  QWidget* PanelBtn;
  TBitmapButton* BtnCut;
  TBitmapButton* BtnJoin;
  TBitmapButton* BtnMenu;
  TBitmapButton* BtnOpenFolder;
  TBitmapButton* BtnHelp;
  QMenu* PopupMenu;
  QAction* M_Options;
  QMenu* M_Lug;
  // Language names in menu order; a language item's data indexes it.
  std::vector<std::string> LanguageNames;

  void BtnCutClick();
  void BtnJoinClick();
  void BtnCutMouseEnter();
  void BtnJoinMouseEnter();
  void BtnCutMouseLeave();
  void BtnMenuClick();
  void M_OptionsClick();
  void BtnHelpClick();
  void BtnOpenFolderClick();
  void LanguageItemClick(const std::string& Name);

  // TWorkWindowHost: the cutter and the joiner open at the main window's
  // place and bring it back where they were closed.
  QPoint HideForWork() override;
  void RestoreAfterWork(QPoint Place) override;
  void OpenHelp() override;

protected:
  void FormCreate();
  // FormClose: the settings are saved once the close goes ahead.
  void closeEvent(QCloseEvent* Event) override;

private:
  bool FSettingsSaved = false;
};

// The main window while it exists, else null.
TFrmClipdeck* MainForm();

// Remembers the main window's place, hides its shadow and the window; returns
// the place so that a work window can open there (without a main window, the
// place that centres a main window on the screen).
QPoint HideMainForWork();
// Moves the main window to Place, shows it with its shadow and raises it.
void RestoreMainAfterWork(QPoint Place);
// Closes the main window, which ends the program.
void CloseMainWindow();
// Opens the help page in the interface language (every window's Help button);
// when no browser takes it, a box over Parent says so and gives the address.
void OpenHelpPage(QWidget* Parent);
// How addresses are handed to the desktop; QDesktopServices::openUrl unless a
// test put another in (null: back to that).
void SetUrlOpener(std::function<bool(const QUrl&)> Opener);

// The program's title and version.
inline constexpr const char* ProgramTitle = "Trimweld";
inline constexpr const char* ProgramVersion = "6.8.0.0";

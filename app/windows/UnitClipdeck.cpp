/*
 * Builds the main window, from which the cutter and the joiner are opened, and the free functions
 * that hide, restore and close it. The constructor creates the widgets, registers the window in
 * TheMainForm and then has FormCreate load the settings and apply the language. Texts and folders
 * are read from the shared AppSettings() at the moment of use, so a changed setting counts at
 * once. HideMainForWork returns the window's place, which RestoreMainAfterWork takes to bring it
 * back. Closing the window writes the settings.
 */
#include "UnitClipdeck.h"

#include "UnitBitmapButton.h"
#include "UnitCutOption.h"
#include "UnitLanguage.h"
#include "UnitMessage.h"
#include "UnitRapidsplice.h"
#include "UnitRapidtrim.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "UnitShadowFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace {

// Set in the constructor and cleared in the destructor; null outside that time, so callers of
// MainForm() have to expect null.
TFrmClipdeck* TheMainForm = nullptr;

constexpr int FormWidth = 932;
constexpr int FormHeight = 535;

// The help pages: one for Chinese, one for every other language.
constexpr const char* HelpPage = "https://trimweld.example/help/";
constexpr const char* HelpPageChinese = "https://trimweld.example/zh/help/";
// The program's title for Chinese.
constexpr const char* ChineseTitle = "\xE8\xA7\x86\xE9\xA2\x91\xE5\x89\xAA\xE5\x88\x87\xE5\x90\x88\xE5\xB9\xB6";

std::string Lower(std::string S)
{
  // Through unsigned char, because std::tolower is undefined for the negative values that bytes of
  // a UTF-8 name can have as plain char.
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  return S;
}

} // namespace

TFrmClipdeck* MainForm()
{
  return TheMainForm;
}

TFrmClipdeck::TFrmClipdeck() : TSkinForm("FrmClipdeck", FormWidth, FormHeight, true)
{
  setWindowTitle(ProgramTitle);
  BtnMenu = AddTitleButton("BtnMenu", "BtnMenu", "BtnMenuH", "Menu");
  BtnOpenFolder = AddTitleButton("BtnOpenFolder", "BtnFolder", "BtnFolderH", "Open Output Folder");
  BtnHelp = AddTitleButton("BtnHelp", "BtnHelp", "BtnHelpH", "Help");

  PanelBtn = new QWidget(this);
  PanelBtn->setObjectName("PanelBtn");
  // Without this the panel would not paint the Window colour set below.
  PanelBtn->setAutoFillBackground(true);
  QPalette Pal = PanelBtn->palette();
  Pal.setColor(QPalette::Window, QColor(51, 59, 70));
  PanelBtn->setPalette(Pal);
  // Leaves (932 - 460) / 2 = 236 pixels on either side; inside, both buttons keep 60 from the
  // panel's edges.
  PanelBtn->setGeometry((FormWidth - 460) / 2, 150, 460, 180);
  BtnCut = new TBitmapButton(PanelBtn, "BtnCut", "Cut");
  BtnCut->SetCaptionPlace(TBitmapButton::TCaptionPlace::Below);
  BtnCut->SetPictures("BtnCut80", "BtnCut80H");
  BtnCut->setGeometry(60, 30, 150, 120);
  BtnJoin = new TBitmapButton(PanelBtn, "BtnJoin", "Join");
  BtnJoin->SetCaptionPlace(TBitmapButton::TCaptionPlace::Below);
  BtnJoin->SetPictures("BtnJoin80", "BtnJoin80H");
  BtnJoin->setGeometry(250, 30, 150, 120);

  LabelWizard = new QLabel(this);
  LabelWizard->setObjectName("LabelWizard");
  LabelWizard->setAlignment(Qt::AlignCenter);
  LabelWizard->setGeometry(0, 360, FormWidth, 34);

  PopupMenu = new QMenu(this);
  PopupMenu->setObjectName("PopupMenu");
  M_Options = PopupMenu->addAction("Options");
  M_Options->setObjectName("M_Options");
  M_Lug = PopupMenu->addMenu("Languages");
  M_Lug->setObjectName("M_Lug");
  // Hidden until FormCreate knows the language.
  M_Lug->menuAction()->setVisible(false);

  connect(BtnCut, &QAbstractButton::clicked, this, Guard(this, [this] { BtnCutClick(); }));
  connect(BtnJoin, &QAbstractButton::clicked, this, Guard(this, [this] { BtnJoinClick(); }));
  connect(BtnMenu, &QAbstractButton::clicked, this, Guard(this, [this] { BtnMenuClick(); }));
  connect(BtnOpenFolder, &QAbstractButton::clicked, this, Guard(this, [this] { BtnOpenFolderClick(); }));
  connect(BtnHelp, &QAbstractButton::clicked, this, Guard(this, [this] { BtnHelpClick(); }));
  connect(M_Options, &QAction::triggered, this, Guard(this, [this] { M_OptionsClick(); }));
  // These need no Guard here: TBitmapButton runs them through Guarded itself.
  BtnCut->OnMouseEnter = [this] { BtnCutMouseEnter(); };
  BtnJoin->OnMouseEnter = [this] { BtnJoinMouseEnter(); };
  BtnCut->OnMouseLeave = [this] { BtnCutMouseLeave(); };
  // Both buttons share one leave handler, since leaving either brings back the same general text.
  BtnJoin->OnMouseLeave = [this] { BtnCutMouseLeave(); };

  // Centred on the screen.
  if (QScreen* S = QGuiApplication::primaryScreen())
    move(S->availableGeometry().center() - QPoint(FormWidth / 2, FormHeight / 2));

  // Registered before FormCreate, so that MainForm() already answers for anything called from
  // there.
  TheMainForm = this;
  FormCreate();
}

TFrmClipdeck::~TFrmClipdeck()
{
  if (TheMainForm == this)
    TheMainForm = nullptr;
}

void TFrmClipdeck::FormCreate()
{
  TAppSettings& S = AppSettings();
  // A folder set before (by the program's start) stays.
  if (S.AppFolder.empty())
    S.AppFolder = GetAppFolder();
  LanguageNames.clear();
  // The skin and the shadow come with the window base.
  Shadow->SetShadowColor(Qt::black);
  // Needs AppFolder, and has to come before SelectLanguage, which is given the menu and the names.
  // The click handler is wrapped in Guarded because it does not pass through the connections made
  // in the constructor.
  BuildLanguageMenu(M_Lug, S.AppFolder, LanguageNames, [this](const std::string& Name) {
    Guarded(this, [&] { LanguageItemClick(Name); });
  });
  LoadSettings(S);
  // Cleared first, so that the stored language applies although its name
  // is unchanged.
  const std::string Stored = S.LanguageName;
  // Stored has to be a copy: a reference would be emptied by this line as well.
  S.LanguageName.clear();
  SelectLanguage(S, this, M_Lug, LanguageNames, Stored);
  // The general text fills in when the language left the label empty.
  if (LabelWizard->text().isEmpty())
    LabelWizard->setText(QString::fromStdString(S.MS_WizardInfo1));

  QString Title;
  // Compared in lower case, so "Chinese" and "chinese" both match. For Chinese the Languages menu
  // stays hidden.
  if (Lower(S.LanguageName) != "chinese") {
    Title = ProgramTitle;
    M_Lug->menuAction()->setVisible(true);
  } else {
    Title = QString::fromUtf8(ChineseTitle);
  }
  // LanguageItemClick reads this name back when it puts the title and the version together again.
  QGuiApplication::setApplicationDisplayName(Title);
  setWindowTitle(Title);
  SetTitle(Title + " " + ProgramVersion);
}

void TFrmClipdeck::LanguageItemClick(const std::string& Name)
{
  SelectLanguage(AppSettings(), this, M_Lug, LanguageNames, Name);
  // The language section sets the title label; the version goes with it.
  SetTitle(QGuiApplication::applicationDisplayName() + " " + ProgramVersion);
}

void TFrmClipdeck::BtnCutClick()
{
  ShowCutterWindow(*this);
}

void TFrmClipdeck::BtnJoinClick()
{
  ShowJoinerWindow(*this);
}

void TFrmClipdeck::BtnCutMouseEnter()
{
  LabelWizard->setText(QString::fromStdString(AppSettings().MS_WizardInfo2));
}

void TFrmClipdeck::BtnJoinMouseEnter()
{
  LabelWizard->setText(QString::fromStdString(AppSettings().MS_WizardInfo3));
}

void TFrmClipdeck::BtnCutMouseLeave()
{
  LabelWizard->setText(QString::fromStdString(AppSettings().MS_WizardInfo1));
}

void TFrmClipdeck::BtnMenuClick()
{
  // Opens at the button's lower left corner; popup() returns at once and the choice arrives
  // through the actions' signals.
  PopupMenu->popup(BtnMenu->mapToGlobal(QPoint(0, BtnMenu->height())));
}

void TFrmClipdeck::M_OptionsClick()
{
  ShowOptions(0, true);
}

void TFrmClipdeck::BtnHelpClick()
{
  OpenHelpPage(this);
}

void TFrmClipdeck::BtnOpenFolderClick()
{
  const std::string& Folder = AppSettings().OutputFolder;
  // The test for an empty name is needed because QDir takes an empty path as the current
  // directory, which exists.
  if (!Folder.empty() && QDir(QString::fromStdString(Folder)).exists())
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Folder)));
  else
    ShowInfo(this, AppSettings().MS_PathNotExist);
}

QPoint TFrmClipdeck::HideForWork()
{
  return HideMainForWork();
}

void TFrmClipdeck::RestoreAfterWork(QPoint Place)
{
  RestoreMainAfterWork(Place);
}

void TFrmClipdeck::OpenHelp()
{
  // A work window asks; the main window is hidden meanwhile.
  OpenHelpPage(QApplication::activeWindow());
}

void TFrmClipdeck::closeEvent(QCloseEvent* Event)
{
  TSkinForm::closeEvent(Event);
  // The base class decides first: a refused close must leave the shadow and the settings alone.
  // The flag keeps a further close from saving again.
  if (!Event->isAccepted() || FSettingsSaved)
    return;
  FSettingsSaved = true;
  Shadow->SetShadowVisible(false);
  // A settings file that cannot be written is ignored.
  SaveSettings(AppSettings());
}

QPoint HideMainForWork()
{
  TFrmClipdeck* F = TheMainForm;
  if (!F) {
    const QScreen* S = QGuiApplication::primaryScreen();
    // Without a main window the answer is where one would be centred: on a free area of 1920 x
    // 1040 from 0, 0 the centre is 959, 519, which gives 493, 252.
    return S ? S->availableGeometry().center() - QPoint(FormWidth / 2, FormHeight / 2) : QPoint();
  }
  const QPoint Place = F->pos();
  // The shadow goes before the window and comes back after it, so it does not stand on the screen
  // alone.
  F->Shadow->SetShadowVisible(false);
  F->hide();
  return Place;
}

void RestoreMainAfterWork(QPoint Place)
{
  TFrmClipdeck* F = TheMainForm;
  if (!F)
    return;
  // Moved while still hidden, so the window does not appear in one place and jump to another.
  F->move(Place);
  F->show();
  F->Shadow->SetShadowVisible(true);
  F->raise();
  F->activateWindow();
}

void CloseMainWindow()
{
  // Goes through closeEvent, so the settings are saved on this way too.
  if (TheMainForm)
    TheMainForm->close();
}

namespace {

// Created at the first call, so it is ready however early SetUrlOpener runs. While it is empty,
// OpenHelpPage uses the desktop's own opener.
std::function<bool(const QUrl&)>& UrlOpener()
{
  static std::function<bool(const QUrl&)> Opener;
  return Opener;
}

} // namespace

void SetUrlOpener(std::function<bool(const QUrl&)> Opener)
{
  UrlOpener() = std::move(Opener);
}

void OpenHelpPage(QWidget* Parent)
{
  const char* Page = Lower(AppSettings().LanguageName) == "chinese" ? HelpPageChinese : HelpPage;
  const QUrl Url(QString::fromLatin1(Page));
  // When neither way opens the page, the message carries the address, so that the user can enter
  // it by hand.
  const bool Opened = UrlOpener() ? UrlOpener()(Url) : QDesktopServices::openUrl(Url);
  if (!Opened)
    ShowInfo(Parent, AppSettings().MS_NoBrowser + "\n" + Page);
}

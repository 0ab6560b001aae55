#include "UnitLanguage.h"

#include "FFUTF8.h"
#include "IniFile.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextEdit>
#include <QWidget>

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <unordered_map>

namespace {

std::string Trim(const std::string& Text)
{
  const size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos)
    return "";
  return Text.substr(First, Text.find_last_not_of(" \t\r\n") - First + 1);
}

bool Same(const std::string& A, const char* B)
{
  return strcasecmp(A.c_str(), B) == 0;
}

bool HasProperty(const QObject* O, const char* Name)
{
  return O->metaObject()->indexOfProperty(Name) >= 0;
}

// The first of the named properties the object has.
const char* FirstProperty(const QObject* O, std::initializer_list<const char*> Names)
{
  for (const char* Name : Names)
    if (HasProperty(O, Name))
      return Name;
  return nullptr;
}

QStringList ListFromText(const std::string& Value)
{
  TStringList Items;
  SplitText(Value, "||", Items);
  QStringList List;
  for (const auto& Item : Items)
    List << QString::fromStdString(Item);
  return List;
}

bool ReadInteger(const std::string& Text, int& Value)
{
  const char* Last = Text.data() + Text.size();
  const auto [Ptr, Ec] = std::from_chars(Text.data(), Last, Value);
  return Ec == std::errc() && Ptr == Last && !Text.empty();
}

// The tab control that shows Page as one of its pages.
QTabWidget* TabsOfPage(QWidget* Page)
{
  for (QWidget* Up = Page ? Page->parentWidget() : nullptr; Up; Up = Up->parentWidget())
    if (auto* Tabs = qobject_cast<QTabWidget*>(Up))
      return Tabs->indexOf(Page) >= 0 ? Tabs : nullptr;
  return nullptr;
}

QString FontFamily(const QString& Wanted, const QString& Alternative = {})
{
  const QStringList Installed = QFontDatabase::families();
  if (Installed.contains(Wanted, Qt::CaseInsensitive))
    return Wanted;
  if (!Alternative.isEmpty() && Installed.contains(Alternative, Qt::CaseInsensitive))
    return Alternative;
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// True when Control belongs to Window itself: no other window stands
// between them (a child dialog, such as an Open dialog, has controls of its
// own), except the window's own menus, which are popups.
bool OwnedByWindow(const QObject* Control, const QObject* Window)
{
  for (const QObject* Up = Control->parent(); Up && Up != Window; Up = Up->parent()) {
    const auto* W = qobject_cast<const QWidget*>(Up);
    if (W && W->isWindow() && !qobject_cast<const QMenu*>(W))
      return false;
  }
  return true;
}

// The window's own control of that name; none for one of Qt's inner parts
// (a spin box's edit, a tab control's bar: "qt_...") or a control of a
// window inside it.
QObject* FindOwnControl(QObject* Window, const QString& Name)
{
  if (Name.startsWith("qt_"))
    return nullptr;
  if (QObject* First = Window->findChild<QObject*>(Name); !First || OwnedByWindow(First, Window))
    return First;
  for (QObject* Control : Window->findChildren<QObject*>(Name))
    if (OwnedByWindow(Control, Window))
      return Control;
  return nullptr;
}

std::string AsciiLower(std::string Text)
{
  for (char& C : Text)
    if (C >= 'A' && C <= 'Z')
      C = char(C - 'A' + 'a');
  return Text;
}

// The message key of that name, in any letter case; null for none.
const TMessageKey* FindMessageKey(const std::string& Name)
{
  static const auto Keys = [] {
    std::unordered_map<std::string, const TMessageKey*> Map;
    for (const auto& K : MessageKeys)
      Map.emplace(AsciiLower(K.Key), &K);
    return Map;
  }();
  const auto It = Keys.find(AsciiLower(Name));
  return It == Keys.end() ? nullptr : It->second;
}

} // namespace

std::string LanguageFileName(const std::string& AppFolder, const std::string& Name)
{
  return AppFolder + "Languages/" + Name + ".isl";
}

std::vector<std::string> ReadLanguageIndex(const std::string& AppFolder)
{
  std::vector<std::string> Names;
  std::string Text, Why;
  if (ReadSmallFile(AppFolder + "Languages/Lug.idx", MaxSettingsFileSize, Text, &Why) == TReadResult::Refused)
    qWarning("%s", Why.c_str());
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    const std::string Name = Trim(Line);
    // A name cannot hold a folder: the file must be one of the folder's own.
    // A NUL would end the name the file system sees before the one shown.
    if (Name.empty() || Name.find_first_of(std::string("/\0", 2)) != std::string::npos ||
        !FileExists(LanguageFileName(AppFolder, Name)))
      continue;
    bool Listed = false;
    for (const auto& Known : Names)
      Listed = Listed || Known == Name;
    if (!Listed)
      Names.push_back(Name);
  }
  return Names;
}

void BuildLanguageMenu(QMenu* M_Lug, const std::string& AppFolder, std::vector<std::string>& LanguageNames,
                       const std::function<void(const std::string& Name)>& LanguageItemClick)
{
  LanguageNames.clear();
  auto* Group = new QActionGroup(M_Lug);
  Group->setExclusive(true);
  for (const auto& Name : ReadLanguageIndex(AppFolder)) {
    auto* Item = new QAction(QString::fromStdString(Name), M_Lug);
    Item->setObjectName(QString::fromStdString("PM_" + Name));
    Item->setCheckable(true);
    Item->setData(int(LanguageNames.size()));
    Group->addAction(Item);
    M_Lug->addAction(Item);
    if (LanguageItemClick)
      QObject::connect(Item, &QAction::triggered, M_Lug, [LanguageItemClick, Name] { LanguageItemClick(Name); });
    LanguageNames.push_back(Name);
  }
}

QAction* FindLanguageItem(QMenu* M_Lug, const std::vector<std::string>& LanguageNames, const std::string& Name)
{
  if (!M_Lug)
    return nullptr;
  for (size_t I = 0; I < LanguageNames.size(); ++I)
    if (LanguageNames[I] == Name) {
      for (QAction* Item : M_Lug->actions())
        if (Item->data().toInt() == int(I) && Item->data().isValid())
          return Item;
      return nullptr;
    }
  return nullptr;
}

bool SelectLanguage(TAppSettings& Settings, QWidget* MainWindow, QMenu* M_Lug,
                    const std::vector<std::string>& LanguageNames, const std::string& Name)
{
  QAction* Item = FindLanguageItem(M_Lug, LanguageNames, Name);
  if (!Item || Name == Settings.LanguageName)
    return false;
  Settings.LanguageName = Name;
  const std::string File = LanguageFileName(Settings.AppFolder, Name);
  // One read of the file for both.
  const TIniFile Ini(File, MaxLanguageFileSize);
  LoadMessageTexts(Settings, Ini);
  ApplyLanguageFile(MainWindow, Ini);
  Item->setChecked(true);
  ApplyLanguageFonts(MainWindow, Name);

  const QFont WindowFont = MainWindow->font();
  auto Bigger = [&](QWidget* W) {
    if (!W)
      return;
    QFont F = W->font();
    F.setFamily(WindowFont.family());
    F.setPixelSize(std::max(WindowFont.pixelSize(), 1) + 2);
    W->setFont(F);
  };
  if (auto* Wizard = MainWindow->findChild<QLabel*>("LabelWizard")) {
    Wizard->setText(QString::fromStdString(Settings.MS_WizardInfo1));
    Bigger(Wizard);
  }
  Bigger(MainWindow->findChild<QWidget*>("BtnCut"));
  Bigger(MainWindow->findChild<QWidget*>("BtnJoin"));
  auto* Title = MainWindow->findChild<QWidget*>("LabelTitle");
  auto* TitlePanel = MainWindow->findChild<QWidget*>("PanelTitle");
  if (Title && TitlePanel) {
    Title->adjustSize();
    Title->move(Title->x(), TitlePanel->y() + (TitlePanel->height() - Title->height()) / 2);
  }
  return true;
}

size_t CountPlaceholders(const std::string& Text)
{
  size_t Count = 0;
  for (size_t I = 0; I + 1 < Text.size(); ++I)
    if ((Text[I] == '1' || Text[I] == '2') && Text[I + 1] == '%') {
      ++Count;
      ++I;
    }
  return Count;
}

void LoadMessageTexts(TMessageTexts& Texts, const std::string& FileName)
{
  LoadMessageTexts(Texts, TIniFile(FileName, MaxLanguageFileSize));
}

void LoadMessageTexts(TMessageTexts& Texts, const TIniFile& Ini)
{
  const TMessageTexts English;
  for (const auto& K : MessageKeys)
    Texts.*K.Text = English.*K.Text;
  // One pass over the section, however long the file: the keys are looked up
  // in the table, not searched for in the file one by one.
  for (auto& [Key, Text] : Ini.ReadSectionValues("Messages")) {
    const TMessageKey* K = FindMessageKey(Key);
    if (!K)
      continue;
    // Every placeholder becomes a path or a count: a text full of them
    // would grow to megabytes where it is shown.
    if (Text.size() > MaxMessageTextSize || CountPlaceholders(Text) > MaxMessagePlaceholders) {
      qWarning("%s: the text %s is longer than %zu bytes or holds more than %zu placeholders; the built-in "
               "text is used",
               Ini.FileName().c_str(), K->Key, MaxMessageTextSize, MaxMessagePlaceholders);
      continue;
    }
    Texts.*K->Text = std::move(Text);
  }
}

void LoadMessageTexts(const std::string& FileName)
{
  LoadMessageTexts(AppSettings(), FileName);
}

bool ApplyLanguageFile(QObject* Window, const std::string& FileName)
{
  return !Window || ApplyLanguageFile(Window, TIniFile(FileName, MaxLanguageFileSize));
}

bool ApplyLanguageFile(QObject* Window, const TIniFile& Ini)
{
  if (!Window)
    return true;
  try {
    // One line past the limit tells that there are more.
    const auto Lines = Ini.ReadSectionValues(Window->objectName().toStdString(), MaxSectionLines + 1);
    if (Lines.size() > MaxSectionLines)
      qWarning("%s: only the first %zu lines of section %s are read", Ini.FileName().c_str(), MaxSectionLines,
               Window->objectName().toUtf8().constData());
    size_t Count = 0;
    for (const auto& [Key, RawValue] : Lines) {
      if (++Count > MaxSectionLines)
        break;
      const std::string Value = ReplaceAll(RawValue, "#10", "\n");
      const size_t Dot = Key.find('.');
      const std::string Component = Dot == std::string::npos ? "" : Trim(Key.substr(0, Dot));
      const std::string Property = Dot == std::string::npos ? Trim(Key) : Trim(Key.substr(Dot + 1));
      QObject* Target = Window;
      if (!Component.empty()) {
        Target = FindOwnControl(Window, QString::fromStdString(Component));
        if (!Target)
          continue;
      }
      if (!SetPropertyFromText(Target, Property, Value))
        break;
    }
  } catch (...) {
    // A bad line ends the section; what came before stays applied.
  }
  return true;
}

bool SetPropertyFromText(QObject* Component, const std::string& PropertyName, const std::string& Value)
{
  if (!Component)
    return true;
  const QString Text = QString::fromStdString(Value);
  auto* Widget = qobject_cast<QWidget*>(Component);

  // A language's texts are shown as they are: markup in a label would be
  // laid out, images and all.
  if (auto* Label = qobject_cast<QLabel*>(Component))
    Label->setTextFormat(Qt::PlainText);

  if (Same(PropertyName, "Caption")) {
    // Menus are windows of their own, with a title.
    if (const char* P = FirstProperty(Component, {"text", "title"}))
      Component->setProperty(P, Text);
    else if (Widget && Widget->isWindow())
      Widget->setWindowTitle(Text);
    else if (QTabWidget* Tabs = TabsOfPage(Widget))
      Tabs->setTabText(Tabs->indexOf(Widget), Text);
    return true;
  }
  if (Same(PropertyName, "Text")) {
    if (const char* P = FirstProperty(Component, {"text", "plainText", "currentText"}))
      Component->setProperty(P, Text);
    return true;
  }
  if (Same(PropertyName, "Hint")) {
    Component->setProperty("toolTip", Text);
    return true;
  }
  if (Same(PropertyName, "Items") || Same(PropertyName, "Lines")) {
    const QStringList List = ListFromText(Value);
    if (auto* Combo = qobject_cast<QComboBox*>(Component)) {
      Combo->clear();
      Combo->addItems(List);
    } else if (auto* ListBox = qobject_cast<QListWidget*>(Component)) {
      ListBox->clear();
      ListBox->addItems(List);
    } else if (auto* Plain = qobject_cast<QPlainTextEdit*>(Component))
      Plain->setPlainText(List.join('\n'));
    else if (auto* Rich = qobject_cast<QTextEdit*>(Component))
      Rich->setPlainText(List.join('\n'));
    else if (const char* P = FirstProperty(Component, {"items", "lines"}))
      Component->setProperty(P, List);
    return true;
  }

  const bool Layout = Same(PropertyName, "Left") || Same(PropertyName, "Top") || Same(PropertyName, "Width") ||
                      Same(PropertyName, "Height");
  const char* Range = Same(PropertyName, "Max") ? "maximum" : Same(PropertyName, "Min") ? "minimum" : nullptr;
  const bool FontHeight = Same(PropertyName, "Font.Height");
  const bool Applies = (Widget && (Layout || FontHeight)) || (Range && HasProperty(Component, Range));
  if (!Applies)
    return true;
  int N = 0;
  if (!ReadInteger(Value, N))
    return false;
  if (Range) {
    // A range only: the layout below is a widget's, and the value is no size.
    Component->setProperty(Range, N);
    return true;
  }
  if (FontHeight) {
    // A negative height is the characters' own height, as a positive one is
    // here: both become the pixel size, within what a window can show.
    const int64_t Height = N < 0 ? -int64_t(N) : int64_t(N);
    QFont F = Widget->font();
    F.setPixelSize(int(std::clamp<int64_t>(Height, MinFontHeight, MaxFontHeight)));
    Widget->setFont(F);
    return true;
  }
  // Positions and sizes within a screen's reach: larger ones overflow or take
  // ages to draw.
  N = std::clamp(N, 0, MaxLayoutValue);
  if (Same(PropertyName, "Left"))
    Widget->move(N, Widget->y());
  else if (Same(PropertyName, "Top"))
    Widget->move(Widget->x(), N);
  else if (Same(PropertyName, "Width"))
    Widget->resize(N, Widget->height());
  else
    Widget->resize(Widget->width(), N);
  return true;
}

void ApplyLanguageFonts(QWidget* Window, const std::string& Language)
{
  if (!Window)
    return;
  const bool Chinese = Language == "Chinese";
  QFont F = Window->font();
  // The Chinese interface font is stored under its Chinese name.
  F.setFamily(Chinese ? FontFamily(QString::fromUtf8("\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91"),
                                   "Microsoft YaHei")
                      : FontFamily("Tahoma"));
  F.setPixelSize(Chinese ? 20 : 17);
  Window->setFont(F);
  if (auto* Title = Window->findChild<QWidget*>("LabelTitle")) {
    QFont T = Title->font();
    T.setFamily(F.family());
    T.setBold(!Chinese);
    Title->setFont(T);
  }
}

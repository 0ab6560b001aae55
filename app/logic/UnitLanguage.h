// Interface languages: the language index Lug.idx and the Languages menu,
// the message texts of a language file, and a window's section of it (lines
// Component.Property=Value applied to the controls found by object name),
// with the fonts that go with a language.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QObject;
class QWidget;
class TIniFile;
struct TAppSettings;
struct TMessageTexts;

// AppFolder + "Languages/" + Name + ".isl".
std::string LanguageFileName(const std::string& AppFolder, const std::string& Name);
// The names listed in Lug.idx (trimmed, blank lines skipped) whose language
// file exists, in file order; a name listed again is skipped. Empty without
// an index.
std::vector<std::string> ReadLanguageIndex(const std::string& AppFolder);

// One checkable item per language under M_Lug, in one exclusive group:
// caption the name, object name "PM_" + name, data its index. LanguageNames
// receives the names in menu order. A click on an item calls
// LanguageItemClick with the item's language.
void BuildLanguageMenu(QMenu* M_Lug, const std::string& AppFolder, std::vector<std::string>& LanguageNames,
                       const std::function<void(const std::string& Name)>& LanguageItemClick = {});
// The menu item of the first entry of LanguageNames equal to Name; null when
// there is none.
QAction* FindLanguageItem(QMenu* M_Lug, const std::vector<std::string>& LanguageNames, const std::string& Name);
// Switches to the language Name: its message texts, the main window's
// section and fonts, the guidance text. Nothing happens (false) when Name has
// no item or is the current language already.
bool SelectLanguage(TAppSettings& Settings, QWidget* MainWindow, QMenu* M_Lug,
                    const std::vector<std::string>& LanguageNames, const std::string& Name);

// A translated message text longer than this, or with more placeholders
// ("1%", "2%") than this, is not used.
inline constexpr size_t MaxMessageTextSize = 4096;
inline constexpr size_t MaxMessagePlaceholders = 4;
// The placeholders "1%" and "2%" in Text.
size_t CountPlaceholders(const std::string& Text);

// Every message text from the Messages section, the English text where the
// file has none or where its text is too long or holds too many
// placeholders.
void LoadMessageTexts(TMessageTexts& Texts, const std::string& FileName);
// The same from a file already read.
void LoadMessageTexts(TMessageTexts& Texts, const TIniFile& Ini);
// The same into the process's settings.
void LoadMessageTexts(const std::string& FileName);

// Bounds of a language file's numbers, and the lines of a section it reads.
inline constexpr int MinFontHeight = 6;
inline constexpr int MaxFontHeight = 72;
inline constexpr int MaxLayoutValue = 4096;
inline constexpr size_t MaxSectionLines = 10000;

// Applies the section named after the window's object name. Only texts
// (Caption, Text, Hint, Items, Lines; labels show them as plain text), the
// layout integers Left, Top, Width, Height (0 to MaxLayoutValue), Max and
// Min and the font height (Font.Height, MinFontHeight to MaxFontHeight
// pixels) can be set; a line for anything else, for a control the window
// does not have, for one of Qt's inner controls ("qt_...") or for a control
// of another window inside it (a child dialog's own controls), does nothing.
// Lines past the first MaxSectionLines are ignored (and logged). A value
// that does not convert ends the section; the lines before it stay applied.
// A missing file changes nothing. Always true.
bool ApplyLanguageFile(QObject* Window, const std::string& FileName);
// The same from a file already read.
bool ApplyLanguageFile(QObject* Window, const TIniFile& Ini);
// Sets one of the properties above from its text; false when the value does
// not convert.
bool SetPropertyFromText(QObject* Component, const std::string& PropertyName, const std::string& Value);

// The window font of a language (Chinese: its interface font, 20 pixels;
// else Tahoma, 17 pixels; the desktop's sans-serif where the family is not
// installed) and the weight of the window's LabelTitle.
void ApplyLanguageFonts(QWidget* Window, const std::string& Language);

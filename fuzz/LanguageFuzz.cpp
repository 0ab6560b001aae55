// Language files and the language index on any text, applied to a window
// on Qt's offscreen platform: labels show plain text, numbers stay within
// their bounds, Qt's inner controls keep their texts, and index names hold
// no folder or NUL.
#include "FuzzSupport.h"
#include "UnitLanguage.h"
#include "UnitSettings.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What)
{
  std::fprintf(stderr, "language fuzz: %s\n", What);
  std::abort();
}

QApplication& App()
{
  static int Argc = 1;
  static char Name[] = "fuzz_language";
  static char* Argv[] = {Name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* A = new QApplication(Argc, Argv);
  return *A;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  App();
  FuzzEnterScratchFolder();
  std::filesystem::create_directories("Languages");
  FuzzWriteFile("Languages/Test.isl", Data, Size);
  FuzzWriteFile("Languages/Lug.idx", Data, Size);

  const std::string AppFolder = std::filesystem::current_path().string() + "/";
  for (const std::string& Name : ReadLanguageIndex(AppFolder))
    if (Name.empty() || Name.find_first_of(std::string("/\0", 2)) != std::string::npos)
      Fail("an index name with a folder or a NUL");

  TMessageTexts Texts;
  LoadMessageTexts(Texts, "Languages/Test.isl");

  QWidget Window;
  Window.setObjectName("FrmTest");
  auto* LabelTitle = new QLabel("Title", &Window);
  LabelTitle->setObjectName("LabelTitle");
  auto* BtnOk = new QPushButton("Ok", &Window);
  BtnOk->setObjectName("BtnOk");
  auto* ComboBoxOne = new QComboBox(&Window);
  ComboBoxOne->setObjectName("ComboBoxOne");
  auto* EditW = new QSpinBox(&Window);
  EditW->setObjectName("EditW");
  auto* Memo = new QPlainTextEdit(&Window);
  Memo->setObjectName("MemoInfo");
  auto* Tabs = new QTabWidget(&Window);
  Tabs->setObjectName("PageControl1");
  auto* Page = new QWidget;
  Page->setObjectName("TabSheet1");
  Tabs->addTab(Page, "Page");
  QLineEdit* Inner = EditW->findChild<QLineEdit*>();
  Inner->setText("inner");

  ApplyLanguageFile(&Window, "Languages/Test.isl");

  if (LabelTitle->textFormat() == Qt::RichText)
    Fail("a label shows markup");
  for (QWidget* W : Window.findChildren<QWidget*>()) {
    const QRect G = W->geometry();
    if (W->parentWidget() == &Window && (G.x() < 0 || G.y() < 0 || G.x() > MaxLayoutValue ||
                                         G.y() > MaxLayoutValue || G.width() > MaxLayoutValue ||
                                         G.height() > MaxLayoutValue))
      Fail("a position or size out of bounds");
    const int Pixels = W->font().pixelSize();
    if (Pixels != -1 && (Pixels < 1 || Pixels > MaxFontHeight))
      Fail("a font height out of bounds");
  }
  const QRect G = Window.geometry();
  if (G.width() > MaxLayoutValue || G.height() > MaxLayoutValue)
    Fail("the window's size out of bounds");
  // Only the spin box itself may change its edit's text.
  if (Inner->text() != "inner" && Inner->text() != EditW->text())
    Fail("Qt's inner control was set");
  return 0;
}

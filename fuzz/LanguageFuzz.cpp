// Language files and the language index on any text, applied to a window
// on Qt's offscreen platform: labels show plain text, numbers stay within
// their bounds, Qt's inner controls and a child dialog's controls keep their
// texts, message texts stay short with few placeholders, the position bar
// takes any maximum, and index names hold no folder or NUL.
#include "FuzzSupport.h"
#include "JoinPreview.h"
#include "UnitLanguage.h"
#include "UnitSettings.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>

#include <algorithm>
#include <cstdint>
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
  for (const auto& K : MessageKeys) {
    const std::string& Text = Texts.*K.Text;
    if (Text.size() > MaxMessageTextSize || CountPlaceholders(Text) > MaxMessagePlaceholders)
      Fail("a message text too long or with too many placeholders");
  }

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
  auto* TrackBarPos = new QSlider(Qt::Horizontal, &Window);
  TrackBarPos->setObjectName("TrackBarPos");
  TrackBarPos->setMaximum(500);
  // A child dialog has controls of its own, named as it likes.
  auto* Dialog = new QDialog(&Window);
  Dialog->setObjectName("OpenDialogVideo");
  auto* DialogEdit = new QLineEdit("dialog", Dialog);
  DialogEdit->setObjectName("fileNameEdit");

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
  if (DialogEdit->text() != "dialog")
    Fail("a child dialog's control was set");
  // Positions of a preview of up to a day, against the bar's maximum.
  const int Max = TrackBarPos->maximum();
  for (const int64_t Duration : {int64_t(1), int64_t(7200000000), int64_t(86400000000)})
    for (const int64_t V : {Duration / 3, Duration, Duration * 2, int64_t(5000000000)}) {
      const int Bar = TrackBarFromPosition(V, Duration, Max);
      if (Bar < std::min(Max, 0) || Bar > std::max(Max, 0))
        Fail("the bar's position off the bar");
    }
  return 0;
}

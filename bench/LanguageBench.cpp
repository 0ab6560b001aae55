// A language switch over a large language file (a main-window section of
// 100000 keys, 1.7 MB, with the messages after it): the message texts and the
// window's section, read as SelectLanguage reads them, against a bare loop
// that reads the file and splits it into lines.
#include "BenchReport.h"
#include "IniFile.h"
#include "TempDir.h"
#include "UnitLanguage.h"
#include "UnitSettings.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr double RatioTarget = 3.0;
constexpr int Keys = 100000;

std::string FileName;

void BM_LanguageSwitch(benchmark::State& State)
{
  QWidget Main;
  Main.setObjectName("FrmClipdeck");
  for (const char* Name : {"LabelTitle", "LabelWizard", "PanelTitle"})
    (new QLabel(&Main))->setObjectName(Name);
  for (const char* Name : {"BtnCut", "BtnJoin", "BtnMin", "BtnClose", "BtnMenu"})
    (new QPushButton(&Main))->setObjectName(Name);
  for (auto _ : State) {
    const TIniFile Ini(FileName, MaxLanguageFileSize);
    TMessageTexts Texts;
    LoadMessageTexts(Texts, Ini);
    ApplyLanguageFile(&Main, Ini);
    benchmark::DoNotOptimize(Texts.MS_Ok.data());
  }
}

// What any reader pays: the file read and cut into lines.
void BM_ReadLinesBare(benchmark::State& State)
{
  for (auto _ : State) {
    std::string Text;
    ReadSmallFile(FileName, MaxLanguageFileSize, Text);
    std::vector<std::string> Lines;
    for (size_t From = 0; From < Text.size();) {
      size_t End = Text.find('\n', From);
      if (End == std::string::npos)
        End = Text.size();
      Lines.push_back(Text.substr(From, End - From));
      From = End + 1;
    }
    benchmark::DoNotOptimize(Lines.data());
  }
}

BENCHMARK(BM_LanguageSwitch)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10);
BENCHMARK(BM_ReadLinesBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10);

} // namespace

int main(int argc, char** argv)
{
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication App(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  const TTempDir Dir;
  FileName = (Dir / "Large.isl").string();
  {
    std::ofstream Out(FileName, std::ios::binary);
    Out << "[FrmClipdeck]\n";
    for (int I = 0; I < Keys; ++I)
      Out << 'K' << I << ".Caption=x\n";
    Out << "[Messages]\n";
    for (const auto& K : MessageKeys)
      Out << K.Key << "=x\n";
  }
  TMedianReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  std::printf("\n");
  PrintMedianRatio(Reporter, "language switch over a 1.7 MB file", "messages and window section",
                   "BM_LanguageSwitch", "BM_ReadLinesBare", RatioTarget);
  return 0;
}

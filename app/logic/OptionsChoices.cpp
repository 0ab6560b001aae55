/*
 * Turns a few settings into plain values for the options dialog: which pages show, and a sample
 * file name. The time comes in from the caller, so the same arguments give the same text.
 */
#include "OptionsChoices.h"

#include "UnitOutputName.h"

#include <cstdio>

TOptionsPages OptionsPages(int Kind, bool WithUpgrade, const std::string& LanguageName)
{
  TOptionsPages P;
  P.Output = Kind != 2;
  P.Capture = Kind != 1;
  P.Languages = Kind == 0 && WithUpgrade && LanguageName != "Chinese";
  P.Upgrade = WithUpgrade;
  return P;
}

std::string NameExampleText(int OneIdx, const std::string& OneText, const std::string& CustomText, int TwoIdx,
                            const TNameTime& Now)
{
  std::string Text = "Ex : ";
  if (OneIdx == 0)
    Text += OneText + "-";
  else if (OneIdx == 1)
    Text += CustomText + "-";
  char Stamp[64];
  // The year keeps its last two digits: 5 March 2024, 14:07:09.042 gives "240305140709042" for
  // index 0 and "240305-0001" for index 2.
  const int Yy = Now.Year % 100;
  if (TwoIdx == 0) {
    std::snprintf(Stamp, sizeof Stamp, "%02d%02d%02d%02d%02d%02d%03d", Yy, Now.Month, Now.Day, Now.Hour, Now.Minute,
                  Now.Second, Now.Milli);
    Text += Stamp;
  } else if (TwoIdx == 1) {
    Text += "0001";
  } else if (TwoIdx == 2) {
    std::snprintf(Stamp, sizeof Stamp, "%02d%02d%02d-0001", Yy, Now.Month, Now.Day);
    Text += Stamp;
  }
  return Text + ".mp4";
}

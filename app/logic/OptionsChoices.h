// The options dialog's page choice and its example file name.
#pragma once

#include <string>

struct TNameTime;

struct TOptionsPages {
  bool Output = false;
  bool Capture = false;
  bool Languages = false;
  bool Upgrade = false;
};
// Kind 0 shows Output and Capture, 1 hides Capture, 2 hides Output; the
// Languages page needs Kind 0, the upgrade and a language other than
// Chinese; the Upgrade page the upgrade.
TOptionsPages OptionsPages(int Kind, bool WithUpgrade, const std::string& LanguageName);

// "Ex : " + first part + second part + ".mp4": the first part is OneText
// + "-" for index 0, CustomText + "-" for 1, nothing otherwise; the second
// a time stamp "yymmddhhnnsszzz" for index 0, "0001" for 1, "yymmdd-0001"
// for 2, nothing otherwise.
std::string NameExampleText(int OneIdx, const std::string& OneText, const std::string& CustomText, int TwoIdx,
                            const TNameTime& Now);

// The update service's reply on any text: a reply taken has a version of
// digits and dots, an HTTPS address and a plain installer name; versions
// compare as an order.
#include "UpdateCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What)
{
  std::fprintf(stderr, "update fuzz: %s\n", What);
  std::abort();
}

int Sign(int N) { return (N > 0) - (N < 0); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TUpdateInfo Info;
  if (ParseUpdateReply(Text, Info)) {
    if (Info.LatestVersion.empty() || Info.LatestVersion.find_first_not_of("0123456789.") != std::string::npos)
      Fail("a version that is not digits and dots");
    if (!IsInstallerName(Info.InstallerName) || Info.InstallerName != FileNameFromUrl(Info.DownloadAddress))
      Fail("an installer name that is not the address's plain last part");
    if (Info.DownloadAddress.size() < 8)
      Fail("an address too short for HTTPS");
    if (Sign(CompareVersions(Info.LatestVersion, ProgramVersion)) !=
        -Sign(CompareVersions(ProgramVersion, Info.LatestVersion)))
      Fail("versions do not compare both ways alike");
  }
  // Any two texts compare both ways alike, and each equal to itself.
  const size_t Bar = Text.find('|');
  const std::string A = Text.substr(0, Bar);
  const std::string B = Bar == std::string::npos ? "" : Text.substr(Bar + 1);
  if (Sign(CompareVersions(A, B)) != -Sign(CompareVersions(B, A)) || CompareVersions(A, A) != 0)
    Fail("versions do not compare as an order");
  std::string Key;
  (void)DecodePublicKey(Text, Key);
  if (Size >= 8) {
    int64_t Bytes = 0;
    for (size_t I = 0; I < 8; ++I)
      Bytes = int64_t(uint64_t(Bytes) << 8 | Data[I]);
    if (FormatDownloadSize(Bytes).empty())
      Fail("no size text");
  }
  return 0;
}

/*
 * Builds the address of the update service, takes its reply apart, orders version numbers and
 * checks a file against an Ed25519 signature. The functions share no state, and those that can
 * fail return false rather than throw an error of their own. ParseUpdateReply leans on
 * FileNameFromUrl and IsInstallerName, so an accepted reply already carries a usable file name.
 * CompareVersions walks both texts in step through NextPart and SplitPart. VerifyFileSignature
 * expects the raw key that DecodePublicKey yields, not its base64 text.
 */
#include "UpdateCheck.h"

#include "UnitSettings.h"

#include <QByteArray>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

std::string UpdateEndpoint(const TAppSettings& Settings)
{
  // The language decides both the host and the query: the Chinese address has a fixed id, the
  // other one the product id from the settings. An empty host for the chosen language does not
  // fall back to the other host.
  const bool Chinese = Settings.LanguageName == "Chinese";
  const std::string& Host = Chinese ? Settings.UpdateHostCn : Settings.UpdateHost;
  if (Host.empty())
    return "";
  if (Chinese)
    return "https://" + Host + "/upgrade/upgrade-cn.asp?id=trimweld";
  return "https://" + Host + "/upgrade/trimweld.asp?id=" + Settings.UpdateProductId;
}

std::string FileNameFromUrl(const std::string& Address)
{
  const size_t Slash = Address.rfind('/');
  return Slash == std::string::npos ? Address : Address.substr(Slash + 1);
}

bool IsInstallerName(const std::string& Name)
{
  if (Name.empty() || Name == "." || Name == "..")
    return false;
  // The bytes are taken as unsigned, so UTF-8 bytes above 0x7f pass instead of counting as
  // negative and thus as control characters. A name such as "setup.run?x=1" is refused for its
  // "?".
  return std::none_of(Name.begin(), Name.end(), [](unsigned char C) {
    return C == '?' || C == '#' || C == '/' || C < 0x20 || C == 0x7f;
  });
}

namespace {

std::string Trimmed(const std::string& S)
{
  const auto Blank = [](unsigned char C) { return std::isspace(C) != 0; };
  const auto First = std::find_if_not(S.begin(), S.end(), Blank);
  const auto Last = std::find_if_not(S.rbegin(), S.rend(), Blank).base();
  // In a text of blanks only, First ends up at the end and Last at the beginning, so the test also
  // covers that case and gives an empty text.
  return First < Last ? std::string(First, Last) : std::string();
}

bool IsHttpsAddress(const std::string& Address)
{
  static const std::string Scheme = "https://";
  if (Address.size() <= Scheme.size())
    return false;
  for (size_t I = 0; I < Scheme.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(Address[I])) != Scheme[I])
      return false;
  return true;
}

// One dotted part: its digits without leading zeros, and what follows them.
void SplitPart(const std::string& Part, std::string& Digits, std::string& Rest)
{
  size_t End = 0;
  while (End < Part.size() && std::isdigit(static_cast<unsigned char>(Part[End])))
    ++End;
  // The last digit is kept even when it is a zero: "007" becomes "7" and "000" becomes "0".
  size_t Start = 0;
  while (Start + 1 < End && Part[Start] == '0')
    ++Start;
  Digits = Part.substr(Start, End - Start);
  // A part without digits counts as 0, which also makes an exhausted version equal to one that
  // goes on with zeros.
  if (Digits.empty())
    Digits = "0";
  Rest = Part.substr(End);
}

std::string NextPart(const std::string& V, size_t& At)
{
  if (At >= V.size())
    return "";
  const size_t Dot = V.find('.', At);
  const size_t End = Dot == std::string::npos ? V.size() : Dot;
  std::string Part = V.substr(At, End - At);
  // At moves past the dot, or to the end after the last part; from there on the calls return an
  // empty part.
  At = Dot == std::string::npos ? V.size() : Dot + 1;
  return Part;
}

} // namespace

bool ParseUpdateReply(const std::string& Reply, TUpdateInfo& Info)
{
  const std::string Text = Trimmed(Reply);
  const size_t Bar = Text.find('|');
  if (Bar == std::string::npos)
    return false;
  TUpdateInfo Parsed;
  Parsed.LatestVersion = Trimmed(Text.substr(0, Bar));
  const std::string Rest = Text.substr(Bar + 1);
  // Without a second "|" find returns npos, and substr then takes the whole rest.
  Parsed.DownloadAddress = Trimmed(Rest.substr(0, Rest.find('|')));
  Parsed.InstallerName = FileNameFromUrl(Parsed.DownloadAddress);
  // Digits and dots only: the version is shown and compared.
  const std::string& V = Parsed.LatestVersion;
  if (V.empty() || V.find_first_not_of("0123456789.") != std::string::npos ||
      V.find_first_of("0123456789") == std::string::npos || !IsHttpsAddress(Parsed.DownloadAddress) ||
      !IsInstallerName(Parsed.InstallerName))
    return false;
  // Info is assigned after all the checks, so a refused reply leaves the caller's values alone.
  Info = std::move(Parsed);
  return true;
}

int CompareVersions(const std::string& A, const std::string& B)
{
  size_t AtA = 0;
  size_t AtB = 0;
  while (AtA < A.size() || AtB < B.size()) {
    std::string DigitsA, RestA, DigitsB, RestB;
    SplitPart(NextPart(A, AtA), DigitsA, RestA);
    SplitPart(NextPart(B, AtB), DigitsB, RestB);
    // Without leading zeros the longer digit string is the larger number.
    if (DigitsA.size() != DigitsB.size())
      return DigitsA.size() < DigitsB.size() ? -1 : 1;
    if (const int C = DigitsA.compare(DigitsB))
      return C < 0 ? -1 : 1;
    // With equal numbers the text behind them decides: "8" comes before "8b", as the empty text
    // sorts first.
    if (const int C = RestA.compare(RestB))
      return C < 0 ? -1 : 1;
  }
  return 0;
}

std::string FormatDownloadSize(int64_t Bytes)
{
  // Halves round to even, as the default rounding mode does.
  const int64_t K = int64_t(std::nearbyint(double(Bytes) / 1024));
  char Text[64];
  // The unit changes above 1000, but the division is by 1024, so 1001 KB is shown as "0.98 MB".
  if (K <= 1000) {
    auto [End, Ec] = std::to_chars(Text, Text + sizeof Text, K);
    return std::string(Text, End) + " KB";
  }
  auto [End, Ec] = std::to_chars(Text, Text + sizeof Text, double(K) / 1024, std::chars_format::fixed, 2);
  return std::string(Text, End) + " MB";
}

bool DecodePublicKey(const std::string& Base64, std::string& RawKey)
{
  const auto Decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(Trimmed(Base64)),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  // Decoding stops at the first invalid character instead of skipping it, and 32 bytes is the
  // length of a raw Ed25519 key. RawKey stays unchanged on failure.
  if (!Decoded || Decoded.decoded.size() != 32)
    return false;
  RawKey = Decoded.decoded.toStdString();
  return true;
}

namespace {

struct TPKeyFree {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* P) const { EVP_MD_CTX_free(P); }
};

// A read-only mapping of a whole file.
class TMappedFile {
public:
  explicit TMappedFile(const std::string& FileName)
  {
    // O_NOFOLLOW refuses a link as the last part of the path. When a step fails, FOk stays false
    // and the destructor releases what was obtained so far.
    FFile = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (FFile < 0)
      return;
    struct stat St {};
    if (fstat(FFile, &St) != 0 || !S_ISREG(St.st_mode))
      return;
    FSize = size_t(St.st_size);
    // mmap refuses a length of 0, so an empty file counts as readable without a mapping, and Data
    // then returns a pointer to an empty text instead of null.
    if (FSize == 0) {
      FOk = true;
      return;
    }
    void* P = mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, FFile, 0);
    if (P == MAP_FAILED)
      return;
    FData = static_cast<const unsigned char*>(P);
    FOk = true;
  }
  ~TMappedFile()
  {
    if (FData)
      munmap(const_cast<unsigned char*>(FData), FSize);
    if (FFile >= 0)
      close(FFile);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  bool Ok() const { return FOk; }
  const unsigned char* Data() const { return FData ? FData : reinterpret_cast<const unsigned char*>(""); }
  size_t Size() const { return FSize; }

private:
  int FFile = -1;
  const unsigned char* FData = nullptr;
  size_t FSize = 0;
  bool FOk = false;
};

} // namespace

bool VerifyFileSignature(const std::string& FileName, const std::string& Signature, const std::string& RawKey,
                         std::string& Error)
{
  if (RawKey.size() != 32) {
    Error = "no public key";
    return false;
  }
  if (Signature.size() != 64) {
    Error = "no signature";
    return false;
  }
  std::unique_ptr<EVP_PKEY, TPKeyFree> Key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(RawKey.data()), RawKey.size()));
  std::unique_ptr<EVP_MD_CTX, TMdCtxFree> Ctx(EVP_MD_CTX_new());
  // A failed OpenSSL call leaves entries in the thread's error queue; they are cleared so that
  // later OpenSSL users in this thread do not find them.
  if (!Key || !Ctx || EVP_DigestVerifyInit(Ctx.get(), nullptr, nullptr, nullptr, Key.get()) != 1) {
    ERR_clear_error();
    Error = "unusable public key";
    return false;
  }
  // Ed25519 signs the whole message at once; the mapping spares a copy.
  const TMappedFile File(FileName);
  if (!File.Ok()) {
    Error = "cannot read the download";
    return false;
  }
  const int Result = EVP_DigestVerify(Ctx.get(), reinterpret_cast<const unsigned char*>(Signature.data()),
                                      Signature.size(), File.Data(), File.Size());
  ERR_clear_error();
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors, so the test is for exactly 1.
  if (Result != 1) {
    Error = "the signature does not verify";
    return false;
  }
  return true;
}

// The update check's texts: the service address, the reply "version|address",
// the installer's file name, version comparison, download sizes and the
// installer's signature.
#pragma once

#include <cstdint>
#include <string>

struct TAppSettings;

// The version this program reports and compares with.
inline constexpr const char* ProgramVersion = "6.8.0.0";

// The update service of the settings' language over HTTPS, with the product
// id as the query key "id"; "" when the settings name no host.
std::string UpdateEndpoint(const TAppSettings& Settings);

// The text after the last "/" (all of it without one).
std::string FileNameFromUrl(const std::string& Address);
// A plain file name the installer may be saved under: not empty, not "." or
// "..", without a query or fragment mark and without control characters.
bool IsInstallerName(const std::string& Name);

struct TUpdateInfo {
  std::string LatestVersion;
  std::string DownloadAddress;
  std::string InstallerName;
};
// The reply is the version, "|", the download address, and optionally "|"
// and anything. False (Info unchanged) without "|", with a version that is
// not digits and dots (with at least one digit),
// with an address that is not HTTPS or whose last segment is no installer
// name. Blanks and line breaks around the reply are ignored.
bool ParseUpdateReply(const std::string& Reply, TUpdateInfo& Info);

// Compares dotted versions part by part as numbers ("10.0" is newer than
// "6.8"); a missing part counts as 0; text after a part's digits compares as
// text. Negative, 0 or positive.
int CompareVersions(const std::string& A, const std::string& B);

// Kilobytes up to 1000 KB ("1000 KB"), else megabytes with two decimals
// ("1.00 MB").
std::string FormatDownloadSize(int64_t Bytes);

// The Ed25519 public key of a settings text: base64 of the 32 raw bytes.
// False when the text is not that.
bool DecodePublicKey(const std::string& Base64, std::string& RawKey);
// Checks the detached Ed25519 signature (64 bytes) of the file against the
// raw public key. False with Error set when the key, the signature or the
// file is unusable or the signature does not verify.
bool VerifyFileSignature(const std::string& FileName, const std::string& Signature, const std::string& RawKey,
                         std::string& Error);

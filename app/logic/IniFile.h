// A small INI file in UTF-8 with the usual profile-file rules: section and
// key names compare without regard to ASCII letter case, the first of duplicate
// keys wins, and writing keeps the order of the file, its comments and every
// entry the program does not know. Not QSettings, which rewrites keys and
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Size limits of the files the program reads at start: settings and the
// language index, and a language file.
inline constexpr size_t MaxSettingsFileSize = size_t(1) << 20;
inline constexpr size_t MaxLanguageFileSize = size_t(4) << 20;

enum class TReadResult { Read, Missing, Refused };

// Reads a small text file whole. The file is opened without blocking and
// read only when it is a regular file of at most MaxSize bytes: a device, a
// named pipe or a file that grows without end is refused (Why says so), as
// is a file that cannot be read. A file that is not there is Missing.
TReadResult ReadSmallFile(const std::string& FileName, size_t MaxSize, std::string& Text, std::string* Why = nullptr);

class TIniFile {
public:
  // Reads the file (see ReadSmallFile); a missing or refused file reads as
  // empty, and a refusal is logged.
  explicit TIniFile(std::string FileName, size_t MaxSize = MaxSettingsFileSize);

  const std::string& FileName() const { return FFileName; }
  // False when the file exists but was not read to its end (no read
  // permission, a read error, refused): UpdateFile then leaves it alone.
  bool ReadComplete() const { return FReadComplete; }

  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Ident) const;
  // Values are trimmed of blanks.
  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  // Default when the value is not a decimal integer.
  int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
  // The key=value lines of a section in file order; a key that occurs twice
  // appears once, with its first value. At most MaxCount of them: the file
  // is read no further.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& Section,
                                                                     size_t MaxCount = SIZE_MAX) const;

  // Changes the first entry of the key, else adds one at the end of its
  // section, else a new section at the end. Line breaks in names and values
  // become blanks, so that a value can never add entries of its own.
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
  void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

  // Writes the file through a temporary file in its folder, so that a failed
  // write leaves the old file whole; a link is written through, to its
  // target. A file that may not be written, or that was not read completely,
  // is left alone. False with Error set on failure.
  bool UpdateFile(std::string* Error = nullptr) const;

private:
  // Line index of the section header, -1 when missing.
  int FindSection(const std::string& Section) const;
  // Line index of the key's first entry in the section, -1 when missing.
  int FindKey(const std::string& Section, const std::string& Ident) const;

  std::string FFileName;
  std::vector<std::string> FLines;
  bool FReadComplete = true;
};

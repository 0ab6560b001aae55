/*
 * Holds an INI file as a list of text lines that are parsed afresh on each lookup, so comments and
 * unknown entries keep their place when the file is written back. The constructor fills the list
 * through ReadSmallFile; lookups scan it, and the write methods change or insert single lines in
 * memory. Nothing reaches the disk before UpdateFile, which writes a temporary file and renames it
 * over the target. FReadComplete ties the two ends together: after a refused read, UpdateFile
 * declines to write.
 */
#include "IniFile.h"

#include <QtGlobal>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace {

bool IsBlank(char C)
{
  return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

std::string_view Trim(std::string_view Text)
{
  while (!Text.empty() && IsBlank(Text.front()))
    Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back()))
    Text.remove_suffix(1);
  return Text;
}

char AsciiLower(char C)
{
  return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C;
}

bool SameName(std::string_view A, std::string_view B)
{
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return AsciiLower(X) == AsciiLower(Y); });
}

// The name of a section header line, or false. Views into Line: a scan
// copies nothing of the lines it passes.
bool SectionOf(std::string_view Line, std::string_view& Name)
{
  const std::string_view T = Trim(Line);
  if (T.empty() || T[0] != '[')
    return false;
  // Text after the first closing bracket is ignored: "[ Main ] x" names "Main". A line with "["
  // but no "]" is neither a header nor an entry, since EntryOf turns it down too.
  const size_t Close = T.find(']');
  if (Close == std::string_view::npos)
    return false;
  Name = Trim(T.substr(1, Close - 1));
  return true;
}

// Key and value of an entry line, or false (blank lines, comments).
bool EntryOf(std::string_view Line, std::string_view& Key, std::string_view& Value)
{
  const std::string_view T = Trim(Line);
  if (T.empty() || T[0] == ';' || T[0] == '[')
    return false;
  // The first "=" splits the line, so a value may hold more of them: "a = b=c" gives "a" and
  // "b=c".
  const size_t Eq = T.find('=');
  if (Eq == std::string_view::npos)
    return false;
  Key = Trim(T.substr(0, Eq));
  Value = Trim(T.substr(Eq + 1));
  return true;
}

// The file a name finally stands for, links followed (a missing target
// too); none for a loop of links.
std::optional<std::string> LinkTarget(std::string Path)
{
  // The limit on hops ends a circle of links.
  for (int Hops = 0; Hops < 40; ++Hops) {
    struct stat St;
    // A name that does not exist ends the chain as a plain file does, so a link to a missing
    // target yields the target's name.
    if (::lstat(Path.c_str(), &St) != 0 || !S_ISLNK(St.st_mode))
      return Path;
    // The extra room matters where the reported link size is 0 or the link has grown since.
    // readlink adds no terminating zero; its return value sets the length.
    std::string Link(size_t(St.st_size > 0 ? St.st_size : 0) + 4096, '\0');
    const ssize_t N = ::readlink(Path.c_str(), Link.data(), Link.size());
    if (N <= 0)
      return Path;
    Link.resize(size_t(N));
    // A relative link counts from the folder of the link itself: "/a/x.ini" pointing to "y.ini"
    // becomes "/a/y.ini".
    if (Link[0] != '/') {
      const size_t Slash = Path.rfind('/');
      Link = (Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1)) + Link;
    }
    Path = std::move(Link);
  }
  return std::nullopt;
}

std::string OneLine(std::string Text)
{
  for (char& C : Text)
    if (C == '\r' || C == '\n')
      C = ' ';
  return Text;
}

} // namespace

TReadResult ReadSmallFile(const std::string& FileName, size_t MaxSize, std::string& Text, std::string* Why)
{
  Text.clear();
  auto Refuse = [&](const std::string& Reason) {
    if (Why)
      *Why = FileName + " is not read: " + Reason;
    // A refusal halfway through reading must not hand over the part already read.
    Text.clear();
    return TReadResult::Refused;
  };
  // Without blocking: opening a named pipe would wait for a writer.
  const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (Fd < 0) {
    const int Err = errno;
    // Just these two errors mean that the file is not there. Others, such as a denied permission,
    // are refusals, which later keep UpdateFile from replacing the file.
    if (Err == ENOENT || Err == ENOTDIR)
      return TReadResult::Missing;
    return Refuse(std::strerror(Err));
  }
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } Close{Fd};
  struct stat St;
  // Asking the open descriptor rather than the name makes sure that the file checked is the file
  // read.
  if (::fstat(Fd, &St) != 0)
    return Refuse(std::strerror(errno));
  if (!S_ISREG(St.st_mode))
    return Refuse("it is not a regular file");
  if (St.st_size < 0 || uint64_t(St.st_size) > MaxSize)
    return Refuse("it is larger than " + std::to_string(MaxSize) + " bytes");
  Text.reserve(size_t(St.st_size));
  char Buffer[65536];
  for (;;) {
    // One byte past the limit tells a file that grew meanwhile.
    const size_t Want = std::min(sizeof Buffer, MaxSize + 1 - Text.size());
    const ssize_t N = ::read(Fd, Buffer, Want);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      return Refuse(std::strerror(errno));
    if (N == 0)
      break;
    Text.append(Buffer, size_t(N));
    // Past this check Text holds at most MaxSize bytes, so the next Want is at least 1 and a read
    // of 0 bytes means the end of the file. With a limit of 100 and 100 bytes held, Want is 1.
    if (Text.size() > MaxSize)
      return Refuse("it is larger than " + std::to_string(MaxSize) + " bytes");
  }
  return TReadResult::Read;
}

TIniFile::TIniFile(std::string FileName, size_t MaxSize) : FFileName(std::move(FileName))
{
  std::string Text, Why;
  const TReadResult Result = ReadSmallFile(FFileName, MaxSize, Text, &Why);
  // Only a file that is not there reads as complete; anything else must not
  // let a later write replace what could not be seen.
  FReadComplete = Result != TReadResult::Refused;
  if (Result == TReadResult::Refused)
    qWarning("%s", Why.c_str());
  // A final line break adds no empty line: "a\nb\n" gives two lines. UpdateFile ends each line
  // with a break, so reading and writing again does not lengthen the file.
  for (size_t From = 0; From < Text.size();) {
    size_t End = Text.find('\n', From);
    if (End == std::string::npos)
      End = Text.size();
    std::string Line = Text.substr(From, End - From);
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    FLines.push_back(std::move(Line));
    From = End + 1;
  }
  // A byte order mark left in place would hide a section header on the first line. It is not
  // written back.
  if (!FLines.empty() && FLines[0].rfind("\xEF\xBB\xBF", 0) == 0)
    FLines[0].erase(0, 3);
}

int TIniFile::FindSection(const std::string& Section) const
{
  std::string_view Name;
  for (size_t I = 0; I < FLines.size(); ++I)
    if (SectionOf(FLines[I], Name) && SameName(Name, Section))
      return int(I);
  return -1;
}

int TIniFile::FindKey(const std::string& Section, const std::string& Ident) const
{
  // A section may appear more than once; its entries are all of them.
  bool Inside = false;
  std::string_view Name, Key, Value;
  for (size_t I = 0; I < FLines.size(); ++I) {
    // Each header switches Inside on or off, so entries before the first header belong to no
    // section and are not found.
    if (SectionOf(FLines[I], Name))
      Inside = SameName(Name, Section);
    else if (Inside && EntryOf(FLines[I], Key, Value) && SameName(Key, Ident))
      return int(I);
  }
  return -1;
}

bool TIniFile::SectionExists(const std::string& Section) const
{
  return FindSection(Section) >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const
{
  return FindKey(Section, Ident) >= 0;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const
{
  const int I = FindKey(Section, Ident);
  std::string_view Key, Value;
  // A key that is present with an empty value returns the empty text, not Default.
  return I >= 0 && EntryOf(FLines[size_t(I)], Key, Value) ? std::string(Value) : Default;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const
{
  const std::string Text = ReadString(Section, Ident, "");
  int Value = 0;
  const char* Last = Text.data() + Text.size();
  const auto [Ptr, Ec] = std::from_chars(Text.data(), Last, Value);
  // The whole text must be used up: "-5" is read, while "12px", "+5" and a number too large for
  // int give Default.
  return Ec == std::errc() && Ptr == Last && !Text.empty() ? Value : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const
{
  // Numbers alone count: 2 is true, but a word such as "yes" is no integer and gives Default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(const std::string& Section,
                                                                               size_t MaxCount) const
{
  std::vector<std::pair<std::string, std::string>> Result;
  std::unordered_set<std::string> Seen;
  bool Inside = false;
  std::string_view Name, Key, Value;
  for (const auto& Line : FLines) {
    // Tested before the line is looked at, so a MaxCount of 0 returns nothing.
    if (Result.size() >= MaxCount)
      break;
    if (SectionOf(Line, Name)) {
      Inside = SameName(Name, Section);
      continue;
    }
    if (!Inside || !EntryOf(Line, Key, Value))
      continue;
    // Linear in the section's length, however many keys it holds.
    std::string Folded(Key);
    for (char& C : Folded)
      C = AsciiLower(C);
    // The insertion fails for a key already seen in any letter case, which leaves the first
    // spelling and value in the result.
    if (Seen.insert(std::move(Folded)).second)
      Result.emplace_back(Key, Value);
  }
  return Result;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value)
{
  // Trim returns a view into the temporary made by OneLine, so the copy into a string has to
  // happen in this same statement.
  const std::string Sec(Trim(OneLine(Section)));
  // Looked up as it is stored, so that a second write finds the first.
  const std::string StoredKey(Trim(OneLine(Ident)));
  const std::string Line = StoredKey + "=" + OneLine(Value);
  if (const int I = FindKey(Sec, StoredKey); I >= 0) {
    // Keep the key as the file spells it.
    std::string_view Key, Old;
    EntryOf(FLines[size_t(I)], Key, Old);
    // Key is a view into the line being replaced; the new text is complete before the assignment
    // overwrites it.
    FLines[size_t(I)] = std::string(Key) + "=" + OneLine(Value);
    return;
  }
  const int S = FindSection(Sec);
  if (S < 0) {
    if (!FLines.empty() && !Trim(FLines.back()).empty())
      FLines.emplace_back();
    FLines.push_back("[" + Sec + "]");
    FLines.push_back(Line);
    return;
  }
  // After the section's last non-blank line.
  size_t At = size_t(S) + 1;
  std::string_view Name;
  // Blank lines before the next header stay below the new entry. With the header at 0, entries at
  // 1 and 2, a blank at 3 and the next header at 4, At ends as 3.
  for (size_t I = At; I < FLines.size() && !SectionOf(FLines[I], Name); ++I)
    if (!Trim(FLines[I]).empty())
      At = I + 1;
  FLines.insert(FLines.begin() + std::ptrdiff_t(At), Line);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value)
{
  WriteString(Section, Ident, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value)
{
  WriteString(Section, Ident, Value ? "1" : "0");
}

bool TIniFile::UpdateFile(std::string* Error) const
{
  auto Fail = [&](const std::string& Why) {
    if (Error)
      *Error = "Cannot write " + FFileName + ": " + Why;
    return false;
  };
  if (!FReadComplete)
    return Fail("it could not be read completely and is left as it is");
  const std::optional<std::string> Target = LinkTarget(FFileName);
  if (!Target)
    return Fail(std::strerror(ELOOP));
  const std::string& Name = *Target;
  // Applies to a new file; an existing one passes on its own permission bits.
  mode_t Mode = 0644;
  struct stat St;
  if (::stat(Name.c_str(), &St) == 0) {
    // A rename needs write permission on the folder, not on the file, so without this test a
    // read-only file would be replaced.
    if (::access(Name.c_str(), W_OK) != 0)
      return Fail(std::strerror(errno));
    Mode = St.st_mode & 07777;
  }
  // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
  // fills in the X characters in place.
  std::string Temp = Name + ".XXXXXX";
  const int Fd = ::mkstemp(Temp.data());
  if (Fd < 0)
    return Fail(std::strerror(errno));
  std::string Text;
  for (const auto& Line : FLines)
    Text += Line + "\n";
  // mkstemp creates the file for its owner alone, so the mode has to be set explicitly.
  bool Ok = ::fchmod(Fd, Mode) == 0;
  // A write may take only part of the text, and the loop goes on from Done. A result of 0 counts
  // as failure, so the loop cannot spin.
  for (size_t Done = 0; Ok && Done < Text.size();) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    Ok = N > 0;
    Done += N > 0 ? size_t(N) : 0;
  }
  // The contents are forced to disk before the rename, lest a crash leave the name on an
  // incomplete file.
  Ok = Ok && ::fsync(Fd) == 0;
  // Saved now because close may change errno.
  const int Err = errno;
  // close stands first so that it also runs after an earlier failure.
  Ok = ::close(Fd) == 0 && Ok;
  if (Ok && ::rename(Temp.c_str(), Name.c_str()) == 0)
    return true;
  // Ok is still true here only when the rename failed. The text is taken before unlink can change
  // errno.
  const std::string Why = std::strerror(Ok ? errno : Err);
  ::unlink(Temp.c_str());
  return Fail(Why);
}

// The INI reader and writer of the settings and language files on any file:
// reading stays within the text, and a value written twice (whatever its key
// and value hold) reads back as the second one after the file is written.
#include "FuzzSupport.h"
#include "IniFile.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What)
{
  std::fprintf(stderr, "ini fuzz: %s\n", What);
  std::abort();
}

std::string Trim(const std::string& Text)
{
  const size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos)
    return "";
  return Text.substr(First, Text.find_last_not_of(" \t\r\n") - First + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  FuzzEnterScratchFolder();
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  FuzzWriteFile("Options.ini", Data, Size);
  TIniFile Ini("Options.ini");
  if (!Ini.ReadComplete())
    Fail("a readable file read incompletely");
  // Entries are single lines: no value read from the file holds a line
  // break, so this default stands out from every value.
  const std::string NotFound = "\nnot found\n";
  for (const char* Section : {"NORMAL", "Messages", "FrmClipdeck", ""}) {
    for (const auto& [Key, Value] : Ini.ReadSectionValues(Section))
      if (Ini.ReadString(Section, Key, NotFound) == NotFound)
        Fail("a listed key cannot be read");
    (void)Ini.ReadInteger(Section, "LogType", 16);
  }

  // The input's first line as a key, its second as a value.
  const size_t Break = Text.find('\n');
  const std::string Key = Text.substr(0, Break == std::string::npos ? Text.size() : Break);
  std::string Stored = Key;
  for (char& C : Stored)
    if (C == '\r' || C == '\n')
      C = ' ';
  Stored = Trim(Stored);
  const std::string Value = Break == std::string::npos ? "" : Text.substr(Break + 1);
  Ini.WriteString("NORMAL", Key, Value);
  Ini.WriteString("NORMAL", Key, "second");
  std::string Error;
  if (!Ini.UpdateFile(&Error))
    Fail(Error.c_str());
  const TIniFile Back("Options.ini");
  // Keys that no entry line can hold: none, a comment, a section, an "=",
  // a NUL.
  const bool Keyable = !Stored.empty() && Stored[0] != ';' && Stored[0] != '[' &&
                       Stored.find_first_of(std::string("=\0", 2)) == std::string::npos;
  if (Keyable && Back.ReadString("NORMAL", Stored, "") != "second")
    Fail("the second write of a key is lost");
  return 0;
}

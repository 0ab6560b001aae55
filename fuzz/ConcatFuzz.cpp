// Concat lists on any text: a malformed list names no file, and any path a
// list line can carry reads back as itself.
#include "CutJobs.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What)
{
  std::fprintf(stderr, "concat fuzz: %s\n", What);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  bool Malformed = false;
  const std::vector<std::string> Paths = ReadConcatListPaths(Text, &Malformed);
  if (Malformed && !Paths.empty())
    Fail("a malformed list names files");
  for (const std::string& Path : Paths) {
    const std::string Line = ConcatFileLine(Path);
    if (Line.empty() != HasLineBreak(Path))
      Fail("a list line for a path with a line break, or none for one without");
    if (!Line.empty() && ReadConcatListPaths(ConcatListText({Line})) != std::vector<std::string>{Path})
      Fail("a path read from a list does not read back");
  }
  // The text itself as a path.
  const std::string Line = ConcatFileLine(Text);
  if (!Line.empty() && Text.find('\0') == std::string::npos) {
    bool Bad = true;
    if (ReadConcatListPaths(ConcatListText({Line}), &Bad) != std::vector<std::string>{Text} || Bad)
      Fail("a path does not read back from its list line");
  }
  return 0;
}

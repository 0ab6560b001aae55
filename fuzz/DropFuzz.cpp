// A drop's address list (text/uri-list) on any text: every file it names is
// a whole absolute path, and the count and the N-th name agree with the
// list.
#include "UnitDrag.h"

#include <QMimeData>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What)
{
  std::fprintf(stderr, "drop fuzz: %s\n", What);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  QMimeData Drop;
  Drop.setData("text/uri-list", QByteArray(reinterpret_cast<const char*>(Data), qsizetype(Size)));
  const std::vector<std::string> Names = DropFileNames(&Drop);
  if (DropFileCount(&Drop) != int(Names.size()))
    Fail("the count differs from the names");
  for (size_t I = 0; I < Names.size(); ++I) {
    if (Names[I].empty() || Names[I][0] != '/')
      Fail("a name that is not absolute");
    if (Names[I].find('\0') != std::string::npos)
      Fail("a name holding a NUL");
    if (DropFileName(&Drop, int(I) + 1) != Names[I])
      Fail("the N-th name differs from the list");
  }
  return 0;
}

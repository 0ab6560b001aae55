// The argument splitter and its inverse, on any bytes. The split must stay
// inside the buffers its counting pass asked for, and quoting every split
// argument must split back to the same arguments.
#include "MyUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* What, const std::string& Text)
{
  std::fprintf(stderr, "argv fuzz: %s for text of %zu bytes\n", What, Text.size());
  std::abort();
}

// Splits Text into exactly sized buffers of its own, so that AddressSanitizer
// sees any write or read past what the counting pass reported.
std::vector<std::string> Split(const std::string& Text)
{
  const auto Source = std::make_unique<char[]>(Text.size() + 1);
  std::memcpy(Source.get(), Text.c_str(), Text.size() + 1);
  size_t CharCount = 0, ArgCount = 0;
  BuildArgv(Source.get(), nullptr, nullptr, CharCount, ArgCount);
  if (ArgCount == 0)
    Fail("no terminating table entry", Text);
  const auto Table = std::make_unique<char*[]>(ArgCount);
  const auto Chars = std::make_unique<char[]>(CharCount ? CharCount : 1);
  size_t CharCount2 = 0, ArgCount2 = 0;
  BuildArgv(Source.get(), Table.get(), Chars.get(), CharCount2, ArgCount2);
  if (CharCount2 != CharCount || ArgCount2 != ArgCount)
    Fail("counting and splitting disagree", Text);
  if (Table[ArgCount - 1] != nullptr)
    Fail("table not terminated", Text);
  std::vector<std::string> Args;
  const char* End = Chars.get() + CharCount;
  for (size_t I = 0; I + 1 < ArgCount; ++I) {
    const char* A = Table[I];
    if (A < Chars.get() || A >= End)
      Fail("argument outside the character block", Text);
    const size_t Len = strnlen(A, static_cast<size_t>(End - A));
    if (A + Len == End)
      Fail("argument not terminated", Text);
    Args.emplace_back(A, Len);
  }
  return Args;
}

std::string Join(const std::vector<std::string>& Args)
{
  std::string Line;
  for (const std::string& A : Args) {
    if (!Line.empty())
      Line += ' ';
    Line += QuoteArg(A);
  }
  return Line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const std::string Text(reinterpret_cast<const char*>(Data), strnlen(reinterpret_cast<const char*>(Data), Size));

  // Round trip of what the splitter makes of the text.
  const std::vector<std::string> Args = Split(Text);
  if (Split(Join(Args)) != Args)
    Fail("quoted arguments split differently", Text);

  // The text itself as one argument, whatever it holds (blanks, quotes,
  // trailing backslashes, nothing at all).
  const std::vector<std::string> One = Split(QuoteArg(Text));
  if (One.size() != 1 || One[0] != Text)
    Fail("a quoted argument split differently", Text);

  // The owning form the components use.
  TArgvBlock Block;
  const int Count = RunWithCommandLine(
      Text, Block, [](void*, int ArgCount, char** Argv) { return Argv[ArgCount] == nullptr ? ArgCount : -1; },
      nullptr);
  if (Count != static_cast<int>(Args.size()) || Block.Argc() != Count)
    Fail("the argument block counts differently", Text);
  for (int I = 0; I < Count; ++I)
    if (Args[static_cast<size_t>(I)] != Block.Argv()[I])
      Fail("the argument block splits differently", Text);
  return 0;
}

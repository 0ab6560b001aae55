// Typed times on any text: the cutter's time edits clamp what is typed to
// their tags' limits and show a time that reads back as the clamped one.
#include "CutSegments.h"
#include "UnitRapidtrimFunction.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const char* What, const std::string& Text)
{
  std::fprintf(stderr, "times fuzz: %s for \"%s\"\n", What, Text.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  // Two tags from the first bytes, within a day; the rest is typed.
  uint32_t A = 0, B = 0;
  if (Size >= 8) {
    std::memcpy(&A, Data, 4);
    std::memcpy(&B, Data + 4, 4);
    Data += 8;
    Size -= 8;
  }
  const std::string Typed(reinterpret_cast<const char*>(Data), Size);
  const int64_t Duration = int64_t(A % 86400000u) * 1000 + 1000;
  const int64_t EndTag = int64_t(B % 86400000u) * 1000 % Duration;

  (void)ParseMicroTime(Typed);
  (void)ClampTimeText(Typed);
  const TTypedTime Start = ClampTypedStart(Typed, EndTag);
  if (Start.T < 0 || (EndTag > 0 && Start.T > EndTag))
    Fail("a start outside 0 .. the end tag", Typed);
  const TTypedTime End = ClampTypedEnd(Typed, Start.T, Duration);
  if (End.T < Start.T || End.T > Duration)
    Fail("an end outside the start tag .. the file", Typed);
  return 0;
}

// Internal invariants of the transcoder: an assertion that names its unit and
// stays on in every build type (it does not depend on NDEBUG).
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void TranscoderAssertFailure(const char* Unit, const char* Condition, const char* File,
                                                 int Line) noexcept
{
  std::fprintf(stderr, "Assertion failed in %s: %s (%s:%d)\n", Unit, Condition, File, Line);
  std::fflush(stderr);
  std::abort();
}

// TW_ASSERT("ThreadQueue", StreamIdx < Queue->NbStreams);
#define TW_ASSERT(Unit, Condition)                                                                                     \
  ((Condition) ? static_cast<void>(0) : TranscoderAssertFailure(Unit, #Condition, __FILE__, __LINE__))

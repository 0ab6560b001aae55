// Internal invariants of the transcoder: an assertion that names its unit and
// stays on in every build type (it does not depend on NDEBUG).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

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

// A record FFmpeg logs against keeps its class pointer `Class` at its very
// start: it is standard-layout. Clang applies the rule to the letter and
// counts a std::unique_ptr with an empty deleter from GCC's library as
// breaking it (pointer and deleter sit in two bases of its tuple) although
// the layout is the same; there the check is what the logging relies on: no
// virtual functions, and `Class` at offset 0.
#if defined(__clang__)
#define TW_LOG_RECORD_LAYOUT(T)                                                                                        \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Winvalid-offsetof\"")                       \
      static_assert(!std::is_polymorphic_v<T> && offsetof(T, Class) == 0);                                             \
  _Pragma("clang diagnostic pop")
// offsetof of a member of such a record.
#define TW_RECORD_OFFSETOF(T, M)                                                                                       \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Winvalid-offsetof\"") offsetof(T, M)          \
      _Pragma("clang diagnostic pop")
#else
#define TW_LOG_RECORD_LAYOUT(T) static_assert(std::is_standard_layout_v<T>)
#define TW_RECORD_OFFSETOF(T, M) offsetof(T, M)
#endif

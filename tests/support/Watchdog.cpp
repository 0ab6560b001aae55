/*
 * A helper thread waits for the destructor's done flag and ends the process if the limit passes
 * first.
 */
#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#define TRIMWELD_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRIMWELD_SLOW_BUILD 1
#endif
#endif

std::chrono::milliseconds HangLimit(std::chrono::milliseconds Limit)
{
#ifdef TRIMWELD_SLOW_BUILD
  // A 10 s limit becomes 40 s here.
  return Limit * 4;
#else
  return Limit;
#endif
}

TWatchdog::TWatchdog(std::chrono::milliseconds ALimit, std::string What)
{
  const std::chrono::milliseconds Limit = HangLimit(ALimit);
  FThread = std::thread([this, Limit, What = std::move(What)] {
    std::unique_lock L(FLock);
    // The predicate catches a flag set before the wait begins and ignores spurious wakeups.
    if (!FCond.wait_for(L, Limit, [this] { return FDone; })) {
      std::fprintf(stderr, "watchdog: '%s' still running after %lld ms\n", What.c_str(),
                   static_cast<long long>(Limit.count()));
      std::fflush(stderr);
      // _Exit runs no destructors or atexit handlers, which could block on the hung code.
      std::_Exit(3);
    }
  });
}

TWatchdog::~TWatchdog()
{
  {
    std::lock_guard L(FLock);
    FDone = true;
  }
  FCond.notify_all();
  FThread.join();
}

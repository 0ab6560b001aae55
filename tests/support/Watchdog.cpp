#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

TWatchdog::TWatchdog(std::chrono::milliseconds Limit, std::string What)
{
  FThread = std::thread([this, Limit, What = std::move(What)] {
    std::unique_lock L(FLock);
    if (!FCond.wait_for(L, Limit, [this] { return FDone; })) {
      std::fprintf(stderr, "watchdog: '%s' still running after %lld ms\n", What.c_str(),
                   static_cast<long long>(Limit.count()));
      std::fflush(stderr);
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

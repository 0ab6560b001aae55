#include "FFLog.h"

#include <atomic>
#include <stdexcept>

namespace {
std::atomic<int> LoggerCount{0};
}

TFFLogger::TFFLogger(TComponent* AOwner) : TFFBaseComponent(AOwner)
{
  int Expected = 0;
  if (!LoggerCount.compare_exchange_strong(Expected, 1))
    throw std::runtime_error("Allow creating only one instance of TFFLogger.");
}

TFFLogger::~TFFLogger()
{
  // The hub must never call a handler whose owner is gone.
  LogWorker().ClearOnLogOf(this);
  LoggerCount = 0;
}

/*
 * Stores each delivered log line in a list under FLock and wakes the waiting readers, while the
 * capture scope points the log hub at that list and detaches it at the end, so the collector must
 * outlive the capture.
 */
#include "LogCollector.h"

TLogEvent TLogCollector::Handler()
{
  return [this](TObject* Sender, uint32_t ThreadID, TLogLevel Level, const std::string& Msg) {
    std::lock_guard L(FLock);
    // ThreadID comes with the event, CurrentThreadID() is taken inside the callback, so a test can
    // tell the two threads apart.
    FLines.push_back({Sender, ThreadID, Level, Msg, CurrentThreadID()});
    FCond.notify_all();
  };
}

std::vector<TCollectedLine> TLogCollector::WaitFor(size_t Count, std::chrono::milliseconds Limit)
{
  std::unique_lock L(FLock);
  FCond.wait_for(L, Limit, [&] { return FLines.size() >= Count; });
  return FLines;
}

std::vector<std::string> TLogCollector::Texts()
{
  std::lock_guard L(FLock);
  std::vector<std::string> R;
  for (auto& Line : FLines)
    R.push_back(Line.Msg);
  return R;
}

bool TLogCollector::Contains(const std::string& Part)
{
  std::lock_guard L(FLock);
  return HasLocked(Part);
}

bool TLogCollector::WaitForText(const std::string& Part, std::chrono::milliseconds Limit)
{
  std::unique_lock L(FLock);
  return FCond.wait_for(L, Limit, [&] { return HasLocked(Part); });
}

bool TLogCollector::HasLocked(const std::string& Part) const
{
  for (auto& Line : FLines)
    if (Line.Msg.find(Part) != std::string::npos)
      return true;
  return false;
}

TLogCapture::TLogCapture(TLogCollector& Collector, TLogLevel Level)
{
  auto& Hub = LogWorker();
  Hub.SetActive(true);
  Hub.SetLogLevel(Level);
  Hub.SetLogWithTime(false);
  Hub.SetLogWithThreadID(false);
  Hub.SetSynchronous(true);
  Hub.SetTriggerEventInMainThread(false);
  Hub.SetOnLog(Collector.Handler());
}

TLogCapture::~TLogCapture()
{
  auto& Hub = LogWorker();
  // Flushed while the handler is still set; after SetOnLog(nullptr) the line would no longer reach
  // the collector.
  Hub.FlushRepeated();
  Hub.SetOnLog(nullptr);
}

// Collects what the log hub delivers to OnLog, from any thread.
#pragma once

#include "FFLogWorker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct TCollectedLine {
  TObject* Sender;
  uint32_t ThreadID;
  TLogLevel Level;
  std::string Msg;
  uint32_t DeliveredOn;
};

class TLogCollector {
public:
  TLogEvent Handler();
  // Waits until Count lines arrived or Limit passed; returns all lines.
  std::vector<TCollectedLine> WaitFor(size_t Count, std::chrono::milliseconds Limit = std::chrono::seconds(60));
  std::vector<std::string> Texts();
  // True when some line contains Part.
  bool Contains(const std::string& Part);
  // Waits until some line contains Part (lines logged asynchronously arrive
  // through the log thread); false when Limit passed first.
  bool WaitForText(const std::string& Part, std::chrono::milliseconds Limit = std::chrono::seconds(60));

private:
  bool HasLocked(const std::string& Part) const;
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<TCollectedLine> FLines;
};

// Routes the hub to Collector, synchronously and without time or thread
// columns, for the life of the scope.
class TLogCapture {
public:
  explicit TLogCapture(TLogCollector& Collector, TLogLevel Level = llInfo);
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
};

// The logger component: the design-time face of the log hub. Every property
// reads or writes the hub's process-wide setting, so a logger created later
// starts from what the previous one left.
#pragma once

#include "FFBaseComponent.h"
#include "FFLogWorker.h"

class TFFLogger : public TFFBaseComponent {
public:
  // Only one logger may exist at a time: a second one throws
  // "Allow creating only one instance of TFFLogger.".
  explicit TFFLogger(TComponent* AOwner = nullptr);
  ~TFFLogger() override;
  std::string ClassName() const override { return "TFFLogger"; }

  bool Active() const { return LogWorker().Active(); }
  void SetActive(bool Value) { LogWorker().SetActive(Value); }
  std::string LogFile() const { return LogWorker().LogFile(); }
  void SetLogFile(const std::string& Value) { LogWorker().SetLogFile(Value); }
  TLogLevel LogLevel() const { return LogWorker().LogLevel(); }
  void SetLogLevel(TLogLevel Value) { LogWorker().SetLogLevel(Value); }
  bool LogToFile() const { return LogWorker().LogToFile(); }
  void SetLogToFile(bool Value) { LogWorker().SetLogToFile(Value); }
  bool LogWithLevel() const { return LogWorker().LogWithLevel(); }
  void SetLogWithLevel(bool Value) { LogWorker().SetLogWithLevel(Value); }
  bool LogWithThreadID() const { return LogWorker().LogWithThreadID(); }
  void SetLogWithThreadID(bool Value) { LogWorker().SetLogWithThreadID(Value); }
  bool LogWithTime() const { return LogWorker().LogWithTime(); }
  void SetLogWithTime(bool Value) { LogWorker().SetLogWithTime(Value); }
  bool Synchronous() const { return LogWorker().Synchronous(); }
  void SetSynchronous(bool Value) { LogWorker().SetSynchronous(Value); }
  bool TriggerEventInMainThread() const { return LogWorker().TriggerEventInMainThread(); }
  void SetTriggerEventInMainThread(bool Value) { LogWorker().SetTriggerEventInMainThread(Value); }
  TLogEvent OnLog() const { return LogWorker().OnLog(); }
  void SetOnLog(TLogEvent Value) { LogWorker().SetOnLog(std::move(Value), this); }
};

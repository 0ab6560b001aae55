// The process-wide log hub. Library messages (through the callback installed
// into libavutil) and engine messages (Log, LogFmt) are filtered by one
// level, joined per thread, folded when repeated, composed into lines and
// delivered on the log thread (or at once in the caller's thread) to a log
// file and to OnLog.
#pragma once

#include "Classes.h"
#include "MyUtils.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

int LogLevelToAVLevel(TLogLevel Level);
TLogLevel AVLevelToLogLevel(int AVLevel);
const char* LogLevelName(TLogLevel Level);

using TLogEvent = std::function<void(TObject* Sender, uint32_t AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg)>;

// One message, a fixed-size value; texts of 2048 bytes and more live in
// LongText.
struct TLogRecord {
  static constexpr size_t TextSize = 2048;
  static constexpr size_t PrefixSize = 256;

  std::chrono::system_clock::time_point Time{};
  int Kind = 0; // 0: from the library callback, 1: from the engine
  const void* Sender = nullptr;
  uint32_t ThreadID = 0;
  TLogLevel Level = llQuiet;
  int RepeatCount = 0;
  std::unique_ptr<char[]> LongText;
  int LongTextSize = 0;
  bool Raw = false;
  char Text[TextSize] = {};
  char Prefix[PrefixSize] = {};

  const char* TextPtr() const { return LongText ? LongText.get() : Text; }
  char* TextPtr() { return LongText ? LongText.get() : Text; }
  size_t Capacity() const { return LongText ? static_cast<size_t>(LongTextSize) : TextSize; }
  void SetText(const char* Value, size_t Length);
  TLogRecord Clone() const;
  void Clear();
};

// A ring of records; Push drops the oldest when full.
class TLogQueue {
public:
  static constexpr size_t Slots = 1024;
  TLogQueue();
  void Push(TLogRecord&& Record);
  bool Pop(TLogRecord& Record);
  // Removes and returns the oldest record of the thread.
  bool TakeByThread(uint32_t ThreadID, TLogRecord& Record);
  TEventX& Event() { return FEvent; }

private:
  TMutex FLock;
  TEventX FEvent;
  std::vector<TLogRecord> FRing;
  size_t FHead = 0, FTail = 0;
};

class TFFLogWorker : public TObject {
public:
  TFFLogWorker();
  ~TFFLogWorker() override;
  std::string ClassName() const override { return "TFFLogWorker"; }

  // The one hub; created on first use, destroyed at process end.
  static TFFLogWorker& Instance();
  // Null before it exists and once it is being destroyed.
  static TFFLogWorker* InstanceIfExists();

  void Log(TObject* Sender, TLogLevel Level, const std::string& Msg);
  void LogFmt(TObject* Sender, TLogLevel Level, const char* Fmt, ...) __attribute__((format(printf, 4, 5)));
  void LogFmtV(TObject* Sender, TLogLevel Level, const char* Fmt, va_list Args);
  // Unfiltered by level, without time, thread, prefix or level.
  void LogRaw(const std::string& Text);
  // Delivers a held repeated line now.
  void FlushRepeated();

  bool Muted() const { return FMuted; }

  bool Active() const { return FActive; }
  void SetActive(bool Value);
  std::string LogFile() const;
  void SetLogFile(const std::string& Value);
  bool LogToFile() const { return FLogToFile; }
  void SetLogToFile(bool Value);
  TLogLevel LogLevel() const { return AVLevelToLogLevel(FLevel); }
  void SetLogLevel(TLogLevel Value);
  int Level() const { return FLevel; }
  int LogFlags() const { return FLogFlags; }
  void SetLogFlags(int Value);
  bool LogWithLevel() const { return (FLogFlags & AV_LOG_PRINT_LEVEL) != 0; }
  void SetLogWithLevel(bool Value);
  bool LogWithTime() const { return FLogWithTime; }
  void SetLogWithTime(bool Value) { FLogWithTime = Value; }
  bool LogWithThreadID() const { return FLogWithThreadID; }
  void SetLogWithThreadID(bool Value) { FLogWithThreadID = Value; }
  bool Synchronous() const { return FSynchronous; }
  void SetSynchronous(bool Value) { FSynchronous = Value; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  TLogEvent OnLog() const;
  // Owner identifies who handed the handler over (std::function cannot be
  // compared), so that an owner can take back only its own handler. Both
  // return once the handler they took back runs on no other thread (its
  // owner may go then); on the main thread they pump meanwhile, since that
  // call may be waiting for the main thread.
  void SetOnLog(TLogEvent Value, const void* Owner = nullptr);
  void ClearOnLogOf(const void* Owner);

  // Installs LibraryLogCallback into libavutil and passes the flags and level
  // on. The loader calls it whenever libavutil has been bound.
  void InstallLibraryLogCallback();
  static void LibraryLogCallback(void* Context, int Level, const char* Format, va_list Args);

  // The composed line of a record, as the file and OnLog receive it.
  std::string ComposeLine(const TLogRecord& Record) const;

private:
  void UpdateMuted();
  void Dispatch(TLogRecord&& Record);
  void ComposeAndDeliver(const TLogRecord& Record);
  void WriteToFile(const std::string& Line);
  void CloseLogFile();
  void EnsureLogThread();
  void LogThreadBody();
  void HandleLibraryMessage(void* Context, int Level, const char* Format, va_list Args);
  void StartLibraryRecord(TLogRecord& Record, void* Context, uint32_t ThreadID, int Level);

  std::atomic<bool> FActive{true};
  std::atomic<bool> FLogToFile{false};
  std::atomic<bool> FLogWithTime{true};
  std::atomic<bool> FLogWithThreadID{true};
  std::atomic<bool> FSynchronous{false};
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<int> FLogFlags{AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL};
  std::atomic<int> FLevel{AV_LOG_INFO};
  std::atomic<bool> FMuted{true};

  mutable std::mutex FSettingsLock; // LogFile and setter sequences
  std::string FLogFile;

  // The handler with the number of its calls in progress. The lock is held
  // only to read or swap the entry and to count, never while a handler runs:
  // a handler may wait for the main thread while that thread replaces it.
  struct THandlerEntry {
    TLogEvent Event;
    const void* Owner = nullptr;
    int Calls = 0; // guarded by FHandlerLock
  };
  void CallHandler(TObject* Sender, uint32_t ThreadID, TLogLevel Level, const std::string& Line);
  void WaitForCallsOf(const THandlerEntry* Old);
  mutable std::mutex FHandlerLock;
  std::shared_ptr<THandlerEntry> FHandler;
  std::atomic<bool> FHasOnLog{false};

  std::mutex FCallbackLock; // the pending queue and the held record
  TLogQueue FPending;
  TLogRecord FHeld;

  TLogQueue FDelivery;

  std::mutex FFileLock;
  std::FILE* FFile = nullptr;

  std::mutex FThreadLock;
  std::thread FLogThread;
  std::atomic<bool> FTerminated{false};
};

inline TFFLogWorker& LogWorker() { return TFFLogWorker::Instance(); }

// The libraries' logger has no getter for its callback, so the engine keeps
// track of what it installed: Set returns the callback installed before (null:
// the library's default), so that a temporary replacement can restore it.
using TLibraryLogCallback = void (*)(void* Context, int Level, const char* Format, va_list Args);
TLibraryLogCallback SetLibraryLogCallback(TLibraryLogCallback Callback);

// Engine texts handed to the library's logger: always as the argument of
// "%s", so that they go through the callback with the context's prefix. The
// Async variants force queued delivery for the call; worker threads use them.
void AVLogText(void* Context, int Level, const std::string& Text);
void AVLogFmt(void* Context, int Level, const char* Fmt, ...) __attribute__((format(printf, 3, 4)));
void AVLogTextAsync(void* Context, int Level, const std::string& Text);
void AVLogFmtAsync(void* Context, int Level, const char* Fmt, ...) __attribute__((format(printf, 3, 4)));

// Head of every engine record that the library's logger sees: its class
// first, its owner second.
struct TEngineLogContext {
  const AVClass* Class;
  TObject* Owner;
};
static_assert(std::is_standard_layout_v<TEngineLogContext>);

// Item name "Class.Name" for a component owner, the class name for another
// owner, "NULL" without one.
const AVClass* GetEngineLogClass();

// Scoped per-thread override of Synchronous (the Async variants use it).
class TLogSyncOverride {
public:
  explicit TLogSyncOverride(bool Synchronous);
  ~TLogSyncOverride();
  TLogSyncOverride(const TLogSyncOverride&) = delete;
  TLogSyncOverride& operator=(const TLogSyncOverride&) = delete;

private:
  int FSaved;
};

/*
 * Collects messages from the engine and from FFmpeg's av_log and delivers them to a file, a
 * handler or both. Engine text becomes a finished record in Log. Library text may come in
 * fragments, which HandleLibraryMessage joins per thread through FPending until a line feed
 * completes them, while FHeld counts repeats. Dispatch then composes and delivers on the calling
 * thread, or queues the record in FDelivery for the log thread. Separate locks guard the handler,
 * the file, the settings, the thread start and the line assembly, and the handler is called with
 * none of them held by the delivering code.
 */
#include "FFLogWorker.h"

#include "FFApi.h"
#include "FFUTF8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <stdexcept>
#include <utility>

namespace {

// Heap room for a growing library message goes 4096, 6144, 8192, 10240 and stops there.
constexpr size_t LongTextStart = 4096;
constexpr size_t LongTextLimit = 10240;
constexpr size_t LongTextStep = 2048;

// The hub as the static library callback finds it; null before construction and once destruction
// has begun.
std::atomic<TFFLogWorker*> GHub{nullptr};

std::atomic<TLibraryLogCallback> GLibraryCallback{nullptr};

// -1: follow the Synchronous setting; 0 or 1: this thread's override.
thread_local int TSyncOverride = -1;

// The handler entries this thread is calling, innermost last.
thread_local std::vector<const void*> TCallsOnThisThread;

const char* const LevelNames[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"};

const char* EngineItemName(void* Context)
{
  // Keeps the returned pointer valid after the return, until this thread asks for the next name.
  // Callers must use or copy the text before that.
  thread_local std::string Name;
  auto* Ctx = static_cast<TEngineLogContext*>(Context);
  TObject* Owner = Ctx ? Ctx->Owner : nullptr;
  if (!Owner)
    return "NULL";
  Name = Owner->ClassName();
  if (auto* Component = dynamic_cast<TComponent*>(Owner))
    Name += "." + Component->Name();
  return Name.c_str();
}

// Marks contexts that belong to the engine: StartLibraryRecord compares against this address and
// leaves the pointer value out of their prefix. The zeroed parent offset means such a context has
// no parent.
const AVClass EngineLogClass = [] {
  AVClass C{};
  C.class_name = "TrimweldEngine";
  C.item_name = EngineItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

// Prefers the class's own naming function, then the library's default if bound, then the plain
// class name.
const char* ItemNameOf(void* Context, const AVClass* Class)
{
  if (Class->item_name)
    return Class->item_name(Context);
  if (ff::av_default_item_name)
    return ff::av_default_item_name(Context);
  return Class->class_name ? Class->class_name : "NULL";
}

// Appends to Prefix what fits in the room that is left.
void AppendPrefix(char* Prefix, const char* Fmt, const char* Name, const void* Address)
{
  // A prefix can be built in two steps, parent first and then the context itself, so writing
  // starts at the current end. snprintf cuts what does not fit and still terminates it.
  const size_t Used = std::strlen(Prefix);
  if (Used + 1 >= TLogRecord::PrefixSize)
    return;
  // Fmt must contain %p exactly when Address is given.
  if (Address)
    std::snprintf(Prefix + Used, TLogRecord::PrefixSize - Used, Fmt, Name, Address);
  else
    std::snprintf(Prefix + Used, TLogRecord::PrefixSize - Used, Fmt, Name);
}

// Characters below 8 and from 14 to 31 would garble a log line.
void SanitizeControls(char* Text)
{
  // Read as unsigned, because UTF-8 bytes from 128 up would be negative as plain char and be
  // replaced. Tab, line feed and carriage return lie between 8 and 13 and survive.
  for (auto* P = reinterpret_cast<unsigned char*>(Text); *P; ++P)
    if (*P < 8 || (*P >= 14 && *P < 32))
      *P = '?';
}

bool EffectiveSynchronous(bool Setting)
{
  return TSyncOverride >= 0 ? TSyncOverride != 0 : Setting;
}

void AppendNormalisedBreaks(std::string& Line, const char* Text)
{
  // Turns CR, LF and CR LF alike into CR LF. A pair is consumed as one break, so "a\r\nb\nc" gains
  // no empty line.
  for (const char* P = Text; *P; ++P) {
    if (*P == '\r') {
      Line += "\r\n";
      if (P[1] == '\n')
        ++P;
    } else if (*P == '\n') {
      Line += "\r\n";
    } else {
      Line += *P;
    }
  }
}

} // namespace

// FFmpeg levels step by 8 from -8 for quiet, so level 3, "Error", becomes 16.
int LogLevelToAVLevel(TLogLevel Level) { return (static_cast<int>(Level) - 1) * 8; }

TLogLevel AVLevelToLogLevel(int AVLevel)
{
  // Levels between two steps round down for positive values: 20 / 8 + 1 is 3, "Error". Results
  // outside the enum are clamped to its ends.
  const int L = AVLevel / 8 + 1;
  if (L <= llQuiet)
    return llQuiet;
  if (L >= llTrace)
    return llTrace;
  return static_cast<TLogLevel>(L);
}

const char* LogLevelName(TLogLevel Level)
{
  return Level >= llQuiet && Level <= llTrace ? LevelNames[Level] : "Unknown";
}

const AVClass* GetEngineLogClass() { return &EngineLogClass; }

// ---------------------------------------------------------------------------
// TLogRecord

void TLogRecord::SetText(const char* Value, size_t Length)
{
  if (Length < TextSize) {
    LongText.reset();
    LongTextSize = 0;
    std::memcpy(Text, Value, Length);
    Text[Length] = '\0';
    return;
  }
  // Rounds up to the next multiple of 2048 strictly above Length: 5000 gives 6144. The block is
  // zero-filled by make_unique, so the copied text is terminated without an explicit write.
  const size_t Size = (Length / LongTextStep + 1) * LongTextStep;
  LongText = std::make_unique<char[]>(Size);
  LongTextSize = static_cast<int>(Size);
  std::memcpy(LongText.get(), Value, Length);
  // Text is empty whenever LongText is in use, so no stale inline text remains.
  Text[0] = '\0';
}

// A deep copy, needed because LongText has a single owner and the record can otherwise only be
// moved.
TLogRecord TLogRecord::Clone() const
{
  TLogRecord R;
  R.Time = Time;
  R.Kind = Kind;
  R.Sender = Sender;
  R.ThreadID = ThreadID;
  R.Level = Level;
  R.RepeatCount = RepeatCount;
  R.Raw = Raw;
  std::memcpy(R.Text, Text, TextSize);
  std::memcpy(R.Prefix, Prefix, PrefixSize);
  if (LongText) {
    R.LongText = std::make_unique<char[]>(LongTextSize);
    R.LongTextSize = LongTextSize;
    std::memcpy(R.LongText.get(), LongText.get(), LongTextSize);
  }
  return R;
}

void TLogRecord::Clear()
{
  Time = {};
  Kind = 0;
  Sender = nullptr;
  ThreadID = 0;
  Level = llQuiet;
  RepeatCount = 0;
  LongText.reset();
  LongTextSize = 0;
  Raw = false;
  Text[0] = '\0';
  Prefix[0] = '\0';
}

// ---------------------------------------------------------------------------
// TLogQueue

TLogQueue::TLogQueue() : FRing(Slots) {}

void TLogQueue::Push(TLogRecord&& Record)
{
  FLock.Acquire();
  // One slot stays free, since equal head and tail mean empty; the ring holds at most Slots - 1
  // records.
  size_t Next = (FTail + 1) % Slots;
  if (Next == FHead) {
    FRing[FHead].Clear(); // full: the oldest record goes
    FHead = (FHead + 1) % Slots;
  }
  FRing[FTail] = std::move(Record);
  FTail = Next;
  // The event is set and reset under the same lock as the indices, so it is signalled exactly
  // while the queue holds records.
  FEvent.SetEvent();
  FLock.Release();
}

bool TLogQueue::Pop(TLogRecord& Record)
{
  FLock.Acquire();
  bool Found = FHead != FTail;
  if (Found) {
    Record = std::move(FRing[FHead]);
    // A moved-from record keeps its plain fields and inline text, so the slot is cleared
    // explicitly.
    FRing[FHead].Clear();
    FHead = (FHead + 1) % Slots;
    if (FHead == FTail)
      FEvent.ResetEvent();
  }
  FLock.Release();
  return Found;
}

// Takes the oldest record of the given thread from anywhere in the ring. The order of the
// remaining records is kept: with A, B, C queued and B taken, C moves into B's slot and the tail
// steps back by one.
bool TLogQueue::TakeByThread(uint32_t ThreadID, TLogRecord& Record)
{
  FLock.Acquire();
  bool Found = false;
  for (size_t I = FHead; I != FTail; I = (I + 1) % Slots) {
    if (FRing[I].ThreadID != ThreadID)
      continue;
    Record = std::move(FRing[I]);
    FRing[I].Clear();
    // Close the gap by moving the later records one slot down.
    for (size_t J = I, K = (I + 1) % Slots; K != FTail; J = K, K = (K + 1) % Slots)
      FRing[J] = std::move(FRing[K]);
    FTail = (FTail + Slots - 1) % Slots;
    FRing[FTail].Clear();
    Found = true;
    break;
  }
  if (FHead == FTail)
    FEvent.ResetEvent();
  FLock.Release();
  return Found;
}

// ---------------------------------------------------------------------------
// TFFLogWorker

TFFLogWorker::TFFLogWorker()
{
  // The exchange both registers the hub and detects a second one.
  TFFLogWorker* Expected = nullptr;
  if (!GHub.compare_exchange_strong(Expected, this))
    throw std::logic_error("Allow creating only one instance of TFFLogWorker.");
  UpdateMuted();
}

TFFLogWorker::~TFFLogWorker()
{
  // No worker may block on the main thread from here on, the log thread least
  // of all: it is joined below.
  SetApplicationTerminating();
  // Gives the library its default callback back before the members the hub's callback uses are
  // destroyed.
  if (ff::av_log_set_callback && ff::av_log_default_callback)
    SetLibraryLogCallback(nullptr);
  GHub = nullptr;
  {
    std::lock_guard L(FThreadLock);
    // Set under FThreadLock, so EnsureLogThread cannot start a thread after the join.
    FTerminated = true;
    FDelivery.Event().SetEvent();
    if (FLogThread.joinable())
      FLogThread.join();
  }
  CloseLogFile();
}

TFFLogWorker& TFFLogWorker::Instance()
{
  static TFFLogWorker Hub;
  return Hub;
}

TFFLogWorker* TFFLogWorker::InstanceIfExists() { return GHub.load(); }

void TFFLogWorker::UpdateMuted()
{
  const bool HasHandler = FHasOnLog;
  bool HasFile;
  {
    std::lock_guard L(FSettingsLock);
    HasFile = FLogToFile && !FLogFile.empty();
  }
  // Muted unless logging is active and has somewhere to go. The logging entry points test this
  // flag first and so avoid formatting text nobody would receive; each setter that affects it must
  // call this function.
  FMuted = !(FActive && (HasHandler || HasFile));
}

void TFFLogWorker::SetActive(bool Value)
{
  FActive = Value;
  UpdateMuted();
}

std::string TFFLogWorker::LogFile() const
{
  std::lock_guard L(FSettingsLock);
  return FLogFile;
}

void TFFLogWorker::SetLogFile(const std::string& Value)
{
  bool Changed;
  {
    std::lock_guard L(FSettingsLock);
    Changed = FLogFile != Value;
    FLogFile = Value;
  }
  // Closed only after FSettingsLock is released: WriteToFile takes that lock while holding
  // FFileLock, so nesting them the other way round could deadlock. The next write opens the new
  // name.
  if (Changed)
    CloseLogFile();
  UpdateMuted();
}

void TFFLogWorker::SetLogToFile(bool Value)
{
  if (FLogToFile.exchange(Value) != Value)
    CloseLogFile();
  UpdateMuted();
}

void TFFLogWorker::SetLogLevel(TLogLevel Value)
{
  const int AVLevel = LogLevelToAVLevel(Value);
  // The library is told only when the value changed and its slot is bound. A level set earlier is
  // kept in FLevel and applied by InstallLibraryLogCallback.
  if (FLevel.exchange(AVLevel) != AVLevel && ff::av_log_set_level)
    ff::av_log_set_level(AVLevel);
}

void TFFLogWorker::SetLogFlags(int Value)
{
  if (FLogFlags.exchange(Value) != Value && ff::av_log_set_flags)
    ff::av_log_set_flags(Value);
}

void TFFLogWorker::SetLogWithLevel(bool Value)
{
  // The level option has no field of its own; it is a bit of the library flags, which ComposeLine
  // reads too.
  const int Flags = FLogFlags;
  SetLogFlags(Value ? Flags | AV_LOG_PRINT_LEVEL : Flags & ~AV_LOG_PRINT_LEVEL);
}

TLogEvent TFFLogWorker::OnLog() const
{
  std::lock_guard L(FHandlerLock);
  return FHandler ? FHandler->Event : TLogEvent();
}

void TFFLogWorker::SetOnLog(TLogEvent Value, const void* Owner)
{
  std::shared_ptr<THandlerEntry> Entry;
  if (Value) {
    // Each assignment gets its own entry with its own call count, so waiting for the old handler
    // is not disturbed by calls of the new one.
    Entry = std::make_shared<THandlerEntry>();
    Entry->Event = std::move(Value);
    Entry->Owner = Owner;
  }
  std::shared_ptr<THandlerEntry> Old;
  {
    std::lock_guard L(FHandlerLock);
    Old = std::exchange(FHandler, Entry);
    FHasOnLog = static_cast<bool>(Entry);
  }
  UpdateMuted();
  // Runs outside FHandlerLock, which the wait condition takes itself and a finishing call needs to
  // count itself off. Old keeps the entry alive meanwhile.
  WaitForCallsOf(Old.get());
}

void TFFLogWorker::ClearOnLogOf(const void* Owner)
{
  std::shared_ptr<THandlerEntry> Old;
  {
    std::lock_guard L(FHandlerLock);
    // A handler installed by someone else stays, and a null Owner clears nothing.
    if (!Owner || !FHandler || FHandler->Owner != Owner)
      return;
    Old = std::exchange(FHandler, nullptr);
    FHasOnLog = false;
  }
  UpdateMuted();
  WaitForCallsOf(Old.get());
}

void TFFLogWorker::WaitForCallsOf(const THandlerEntry* Old)
{
  if (!Old)
    return;
  // A handler that replaces itself cannot wait for its own call.
  const int Own = static_cast<int>(std::count(TCallsOnThisThread.begin(), TCallsOnThisThread.end(), Old));
  WaitWithPumping([&] {
    std::lock_guard L(FHandlerLock);
    return Old->Calls <= Own;
  });
}

void TFFLogWorker::CallHandler(TObject* Sender, uint32_t ThreadID, TLogLevel Level, const std::string& Line)
{
  std::shared_ptr<THandlerEntry> Entry;
  {
    std::lock_guard L(FHandlerLock);
    // The shared copy keeps the entry alive if it is replaced during the call. The count rises
    // under the same lock that guards the exchange, so a replacement either sees this call or
    // prevents it.
    Entry = FHandler;
    if (!Entry)
      return;
    ++Entry->Calls;
  }
  // Counted off again however the call ends.
  struct TCallEnd {
    TFFLogWorker* Hub;
    THandlerEntry* Entry;
    // Set after push_back succeeded; if that throws, the destructor still lowers the count but
    // pops nothing.
    bool Listed = false;
    ~TCallEnd()
    {
      if (Listed)
        TCallsOnThisThread.pop_back();
      std::lock_guard L(Hub->FHandlerLock);
      --Entry->Calls;
    }
  };
  TCallEnd End{this, Entry.get()};
  TCallsOnThisThread.push_back(Entry.get());
  End.Listed = true;
  Entry->Event(Sender, ThreadID, Level, Line);
}

void TFFLogWorker::Log(TObject* Sender, TLogLevel Level, const std::string& Msg)
{
  // A higher number is less severe: with FLevel 16, a message of level 24 is dropped.
  if (FMuted || LogLevelToAVLevel(Level) > FLevel)
    return;
  TLogRecord R;
  R.Time = std::chrono::system_clock::now();
  // Kind 1 means Sender is a TObject and may be passed to the handler; Kind 0 marks a raw library
  // context.
  R.Kind = 1;
  R.Sender = Sender;
  R.ThreadID = CurrentThreadID();
  R.Level = Level;
  R.SetText(Msg.data(), Msg.size());
  if (Sender) {
    const std::string ClassName = Sender->ClassName();
    if (auto* Component = dynamic_cast<TComponent*>(Sender))
      std::snprintf(R.Prefix, sizeof R.Prefix, "[%s.%s] ", ClassName.c_str(), Component->Name().c_str());
    else
      std::snprintf(R.Prefix, sizeof R.Prefix, "[%s] ", ClassName.c_str());
  }
  Dispatch(std::move(R));
}

void TFFLogWorker::LogFmtV(TObject* Sender, TLogLevel Level, const char* Fmt, va_list Args)
{
  // Tested here as well as in Log, to spare the formatting of a message that would be dropped.
  if (FMuted || LogLevelToAVLevel(Level) > FLevel)
    return;
  Log(Sender, Level, FormatTextV(Fmt, Args));
}

void TFFLogWorker::LogFmt(TObject* Sender, TLogLevel Level, const char* Fmt, ...)
{
  va_list Args;
  va_start(Args, Fmt);
  LogFmtV(Sender, Level, Fmt, Args);
  va_end(Args);
}

void TFFLogWorker::LogRaw(const std::string& Text)
{
  // Only muting applies; raw text has no level to filter by.
  if (FMuted)
    return;
  TLogRecord R;
  R.Time = std::chrono::system_clock::now();
  R.Kind = 1;
  R.ThreadID = CurrentThreadID();
  R.Level = llQuiet;
  R.Raw = true;
  R.SetText(Text.data(), Text.size());
  Dispatch(std::move(R));
}

void TFFLogWorker::FlushRepeated()
{
  TLogRecord Out;
  bool Deliver = false;
  {
    std::lock_guard L(FCallbackLock);
    // Zero means the held line has already been delivered and nothing was folded into it since.
    if (FHeld.RepeatCount <= 0)
      return;
    // While muted the count is dropped without delivery.
    if (!FMuted) {
      Out = FHeld.Clone();
      --Out.RepeatCount;
      Deliver = true;
    }
    FHeld.Clear();
  }
  // Outside FCallbackLock, because a handler run by Dispatch may cause library messages that need
  // it.
  if (Deliver)
    Dispatch(std::move(Out));
}

void TFFLogWorker::InstallLibraryLogCallback()
{
  if (!ff::av_log_set_callback || !ff::av_log_set_flags || !ff::av_log_set_level)
    throw std::logic_error("InstallLibraryLogCallback: libavutil log functions are not bound");
  SetLibraryLogCallback(&TFFLogWorker::LibraryLogCallback);
  // Passes on the values stored before the library was bound.
  ff::av_log_set_flags(FLogFlags);
  ff::av_log_set_level(FLevel);
}

void TFFLogWorker::LibraryLogCallback(void* Context, int Level, const char* Format, va_list Args)
{
  TFFLogWorker* Hub = GHub.load();
  // The library hands a custom callback messages of every level, so the filtering has to be done
  // here.
  if (!Hub || Level > Hub->FLevel || Hub->FMuted)
    return;
  Hub->HandleLibraryMessage(Context, Level, Format, Args);
}

void TFFLogWorker::StartLibraryRecord(TLogRecord& R, void* Context, uint32_t ThreadID, int Level)
{
  R.Clear();
  R.Kind = 0;
  R.Sender = Context;
  R.ThreadID = ThreadID;
  R.Level = AVLevelToLogLevel(Level);
  R.Time = std::chrono::system_clock::now();
  // By FFmpeg's convention a logging context begins with a pointer to its AVClass. Any Context
  // that reaches this point must follow it, the engine's own included.
  const AVClass* Class = Context ? *static_cast<const AVClass* const*>(Context) : nullptr;
  if (!Class)
    return;
  // The offset locates a pointer to the parent context inside this one; 0 means none. The parent's
  // name comes first in the prefix.
  if (Class->parent_log_context_offset) {
    void* Parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(Context) + Class->parent_log_context_offset);
    const AVClass* ParentClass = Parent ? *static_cast<const AVClass* const*>(Parent) : nullptr;
    if (ParentClass)
      AppendPrefix(R.Prefix, "[%s @ %p] ", ItemNameOf(Parent, ParentClass), Parent);
  }
  if (Class == &EngineLogClass)
    AppendPrefix(R.Prefix, "[%s] ", ItemNameOf(Context, Class), nullptr);
  else
    AppendPrefix(R.Prefix, "[%s @ %p] ", ItemNameOf(Context, Class), Context);
}

// Joins fragments into lines. The thread's unfinished record is taken back from FPending, or a new
// one started, and the text is appended. Without a line feed the record returns to FPending;
// otherwise the completed part goes through repeat folding. Records to deliver are collected in
// Out, at most two: the summary of the held repeats, then the new line.
void TFFLogWorker::HandleLibraryMessage(void* Context, int Level, const char* Format, va_list Args)
{
  const uint32_t ThreadID = CurrentThreadID();
  TLogRecord Out[2];
  int OutCount = 0;
  {
    std::lock_guard L(FCallbackLock);
    TLogRecord R;
    if (!FPending.TakeByThread(ThreadID, R))
      StartLibraryRecord(R, Context, ThreadID, Level);

    // Append the formatted text, moving it to a growing heap block when the
    // inline room is too small; past the limit it stays cut.
    const size_t Used = std::strlen(R.TextPtr());
    for (;;) {
      va_list Copy;
      // vsnprintf uses up its argument list and may run several times, so each attempt works on a
      // copy; Args itself stays fresh for the final FormatTextV.
      va_copy(Copy, Args);
      const int N = std::vsnprintf(R.TextPtr() + Used, R.Capacity() - Used, Format, Copy);
      va_end(Copy);
      // vsnprintf returns the length it needed, without the terminator, so equality with the
      // capacity already means cut. A negative result ends the attempt.
      if (N < 0 || Used + static_cast<size_t>(N) < R.Capacity())
        break;
      if (R.Capacity() >= LongTextLimit) {
        // Cut, but keep the line feeds of the part that did not fit: a line
        // that lost its end would hold back this thread's messages for good.
        std::string Combined(R.TextPtr(), Used);
        Combined += FormatTextV(Format, Args);
        // At most 10239 characters are kept before the last line feed, and as many after it.
        const size_t Keep = LongTextLimit - 1;
        const size_t Break = Combined.rfind('\n');
        std::string Text = Combined.substr(0, std::min(Break, Keep));
        if (Break != std::string::npos)
          Text += "\n" + Combined.substr(Break + 1, Keep);
        R.SetText(Text.data(), Text.size());
        break;
      }
      const size_t NewSize = R.LongText ? R.Capacity() + LongTextStep : LongTextStart;
      auto Block = std::make_unique<char[]>(NewSize);
      // Only the text from before this attempt is carried over; the new part is formatted again
      // into the larger block.
      std::memcpy(Block.get(), R.TextPtr(), Used);
      R.LongText = std::move(Block);
      R.LongTextSize = static_cast<int>(NewSize);
      R.Text[0] = '\0';
    }
    SanitizeControls(R.TextPtr());

    char* Text = R.TextPtr();
    // Splits at the last line feed: "a\nb\nc" gives one record "a\nb", while "c" waits for its end
    // in FPending.
    char* LastBreak = std::strrchr(Text, '\n');
    if (!LastBreak) {
      FPending.Push(std::move(R));
      return;
    }
    *LastBreak = '\0';
    if (LastBreak[1] != '\0') {
      TLogRecord Rest;
      StartLibraryRecord(Rest, Context, ThreadID, Level);
      Rest.SetText(LastBreak + 1, std::strlen(LastBreak + 1));
      FPending.Push(std::move(Rest));
    }

    const bool Fold = (FLogFlags & AV_LOG_SKIP_REPEATED) != 0;
    // A repeat has the same thread, context and text; its level is not compared. Only the count
    // and time of the held record change, and nothing is delivered yet.
    if (Fold && FHeld.ThreadID == R.ThreadID && FHeld.Sender == R.Sender &&
        std::strcmp(FHeld.TextPtr(), R.TextPtr()) == 0) {
      ++FHeld.RepeatCount;
      FHeld.Time = std::chrono::system_clock::now();
      return;
    }
    // A different line ends the run, so its count goes out ahead of that line.
    if (FHeld.RepeatCount > 0) {
      Out[OutCount++] = std::move(FHeld);
      FHeld.Clear();
    }
    // The first occurrence is delivered at once, and the clone stays behind for comparison.
    if (Fold)
      FHeld = R.Clone();
    Out[OutCount++] = std::move(R);
  }
  // Composition and delivery happen after every lock is released.
  for (int I = 0; I < OutCount; ++I)
    Dispatch(std::move(Out[I]));
}

void TFFLogWorker::Dispatch(TLogRecord&& Record)
{
  // A synchronous record runs the file write and the handler before Dispatch returns. The thread's
  // override, if set, wins over the setting.
  if (EffectiveSynchronous(FSynchronous)) {
    ComposeAndDeliver(Record);
    return;
  }
  EnsureLogThread();
  FDelivery.Push(std::move(Record));
}

// Builds time, thread, prefix, level, text and repeat note in that order; raw records get only the
// text and a possible repeat note. A line may begin "09:05:07.042 [00001A2B]* ", where the
// asterisk marks the main thread and 1A2B is thread 6699.
std::string TFFLogWorker::ComposeLine(const TLogRecord& R) const
{
  std::string Line;
  char Buf[64];
  if (FLogWithTime && !R.Raw) {
    const auto Since = R.Time.time_since_epoch();
    const std::time_t Seconds = std::chrono::duration_cast<std::chrono::seconds>(Since).count();
    const int Millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Since).count() % 1000);
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    std::snprintf(Buf, sizeof Buf, "%.2d:%.2d:%.2d.%.3d ", Local.tm_hour, Local.tm_min, Local.tm_sec, Millis);
    Line += Buf;
  }
  if (FLogWithThreadID && !R.Raw) {
    std::snprintf(Buf, sizeof Buf, R.ThreadID == MainThreadID() ? "[%.8X]* " : "[%.8X] ", R.ThreadID);
    Line += Buf;
  }
  if (!R.Raw) {
    Line += R.Prefix;
    if (FLogFlags & AV_LOG_PRINT_LEVEL) {
      Line += '[';
      Line += LogLevelName(R.Level);
      Line += "] ";
    }
  }
  AppendNormalisedBreaks(Line, Utf8ToLatin1Str(R.TextPtr()).c_str());
  // A single repeat is written as a plain second copy of the line.
  if (R.RepeatCount > 1) {
    std::snprintf(Buf, sizeof Buf, " (repeated %d times)", R.RepeatCount);
    Line += Buf;
  }
  return Line;
}

void TFFLogWorker::ComposeAndDeliver(const TLogRecord& R)
{
  const std::string Line = ComposeLine(R);
  if (FLogToFile)
    WriteToFile(Line);
  // The handler expects a TObject, so for library messages the hub stands in for the context
  // pointer.
  TObject* Sender = R.Kind == 1 ? static_cast<TObject*>(const_cast<void*>(R.Sender)) : this;
  // The handler is read when it runs, and replacing it waits for a call in
  // progress: a handler whose owner is gone is never called.
  auto Deliver = [&] { CallHandler(Sender, R.ThreadID, R.Level, Line); };
  // Exceptions from a handler stop here and are shown, since the caller may be library code that
  // cannot pass them on.
  try {
    if (FTriggerEventInMainThread)
      RunInMainThread(Deliver);
    else
      Deliver();
  } catch (const std::exception& E) {
    ShowMessageBox("Information", E.what());
  } catch (...) {
    ShowMessageBox("Information", "Unknown exception in the log handler.");
  }
}

void TFFLogWorker::WriteToFile(const std::string& Line)
{
  std::string Error;
  {
    std::lock_guard L(FFileLock);
    const std::string Name = LogFile();
    // Checked again under the lock, as file logging may have been switched off since the caller
    // looked.
    if (!FLogToFile || Name.empty())
      return;
    if (!FFile) {
      FFile = FOpenUtf8(Name, "ab");
      if (!FFile)
        Error = "Cannot open log file \"" + Name + "\": " + std::strerror(errno);
    }
    // Flushed after each line, so a full disk, say, shows up now rather than at a later write.
    if (FFile && (std::fwrite(Line.data(), 1, Line.size(), FFile) != Line.size() ||
                  std::fwrite("\r\n", 1, 2, FFile) != 2 || std::fflush(FFile) != 0)) {
      Error = "Cannot write log file \"" + Name + "\": " + std::strerror(errno);
      std::fclose(FFile);
      FFile = nullptr;
    }
  }
  if (!Error.empty()) {
    // Shown once: file logging stays off until switched on again.
    if (FLogToFile.exchange(false)) {
      UpdateMuted();
      ShowMessageBox("Information", Error);
    }
  }
}

void TFFLogWorker::CloseLogFile()
{
  std::lock_guard L(FFileLock);
  if (FFile) {
    std::fclose(FFile);
    FFile = nullptr;
  }
}

void TFFLogWorker::EnsureLogThread()
{
  // The thread starts with the first queued record, so purely synchronous logging creates none.
  // The lock keeps two callers from both starting it.
  std::lock_guard L(FThreadLock);
  if (!FLogThread.joinable() && !FTerminated)
    FLogThread = std::thread([this] { LogThreadBody(); });
}

void TFFLogWorker::LogThreadBody()
{
  pthread_setname_np(pthread_self(), "TWLogThread");
  TLogRecord R;
  // The flag is tested before each Pop, so termination ends the loop without draining the queue.
  while (!FTerminated) {
    if (FDelivery.Pop(R)) {
      try {
        ComposeAndDeliver(R);
      } catch (...) {
        // A failed delivery never ends the log thread.
      }
      // Frees a long text block now rather than at the next record.
      R.Clear();
      continue;
    }
    // The limited wait lets the loop look at FTerminated again even without a signal.
    while (!FTerminated && FDelivery.Event().WaitFor(10) == TWaitResult::wrTimeout) {
    }
  }
}

// Null restores the library's default output. The choice is recorded even when the slot is
// unbound, and the returned value is the callback set through this function before.
TLibraryLogCallback SetLibraryLogCallback(TLibraryLogCallback Callback)
{
  const TLibraryLogCallback Previous = GLibraryCallback.exchange(Callback);
  if (ff::av_log_set_callback)
    ff::av_log_set_callback(Callback ? Callback : ff::av_log_default_callback);
  return Previous;
}

// ---------------------------------------------------------------------------
// Engine text through the library's logger

TLogSyncOverride::TLogSyncOverride(bool Synchronous) : FSaved(TSyncOverride)
{
  // The previous override is saved, so nested scopes restore the outer one. Objects must end on
  // the thread that created them, in reverse order.
  TSyncOverride = Synchronous ? 1 : 0;
}

TLogSyncOverride::~TLogSyncOverride() { TSyncOverride = FSaved; }

void AVLogText(void* Context, int Level, const std::string& Text)
{
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // is.
  if (ff::av_log)
    ff::av_log(Context, Level, "%s", AnsiToUtf8Str(Text).c_str());
}

void AVLogFmt(void* Context, int Level, const char* Fmt, ...)
{
  va_list Args;
  va_start(Args, Fmt);
  const std::string Text = FormatTextV(Fmt, Args);
  va_end(Args);
  AVLogText(Context, Level, Text);
}

void AVLogTextAsync(void* Context, int Level, const std::string& Text)
{
  // Works because av_log invokes the callback on the calling thread, where Dispatch reads the
  // override. It covers just this call.
  TLogSyncOverride Async(false);
  AVLogText(Context, Level, Text);
}

void AVLogFmtAsync(void* Context, int Level, const char* Fmt, ...)
{
  va_list Args;
  va_start(Args, Fmt);
  const std::string Text = FormatTextV(Fmt, Args);
  va_end(Args);
  AVLogTextAsync(Context, Level, Text);
}

/*
 * Holds the part of the player that deals with options, events and the interruption of blocking
 * reads. Option text is parsed into a second set, FParsed with its own context, and replaces the
 * live options only when InstallParsedOptions is called, so a failed parse leaves those in use as
 * they were. Pixel formats and event handlers are shared between threads and are guarded by locks.
 * DecodeInterrupt is the callback through which a blocking FFmpeg call learns that it should give
 * up.
 */
#include "PlayerEngine.h"

#include "OptCommon.h"

TPlayerEngine::TPlayerEngine(TComponent* AOwner) : TFFBasePlayer(AOwner), FDecoder(std::make_unique<TZAVidivir>(this))
{
  FOptContext.Cmd.Owner = this;
  FOptContext.Options = &FOptions;
  FOptions.ScreenWidth = &ScreenWidth;
  FOptions.ScreenHeight = &ScreenHeight;
  FOptions.Report = [this](const std::string& Text) { ReportError(Text, true); };
  InitCommonOptions(FOptionTable);
  AddPlayerOptions(FOptionTable, FOptions);
  FParsedContext.Cmd.Owner = this;
  FParsedContext.Options = &FParsed;
  FParsed.Report = FOptions.Report;
  InitCommonOptions(FParsedTable);
  AddPlayerOptions(FParsedTable, FParsed);
}

TPlayerEngine::~TPlayerEngine()
{
  FreeOptionDicts();
  FreeCmdDicts(&FParsedContext.Cmd);
}

void TPlayerEngine::InstallParsedOptions()
{
  FOptions.TakeParsed(FParsed);
  // The live dictionaries are freed before the swaps, so that the old entries do not move into the
  // parse context. Swapping leaves each dictionary with exactly one owner.
  FreeOptionDicts();
  TCmdContext& To = FOptContext.Cmd;
  TCmdContext& From = FParsedContext.Cmd;
  std::swap(To.SwsDict, From.SwsDict);
  std::swap(To.SwrOpts, From.SwrOpts);
  std::swap(To.FormatOpts, From.FormatOpts);
  std::swap(To.CodecOpts, From.CodecOpts);
  To.SwsFlags = From.SwsFlags;
}

std::vector<int> TPlayerEngine::PixelFormats() const
{
  std::lock_guard L(FFormatsLock);
  return FPixelFormats;
}

void TPlayerEngine::SetPixelFormats(std::vector<int> List)
{
  std::lock_guard L(FFormatsLock);
  FPixelFormats = std::move(List);
  FPixelFormatsKnown = true;
}

// A result of 1 makes FFmpeg abandon the running operation. ReadStamp is the start of a read, with
// two special values: 0 asks for a cancel, and INT64_MAX means that no read is being timed.
int TPlayerEngine::DecodeInterrupt(void* Opaque)
{
  auto* Self = static_cast<TPlayerEngine*>(Opaque);
  if (ApplicationTerminating) {
    ++Self->Interrupts;
    return 1;
  }
  if (TStreamState* Is = Self->InterruptState.load(); Is && Is->AbortRequest) {
    LogWorker().Log(Self, llInfo, "connecting/reading broken");
    ++Self->Interrupts;
    return 1;
  }
  const int64_t Stamp = Self->ReadStamp.load();
  if (Stamp == INT64_MAX || Self->ReadTimeout() <= 0) {
    // A cancel works without a time-out too.
    if (Stamp != 0)
      return 0;
  }
  // The clock counts a thousand units to one of ReadTimeout(), so a time-out of 30 allows 30000.
  // The cast comes before the multiplication, which would otherwise be done in int and could
  // overflow.
  if (Stamp == 0 || Self->ReadClockNow() - Stamp > static_cast<int64_t>(Self->ReadTimeout()) * 1000) {
    LogWorker().Log(Self, llInfo, Stamp != 0 ? "connecting/reading timeout" : "connecting/reading canceled");
    ++Self->Interrupts;
    return 1;
  }
  return 0;
}

void TPlayerEngine::SetOnError(TErrorNotifyEvent Value)
{
  std::lock_guard L(FEventLock);
  FOnError = std::move(Value);
}

void TPlayerEngine::SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value)
{
  std::lock_guard L(FEventLock);
  FOnBeforeFindStreamInfo = std::move(Value);
}

void TPlayerEngine::DoError(TErrorType Type, const std::string& Msg)
{
  TErrorNotifyEvent Handler;
  {
    std::lock_guard L(FEventLock);
    // Copied under the lock but called after its release, so that a handler may set another
    // handler without blocking itself.
    Handler = FOnError;
  }
  if (Handler)
    Handler(this, Type, Msg);
}

bool TPlayerEngine::DoBeforeFindStreamInfo(AVFormatContext* Ic)
{
  TBeforeFindStreamInfoEvent Handler;
  {
    std::lock_guard L(FEventLock);
    Handler = FOnBeforeFindStreamInfo;
  }
  if (!Handler)
    return false;
  if (TriggerEventInMainThread)
    RunInMainThread([&] { Handler(this, Ic); });
  else
    Handler(this, Ic);
  return true;
}

void TPlayerEngine::FreeOptionDicts() { FreeCmdDicts(&FOptContext.Cmd); }

bool TPlayerEngine::ParseOptionText(const std::string& Text)
{
  // The parse starts from the present options with empty dictionaries. For an empty text that is
  // already the whole result.
  FParsed.PrepareFrom(FOptions);
  FreeCmdDicts(&FParsedContext.Cmd);
  if (Text.empty()) {
    LastOptions = Text;
    return true;
  }
  LogWorker().Log(this, llInfo, "ParseOptions: " + Text);
  ArgvBlock.Reset();
  const int Ret = RunWithCommandLine(
      Text, ArgvBlock,
      [](void* Owner, int ArgCount, char** Args) { return static_cast<TPlayerEngine*>(Owner)->ParseGroup(ArgCount, Args); },
      this);
  LogWorker().FlushRepeated();
  if (Ret < 0)
    return false;
  // Recorded only after success, so LastOptions keeps naming the last text that was accepted.
  LastOptions = Text;
  return true;
}

int TPlayerEngine::ParseGroup(int ArgCount, char** Args)
{
  std::string Msg;
  SetLastError("");
  int Ret = 0;
  try {
    {
      TCmdContext Prescan(this);
      // Log options are applied ahead of the real parse, so that its messages already follow the
      // requested level.
      PrescanLogOptions(&Prescan, ArgCount, Args, FOptionTable.data());
    }
    LogWorker().SetLogFlags(ff::av_log_get_flags());
    LogWorker().SetLogLevel(AVLevelToLogLevel(ff::av_log_get_level()));
    FreeCmdDicts(&FParsedContext.Cmd);
    // Set before parsing, so that a scaler flag in the option text can replace this default.
    ff::av_dict_set(&FParsedContext.Cmd.SwsDict, "flags", "bicubic", 0);
    Ret = ParseArgs(&FParsedContext, ArgCount, Args, FParsedTable.data(), nullptr);
    if (Ret < 0) {
      Msg = GetErrorText(Ret);
      LogWorker().Log(this, llError, Msg);
    }
  } catch (const FFmpegException&) {
    Ret = -1;
  } catch (const std::exception& E) {
    Ret = -1;
    Msg = E.what();
    LogWorker().Log(this, llFatal, Msg);
  }
  if (!Msg.empty()) {
    const std::string Old = LastError();
    // Text stored during the parse is kept, and the new message is added on a line below it.
    SetLastError(Old.empty() ? Msg : Old + "\r\n" + Msg);
  }
  return Ret;
}

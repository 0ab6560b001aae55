#include "FFPlay.h"

#include "FFLoad.h"
#include "FFUTF8.h"
#include "OptCommon.h"
#include "PlayerDecode.h"
#include "PlayerDisplay.h"
#include "PlayerRead.h"
#include "SDLLoader.h"

#include <cmath>
#include <thread>

TCustomPlayer::TCustomPlayer(TComponent* AOwner) : TPlayerEngine(AOwner)
{
  FOptContext.Cmd.ShowHelp = [](TObject* Owner, const char*, const char*) {
    static_cast<TCustomPlayer*>(Owner)->ShowHelp();
  };
  FParsedContext.Cmd.ShowHelp = FOptContext.Cmd.ShowHelp;
  ResetPlayerState();
}

TCustomPlayer::~TCustomPlayer() { Shutdown(); }

void TCustomPlayer::Shutdown()
{
  if (FShutDown)
    return;
  FShutDown = true;
  WaitForPendingOpen();
  // Nothing of the application runs after this point: the failure thread
  // may still be about to report, so its handler goes first.
  SetOnOpenFailed(nullptr);
  OnFileOpen = nullptr;
  OnVideoHook = nullptr;
  OnFrameHook = nullptr;
  OnVideoRender = nullptr;
  SetOnPosition(nullptr);
  SetOnPosition2(nullptr);
  SetOnState(nullptr);
  SetOnAudioHook(nullptr);
  SetOnError(nullptr);
  SetOnBeforeFindStreamInfo(nullptr);
  Stop(true);
  JoinPlayerThreads();
  // A stream left by a termination: every thread of the player has ended by
  // now.
  if (StreamState())
    CloseStream();
  if (FRenderer || FWindow)
    RunRendererTask([this] {
      std::lock_guard L(FRendererLock);
      DestroyWindowAndRenderer();
    });
}

std::string TCustomPlayer::FileName() const
{
  std::lock_guard L(FFileNameLock);
  return FFileName;
}

void TCustomPlayer::SetFileName(const std::string& Value)
{
  std::lock_guard L(FFileNameLock);
  FFileName = Value;
}

// ---------------------------------------------------------------------------
// Libraries

bool TCustomPlayer::LibrariesLoaded() { return FFLoader().AreLoaded(PlayerLibs); }

bool TCustomPlayer::LoadLibraries(const std::string& Path)
{
  if (LibrariesLoaded())
    return true;
  auto& Loader = FFLoader();
  Loader.SetLibraryPath(Path);
  if (!Loader.LoadLibraries(PlayerLibs)) {
    ReportError(Loader.GetLastError(), true);
    return false;
  }
  if (!Loader.LoadLibraries(TLibraryIds(1) << liSoundTouch))
    LogWorker().Log(this, llWarning, Loader.GetLastError());
  SDLLoader().RefreshLists();
  const auto Audio = SDLLoader().AudioDrivers();
  for (size_t I = 0; I < Audio.size(); ++I)
    LogWorker().LogFmt(this, llInfo, "Available audio driver [index %d]: %s", static_cast<int>(I), Audio[I].c_str());
  const auto Video = SDLLoader().VideoDrivers();
  for (size_t I = 0; I < Video.size(); ++I)
    LogWorker().LogFmt(this, llInfo, "Available video driver [index %d]: %s", static_cast<int>(I), Video[I].c_str());
  const int Renderers = sdl::SDL_GetNumRenderDrivers();
  for (int I = 0; I < Renderers; ++I) {
    SDL_RendererInfo Info{};
    if (sdl::SDL_GetRenderDriverInfo(I, &Info) == 0)
      LogWorker().LogFmt(this, llInfo, "Available render driver [index %d]: %s", I, Info.name);
  }
  return true;
}

std::string TCustomPlayer::AudioDriver() const
{
  return SDLLoader().Started() ? SDLLoader().AudioDriver() : FAudioDriverRequest;
}

std::string TCustomPlayer::VideoDriver() const
{
  return SDLLoader().Started() ? SDLLoader().VideoDriver() : FVideoDriverRequest;
}

void TCustomPlayer::LogBanner()
{
  LogWorker().Log(this, llInfo, "Trimweld player component, on FFmpeg and SDL2");
  AVLogText(nullptr, AV_LOG_INFO, "usage: DEZudura.Open/TryOpen(input_file, screen_handle, [options])\n\n");
}

void TCustomPlayer::ShowHelp()
{
  LogBanner();
  ShowOptionsHelp(OptionTable(), "Main options:", 0, OPT_EXPERT);
  ShowOptionsHelp(OptionTable(), "Advanced options:", OPT_EXPERT, 0);
  AVLogText(nullptr, AV_LOG_INFO, "\n");
  ShowClassHelp(ff::avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  ShowClassHelp(ff::avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  ShowClassHelp(ff::avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

// ---------------------------------------------------------------------------
// Open

bool TCustomPlayer::ParseOptions(const std::string& Options) { return ParseOptionText(Options); }

void TCustomPlayer::WaitForPendingOpen()
{
  if (!Opening)
    return;
  const bool Sync = SyncToMainThread;
  SyncToMainThread = false;
  WaitWithPumping([this] { return !Opening || ApplicationTerminating; }, 1000);
  SyncToMainThread = Sync;
}

bool TCustomPlayer::Open(const std::string& AFileName, uintptr_t AScreenHandle, const std::string& AOptions)
{
  return InternalOpen(AFileName, AScreenHandle, AOptions);
}

bool TCustomPlayer::InternalOpen(const std::string& AFileName, uintptr_t AScreenHandle, const std::string& AOptions)
{
  WaitForPendingOpen();
  if (Opening) {
    ReportError("Current trying open is not completed.", true);
    return false;
  }
  // Set on entry: the waits below pump, and an open reached from them must
  // find this one in progress rather than run and have its state freed.
  Opening = true;
  struct TClearOpening {
    TCustomPlayer* P;
    ~TClearOpening() { P->Opening = false; }
  } Clear{this};
  // This open is over when its failure is reported: the handler may open a
  // fall-back file.
  const auto Failed = [this] {
    Opening = false;
    DoOpenFailed();
    return false;
  };
  if (!FFLoader().AreLoaded(DecoderLibs)) {
    ReportError("FFmpeg libraries not loaded.", true);
    return false;
  }
  if (!sdl::SDL_Init || !sdl::SDL_CreateRenderer) {
    ReportError("SDL2 not loaded.", true);
    return false;
  }
  if (!SDLLoader().IsMember(this)) {
    if (!SDLLoader().Init(this, FAudioDriverRequest, true, FVideoDriverRequest)) {
      ReportError(SDLLoader().LastError(), true);
      return Failed();
    }
    LogWorker().LogFmt(this, llInfo, "Current video driver: %s", SDLLoader().VideoDriver().c_str());
    LogWorker().LogFmt(this, llInfo, "Current audio driver: %s", SDLLoader().AudioDriver().c_str());
    const auto Devices = SDLLoader().AudioDevices();
    for (size_t I = 0; I < Devices.size(); ++I)
      LogWorker().LogFmt(this, llInfo, "Available audio device [index %d]: %s", static_cast<int>(I),
                         Devices[I].c_str());
  }
  // Parsed into a set of its own: the playing stream's threads read theirs
  // until it has stopped, and a refused set leaves it playing.
  if (!ParseOptions(AOptions))
    return Failed();
  const TPlayerOptions& Parsed = ParsedOptions();
  if (Parsed.AudioDisable && (Parsed.VideoDisable || Parsed.DisplayDisable)) {
    ReportError("Cannot disable audio and video/display at the same time.", true);
    return Failed();
  }
  Reopening = true;
  try {
    Stop(true);
  } catch (...) {
    Reopening = false;
    throw;
  }
  Reopening = false;
  // The old stream's close freed its set: the new one's goes in now.
  InstallParsedOptions();
  OptStartTime = FOptions.StartTime;
  OptDuration = FOptions.Duration;
  StopEventThread();
  WaitWithPumping([] { return false; }, 2);
  FEventQueue.Clear();

  ReadStamp = INT64_MAX;
  FFormatsWaitedOut = false;
  if (!ChangeScreenHandle(AScreenHandle)) {
    SetScreenHandle(AScreenHandle);
    if (FHost != AScreenHandle) {
      ReportError(FormatText("Could not attach to the window %" PRIuPTR ": the video output is busy", AScreenHandle),
                  true);
      return Failed();
    }
  }
  if (!StreamOpen(this, AFileName, FOptions.InputFormat, true, FOptions.StartPaused)) {
    CloseStream();
    return false;
  }
  SetFileName(AFileName);
  StartPlayback();
  return true;
}

void TCustomPlayer::StartPlayback()
{
  struct TClearOpening {
    TCustomPlayer* P;
    ~TClearOpening() { P->Opening = false; }
  } Clear{this};
  if (TStreamState* Is = StreamState()) {
    // Under the player lock, as the unbind of a close; the reader waits for
    // the hand-over before it demuxes.
    if (LockPlayerPumping([] { return ApplicationTerminating.load(); })) {
      if (StreamState() == Is)
        Decoder().AttachFormatContext(Is->Ic.get());
      UnlockPlayer();
    }
    StreamHandOver(Is);
  }
  if (TriggerEventInMainThread)
    RunInMainThread([this] { DoFileOpen(); });
  else
    DoFileOpen();
  StartPlayThreads();
}

void TCustomPlayer::DoFileOpen()
{
  TStreamState* Is = StreamState();
  if (Is && OnFileOpen) {
    int W = ScreenWidth, H = ScreenHeight;
    const int64_t Duration = Is->ImageSequence ? 0 : Is->InputDuration;
    int FrameW = -1, FrameH = -1;
    if (Is->VideoSt) {
      FrameW = Is->VideoSt->codecpar->width;
      FrameH = Is->VideoSt->codecpar->height;
    }
    OnFileOpen(this, Duration, FrameW, FrameH, W, H);
    ScreenWidth = W;
    ScreenHeight = H;
  }
  if (FHost && FHostWindow && (ScreenWidth == 0 || ScreenHeight == 0)) {
    int W = 0, H = 0;
    FHostWindow->ClientSize(W, H);
    ScreenWidth = W;
    ScreenHeight = H;
  }
}

// ---------------------------------------------------------------------------
// Stop and close

void TCustomPlayer::Stop(bool AWaitForStop)
{
  if (TStreamState* Is = StreamState()) {
    // A paused stream closes as it is. Resuming it first took the player
    // lock without a time limit (held for a whole refresh, the creation of
    // the renderer say) and let sound and pictures out before the close.
    RequestClose(Is);
    if (AWaitForStop) {
      const bool Sync = SyncToMainThread;
      SyncToMainThread = false;
      WaitForStop();
      SyncToMainThread = Sync;
    }
  } else {
    // An open in progress: cancel its blocking call and the state it builds.
    // Only the state the opener still holds: the interrupt reference may
    // name a stream that the play thread is closing and about to free.
    ReadStamp = 0;
    if (IsMainThread())
      if (TStreamState* Opening = OpenerState)
        Opening->AbortRequest = true;
    if (AWaitForStop && PlayThreadRunning())
      WaitWithPumping([this] { return !PlayThreadRunning() || ApplicationTerminating; });
  }
}

void TCustomPlayer::WaitForStop()
{
  int Attempts = 1;
  while (!ApplicationTerminating &&
         !WaitWithPumping([this] { return !PlayThreadRunning(); }, 10)) {
    TStreamState* Is = StreamState();
    if (!Is)
      break;
    if (!LockPlayer(10)) {
      if (StreamState())
        continue;
      break;
    }
    Is = StreamState();
    if (!Is) {
      UnlockPlayer();
      break;
    }
    ++Attempts;
    if ((Attempts <= 10 || !Is->Reading) && Attempts <= 20) {
      RequestClose(Is);
      UnlockPlayer();
      continue;
    }
    // The play thread does not answer: close here, under the player lock, so
    // that it finds no state when it comes back.
    CloseStream();
    UnlockPlayer();
    break;
  }
  if (ApplicationTerminating && StreamState()) {
    // Only with the lock: a refresh may still use the state.
    if (LockPlayer(1000)) {
      CloseStream();
      UnlockPlayer();
    }
  }
  WaitWithPumping([this] { return !PlayThreadRunning() || ApplicationTerminating; });
}

void TCustomPlayer::CloseStream()
{
  const bool OnMain = IsMainThread();
  // Every close runs under the player lock, so no other thread holds the
  // state while it is freed (see the lock order in FFBasePlay.h). Off the
  // main thread nobody waits for this thread while holding it; the main
  // thread calls this holding it already, or with no play thread running.
  LockPlayer(INFINITE_WAIT);
  struct TUnlock {
    TCustomPlayer* P;
    ~TUnlock() { P->UnlockPlayer(); }
  } Unlock{this};
  // A close reached from inside another (on this thread, under the same
  // lock) finds the state taken; the options and the reset stay to the
  // outer one, whose stream's threads may still read the options.
  TStreamState* Is = FIs.exchange(nullptr);
  if (!Is && FClosing > 0)
    return;
  struct TCloseDone {
    TCustomPlayer* P;
    bool Took;
    ~TCloseDone()
    {
      if (Took)
        --P->FClosing;
    }
  } Done{this, Is != nullptr};
  if (Is) {
    ++FClosing;
    Decoder().AttachFormatContext(nullptr);
    StreamClose(this, Is);
    if (OnMain) {
      // The renderer owns the textures and frees them with itself.
      Is->VidTexture = Is->SubTexture = Is->VisTexture = nullptr;
    } else {
      std::lock_guard L(FRendererLock);
      DestroyTextures(Is);
    }
    delete Is;
  }
  if (OnMain) {
    // Renderer calls never run here: a play thread (the next one, or a
    // helper) releases it.
    if (FRenderer)
      FRendererReleasePending = true;
  } else {
    ReleaseRenderer(ClearScreenMode > 0 || (ClearScreenMode < 0 && !Reopening));
    // The play thread ends after this: SDL's per-thread error text goes now.
    if (sdl::SDL_TLSCleanup)
      sdl::SDL_TLSCleanup();
  }
  ResetPlayerState();
  FreeOptionDicts();
  for (char** Name : {&FOptions.AudioCodecName, &FOptions.SubtitleCodecName, &FOptions.VideoCodecName})
    if (*Name)
      ff::av_freep(Name);
  AVLogText(nullptr, AV_LOG_QUIET, "");
}

void TCustomPlayer::PlayThreadEnds()
{
  // A close on the main thread left the renderer to a play thread: this one
  // lets it go now, not the next open, and the driver's threads go with it.
  // Such a close sets the flag under the player lock after it took the
  // state, which is what ended the loop. At the application's end the
  // player's own end does it.
  if (ApplicationTerminating)
    return;
  bool Closed = false;
  if (LockPlayer(INFINITE_WAIT)) {
    Closed = !FIs.load();
    UnlockPlayer();
  }
  std::lock_guard L(FRendererLock);
  if (Closed && FRendererReleasePending)
    ReleaseRenderer(ClearScreenMode > 0 || (ClearScreenMode < 0 && !Reopening));
}

void TCustomPlayer::ResetPlayerState()
{
  PlayState = psStop;
  ResetPositionState();
  FOptions.SeekByBytes = -1;
  FrameWidth = 0;
  FrameHeight = 0;
  FOptions.OwnInputFormat = false;
  SetFileName("");
  if (!Reopening) {
    FOptions.StartTime = AV_NOPTS_VALUE;
    FOptions.Duration = AV_NOPTS_VALUE;
    OptStartTime = AV_NOPTS_VALUE;
    OptDuration = AV_NOPTS_VALUE;
    EndAction = 0;
  }
  SeekDoneEvent.SetEvent();
  Seeking = false;
}

// ---------------------------------------------------------------------------
// Pause, seek, speed

namespace {

// Runs Use with the stream state of open Opens, under the player lock (see
// TStreamUse); false when no stream is open or that one has gone.
template <class F>
bool WithStreamState(TCustomPlayer* P, uint64_t Opens, F&& Use)
{
  TStreamUse S(*P, Opens);
  if (!S)
    return false;
  Use(S.get());
  return true;
}

} // namespace

int TCustomPlayer::ToggleStreamPause(uint64_t Opens, bool PauseOnly, bool& Paused)
{
  if (SeekDoneEvent.WaitFor(250) == TWaitResult::wrTimeout)
    SeekDoneEvent.SetEvent();
  bool WaitPicture = false;
  if (!WithStreamState(this, Opens, [&](TStreamState* Is) { WaitPicture = !Is->Paused && Is->VideoSt; }))
    return -1;
  if (WaitPicture && FirstPictureEvent.WaitFor(250) == TWaitResult::wrTimeout)
    FirstPictureEvent.SetEvent();
  int Changed = -1;
  // One decision under the lock: the play thread pauses a stream by itself
  // too (key-frame-only playback), and may have done so since the look above.
  WithStreamState(this, Opens, [&](TStreamState* Is) {
    Changed = 0;
    if (Is->Paused) {
      if (PauseOnly) {
        Paused = true;
        return;
      }
      const TClockValues V = Is->Vidclk.Values();
      const double Last = std::isnan(V.Pts) ? Is->Extclk.Values().LastUpdated : V.LastUpdated;
      Is->FrameTimer += RelativeTimeSeconds() - Last;
      SetClockPausedAnchored(Is->Vidclk, false);
      Is->Paused = false;
    } else {
      Is->Paused = true;
      SetClockPaused(Is->Vidclk, true);
    }
    SetClockPausedAnchored(Is->Extclk, Is->Paused);
    SetClockPaused(Is->Audclk, Is->Paused);
    Paused = Is->Paused;
    Changed = 1;
  });
  return Changed;
}

void TCustomPlayer::Pause()
{
  bool Paused = false;
  if (ToggleStreamPause(OpenCount(), true, Paused) == 1)
    SetPlayState(psPause);
}

void TCustomPlayer::TogglePause()
{
  bool Paused = false;
  if (ToggleStreamPause(OpenCount(), false, Paused) == 1)
    SetPlayState(Paused ? psPause : psResume);
}

bool TCustomPlayer::IsPaused()
{
  bool Paused = true;
  WithStreamState(this, OpenCount(), [&](TStreamState* Is) { Paused = Is->Paused; });
  return Paused;
}

void TCustomPlayer::Seek(uint8_t SeekFlags, bool Wait, int64_t Position)
{
  if (Position == AV_NOPTS_VALUE)
    return;
  const uint64_t Opens = OpenCount();
  const bool Sought = WithStreamState(this, Opens, [&](TStreamState* Is) {
    if (!(SeekFlags & 2) && Is->InputStartTime != AV_NOPTS_VALUE && Is->InputStartTime != 0)
      Position += Is->InputStartTime;
    StreamSeek(this, Is, SeekFlagsToInt(SeekFlags), false, 0, Position);
  });
  if (Sought && Wait)
    StreamSeekWait(this, Opens);
}

void TCustomPlayer::SetPlaybackSpeed(double Speed)
{
  PlaybackSpeed = Speed;
  WithStreamState(this, OpenCount(), [&](TStreamState* Is) {
    SetClockSpeedDirect(Is->Extclk, Speed);
    SetClockSpeedDirect(Is->Vidclk, Speed);
    SetClockSpeedDirect(Is->Audclk, Speed);
  });
}

void TCustomPlayer::SetSyncType(int Type)
{
  RequestedSyncType = Type;
  WithStreamState(this, OpenCount(), [&](TStreamState* Is) {
    Is->AvSyncType = Type;
    ResetMasterSyncType(Is);
  });
}

void TCustomPlayer::SetKeyFrameOnly(uint8_t Value)
{
  KeyFrameOnly = Value;
  WithStreamState(this, OpenCount(), [&](TStreamState* Is) { Is->PauseAfterShow = Value & 0x7F; });
}

void TCustomPlayer::SetShowMode(int Mode)
{
  RequestedShowMode = Mode;
  WithStreamState(this, OpenCount(), [&](TStreamState* Is) {
    Is->ShowMode = Mode == SHOW_MODE_NONE_SET ? (Is->VideoSt ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES) : Mode;
    Is->ForceRefresh = true;
  });
}

void TCustomPlayer::SetAspectRatio(double Value)
{
  const double Old = FAspectRatio.exchange(Value);
  if (Old != Value)
    if (TStreamState* Is = StreamState())
      RequestRefresh(Is);
}

// ---------------------------------------------------------------------------
// Host window

bool TCustomPlayer::ChangeScreenHandle(uintptr_t Handle)
{
  if (Handle == FHost && !FHostDetached)
    return true;
  if (!FWindow && !FRenderer) {
    FHost = Handle;
    FHostDetached = false;
    return true;
  }
  bool Changed = false;
  const uintptr_t Old = FHost;
  const bool Ran = RunRendererTask(
      [&] {
        if (!FRendererLock.TryEnter()) {
          LogWorker().LogFmt(this, llError, "Failed to change ScreenHandle from %" PRIuPTR " to %" PRIuPTR, Old,
                             Handle);
          return;
        }
        FChangingHandle = true;
        if (TStreamState* Is = StreamState()) {
          DestroyTextures(Is);
          if (TQueuedFrame* Last = Is->Pictq.LastUploaded.load())
            Last->Uploaded = false;
        }
        DestroyWindowAndRenderer();
        LogWorker().LogFmt(this, llInfo, "ScreenHandle changed from %" PRIuPTR " to %" PRIuPTR, Old, Handle);
        FHost = Handle;
        FHostDetached = false;
        if (TStreamState* Is = StreamState())
          Is->ForceRefresh = true;
        FChangingHandle = false;
        FRendererLock.Leave();
        Changed = true;
      },
      1000);
  return Ran && Changed;
}

void TCustomPlayer::SetScreenHandle(uintptr_t Handle)
{
  // A busy renderer may let go shortly; not for ever.
  for (int Attempt = 0; Attempt < 100 && !ApplicationTerminating; ++Attempt) {
    if (ChangeScreenHandle(Handle))
      return;
    WaitWithPumping([] { return false; }, 10);
  }
}

void TCustomPlayer::HostResized(int Width, int Height)
{
  TStreamState* Is = StreamState();
  if (!Is)
    return;
  SDL_Event Event{};
  Event.type = SDL_WINDOWEVENT;
  Event.window.event = SDL_WINDOWEVENT_RESIZED;
  Event.window.windowID = SdlWindowID;
  Event.window.data1 = Width;
  Event.window.data2 = Height;
  FEventQueue.Push(Event);
}

void TCustomPlayer::HostExposed()
{
  TStreamState* Is = StreamState();
  if (!Is)
    return;
  SDL_Event Event{};
  Event.type = SDL_WINDOWEVENT;
  Event.window.event = SDL_WINDOWEVENT_EXPOSED;
  Event.window.windowID = SdlWindowID;
  FEventQueue.Push(Event);
}

void TCustomPlayer::DetachHost()
{
  FHostDetached = true;
  // The play thread may be making the window at this moment: only it, under
  // the renderer lock, can tell whether there is one to release. No time
  // limit: the host destroys its window after this, and SDL must be off it
  // by then (the wait ends with the play thread too).
  RunRendererTask(
      [this] {
        std::lock_guard L(FRendererLock);
        if (TStreamState* Is = StreamState())
          DestroyTextures(Is);
        DestroyWindowAndRenderer();
      },
      INFINITE_WAIT);
  FHost = 0;
}

bool TCustomPlayer::WithRenderer(const std::function<void(SDL_Renderer*)>& Task, uint32_t TimeoutMs)
{
  if (!PlayThreadRunning())
    return false;
  return RunRendererTask(
      [&] {
        std::lock_guard L(FRendererLock);
        Task(FRenderer);
      },
      TimeoutMs);
}

bool TCustomPlayer::RunRendererTask(const std::function<void()>& Task, uint32_t TimeoutMs)
{
  auto Done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> Wrapped = [&Task, Done] {
    Task();
    *Done = true;
  };
  if (TStreamState* Is = StreamState(); Is && PlayThreadRunning()) {
    uint64_t Id;
    {
      std::lock_guard L(FTaskLock);
      Id = FNextTaskId++;
      FTasks.push_back({Id, Wrapped});
    }
    SDL_Event Event{};
    Event.type = FF_USER_EVENT;
    Event.user.data1 = Is;
    FEventQueue.Push(Event);
    WaitWithPumping([&] { return *Done || !PlayThreadRunning(); }, TimeoutMs);
    if (*Done)
      return true;
    bool Withdrawn = false;
    {
      std::lock_guard L(FTaskLock);
      for (auto It = FTasks.begin(); It != FTasks.end(); ++It)
        if (It->Id == Id) {
          FTasks.erase(It);
          Withdrawn = true;
          break;
        }
    }
    if (!Withdrawn) {
      // Taken meanwhile: it finishes shortly.
      WaitWithPumping([&] { return Done->load(); });
      return true;
    }
    if (PlayThreadRunning())
      return false;
  }
  std::thread Helper([&Wrapped] {
    Wrapped();
    if (sdl::SDL_TLSCleanup) // unbound when SDL never loaded
      sdl::SDL_TLSCleanup();
  });
  Helper.join();
  return true;
}

void TCustomPlayer::RunPlayThreadTasks()
{
  for (;;) {
    std::function<void()> Run;
    {
      std::lock_guard L(FTaskLock);
      if (FTasks.empty())
        return;
      Run = std::move(FTasks.front().Run);
      FTasks.pop_front();
    }
    Run();
  }
}

void TCustomPlayer::HandleUserEvent(TStreamState* Is)
{
  (void)Is;
  RunPlayThreadTasks();
}

// ---------------------------------------------------------------------------
// Current picture

int64_t TCustomPlayer::PictureTime(double Pts, TStreamState* Is) const
{
  if (std::isnan(Pts))
    return AV_NOPTS_VALUE;
  const int64_t Start = Is->InputStartTime == AV_NOPTS_VALUE ? 0 : Is->InputStartTime;
  return std::llround(Pts * 1000000.0) - Start;
}

bool TCustomPlayer::GetCurrentPicture(TBitmap*& Bitmap, int64_t& PTS)
{
  if (!LockPlayer(1000))
    return false;
  struct TUnlock {
    TCustomPlayer* P;
    ~TUnlock() { P->UnlockPlayer(); }
  } Unlock{this};
  TStreamState* Is = StreamState();
  if (!Is || !Is->VideoSt)
    return false;
  TQueuedFrame* Vp = Is->Pictq.LastUploaded.load();
  if (!Vp)
    return false;
  std::lock_guard L(Vp->FrameLock);
  AVFrame* F = Vp->Frame.get();
  if (!Vp->Uploaded || !F || !F->data[0] || F->format < 0 || F->format >= AV_PIX_FMT_NB)
    return false;
  if (!FPictureConverter.ToRGB(F->data, F->linesize, true, F->height, F->width, static_cast<AVPixelFormat>(F->format))) {
    ReportError(FPictureConverter.LastError());
    return false;
  }
  Bitmap = &FPictureConverter.Bitmap();
  PTS = PictureTime(Vp->Pts, Is);
  return true;
}

bool TCustomPlayer::ShownPictureTime(int64_t& PTS)
{
  bool Found = false;
  WithStreamState(this, OpenCount(), [&](TStreamState* Is) {
    TQueuedFrame* Vp = Is->VideoSt ? Is->Pictq.LastUploaded.load() : nullptr;
    if (!Vp)
      return;
    std::lock_guard L(Vp->FrameLock);
    // A picture from before the latest seek stays on display until the
    // seek's own comes, but the position is no longer its.
    if (!Vp->Uploaded || std::isnan(Vp->Pts) || Vp->Serial != Is->Videoq.Serial)
      return;
    PTS = PictureTime(Vp->Pts, Is);
    Found = true;
  });
  return Found;
}

void TCustomPlayer::RunSubtitleDecoder(TStreamState* Is) { SubtitleThread(this, Is); }

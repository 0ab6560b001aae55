// The player component: plays one media file at a time, with sound, into a
// native window that the host owns. TCustomPlayer holds the behaviour (the
// operations and the video output); TDEZudura publishes it.
#pragma once

#include "Bitmap.h"
#include "FormatConvert.h"
#include "PlayerEngine.h"
#include "PlayerHostWindow.h"
#include "SDLVideoApi.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

using TVideoRenderEvent = std::function<void(TObject* Sender)>;

class TCustomPlayer : public TPlayerEngine {
public:
  explicit TCustomPlayer(TComponent* AOwner = nullptr);
  ~TCustomPlayer() override;
  std::string ClassName() const override { return "TCustomPlayer"; }

  // ---- Libraries --------------------------------------------------------------
  static bool LibrariesLoaded();
  bool LoadLibraries(const std::string& Path);

  // ---- Operations (main thread) ------------------------------------------------
  // ScreenHandle: the host's X11 window id; 0 lets SDL make a window of its
  // own. Returns once playback has started, or false with LastError set.
  bool Open(const std::string& FileName, uintptr_t ScreenHandle, const std::string& Options = "");
  bool ParseOptions(const std::string& Options);
  void Stop(bool WaitForStop) override;
  void Pause() override;
  void TogglePause();
  bool IsPaused();
  // Flags: 1 backward, 2 byte position, 4 any frame, 8 frame number.
  void Seek(uint8_t SeekFlags, bool Wait, int64_t Position) override;
  void SetPlaybackSpeed(double Speed);
  void SetSyncType(int Type);
  void SetKeyFrameOnly(uint8_t Value);
  void SetShowMode(int Mode);
  double AspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(double Value);
  // The picture on display as a bitmap (owned by the player, the same object
  // every time) and its time in microseconds from the input's start.
  bool GetCurrentPicture(TBitmap*& Bitmap, int64_t& PTS);
  // The time GetCurrentPicture gives, without copying the picture; false
  // while the picture on display is one from before the latest seek.
  bool ShownPictureTime(int64_t& PTS);
  void SetScreenHandle(uintptr_t Handle);
  uintptr_t ScreenHandle() const { return FHost; }
  void ShowHelp();
  void LogBanner();
  std::string AudioDriver() const;
  std::string VideoDriver() const;
  void SetAudioDriver(const std::string& Value) { FAudioDriverRequest = Value; }
  void SetVideoDriver(const std::string& Value) { FVideoDriverRequest = Value; }

  // ---- Host window ---------------------------------------------------------------
  // The host's size source (optional; held, not owned).
  void SetHostWindow(TPlayerHostWindow* Host) { FHostWindow = Host; }
  // The host's notices: a new client size, a part to draw again.
  void HostResized(int Width, int Height);
  void HostExposed();
  // Lets go of the host window (SDL's window on it is destroyed on the play
  // thread); the host may destroy its window afterwards.
  void DetachHost();
  // Runs Task on the play thread with the renderer (null when none), under
  // the renderer lock, and waits for it. False when no play thread runs.
  bool WithRenderer(const std::function<void(SDL_Renderer*)>& Task, uint32_t TimeoutMs = 5000);

  // ---- Fields -------------------------------------------------------------------
  // The name of the open input; empty when closed.
  std::string FileName() const;
  std::atomic<int> FrameWidth{0};
  std::atomic<int> FrameHeight{0};
  std::atomic<int> ClearScreenMode{-1};
  std::atomic<bool> FrameHook{false};
  std::atomic<bool> VideoHook{false};

  // ---- Events ------------------------------------------------------------------
  TFileOpenEvent OnFileOpen;
  TVideoHookEvent OnVideoHook;
  TFrameHookEvent OnFrameHook;
  TVideoRenderEvent OnVideoRender;

  // ---- Slots -------------------------------------------------------------------
  void VideoRefresh(TStreamState* Is, double& RemainingTime) override;
  void HandleUserEvent(TStreamState* Is) override;
  void PlayThreadEnds() override;
  void CloseStream() override;
  int QueuePicture(TStreamState* Is, AVFrame* Frame, int Serial, int64_t BytePos, double Duration,
                   double Pts) override;
  void RunSubtitleDecoder(TStreamState* Is) override;
  void PrepareFrameFormats(TStreamState* Is) override;
  void SetDefaultWindowSize(int Width, int Height, AVRational Sar) override;
  virtual void DoFileOpen();

protected:
  // Stops the stream and joins every thread of the player; the most derived
  // destructor calls it first, before any vtable changes under the threads.
  void Shutdown();
  bool InternalOpen(const std::string& AFileName, uintptr_t AScreenHandle, const std::string& AOptions);
  void StartPlayback();
  void WaitForPendingOpen();
  void WaitForStop();
  // Pauses or resumes (PauseOnly: only pauses) the stream of open Opens;
  // Paused receives its state after a change. 1 changed, 0 left as it was,
  // -1 that stream has gone.
  int ToggleStreamPause(uint64_t Opens, bool PauseOnly, bool& Paused);
  void ResetPlayerState();

  // Video output (play thread).
  void VideoDisplay(TStreamState* Is);
  int VideoOpen(TStreamState* Is);
  bool CreateWindowAndRenderer(int& Width, int& Height);
  void VideoImageDisplay(TStreamState* Is);
  void ClearAround(const SDL_Rect& Rect);
  void VideoAudioDisplay(TStreamState* Is);
  void SubtitleDisplay(TStreamState* Is, TQueuedFrame* Vp, bool& HasSub);
  int UploadTexture(SDL_Texture** Tex, AVFrame* Frame);
  int UploadConverted(TStreamState* Is, const AVFrame* Frame, int Width, int Height);
  int ReallocTexture(SDL_Texture** Texture, uint32_t NewFormat, int NewWidth, int NewHeight, SDL_BlendMode Blend,
                     bool Clear);
  void SetYuvConversionMode(const AVFrame* Frame);
  void FillRectangle(int X, int Y, int W, int H);
  void DestroyTextures(TStreamState* Is);
  // Destroys renderer and window as a close or a handle change asks; play
  // thread only.
  void ReleaseRenderer(bool Clear);
  void DestroyWindowAndRenderer();
  void RunPlayThreadTasks();
  // Runs Task on the play thread (or, with none running, on a helper thread
  // joined at once), never on the main thread: the renderer's context
  // belongs to the thread that made it. False when the play thread did not
  // take it in time.
  bool RunRendererTask(const std::function<void()>& Task, uint32_t TimeoutMs = 5000);
  bool PlayThreadRunning() { return PlayThreadFinished.WaitFor(0) != TWaitResult::wrSignaled; }
  bool ChangeScreenHandle(uintptr_t Handle);
  void SetFileName(const std::string& Value);
  int64_t PictureTime(double Pts, TStreamState* Is) const;
  void DoVideoHook(AVFrame* Frame, double Pts, TStreamState* Is);
  void DoFrameHook(AVFrame* Frame, double Pts, TStreamState* Is);

private:
  // Host and SDL window.
  std::atomic<uintptr_t> FHost{0};
  TPlayerHostWindow* FHostWindow = nullptr;
  SDL_Window* FWindow = nullptr;
  bool FSdlOwnsWindow = false;
  SDL_Renderer* FRenderer = nullptr;
  SDL_RendererInfo FRendererInfo{};
  std::atomic<int> FRendererFormatCount{0};
  std::string FRenderDriverHint;
  // A forced close on the main thread leaves the renderer to a play thread.
  std::atomic<bool> FRendererReleasePending{false};
  // Closes under way that took a stream state (under the player lock).
  int FClosing = 0;
  TMyCriticalSection FRendererLock;
  TMyCriticalSection FDrawLock;
  std::atomic<bool> FChangingHandle{false};
  std::atomic<int> FDefaultWidth{640};
  std::atomic<int> FDefaultHeight{480};
  std::atomic<double> FAspectRatio{0.0};
  std::string FAudioDriverRequest;
  std::string FVideoDriverRequest;

  // Work the main thread hands to the play thread.
  struct TRendererTask {
    uint64_t Id;
    std::function<void()> Run;
  };
  std::mutex FTaskLock;
  std::deque<TRendererTask> FTasks;
  uint64_t FNextTaskId = 1;
  std::atomic<bool> FHostDetached{false};
  // The video thread gave up waiting for the renderer's formats once.
  std::atomic<bool> FFormatsWaitedOut{false};
  std::mutex FFormatsLock;
  std::condition_variable FFormatsKnown;
  bool FShutDown = false;
  mutable std::mutex FFileNameLock;
  std::string FFileName;

  TFormatConverter FPictureConverter;
  TFormatConverter FHookConverter;
};

// Publishes TCustomPlayer; no behaviour of its own.
class TDEZudura : public TCustomPlayer {
public:
  using TCustomPlayer::TCustomPlayer;
  ~TDEZudura() override { Shutdown(); }
  std::string ClassName() const override { return "TDEZudura"; }
};

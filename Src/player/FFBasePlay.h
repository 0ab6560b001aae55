// The engine base of the player component: the fields and slots that its
// threads, the audio output and the event delivery use. The component on top
// fills in the stream machinery (open, reading, decoding, video output).
//
// Locks of the player, outermost first; a thread takes a lock only while it
// holds none below it in this list.
//  1. The player lock (FPlayerLock: recursive, timed). It keeps the stream
//     state alive: the state is cleared and freed only by CloseStream, which
//     takes this lock itself, and it is installed only by the open before the
//     play thread starts. The play thread holds it for every refresh and
//     event. Every other thread holds it while it uses the state
//     (TStreamUse), except the stream's own threads (reader, decoders, SDL's
//     audio callback), which the close joins or stops before it frees the
//     state. A thread waiting for it gives up once the stream it began with
//     has closed or another has replaced it (OpenCount), so a close holding
//     the lock can join the stream's threads while they wait for it.
//  2. The renderer lock (TCustomPlayer's FRendererLock), then its draw lock.
//  3. Leaf locks, held over a few fields and never across a call out of the
//     player or a wait: the stream's WaitMutex, queue and frame locks, and
//     the handler, position, delivery, error, failure, task, file-name,
//     format and event locks. A frame queue's entry locks (two at once,
//     taken together) come before that queue's own lock, and that one
//     before a clock's lock.
// Waits that pump on the main thread: LockPlayerPumping (so TStreamUse, and
// with it every operation that uses the stream), Stop(true), the open's wait
// for its reader, the seek's wait, the renderer tasks, SetOnAudioHook and the
// joins of the player's threads. A handler run meanwhile may call any
// operation, Open and the player's end included: the waiting call then finds
// its stream replaced or gone and does nothing more with it. The play thread
// may wait for the main thread while it holds the player lock (a handler it
// runs under the lock, OnVideoRender, that calls into the main thread): that
// is why the main thread pumps for the lock, and why such a main-thread call
// must not use the player's operations (it would wait for the lock that its
// own caller holds).
#pragma once

#include "FFBaseComponent.h"
#include "FFLogWorker.h"
#include "PlayerEvents.h"
#include "PlayerState.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr uint32_t WM_PLAYER_POSITION = WM_USER + 1;
inline constexpr uint32_t WM_PLAYER_STATE = WM_USER + 2;
inline constexpr uint32_t WM_PLAYER_OPEN_FAILED = WM_USER + 3;

class TFFBasePlayer : public TFFBaseComponent {
public:
  explicit TFFBasePlayer(TComponent* AOwner = nullptr);
  // The most derived destructor stops the stream (Stop(true)) and calls
  // JoinPlayerThreads first: the threads call virtual slots.
  ~TFFBasePlayer() override;
  std::string ClassName() const override { return "TFFBasePlayer"; }

  // ---- Slots the threads call -------------------------------------------
  // One refresh step of the play thread, under the player lock.
  virtual void VideoRefresh(TStreamState* Is, double& RemainingTime) = 0;
  // Event 0x8000 on the play thread, under the player lock.
  virtual void HandleUserEvent(TStreamState* Is) { (void)Is; }
  // Closes and frees the stream state, under the player lock, which it takes
  // itself (the play thread on a close request or an exception, a forced
  // close, the end of the player). The base only forgets and frees it.
  virtual void CloseStream();
  // Operations the end action runs.
  virtual void Stop(bool WaitForStop);
  virtual void Pause() {}
  virtual void Seek(uint8_t SeekFlags, bool Wait, int64_t Position)
  {
    (void)SeekFlags;
    (void)Wait;
    (void)Position;
  }
  // Fires OnOpenFailed (the failure thread calls it).
  virtual void DoOpenFailed();
  // The play thread's last step, after its loop, whoever closed the stream.
  virtual void PlayThreadEnds() {}

  // ---- Stream state -------------------------------------------------------
  // Off the play thread and the stream's own threads, only under the player
  // lock may the state be used (see TStreamUse); the pointer alone may be
  // compared with null or passed on as an event's tag.
  TStreamState* StreamState() const { return FIs.load(); }
  // Hands over a stream state (owned from then on; freed by CloseStream).
  // Every state handed over counts as an open.
  void SetStreamState(TStreamState* Is)
  {
    if (Is)
      ++FOpens;
    FIs = Is;
  }
  // How many states have been handed over: a call that waited tells by it
  // whether its stream was replaced meanwhile (a new state may reuse the
  // freed one's address).
  uint64_t OpenCount() const { return FOpens.load(); }
  // The calling thread holds the player lock.
  bool PlayerLockHeld() const { return FPlayerLockOwner.load() == std::this_thread::get_id(); }

  // ---- Threads ------------------------------------------------------------
  // Starts the event thread and the play thread (returning once the play
  // thread runs) and the shared SDL event thread when none runs.
  void StartPlayThreads();
  // Terminates and joins the event thread, clears the notice ring and the
  // last sent position.
  void StopEventThread();
  // Waits for the play thread to end (pumping) and joins it, the failure
  // thread and the event thread. The stream must be closing or closed.
  void JoinPlayerThreads();
  // Reports a failed open from a thread of its own.
  void StartFailThread();
  bool LockPlayer(uint32_t Timeout);
  // Takes the player lock, pumping on the main thread meanwhile (the play
  // thread may wait for the main thread while it holds the lock); false once
  // GiveUp holds.
  bool LockPlayerPumping(const std::function<bool()>& GiveUp);
  void UnlockPlayer();
  TEventQueue& EventQueue() { return FEventQueue; }
  TNoticeRing& Notices() { return FNotices; }
  void RequestClose(TStreamState* Is);
  void RequestRefresh(TStreamState* Is);

  // ---- Event delivery -----------------------------------------------------
  void SetPlayState(TPlayState State);
  void PositionTick();
  void RunEndAction();
  // Last sent position none, Position and the byte positions -1.
  void ResetPositionState();
  void DoPosition();
  // Logs at error level; with Keep the text becomes LastError.
  void ReportError(const std::string& Msg, bool Keep = false);
  std::string LastError() const;
  void SetLastError(const std::string& Value);

  // Events. Set them from the main thread; the threads read them under a
  // lock.
  void SetOnPosition(TPositionEvent Value);
  void SetOnPosition2(TPosition2Event Value);
  void SetOnState(TPlayStateEvent Value);
  void SetOnAudioHook(TAudioHookEvent Value);
  void SetOnOpenFailed(std::function<void(TObject*)> Value);
  bool HasPositionHandler() const;
  bool HasStateHandler() const;
  // Calls OnAudioHook when assigned; false when not.
  bool CallAudioHook(int64_t APTS, uint8_t* ASample, int ASize, int ASampleRate, int AChannels);

  // ---- Fields -------------------------------------------------------------
  std::atomic<TPlayState> PlayState{psStop};
  std::atomic<int64_t> Position{-1};       // microseconds from the input's start
  std::atomic<int64_t> CurrentBytePos{-1};
  std::atomic<int64_t> PositionInterval{30000};
  std::atomic<int> EndAction{0};
  // "ss" and "t" of the open, microseconds; AV_NOPTS_VALUE when not given.
  std::atomic<int64_t> OptStartTime{AV_NOPTS_VALUE};
  std::atomic<int64_t> OptDuration{AV_NOPTS_VALUE};
  std::atomic<int> ScreenWidth{0};
  std::atomic<int> ScreenHeight{0};
  std::atomic<bool> TriggerEventInMainThread{true};
  // The SDL window of the player (0 none), for window event dispatch.
  std::atomic<uint32_t> SdlWindowID{0};

  // Audio output. Volume, mute and the hook switch are read by SDL's audio
  // thread.
  std::atomic<SDL_AudioDeviceID> AudioDeviceID{0};
  std::atomic<int64_t> AudioCallbackTime{0}; // av_gettime_relative of the last callback
  std::string AudioDeviceName;               // requested; empty: the default device
  std::string CurrentAudioDevice;
  int AudioAllowedChanges = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
  std::atomic<int> AudioVolume{128};
  std::atomic<bool> Mute{false};
  std::atomic<bool> AudioHook{false};
  std::atomic<bool> SoundTouchEnabled{true};

  // Manual-reset events, created signalled.
  TEventX SeekDoneEvent{true};
  TEventX FirstPictureEvent{true};
  TEventX PlayThreadFinished{true};
  std::atomic<bool> PlayThreadStarted{false};

  HWND MessageWindow() const { return FMessageWindow; }

protected:
  void PlayThreadBody();
  void PlayLoop();
  bool RefreshWaitEvent(SDL_Event& Event);

  std::atomic<TStreamState*> FIs{nullptr};
  std::atomic<uint64_t> FOpens{0};
  TMutex FPlayerLock;
  // Its owner and depth (the depth only touched by the owner).
  std::atomic<std::thread::id> FPlayerLockOwner{};
  int FPlayerLockDepth = 0;
  TEventQueue FEventQueue;
  TNoticeRing FNotices;

private:
  mutable std::mutex FHandlerLock;
  TPositionEvent FOnPosition;
  TPosition2Event FOnPosition2;
  TPlayStateEvent FOnState;
  TAudioHookEvent FOnAudioHook;
  // A call of the audio hook runs (SDL's audio thread, one at a time).
  bool FAudioHookRunning = false;
  std::thread::id FAudioHookThread;
  std::condition_variable FAudioHookIdle;
  std::function<void(TObject*)> FOnOpenFailed;

  // PositionTick runs on several threads.
  std::mutex FPositionLock;
  int64_t FLastSentTime = AV_NOPTS_VALUE;
  int64_t FLastSentBytePos = -1;

  // What the event thread hands to the main thread.
  std::mutex FDeliveryLock;
  int64_t FDeliveredTime = 0;
  int64_t FDeliveredBytePos = 0;
  TPlayState FDeliveredState = psStop;

  mutable std::mutex FErrorLock;
  std::string FLastError;

  HWND FMessageWindow = 0;
  TOwnedThread FPlayThread;
  // One run of the event thread. A run whose state notice is being handled
  // when the player stops it (an open or the player's end from that
  // handler) cannot be joined there: it is handed to a reaper instead and
  // touches the player no more.
  struct TEventRun;
  std::unique_ptr<TEventRun> FEventRun;
  // Main thread only: the runs whose sends are being handled, innermost last.
  std::vector<TEventRun*> FRunsInHandler;
  std::shared_ptr<int> FLifeToken = std::make_shared<int>(0);
  // Failure threads; one still inside its handler is joined later.
  std::mutex FFailLock;
  std::vector<std::unique_ptr<TOwnedThread>> FFailThreads;
  void EventThreadBody(TEventRun* Run);
  void DoState(TEventRun* Run);
};

// The stream state of the open a call began with, under the player lock
// (taken pumping on the main thread) for as long as this lives. Empty, and
// without the lock, when no stream is open, or when that stream closed or
// another replaced it while the call waited for the lock.
class TStreamUse {
public:
  explicit TStreamUse(TFFBasePlayer& Player) : TStreamUse(Player, Player.OpenCount()) {}
  // Opens: the OpenCount the call began with.
  TStreamUse(TFFBasePlayer& Player, uint64_t Opens);
  ~TStreamUse();
  TStreamUse(const TStreamUse&) = delete;
  TStreamUse& operator=(const TStreamUse&) = delete;
  TStreamState* get() const { return FIs; }
  TStreamState* operator->() const { return FIs; }
  explicit operator bool() const { return FIs != nullptr; }

private:
  TFFBasePlayer& FPlayer;
  bool FLocked = false;
  TStreamState* FIs = nullptr;
};

// How the player's threads talk: the per-player event queue that the play
// thread waits on, the position/state notice ring that the event thread
// delivers to the main thread, the list of live players that the shared SDL
// event thread dispatches to, and the owned-thread helper every player
// thread runs in.
#pragma once

#include "MyUtils.h"
#include "SDLApi.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TFFBasePlayer;
struct TStreamState;

// Event types the player uses besides SDL's quit and window events. The
// player events carry the stream state in user.data1.
inline constexpr uint32_t FF_USER_EVENT = SDL_USEREVENT;        // 0x8000: HandleUserEvent
inline constexpr uint32_t FF_QUIT_EVENT = SDL_USEREVENT + 2;    // 0x8002: close request
inline constexpr uint32_t FF_REFRESH_EVENT = SDL_USEREVENT + 3; // 0x8003: refresh request
inline constexpr uint32_t FF_REFRESH_EVENT2 = SDL_USEREVENT + 4; // 0x8004: refresh request

// A ring of 128 SDL events; holds at most 127, a push into a full ring drops
// the oldest.
class TEventQueue {
public:
  static constexpr int Capacity = 128;
  void Push(const SDL_Event& Event);
  bool Pop(SDL_Event& Event);
  // Waits up to TimeoutMicroseconds for an event (0: does not wait).
  bool WaitPop(SDL_Event& Event, int64_t TimeoutMicroseconds);
  // Ends a WaitPop early without an event.
  void Wake();
  void Clear();
  int Count();

private:
  bool PopLocked(SDL_Event& Event);
  std::mutex FLock;
  std::condition_variable FCond;
  std::array<SDL_Event, Capacity> FRing{};
  int FRead = 0;
  int FWrite = 0;
  uint64_t FWakes = 0;
};

enum TNoticeKind : int32_t { nkNone, nkPosition, nkState, nkEnd };

struct TPlayerNotice {
  int32_t Kind = nkNone;
  int32_t State = 0;   // TPlayState ordinal (nkState)
  int64_t Time = 0;    // microseconds from the input's start (nkPosition)
  int64_t BytePos = 0; // (nkPosition)
};

// The position/state ring: 10 slots, at most 9 notices. A notice of the kind
// of the newest one replaces it; a push into a full ring drops the oldest.
class TNoticeRing {
public:
  static constexpr int Capacity = 10;
  void PushNotice(const TPlayerNotice& Notice);
  // Kind nkNone when empty.
  bool PopNotice(TPlayerNotice& Notice);
  void ClearNotices();
  // Set while the ring holds notices (and by ClearNotices).
  TEventX& NotEmpty() { return FNotEmpty; }

private:
  std::mutex FLock;
  std::array<TPlayerNotice, Capacity> FRing{};
  int FRead = 0;
  int FWrite = 0;
  TEventX FNotEmpty{false};
};

// A thread owned and joined by its owner. Join drains the main-thread queue
// while it waits, so a thread that waits for the main thread can finish.
class TOwnedThread {
public:
  TOwnedThread() = default;
  ~TOwnedThread() { Join(); }
  TOwnedThread(const TOwnedThread&) = delete;
  TOwnedThread& operator=(const TOwnedThread&) = delete;

  // Joins a previous run first. Exceptions of Body are caught and ignored
  // (bodies catch their own).
  void Start(std::function<void()> Body, const char* Name);
  void Join();
  bool Running() const { return FThread.joinable() && !FDone; }
  bool Joinable() const { return FThread.joinable(); }
  bool IsCurrent() const { return FThread.get_id() == std::this_thread::get_id(); }

private:
  std::thread FThread;
  std::atomic<bool> FDone{true};
};

// The process-wide list of live players.
class TPlayerList {
public:
  static TPlayerList& Instance();
  void Add(TFFBasePlayer* Player);
  void Remove(TFFBasePlayer* Player);
  // Window events go to the player whose SDL window they name; a quit event
  // closes every player's stream.
  void SdlEventDispatch(const SDL_Event& Event);
  int Count();

private:
  std::mutex FLock;
  std::vector<TFFBasePlayer*> FPlayers;
};

// The one thread that takes SDL's events for all players. Started by the
// first playback start when none runs; stopped before SDL quits.
void StartSdlEventThread();
void StopSdlEventThread();
bool SdlEventThreadRunning();

// The one SDL2 instance that every player of the process shares: the drivers
// and devices SDL offers, the start with the first player's drivers, the
// members, and the stop when the last member leaves.
#pragma once

#include "MyUtils.h"
#include "SDLApi.h"
#include "SDLStart.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TFFBasePlayer;

class TSDLLoader {
public:
  TSDLLoader();
  ~TSDLLoader();
  TSDLLoader(const TSDLLoader&) = delete;
  TSDLLoader& operator=(const TSDLLoader&) = delete;

  void RefreshLists();
  bool Init(TFFBasePlayer* Player, const std::string& AudioDriver, bool WithVideo, const std::string& VideoDriver);
  bool Join(TFFBasePlayer* Player);
  // Null: every member.
  void Release(TFFBasePlayer* Player = nullptr);
  void Quit();
  // Held while a player opens its audio device.
  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  static std::string TextureFormatNames(const SDL_RendererInfo& Info);

  // SDL's window list is not safe against pumping events on X11 while another
  // thread creates or destroys a window: the shared event thread pumps under
  // this lock, and every window create and destroy takes it too.
  std::mutex& WindowLock() { return FWindowLock; }

  // The shared SDL event thread is stopped and joined before SDL quits; its
  // owner registers how (the next start recreates it).
  void SetStopEventThread(std::function<void()> Stop);

  bool IsMember(TFFBasePlayer* Player);
  bool Started();
  std::string AudioDriver();
  std::string VideoDriver();
  std::string LastError();
  std::vector<std::string> AudioDrivers();
  std::vector<std::string> VideoDrivers();
  std::vector<std::string> AudioDevices();
  uint8_t VersionMajor = 0, VersionMinor = 0, VersionPatch = 0;

private:
  void QuitLocked();

  // The process's SDL start lock: the audio preview starts SDL and opens
  // its device under it too.
  TMyCriticalSection& FLock = SDLStartLock();
  std::mutex FWindowLock;
  std::vector<std::string> FAudioDrivers;
  std::vector<std::string> FVideoDrivers;
  std::vector<std::string> FAudioDevices;
  std::string FAudioDriver;
  std::string FVideoDriver;
  std::string FLastError;
  std::vector<TFFBasePlayer*> FMembers;
  uint32_t FInitFlags = 0; // subsystems this instance started
  std::function<void()> FStopEventThread;
};

// The process's instance.
TSDLLoader& SDLLoader();

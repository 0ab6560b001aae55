// Only one instance of the program runs at a time: an exclusive lock on a
// file named after the instance name, which the kernel releases when the
// process ends.
#pragma once

#include <string>

// $XDG_RUNTIME_DIR/Name when that variable names a folder; else Name + "-" +
// the user id in the temporary folder (shared between users there).
std::string SingleInstanceLockFile(const std::string& Name);

class TSingleInstance {
public:
  enum TState { siFirst, siAlreadyRunning, siNoLock };

  explicit TSingleInstance(const std::string& Name);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // siNoLock: the lock file could not be opened (a link, another user's
  // file, no such folder); the program then runs without the guard.
  TState State() const { return FState; }
  bool AlreadyRunning() const { return FState == siAlreadyRunning; }
  const std::string& FileName() const { return FFileName; }

private:
  int FFd = -1;
  TState FState = siNoLock;
  std::string FFileName;
};

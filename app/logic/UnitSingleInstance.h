// Only one instance of the program runs at a time: an exclusive lock on a
// file named after the instance name, which the kernel releases when the
// process ends.
#pragma once

#include <string>

// $XDG_RUNTIME_DIR/Name when that variable names a folder; else Name in the
// user's state folder ($XDG_STATE_HOME/Trimweld), never a shared one.
std::string SingleInstanceLockFile(const std::string& Name);

class TSingleInstance {
public:
  enum TState { siFirst, siAlreadyRunning, siNoLock };

  explicit TSingleInstance(const std::string& Name);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // siNoLock: the lock file could not be opened (a link, another user's
  // file, no such folder); the program then runs without the guard, which
  // is logged.
  TState State() const { return FState; }
  bool AlreadyRunning() const { return FState == siAlreadyRunning; }
  const std::string& FileName() const { return FFileName; }

private:
  int FFd = -1;
  TState FState = siNoLock;
  std::string FFileName;
};

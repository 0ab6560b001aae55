// A hold on a thread that works through rows: the thread waits before the
// second row until the test opens the gate, and the gate notes whether a
// row was passed on the main thread. Shared with the thread (a shared
// pointer), and opened whatever way the test leaves (TOpenOnExit).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

class TRowGate {
public:
  void Pass(size_t Row, std::thread::id Main)
  {
    std::unique_lock L(FLock);
    FOnMain = FOnMain || std::this_thread::get_id() == Main;
    if (Row != 1)
      return;
    FReached = true;
    FCond.wait(L, [this] { return FOpen; });
  }
  void Open()
  {
    {
      std::lock_guard L(FLock);
      FOpen = true;
    }
    FCond.notify_all();
  }
  bool Reached()
  {
    std::lock_guard L(FLock);
    return FReached;
  }
  bool SeenOnMain()
  {
    std::lock_guard L(FLock);
    return FOnMain;
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FReached = false, FOpen = false, FOnMain = false;
};
struct TOpenOnExit {
  std::shared_ptr<TRowGate> Gate;
  ~TOpenOnExit() { Gate->Open(); }
};

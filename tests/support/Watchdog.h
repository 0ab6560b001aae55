// Ends the test process with a message when a scope outlives its time limit,
// so that a hang shows where it happened instead of waiting for CTest's
// time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// A limit that only a hang reaches, for this build: code under
// ThreadSanitizer runs several times slower, and a busy machine slows it
// again, so every hang limit of the tests stretches with it.
std::chrono::milliseconds HangLimit(std::chrono::milliseconds Limit);

class TWatchdog {
public:
  TWatchdog(std::chrono::milliseconds Limit, std::string What);
  ~TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FDone = false;
  std::thread FThread;
};

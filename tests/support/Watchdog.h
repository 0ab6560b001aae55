// Ends the test process with a message when a scope outlives its time limit,
// so that a hang shows where it happened instead of waiting for CTest's
// time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

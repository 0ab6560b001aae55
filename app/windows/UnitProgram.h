// The program: the single-instance guard, the engine tied to the Qt event
// loop, the main window and the engine's shutdown.
#pragma once

// The name of the program's single-instance lock.
inline constexpr const char* InstanceName = "QLN2013_Trimweld";

// Ties the engine to the running Qt application while it lives: the
// main-thread queue is drained on the event loop, the pumping wait handles Qt's
// events (without user input), the engine's messages become message boxes,
// and ApplicationTerminating is set when the application quits. Its end
// shuts the engine down: the players' SDL instance (with its event thread)
// stops, then the media libraries are unloaded.
class TEngineHost {
public:
  TEngineHost();
  ~TEngineHost();
  TEngineHost(const TEngineHost&) = delete;
  TEngineHost& operator=(const TEngineHost&) = delete;
};

// Runs the program on the existing application: a second instance shows
// "The software is already running!" and ends at once; otherwise the main
// window runs until it closes. The exit code.
int StartProgram();

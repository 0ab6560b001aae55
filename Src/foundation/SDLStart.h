// Every start and stop of SDL2 in the process: the players' shared instance
// and the transcoder's audio preview both go through here. SDL keeps one set
// of hints and subsystem counters per process, and SDL_Quit clears the
// hints, so they are set again before every start, under one lock.
#pragma once

#include "MyUtils.h"

#include <cstdint>

// Held by every start and stop, and while an audio device is opened.
TMyCriticalSection& SDLStartLock();

// Sets the process's hints and starts the subsystems (SDL_Init's flags);
// SDL's result: 0 or negative, with SDL's error text. SDL must be bound.
int SDLStartSubSystems(uint32_t Flags);

// Stops the subsystems a start above started; SDL_Quit once none is left.
void SDLQuitSubSystems(uint32_t Flags);

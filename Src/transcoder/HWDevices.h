// Hardware devices of a task (its own registry: tasks share none). Below the
// stages: the decoder and encoder look their devices up when they open.
#pragma once

#include "FFHolders.h"
#include "TaskLink.h"

#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

// The device of that type when exactly one is registered.
HWDevice* FindHWDeviceByType(TTaskLink* Task, AVHWDeviceType Type);
HWDevice* FindHWDeviceByName(TTaskLink* Task, const char* Name);
int InitHWDeviceFromString(TTaskLink* Task, const char* Arg, HWDevice** Dev);
int InitHWDeviceFromType(TTaskLink* Task, AVHWDeviceType Type, const char* Device, HWDevice** Dev);
// A new reference to the device for filters, or nil.
AVBufferRef* HWDeviceForFilters(TTaskLink* Task, HWDevice* Explicit);
void FreeHWDevices(TTaskLink* Task);
HWDevice* AddHWDevice(TTaskLink* Task);
std::string DefaultHWDeviceName(TTaskLink* Task, AVHWDeviceType Type);

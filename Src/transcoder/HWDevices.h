// Hardware devices of a task (its own registry: tasks share none).
#pragma once

#include "FFHolders.h"

#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

class TCustomFFmpeg;

struct HWDevice {
  std::string name;
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  TBufferRefPtr device; // the device context
};

// The device of that type when exactly one is registered.
HWDevice* FindHWDeviceByType(TCustomFFmpeg* Task, AVHWDeviceType Type);
HWDevice* FindHWDeviceByName(TCustomFFmpeg* Task, const char* Name);
int InitHWDeviceFromString(TCustomFFmpeg* Task, const char* Arg, HWDevice** Dev);
int InitHWDeviceFromType(TCustomFFmpeg* Task, AVHWDeviceType Type, const char* Device, HWDevice** Dev);
// A new reference to the device for filters, or nil.
AVBufferRef* HWDeviceForFilters(TCustomFFmpeg* Task, HWDevice* Explicit);
void FreeHWDevices(TCustomFFmpeg* Task);
HWDevice* AddHWDevice(TCustomFFmpeg* Task);
std::string DefaultHWDeviceName(TCustomFFmpeg* Task, AVHWDeviceType Type);

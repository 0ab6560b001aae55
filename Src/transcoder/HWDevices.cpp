#include "HWDevices.h"

#include "FFmpegTask.h"


extern "C" {
#include <libavutil/error.h>
}

HWDevice* FindHWDeviceByType(TCustomFFmpeg* Task, AVHWDeviceType Type)
{
  // stub: filled by the stage
  (void)Task;
  (void)Type;
  return nullptr;
}

HWDevice* FindHWDeviceByName(TCustomFFmpeg* Task, const char* Name)
{
  // stub: filled by the stage
  (void)Task;
  (void)Name;
  return nullptr;
}

int InitHWDeviceFromString(TCustomFFmpeg* Task, const char* Arg, HWDevice** Dev)
{
  // stub: filled by the stage
  (void)Task;
  (void)Arg;
  (void)Dev;
  return AVERROR(ENOSYS);
}

int InitHWDeviceFromType(TCustomFFmpeg* Task, AVHWDeviceType Type, const char* Device, HWDevice** Dev)
{
  // stub: filled by the stage
  (void)Task;
  (void)Type;
  (void)Device;
  (void)Dev;
  return AVERROR(ENOSYS);
}

AVBufferRef* HWDeviceForFilters(TCustomFFmpeg* Task, HWDevice* Explicit)
{
  // stub: filled by the stage
  (void)Task;
  (void)Explicit;
  return nullptr;
}

void FreeHWDevices(TCustomFFmpeg* Task)
{
  Task->FilterHWDevice = nullptr;
  Task->HWDevices.clear();
}

HWDevice* AddHWDevice(TCustomFFmpeg* Task)
{
  // stub: filled by the stage
  (void)Task;
  return nullptr;
}

std::string DefaultHWDeviceName(TCustomFFmpeg* Task, AVHWDeviceType Type)
{
  // stub: filled by the stage
  (void)Task;
  (void)Type;
  return {};
}


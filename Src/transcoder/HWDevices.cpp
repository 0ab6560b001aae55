/*
 * Keeps the hardware devices of one task: creates them from a text specification or a type, gives
 * each new device a name, finds them again and hands a reference to the filters. The public
 * functions take the registry lock once and then work through the helpers above them, which do not
 * lock, because a std::mutex must not be locked twice by one thread. The two Init functions store
 * an entry after FFmpeg has created its device, while AddHWDevice appends a blank one. Entries are
 * separate heap objects, so a returned pointer survives growth of the list until FreeHWDevices
 * clears it.
 */
#include "HWDevices.h"

#include "FFLogWorker.h"
#include "TaskLink.h"

#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Node threads of one task may open codecs and graphs at the same time; the
// registries are touched only while opening, so one lock serves them all.
std::mutex& RegistryLock()
{
  static std::mutex Lock;
  return Lock;
}

// The caller must already hold RegistryLock. Names are compared whole and with case.
HWDevice* FindByName(TTaskLink* Task, const char* Name)
{
  for (const auto& D : Task->HWDevices)
    if (D->name == Name)
      return D.get();
  return nullptr;
}

// Takes the first free number after the type's name: with "cuda0" and "cuda1" registered the
// result is "cuda2". An empty string means that the type has no name or that numbers 0 to 999 are
// all taken.
std::string DefaultName(TTaskLink* Task, AVHWDeviceType Type)
{
  const char* TypeName = ff::av_hwdevice_get_type_name(Type);
  if (!TypeName)
    return {};
  for (int Index = 0; Index < 1000; ++Index) {
    std::string Name = TypeName + std::to_string(Index);
    if (!FindByName(Task, Name.c_str()))
      return Name;
  }
  return {};
}

HWDevice* Add(TTaskLink* Task)
{
  // A failed growth keeps what the task already registered.
  try {
    Task->HWDevices.push_back(std::make_unique<HWDevice>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Task->HWDevices.back().get();
}

// Takes over the caller's reference in Device: the new entry holds it on success and it is
// released here on failure, so callers must not unref it afterwards.
int Register(TTaskLink* Task, std::string Name, AVHWDeviceType Type, AVBufferRef* Device, HWDevice** Dev)
{
  HWDevice* Entry = Add(Task);
  if (!Entry) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", AVERROR(ENOMEM));
    ff::av_buffer_unref(&Device);
    return AVERROR(ENOMEM);
  }
  Entry->name = std::move(Name);
  Entry->type = Type;
  Entry->device.reset(Device);
  if (Dev)
    *Dev = Entry;
  return 0;
}

} // namespace

HWDevice* FindHWDeviceByType(TTaskLink* Task, AVHWDeviceType Type)
{
  std::lock_guard Guard(RegistryLock());
  HWDevice* Found = nullptr;
  for (const auto& D : Task->HWDevices)
    if (D->type == Type) {
      if (Found)
        return nullptr; // more than one: none is the obvious choice
      Found = D.get();
    }
  return Found;
}

HWDevice* FindHWDeviceByName(TTaskLink* Task, const char* Name)
{
  std::lock_guard Guard(RegistryLock());
  return FindByName(Task, Name);
}

int InitHWDeviceFromString(TTaskLink* Task, const char* Arg, HWDevice** Dev)
{
  std::lock_guard Guard(RegistryLock());
  const char* Reason = "parse error";
  AVDictionary* Options = nullptr;
  AVBufferRef* Device = nullptr;
  int Ret = 0;
  std::string Name;

  // Cuts the type off at the first separator: "cuda=gpu:1" gives TypeLen 4 and leaves P on the
  // "=". Without a separator P stands on the closing zero.
  const size_t TypeLen = std::strcspn(Arg, ":=@,");
  const std::string TypeName(Arg, TypeLen);
  const AVHWDeviceType Type = ff::av_hwdevice_find_type_by_name(TypeName.c_str());
  const char* P = Arg + TypeLen;
  // Entries parsed before a failure may stay in Options; the Invalid exit frees them.
  auto ParseOptions = [&](const char* Text) {
    if (ff::av_dict_parse_string(&Options, Text, "=", ",", 0) < 0) {
      Reason = "failed to parse options";
      return false;
    }
    return true;
  };

  // C++ forbids a goto past an initialised variable of the same scope, so new locals below this
  // point belong in inner blocks.
  if (Type == AV_HWDEVICE_TYPE_NONE) {
    Reason = "unknown device type";
    goto Invalid;
  }
  if (*P == '=') {
    // The name ends where the next part starts ("cuda=x=y" has no third part).
    const size_t NameLen = std::strcspn(P + 1, ":@,=");
    // For "cuda=gpu:1" the name is "gpu" and P then moves on to the ":".
    Name.assign(P + 1, NameLen);
    if (Name.empty())
      goto Invalid;
    if (FindByName(Task, Name.c_str())) {
      Reason = "named device already exists";
      goto Invalid;
    }
    P += 1 + NameLen;
  } else {
    Name = DefaultName(Task, Type);
    if (Name.empty()) {
      Ret = AVERROR(ENOMEM);
      goto Failed;
    }
  }

  if (!*P) {
    Ret = ff::av_hwdevice_ctx_create(&Device, Type, nullptr, nullptr, 0);
  } else if (*P == ':') {
    ++P;
    // The device text runs to the first comma: ":1,a=b" gives device "1" and options "a=b". An
    // empty text is passed as null, which asks for the default device.
    const size_t DeviceLen = std::strcspn(P, ",");
    const std::string DeviceText(P, DeviceLen);
    P += DeviceLen;
    if (*P == ',' && !ParseOptions(P + 1))
      goto Invalid;
    Ret = ff::av_hwdevice_ctx_create(&Device, Type, DeviceText.empty() ? nullptr : DeviceText.c_str(), Options, 0);
  } else if (*P == '@') {
    // Everything after the "@" is the source's name, and that device must already be registered in
    // this task.
    HWDevice* Src = FindByName(Task, P + 1);
    if (!Src) {
      Reason = "invalid source device name";
      goto Invalid;
    }
    Ret = ff::av_hwdevice_ctx_create_derived(&Device, Type, Src->device.get(), 0);
  } else if (*P == ',') {
    if (!ParseOptions(P + 1))
      goto Invalid;
    Ret = ff::av_hwdevice_ctx_create(&Device, Type, nullptr, Options, 0);
  } else {
    goto Invalid;
  }
  if (Ret < 0)
    goto Failed;
  ff::av_dict_free(&Options);
  return Register(Task, std::move(Name), Type, Device, Dev);

Invalid:
  AVLogFmt(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", Arg, Reason);
  ff::av_dict_free(&Options);
  return AVERROR(EINVAL);

Failed:
  AVLogFmt(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", Ret);
  ff::av_buffer_unref(&Device);
  ff::av_dict_free(&Options);
  return Ret;
}

int InitHWDeviceFromType(TTaskLink* Task, AVHWDeviceType Type, const char* Device, HWDevice** Dev)
{
  std::lock_guard Guard(RegistryLock());
  std::string Name = DefaultName(Task, Type);
  if (Name.empty())
    return AVERROR(ENOMEM);
  AVBufferRef* Ref = nullptr;
  const int Ret = ff::av_hwdevice_ctx_create(&Ref, Type, Device, nullptr, 0);
  if (Ret < 0) {
    AVLogFmt(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", Ret);
    ff::av_buffer_unref(&Ref);
    return Ret;
  }
  return Register(Task, std::move(Name), Type, Ref, Dev);
}

// An explicit device wins; otherwise the one registered last is taken. The caller owns the
// returned reference and must release it.
AVBufferRef* HWDeviceForFilters(TTaskLink* Task, HWDevice* Explicit)
{
  std::lock_guard Guard(RegistryLock());
  if (Explicit)
    return ff::av_buffer_ref(Explicit->device.get());
  if (Task->HWDevices.empty())
    return nullptr;
  const HWDevice* Last = Task->HWDevices.back().get();
  if (Task->HWDevices.size() > 1) {
    const char* TypeName = ff::av_hwdevice_get_type_name(Last->type);
    AVLogFmt(nullptr, AV_LOG_WARNING,
             "There are %d hardware devices. device %s of type %s is picked for filters by default. Set hardware "
             "device explicitly with the filter_hw_device option if device %s is not usable for filters.\n",
             static_cast<int>(Task->HWDevices.size()), Last->name.c_str(), TypeName ? TypeName : "",
             Last->name.c_str());
  }
  return ff::av_buffer_ref(Last->device.get());
}

void FreeHWDevices(TTaskLink* Task)
{
  std::lock_guard Guard(RegistryLock());
  // Reset together with the list, so that it does not outlast the entries.
  Task->FilterHWDevice = nullptr;
  Task->HWDevices.clear();
}

HWDevice* AddHWDevice(TTaskLink* Task)
{
  std::lock_guard Guard(RegistryLock());
  return Add(Task);
}

std::string DefaultHWDeviceName(TTaskLink* Task, AVHWDeviceType Type)
{
  std::lock_guard Guard(RegistryLock());
  return DefaultName(Task, Type);
}

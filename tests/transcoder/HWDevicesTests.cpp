/*
 * Tests how a task creates, names, finds and frees hardware devices. The fixture replaces two
 * FFmpeg function pointers with fakes that record each request in the global Calls, and puts the
 * real ones back afterwards. Specifications go in directly or through Parse as command line
 * options; the tests then compare the recorded type, device and options with the text, and look at
 * the task's device list. Since Calls and FailWith are shared by all the tests, SetUp clears both.
 */
#include "FFmpegTask.h"
#include "HWDevices.h"
#include "LogCollector.h"
#include "TaskOptions.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// No machine here has an accelerator: device creation goes through fakes
// that hand out a plain buffer and remember what they were asked.
struct TCreateCall {
  AVHWDeviceType Type;
  std::string Device; // "(null)" when none
  std::string Options;
  // The parent of a derived device, null for a direct creation. It is kept for comparing addresses
  // and holds no reference.
  AVBufferRef* Source;
};
// Global because the fakes stand in for plain C functions and have no object to keep state in.
std::vector<TCreateCall> Calls;
// An AVERROR code that FakeCreate returns instead of making a device; 0 lets it succeed.
// FakeCreateDerived does not look at it.
int FailWith = 0;

int FakeCreate(AVBufferRef** Ref, AVHWDeviceType Type, const char* Device, AVDictionary* Opts, int)
{
  // Joins the options in the order of the dictionary, so two of them read "primary_ctx=1;x=2;".
  std::string OptText;
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Opts, E)))
    OptText += std::string(E->key) + "=" + E->value + ";";
  // Recorded before the failure check, so refused creations are counted as well.
  Calls.push_back({Type, Device ? Device : "(null)", OptText, nullptr});
  if (FailWith)
    return FailWith;
  *Ref = ff::av_buffer_allocz(16);
  return *Ref ? 0 : AVERROR(ENOMEM);
}

int FakeCreateDerived(AVBufferRef** Ref, AVHWDeviceType Type, AVBufferRef* Src, int)
{
  Calls.push_back({Type, "(derived)", "", Src});
  *Ref = ff::av_buffer_allocz(16);
  return *Ref ? 0 : AVERROR(ENOMEM);
}

// Loads the libraries before the task member is built.
struct TLoadedLibraries {
  TLoadedLibraries() { LoadTestLibraries(EncoderLibs); }
};

class HWDevices : public ::testing::Test {
protected:
  // Must stay declared above Task: members are built in order of declaration, and before SetUp
  // runs.
  TLoadedLibraries Libraries;

  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    // The pointers are variables shared by the whole program; if they were not restored in
    // TearDown, later tests would get the fakes.
    SavedCreate = ff::av_hwdevice_ctx_create;
    SavedDerived = ff::av_hwdevice_ctx_create_derived;
    ff::av_hwdevice_ctx_create = FakeCreate;
    ff::av_hwdevice_ctx_create_derived = FakeCreateDerived;
    Calls.clear();
    FailWith = 0;
  }
  void TearDown() override
  {
    ff::av_hwdevice_ctx_create = SavedCreate;
    ff::av_hwdevice_ctx_create_derived = SavedDerived;
  }

  int Parse(TFFmpeg& T, std::vector<std::string> Args)
  {
    // Args is taken by value, so these pointers lead to writable strings that last until the parse
    // returns. There is no program name in front; the first element is already an option.
    std::vector<char*> Argv;
    for (std::string& A : Args)
      Argv.push_back(A.data());
    return ParseTaskOptions(&T, static_cast<int>(Argv.size()), Argv.data(), nullptr);
  }

  decltype(ff::av_hwdevice_ctx_create) SavedCreate = nullptr;
  decltype(ff::av_hwdevice_ctx_create_derived) SavedDerived = nullptr;
  TFFmpeg Task;
};

TEST_F(HWDevices, ATypeAloneGetsTheNextDefaultName)
{
  HWDevice* A = nullptr;
  HWDevice* B = nullptr;
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda", &A), 0);
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda", &B), 0);
  EXPECT_EQ(A->name, "cuda0");
  EXPECT_EQ(B->name, "cuda1");
  EXPECT_EQ(A->type, AV_HWDEVICE_TYPE_CUDA);
  EXPECT_NE(A->device, nullptr);
  // Asking for a name does not reserve it: the device created next still gets cuda2.
  EXPECT_EQ(DefaultHWDeviceName(&Task, AV_HWDEVICE_TYPE_CUDA), "cuda2");
  HWDevice* C = nullptr;
  // The "1" is the device to open and has no part in the name, which follows the numbering.
  ASSERT_EQ(InitHWDeviceFromType(&Task, AV_HWDEVICE_TYPE_CUDA, "1", &C), 0);
  EXPECT_EQ(C->name, "cuda2");
  EXPECT_EQ(Calls.back().Device, "1");
  EXPECT_EQ(FindHWDeviceByName(&Task, "cuda1"), B);
  EXPECT_EQ(FindHWDeviceByName(&Task, "cuda9"), nullptr);
}

TEST_F(HWDevices, SpecificationsAreReadPartByPart)
{
  // The form is type=name:device, and the device may itself contain slashes.
  ASSERT_EQ(Parse(Task, {"-init_hw_device", "vaapi=va:/dev/dri/renderD128"}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Type, AV_HWDEVICE_TYPE_VAAPI);
  EXPECT_EQ(Calls[0].Device, "/dev/dri/renderD128");
  HWDevice* Va = FindHWDeviceByName(&Task, "va");
  ASSERT_NE(Va, nullptr);

  // Without a name the device follows the type directly, and the first comma begins the options.
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda:0,primary_ctx=1,x=2", nullptr), 0);
  EXPECT_EQ(Calls.back().Device, "0");
  EXPECT_EQ(Calls.back().Options, "primary_ctx=1;x=2;");
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda=c,primary_ctx=1", nullptr), 0);
  EXPECT_EQ(Calls.back().Device, "(null)");
  EXPECT_EQ(Calls.back().Options, "primary_ctx=1;");
  // A colon with nothing behind it counts as no device at all, not as an empty name.
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda=d:", nullptr), 0);
  EXPECT_EQ(Calls.back().Device, "(null)");
  // The part after @ names a registered device to derive from, so va has to exist by now.
  ASSERT_EQ(InitHWDeviceFromString(&Task, "opencl=ocl@va", nullptr), 0);
  EXPECT_EQ(Calls.back().Device, "(derived)");
  EXPECT_EQ(Calls.back().Source, Va->device.get());
  EXPECT_NE(FindHWDeviceByName(&Task, "ocl"), nullptr);

  // The qsv shorthand names its device and passes the child device on.
  ASSERT_EQ(Parse(Task, {"-qsv_device", "/dev/dri/renderD129"}), 0);
  EXPECT_EQ(Calls.back().Type, AV_HWDEVICE_TYPE_QSV);
  EXPECT_EQ(Calls.back().Device, "hw_any");
  EXPECT_EQ(Calls.back().Options, "child_device=/dev/dri/renderD129;");
  EXPECT_NE(FindHWDeviceByName(&Task, "__qsv_device"), nullptr);
}

TEST_F(HWDevices, InvalidSpecificationsNameTheirReason)
{
  // Registers va, which the first row then tries to use a second time.
  ASSERT_EQ(InitHWDeviceFromString(&Task, "vaapi=va:/dev/dri/renderD128", nullptr), 0);
  struct TCase {
    const char* Spec;
    const char* Reason;
  } Cases[] = {
      {"vaapi=va", "named device already exists"},
      {"foo", "unknown device type"},
      {"cuda=x=y", "parse error"},
      {"cuda=", "parse error"},
      {"cuda;x", "unknown device type"},
      {"d3d11va=d@nosuch", "invalid source device name"},
      {"cuda,novalue", "failed to parse options"},
      {"cuda:0,novalue", "failed to parse options"},
  };
  // Both counts are compared after the loop: a bad specification must be refused before a device
  // is created, not cleaned up afterwards.
  const size_t Count = Task.HWDevices.size();
  const size_t Made = Calls.size();
  for (const TCase& C : Cases) {
    TLogCollector Log;
    TLogCapture Capture(Log, llError);
    HWDevice* Dev = nullptr;
    EXPECT_EQ(InitHWDeviceFromString(&Task, C.Spec, &Dev), AVERROR(EINVAL)) << C.Spec;
    EXPECT_TRUE(Log.Contains(std::string("Invalid device specification \"") + C.Spec + "\": " + C.Reason)) << C.Spec;
    EXPECT_EQ(Dev, nullptr);
  }
  EXPECT_EQ(Task.HWDevices.size(), Count);
  EXPECT_EQ(Calls.size(), Made);
}

TEST_F(HWDevices, AFailedCreationRegistersNothing)
{
  FailWith = AVERROR(ENODEV);
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  // The creation's own error comes back unchanged, not turned into EINVAL as for a specification
  // that cannot be read.
  EXPECT_EQ(InitHWDeviceFromString(&Task, "cuda", nullptr), AVERROR(ENODEV));
  EXPECT_EQ(InitHWDeviceFromType(&Task, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr), AVERROR(ENODEV));
  EXPECT_TRUE(Log.Contains("Device creation failed: " + std::to_string(AVERROR(ENODEV)) + "."));
  EXPECT_TRUE(Task.HWDevices.empty());
  // The option reports it as the parse's failure.
  EXPECT_EQ(Parse(Task, {"-init_hw_device", "cuda"}), AVERROR(ENODEV));
}

TEST_F(HWDevices, LookupByTypeNeedsASingleDevice)
{
  EXPECT_EQ(FindHWDeviceByType(&Task, AV_HWDEVICE_TYPE_CUDA), nullptr);
  HWDevice* A = nullptr;
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda", &A), 0);
  ASSERT_EQ(InitHWDeviceFromString(&Task, "vaapi", nullptr), 0);
  // The vaapi device does not count, as only one of the two has the type asked for.
  EXPECT_EQ(FindHWDeviceByType(&Task, AV_HWDEVICE_TYPE_CUDA), A);
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda", nullptr), 0);
  // With two of the type the choice would be ambiguous, so the lookup gives null, just as when
  // there is none.
  EXPECT_EQ(FindHWDeviceByType(&Task, AV_HWDEVICE_TYPE_CUDA), nullptr);
}

TEST_F(HWDevices, FiltersGetTheExplicitOrTheLastDevice)
{
  EXPECT_EQ(HWDeviceForFilters(&Task, nullptr), nullptr);
  HWDevice* A = nullptr;
  HWDevice* B = nullptr;
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda", &A), 0);
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  AVBufferRef* Ref = HWDeviceForFilters(&Task, nullptr);
  // Compares data and not the references: the call returns a reference of its own, which the
  // caller must release, as the next line does.
  EXPECT_EQ(Ref->data, A->device->data);
  ff::av_buffer_unref(&Ref);
  EXPECT_FALSE(Log.Contains("hardware devices"));
  ASSERT_EQ(InitHWDeviceFromString(&Task, "vaapi", &B), 0);
  Ref = HWDeviceForFilters(&Task, nullptr);
  // With several devices the last one registered is picked, and a warning says so.
  EXPECT_EQ(Ref->data, B->device->data);
  ff::av_buffer_unref(&Ref);
  EXPECT_TRUE(Log.Contains("There are 2 hardware devices. device vaapi0 of type vaapi is picked for filters by default. "
                           "Set hardware device explicitly with the filter_hw_device option if device vaapi0 is not "
                           "usable for filters."));
  // An explicit device wins over that default, even though it is not the last.
  Ref = HWDeviceForFilters(&Task, A);
  EXPECT_EQ(Ref->data, A->device->data);
  ff::av_buffer_unref(&Ref);
}

TEST_F(HWDevices, FilterDeviceOptionNamesOneRegisteredDevice)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(Parse(Task, {"-filter_hw_device", "gpu"}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid filter device gpu."));
  // Options are handled from left to right, so the device exists when the second option looks it
  // up.
  ASSERT_EQ(Parse(Task, {"-init_hw_device", "cuda=gpu", "-filter_hw_device", "gpu"}), 0);
  ASSERT_NE(Task.FilterHWDevice, nullptr);
  EXPECT_EQ(Task.FilterHWDevice->name, "gpu");
  // Refused although it names the same device again: the option may be given once per task.
  EXPECT_EQ(Parse(Task, {"-filter_hw_device", "gpu"}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Only one filter device can be used."));
}

TEST_F(HWDevices, ListingTheTypesEndsTheParse)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // AVERROR_EXIT tells the caller to end here because the request was only for information.
  EXPECT_EQ(Parse(Task, {"-init_hw_device", "list"}), AVERROR_EXIT);
  EXPECT_TRUE(Log.Contains("Supported hardware device types:"));
  EXPECT_EQ(Parse(Task, {"-hwaccels"}), AVERROR_EXIT);
  EXPECT_TRUE(Log.Contains("Hardware acceleration methods:"));
}

TEST_F(HWDevices, EachTaskKeepsAndFreesItsOwnDevices)
{
  TFFmpeg Other;
  ASSERT_EQ(InitHWDeviceFromString(&Task, "cuda", nullptr), 0);
  ASSERT_EQ(InitHWDeviceFromString(&Other, "cuda", nullptr), 0);
  ASSERT_EQ(InitHWDeviceFromString(&Other, "vaapi=shared", nullptr), 0);
  // Names are per task: both start at cuda0, and a name may repeat across tasks.
  EXPECT_EQ(Task.HWDevices[0]->name, "cuda0");
  EXPECT_EQ(Other.HWDevices[0]->name, "cuda0");
  ASSERT_EQ(InitHWDeviceFromString(&Task, "vaapi=shared", nullptr), 0);
  // Points the filter device at a registered one, to show that freeing clears this pointer too and
  // does not leave it dangling.
  Task.FilterHWDevice = FindHWDeviceByName(&Task, "shared");
  FreeHWDevices(&Task);
  EXPECT_TRUE(Task.HWDevices.empty());
  EXPECT_EQ(Task.FilterHWDevice, nullptr);
  ASSERT_EQ(Other.HWDevices.size(), 2u);
  // Other has a device of the same name as one just freed, so this fails if freeing reached beyond
  // its own task.
  EXPECT_NE(FindHWDeviceByName(&Other, "shared"), nullptr);
  EXPECT_NE(Other.HWDevices[1]->device, nullptr);
  FreeHWDevices(&Other);
}

} // namespace

// Each test runs in a process of its own (CTest), so every one starts with
// nothing loaded.
#include "FFApi.h"
#include "FFLoad.h"
#include "FFUTF8.h"
#include "LogCollector.h"
#include "SoundTouchApi.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A copy of the staged library folder, less the named files.
void CopyStagedLibraries(const fs::path& To, const std::vector<std::string>& Except = {})
{
  // Only the direct entries of LibAV are copied, and To must exist and hold none of these names
  // yet, since copy_file throws on an existing target. The copies are files of their own, apart
  // from the staged ones.
  for (auto& E : fs::directory_iterator(GetProgramFolder() + "LibAV")) {
    const std::string Name = E.path().filename().string();
    if (std::find(Except.begin(), Except.end(), Name) == Except.end())
      fs::copy_file(E.path(), To / Name);
  }
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so "a b a" and "c" searched for "a"
// give 1.
size_t Count(const std::vector<std::string>& Lines, const std::string& Part)
{
  size_t N = 0;
  for (auto& L : Lines)
    N += L.find(Part) != std::string::npos;
  return N;
}

} // namespace

TEST(FFLoader, LoadsThePlayerSetOnceWithOneBanner)
{
  TLogCollector Log;
  TLogCapture Capture(Log);
  auto& Loader = FFLoader();
  EXPECT_EQ(Loader.LibraryPath(), GetProgramFolder() + "LibAV");
  ASSERT_TRUE(Loader.LoadLibraries(PlayerLibs)) << Loader.GetLastError();
  // PlayerLibs covers both smaller sets, so no further load is needed for these checks. SoundTouch
  // is in none of them.
  EXPECT_TRUE(Loader.AreLoaded(EncoderLibs));
  EXPECT_TRUE(Loader.AreLoaded(DecoderLibs));
  EXPECT_FALSE(Loader.IsLoaded(liSoundTouch));
  EXPECT_EQ(VersionMajor(TFFLoader::RuntimeVersion(liAVCodec)), 61u);
  EXPECT_EQ(VersionMajor(TFFLoader::RuntimeVersion(liAVUtil)), 59u);
  // SDL2 has no version to report here, and the two queries say so differently: 0 at run time, -1
  // for the build. Comparing them would never give a match.
  EXPECT_EQ(TFFLoader::RuntimeVersion(liSDL2), 0u);
  EXPECT_EQ(TFFLoader::BuildVersion(liAVCodec), LIBAVCODEC_VERSION_INT);
  EXPECT_EQ(TFFLoader::BuildVersion(liSDL2), -1);
  EXPECT_NE(TFFLoader::Configuration(liAVCodec).find("--enable-libx264"), std::string::npos);
  EXPECT_TRUE(TFFLoader::SameConfiguration());
  EXPECT_TRUE(Loader.BannerShown());

  // Loading again, alone or as another set, binds nothing new and logs no
  // second banner.
  ASSERT_TRUE(Loader.LoadLibrary(liAVUtil));
  ASSERT_TRUE(Loader.LoadLibraries(EncoderLibs));
  // The capture began before the first load, so this count spans all three load calls.
  EXPECT_EQ(Count(Log.Texts(), "FFmpeg"), 1u);
}

TEST(FFLoader, BannerWaitsForTheLastFFmpegLibrary)
{
  TLogCollector Log;
  TLogCapture Capture(Log);
  auto& Loader = FFLoader();
  // Six of the seven FFmpeg libraries, with avutil first and avdevice left out. The banner must
  // stay back after each of them, whichever is still missing.
  for (TLibraryId Id : {liAVUtil, liSWScale, liSWResample, liAVCodec, liAVFormat, liAVFilter}) {
    ASSERT_TRUE(Loader.LoadLibrary(Id)) << Loader.GetLastError();
    EXPECT_FALSE(Loader.BannerShown());
  }
  ASSERT_TRUE(Loader.LoadLibrary(liAVDevice));
  EXPECT_TRUE(Loader.BannerShown());
  EXPECT_EQ(Count(Log.Texts(), "FFmpeg"), 1u);
}

TEST(FFLoader, SoundTouchIsLoadedApartWithItsVersion)
{
  auto& Loader = FFLoader();
  EXPECT_EQ(Loader.SoundTouchVersionId(), 0u);
  ASSERT_TRUE(Loader.LoadLibrary(liSoundTouch)) << Loader.GetLastError();
  EXPECT_GE(Loader.SoundTouchVersionId(), 20000u);
  Loader.UnloadLibrary(liSoundTouch);
  EXPECT_EQ(Loader.SoundTouchVersionId(), 0u);
  // Unloading also resets the bound pointer, so a null test on it tells whether the library can be
  // called.
  EXPECT_EQ(st::soundtouch_getVersionId, nullptr);
}

TEST(FFLoader, CheckLoadedNamesTheFirstMissingLibrary)
{
  auto& Loader = FFLoader();
  try {
    Loader.CheckLoaded(DecoderLibs);
    // FAIL returns from the test, so a call that doesn't throw can't slip through to the checks
    // below.
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Library avutil not loaded.");
  }
  ASSERT_TRUE(Loader.LoadLibrary(liAVUtil));
  try {
    Loader.CheckLoaded(DecoderLibs);
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    // With avutil present the check moves on to the next missing member of the set. The argument
    // is a bit mask, one bit per library id, as the last check builds by hand.
    EXPECT_STREQ(E.what(), "Library swscale not loaded.");
  }
  EXPECT_NO_THROW(Loader.CheckLoaded(1u << liAVUtil));
}

TEST(FFLoader, MissingFileFailsTheSetAndUnloadsWhatItLoaded)
{
  TTempDir Dir;
  CopyStagedLibraries(Dir.Path(), {"libswscale.so.8"});
  auto& Loader = FFLoader();
  Loader.SetLibraryPath(Dir.Path().string());
  EXPECT_FALSE(Loader.LoadLibraries(EncoderLibs));
  // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
  // error number and the system's own text open.
  EXPECT_EQ(Loader.GetLastError().rfind("Load library libswscale.so.8 error(#", 0), 0u) << Loader.GetLastError();
  for (int Id = 0; Id < LibraryCount; ++Id)
    EXPECT_FALSE(Loader.IsLoaded(static_cast<TLibraryId>(Id))) << Id;
  EXPECT_EQ(ff::avutil_version, nullptr);
  // Nothing of the folder stays mapped.
  EXPECT_EQ(dlopen((Dir.Path() / "libavutil.so.59").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(FFLoader, MissingExportFailsTheLibraryAndReleasesIt)
{
  TTempDir Dir;
  CopyStagedLibraries(Dir.Path(), {"libswscale.so.8"});
  fs::copy_file(fs::path(STANDIN_DIR) / "libswscale.so.8", Dir / "libswscale.so.8");
  auto& Loader = FFLoader();
  Loader.SetLibraryPath(Dir.Path().string());
  EXPECT_FALSE(Loader.LoadLibraries(DecoderLibs));
  EXPECT_EQ(Loader.GetLastError().rfind("Load function sws_scale@libswscale.so.8 error: ", 0), 0u)
      << Loader.GetLastError();
  EXPECT_FALSE(Loader.IsLoaded(liSWScale));
  EXPECT_FALSE(Loader.IsLoaded(liAVUtil));
  EXPECT_EQ(ff::swscale_version, nullptr);
  // RTLD_NOLOAD never maps a file; it gives a handle only when the library is already in the
  // process. Null therefore proves that the failed load let go of it.
  EXPECT_EQ(dlopen((Dir.Path() / "libswscale.so.8").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(FFLoader, FailedSetKeepsLibrariesLoadedBeforeIt)
{
  LoadTestLibraries(EncoderLibs);
  TTempDir Dir;
  CopyStagedLibraries(Dir.Path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. It isn't a shared library, so dlopen refuses it although the file exists.
  std::ofstream(Dir / "libSoundTouchDll.so.1") << "not a library";
  auto& Loader = FFLoader();
  Loader.SetLibraryPath(Dir.Path().string());
  EXPECT_FALSE(Loader.LoadLibraries(PlayerLibs | (1u << liSoundTouch)));
  EXPECT_NE(Loader.GetLastError().find("libSoundTouchDll.so.1"), std::string::npos) << Loader.GetLastError();
  EXPECT_TRUE(Loader.AreLoaded(EncoderLibs)); // in use elsewhere: kept
  EXPECT_FALSE(Loader.IsLoaded(liSDL2));      // loaded by the failed call: gone
  EXPECT_NE(ff::avcodec_version, nullptr);
}

TEST(FFLoader, LibraryMessagesReachTheLogWorker)
{
  // av_log and av_log_get_level are pointers bound by the load, so avutil has to come before any
  // call through them.
  LoadTestLibraries(1u << liAVUtil);
  TLogCollector Log;
  TLogCapture Capture(Log, llVerbose);
  EXPECT_EQ(ff::av_log_get_level(), AV_LOG_VERBOSE); // the level goes to the library
  const TTempDir Dir;
  auto& Hub = LogWorker();
  Hub.SetLogFile((Dir / "Cut.log").string());
  Hub.SetLogToFile(true);

  TEngineLogContext Ctx{GetEngineLogClass(), nullptr};
  const AVClass Fake = [] {
    AVClass C{};
    C.class_name = "FakeDemuxer";
    return C;
  }();
  // av_log takes a context whose first member points to an AVClass, so this one pointer is enough
  // to pose as a library object.
  struct {
    const AVClass* Class;
  } Lib{&Fake};
  ff::av_log(&Lib, AV_LOG_WARNING, "odd %s\n", "packet");
  ff::av_log(&Ctx, AV_LOG_ERROR, "%s", "engine line\n");
  // Debug is 48 and the level set above is verbose, 40. Higher numbers are more detailed, so this
  // line is dropped and two remain.
  ff::av_log(nullptr, AV_LOG_DEBUG, "filtered\n");
  Hub.SetLogToFile(false);

  std::ostringstream Expected;
  Expected << "[FakeDemuxer @ " << static_cast<void*>(&Lib) << "] [Warning] odd packet";
  const auto Texts = Log.Texts();
  ASSERT_EQ(Texts.size(), 2u);
  EXPECT_EQ(Texts[0], Expected.str());
  EXPECT_EQ(Texts[1], "[NULL] [Error] engine line");
  std::ifstream In(Dir / "Cut.log", std::ios::binary);
  const std::string File((std::istreambuf_iterator<char>(In)), {});
  EXPECT_EQ(File, Texts[0] + "\r\n" + Texts[1] + "\r\n");
}

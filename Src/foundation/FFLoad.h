// The run-time loader of the media libraries. Libraries are loaded as named
// sets from one folder (the LibAV folder beside the program unless a caller
// sets another), all or none, and every function the engine calls is bound
// into its slot (FFApi.h, SDLApi.h, SoundTouchApi.h).
//
// Threading: the loader holds no lock. Libraries are loaded and unloaded on
// the main thread only, before any worker thread uses them and never while a
// component exists; afterwards every thread reads the bound slots freely.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum TLibraryId : uint8_t {
  liAVUtil,
  liSWScale,
  liSWResample,
  liAVCodec,
  liAVFormat,
  liAVFilter,
  liAVDevice,
  liMSVCRT, // the C run-time: libc.so.6, always by bare name
  liSDL2,
  liSoundTouch,
};
inline constexpr int LibraryCount = 10;

// Bit n stands for library id n.
using TLibraryIds = uint16_t;
inline constexpr TLibraryIds DecoderLibs = 0x00FF;
inline constexpr TLibraryIds EncoderLibs = 0x00FF;
inline constexpr TLibraryIds PlayerLibs = 0x01FF;
inline constexpr TLibraryIds BannerLibs = 0x007F;

inline constexpr uint32_t VersionMajor(uint32_t V) { return V >> 16; }
inline constexpr uint32_t VersionMinor(uint32_t V) { return (V >> 8) & 255; }
inline constexpr uint32_t VersionMicro(uint32_t V) { return V & 255; }

class TFFLoader {
public:
  // The one loader; created at first use, never unloads at process end.
  static TFFLoader& Instance();

  void SetLibraryPath(const std::string& Folder);
  std::string LibraryPath() const { return FLibraryPath; }
  std::string GetLastError() const { return FLastError; }

  bool LoadLibrary(TLibraryId Id);
  // All or none: a failure unloads what this call loaded.
  bool LoadLibraries(TLibraryIds Set);
  void UnloadLibrary(TLibraryId Id);
  void UnloadLibraries(TLibraryIds Set);
  bool IsLoaded(TLibraryId Id) const;
  bool AreLoaded(TLibraryIds Set) const;
  // Throws std::runtime_error "Library %s not loaded." for the first member
  // that is not loaded.
  void CheckLoaded(TLibraryIds Set) const;

  static std::string LibraryName(TLibraryId Id);
  // The file name as the loader opens it ("libavcodec.so.61").
  static std::string LibraryFileName(TLibraryId Id);
  // Version of the headers the engine was built against; -1 for ids 7-9.
  static int BuildVersion(TLibraryId Id);
  // The loaded library's own version; 0 when not bound or for ids 7-9.
  static uint32_t RuntimeVersion(TLibraryId Id);
  static std::string Configuration(TLibraryId Id);
  static bool SameConfiguration();
  // SoundTouch's version id once bound, else 0.
  uint32_t SoundTouchVersionId() const { return FSoundTouchVersionId; }

  // dlopen of Folder/FileName when that file exists, else of FileName from
  // the system search path. Null on failure, with Error set.
  static void* LoadDLL(const std::string& Folder, const std::string& FileName, std::string& ShownName,
                       std::string& Error);
  // The export's address; throws "Load function %s@%s error: %s" when it is
  // missing and not optional.
  static void* BindExport(const std::string& FileName, void* Handle, const char* ExportName, bool Optional);

  // Called once per process, on the loading thread, as soon as the FFmpeg
  // libraries (BannerLibs) are all loaded; the common options log the banner
  // from it. Adding the same notice again does nothing; a notice added after
  // that moment is never called.
  using TNotice = void (*)();
  static void AddLibrariesLoadedNotice(TNotice Notice);
  // True once the FFmpeg libraries have been loaded and the notices given.
  bool BannerShown() const { return FBannerShown; }

private:
  TFFLoader();
  struct TStatus {
    void* Handle = nullptr;
    bool Bound = false;
  };

  std::array<TStatus, LibraryCount> FStatus{};
  std::string FLibraryPath;
  std::string FLastError;
  bool FBannerShown = false;
  bool FHookLog = true;
  uint32_t FSoundTouchVersionId = 0;
};

inline TFFLoader& FFLoader() { return TFFLoader::Instance(); }

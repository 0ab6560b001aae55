/*
 * Reads and writes the program's options in Options.ini and works out, and creates, the private
 * folders that hold them. LoadSettings first fills the empty folder fields, then takes over an old
 * options file if one is due, and only then reads the values. The saving and open-path functions
 * build the file name from ConfigFolder without filling it, so they need an object that has been
 * through LoadSettings or had that field set. AppSettings hands out one shared object, but the
 * other functions work on whichever object they are given.
 */
#include "UnitSettings.h"

#include "FFUTF8.h"
#include "IniFile.h"
#include "UnitRapidtrimFunction.h"

#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

// The field's spelling becomes its key: MS_Ok yields the text "MS_Ok" and a pointer to that
// member, so renaming a field renames its key too.
#define MESSAGE_KEY(Name) TMessageKey{#Name, &TMessageTexts::Name}

// The size is written by hand: an entry too many fails to compile, while one too few leaves an
// empty entry at the end without an error.
const std::array<TMessageKey, 49> MessageKeys{
    MESSAGE_KEY(MS_Ok),          MESSAGE_KEY(MS_Info),         MESSAGE_KEY(MS_Error),
    MESSAGE_KEY(MS_Cancel),      MESSAGE_KEY(MS_Open),         MESSAGE_KEY(MS_Len),
    MESSAGE_KEY(MS_File),        MESSAGE_KEY(MS_Size),         MESSAGE_KEY(MS_ErrorOpen),
    MESSAGE_KEY(MS_ErrorLib),    MESSAGE_KEY(MS_InfoMaxItem),  MESSAGE_KEY(MS_BtnDel),
    MESSAGE_KEY(MS_BtnResume),   MESSAGE_KEY(MS_BtnPause),     MESSAGE_KEY(MS_Auto),
    MESSAGE_KEY(MS_Custom),      MESSAGE_KEY(MS_DelQuery),     MESSAGE_KEY(MS_DelQuery2),
    MESSAGE_KEY(MS_DelQuery3),   MESSAGE_KEY(MS_Items1),       MESSAGE_KEY(MS_PathNotExist),
    MESSAGE_KEY(MS_InfoComplet), MESSAGE_KEY(MS_InfoCancelTask), MESSAGE_KEY(MS_Process),
    MESSAGE_KEY(MS_FileExists),  MESSAGE_KEY(MS_NameNull),     MESSAGE_KEY(MS_NeedMore),
    MESSAGE_KEY(MS_NeedSel),     MESSAGE_KEY(MS_NeedVideo),    MESSAGE_KEY(MS_OpenInfo),
    MESSAGE_KEY(MS_WizardInfo1), MESSAGE_KEY(MS_WizardInfo2),  MESSAGE_KEY(MS_WizardInfo3),
    MESSAGE_KEY(MS_Clip),        MESSAGE_KEY(MS_NotWrite),     MESSAGE_KEY(MS_Capture),
    MESSAGE_KEY(MS_Check),       MESSAGE_KEY(MS_Preparing),
    MESSAGE_KEY(MS_DL),          MESSAGE_KEY(MS_NotDL),
    MESSAGE_KEY(MS_NotInfo),     MESSAGE_KEY(MS_NotRun),       MESSAGE_KEY(MS_H264Err),
    MESSAGE_KEY(MS_CloseBusy),
    MESSAGE_KEY(MS_NotAdded),    MESSAGE_KEY(MS_NoBrowser),    MESSAGE_KEY(MS_CheckCancelled),
    MESSAGE_KEY(MS_CheckingInputs),
    MESSAGE_KEY(MS_EndedEarly),
};

#undef MESSAGE_KEY

TAppSettings& AppSettings()
{
  // Built on the first call, once even if threads race for it; that guarantee covers the
  // construction, not later access to the fields.
  static TAppSettings Settings;
  return Settings;
}

static std::string WithoutTrailingSlash(std::string Folder)
{
  // "/home/u//" becomes "/home/u", and "/" becomes empty, so appending "/.config" never doubles
  // the slash.
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  return Folder;
}

namespace {

// Folder and its missing parents are created for this user alone (the
// settings and logs name the user's files); a folder of ours that is there
// already is brought to 0700 too.
void MakePrivateFolder(const std::string& Folder)
{
  std::vector<std::filesystem::path> Missing;
  // Climbs from Folder towards the root, collecting levels until one exists. With only /home/u
  // present, /home/u/.config/Trimweld collects Trimweld, then .config.
  for (std::filesystem::path P = Folder; P.has_relative_path(); P = P.parent_path()) {
    struct stat St;
    if (::stat(P.c_str(), &St) == 0)
      break;
    Missing.push_back(P);
  }
  // Walked backwards because a parent must exist before its child. EEXIST is accepted since
  // another process may have made the level in the meantime.
  for (auto Level = Missing.rbegin(); Level != Missing.rend(); ++Level)
    if (::mkdir(Level->c_str(), 0700) != 0 && errno != EEXIST) {
      qWarning("Cannot create %s: %s", Level->c_str(), std::strerror(errno));
      return;
    }
  // Working through a descriptor makes the owner check and the mode change apply to the same
  // folder even if the path is renamed in between; O_DIRECTORY refuses anything else.
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) {
    qWarning("Cannot open the folder %s: %s", Folder.c_str(), std::strerror(errno));
    return;
  }
  struct stat St;
  // A folder owned by someone else is left alone, and so is one already at 0700; 0755 would be
  // changed. Parents that existed before keep their mode.
  if (::fstat(Fd, &St) == 0 && St.st_uid == ::geteuid() && (St.st_mode & 0777) != 0700 && ::fchmod(Fd, 0700) != 0)
    qWarning("Cannot make %s private: %s", Folder.c_str(), std::strerror(errno));
  ::close(Fd);
}

// $Variable/Trimweld, else Home/Trimweld under the home folder; the
// variable counts only when it holds an absolute path.
std::string UserFolder(const char* Variable, const char* Home)
{
  std::string Base = GetEnvUtf8(Variable).value_or("");
  if (Base.empty() || Base[0] != '/')
    Base = WithoutTrailingSlash(GetShellFolder("")) + Home;
  // With the variable unset and a home of /home/u, "/.config" leads to
  // "/home/u/.config/Trimweld/". Callers append file names directly, so the final slash matters.
  const std::string Folder = IncludeTrailingPathDelimiter(Base) + "Trimweld";
  MakePrivateFolder(Folder);
  return Folder + "/";
}

} // namespace

std::string GetConfigFolder()
{
  return UserFolder("XDG_CONFIG_HOME", "/.config");
}

std::string GetStateFolder()
{
  return UserFolder("XDG_STATE_HOME", "/.local/state");
}

std::string SettingsFileName(const TAppSettings& Settings)
{
  // Plain joining, so ConfigFolder must end in "/".
  return Settings.ConfigFolder + "Options.ini";
}

std::string OldSettingsMarkerName(const TAppSettings& Settings)
{
  return Settings.ConfigFolder + "OldOptionsCopied";
}

namespace {

void FillFolders(TAppSettings& Settings)
{
  // A folder set beforehand is kept, which also makes repeated calls harmless; only an empty field
  // triggers the lookup and creation.
  if (Settings.AppFolder.empty())
    Settings.AppFolder = GetAppFolder();
  if (Settings.ConfigFolder.empty())
    Settings.ConfigFolder = GetConfigFolder();
  if (Settings.StateFolder.empty())
    Settings.StateFolder = GetStateFolder();
}

// Settings an older version kept beside the program (an UPDATE section
// written there) move along once. The marker stays when the user deletes
// Options.ini to start afresh, so the old file does not come back.
void TakeOverOldSettings(const TAppSettings& Settings)
{
  const std::string File = SettingsFileName(Settings);
  const std::string Old = IncludeTrailingPathDelimiter(Settings.AppFolder) + "Options.ini";
  const std::string Marker = OldSettingsMarkerName(Settings);
  std::error_code Error;
  // Old equals File when the program's folder is the config folder, and there is nothing to move.
  // symlink_status looks at the link itself, so even a dangling link counts as a marker.
  if (Old == File || !std::filesystem::is_regular_file(Old, Error) ||
      std::filesystem::exists(std::filesystem::symlink_status(Marker, Error)))
    return;
  // Settings of the config folder (from an earlier start) hold over the old
  // file from now on.
  if (!std::filesystem::exists(std::filesystem::symlink_status(File, Error)) &&
      !std::filesystem::copy_file(Old, File, std::filesystem::copy_options::skip_existing, Error) && Error) {
    // copy_file also returns false when it skips an existing file, so Error decides whether it
    // failed. Returning without a marker lets the next start try again.
    qWarning("Cannot copy %s to %s: %s", Old.c_str(), File.c_str(), Error.message().c_str());
    return;
  }
  // Made only after the copy, or when the config folder already had its settings. O_EXCL refuses
  // any entry already under that name.
  const int Fd = ::open(Marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) {
    qWarning("Cannot write %s: %s", Marker.c_str(), std::strerror(errno));
    return;
  }
  // The text merely records where the settings came from; the test above looks at the marker's
  // existence alone, so a failed write still ends the takeover.
  const std::string Text = Old + "\n";
  if (::write(Fd, Text.data(), Text.size()) < 0)
    qWarning("Cannot write %s: %s", Marker.c_str(), std::strerror(errno));
  ::close(Fd);
}

} // namespace

void LoadSettings(TAppSettings& Settings)
{
  // The order matters: the takeover needs the folder names, and it must finish before the reads
  // below so that copied settings count in this very start.
  FillFolders(Settings);
  TakeOverOldSettings(Settings);
  const TIniFile Ini(SettingsFileName(Settings));
  if (!Ini.ReadComplete())
    qWarning("Cannot read %s completely: the defaults apply and the file is left as it is",
             Ini.FileName().c_str());
  Settings.LanguageName = Ini.ReadString("LANGUAGE", "Default", "English");
  Settings.CaptureImgFormat = Ini.ReadInteger("NORMAL", "CaptureImgFormat", 0);
  Settings.OutputFolder = Ini.ReadString("NORMAL", "OutputFolder", "");
  Settings.CustomName = Ini.ReadString("NORMAL", "CustomName", "xxx");
  Settings.NameOneIdx = Ini.ReadInteger("NORMAL", "NameOneIdx", 0);
  Settings.NameTwoIdx = Ini.ReadInteger("NORMAL", "NameTwoIdx", 0);
  Settings.Log = Ini.ReadBool("NORMAL", "Log", false);
  Settings.LogType = Ini.ReadInteger("NORMAL", "LogType", 16);
  // SaveSettings does not write the UPDATE values, so changes made to these fields in memory are
  // not stored by it.
  Settings.UpdateHost = Ini.ReadString("UPDATE", "Host", "");
  Settings.UpdateHostCn = Ini.ReadString("UPDATE", "HostCn", "");
  Settings.UpdateProductId = Ini.ReadString("UPDATE", "ProductId", "K7TZVQ2MPR4XNB8CHJ5DWS6GLE");
  Settings.UpdatePublicKey = Ini.ReadString("UPDATE", "PublicKey", "");
  if (Settings.LanguageName.empty())
    Settings.LanguageName = "English";
  // A relative folder would depend on where the program was started.
  if (Settings.OutputFolder.empty() || Settings.OutputFolder[0] != '/' || !DirectoryExists(Settings.OutputFolder))
    Settings.OutputFolder = GetShellFolder("Personal");
}

bool SaveSettings(const TAppSettings& Settings)
{
  // Stores the fields as they stand, including any fallback LoadSettings chose for the language or
  // the output folder.
  TIniFile Ini(SettingsFileName(Settings));
  Ini.WriteString("LANGUAGE", "Default", Settings.LanguageName);
  Ini.WriteInteger("NORMAL", "CaptureImgFormat", Settings.CaptureImgFormat);
  Ini.WriteString("NORMAL", "OutputFolder", Settings.OutputFolder);
  Ini.WriteString("NORMAL", "CustomName", Settings.CustomName);
  Ini.WriteInteger("NORMAL", "NameOneIdx", Settings.NameOneIdx);
  Ini.WriteInteger("NORMAL", "NameTwoIdx", Settings.NameTwoIdx);
  Ini.WriteBool("NORMAL", "Log", Settings.Log);
  Ini.WriteInteger("NORMAL", "LogType", Settings.LogType);
  std::string Error;
  if (Ini.UpdateFile(&Error))
    return true;
  // The user has nothing to do about it now; the reason goes to the log.
  qWarning("%s", Error.c_str());
  return false;
}

std::string LoadOpenPath(const TAppSettings& Settings, const std::string& Section)
{
  const TIniFile Ini(SettingsFileName(Settings));
  const std::string Path = Ini.ReadString(Section, "OpenPath", "");
  // Each Section has its own OpenPath. A stored path is returned without checking that it still
  // exists; an empty one gives way to the home folder.
  return Path.empty() ? GetShellFolder("") : Path;
}

bool SaveOpenPath(const TAppSettings& Settings, const std::string& Section, const std::string& Folder)
{
  TIniFile Ini(SettingsFileName(Settings));
  // Goes to the file at once, independently of SaveSettings. Storing an empty Folder makes
  // LoadOpenPath fall back again.
  Ini.WriteString(Section, "OpenPath", Folder);
  std::string Error;
  if (Ini.UpdateFile(&Error))
    return true;
  qWarning("%s", Error.c_str());
  return false;
}

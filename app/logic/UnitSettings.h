// The program-wide settings and message texts, and the settings file
// Options.ini (sections LANGUAGE and NORMAL, and the open paths of the work
// windows). One record per process, used on the main thread.
#pragma once

#include <array>
#include <string>

// The message texts of the current language; the English texts until a
// language file is read, and for every key a file lacks.
struct TMessageTexts {
  std::string MS_Ok = "Ok";
  std::string MS_Info = "Information";
  std::string MS_Error = "Error";
  std::string MS_Cancel = "Cancel";
  std::string MS_Open = "Open folder";
  std::string MS_Len = "Length";
  std::string MS_File = "File";
  std::string MS_Size = "Size";
  std::string MS_ErrorOpen = "Can not open the file.";
  std::string MS_ErrorLib = "Can not load the library.";
  std::string MS_InfoMaxItem = "You can only add up to 1% items.";
  std::string MS_BtnDel = "Remove";
  std::string MS_BtnResume = "Resume";
  std::string MS_BtnPause = "Pause";
  std::string MS_Auto = "Auto";
  std::string MS_Custom = "Custom";
  std::string MS_DelQuery = "Remove the selected clips, are you sure?";
  std::string MS_DelQuery2 = "Remove the clip, are you sure?";
  std::string MS_DelQuery3 = "Remove all of the clip, are you sure?";
  std::string MS_Items1 = "Quantity 1%. Total duration 2%";
  std::string MS_PathNotExist = "Output folder does not exist.";
  std::string MS_InfoComplet = "Task has been completed";
  std::string MS_InfoCancelTask = "Are you sure you want to cancel?";
  std::string MS_Process = "1% of 2%";
  std::string MS_FileExists = "1% The file already exists, please rename.";
  std::string MS_NameNull = "Please fill in the file name.";
  std::string MS_NeedMore = "Two or more videos are required.";
  std::string MS_NeedSel = "Please add and select videos in the list.";
  std::string MS_NeedVideo = "Please open a video file.";
  std::string MS_OpenInfo = "Do you want to close the current video and open a new one?";
  std::string MS_WizardInfo1 = "Please select the mode you want to use";
  std::string MS_WizardInfo2 = "Cut certain parts of video";
  std::string MS_WizardInfo3 = "Join multiple video files";
  std::string MS_Clip = "Clip";
  std::string MS_NotWrite = "No permission to write, please select a new output folder.";
  std::string MS_Capture = "Captured image has been saved to the output folder";
  std::string MS_Check = "Checking...";
  // The cut's preparation: its own text, not the update check's.
  std::string MS_Preparing = "Preparing...";
  std::string MS_DL = "Downloading...";
  std::string MS_NotDL = "Cannot download the file!";
  std::string MS_NotInfo = "Unable to obtain information!";
  std::string MS_NotRun = "Cannot run the installer!";
  std::string MS_H264Err = "The maximum size supported by H.264 is 1920x1080";
  std::string MS_CloseBusy = "A task is running. Please wait until it has finished, or cancel it, before closing "
                             "the window.";
  std::string MS_NotAdded = "These files can not be opened and were not added:";
  std::string MS_NoBrowser = "No web browser could be started. The help is at:";
  std::string MS_CheckCancelled = "The output was not checked for cut-off inputs.";
  // A fast join's inputs read again after the join.
  std::string MS_CheckingInputs = "Checking the output for cut-off inputs...";
  std::string MS_EndedEarly = "Segment 1% ended early, as its source ends sooner: its output lasts 2% of 3%.";
};

// The keys of the Messages section, in the order they are read.
struct TMessageKey {
  const char* Key;
  std::string TMessageTexts::*Text;
};
extern const std::array<TMessageKey, 49> MessageKeys;

struct TAppSettings : TMessageTexts {
  // The program's folder with a trailing "/"; the Languages folder is in it.
  std::string AppFolder;
  // Where Options.ini lives, with a trailing "/": the user's configuration
  // folder (a build or package folder is no place for a user's settings).
  std::string ConfigFolder;
  // Where Cut.log and Join.log live, with a trailing "/": the user's state
  // folder.
  std::string StateFolder;
  // Empty until a language has been selected.
  std::string LanguageName;
  // 0 BMP, any other value JPEG.
  int CaptureImgFormat = 0;
  std::string OutputFolder;
  std::string CustomName = "xxx";
  // 0 source name, 1 CustomName, 2 none.
  int NameOneIdx = 0;
  // 0 date and time, 1 number, 2 date and number.
  int NameTwoIdx = 0;
  bool Log = false;
  // An FFmpeg log level number.
  int LogType = 16;

  // The update service (section UPDATE, read only): the host names, with an
  // optional ":port", of the service for every language and for Chinese;
  // the product identifier; the base64 text of the raw Ed25519 public key
  // that signs the installers. No host or no key: no check, no download.
  std::string UpdateHost;
  std::string UpdateHostCn;
  std::string UpdateProductId = "K7TZVQ2MPR4XNB8CHJ5DWS6GLE";
  std::string UpdatePublicKey;
  // Certificate authorities the update client trusts (a PEM file); empty:
  // the system's. Not stored.
  std::string UpdateCAFile;
};

// The process's settings.
TAppSettings& AppSettings();

// $XDG_CONFIG_HOME/Trimweld (default ~/.config/Trimweld), created when
// missing, with mode 0700 (missing parents too); an existing one of ours is
// made 0700. With a trailing "/".
std::string GetConfigFolder();
// $XDG_STATE_HOME/Trimweld (default ~/.local/state/Trimweld), the same way.
std::string GetStateFolder();
// ConfigFolder + "Options.ini".
std::string SettingsFileName(const TAppSettings& Settings);
// ConfigFolder + "OldOptionsCopied": there once the settings beside the
// program have been taken over (or found superseded).
std::string OldSettingsMarkerName(const TAppSettings& Settings);

// Reads LANGUAGE and NORMAL with their defaults; an empty language becomes
// "English", an output folder that is not an absolute path of a folder the
// documents folder. Fills AppFolder, ConfigFolder and StateFolder first when
// they are empty. An Options.ini beside the program (settings of an older
// version) is copied into ConfigFolder once, when it holds none; later
// starts leave it alone, also after the copy was deleted.
void LoadSettings(TAppSettings& Settings);
inline void LoadSettings() { LoadSettings(AppSettings()); }
// Writes the eight keys. A failure is logged and otherwise ignored; false
// then.
bool SaveSettings(const TAppSettings& Settings);
inline bool SaveSettings() { return SaveSettings(AppSettings()); }

// OpenPath of section "CUT" or "JOIN": the folder of a work window's open
// dialog; the home folder when missing.
std::string LoadOpenPath(const TAppSettings& Settings, const std::string& Section);
bool SaveOpenPath(const TAppSettings& Settings, const std::string& Section, const std::string& Folder);

// A small tmpfs mounted over a folder for the length of a test, to fill a
// disk on purpose; mounting needs privileges, so a test skips without it.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class TTmpfs {
public:
  TTmpfs(const std::filesystem::path& Dir, const std::string& Size) : FDir(Dir)
  {
    std::filesystem::create_directories(Dir);
    const std::string Opts = "size=" + Size + ",mode=0700";
    if (::mount("tmpfs", Dir.c_str(), "tmpfs", 0, Opts.c_str()) == 0)
      FMounted = true;
    else
      FError = std::strerror(errno);
  }
  ~TTmpfs()
  {
    if (FMounted)
      ::umount2(FDir.c_str(), MNT_DETACH);
  }
  TTmpfs(const TTmpfs&) = delete;
  TTmpfs& operator=(const TTmpfs&) = delete;
  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }

private:
  std::filesystem::path FDir;
  bool FMounted = false;
  std::string FError;
};

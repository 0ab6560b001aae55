// A fresh folder under the temporary folder, removed with everything in it.
#pragma once

#include <filesystem>

class TTempDir {
public:
  TTempDir();
  // In Parent rather than the temporary folder.
  explicit TTempDir(const std::filesystem::path& Parent);
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::filesystem::path& Name) const { return FPath / Name; }

private:
  std::filesystem::path FPath;
};

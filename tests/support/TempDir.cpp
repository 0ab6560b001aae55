/*
 * Makes a uniquely named folder on construction and deletes its whole tree on destruction.
 */
#include "TempDir.h"

#include <stdexcept>
#include <stdlib.h>
#include <string>

TTempDir::TTempDir() : TTempDir(std::filesystem::temp_directory_path()) {}

TTempDir::TTempDir(const std::filesystem::path& Parent)
{
  std::string Template = (Parent / "trimweld-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so Template then holds the real name.
  if (!mkdtemp(Template.data()))
    throw std::runtime_error("cannot create a temporary folder");
  FPath = Template;
}

TTempDir::~TTempDir()
{
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

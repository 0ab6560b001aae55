#include "TempDir.h"

#include <stdexcept>
#include <stdlib.h>
#include <string>

TTempDir::TTempDir()
{
  std::string Template = (std::filesystem::temp_directory_path() / "trimweld-test-XXXXXX").string();
  if (!mkdtemp(Template.data()))
    throw std::runtime_error("cannot create a temporary folder");
  FPath = Template;
}

TTempDir::~TTempDir()
{
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

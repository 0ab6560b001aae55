/*
 * Judges a name by its form and one stat call, without opening it. Since stat follows symbolic
 * links, a link to a regular file passes and a link to a pipe does not.
 */
#include "OpenablePath.h"

#include <sys/stat.h>

#include <cctype>

namespace {

bool IsAddress(const std::string& Name)
{
  const size_t Colon = Name.find("://");
  if (Colon == std::string::npos || Colon == 0)
    return false;
  for (size_t I = 0; I < Colon; ++I) {
    const unsigned char C = static_cast<unsigned char>(Name[I]);
    if (!std::isalnum(C) && C != '+' && C != '-' && C != '.')
      return false;
  }
  return true;
}

} // namespace

bool OpenableLocalPath(const std::string& Name)
{
  if (IsAddress(Name))
    return true;
  struct stat St;
  return !Name.empty() && ::stat(Name.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

#include "UnitSingleInstance.h"

#include "FFUTF8.h"
#include "UnitRapidtrimFunction.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string SingleInstanceLockFile(const std::string& Name)
{
  const std::string Runtime = GetEnvUtf8("XDG_RUNTIME_DIR").value_or("");
  struct stat St;
  if (!Runtime.empty() && Runtime[0] == '/' && ::stat(Runtime.c_str(), &St) == 0 && S_ISDIR(St.st_mode))
    return IncludeTrailingPathDelimiter(Runtime) + Name;
  return GetTempFolder("/tmp/") + Name + "-" + std::to_string(::getuid());
}

TSingleInstance::TSingleInstance(const std::string& Name) : FFileName(SingleInstanceLockFile(Name))
{
  // Never through a link, and only a file of our own.
  FFd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat St;
  if (FFd < 0 || ::fstat(FFd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != ::geteuid()) {
    if (FFd >= 0)
      ::close(FFd);
    FFd = -1;
    FState = siNoLock;
    return;
  }
  int Ret;
  do
    Ret = ::flock(FFd, LOCK_EX | LOCK_NB);
  while (Ret != 0 && errno == EINTR);
  if (Ret == 0)
    FState = siFirst;
  else
    FState = errno == EWOULDBLOCK ? siAlreadyRunning : siNoLock;
}

TSingleInstance::~TSingleInstance()
{
  if (FFd >= 0)
    ::close(FFd);
}

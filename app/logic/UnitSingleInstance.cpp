/*
 * Holds a named file lock for as long as a TSingleInstance lives. The constructor picks the file,
 * opens and checks it and tries the lock; FState keeps that outcome unchanged, so the object must
 * live as long as the guard is wanted.
 */
#include "UnitSingleInstance.h"

#include "FFUTF8.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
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
  // Not the shared temporary folder, where another user could take the
  // name first.
  return GetStateFolder() + Name;
}

TSingleInstance::TSingleInstance(const std::string& Name) : FFileName(SingleInstanceLockFile(Name))
{
  // Never through a link, and only a file of our own.
  FFd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat St;
  if (FFd < 0 || ::fstat(FFd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != ::geteuid()) {
    // When the open worked but a check refused the file, errno need not tell why, so EPERM is
    // reported. The value is saved before close can change errno.
    const int Err = FFd < 0 ? errno : EPERM;
    if (FFd >= 0)
      ::close(FFd);
    FFd = -1;
    FState = siNoLock;
    qWarning("Running without the single-instance guard: %s: %s", FFileName.c_str(), std::strerror(Err));
    return;
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; a try
  // interrupted by a signal is repeated.
  int Ret;
  do
    Ret = ::flock(FFd, LOCK_EX | LOCK_NB);
  while (Ret != 0 && errno == EINTR);
  if (Ret == 0)
    FState = siFirst;
  else if (errno == EWOULDBLOCK)
    FState = siAlreadyRunning;
  else {
    FState = siNoLock;
    qWarning("Running without the single-instance guard: %s: %s", FFileName.c_str(), std::strerror(errno));
  }
}

TSingleInstance::~TSingleInstance()
{
  if (FFd >= 0)
    ::close(FFd);
}

// Runs a check as an ordinary user: in this process when the tests run as
// one, else in a child that drops to the unprivileged ids (65534, "nobody").
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// The check's result (0 means it held), or -1 when it could not run.
inline int RunAsOrdinaryUser(const std::function<int()>& Check)
{
  if (geteuid() != 0)
    return Check();
  const pid_t Child = fork();
  if (Child < 0)
    return -1;
  if (Child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(255);
    _exit(Check() & 127);
  }
  int Status = 0;
  if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) == 255)
    return -1;
  return WEXITSTATUS(Status);
}

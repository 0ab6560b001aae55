/*
 * Starts an Xvfb process that picks a free display and reports its number through a pipe, keeps
 * the process id and display name, and on destruction sends SIGTERM and waits for the exit.
 */
#include "Xvfb.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

TXvfbServer::~TXvfbServer()
{
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
}

bool TXvfbServer::Start(int Width, int Height)
{
  int Pipe[2];
  if (pipe(Pipe) != 0)
    return false;
  const std::string Fd = std::to_string(Pipe[1]);
  const std::string Screen = std::to_string(Width) + "x" + std::to_string(Height) + "x24";
  std::vector<std::string> Args = {"Xvfb", "-displayfd", Fd, "-screen", "0", Screen, "-nolisten", "tcp"};
  std::vector<char*> Argv;
  for (auto& A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  const int Ret = posix_spawnp(&FPid, "Xvfb", &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // With the parent's copy of the write end closed, the read loop below gets end of file when Xvfb
  // exits without sending a number.
  close(Pipe[1]);
  if (Ret != 0) {
    FPid = -1;
    close(Pipe[0]);
    return false;
  }
  std::string Number;
  char C;
  while (read(Pipe[0], &C, 1) == 1 && C != '\n')
    Number += C;
  close(Pipe[0]);
  if (Number.empty())
    return false;
  FDisplay = ":" + Number;
  return true;
}

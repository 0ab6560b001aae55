#include "Xvfb.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
  const pid_t Parent = getpid();
  FPid = fork();
  if (FPid == 0) {
    // The server ends with the test process however that ends (a crash,
    // a time-out's kill), and keeps its chatter out of the test's output,
    // whose pipe would otherwise stay open after the test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != Parent)
      _exit(1);
    close(Pipe[0]);
    const int Null = open("/dev/null", O_RDWR);
    if (Null >= 0) {
      dup2(Null, STDIN_FILENO);
      dup2(Null, STDOUT_FILENO);
      dup2(Null, STDERR_FILENO);
    }
    execvp("Xvfb", Argv.data());
    _exit(127);
  }
  close(Pipe[1]);
  if (FPid < 0) {
    close(Pipe[0]);
    return false;
  }
  std::string Number;
  char C;
  while (read(Pipe[0], &C, 1) == 1 && C != '\n')
    Number += C;
  close(Pipe[0]);
  if (Number.empty()) {
    waitpid(FPid, nullptr, 0);
    FPid = -1;
    return false;
  }
  FDisplay = ":" + Number;
  return true;
}

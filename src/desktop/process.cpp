#include "desktop/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/pipe.h"
#include "desktop/closefrom.h"

extern char** environ;

namespace desktop {

namespace {

// Exit status of a child whose program could not be executed.
constexpr int kExecFailed = 127;

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int retryEINTR(auto call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// Closes every descriptor from 3 up except keep, so the program holds none of the helper's
// sockets or files, whether or not they were opened close-on-exec.
void closeInherited(int keep) {
  if (CloseAboveAtOnce(keep)) return;
  for (int fd = 3, top = int(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd)
    if (fd != keep) ::close(fd);
}

// In the child, between fork and exec: only async-signal-safe calls. Puts the standard streams
// on devnull, closes the other inherited descriptors, gives the program the default signal
// dispositions and an empty mask, and execs; on failure reports errno on the error pipe.
[[noreturn]] void execChild(const char* path, char* const* argv, int devnull, int errPipe) {
  for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
  closeInherited(errPipe);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  int code = errno;
  (void)!::write(errPipe, &code, sizeof code);
  ::_exit(kExecFailed);
}

// Forks and execs path. detached: the child starts a new session and forks once more, so the
// program is a grandchild that init reaps; the direct child is reaped here at once. Gives the
// child's pid (not detached) or 0, or the exec error read from the error pipe.
base::Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args, bool detached) {
  BASE_ASSIGN_OR_RETURN(auto path, LookPath(program));
  std::vector<std::string> owned{path};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string what = "start " + std::string(program);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::FailErrno(what + ": /dev/null");
  int errPipe[2];
  if (base::CloseOnExecPipe(errPipe) != 0) {
    int code = errno;
    ::close(devnull);
    return base::FailSys(code, what + ": pipe");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errPipe[0]);
    if (detached) {
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild < 0) {
        int code = errno;
        (void)!::write(errPipe[1], &code, sizeof code);
        ::_exit(kExecFailed);
      }
      if (grandchild > 0) ::_exit(0);
    }
    execChild(argv[0], argv.data(), devnull, errPipe[1]);
  }
  int forkErr = pid < 0 ? errno : 0;
  ::close(errPipe[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(errPipe[0]);
    return base::FailSys(forkErr, what + ": fork");
  }
  int code = 0;
  ssize_t n = retryEINTR([&] { return int(::read(errPipe[0], &code, sizeof code)); });
  ::close(errPipe[0]);
  if (detached) retryEINTR([&] { return int(::waitpid(pid, nullptr, 0)); });
  if (n == ssize_t(sizeof code)) {
    if (!detached) retryEINTR([&] { return int(::waitpid(pid, nullptr, 0)); });
    return base::FailSys(code, what);
  }
  return detached ? 0 : pid;
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return base::Fail("no program named", base::ErrKind::NotFound);
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return base::Fail(path + ": not an executable file", base::ErrKind::NotFound);
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (!dir.starts_with('/')) continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    if (isExecutableFile(path)) return path;
  }
  return base::Fail(std::string(name) + ": not found on PATH", base::ErrKind::NotFound);
}

base::Result<int> Run(std::string_view program, const std::vector<std::string>& args) {
  BASE_ASSIGN_OR_RETURN(auto pid, spawn(program, args, false));
  int status = 0;
  if (retryEINTR([&] { return int(::waitpid(pid, &status, 0)); }) < 0) {
    return base::FailErrno("wait for " + std::string(program));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

base::Status Start(std::string_view program, const std::vector<std::string>& args) {
  BASE_TRY(spawn(program, args, true));
  return {};
}

}  // namespace desktop

#include "tests/blackbox/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace phonebook::blackbox {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A temporary file, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/phonebook-XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd < 0) Fail("mkstemp");
    std::size_t done = 0;
    while (done < contents.size()) {
      ssize_t n = write(fd, contents.data() + done, contents.size() - done);
      if (n < 0) Fail("write temp file");
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  std::string Read() const {
    std::string text;
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) Fail("open temp file");
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
  }

 private:
  std::string path_;
};

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
}

// In the child: puts `fd` at `target` (or closes `target` for -1).
void Place(int fd, int target) {
  if (fd < 0) {
    close(target);
  } else if (dup2(fd, target) < 0) {
    _exit(126);
  }
}

// Reads what is available from `fd` into `sink`; false at its end.
bool Drain(int fd, std::string& sink) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& command, const ChildSpec& spec,
                     int timeout_seconds) {
  std::vector<std::string> argv = command;
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());

  // The descriptors the child gets as 0 and 1; -1 means closed.
  int child_in = -1;
  int child_out = -1;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  TempFile in_file(spec.in == Stdin::kFile ? spec.input : "");
  TempFile out_file("");

  switch (spec.in) {
    case Stdin::kPipe:
      MakePipe(in_pipe);
      child_in = in_pipe[0];
      break;
    case Stdin::kFile:
      child_in = open(in_file.path().c_str(), O_RDONLY | O_CLOEXEC);
      break;
    case Stdin::kClosed:
      break;
    case Stdin::kWriteOnly:
      child_in = open(in_file.path().c_str(), O_WRONLY | O_CLOEXEC);
      break;
    case Stdin::kDirectory:
      child_in = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      break;
  }
  switch (spec.out) {
    case Stdout::kPipe:
      MakePipe(out_pipe);
      child_out = out_pipe[1];
      break;
    case Stdout::kFile:
      child_out = open(out_file.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      break;
    case Stdout::kFull:
      child_out = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Stdout::kClosed:
      break;
    case Stdout::kVanishedReader:
      MakePipe(out_pipe);
      close(out_pipe[0]);
      out_pipe[0] = -1;
      child_out = out_pipe[1];
      break;
  }
  MakePipe(err_pipe);

  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    for (const auto& [name, value] : spec.env) setenv(name.c_str(), value.c_str(), 1);
    // The harness ignores SIGPIPE; the program under test must start with
    // the default disposition, as it would from a shell.
    signal(SIGPIPE, SIG_DFL);
    Place(child_in, 0);
    Place(child_out, 1);
    Place(err_pipe[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  for (int fd : {child_in, child_out, err_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  int in_write = in_pipe[1];
  int out_read = out_pipe[0];
  int err_read = err_pipe[0];
  if (in_write >= 0) fcntl(in_write, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (in_write >= 0 && spec.input.empty()) {
    close(in_write);
    in_write = -1;
  }

  ChildResult result;
  const double deadline = Now() + timeout_seconds;
  double exited_at = 0;
  bool exited = false;
  int status = 0;
  // Reads until the child has exited and its pipes are at their end; a
  // helper process that keeps a pipe open gets one second of grace.
  while (out_read >= 0 || err_read >= 0 || !exited) {
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exited_at = Now();
    }
    if (exited && Now() - exited_at > 1.0) break;
    if (!exited && Now() > deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (out_read >= 0) fds[count++] = {out_read, POLLIN, 0};
    if (err_read >= 0) fds[count++] = {err_read, POLLIN, 0};
    if (in_write >= 0) fds[count++] = {in_write, POLLOUT, 0};
    if (poll(fds, count, 20) < 0 && errno != EINTR) Fail("poll");
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == out_read && !Drain(fd, result.out)) {
        close(fd);
        out_read = -1;
      } else if (fd == err_read && !Drain(fd, result.err)) {
        close(fd);
        err_read = -1;
      } else if (fd == in_write) {
        ssize_t n = write(fd, spec.input.data() + written, spec.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input.size()) {
          close(fd);
          in_write = -1;
        }
      }
    }
  }
  for (int fd : {in_write, out_read, err_read}) {
    if (fd >= 0) close(fd);
  }
  if (!exited) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (spec.out == Stdout::kFile) result.out = out_file.Read();
  return result;
}

}  // namespace phonebook::blackbox

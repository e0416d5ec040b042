#include "tests/blackbox/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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

ChildResult RunChild(const std::vector<std::string>& command, const ChildSetup& setup,
                     int timeout_seconds) {
  std::vector<std::string> argv = command;
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());

  // The descriptors the child gets as 0 and 1; -1 means closed.
  int child_in = -1;
  int child_out = -1;
  int terminal_watch = -1;  // the harness's own view of a terminal's input queue
  std::size_t prefill = 0;  // bytes put in a full output pipe before the start
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  TempFile in_file(setup.in == Stdin::kFile ? setup.input : "");
  TempFile out_file("");

  switch (setup.in) {
    case Stdin::kPipe:
    case Stdin::kNonBlockingPipe:
      MakePipe(in_pipe);
      child_in = in_pipe[0];
      if (setup.in == Stdin::kNonBlockingPipe) fcntl(child_in, F_SETFL, O_NONBLOCK);
      break;
    case Stdin::kTerminal: {
      int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fail("posix_openpt");
      child_in = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (child_in < 0) Fail("open terminal");
      if (setup.raw_terminal) {
        termios mode;
        tcgetattr(child_in, &mode);
        cfmakeraw(&mode);
        tcsetattr(child_in, TCSANOW, &mode);
      }
      in_pipe[1] = master;  // what the harness types goes in here
      terminal_watch = fcntl(child_in, F_DUPFD_CLOEXEC, 3);
      break;
    }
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
  switch (setup.out) {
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
    case Stdout::kFullNonBlocking: {
      MakePipe(out_pipe);
      child_out = out_pipe[1];
      fcntl(child_out, F_SETFL, O_NONBLOCK);
      static const std::string kFill(4096, '#');
      for (ssize_t n; (n = write(child_out, kFill.data(), kFill.size())) > 0;) {
        prefill += static_cast<std::size_t>(n);
      }
      break;
    }
  }
  MakePipe(err_pipe);

  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    for (const auto& [name, value] : setup.env) setenv(name.c_str(), value.c_str(), 1);
    // The harness ignores SIGPIPE; the program under test must start with
    // the default disposition, as it would from a shell.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (setup.file_size_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(setup.file_size_limit),
                            static_cast<rlim_t>(setup.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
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

  // The input goes out piece by piece; closing the writing end afterwards
  // ends the input (a pipe) or hangs the terminal up.
  std::vector<InputPiece> pieces = setup.pieces;
  if (pieces.empty() && !setup.input.empty()) pieces.push_back({0, setup.input, 0});
  std::size_t piece = 0;
  std::uint64_t piece_offset = 0;
  double piece_ready_at = Now() + (pieces.empty() ? 0 : pieces[0].delay_ms / 1000.0);
  static const std::string kFiller(65536, 'x');

  ChildResult result;
  const double started = Now();
  const double deadline = started + timeout_seconds;
  double exited_at = 0;
  bool exited = false;
  int status = 0;
  // Reads until the child has exited and its pipes are at their end; a
  // helper process that keeps a pipe open gets one second of grace.
  while (out_read >= 0 || err_read >= 0 || !exited) {
    rusage usage{};
    if (!exited && wait4(pid, &status, WNOHANG, &usage) == pid) {
      result.max_rss_kib = usage.ru_maxrss;
      exited = true;
      exited_at = Now();
    }
    if (exited && Now() - exited_at > 1.0) break;
    if (!exited && Now() > deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    // A terminal that hangs up throws away what was typed but not yet read,
    // so it hangs up only once the program has read all there is to read.
    int unread = 0;
    if (terminal_watch >= 0 && ioctl(terminal_watch, FIONREAD, &unread) != 0) unread = 0;
    if (in_write >= 0 && piece == pieces.size() && (unread == 0 || exited)) {
      close(in_write);
      in_write = -1;
    }
    pollfd fds[3];
    nfds_t count = 0;
    // A full output pipe is left full for a while, so the program has to
    // wait for room.
    const bool read_out = setup.out != Stdout::kFullNonBlocking || Now() > started + 0.5;
    if (out_read >= 0 && read_out) fds[count++] = {out_read, POLLIN, 0};
    if (err_read >= 0) fds[count++] = {err_read, POLLIN, 0};
    if (in_write >= 0 && Now() >= piece_ready_at) fds[count++] = {in_write, POLLOUT, 0};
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
        const InputPiece& current = pieces[piece];
        const std::uint64_t total = current.bytes.size() + current.filler;
        ssize_t n = 0;
        if (piece_offset < current.bytes.size()) {
          n = write(fd, current.bytes.data() + piece_offset, current.bytes.size() - piece_offset);
        } else if (piece_offset < total) {
          std::uint64_t left = total - piece_offset;
          n = write(fd, kFiller.data(), left < kFiller.size() ? left : kFiller.size());
        }
        if (n > 0) piece_offset += static_cast<std::uint64_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          piece = pieces.size();  // the reader has gone: stop writing
        } else if (piece_offset == total) {
          piece_offset = 0;
          if (++piece < pieces.size()) piece_ready_at = Now() + pieces[piece].delay_ms / 1000.0;
        }
      }
    }
  }
  for (int fd : {in_write, out_read, err_read, terminal_watch}) {
    if (fd >= 0) close(fd);
  }
  if (!exited) {
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.max_rss_kib = usage.ru_maxrss;
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (setup.out == Stdout::kFile) result.out = out_file.Read();
  if (setup.out == Stdout::kFullNonBlocking) {
    if (result.out.size() < prefill || result.out.find_first_not_of('#') < prefill) {
      throw std::runtime_error("the bytes that filled the output pipe came back changed");
    }
    result.out.erase(0, prefill);
  }
  return result;
}

}  // namespace phonebook::blackbox

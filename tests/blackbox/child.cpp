#include "tests/blackbox/child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/spawn.h"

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

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens `path`, or throws.
Fd Open(const std::string& path, int flags) {
  Fd fd(open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) Fail("open " + path);
  return fd;
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Descriptors 0 to 2 of the harness must be open: a pipe or file created
// while one of them is closed would take its number and later be placed on
// itself in the child.
void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);  // takes the lowest free number: this one
    if (null != fd) Fail("/dev/null for a closed standard descriptor");
  }
}

// A temporary file, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/phonebook-XXXXXX";
    Fd fd(mkostemp(path_.data(), O_CLOEXEC));
    if (!fd.valid()) Fail("mkstemp");
    created_ = true;
    std::size_t done = 0;
    while (done < contents.size()) {
      ssize_t n = write(fd.get(), contents.data() + done, contents.size() - done);
      if (n < 0) {
        unlink(path_.c_str());  // the destructor does not run for a throwing constructor
        Fail("write temp file");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ~TempFile() {
    if (created_) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  std::string Read() const {
    std::string text;
    Fd fd = Open(path_, O_RDONLY);
    char buffer[4096];
    for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  std::string path_;
  bool created_ = false;
};

// The child process: killed and reaped when it goes out of scope still
// running, so that no path out of the harness leaves it behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end and reaps it.
  void Wait(int* status) {
    if (pid_ <= 0) return;
    while (waitpid(pid_, status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Stops the child and continues it. False, with its status, when it
  // ended instead of stopping (it is then reaped).
  bool StopAndContinue(int* status) {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    int got = 0;
    while (waitpid(pid_, &got, WUNTRACED) < 0) {
      if (errno != EINTR) Fail("wait for the stop");
    }
    if (!WIFSTOPPED(got)) {
      *status = got;
      pid_ = -1;
      return false;
    }
    if (kill(pid_, SIGCONT) != 0) Fail("continue");
    return true;
  }
  // Reaps the child if it has ended; true then, with its status.
  bool Reap(int* status) {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_;
};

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

// True when process `pid` is seen blocked: every thread asleep (state S), and
// none of them asleep for a child process or a pause (as a shell that starts
// the program after `sleep 2` is), so that what it waits for is input, room
// to write, or its own helpers. A thread in an uninterruptible wait (D) is
// at disk I/O, not blocked.
bool SeenBlocked(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  bool blocked = true;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has just ended
    // The state follows the command name, which is in parentheses and may
    // itself hold spaces and parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    any = true;
    std::ifstream wchan_file(task + "/wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    if (line[close + 2] != 'S' || wchan == "do_wait" ||
        wchan.find("nanosleep") != std::string::npos) {
      blocked = false;
    }
  }
  closedir(dir);
  return any && blocked;
}

// The peak resident memory of process `pid` so far (VmHWM, KiB), or -1.
long PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Bytes typed on a terminal that the program has not read yet. In line mode
// a half-typed line does not count: no read can take it before its end.
int UnreadOnTerminal(int watch) {
  int unread = 0;
  if (watch < 0 || ioctl(watch, FIONREAD, &unread) != 0) return 0;
  return unread;
}

// The number of read calls process `pid` has completed (syscr), or -1.
long CompletedReads(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("syscr:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& command, const ChildSetup& setup,
                     int timeout_seconds) {
  EnsureStandardDescriptors();
  std::vector<std::string> argv = command;
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());

  // The descriptors the child gets as 0 and 1; invalid means closed.
  Fd child_in;
  Fd child_out;
  Fd in_write;              // what the harness writes or types goes in here
  Fd out_read;              // what the program writes comes out here
  Fd terminal_watch;        // the harness's own view of a terminal's input queue
  std::size_t prefill = 0;  // bytes put in a full output pipe before the start
  TempFile in_file(setup.in == Stdin::kFile ? setup.input : "");
  TempFile out_file("");

  switch (setup.in) {
    case Stdin::kPipe:
    case Stdin::kNonBlockingPipe: {
      Pipe in = MakePipe();
      child_in = std::move(in.read);
      in_write = std::move(in.write);
      if (setup.in == Stdin::kNonBlockingPipe && fcntl(child_in.get(), F_SETFL, O_NONBLOCK) != 0) {
        Fail("non-blocking input");
      }
      break;
    }
    case Stdin::kTerminal: {
      Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!master.valid()) Fail("posix_openpt");
      if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) Fail("grantpt");
      const char* name = ptsname(master.get());
      if (name == nullptr) Fail("ptsname");
      child_in = Open(name, O_RDWR | O_NOCTTY);
      if (setup.raw_terminal) {
        termios mode;
        if (tcgetattr(child_in.get(), &mode) != 0) Fail("tcgetattr");
        cfmakeraw(&mode);
        if (tcsetattr(child_in.get(), TCSANOW, &mode) != 0) Fail("tcsetattr");
      }
      terminal_watch = Fd(fcntl(child_in.get(), F_DUPFD_CLOEXEC, 3));
      if (!terminal_watch.valid()) Fail("dup terminal");
      in_write = std::move(master);
      break;
    }
    case Stdin::kFile:
      child_in = Open(in_file.path(), O_RDONLY);
      break;
    case Stdin::kClosed:
      break;
    case Stdin::kWriteOnly:
      child_in = Open(in_file.path(), O_WRONLY);
      break;
    case Stdin::kDirectory:
      child_in = Open("/", O_RDONLY | O_DIRECTORY);
      break;
    case Stdin::kSocketWithTimeout: {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
      child_in = Fd(fds[0]);
      in_write = Fd(fds[1]);
      // Longer than any case runs: the timeout itself never expires.
      const timeval timeout = {3600, 0};
      if (setsockopt(child_in.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        Fail("receive timeout");
      }
      break;
    }
  }
  switch (setup.out) {
    case Stdout::kPipe: {
      Pipe out = MakePipe();
      out_read = std::move(out.read);
      child_out = std::move(out.write);
      break;
    }
    case Stdout::kFile:
      child_out = Open(out_file.path(), O_WRONLY | O_TRUNC);
      break;
    case Stdout::kFull:
      child_out = Open("/dev/full", O_WRONLY);
      break;
    case Stdout::kClosed:
      break;
    case Stdout::kVanishedReader:
      child_out = std::move(MakePipe().write);  // the reading end is closed at once
      break;
    case Stdout::kFullNonBlocking: {
      Pipe out = MakePipe();
      out_read = std::move(out.read);
      child_out = std::move(out.write);
      if (fcntl(child_out.get(), F_SETFL, O_NONBLOCK) != 0) Fail("non-blocking output");
      static const std::string kFill(4096, '#');
      for (ssize_t n; (n = write(child_out.get(), kFill.data(), kFill.size())) > 0;) {
        prefill += static_cast<std::size_t>(n);
      }
      break;
    }
  }
  Pipe err = MakePipe();

  SpawnSetup spawn;
  spawn.argv = argv;
  spawn.set = setup.env;
  spawn.standard[0] = child_in.get();
  spawn.standard[1] = child_out.get();
  spawn.standard[2] = err.write.get();
  spawn.file_size_limit = setup.file_size_limit;
  ChildGuard child(Spawn(spawn));
  child_in.Reset();
  child_out.Reset();
  err.write.Reset();
  if (in_write.valid() && fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0) Fail("non-blocking");

  // The input goes out piece by piece, each once its event has happened;
  // closing the writing end afterwards ends the input (a pipe) or hangs the
  // terminal up.
  std::vector<InputPiece> pieces = setup.pieces;
  if (pieces.empty() && !setup.input.empty() && setup.in != Stdin::kFile) {
    pieces.push_back(InputPiece::Now(setup.input));
  }
  std::size_t piece = 0;
  std::uint64_t piece_offset = 0;
  bool piece_started = false;
  // On a terminal, the program's completed reads when the last piece went
  // out, if that piece is one a read can take at once (in line mode: only
  // with its line end).
  long reads_before_typing = -1;
  static const std::string kFiller(65536, 'x');

  ChildResult result;
  const double deadline = Now() + timeout_seconds;
  bool exited = false;
  int status = 0;
  Fd err_read = std::move(err.read);
  // A full output pipe is left full until the program is seen waiting for
  // room; then it is read like any other.
  bool read_out = setup.out != Stdout::kFullNonBlocking;
  double exited_at = 0;
  double pause_ends_at = 0;
  // Reads until the child has exited and its pipes are at their end; a
  // helper process that keeps a pipe open gets one second of grace.
  while (out_read.valid() || err_read.valid() || !exited) {
    if (!exited && child.Reap(&status)) {
      exited = true;
      exited_at = Now();
    }
    if (exited && Now() - exited_at > 1.0) break;
    if (!exited && Now() > deadline) {
      kill(child.pid(), SIGKILL);
      result.timed_out = true;
    }
    if (!read_out && !exited && SeenBlocked(child.pid())) read_out = true;
    if (!read_out && exited) read_out = true;

    // Whether the next piece's event has happened.
    bool piece_ready = false;
    if (piece < pieces.size() && !piece_started) {
      const InputPiece& next = pieces[piece];
      switch (next.when) {
        case When::kAtOnce:
          piece_ready = true;
          break;
        case When::kAfterOutput:
          piece_ready = result.out.find(next.output) != std::string::npos;
          break;
        case When::kChildBlocked:
          piece_ready = !exited && SeenBlocked(child.pid());
          break;
        case When::kStoppedAndContinued:
          if (!exited && SeenBlocked(child.pid())) {
            piece_ready = child.StopAndContinue(&status);
            if (!piece_ready) {
              exited = true;
              exited_at = Now();
            }
          }
          break;
        case When::kTerminalLeftLineMode: {
          termios mode;
          piece_ready = terminal_watch.valid() && tcgetattr(terminal_watch.get(), &mode) == 0 &&
                        (mode.c_lflag & ICANON) == 0;
          break;
        }
      }
      if (piece_ready) {
        piece_started = true;
        if (!exited) result.peak_kib.push_back(PeakResidentKib(child.pid()));
        const bool readable = setup.raw_terminal
                                  ? !next.bytes.empty()
                                  : next.bytes.find_first_of("\r\n") != std::string::npos;
        if (piece + 1 == pieces.size() && terminal_watch.valid() && readable && !exited) {
          reads_before_typing = CompletedReads(child.pid());
        }
      }
    }
    // After the last piece the input ends. A terminal that hangs up throws
    // away what was typed but not yet read, so it hangs up only once the
    // program has read all there is to read: nothing is left in its queue,
    // and (for typed bytes, which reach the queue a moment after they are
    // written) the program has completed a read since they were typed.
    if (in_write.valid() && piece == pieces.size()) {
      bool done = true;
      if (!setup.end_after_output.empty()) {
        done = result.out.find(setup.end_after_output) != std::string::npos;
      } else if (terminal_watch.valid() && !exited) {
        done = UnreadOnTerminal(terminal_watch.get()) == 0 &&
               (reads_before_typing < 0 || CompletedReads(child.pid()) > reads_before_typing);
      }
      if (done && !exited && setup.pause_before_end_ms > 0) {
        if (pause_ends_at == 0) pause_ends_at = Now() + setup.pause_before_end_ms / 1000.0;
        done = Now() >= pause_ends_at;
      }
      if (done || exited) {
        if (!exited) result.peak_kib.push_back(PeakResidentKib(child.pid()));
        in_write.Reset();
      }
    }

    pollfd fds[4];
    nfds_t count = 0;
    // A terminal's own output (its echo) comes back on the descriptor the
    // input is typed on; it is read and dropped, so that it never fills.
    std::string echo;
    if (in_write.valid() && terminal_watch.valid()) fds[count++] = {in_write.get(), POLLIN, 0};
    if (out_read.valid() && read_out) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_read.valid()) fds[count++] = {err_read.get(), POLLIN, 0};
    if (in_write.valid() && piece_started) fds[count++] = {in_write.get(), POLLOUT, 0};
    if (poll(fds, count, 5) < 0 && errno != EINTR) Fail("poll");
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == out_read.get()) {
        if (!Drain(fd, result.out)) out_read.Reset();
      } else if (fd == err_read.get()) {
        if (!Drain(fd, result.err)) err_read.Reset();
      } else if (fd == in_write.get() && (fds[i].events & POLLIN) != 0) {
        Drain(fd, echo);
      } else if (fd == in_write.get() && piece < pieces.size()) {
        const InputPiece& current = pieces[piece];
        const std::uint64_t total = current.bytes.size() + current.filler;
        ssize_t n = 0;
        if (piece_offset < current.bytes.size()) {
          const auto offset = static_cast<std::size_t>(piece_offset);
          n = write(fd, current.bytes.data() + offset, current.bytes.size() - offset);
        } else if (piece_offset < total) {
          std::uint64_t left = total - piece_offset;
          n = write(fd, kFiller.data(),
                    static_cast<std::size_t>(left < kFiller.size() ? left : kFiller.size()));
        }
        if (n > 0) piece_offset += static_cast<std::uint64_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          piece = pieces.size();  // the reader has gone: stop writing
        } else if (piece_offset == total) {
          piece_offset = 0;
          piece_started = false;
          ++piece;
        }
      }
    }
  }
  if (piece < pieces.size() && (pieces[piece].when == When::kChildBlocked ||
                                pieces[piece].when == When::kStoppedAndContinued)) {
    result.harness_error = "the program was never seen blocked before piece " +
                           std::to_string(piece) + " of its input";
  }
  if (piece < pieces.size() && pieces[piece].when == When::kTerminalLeftLineMode) {
    result.harness_error =
        "the terminal never left line mode before piece " + std::to_string(piece) + " of its input";
  }
  in_write.Reset();
  out_read.Reset();
  err_read.Reset();
  if (!exited) child.Wait(&status);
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

#include "tests/blackbox/child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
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

// A connected pair of UNIX stream sockets, the program's end first.
struct SocketPair {
  Fd program;
  Fd other;
};

// Makes a socket pair; the program's end gets a timeout for `option`
// (SO_RCVTIMEO or SO_SNDTIMEO), or none when it is 0. With a timeout, a
// call on it that a stop interrupts is not restarted.
SocketPair MakeSocketPair(int option) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  SocketPair pair = {Fd(fds[0]), Fd(fds[1])};
  // Longer than any case runs: the timeout itself never expires.
  const timeval timeout = {3600, 0};
  if (option != 0 &&
      setsockopt(pair.program.get(), SOL_SOCKET, option, &timeout, sizeof timeout) != 0) {
    Fail("socket timeout");
  }
  return pair;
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

// Kills every process of session `session`. A process keeps its session
// when its parent ends, so this finds also those that the leader started.
void KillSession(pid_t session) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // it has just ended
    // After the command name, which is in parentheses: the state, the parent,
    // the process group, the session.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    long its_session = 0;
    if (fields >> state >> parent >> group >> its_session && its_session == session) {
      kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }
  closedir(proc);
}

// The child process: killed and reaped when it goes out of scope still
// running, so that no path out of the harness leaves it behind. A child
// that leads a session of its own takes its whole session with it.
class ChildGuard {
 public:
  ChildGuard() = default;
  ~ChildGuard() {
    Kill();
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Takes charge of the child `pid`, which leads a session of its own when
  // `leads_session` is set.
  void Adopt(pid_t pid, bool leads_session) {
    pid_ = pid;
    session_ = leads_session ? pid : -1;
  }
  pid_t pid() const { return pid_; }
  // Kills the child, and every process of its session if it leads one (also
  // once the leader itself has ended).
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    if (session_ > 0) KillSession(session_);
  }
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
  pid_t pid_ = -1;
  pid_t session_ = -1;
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

// What one thread of a process is doing: its state (S: asleep) and where
// in the kernel it sleeps.
struct ThreadState {
  char state;
  std::string wchan;
};

// The threads of process `pid`; none when it has gone.
std::vector<ThreadState> Threads(pid_t pid) {
  std::vector<ThreadState> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return threads;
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
    std::ifstream wchan_file(task + "/wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    threads.push_back({line[close + 2], wchan});
  }
  closedir(dir);
  return threads;
}

// True when process `pid` is seen blocked: every thread asleep (state S), and
// none of them asleep for a child process or a pause (as a shell that starts
// the program after `sleep 2` is), so that what it waits for is input, room
// to write, or its own helpers. A thread in an uninterruptible wait (D) is
// at disk I/O, not blocked.
bool SeenBlocked(pid_t pid) {
  const std::vector<ThreadState> threads = Threads(pid);
  for (const ThreadState& thread : threads) {
    if (thread.state != 'S' || thread.wchan == "do_wait" ||
        thread.wchan.find("nanosleep") != std::string::npos) {
      return false;
    }
  }
  return !threads.empty();
}

// Where a thread sleeps in a read of an empty UNIX stream socket, and in a
// write to a full one, as /proc/PID/task/TID/wchan names it.
constexpr const char* kAsleepReadingSocket = "unix_stream_read_generic";
constexpr const char* kAsleepWritingSocket = "sock_alloc_send_pskb";

// True when a thread of process `pid` is asleep in the kernel function
// `call`. This is the call itself, not any sleep: under Wine every thread
// sleeps at the start too, in Wine's own server pipe, before the program
// has read or written anything.
bool AsleepIn(pid_t pid, const std::string& call) {
  for (const ThreadState& thread : Threads(pid)) {
    if (thread.state == 'S' && thread.wchan == call) return true;
  }
  return false;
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

// True when every process but this one that has the terminal `name` open
// (the program, and whatever reads the terminal for it: a console host that
// edits lines, say) is seen blocked, or there is none.
bool TerminalHoldersBlocked(const std::string& name) {
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool blocked = true;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;  // gone, or not ours to look at
    bool holds = false;
    while (dirent* fd = readdir(dir)) {
      char target[256];
      const std::string link = fds + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      holds = holds || (n > 0 && name == std::string(target, static_cast<std::size_t>(n)));
    }
    closedir(dir);
    if (holds && !SeenBlocked(std::stoi(pid))) blocked = false;
  }
  closedir(proc);
  return blocked;
}

// Takes the events that `watch` (an inotify descriptor) has queued; true
// when one of them is a read.
bool TakeReadEvents(int watch) {
  alignas(inotify_event) char buffer[4096];
  bool read = false;
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      read = read || (event->mask & IN_ACCESS) != 0;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return read;
}

// One run of the program under test, in the order a reader follows it:
// the handles are set up (SetUpInput, SetUpOutput), the child is started
// (Start), and then, turn by turn until the child has ended and its output
// is read to the end (Turn), the next piece of input goes out once its event
// has happened, the input ends after the last piece, and whatever is ready
// moves; Finish collects the result.
class ChildRun {
 public:
  ChildRun(const std::vector<std::string>& command, const ChildSetup& setup, int timeout_seconds)
      : command_(command),
        setup_(setup),
        timeout_seconds_(timeout_seconds),
        in_file_(setup.in == Stdin::kFile ? setup.input : ""),
        out_file_("") {
    pieces_ = setup.pieces;
    const bool input_before_start = setup.in == Stdin::kFile || setup.in == Stdin::kFilledPipe ||
                                    setup.in == Stdin::kResetSocket;
    if (pieces_.empty() && !setup.input.empty() && !input_before_start) {
      pieces_.push_back(InputPiece::Now(setup.input));
    }
    // A full output is left full until the program is seen waiting for
    // room (and, on a socket, has been stopped and continued there); then it
    // is read like any other.
    read_out_ =
        setup.out != Stdout::kFullNonBlocking && setup.out != Stdout::kFullSocketWithTimeout;
  }

  ChildResult Run() {
    EnsureStandardDescriptors();
    SetUpInput();
    SetUpOutput();
    Start();
    // A helper process that keeps a pipe open after the child has ended
    // gets one second of grace.
    while ((out_read_.valid() || err_read_.valid() || !exited_) &&
           !(exited_ && Now() - exited_at_ > 1.0)) {
      Turn();
    }
    return Finish();
  }

 private:
  void SetUpInput() {
    switch (setup_.in) {
      case Stdin::kPipe:
      case Stdin::kNonBlockingPipe: {
        Pipe in = MakePipe();
        child_in_ = std::move(in.read);
        in_write_ = std::move(in.write);
        if (setup_.in == Stdin::kNonBlockingPipe &&
            fcntl(child_in_.get(), F_SETFL, O_NONBLOCK) != 0) {
          Fail("non-blocking input");
        }
        break;
      }
      case Stdin::kTerminal:
      case Stdin::kBackgroundTerminal: {
        Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master.valid()) Fail("posix_openpt");
        if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) Fail("grantpt");
        const char* name = ptsname(master.get());
        if (name == nullptr) Fail("ptsname");
        terminal_name_ = name;
        child_in_ = Open(name, O_RDWR | O_NOCTTY);
        // Whoever reads the terminal (the program, or a console host that
        // reads it for the program), each read that takes bytes is an event.
        terminal_reads_ = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!terminal_reads_.valid() ||
            inotify_add_watch(terminal_reads_.get(), name, IN_ACCESS) < 0) {
          Fail("watch the terminal's reads");
        }
        if (setup_.raw_terminal) {
          termios mode;
          if (tcgetattr(child_in_.get(), &mode) != 0) Fail("tcgetattr");
          cfmakeraw(&mode);
          if (tcsetattr(child_in_.get(), TCSANOW, &mode) != 0) Fail("tcsetattr");
        }
        terminal_watch_ = Fd(fcntl(child_in_.get(), F_DUPFD_CLOEXEC, 3));
        if (!terminal_watch_.valid()) Fail("dup terminal");
        in_write_ = std::move(master);
        break;
      }
      case Stdin::kFile:
        child_in_ = Open(in_file_.path(), O_RDONLY);
        break;
      case Stdin::kFilledPipe: {
        if (setup_.input.size() > 4096) throw std::runtime_error("a filled pipe holds 4096 bytes");
        Pipe in = MakePipe();
        const ssize_t n = write(in.write.get(), setup_.input.data(), setup_.input.size());
        if (n != static_cast<ssize_t>(setup_.input.size())) Fail("fill the input pipe");
        child_in_ = std::move(in.read);
        break;
      }
      case Stdin::kClosed:
        break;
      case Stdin::kWriteOnly:
        child_in_ = Open(in_file_.path(), O_WRONLY);
        break;
      case Stdin::kDirectory:
        child_in_ = Open("/", O_RDONLY | O_DIRECTORY);
        break;
      case Stdin::kSocketWithTimeout: {
        SocketPair in = MakeSocketPair(SO_RCVTIMEO);
        child_in_ = std::move(in.program);
        in_write_ = std::move(in.other);
        break;
      }
      case Stdin::kResetSocket: {
        SocketPair in = MakeSocketPair(0);
        child_in_ = std::move(in.program);
        const Fd other = std::move(in.other);
        const ssize_t n = write(other.get(), setup_.input.data(), setup_.input.size());
        if (n != static_cast<ssize_t>(setup_.input.size())) Fail("fill the input socket");
        // A byte for the other end, which it never reads: closed here with
        // the byte in its queue, it resets the connection.
        if (write(child_in_.get(), "!", 1) != 1) Fail("leave a byte unread");
        break;
      }
    }
  }

  void SetUpOutput() {
    switch (setup_.out) {
      case Stdout::kPipe: {
        Pipe out = MakePipe();
        out_read_ = std::move(out.read);
        child_out_ = std::move(out.write);
        break;
      }
      case Stdout::kFile:
        child_out_ = Open(out_file_.path(), O_WRONLY | O_TRUNC);
        break;
      case Stdout::kFull:
        child_out_ = Open("/dev/full", O_WRONLY);
        break;
      case Stdout::kClosed:
        break;
      case Stdout::kVanishedReader:
        child_out_ = std::move(MakePipe().write);  // the reading end is closed at once
        break;
      case Stdout::kFullNonBlocking: {
        Pipe out = MakePipe();
        out_read_ = std::move(out.read);
        child_out_ = std::move(out.write);
        if (fcntl(child_out_.get(), F_SETFL, O_NONBLOCK) != 0) Fail("non-blocking output");
        Prefill(0);
        break;
      }
      case Stdout::kFullSocketWithTimeout: {
        SocketPair out = MakeSocketPair(SO_SNDTIMEO);
        child_out_ = std::move(out.program);
        out_read_ = std::move(out.other);
        // Filled without O_NONBLOCK, which the program's end would share.
        Prefill(MSG_DONTWAIT);
        break;
      }
    }
  }

  // Fills the program's output until it takes no more, with sends that do
  // not wait given `flags` (on a socket), or writes (on a non-blocking pipe).
  void Prefill(int flags) {
    static const std::string kFill(4096, '#');
    for (;;) {
      const ssize_t n = flags != 0 ? send(child_out_.get(), kFill.data(), kFill.size(), flags)
                                   : write(child_out_.get(), kFill.data(), kFill.size());
      if (n <= 0) break;
      prefill_ += static_cast<std::size_t>(n);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("fill the output");
  }

  // Starts the child on its handles and keeps only the harness's own ends.
  void Start() {
    Pipe err = MakePipe();
    SpawnSetup spawn;
    if (setup_.in == Stdin::kBackgroundTerminal) {
      // A session of its own whose leader, a shell, opens the terminal and
      // so makes it the session's controlling terminal; with job control on
      // it keeps the foreground and starts the program as a background job,
      // SIGTTIN ignored, then waits for it. The leader outlives the program's
      // reads: once it has gone, the session would lose its terminal. No
      // fork here: the program and its helpers are spawned words.
      static const char kBackgroundJob[] = "exec 0<>\"$0\"; set -m; trap '' TTIN; \"$@\" & wait $!";
      spawn.argv = {"setsid", "-w", "sh", "-c", kBackgroundJob, terminal_name_};
    }
    spawn.argv.insert(spawn.argv.end(), command_.begin(), command_.end());
    spawn.argv.insert(spawn.argv.end(), setup_.args.begin(), setup_.args.end());
    spawn.set = setup_.env;
    spawn.standard[0] = child_in_.get();
    spawn.standard[1] = child_out_.get();
    spawn.standard[2] = err.write.get();
    spawn.file_size_limit = setup_.file_size_limit;
    child_.Adopt(Spawn(spawn), setup_.in == Stdin::kBackgroundTerminal);
    // The descriptor the program reads is kept where the rest of its input
    // is read afterwards: it shares the file's offset.
    if (setup_.read_rest_of_input) input_left_ = std::move(child_in_);
    child_in_.Reset();
    child_out_.Reset();
    err_read_ = std::move(err.read);
    if (in_write_.valid() && fcntl(in_write_.get(), F_SETFL, O_NONBLOCK) != 0) {
      Fail("non-blocking");
    }
    deadline_ = Now() + timeout_seconds_;
  }

  void Turn() {
    WatchTheChild();
    if (piece_ < pieces_.size() && !piece_started_ && EventHappened(pieces_[piece_])) {
      StartPiece();
    }
    if (in_write_.valid() && piece_ == pieces_.size()) EndInputWhenRead();
    MoveBytes();
  }

  // Reaps the child once it has ended, and kills it once its time is up.
  void WatchTheChild() {
    if (!exited_ && child_.Reap(&status_)) ChildEnded();
    if (!exited_ && Now() > deadline_) {
      child_.Kill();
      result_.timed_out = true;
    }
    if (!read_out_) read_out_ = exited_ || RoomMayBeMade();
  }

  // Whether the full output may now be read: the program is seen waiting for
  // room, and on a socket it has been stopped and continued in its write.
  bool RoomMayBeMade() {
    if (setup_.out == Stdout::kFullNonBlocking) return SeenBlocked(child_.pid());
    if (!AsleepIn(child_.pid(), kAsleepWritingSocket)) return false;
    if (child_.StopAndContinue(&status_)) {
      write_interrupted_ = true;
    } else {
      ChildEnded();
    }
    return true;
  }

  void ChildEnded() {
    exited_ = true;
    exited_at_ = Now();
  }

  // Whether the event that `next` waits for has happened.
  bool EventHappened(const InputPiece& next) {
    switch (next.when) {
      case When::kAtOnce:
        return true;
      case When::kAfterOutput:
        return result_.out.find(next.output) != std::string::npos;
      case When::kChildBlocked:
        return !exited_ && SeenBlocked(child_.pid());
      case When::kStoppedAndContinued:
        if (exited_ || !AsleepIn(child_.pid(), kAsleepReadingSocket)) return false;
        if (child_.StopAndContinue(&status_)) return true;
        ChildEnded();
        return false;
      case When::kTerminalLeftLineMode: {
        termios mode;
        return terminal_watch_.valid() && tcgetattr(terminal_watch_.get(), &mode) == 0 &&
               (mode.c_lflag & ICANON) == 0;
      }
    }
    return false;
  }

  void StartPiece() {
    piece_started_ = true;
    if (!exited_) result_.peak_kib.push_back(PeakResidentKib(child_.pid()));
    // On a terminal, when the last piece goes out, whether it is one that a
    // read can take at once: in line mode (as the terminal is now), only
    // with its line end. Reads before it do not count.
    const InputPiece& next = pieces_[piece_];
    termios mode;
    const bool line_mode = terminal_watch_.valid() &&
                           tcgetattr(terminal_watch_.get(), &mode) == 0 &&
                           (mode.c_lflag & ICANON) != 0;
    const bool readable =
        line_mode ? next.bytes.find_first_of("\r\n") != std::string::npos : !next.bytes.empty();
    if (piece_ + 1 == pieces_.size() && terminal_watch_.valid() && readable && !exited_) {
      TakeReadEvents(terminal_reads_.get());
      awaiting_read_ = true;
    }
  }

  // After the last piece the input ends. A terminal that hangs up throws
  // away what was typed but not yet read, so it hangs up only once all there
  // is to read has been read: nothing is left in its queue, and (for typed
  // bytes, which reach the queue a moment after they are written) it has
  // been read since they were typed, and whoever read them has done with
  // them: all that have the terminal open are seen blocked again.
  void EndInputWhenRead() {
    bool done = true;
    if (setup_.in == Stdin::kBackgroundTerminal) {
      done = false;  // a hang-up would end the input: it waits for the end
    } else if (!setup_.end_after_output.empty()) {
      done = result_.out.find(setup_.end_after_output) != std::string::npos;
    } else if (terminal_watch_.valid() && !exited_) {
      if (awaiting_read_ && TakeReadEvents(terminal_reads_.get())) awaiting_read_ = false;
      done = UnreadOnTerminal(terminal_watch_.get()) == 0 && !awaiting_read_ &&
             TerminalHoldersBlocked(terminal_name_);
    }
    if (done && !exited_ && setup_.pause_before_end_ms > 0) {
      if (pause_ends_at_ == 0) pause_ends_at_ = Now() + setup_.pause_before_end_ms / 1000.0;
      done = Now() >= pause_ends_at_;
    }
    if (done || exited_) {
      if (!exited_) result_.peak_kib.push_back(PeakResidentKib(child_.pid()));
      in_write_.Reset();
    }
  }

  // Waits a moment for any handle to be ready and moves what is: the
  // program's output and errors in, the current piece of input out.
  void MoveBytes() {
    pollfd fds[4];
    nfds_t count = 0;
    // A terminal's own output (its echo) comes back on the descriptor the
    // input is typed on; it is read, so that it never fills.
    const bool echo = in_write_.valid() && terminal_watch_.valid();
    if (echo) fds[count++] = {in_write_.get(), POLLIN, 0};
    if (out_read_.valid() && read_out_) fds[count++] = {out_read_.get(), POLLIN, 0};
    if (err_read_.valid()) fds[count++] = {err_read_.get(), POLLIN, 0};
    if (in_write_.valid() && piece_started_) fds[count++] = {in_write_.get(), POLLOUT, 0};
    if (poll(fds, count, 5) < 0 && errno != EINTR) Fail("poll");
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == out_read_.get()) {
        if (!Drain(fd, result_.out)) out_read_.Reset();
      } else if (fd == err_read_.get()) {
        if (!Drain(fd, result_.err)) err_read_.Reset();
      } else if (fd == in_write_.get() && (fds[i].events & POLLIN) != 0) {
        Drain(fd, result_.echo);
      } else if (fd == in_write_.get() && piece_ < pieces_.size()) {
        WriteSomeOfThePiece(fd);
      }
    }
  }

  // Writes what `fd` takes of the current piece: its bytes, then its filler.
  void WriteSomeOfThePiece(int fd) {
    static const std::string kFiller(65536, 'x');
    const InputPiece& current = pieces_[piece_];
    const std::uint64_t total = current.bytes.size() + current.filler;
    ssize_t n = 0;
    if (piece_offset_ < current.bytes.size()) {
      const auto offset = static_cast<std::size_t>(piece_offset_);
      n = write(fd, current.bytes.data() + offset, current.bytes.size() - offset);
    } else if (piece_offset_ < total) {
      const std::uint64_t left = total - piece_offset_;
      n = write(fd, kFiller.data(),
                static_cast<std::size_t>(left < kFiller.size() ? left : kFiller.size()));
    }
    if (n > 0) piece_offset_ += static_cast<std::uint64_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      piece_ = pieces_.size();  // the reader has gone: stop writing
    } else if (piece_offset_ == total) {
      piece_offset_ = 0;
      piece_started_ = false;
      ++piece_;
    }
  }

  ChildResult Finish() {
    if (piece_ < pieces_.size()) {
      switch (pieces_[piece_].when) {
        case When::kChildBlocked:
        case When::kStoppedAndContinued:
          result_.harness_error = "the program was never seen blocked before piece " +
                                  std::to_string(piece_) + " of its input";
          break;
        case When::kTerminalLeftLineMode:
          result_.harness_error = "the terminal never left line mode before piece " +
                                  std::to_string(piece_) + " of its input";
          break;
        default:
          break;
      }
    }
    if (setup_.out == Stdout::kFullSocketWithTimeout && !write_interrupted_) {
      result_.harness_error = "the program was never seen asleep writing its output";
    }
    in_write_.Reset();
    out_read_.Reset();
    err_read_.Reset();
    if (!exited_) child_.Wait(&status_);
    if (WIFEXITED(status_)) result_.exit_status = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
    if (setup_.out == Stdout::kFile) result_.out = out_file_.Read();
    if (input_left_.valid()) {
      char buffer[4096];
      for (ssize_t n; (n = read(input_left_.get(), buffer, sizeof buffer)) > 0;) {
        result_.input_left.append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (setup_.out == Stdout::kFullNonBlocking || setup_.out == Stdout::kFullSocketWithTimeout) {
      if (result_.out.size() < prefill_ || result_.out.find_first_not_of('#') < prefill_) {
        throw std::runtime_error("the bytes that filled the output came back changed");
      }
      result_.out.erase(0, prefill_);
    }
    return result_;
  }

  const std::vector<std::string>& command_;
  const ChildSetup& setup_;
  const int timeout_seconds_;
  TempFile in_file_;
  TempFile out_file_;
  std::vector<InputPiece> pieces_;

  // The descriptors the child gets as 0 and 1 (invalid: closed), and the
  // harness's own ends. Declared after the files and before the child, so
  // that on every way out the child is killed first, then they are closed.
  Fd child_in_;
  Fd child_out_;
  Fd in_write_;        // what the harness writes or types goes in here
  Fd out_read_;        // what the program writes comes out here
  Fd err_read_;        // and what it writes to standard error
  Fd terminal_watch_;  // the harness's own view of a terminal's input queue
  std::string terminal_name_;
  Fd terminal_reads_;        // an inotify descriptor: a read of the terminal is an event
  Fd input_left_;            // with read_rest_of_input: the program's input, shared
  std::size_t prefill_ = 0;  // bytes put in a full output pipe before the start
  ChildGuard child_;

  std::size_t piece_ = 0;  // the piece going out, or waiting for its event
  std::uint64_t piece_offset_ = 0;
  bool piece_started_ = false;
  bool awaiting_read_ = false;  // the last piece is typed, and no read has taken it yet
  bool read_out_ = true;
  bool write_interrupted_ = false;  // a full output socket: stopped and continued in the write
  bool exited_ = false;
  int status_ = 0;
  double deadline_ = 0;
  double exited_at_ = 0;
  double pause_ends_at_ = 0;
  ChildResult result_;
};

}  // namespace

ChildResult RunChild(const std::vector<std::string>& command, const ChildSetup& setup,
                     int timeout_seconds) {
  return ChildRun(command, setup, timeout_seconds).Run();
}

}  // namespace phonebook::blackbox

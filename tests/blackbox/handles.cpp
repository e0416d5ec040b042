#include "tests/blackbox/handles.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace phonebook::blackbox {
namespace {

// The most that a filled pipe holds (a pipe takes that much in one write
// before the start), and the size of each write that fills an output.
constexpr std::size_t kFillLimit = 4096;

// A pipe holding `input`, written in one call before the start, its
// writing end then closed: no read sees it in pieces.
Fd FilledPipe(const std::string& input) {
  if (input.size() > kFillLimit) throw std::runtime_error("a filled pipe holds 4096 bytes");
  Pipe pipe = MakePipe();
  WriteAtOnce(pipe.write.get(), input, "fill the input pipe");
  return std::move(pipe.read);
}

// A pseudo-terminal: the program's end (its slave side), the harness's (its
// master side), and the harness's watch over it.
InputHandle MakeTerminal(bool raw) {
  InputHandle in;
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) Fail("posix_openpt");
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) Fail("grantpt");
  const char* name = ptsname(master.get());
  if (name == nullptr) Fail("ptsname");
  in.terminal = std::make_unique<Terminal>();
  in.terminal->name = name;
  in.program = Open(name, O_RDWR | O_NOCTTY);
  // Whoever reads the terminal (the program, or a console host that reads
  // it for the program), each read that takes bytes is an event.
  in.terminal->reads = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in.terminal->reads.valid() ||
      inotify_add_watch(in.terminal->reads.get(), name, IN_ACCESS) < 0) {
    Fail("watch the terminal's reads");
  }
  if (raw) {
    termios mode;
    if (tcgetattr(in.program.get(), &mode) != 0) Fail("tcgetattr");
    cfmakeraw(&mode);
    if (tcsetattr(in.program.get(), TCSANOW, &mode) != 0) Fail("tcsetattr");
  }
  in.terminal->watch = Fd(fcntl(in.program.get(), F_DUPFD_CLOEXEC, 3));
  if (!in.terminal->watch.valid()) Fail("dup terminal");
  in.harness = std::move(master);
  return in;
}

// Types `input` on the terminal `in` before the start and waits until its
// input queue holds it, as far as a read can take it (in line mode, up to
// its last line end): the terminal takes typed bytes in a moment after they
// are written.
void TypeAhead(InputHandle& in, const std::string& input, bool raw) {
  WriteAtOnce(in.harness.get(), input, "type ahead on the terminal");
  const std::size_t line_end = input.find_last_of("\r\n");
  const std::size_t readable = raw                             ? input.size()
                               : line_end == std::string::npos ? 0
                                                               : line_end + 1;
  for (int waited = 0; static_cast<std::size_t>(in.terminal->Unread()) < readable; ++waited) {
    if (waited == 10000) throw std::runtime_error("the terminal never took what was typed ahead");
    static_cast<void>(poll(nullptr, 0, 1));
  }
}

// The name that a Windows program under Wine gives the Unix file
// `unix_path`: drive Z: is the Unix root in every Wine prefix the tests make.
std::string WindowsPath(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Whether the input kind runs the Windows parent on a console.
bool OnAConsole(Stdin kind) {
  return kind == Stdin::kWindowsFileOnAConsole || kind == Stdin::kWindowsTypedConsole ||
         kind == Stdin::kWindowsNullOnAConsole;
}

// The Windows parent's word for an input kind that it makes of nothing
// but what it reads from its own standard input.
const char* ParentInputWord(Stdin kind) {
  switch (kind) {
    case Stdin::kWindowsPipe:
      return "pipe";
    case Stdin::kWindowsNull:
      return "null";
    case Stdin::kWindowsNulDevice:
      return "nul";
    case Stdin::kWindowsNoWaitPipe:
      return "no-wait-client";
    case Stdin::kWindowsMessagePipe:
      return "message-client";
    case Stdin::kWindowsServerAfterClient:
      return "server-after-client";
    case Stdin::kWindowsServerDisconnected:
      return "server-disconnected";
    case Stdin::kWindowsServerUnopened:
      return "server-unopened";
    default:
      throw std::runtime_error("the Windows parent makes no such input of its own");
  }
}

// The Windows parent's word for an output kind whose bytes it hands back on
// its own standard output.
const char* ParentOutputWord(Stdout kind) {
  switch (kind) {
    case Stdout::kWindowsPipe:
      return "pipe";
    case Stdout::kWindowsVanishedReader:
      return "vanished";
    case Stdout::kWindowsNull:
      return "null";
    case Stdout::kWindowsNulDevice:
      return "nul";
    case Stdout::kWindowsConsoleInput:
      return "console-input";
    case Stdout::kWindowsNoWaitFull:
      return "no-wait-full";
    default:
      throw std::runtime_error("the Windows parent makes no such output of its own");
  }
}

// Fills the program's output until it takes no more, with sends that do
// not wait given `flags` (on a socket), or writes (on a non-blocking pipe).
std::size_t Prefill(int fd, int flags) {
  static const std::string kFill(kFillLimit, '#');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = flags != 0 ? send(fd, kFill.data(), kFill.size(), flags)
                                 : write(fd, kFill.data(), kFill.size());
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw std::runtime_error("fill the output: a write took nothing");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return filled;
    Fail("fill the output");
  }
}

// What the kernel names descriptor `fd` of this process: a path, or for a
// pipe or socket "pipe:[INODE]" or "socket:[INODE]". The program's copy of
// it has the same name in its own /proc, which is what strace's -P
// compares, less the " (deleted)" that the kernel adds to a file that has
// gone (a terminal that has hung up).
std::string DescriptorName(const Fd& fd) {
  char link[4096];
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = readlink(path.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) Fail("readlink " + path);
  std::string name(link, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() &&
      name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  return name;
}

// strace running `command`, after `signals` (SignalsBy), with `faults`:
// only the calls that they name, on the program's standard input and
// output, are traced, so only those are counted and tampered with (a fault
// of calls alone, with nothing after them, only traces them); the trace
// itself goes nowhere.
std::vector<std::string> UnderStrace(const std::vector<std::string>& command,
                                     const std::vector<std::string>& faults, const InputHandle& in,
                                     const OutputHandle& out,
                                     const std::vector<std::string>& signals) {
  if (command.size() != 1) {
    throw std::runtime_error("strace's faults are for the program alone, not its leading words");
  }
  if (!in.program.valid() || !out.program.valid()) {
    throw std::runtime_error("strace's faults need the program's input and output open");
  }
  std::string calls;
  for (const std::string& fault : faults) {
    calls += (calls.empty() ? "" : ",") + fault.substr(0, fault.find(':'));
  }
  // A background job's shell opens the terminal as the program's input
  // itself.
  std::vector<std::string> words = {
      "strace",
      "-qq",
      "-o",
      "/dev/null",
      "--trace=" + calls,
      "-P",
      in.background_job ? in.terminal->name : DescriptorName(in.program),
      "-P",
      DescriptorName(out.program)};
  for (const std::string& fault : faults) {
    if (fault.find(':') != std::string::npos) words.push_back("--inject=" + fault);
  }
  words.push_back("--");
  words.insert(words.end(), signals.begin(), signals.end());
  words.push_back(command.front());
  return words;
}

// env (coreutils') setting the signals that `setup` names ignored or
// blocked, as the words in front of a command; none when it names none.
std::vector<std::string> SignalsBy(const ChildSetup& setup) {
  if (setup.ignored_signals.empty() && setup.blocked_signals.empty()) return {};
  std::vector<std::string> words = {"env"};
  // By name, which means the same signal to the env of this machine as to
  // a harness built for another architecture.
  const auto name = [](int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    if (abbreviation == nullptr) {
      throw std::runtime_error("no such signal: " + std::to_string(signal));
    }
    return std::string(abbreviation);
  };
  for (const int signal : setup.ignored_signals) words.push_back("--ignore-signal=" + name(signal));
  for (const int signal : setup.blocked_signals) words.push_back("--block-signal=" + name(signal));
  words.emplace_back("--");
  return words;
}

}  // namespace

bool Terminal::InLineMode() const {
  termios mode;
  return tcgetattr(watch.get(), &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

int Terminal::Unread() const {
  int unread = 0;
  if (ioctl(watch.get(), FIONREAD, &unread) != 0) return 0;
  return unread;
}

std::vector<std::pair<std::string, unsigned>> Terminal::Modes() const {
  termios mode;
  if (tcgetattr(watch.get(), &mode) != 0) Fail("tcgetattr");
  std::vector<std::pair<std::string, unsigned>> modes = {
      {"c_iflag", mode.c_iflag},           {"c_oflag", mode.c_oflag},
      {"c_cflag", mode.c_cflag},           {"c_lflag", mode.c_lflag},
      {"input speed", cfgetispeed(&mode)}, {"output speed", cfgetospeed(&mode)}};
  for (std::size_t i = 0; i < NCCS; ++i) {
    modes.emplace_back("c_cc[" + std::to_string(i) + "]", mode.c_cc[i]);
  }
  return modes;
}

bool Terminal::TakeReads() const {
  alignas(inotify_event) char buffer[4096];
  bool read = false;
  for (ssize_t n; (n = ::read(reads.get(), buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      read = read || (event->mask & IN_ACCESS) != 0;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return read;
}

InputHandle MakeInput(const ChildSetup& setup) {
  InputHandle in;
  switch (setup.in) {
    case Stdin::kPipe:
    case Stdin::kNonBlockingPipe: {
      Pipe pipe = MakePipe();
      in.program = std::move(pipe.read);
      in.harness = std::move(pipe.write);
      if (setup.in == Stdin::kNonBlockingPipe &&
          fcntl(in.program.get(), F_SETFL, O_NONBLOCK) != 0) {
        Fail("non-blocking input");
      }
      break;
    }
    case Stdin::kTerminal:
      in = MakeTerminal(setup.raw_terminal);
      break;
    case Stdin::kHungUpTerminal:
      in = MakeTerminal(setup.raw_terminal);
      in.harness.Reset();  // closing the master hangs the slave up
      break;
    case Stdin::kTypedAheadTerminal:
      in = MakeTerminal(setup.raw_terminal);
      TypeAhead(in, setup.input, setup.raw_terminal);
      in.holds_input = true;
      break;
    case Stdin::kBackgroundTerminal: {
      in = MakeTerminal(setup.raw_terminal);
      in.background_job = true;
      in.open_until_end = true;
      // The shell opens the terminal itself; what it is given as its
      // standard input is the harness's word to bring the job to the
      // foreground.
      Pipe foreground = MakePipe();
      in.program = std::move(foreground.read);
      in.foreground = std::move(foreground.write);
      break;
    }
    case Stdin::kControllingTerminal:
      in = MakeTerminal(setup.raw_terminal);
      in.leads_session = true;
      break;
    case Stdin::kFile:
      in.file = std::make_unique<TempFile>(setup.input);
      in.program = Open(in.file->path(), O_RDONLY);
      in.holds_input = true;
      break;
    case Stdin::kFilledPipe:
      in.program = FilledPipe(setup.input);
      in.holds_input = true;
      break;
    case Stdin::kClosed:
      break;
    case Stdin::kWriteOnly:
      in.file = std::make_unique<TempFile>("");
      in.program = Open(in.file->path(), O_WRONLY);
      break;
    case Stdin::kDirectory:
      in.program = Open("/", O_RDONLY | O_DIRECTORY);
      break;
    case Stdin::kSocketWithTimeout: {
      SocketPair pair = MakeSocketPair(SO_RCVTIMEO);
      in.program = std::move(pair.program);
      in.harness = std::move(pair.other);
      break;
    }
    case Stdin::kResetSocket: {
      SocketPair pair = MakeSocketPair(0);
      in.program = std::move(pair.program);
      WriteAtOnce(pair.other.get(), setup.input, "fill the input socket");
      // A byte for the other end, which it never reads: closed here with
      // the byte in its queue, it resets the connection.
      WriteAtOnce(in.program.get(), "!", "leave a byte unread");
      in.holds_input = true;
      break;
    }
    // The Windows parent reads the input from its own standard input, a
    // filled pipe, where the kind needs it.
    case Stdin::kWindowsPipe:
    case Stdin::kWindowsNull:
    case Stdin::kWindowsNulDevice:
    case Stdin::kWindowsNoWaitPipe:
    case Stdin::kWindowsMessagePipe:
    case Stdin::kWindowsServerAfterClient:
    case Stdin::kWindowsServerDisconnected:
    case Stdin::kWindowsServerUnopened:
      in.program = FilledPipe(setup.input);
      in.holds_input = true;
      in.parent_word = ParentInputWord(setup.in);
      in.no_wait = setup.in == Stdin::kWindowsNoWaitPipe;
      break;
    case Stdin::kWindowsFileOnAConsole:
    case Stdin::kWindowsTypedConsole:
    case Stdin::kWindowsNullOnAConsole: {
      in = MakeTerminal(false);
      in.open_until_end = true;
      in.file = std::make_unique<TempFile>(setup.input);
      in.holds_input = true;
      const std::string file = WindowsPath(in.file->path());
      // The console itself as the output is left at the code page Wine
      // gave it.
      if (setup.out != Stdout::kWindowsConsole) in.parent_options = {"--code-page=65001"};
      if (setup.console_output_mode >= 0) {
        in.parent_options.push_back("--output-mode=" + std::to_string(setup.console_output_mode));
      }
      if (setup.console_input_mode >= 0) {
        in.parent_options.push_back("--input-mode=" + std::to_string(setup.console_input_mode));
      }
      in.parent_options.push_back("--tell-console");
      if (setup.in == Stdin::kWindowsNullOnAConsole) {
        in.parent_options.push_back("--type=" + file);
        in.parent_word = "null";
      } else {
        in.parent_word = (setup.in == Stdin::kWindowsTypedConsole ? "typed=" : "read-only=") + file;
      }
      break;
    }
    case Stdin::kWindowsWriteOnly:
      in.file = std::make_unique<TempFile>(setup.input);
      in.program = FilledPipe("");
      in.holds_input = true;
      in.parent_word = "write-only=" + WindowsPath(in.file->path());
      break;
    // The command shell reads nothing of its own input.
    case Stdin::kShellEcho:
      in.program = FilledPipe("");
      in.holds_input = true;
      in.shell_before = "echo " + setup.input + "| ";
      break;
    case Stdin::kShellType:
      in.file = std::make_unique<TempFile>(setup.input);
      in.program = FilledPipe("");
      in.holds_input = true;
      in.shell_before = "type " + WindowsPath(in.file->path()) + " | ";
      break;
    case Stdin::kShellRedirect:
      in.file = std::make_unique<TempFile>(setup.input);
      in.program = FilledPipe("");
      in.holds_input = true;
      in.shell_after = " < " + WindowsPath(in.file->path());
      break;
  }
  return in;
}

OutputHandle MakeOutput(const ChildSetup& setup, InputHandle& in) {
  OutputHandle out;
  switch (setup.out) {
    case Stdout::kPipe: {
      Pipe pipe = MakePipe();
      out.harness = std::move(pipe.read);
      out.program = std::move(pipe.write);
      break;
    }
    case Stdout::kFile:
      out.file = std::make_unique<TempFile>("");
      out.program = Open(out.file->path(), O_WRONLY | O_TRUNC);
      break;
    case Stdout::kFull:
      out.program = Open("/dev/full", O_WRONLY);
      break;
    case Stdout::kClosed:
      break;
    case Stdout::kVanishedReader:
      out.program = std::move(MakePipe().write);  // the reading end is closed at once
      break;
    case Stdout::kSocketPeerGone:
      out.program = std::move(MakeSocketPair(0).program);  // the other end is closed at once
      break;
    case Stdout::kFullNonBlocking: {
      Pipe pipe = MakePipe();
      out.harness = std::move(pipe.read);
      out.program = std::move(pipe.write);
      if (fcntl(out.program.get(), F_SETFL, O_NONBLOCK) != 0) Fail("non-blocking output");
      out.prefill = Prefill(out.program.get(), 0);
      out.held = Held::kUntilBlocked;
      break;
    }
    case Stdout::kFullSocketWithTimeout: {
      SocketPair pair = MakeSocketPair(SO_SNDTIMEO);
      out.program = std::move(pair.program);
      out.harness = std::move(pair.other);
      // Filled without O_NONBLOCK, which the program's end would share.
      out.prefill = Prefill(out.program.get(), MSG_DONTWAIT);
      out.held = Held::kUntilStoppedInWrite;
      break;
    }
    // The Windows parent hands back what it read or found on its own
    // standard output, a pipe.
    case Stdout::kWindowsPipe:
    case Stdout::kWindowsVanishedReader:
    case Stdout::kWindowsNull:
    case Stdout::kWindowsNulDevice:
    case Stdout::kWindowsConsoleInput:
    case Stdout::kWindowsNoWaitFull: {
      if ((setup.out == Stdout::kWindowsConsoleInput || setup.out == Stdout::kWindowsNoWaitFull) &&
          !OnAConsole(setup.in)) {
        throw std::runtime_error(
            "this output needs the parent's console as the input's kind has it");
      }
      Pipe pipe = MakePipe();
      out.harness = std::move(pipe.read);
      out.program = std::move(pipe.write);
      out.parent_word = ParentOutputWord(setup.out);
      out.no_wait = setup.out == Stdout::kWindowsNoWaitFull;
      break;
    }
    case Stdout::kWindowsConsole: {
      if (!OnAConsole(setup.in) || in.terminal == nullptr) {
        throw std::runtime_error(
            "this output needs the parent's console as the input's kind has it");
      }
      // Wine's console writes the screen on the parent's standard output:
      // the input's terminal, which passes the bytes on unchanged.
      termios mode;
      if (tcgetattr(in.program.get(), &mode) != 0) Fail("tcgetattr");
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      if (tcsetattr(in.program.get(), TCSANOW, &mode) != 0) Fail("tcsetattr");
      out.program = Fd(fcntl(in.program.get(), F_DUPFD_CLOEXEC, 3));
      if (!out.program.valid()) Fail("dup terminal");
      // The harness keeps the terminal only through its master, which it
      // reads as the output: once every other holder has closed the
      // terminal, that read ends.
      out.harness = std::move(in.harness);
      in.terminal.reset();
      out.terminal_text = true;
      out.parent_word = "console";
      break;
    }
    case Stdout::kWindowsReadOnly: {
      Pipe pipe = MakePipe();
      out.harness = std::move(pipe.read);
      out.program = std::move(pipe.write);
      out.file = std::make_unique<TempFile>("");
      out.parent_word = "read-only=" + WindowsPath(out.file->path());
      break;
    }
    case Stdout::kShellRedirect:
      out.program = Open("/dev/null", O_WRONLY);
      out.file = std::make_unique<TempFile>("");
      out.shell_after = " > " + WindowsPath(out.file->path());
      break;
  }
  return out;
}

std::string TerminalText(const std::string& bytes) {
  constexpr char kEscape = '\x1b';
  std::string text;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] != kEscape) {
      text += bytes[at++];
      continue;
    }
    ++at;
    if (at < bytes.size() && bytes[at] == '[') {
      // A control sequence: parameter and intermediate bytes, then one
      // final byte (0x40 to 0x7E).
      for (++at; at < bytes.size() && (bytes[at] < 0x40 || bytes[at] > 0x7E); ++at) {
      }
      ++at;
    } else if (at < bytes.size() && bytes[at] == ']') {
      // An operating system command, up to BEL or ESC backslash.
      for (++at; at < bytes.size() && bytes[at] != '\a' && bytes[at] != kEscape; ++at) {
      }
      if (at < bytes.size() && bytes[at] == kEscape) ++at;
      ++at;
    } else {
      ++at;  // an escape of one byte
    }
  }
  return text;
}

std::vector<std::string> CommandFor(const std::vector<std::string>& command,
                                    const ChildSetup& setup, const InputHandle& in,
                                    const OutputHandle& out, const std::string& windows_parent) {
  const std::vector<std::string>& args = setup.args;
  const std::vector<std::string>& faults = setup.faults;
  const std::vector<std::string> signals = SignalsBy(setup);
  std::vector<std::string> words;
  if (in.background_job) {
    // The child leads a session of its own (ChildProcess::Start): a shell
    // that keeps its standard input, the harness's word, as descriptor 3,
    // and opens the terminal in its place, which so becomes the session's
    // controlling terminal; with job control on it keeps the foreground
    // and starts the program (under strace, where the case has faults) as
    // a background job. A line from the harness has it bring the job to
    // the foreground (fg, whose own word, the job's command line, goes
    // nowhere), and the end of the harness's word has it wait for the job
    // in the background; either way its status is the job's. The shell
    // outlives the program's reads: once it has gone, the session would
    // lose its terminal. With job control on, the shell sets SIGTTIN,
    // SIGTTOU and SIGTSTP to their defaults in the job and clears the mask,
    // so what the case names comes after it (`signals`). No fork here: the
    // program and its helpers are spawned words.
    static const char kBackgroundJob[] =
        "exec 3<&0 0<>\"$0\"; set -m; \"$@\" 3<&- & "
        "if read -r go <&3; then fg >/dev/null; else wait $!; fi";
    words = {"sh", "-c", kBackgroundJob, in.terminal->name};
  }
  if (!faults.empty()) {
    const bool direct = in.parent_word.empty() && out.parent_word.empty() &&
                        in.shell_before.empty() && in.shell_after.empty() &&
                        out.shell_after.empty();
    if (!direct) throw std::runtime_error("strace's faults need a kind that starts the program");
    const std::vector<std::string> traced = UnderStrace(command, faults, in, out, signals);
    words.insert(words.end(), traced.begin(), traced.end());
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }
  words.insert(words.end(), signals.begin(), signals.end());
  words.insert(words.end(), command.begin(), command.end());
  const bool parent = !in.parent_word.empty() || !out.parent_word.empty();
  const bool shell =
      !in.shell_before.empty() || !in.shell_after.empty() || !out.shell_after.empty();
  if ((parent || shell) && !args.empty()) {
    throw std::runtime_error("a Windows kind of handle takes no arguments for the program");
  }
  if (parent) {
    if (windows_parent.empty()) throw std::runtime_error("no Windows parent was given");
    const std::string program = WindowsPath(words.back());
    words.back() = windows_parent;
    words.insert(words.end(), in.parent_options.begin(), in.parent_options.end());
    words.push_back(in.parent_word.empty() ? "inherit" : in.parent_word);
    words.push_back(out.parent_word.empty() ? "inherit" : out.parent_word);
    words.push_back(program);
  } else if (shell) {
    const std::string line =
        in.shell_before + WindowsPath(words.back()) + in.shell_after + out.shell_after;
    words.back() = "cmd";
    words.push_back("/c");
    words.push_back(line);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::vector<std::string> UnderWindowsInjector(std::vector<std::string> words,
                                              const ChildSetup& setup, const InputHandle& in,
                                              const OutputHandle& out,
                                              const std::string& injector) {
  if (injector.empty()) throw std::runtime_error("no Windows fault injector was given");
  const bool parent = !in.parent_word.empty() || !out.parent_word.empty();
  const bool shell =
      !in.shell_before.empty() || !in.shell_after.empty() || !out.shell_after.empty();
  if (in.background_job || shell || !setup.args.empty() || !setup.faults.empty()) {
    throw std::runtime_error(
        "the Windows fault injector needs a kind that starts the program, directly or from the "
        "Windows parent, with no arguments and no strace faults");
  }
  // Under the Windows parent the program is its last word, a Windows path
  // already, and the parent starts the injector on the handles it makes.
  std::string program = words.back();
  if (parent) {
    words.back() = WindowsPath(injector);
  } else {
    program = WindowsPath(program);
    words.back() = injector;
  }
  words.insert(words.end(), setup.api_faults.begin(), setup.api_faults.end());
  words.push_back(program);
  return words;
}

std::vector<std::pair<std::string, std::string>> CallFaultsEnvironment(
    const std::vector<std::string>& command, const ChildSetup& setup, const InputHandle& in,
    const OutputHandle& out) {
  const bool direct = in.parent_word.empty() && out.parent_word.empty() &&
                      in.shell_before.empty() && in.shell_after.empty() &&
                      out.shell_after.empty() && !in.background_job;
  if (command.size() != 1 || !direct || !setup.faults.empty()) {
    throw std::runtime_error(
        "call faults are for the program alone, started directly, without strace faults");
  }
  std::string rules;
  for (const std::string& rule : setup.call_faults) rules += (rules.empty() ? "" : " ") + rule;
  // The library comes before the sanitizer's run-time in the order of
  // loading, which that run-time refuses unless told not to check (a build
  // without the sanitizer ignores the setting).
  const char* asan = getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", PHONEBOOK_POSIX_FAULTS},
          {"PHONEBOOK_CALL_FAULTS", rules},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

int ToolsInFront(const std::vector<std::string>& faults, const InputHandle& in) {
  return (in.background_job ? 1 : 0) + (faults.empty() ? 0 : 1);
}

}  // namespace phonebook::blackbox

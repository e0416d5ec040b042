// Black-box tests: the built program, run the way a user runs it, through real
// pipes, files, devices and closed handles, with its bytes compared exactly.
// Each case is a test of its own, so that cases run side by side and a
// failure names its case.
//
// Usage: blackbox_test [gtest flags] [--windows-parent=PATH]
//                      [--windows-injector=PATH] [--target=NAME]
//                      [--] COMMAND [ARGS...]
// COMMAND is the program under test and any leading words it needs (an
// emulator, for instance), so the same cases run against every build.
// --windows-parent names the Windows parent program (windows_parent.exe of
// this build), which the cases on Windows handles need; --windows-injector
// the fault injector (win32_faults.exe of this build, with its DLL beside
// it), which the cases of Windows faults and those on a no-wait pipe need.
// --target names the build where a platform meets some cases differently:
// each such case's own row says how, and why.

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/blackbox/child.h"
#include "tests/blackbox/descriptors.h"
#include "tests/spawn.h"
#include "tests/support.h"
#include "tests/transcript.h"

namespace phonebook::blackbox {
namespace {

std::vector<std::string> g_command;
std::string g_target = "posix";
std::string g_windows_parent;    // the Windows parent program, for the Windows kinds of handle
std::string g_windows_injector;  // the Windows fault injector, for api_faults and no-wait pipes
int g_wine_major = 0;            // on Wine: the major version of the Wine that runs the program
constexpr int kTimeoutSeconds = 60;

using transcript::FoundRun;
using transcript::kPrompt;
using transcript::Report;

struct Case;

// How a target's platform meets a case differently, with the measured
// reason: what the case sets up or expects there instead, or (without an
// adjustment) that it cannot be set up there and is skipped.
struct OnTarget {
  const char* target;
  const char* reason;
  void (*adjust)(Case&);
  // On Wine, the major versions it holds for: from `wine_from` (0: the
  // first) to below `wine_below` (0: the last), as measured.
  int wine_from = 0;
  int wine_below = 0;
};

struct Case {
  std::string name;
  ChildSetup setup;
  std::string out;
  int status;  // -1 where a signal ends it
  std::vector<OnTarget> targets = {};
  std::string input_left = "";  // with setup.read_rest_of_input: what the program leaves
  int signal = 0;               // the signal that ends it (0: it exits)
};

OnTarget OnWine(const char* reason, void (*adjust)(Case&)) { return {"wine", reason, adjust}; }

// Where Wine's versions differ: what those before `major` do, and what
// `major` and those after it do.
OnTarget OnWineBefore(int major, const char* reason, void (*adjust)(Case&)) {
  return {"wine", reason, adjust, 0, major};
}
OnTarget OnWineFrom(int major, const char* reason, void (*adjust)(Case&)) {
  return {"wine", reason, adjust, major, 0};
}

// GoogleTest shows a failing case's parameter by this: its name, not its
// bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The report that a read failure at the capture gives, after the prompt.
std::string CaptureFailure(const std::string& line2) { return kPrompt + Report(0x0040153E, line2); }

// Wine's console takes a terminal over: a moment after the start it puts
// the terminal in raw mode and edits lines itself, in any
// mode the terminal had. A line typed before that, in line mode, reaches it
// with LF for its Enter and never ends; so on Wine a terminal starts in line
// mode, is typed on once the console has left line mode, and a whole line
// is answered at once.
void TypeOnceWineHasTheTerminal(Case& c) {
  c.setup.raw_terminal = false;
  for (InputPiece& piece : c.setup.pieces) piece.when = When::kTerminalLeftLineMode;
}

// On Wine a whole line is answered at once; the terminal hangs up after it.
void WineAnswersTheLine(Case& c) {
  TypeOnceWineHasTheTerminal(c);
  c.setup.end_after_output = "The number is";
}

// On Wine the terminal is typed on once its console has it, and hangs up
// once the console has done with what was typed.
void WineHangsUpOnceItsConsoleHasRead(Case& c) {
  TypeOnceWineHasTheTerminal(c);
  // Its console, a process of its own, reads what was typed and hands it on
  // by way of the Wine server, so the terminal hangs up only once the bytes
  // have been read and all that hold the terminal are seen waiting again,
  // and then only after a pause: no event shows that the console has done
  // with the bytes. The pause is ten
  // seconds, far more than the console takes, to leave room for a loaded
  // machine and for an emulated one.
  c.setup.pause_before_end_ms = 10000;
}

// On Wine a hang-up is no end of input: it fails the pending read.
void WineFailsTheReadAtHangUp(Case& c) {
  WineHangsUpOnceItsConsoleHasRead(c);
  c.out = CaptureFailure("Exception : Unknown Run-Time error : 152");
  c.status = 217;
}

// `bytes` with what is not printable as \xNN.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    char escaped[5];
    static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\x%02X", c));
    text += c >= 0x20 && c < 0x7F ? std::string(1, byte) : escaped;
  }
  return text;
}

// `err`'s lines, without their CR or LF, on one line, each after " | " but
// the first.
std::string OnOneLine(const std::string& err) {
  std::string line;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string one = err.substr(start, end - start);
    if (!one.empty() && one.back() == '\r') one.pop_back();
    line += (start == 0 ? "" : " | ") + one;
    start = end + 1;
  }
  return line;
}

std::string Describe(const Case& c, const ChildResult& got) {
  std::string text = c.name + " (stderr: \"" + got.err + "\"";
  for (const std::string& before : got.starts_before) {
    text += ", an earlier start that never started the program: \"" + OnOneLine(before) + "\"";
  }
  if (!got.echo.empty()) text += ", terminal echo: \"" + Printable(got.echo) + "\"";
  if (got.signal != 0) text += ", killed by signal " + std::to_string(got.signal);
  if (got.timed_out) text += ", timed out";
  // Wine writes this itself when a process of its own loses its connection
  // to the Wine server: the run failed in Wine, not in the program.
  if (got.err.find("wine client error:") != std::string::npos) {
    text += ", standard error holds Wine's own word that the connection to its server went";
  }
  return text + ")";
}

// What the program wrote to standard error. Under Wine, the emulator's own
// font library may warn there about a locale it does not know; that is not
// the program's output.
std::string ProgramStderr(const std::string& err) {
  if (g_target != "wine") return err;
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.rfind("Fontconfig warning: ", 0) != 0) kept += line;
    start = end;
  }
  return kept;
}

// `c` as this target runs it; false, with the reason, where it cannot.
bool ForTarget(Case& c, std::string* skip_reason) {
  for (const OnTarget& on : c.targets) {
    if (g_target != on.target) continue;
    if (on.wine_from != 0 && g_wine_major < on.wine_from) continue;
    if (on.wine_below != 0 && g_wine_major >= on.wine_below) continue;
    std::string where = on.target;
    if (on.wine_from != 0 || on.wine_below != 0) where += " " + std::to_string(g_wine_major);
    if (on.adjust == nullptr) {
      *skip_reason = "on " + where + ": " + on.reason;
      return false;
    }
    std::printf("[   NOTE   ] on %s: %s\n", where.c_str(), on.reason);
    on.adjust(c);
  }
  return true;
}

// Whether the case collates under the English locale, which not every
// machine has.
bool NeedsEnglish(const Case& c) {
  for (const auto& [name, value] : c.setup.env) {
    if (value == kEnglish) return true;
  }
  return false;
}

// Why strace cannot fail the program's system calls here, or "" when it
// can. Where the tests must run every case (PHONEBOOK_REQUIRE_STRACE is
// set, as CI sets it), a strace that cannot trace also fails the case; a
// command with leading words is skipped everywhere.
std::string WhyNoStrace() {
  if (g_command.size() != 1) {
    return "the program runs under leading words (an emulator), whose own system calls strace "
           "would see and fail";
  }
  static const std::string why = [] {
    SpawnSetup probe;
    probe.argv = {"strace", "-qq", "-o", "/dev/null", "true"};
    probe.standard[2] = -1;
    int status = -1;
    try {
      const pid_t pid = Spawn(probe);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } catch (const std::exception& e) {
      return std::string("strace cannot be started here: ") + e.what();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::string("strace cannot trace a process here (no ptrace?)");
    }
    return std::string();
  }();
  EXPECT_TRUE(why.empty() || getenv("PHONEBOOK_REQUIRE_STRACE") == nullptr)
      << "strace is required here: " << why;
  return why;
}

// Whether `path` is an ELF file of this harness's word size that names a
// program interpreter (the dynamic loader), as a dynamically linked program
// does.
bool NamesAnInterpreter(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  ElfW(Ehdr) header;
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    return false;
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

// Why the tests' library of call faults cannot be preloaded into the
// program here, or "" when it can.
std::string WhyNoCallFaults() {
  if (g_command.size() != 1) {
    return "the program runs under leading words (an emulator), into which the library of call "
           "faults would be loaded in its place";
  }
  if (!NamesAnInterpreter(g_command.front())) {
    return "the program is not a dynamically linked program of this machine, into which a "
           "library can be preloaded";
  }
  return "";
}

// The major version of the Wine that `command` runs the program under, as
// that Wine tells it (`wine --version`: "wine-10.0 (Debian 10.0~repack-6)"),
// the command's words but its last being Wine's own; 0 when it tells none.
int WineMajorVersion(const std::vector<std::string>& command) {
  SpawnSetup ask;
  ask.argv.assign(command.begin(), command.end() - 1);
  ask.argv.emplace_back("--version");
  Pipe said = MakePipe();
  const Fd nothing = Open("/dev/null", O_RDONLY);
  ask.standard[0] = nothing.get();
  ask.standard[1] = said.write.get();
  const pid_t pid = Spawn(ask);
  said.write.Reset();
  const std::string version = ReadToEnd(said.read.get());
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  const std::string prefix = "wine-";
  if (version.rfind(prefix, 0) != 0) return 0;
  char* end = nullptr;
  const long major = std::strtol(version.c_str() + prefix.size(), &end, 10);
  return *end == '.' && major > 0 && major < 1000 ? static_cast<int>(major) : 0;
}

class Blackbox : public testing::TestWithParam<Case> {};

TEST_P(Blackbox, Transcript) {
  Case c = GetParam();
  std::string skip_reason;
  if (!ForTarget(c, &skip_reason)) GTEST_SKIP() << skip_reason;
  if (NeedsEnglish(c) && !HaveLocale(kEnglish)) {
    GTEST_SKIP() << kEnglish << " is not installed here";
  }
  if (!c.setup.faults.empty()) {
    if (const std::string why = WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  }
  if (!c.setup.call_faults.empty()) {
    if (const std::string why = WhyNoCallFaults(); !why.empty()) GTEST_SKIP() << why;
  }
  if (!c.setup.api_faults.empty() && g_windows_injector.empty()) {
    FAIL() << "a case of Windows faults needs --windows-injector";
  }
  ChildResult got =
      RunChild(g_command, c.setup, kTimeoutSeconds, g_windows_parent, g_windows_injector);
  for (const std::string& before : got.starts_before) {
    std::printf("[   NOTE   ] the Windows parent never started the program, so it ran again: %s\n",
                OnOneLine(before).c_str());
  }
  EXPECT_FALSE(got.not_started) << "the Windows parent never started the program in "
                                << got.starts_before.size() + 1 << " starts: " << Describe(c, got);
  EXPECT_EQ(got.out, c.out) << Describe(c, got);
  EXPECT_EQ(got.exit_status, c.status) << Describe(c, got);
  EXPECT_EQ(got.signal, c.signal) << Describe(c, got);
  EXPECT_EQ(ProgramStderr(got.err), "") << Describe(c, got);
  EXPECT_FALSE(got.timed_out) << Describe(c, got);
  EXPECT_EQ(got.harness_error, "") << Describe(c, got);
  if (c.setup.read_rest_of_input) {
    EXPECT_EQ(Printable(got.input_left), Printable(c.input_left)) << Describe(c, got);
    EXPECT_EQ(got.terminal_modes_changed, "") << Describe(c, got);
  }
}

ChildSetup Handles(Stdin in, Stdout out, std::string input = "") {
  ChildSetup setup;
  setup.in = in;
  setup.out = out;
  setup.input = std::move(input);
  return setup;
}

ChildSetup Piped(std::string input) {
  return Handles(Stdin::kPipe, Stdout::kPipe, std::move(input));
}

ChildSetup WithArgs(std::vector<std::string> args, std::string input) {
  ChildSetup setup = Piped(std::move(input));
  setup.args = std::move(args);
  return setup;
}

ChildSetup InLocale(const char* locale, std::string input) {
  ChildSetup setup = Piped(std::move(input));
  setup.env = {{"LC_ALL", locale}};
  return setup;
}

std::vector<Case> LookupCases() {
  return {
      {"found", Piped("Fennow\r\n"), FoundRun("Fennow", "555-2377"), 0},
      {"first row, LF end", Piped("Bexo\n"), FoundRun("Bexo", "555-6783"), 0},
      {"last row, no line end", Piped("Tazu"), FoundRun("Tazu", "555-1716"), 0},
      {"not found", Piped("Nobody\r\n"), kPrompt, 0},
      {"case counts", Piped("fennow\r\n"), kPrompt, 0},
      {"trailing space", Piped("Fennow \r\n"), kPrompt, 0},
      {"embedded NUL", Piped(std::string("Fennow\0x\r\n", 10)), kPrompt, 0},
      {"empty pipe", Piped(""), kPrompt, 0},
      {"only the first line counts", Piped("\r\nFennow\r\n"), kPrompt, 0},
      {"long line is cut to 255", Piped("Fennow" + std::string(400, 'w') + "\r\n"), kPrompt, 0},
      // A soft hyphen (0xAD in the ANSI code page) inside a listed name: a
      // collation that gives it no weight finds the name, byte order does not.
      {"a soft hyphen inside a name, in byte order",
       InLocale("C", "Fen\xADnow\r\n"),
       kPrompt,
       0,
       {OnWine("Wine takes the user's locale from LC_ALL, and makes \"C\" en-US, whose "
               "CompareStringA gives the soft hyphen no weight: the reply names row 4, echoed "
               "as typed",
               [](Case& c) { c.out = FoundRun("Fen\xADnow", "555-2377"); })}},
  };
}

std::vector<Case> FileAndArgumentCases() {
  return {
      {"empty file", Handles(Stdin::kFile, Stdout::kPipe), kPrompt, 0},
      {"input file", Handles(Stdin::kFile, Stdout::kPipe, "Gluin\r\nTazu\r\n"),
       FoundRun("Gluin", "555-7772"), 0},
      {"output file", Handles(Stdin::kPipe, Stdout::kFile, "Drelk\r\n"),
       FoundRun("Drelk", "555-9974"), 0},
      {"arguments change nothing", WithArgs({"Tazu", "--help", "-v", "/?"}, "Fennow\r\n"),
       FoundRun("Fennow", "555-2377"), 0},
      {"arguments do not answer", WithArgs({"Fennow"}, ""), kPrompt, 0},
  };
}

ChildSetup Typed(bool raw, std::vector<InputPiece> pieces) {
  ChildSetup setup = Handles(Stdin::kTerminal, Stdout::kPipe);
  setup.raw_terminal = raw;
  setup.pieces = std::move(pieces);
  return setup;
}

// Typed in raw mode on the controlling terminal of a session that the
// program leads.
ChildSetup TypedAsLeader(std::vector<InputPiece> pieces) {
  ChildSetup setup = Typed(true, std::move(pieces));
  setup.in = Stdin::kControllingTerminal;
  return setup;
}

// Typed in line mode on a terminal that stays up: only the program can end
// the run.
ChildSetup TypedUntilItEnds(std::vector<InputPiece> pieces) {
  ChildSetup setup = Typed(false, std::move(pieces));
  setup.input_open_until_end = true;
  return setup;
}

// Wine's console reads the terminal raw and edits the line itself: there
// a Ctrl-D is a character of the line, which Enter hands over with the rest.
// A reply that holds it names no entry, and the run ends at once.
void WineTakesCtrlDForACharacter(Case& c, const std::string& line) {
  c.setup.pieces = {{When::kTerminalLeftLineMode, line + "\x04\r", 0, ""}};
  c.out = kPrompt;
}

// `setup` with its program under strace with `faults`.
ChildSetup WithFaults(ChildSetup setup, std::vector<std::string> faults) {
  setup.faults = std::move(faults);
  return setup;
}

ChildSetup PipedInPieces(Stdin in, std::vector<InputPiece> pieces) {
  ChildSetup setup = Handles(in, Stdout::kPipe);
  setup.pieces = std::move(pieces);
  return setup;
}

// `setup` with its input ending only once the output holds `output`.
ChildSetup HeldOpenUntil(std::string output, ChildSetup setup) {
  setup.end_after_output = std::move(output);
  return setup;
}

// `setup` with the program starting with `signals` ignored, as a shell or
// nohup can leave them.
ChildSetup Ignoring(std::vector<int> signals, ChildSetup setup) {
  setup.ignored_signals = std::move(signals);
  return setup;
}

// `setup` with the program starting with `signals` blocked.
ChildSetup Blocking(std::vector<int> signals, ChildSetup setup) {
  setup.blocked_signals = std::move(signals);
  return setup;
}

constexpr const char* kWineFileSizeLimit =
    "the file-size limit is a POSIX setting that Windows does not have: the signal it raises "
    "ends the Wine process itself before WriteFile returns";

// Output to a file that may grow to `limit` bytes.
ChildSetup SizeLimited(long limit) {
  ChildSetup setup = Handles(Stdin::kPipe, Stdout::kFile, "Fennow\r\n");
  setup.file_size_limit = limit;
  return setup;
}

std::vector<Case> OutputFaultCases() {
  // A failed write fails the report too: it goes to the same standard output.
  return {
      {"standard output refuses writes", Handles(Stdin::kPipe, Stdout::kFull, "Fennow\r\n"), "",
       217},
      {"standard output closed", Handles(Stdin::kPipe, Stdout::kClosed, "Fennow\r\n"), "", 217},
      {"reader of standard output has gone",
       Handles(Stdin::kPipe, Stdout::kVanishedReader, "Fennow\r\n"), "", 217},
      // So is a write to a socket whose peer has gone, which raises SIGPIPE
      // as a pipe's does, whether the program started with it at its
      // default or ignored.
      {"standard output a socket whose peer has gone",
       Handles(Stdin::kPipe, Stdout::kSocketPeerGone, "Fennow\r\n"), "", 217},
      {"standard output a socket whose peer has gone, SIGPIPE ignored",
       Ignoring({SIGPIPE}, Handles(Stdin::kPipe, Stdout::kSocketPeerGone, "Fennow\r\n")), "", 217},
      // A file at its size limit refuses the write; the program must not
      // die by the signal that the limit raises.
      {"output file at its size limit from the start",
       SizeLimited(0),
       "",
       217,
       {OnWine(kWineFileSizeLimit, nullptr)}},
      {"output file reaches its size limit after the prompt",
       SizeLimited(30),
       kPrompt,
       217,
       {OnWine(kWineFileSizeLimit, nullptr)}},
      // The pipe is read only once the program is seen waiting for room.
      {"non-blocking standard output that is full at first",
       Handles(Stdin::kPipe, Stdout::kFullNonBlocking, "Fennow\r\n"),
       FoundRun("Fennow", "555-2377"), 0},
      // A stop and continue interrupts the write, which this handle does not
      // restart: the interrupted write is made again, not reported.
      {"a write interrupted by a stop and continue",
       Handles(Stdin::kPipe, Stdout::kFullSocketWithTimeout, "Fennow\r\n"),
       FoundRun("Fennow", "555-2377"), 0},
  };
}

// On Wine the read fails with error 1, which the report names by number.
void WineReadFailsWithError1(Case& c) {
  c.out = CaptureFailure("Exception : Unknown Run-Time error : 001");
}

std::vector<Case> InputFaultCases() {
  return {
      {"closed standard input",
       Handles(Stdin::kClosed, Stdout::kPipe),
       kPrompt + Report(0x0040153E, "EInOutError : Invalid file handle"),
       217,
       {OnWine("a closed descriptor 0 gives a handle on which ReadFile fails with error 1",
               WineReadFailsWithError1)}},
      {"standard input open for writing only", Handles(Stdin::kWriteOnly, Stdout::kPipe),
       kPrompt + Report(0x0040153E, "EInOutError : Invalid file handle"), 217},
      // A full reply ends the capture without a further read: the read that
      // fails is the discard's.
      {"a read failing right after a full reply",
       Handles(Stdin::kResetSocket, Stdout::kPipe, std::string(255, 'y')),
       kPrompt + Report(0x0040154D, "Exception : Unknown Run-Time error : 162"),
       217,
       {OnWine("ReadFile on a socket whose other end has reset the connection fails with error "
               "233 (no process is on the other end of the pipe)",
               [](Case& c) {
                 c.out = kPrompt + Report(0x0040154D, "Exception : Unknown Run-Time error : 233");
               })}},
      {"standard input is a directory",
       Handles(Stdin::kDirectory, Stdout::kPipe),
       kPrompt + Report(0x0040153E, "EInOutError : Access denied"),
       217,
       {OnWine("ReadFile on a directory fails with error 1 (invalid function)",
               WineReadFailsWithError1)}},
  };
}

// Input that arrives in pieces, each only once the program has shown that it
// waits for it: the prompt has arrived, or the program is seen blocked.
std::vector<Case> SlowAndInteractiveCases() {
  using P = InputPiece;
  // Where the terminal refuses a background job's read, whether SIGTTIN is
  // ignored or blocked.
  const std::vector<OnTarget> refused = {
      OnWineBefore(
          10,
          "when the terminal refuses the read of Wine's console, ReadFile fails with error 21 "
          "(not ready)",
          [](Case& c) { c.out = CaptureFailure("Exception : Unknown Run-Time error : 152"); }),
      OnWineFrom(10,
                 "Wine's console host leads a session of its own and reads the terminal itself, "
                 "which refuses no read to it: a line typed once it has the terminal is read, and "
                 "found",
                 [](Case& c) {
                   c.setup.pieces = {{When::kTerminalLeftLineMode, "Fennow\r", 0, ""}};
                   c.out = FoundRun("Fennow", "555-2377");
                   c.status = 0;
                 })};
  return {
      {"the prompt reaches a pipe before the program reads",
       PipedInPieces(Stdin::kPipe, {P::AfterOutput(kPrompt, "Fennow\r\n")}),
       FoundRun("Fennow", "555-2377"), 0},
      {"one line in pieces, each after the program waits",
       PipedInPieces(Stdin::kPipe, {P::Now("Co"), P::WhenBlocked("rva"), P::WhenBlocked("del"),
                                    P::WhenBlocked("\r\n")}),
       FoundRun("Corvadel", "555-0199"), 0},
      {"LF long after CR",
       PipedInPieces(Stdin::kPipe, {P::Now("Bexo\r"), P::WhenBlocked("\nTazu\r\n")}),
       FoundRun("Bexo", "555-6783"), 0},
      // The writer keeps the pipe open until the answer has come: only the
      // bytes can wake a wait for them.
      {"non-blocking pipe, written once the program waits on it",
       HeldOpenUntil("The number is",
                     PipedInPieces(Stdin::kNonBlockingPipe, {P::WhenBlocked("Drelk\r\n")})),
       FoundRun("Drelk", "555-9974"), 0},
      // The writer closes while the program waits on the non-blocking pipe
      // (the empty last piece goes out once it is seen blocked): the wait
      // shows a hang-up and no data, the end of input, as on a blocking pipe.
      // The program waits to capture the line, or, after its CR, to see
      // whether an LF follows.
      {"non-blocking pipe, its writer gone while the program waits",
       PipedInPieces(Stdin::kNonBlockingPipe, {P::WhenBlocked("")}), kPrompt, 0},
      {"non-blocking pipe, its writer gone while the program waits after a line",
       PipedInPieces(Stdin::kNonBlockingPipe, {P::Now("Tazu"), P::WhenBlocked("")}),
       FoundRun("Tazu", "555-1716"), 0},
      {"non-blocking pipe, its writer gone while the program waits after a line and its CR",
       PipedInPieces(Stdin::kNonBlockingPipe, {P::Now("Tazu\r"), P::WhenBlocked("")}),
       FoundRun("Tazu", "555-1716"), 0},
      // A stop and continue interrupts the read, which this handle does not
      // restart: the interrupted read is asked again, not reported, also
      // once part of the reply has come.
      {"a read interrupted by a stop and continue",
       PipedInPieces(Stdin::kSocketWithTimeout, {P::AfterStopAndContinue("Fennow\r\n")}),
       FoundRun("Fennow", "555-2377"), 0},
      {"a read interrupted by a stop and continue after part of the reply",
       PipedInPieces(Stdin::kSocketWithTimeout,
                     {P::Now("Fen"), P::AfterStopAndContinue("now\r\n")}),
       FoundRun("Fennow", "555-2377"), 0},
      // strace fails the read after "Fen" with EINTR (the second read of
      // standard input), and the rest of the line goes out once the program
      // is seen blocked in the read made again.
      {"a read failing with EINTR after part of the reply",
       WithFaults(
           PipedInPieces(Stdin::kPipe, {P::AfterOutput(kPrompt, "Fen"), P::WhenBlocked("now\r\n")}),
           {"read:error=EINTR:when=2"}),
       FoundRun("Fennow", "555-2377"), 0},
      {"terminal: a typed line",
       Typed(false, {P::AfterOutput(kPrompt, "Gluin\r")}),
       FoundRun("Gluin", "555-7772"),
       0,
       {OnWine("Wine's console reads the terminal raw and edits lines itself; a line is typed "
               "once it has the terminal",
               WineAnswersTheLine)}},
      // A terminal that hangs up ends the input, as a pipe whose writer has
      // gone does. In line mode the half-typed line never reached the program.
      {"terminal hangs up in the middle of a line",
       Typed(false, {P::AfterOutput(kPrompt, "Fenn")}),
       kPrompt,
       0,
       {OnWine("Wine's console fails a read on a terminal that hangs up with error 21 (not ready)",
               WineFailsTheReadAtHangUp)}},
      {"raw terminal hangs up in the middle of a line",
       Typed(true, {P::AfterOutput(kPrompt, "Tazu")}),
       FoundRun("Tazu", "555-1716"),
       0,
       {OnWine("Wine's console edits the line itself in any mode, so a line without its end is "
               "not delivered, and a hang-up fails the pending read with error 21 (not ready)",
               WineFailsTheReadAtHangUp)}},
      // Closing the master wakes the slave's reader with EIO a moment
      // before it hangs the slave up, and in that moment the slave still
      // answers the terminal check as a live one. strace replays it: the
      // read fails with EIO and the check that follows answers as a live
      // terminal, on a slave that has hung up.
      {"terminal: EIO, the check answering as live, while it hangs up",
       WithFaults(Handles(Stdin::kHungUpTerminal, Stdout::kPipe),
                  {"read:error=EIO:when=1", "ioctl:retval=0:when=1"}),
       kPrompt, 0},
      // The terminal stops a background job that reads it (SIGTTIN); its
      // shell brings it to the foreground, and it reads the line typed then.
      {"a background job is stopped at its read, and reads in the foreground",
       PipedInPieces(Stdin::kBackgroundTerminal, {P::InTheForeground("Fennow\r")}),
       FoundRun("Fennow", "555-2377"),
       0,
       {OnWineBefore(10,
                     "Wine's console reads the terminal for the program from the job's own "
                     "process group, raw: the terminal stops the whole group at that read, and in "
                     "the foreground the console reads the line, typed once it has the terminal",
                     [](Case& c) {
                       c.setup.pieces = {P::InTheForeground(""),
                                         {When::kTerminalLeftLineMode, "Fennow\r", 0, ""}};
                     }),
        OnWineFrom(10,
                   "Wine's console host leads a session of its own and reads the terminal "
                   "itself, which stops none of the job: a line typed once it has the terminal is "
                   "read in the background, and found",
                   [](Case& c) {
                     c.setup.pieces = {{When::kTerminalLeftLineMode, "Fennow\r", 0, ""}};
                   })}},
      // A terminal that refuses a read from outside its foreground, as it
      // does where SIGTTIN is ignored or blocked, has not hung up: the read
      // has failed.
      {"terminal refuses a read from a background process group that blocks SIGTTIN",
       Blocking({SIGTTIN}, Handles(Stdin::kBackgroundTerminal, Stdout::kPipe)),
       CaptureFailure("EInOutError : Access denied"), 217, refused},
      {"terminal refuses a read from a background process group",
       Ignoring({SIGTTIN}, Handles(Stdin::kBackgroundTerminal, Stdout::kPipe)),
       CaptureFailure("EInOutError : Access denied"), 217, refused},
      // In line mode a Ctrl-D hands over what is typed of the line, and a
      // read to which it hands nothing is the end of input. The end of input is
      // not remembered: the capture asks once more before it settles, and
      // the discard asks a third time, so at the start of a line the run
      // ends only at the third Ctrl-D. Each goes out once the program is
      // seen reading again.
      {"terminal: the third Ctrl-D at the start of a line ends the run",
       TypedUntilItEnds(
           {P::WhenBlocked("\x04"), P::WhenReadAgain("\x04"), P::WhenReadAgain("\x04")}),
       kPrompt,
       0,
       {OnWine("Wine's console takes Ctrl-D for a character of the line: Ctrl-D then Enter "
               "is the reply \\x04",
               [](Case& c) { WineTakesCtrlDForACharacter(c, ""); })}},
      // The first Ctrl-D hands the partial line over; the capture then asks
      // again, and so does the discard.
      {"terminal: a partial line, then two more Ctrl-D end the run",
       TypedUntilItEnds(
           {P::WhenBlocked("Bexo\x04"), P::WhenReadAgain("\x04"), P::WhenReadAgain("\x04")}),
       FoundRun("Bexo", "555-6783"),
       0,
       {OnWine("Wine's console takes Ctrl-D for a character of the line: Bexo, Ctrl-D and "
               "Enter are the reply Bexo\\x04",
               [](Case& c) { WineTakesCtrlDForACharacter(c, "Bexo"); })}},
      // The leader of the session whose terminal hangs up gets SIGHUP, and
      // ends by it, before it answers what it read; ignoring SIGHUP, as
      // nohup leaves it, it finds its input ended there, and what it read
      // is its reply.
      {"the session's leader: its raw terminal hangs up in the middle of a line",
       TypedAsLeader({P::AfterOutput(kPrompt, "Tazu")}),
       kPrompt,
       -1,
       {OnWine("Wine's console reads the terminal raw and edits lines itself: the line is typed "
               "once it has the terminal, which hangs up once the console has read it, and the "
               "program, the session's leader, ends by SIGHUP all the same",
               WineHangsUpOnceItsConsoleHasRead)},
       "",
       SIGHUP},
      {"the session's leader, SIGHUP ignored: its raw terminal hangs up in the middle of a line",
       Ignoring({SIGHUP}, TypedAsLeader({P::AfterOutput(kPrompt, "Tazu")})),
       FoundRun("Tazu", "555-1716"),
       0,
       {OnWine("Wine's console edits the line itself in any mode, so a line without its end is "
               "not delivered, and a hang-up fails the pending read with error 21 (not ready), "
               "also where the program leads the session and ignores SIGHUP",
               WineFailsTheReadAtHangUp)}},
      {"raw terminal hangs up right after a CR",
       Typed(true, {P::AfterOutput(kPrompt, "Fennow\r")}),
       FoundRun("Fennow", "555-2377"),
       0,
       {OnWine("Wine's console reads the terminal raw in any mode and takes CR as Enter; a line "
               "is typed once it has the terminal",
               WineAnswersTheLine)}},
  };
}

// On Wine a line typed ahead is typed on a raw terminal, and the console
// takes all of it.
void WineReadsAllTypedAhead(Case& c) {
  c.setup.raw_terminal = true;
  c.setup.input_open_until_end = true;
  c.input_left = "";
}

// What the program leaves of an input that it shares with whatever reads
// the input after it, as a shell's `{ phonebook; wc -c; } <file` or `while
// read` does: each refill is one read that asks for the whole 256-byte
// buffer, so it leaves the input after the last refill its line took, a
// multiple of 256 bytes in. The input is all there before the start, in a
// file and in a pipe alike, so no read gets less than it asks for.
std::vector<Case> SharedInputCases() {
  struct Row {
    const char* name;
    std::string input;
    std::string out;
    std::size_t taken;  // bytes the program reads: 256 for each refill
  };
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += "Tazu\r\n";
  const auto y = [](std::size_t n) { return std::string(n, 'y'); };
  const Row rows[] = {
      // The first read fills the buffer, line and all.
      {"a listed name, then more than a buffer", "Fennow\r\n" + tail,
       FoundRun("Fennow", "555-2377"), 256},
      {"its LF the buffer's last byte", y(254) + "\r\n" + tail, kPrompt, 256},
      {"a 255-byte reply and its LF fill the buffer", y(255) + "\n" + tail, kPrompt, 256},
      // The line end comes with the discard's refill.
      {"its CR the buffer's last byte, its LF the next", y(255) + "\r\n" + tail, kPrompt, 512},
      {"its line end just past the buffer", y(256) + "\r\n" + tail, kPrompt, 512},
      {"a line over three refills", y(600) + "\r\n" + tail, kPrompt, 768},
      {"a Ctrl-Z inside the line", "Fen\x1anow\r\n" + tail, kPrompt, 256},
      // Neither the capture nor the discard passes the Ctrl-Z: the program
      // reads no further than its first refill.
      {"a Ctrl-Z inside a long line", y(50) + "\x1a" + y(300) + "\r\nrest\n", kPrompt, 256},
  };
  std::vector<Case> cases;
  for (const auto& [kind, in] : {std::pair{"file", Stdin::kFile}, {"pipe", Stdin::kFilledPipe}}) {
    for (const Row& row : rows) {
      ChildSetup setup = Handles(in, Stdout::kPipe, row.input);
      setup.read_rest_of_input = true;
      const std::string left = row.input.substr(row.taken);
      cases.push_back({std::string(kind) + ": " + row.name, setup, row.out, 0, {}, left});
    }
  }
  // A user types ahead at a terminal in line mode, where a read takes one
  // line: of two lines typed before the start, the first is the reply and
  // the second is left to whoever reads the terminal next (the shell), and
  // so are the terminal's modes.
  ChildSetup typed_ahead = Handles(Stdin::kTypedAheadTerminal, Stdout::kPipe, "Fennow\rTazu\r");
  typed_ahead.read_rest_of_input = true;
  cases.push_back({"terminal: two lines typed before the start",
                   typed_ahead,
                   FoundRun("Fennow", "555-2377"),
                   0,
                   {OnWine("Wine's console takes the terminal out of line mode a moment after "
                           "the start, and a line typed before that in line mode reaches it with "
                           "LF for its Enter and never ends; typed on a raw terminal, where Enter "
                           "stays CR, the first line is found, and the console reads all that "
                           "was typed into its own input buffer, leaving nothing on the terminal "
                           "(whose hang-up then waits for the program's end: no byte left shows "
                           "when the console has done)",
                           WineReadsAllTypedAhead)},
                   "Tazu\n"});
  return cases;
}

// On Wine a NUL byte in a reply has no weight: the reply names row 4.
void WineGivesNulNoWeight(Case& c) {
  const std::string reply = c.setup.input.substr(0, c.setup.input.size() - 2);
  c.out = FoundRun(reply, "555-2377");
}

constexpr const char* kWineNulWithoutWeight =
    "Wine's CompareStringA gives a NUL byte no weight, which the platform's collation may do";

// LANG names the user's locale and LC_CTYPE alone another one, with
// nothing set that would override them.
ChildSetup UserAndSystemLocale(const char* user, const char* ctype, std::string input) {
  ChildSetup setup = Piped(std::move(input));
  setup.unset = {"LC_ALL", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LC_MONETARY"};
  setup.env = {{"LANG", user}, {"LC_CTYPE", ctype}};
  return setup;
}

std::vector<Case> LocaleCases() {
  const std::string nul_reply("Fennow\0x\r\n", 10);
  return {
      // Under Wine's Japanese locale (code page 932) 0xAD is a character of
      // its own with a weight, so a collation of another locale, or of no
      // locale, that gives it none would find row 4. Wine takes the
      // locale's name from the environment, also where the host has not
      // compiled the locale (as in the emulated machine). The POSIX build
      // gives this answer in every locale, so there the row shows nothing.
      {"Japanese UTF-8, a soft hyphen's byte inside a name",
       InLocale("ja_JP.UTF-8", "Fen\xADnow\r\n"), kPrompt, 0},
      // Width counts: in code page 932, 0x82 0x65 is a full-width F, which
      // a collation that ignores width (under Wine's Japanese locale) takes
      // for F, and so for row 4.
      {"Japanese UTF-8, a full-width letter in a name",
       InLocale("ja_JP.UTF-8",
                "\x82\x65"
                "ennow\r\n"),
       kPrompt, 0},
      // Which bytes have no weight is the platform's own matter: each
      // build's answer is pinned, so that a change on either side shows.
      {"a NUL after a name",
       InLocale("C", std::string("Fennow\0\r\n", 9)),
       kPrompt,
       0,
       {OnWine(kWineNulWithoutWeight, WineGivesNulNoWeight)}},
      {"a NUL inside a name",
       InLocale("C", std::string("Fen\0now\r\n", 9)),
       kPrompt,
       0,
       {OnWine(kWineNulWithoutWeight, WineGivesNulNoWeight)}},
      // A reply of 255 bytes, as many as the capture keeps, is compared
      // whole: where NUL has no weight, it names row 4.
      {"a name and NULs, 255 bytes in all",
       InLocale("C", "Fennow" + std::string(249, '\0') + "\r\n"),
       kPrompt,
       0,
       {OnWine(kWineNulWithoutWeight, WineGivesNulNoWeight)}},
      // The collation is the user's locale, not the system's.
      {"the user's locale English, the system's Japanese",
       UserAndSystemLocale(kEnglish, "ja_JP.UTF-8", "Fen\xADnow\r\n"),
       kPrompt,
       0,
       {OnWine("Wine makes the system's locale from LC_CTYPE (Japanese, whose collation gives "
               "the soft hyphen's byte a weight) and the user's from the other categories (here "
               "LANG's English, whose CompareStringA gives it none): the reply names row 4, "
               "echoed as typed",
               [](Case& c) { c.out = FoundRun("Fen\xADnow", "555-2377"); })}},
      {"English UTF-8", InLocale(kEnglish, "Fennow\r\n"), FoundRun("Fennow", "555-2377"), 0},
      {"English UTF-8, case counts", InLocale(kEnglish, "FENNOW\r\n"), kPrompt, 0},
      // Accents and symbols count as case does: a collation asked to ignore
      // them (under Wine's English locale each of these replies is then
      // equal to a name) would find row 1 in Bex\xF3 (o with an acute accent
      // in code page 1252) and row 4 in Fen-now.
      {"English UTF-8, an accent counts", InLocale(kEnglish, "Bex\xF3\r\n"), kPrompt, 0},
      {"English UTF-8, a symbol counts", InLocale(kEnglish, "Fen-now\r\n"), kPrompt, 0},
      {"English UTF-8, embedded NUL", InLocale(kEnglish, nul_reply), kPrompt, 0},
      {"C.UTF-8", InLocale("C.UTF-8", "Corvadel\r\n"), FoundRun("Corvadel", "555-0199"), 0},
      {"C, embedded NUL", InLocale("C", nul_reply), kPrompt, 0},
      {"nonexistent locale", InLocale("xx_NOWHERE.UTF-8", "Fennow\r\n"),
       FoundRun("Fennow", "555-2377"), 0},
      {"nonexistent locale, embedded NUL", InLocale("xx_NOWHERE.UTF-8", nul_reply), kPrompt, 0},
  };
}

// The handles that a Windows parent or the command shell makes, and the
// fault injector's rules, exist only for a Windows build: skipped elsewhere
// for `reason`.
std::vector<OnTarget> OnlyOnWindows(
    const char* reason = "a Windows parent and the command shell start only a Windows program") {
  return {{"posix", reason, nullptr}};
}

// The program on the parent's console, its input `in` (a file holding
// `input`, or the console with `input` typed into it) and its output the
// console itself, under the locale `locale`.
ChildSetup ConsoleOutput(const char* locale, std::string input,
                         Stdin in = Stdin::kWindowsFileOnAConsole) {
  ChildSetup setup = Handles(in, Stdout::kWindowsConsole, std::move(input));
  setup.env = {{"LC_ALL", locale}};
  return setup;
}

// The console as the input, `input` typed into it, and as the output, the
// parent setting the modes of its screen buffer and input buffer before
// the start.
ChildSetup ConsoleOutputInModes(long output_mode, long input_mode, std::string input) {
  ChildSetup setup = ConsoleOutput(kEnglish, std::move(input), Stdin::kWindowsTypedConsole);
  setup.console_output_mode = output_mode;
  setup.console_input_mode = input_mode;
  return setup;
}

// What the Windows parent tells of its console once the program has ended:
// the modes of its screen buffer and input buffer, the same at the end as
// at the start, and what is typed into it and not read. Wine gives a new
// console the output mode 0x3 (processed output, wrap at the end of a
// line) and the input mode 0x1F7.
std::string ConsoleLeft(const char* output_mode, const char* input_mode, const std::string& typed) {
  return std::string("windows_parent: output mode ") + output_mode + " at the start, " +
         output_mode + " at the end\r\nwindows_parent: input mode " + input_mode +
         " at the start, " + input_mode + " at the end\r\nwindows_parent: typed and not read: \"" +
         typed + "\"\r\n";
}

// The program started by a Windows parent on the handles it makes, Windows
// kinds of handle on one side or both: a broken pipe is the end of input,
// any other failed read is reported by the error table, and a failed write
// ends the run with status 217, its report lost on the same output.
std::vector<Case> WindowsHandleCases() {
  const std::vector<OnTarget> windows = OnlyOnWindows();
  const auto unknown = [](const char* code) {
    return CaptureFailure(std::string("Exception : Unknown Run-Time error : ") + code);
  };
  const std::string as_wine_gives = ConsoleLeft("0x3", "0x1F7", "");
  const auto found_on_the_console = [](const std::string& typed) {
    return kPrompt + typed + FoundRun("Fennow", "555-2377").substr(kPrompt.size());
  };
  return {
      {"an anonymous pipe, a line with its end",
       Handles(Stdin::kWindowsPipe, Stdout::kPipe, "Fennow\r\n"), FoundRun("Fennow", "555-2377"), 0,
       windows},
      {"an anonymous pipe, a last line without one",
       Handles(Stdin::kWindowsPipe, Stdout::kPipe, "Tazu"), FoundRun("Tazu", "555-1716"), 0,
       windows},
      {"an anonymous pipe with nothing in it", Handles(Stdin::kWindowsPipe, Stdout::kPipe), kPrompt,
       0, windows},
      {"anonymous pipes both ways", Handles(Stdin::kWindowsPipe, Stdout::kWindowsPipe, "Gluin\r\n"),
       FoundRun("Gluin", "555-7772"), 0, windows},
      {"no input handle", Handles(Stdin::kWindowsNull, Stdout::kPipe),
       CaptureFailure("EInOutError : Invalid file handle"), 217, windows},
      // The same beside a console, into whose input buffer the parent has
      // typed a listed name: the console is never read in the handle's
      // place, and what is typed stays there. Under Wine GetStdHandle gives
      // no handle (NULL) there too, and ReadFile on it fails with error 6 at
      // once.
      {"no input handle beside a console, a listed name typed into it",
       Handles(Stdin::kWindowsNullOnAConsole, Stdout::kPipe, "Fennow\r"),
       CaptureFailure("EInOutError : Invalid file handle") +
           ConsoleLeft("0x3", "0x1F7", "Fennow\\x0D"),
       217, windows},
      {"the NUL device as input", Handles(Stdin::kWindowsNulDevice, Stdout::kPipe), kPrompt, 0,
       windows},
      {"input a file opened for writing only",
       Handles(Stdin::kWindowsWriteOnly, Stdout::kPipe, "Fennow\r\n"),
       CaptureFailure("EInOutError : Access denied"), 217, windows},
      {"output an anonymous pipe", Handles(Stdin::kPipe, Stdout::kWindowsPipe, "Fennow\r\n"),
       FoundRun("Fennow", "555-2377"), 0, windows},
      {"output a pipe whose reader has closed",
       Handles(Stdin::kPipe, Stdout::kWindowsVanishedReader, "Fennow\r\n"), "", 217, windows},
      {"no output handle", Handles(Stdin::kPipe, Stdout::kWindowsNull, "Fennow\r\n"), "", 217,
       windows},
      {"output a file opened for reading only",
       Handles(Stdin::kPipe, Stdout::kWindowsReadOnly, "Fennow\r\n"), "", 217, windows},
      {"output the NUL device", Handles(Stdin::kPipe, Stdout::kWindowsNulDevice, "Fennow\r\n"), "",
       0, windows},
      // Named pipes, each end as a Windows parent hands it over. The read
      // errors that pipes give are failures, reported by number: no-wait mode
      // with nothing there (232, no data), a message longer than the read
      // (234, more data: its first 256 bytes are not taken), a server end cut
      // off from its client (233, not connected) or still waiting for one
      // (536, listening). Only a closed other end (109, broken pipe) ends
      // the input.
      {"a client end in no-wait mode, nothing written yet",
       Handles(Stdin::kWindowsNoWaitPipe, Stdout::kPipe), unknown("232"), 217, windows},
      // A listed name at the message's start: the first read's bytes, taken
      // as a success, would answer it.
      {"a client end in message mode, a message longer than a read",
       Handles(Stdin::kWindowsMessagePipe, Stdout::kPipe, "Fennow\r\n" + std::string(292, 'y')),
       unknown("234"), 217, windows},
      {"a client end in message mode, a short message",
       Handles(Stdin::kWindowsMessagePipe, Stdout::kPipe, "Fennow\r\n"),
       FoundRun("Fennow", "555-2377"), 0, windows},
      {"a server end whose client opened and closed",
       Handles(Stdin::kWindowsServerAfterClient, Stdout::kPipe), kPrompt, 0, windows},
      {"a server end cut off from its client",
       Handles(Stdin::kWindowsServerDisconnected, Stdout::kPipe), unknown("233"), 217, windows},
      {"a server end that no client has opened",
       Handles(Stdin::kWindowsServerUnopened, Stdout::kPipe), unknown("536"), 217, windows},
      // Output where the program shares a console whose output code page is
      // 65001, on which a short count is taken as complete: that rule is for
      // a console handle and a write that succeeded, never for a failed write
      // or a handle that is not a console. The parent runs on a terminal,
      // since under Wine that is what gives a process a console; the
      // program reads a file, or the console that the parent types into.
      // Whatever the run, the console's modes are left as they were found.
      {"the console's input buffer as output",
       Handles(Stdin::kWindowsFileOnAConsole, Stdout::kWindowsConsoleInput, "Fennow\r\n"),
       as_wine_gives, 217, windows},
      // The prompt and "got it!" fit in the pipe's 64 bytes; the name line
      // does not, and the write takes nothing.
      {"a full no-wait pipe as output",
       Handles(Stdin::kWindowsFileOnAConsole, Stdout::kWindowsNoWaitFull, "Fennow\r\n"),
       kPrompt + "got it!\r\n" + as_wine_gives, 217, windows},
      // What is typed into the console as the input, all of it before the
      // start, as a user types ahead: a Ctrl-Z ends the reply where it
      // stands, and the discard stops before it, so the run ends at the
      // first Enter; at the start of a line, the reply is empty.
      {"the console as input, Ctrl-Z then Enter at the start of the line",
       Handles(Stdin::kWindowsTypedConsole, Stdout::kPipe, "\x1a\r"), kPrompt + as_wine_gives, 0,
       windows},
      {"the console as input, a Ctrl-Z inside the line",
       Handles(Stdin::kWindowsTypedConsole, Stdout::kPipe, "Bexo\x1anow\r"),
       FoundRun("Bexo", "555-6783") + as_wine_gives, 0, windows},
      // The console hands over one line at a time: of two lines typed
      // ahead, the first is the reply, and the second stays in the input
      // buffer for whoever reads the console next (the shell).
      {"the console as input, two lines typed before the start",
       Handles(Stdin::kWindowsTypedConsole, Stdout::kPipe, "Fennow\rTazu\r"),
       FoundRun("Fennow", "555-2377") + ConsoleLeft("0x3", "0x1F7", "Tazu\\x0D"), 0, windows},
      // The same with the console as the input: the rule asks the output
      // handle, not the input, whether it is a console.
      {"the console as input, a full no-wait pipe as output",
       Handles(Stdin::kWindowsTypedConsole, Stdout::kWindowsNoWaitFull, "Fennow\r"),
       kPrompt + "got it!\r\n" + as_wine_gives, 217, windows},
      // The console itself as the output, at the output code page that Wine
      // gives an English user, 437, as a user's shell has it: the program
      // writes its bytes in that code page and leaves it as it found it. The
      // reply's soft hyphen (0xAD in the ANSI code page 1252, to which the
      // English collation gives no weight, so the reply names Fennow) is
      // U+00A1 in code page 437, which Wine's console writes on the terminal
      // in UTF-8. The parent tells the code page once the program has ended.
      {"the console as output at code page 437, a byte outside ASCII",
       ConsoleOutput(kEnglish, "Fen\xADnow\r\n"),
       FoundRun("Fen\xC2\xA1now", "555-2377") +
           "windows_parent: output code page 437 at the start, 437 at the end\r\n" + as_wine_gives,
       0, windows},
      // The console as the input and the output, both in modes other than
      // those Wine gives: virtual-terminal processing on the screen buffer
      // (0x7) and virtual-terminal input on the input buffer (0x207). The
      // line typed ahead is echoed on the screen once the program reads it,
      // after the prompt, and the run leaves both modes as they were.
      {"the console as input and output, virtual-terminal processing on, a line typed ahead",
       ConsoleOutputInModes(0x7, 0x207, "Fennow\r"),
       found_on_the_console("Fennow\r\n") +
           "windows_parent: output code page 437 at the start, 437 at the end\r\n" +
           ConsoleLeft("0x7", "0x207", ""),
       0, windows},
  };
}

// The program in the command shell's pipelines and redirections, `cmd /c
// LINE`. The shell's echo ends its line with CR LF and keeps the space
// before a bar, which is then part of the reply.
std::vector<Case> WindowsShellCases() {
  const std::vector<OnTarget> windows = OnlyOnWindows();
  const std::string lines = "Gluin\r\nTazu\r\n";
  return {
      {"echo, piped with no space before the bar",
       Handles(Stdin::kShellEcho, Stdout::kPipe, "Fennow"), FoundRun("Fennow", "555-2377"), 0,
       windows},
      {"echo, piped with a space before the bar: it is part of the reply",
       Handles(Stdin::kShellEcho, Stdout::kPipe, "Fennow "), kPrompt, 0, windows},
      {"input redirected from a file", Handles(Stdin::kShellRedirect, Stdout::kPipe, lines),
       FoundRun("Gluin", "555-7772"), 0, windows},
      {"a file typed into a pipe", Handles(Stdin::kShellType, Stdout::kPipe, lines),
       FoundRun("Gluin", "555-7772"), 0, windows},
      {"input and output redirected to files",
       Handles(Stdin::kShellRedirect, Stdout::kShellRedirect, lines), FoundRun("Gluin", "555-7772"),
       0, windows},
  };
}

// The real program meets the kernel's own faults: strace fails one system
// call of a found lookup at a time, at every place, with every error the
// POSIX backend tells apart, with what a careful backend takes in its
// stride (an interrupted call, a call that would block, a write that takes
// only part), and with a write that takes nothing, which it fails. The input is a file holding
// "Fennow" without a line end, so that the lookup reads three times: the capture's read of the line
// and of the end of input, then the discard's of the end of input. The output is a pipe.
std::vector<Case> SystemCallFaultCases() {
  struct Call {
    const char* name;
    const char* syscall;  // what strace counts: "read" or "write"
    int when;             // which of those calls it is, from 1
    std::uint32_t check;  // the location of the check that its failure fails
    std::string before;   // what the run has written before it
  };
  const std::string got_it = "got it!\r\n";
  const std::string name_line = "The name Fennow is in the book\r\n";
  const Call calls[] = {
      {"the prompt's write", "write", 1, 0x00401519, ""},
      {"the capture's read of the line", "read", 1, 0x0040153E, kPrompt},
      {"the capture's read of the end of input", "read", 2, 0x0040153E, kPrompt},
      {"the discard's read", "read", 3, 0x0040154D, kPrompt},
      {"the write of got it", "write", 2, 0x004015B2, kPrompt},
      {"the name line's write", "write", 3, 0x00401617, kPrompt + got_it},
      {"the number line's write", "write", 4, 0x0040166A, kPrompt + got_it + name_line},
  };
  // Each errno the backend translates, with the report's second line that
  // it gives for a read ("": the end of input). Every failed write reports
  // the same.
  const std::pair<const char*, const char*> errors[] = {
      {"EBADF", "EInOutError : Invalid file handle"},
      {"EACCES", "EInOutError : Access denied"},
      {"EPERM", "EInOutError : Access denied"},
      {"EISDIR", "EInOutError : Access denied"},
      {"ENOENT", "EInOutError : File not found"},
      {"EMFILE", "EInOutError : Too many open files"},
      {"ENFILE", "EInOutError : Too many open files"},
      {"ENOSPC", "EInOutError : Disk Full"},
      {"EDQUOT", "EInOutError : Disk Full"},
      {"EFBIG", "EInOutError : Disk Full"},
      {"ENOMEM", "Exception : Unknown Run-Time error : 008"},
      {"EINVAL", "Exception : Unknown Run-Time error : 087"},
      {"EIO", "Exception : Unknown Run-Time error : 161"},         // on a file: a device fault
      {"ECONNRESET", "Exception : Unknown Run-Time error : 162"},  // any other errno
      {"EPIPE", ""},
  };
  const std::string found = FoundRun("Fennow", "555-2377");
  std::vector<Case> cases;
  const auto add = [&](const Call& call, const std::string& what, std::vector<std::string> faults,
                       std::string out, int status) {
    cases.push_back({std::string(call.name) + ", " + what,
                     WithFaults(Handles(Stdin::kFile, Stdout::kPipe, "Fennow"), std::move(faults)),
                     std::move(out), status});
  };
  for (const Call& call : calls) {
    const bool write = std::string(call.syscall) == "write";
    const auto fault = [&call](const std::string& how) {
      return std::string(call.syscall)
          .append(":")
          .append(how)
          .append(":when=")
          .append(std::to_string(call.when));
    };
    // What the run writes when `call` fails with a report whose second
    // line is `line2`: what came before it, then the report.
    const auto failed = [&call, write](const std::string& line2) {
      return call.before + Report(call.check, write ? "EInOutError : Disk Full" : line2);
    };
    for (const auto& [name, line2] : errors) {
      // A read's end of input is not remembered: the next read takes the
      // line all the same.
      if (!write && *line2 == '\0') {
        add(call, name, {fault(std::string("error=") + name)}, found, 0);
      } else {
        add(call, name, {fault(std::string("error=") + name)}, failed(line2), 217);
      }
    }
    // An interrupted call is made again, and one that would block waits in
    // poll, which may itself be interrupted; a poll that fails fails the
    // call with its own error.
    add(call, "EINTR", {fault("error=EINTR")}, found, 0);
    add(call, "EAGAIN", {fault("error=EAGAIN")}, found, 0);
    add(call, "EAGAIN, then an interrupted poll",
        {fault("error=EAGAIN"), "poll,ppoll:error=EINTR:when=1"}, found, 0);
    add(call, "EAGAIN, then a poll that fails with ENOMEM",
        {fault("error=EAGAIN"), "poll,ppoll:error=ENOMEM:when=1"},
        failed("Exception : Unknown Run-Time error : 008"), 217);
    if (write) {
      // A write that takes nothing would never finish: it fails.
      add(call, "takes nothing", {fault("retval=0")}, failed(""), 217);
      // A write that takes its first 5 bytes goes on behind them: strace
      // reports them taken without writing them, so they are missing, and
      // nothing else is.
      std::string rest = found;
      rest.erase(call.before.size(), 5);
      add(call, "takes 5 bytes", {fault("retval=5")}, rest, 0);
      // An interrupted write, made again, that then takes nothing fails as
      // one that takes nothing at once. strace gives a call one answer, so
      // the tests' preloaded library gives these two in turn.
      ChildSetup setup = Handles(Stdin::kFile, Stdout::kPipe, "Fennow");
      setup.call_faults = {fault("error=EINTR"),
                           "write:retval=0:when=" + std::to_string(call.when + 1)};
      cases.push_back(
          {std::string(call.name) + ", EINTR, then the write made again takes nothing",
           std::move(setup),
           failed(""),
           217,
           {OnWine("the library of call faults stands in for a Linux program's C library calls; "
                   "the Windows build's own calls are failed by the fault injector "
                   "(WindowsApiFaults)",
                   nullptr)}});
    }
  }
  // A terminal that refuses a read from a background process group fails it
  // with EIO, as it does once it has hung up; a poll with no wait tells the
  // two apart. That poll failing or interrupted must not turn the refusal
  // into the end of input. The first row traces the poll and changes
  // nothing. Every poll fails in the second: a build that took a failed
  // poll for a hang-up would go on to read again, and the next read's poll
  // would decide afresh.
  const std::pair<const char*, const char*> decisions[] = {
      {"refuses the read", "poll,ppoll"},
      {"refuses the read, the poll that tells it from a hang-up failing with ENOMEM",
       "poll,ppoll:error=ENOMEM"},
      {"refuses the read, the poll that tells it from a hang-up interrupted",
       "poll,ppoll:error=EINTR:when=1"},
  };
  for (const auto& [what, fault] : decisions) {
    cases.push_back(
        {std::string("a background job's terminal ") + what,
         Ignoring({SIGTTIN},
                  WithFaults(Handles(Stdin::kBackgroundTerminal, Stdout::kPipe), {fault})),
         CaptureFailure("EInOutError : Access denied"), 217});
  }
  return cases;
}

// The Windows build meets its own system's faults: the tests' injector
// (tests/win32_faults) makes one kernel32 call of a found lookup at a time
// fail or answer otherwise, in the shipped program. The input is a file
// holding "Fennow" without a line end, so that the lookup makes three
// ReadFile calls (the capture's of the line and of the end of input, the
// discard's) and four WriteFile calls (the prompt, "got it!", the name
// line, the number line); the output is a file (in one row the NUL device,
// through the Windows parent). Where a write is short,
// GetConsoleMode may answer that a standard handle is a console, and
// GetConsoleOutputCP gives its output code page; GetConsoleCP, which the
// rule must not ask, then answers a code page of the other kind.
std::vector<Case> WindowsApiFaultCases() {
  const std::vector<OnTarget> windows =
      OnlyOnWindows("the fault injector reroutes the kernel32 imports of a Windows program only");
  const std::string got_it = "got it!\r\n";
  const std::string name_line = "The name Fennow is in the book\r\n";
  const std::string found = FoundRun("Fennow", "555-2377");
  struct Write {
    const char* name;
    int when;             // which WriteFile call it is, from 1
    std::uint32_t check;  // the location of the check that its failure fails
    std::string before;   // what the run has written before it
  };
  const Write writes[] = {
      {"the prompt's write", 1, 0x00401519, ""},
      {"the write of got it", 2, 0x004015B2, kPrompt},
      {"the name line's write", 3, 0x00401617, kPrompt + got_it},
      {"the number line's write", 4, 0x0040166A, kPrompt + got_it + name_line},
  };
  std::vector<Case> cases;
  const auto add_on = [&](Stdout output, const std::string& name, std::vector<std::string> rules,
                          std::string out, int status) {
    ChildSetup setup = Handles(Stdin::kFile, output, "Fennow");
    setup.api_faults = std::move(rules);
    cases.push_back({name, std::move(setup), std::move(out), status, windows});
  };
  const auto add = [&](const std::string& name, std::vector<std::string> rules, std::string out,
                       int status) {
    add_on(Stdout::kFile, name, std::move(rules), std::move(out), status);
  };
  const auto call = [](const char* function, int when, const std::string& action) {
    return std::string(function) + ":" + std::to_string(when) + ":" + action;
  };
  constexpr int kShortBy = 3;
  for (const Write& write : writes) {
    // What the line's write delivers when it is short.
    const std::string line = found.substr(
        write.before.size(), found.find("\r\n", write.before.size()) + 2 - write.before.size());
    const std::string delivered = line.substr(0, line.size() - kShortBy);
    const std::string full = write.before + Report(write.check, "EInOutError : Disk Full");
    add(std::string(write.name) + " fails with 112", {call("WriteFile", write.when, "fail=112")},
        full, 217);
    add(std::string(write.name) + " fails with no error code",
        {call("WriteFile", write.when, "fail=0")}, full, 217);
    add(std::string(write.name) + " is short on a file",
        {call("WriteFile", write.when, "short=" + std::to_string(kShortBy))},
        write.before + delivered + Report(write.check, "EInOutError : Disk Full"), 217);
  }
  // A short count on a console is complete at the output code pages that
  // count characters, not bytes: the run goes on with those bytes dropped.
  // At any other it is a failure. The console's input code page answers
  // otherwise, so a build that asks it in place of the output's fails; each
  // of the two rules holds where the build imports its function, and need
  // not fire. GetConsoleMode answers for standard output alone: standard
  // error, the harness's pipe, is no console.
  const Write& name_write = writes[2];
  std::string dropped = found;
  dropped.erase(name_write.before.size() + name_line.size() - kShortBy, kShortBy);
  const std::string name_line_short = name_write.before +
                                      name_line.substr(0, name_line.size() - kShortBy) +
                                      Report(name_write.check, "EInOutError : Disk Full");
  const std::string short_name_line =
      call("WriteFile", name_write.when, "short=" + std::to_string(kShortBy));
  const auto code_pages = [](int code_page, int input_code_page) {
    return std::vector<std::string>{"?GetConsoleOutputCP:*:answer=" + std::to_string(code_page),
                                    "?GetConsoleCP:*:answer=" + std::to_string(input_code_page)};
  };
  const auto on_console = [&](int code_page, int input_code_page, int mode = 3) {
    std::vector<std::string> rules = {short_name_line,
                                      "GetConsoleMode@out:*:answer=" + std::to_string(mode)};
    for (std::string& rule : code_pages(code_page, input_code_page)) rules.push_back(rule);
    return rules;
  };
  for (const int code_page : {1200, 1201, 12000, 12001, 65000, 65001}) {
    add("the name line's write is short on a console at code page " + std::to_string(code_page),
        on_console(code_page, 437), dropped, 0);
  }
  for (const int code_page : {437, 932, 936, 949, 950, 1252, 65002}) {
    add("the name line's write is short on a console at code page " + std::to_string(code_page),
        on_console(code_page, 65001), name_line_short, 217);
  }
  // A console is a console in any mode: none of its output flags set, or
  // all five.
  for (const int mode : {0, 31}) {
    add("the name line's write is short on a console in mode " + std::to_string(mode) +
            " at code page 65001",
        on_console(65001, 437, mode), dropped, 0);
  }
  // The rule asks standard output whether it is a console: here standard
  // error and standard input are consoles and the output a file, on which
  // the short count is a failure.
  {
    std::vector<std::string> rules = {short_name_line, "?GetConsoleMode@err:*:answer=3",
                                      "?GetConsoleMode@in:*:answer=3"};
    for (std::string& rule : code_pages(65001, 437)) rules.push_back(rule);
    add("the name line's write is short on a file, standard error and input consoles at code "
        "page 65001",
        rules, name_line_short, 217);
  }
  // The NUL device is a character device but no console, so a short count
  // on it is a failure at any code page. Nothing written comes back.
  {
    std::vector<std::string> rules = {short_name_line};
    for (std::string& rule : code_pages(65001, 437)) rules.push_back(rule);
    add_on(Stdout::kWindowsNulDevice, "the name line's write is short on the NUL device", rules, "",
           217);
  }
  // One error of each row of the read condition table, with the report's
  // second line that it gives, and a failure with no error code.
  const std::pair<const char*, const char*> read_errors[] = {
      {"18", "Exception : Unknown Run-Time error : 018"},  // 1 to 18: the same
      {"19", "Exception : Unknown Run-Time error : 150"},  // 19 to 31: plus 131
      {"32", "EInOutError : Access denied"},               // 32: 5
      {"112", "EInOutError : Disk Full"},                  // 112: 101
      {"145", "EInOutError : Access denied"},              // 145: 5
      {"183", "EInOutError : Access denied"},              // 183: 5
      {"87", "Exception : Unknown Run-Time error : 087"},  // any other
      // The end of a file (38) is a failure too: only a broken pipe is the
      // end of input.
      {"38", "Exception : Unknown Run-Time error : 038"},
      {"65542", "EInOutError : Invalid file handle"},  // 0x10006: its low 16 bits
      // 0x10013: the table reads the whole error, and only its last row
      // takes the low 16 bits, 19, as they are.
      {"65555", "Exception : Unknown Run-Time error : 019"},
      {"0", "Exception : Unknown Run-Time error : 162"},  // no error code: 31
  };
  const std::pair<const char*, int> failing_reads[] = {{"the capture's read of the line", 1},
                                                       {"the discard's read", 3}};
  for (const auto& [read, when] : failing_reads) {
    const std::uint32_t check = when == 1 ? 0x0040153E : 0x0040154D;
    for (const auto& [error, line2] : read_errors) {
      add(std::string(read) + " fails with " + (*error == '0' ? "no error code" : error),
          {call("ReadFile", when, std::string("fail=") + error)}, kPrompt + Report(check, line2),
          217);
    }
  }
  // A broken pipe, and a read that brings nothing, are the end of input,
  // which is not remembered: the next refill asks again, and takes the
  // line.
  const std::pair<const char*, int> reads[] = {{"the capture's read of the line", 1},
                                               {"the capture's read of the end of input", 2},
                                               {"the discard's read", 3}};
  for (const auto& [read, when] : reads) {
    add(std::string(read) + " fails with 109", {call("ReadFile", when, "fail=109")}, found, 0);
    add(std::string(read) + " brings nothing", {call("ReadFile", when, "empty")}, found, 0);
  }
  // A failed collation is no match, and the search goes on: a failure at
  // row 1 leaves row 4 to be found, one at row 4 leaves the name unfound.
  add("the collation fails at row 1", {call("CompareStringA", 1, "fail=87")}, found, 0);
  add("the collation fails at row 4", {call("CompareStringA", 4, "fail=87")}, kPrompt, 0);
  return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return TestName(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Lookups, Blackbox, testing::ValuesIn(LookupCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(FilesAndArguments, Blackbox, testing::ValuesIn(FileAndArgumentCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(OutputFaults, Blackbox, testing::ValuesIn(OutputFaultCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(InputFaults, Blackbox, testing::ValuesIn(InputFaultCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SlowAndInteractiveInput, Blackbox,
                         testing::ValuesIn(SlowAndInteractiveCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SharedInput, Blackbox, testing::ValuesIn(SharedInputCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Locales, Blackbox, testing::ValuesIn(LocaleCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsHandles, Blackbox, testing::ValuesIn(WindowsHandleCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsShell, Blackbox, testing::ValuesIn(WindowsShellCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SystemCallFaults, Blackbox, testing::ValuesIn(SystemCallFaultCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsApiFaults, Blackbox, testing::ValuesIn(WindowsApiFaultCases()),
                         CaseName);

// A run whose line, not a listed name, is `length` bytes long: it is
// written once the prompt has come, then ended.
ChildSetup LineOfLength(std::uint64_t length) {
  ChildSetup setup = PipedInPieces(
      Stdin::kPipe, {{When::kAfterOutput, "Fennow", length - 6, kPrompt}, InputPiece::Now("\r\n")});
  // Under AddressSanitizer, the check for stack use after return gives
  // every call a frame from a pool that it walks through, so resident
  // memory grows with the number of calls, not with what the program holds.
  // The program is measured without that check (a build without the
  // sanitizer ignores the setting).
  const char* asan = getenv("ASAN_OPTIONS");
  setup.env = {{"ASAN_OPTIONS",
                std::string(asan != nullptr ? asan : "") + ":detect_stack_use_after_return=0"}};
  return setup;
}

TEST(Memory, ALongLineNeedsNoMoreMemoryThanAShortOne) {
  // The kernel's count of each run's peak resident memory. A line of any
  // length is read through the same 256-byte buffer; a program that kept
  // the line, or any part of it that grows with it, would need tens of
  // mebibytes more for 64 MiB. A quarter of that fails.
  constexpr std::uint64_t kLong = std::uint64_t{64} << 20;
  constexpr long kMostGrowthKib = 16L * 1024;
  long peak_kib[2] = {-1, -1};
  for (const std::uint64_t length : {std::uint64_t{10}, kLong}) {
    const Case run = {"a line of " + std::to_string(length) + " bytes", LineOfLength(length),
                      kPrompt, 0};
    const ChildResult got = RunChild(g_command, run.setup, kTimeoutSeconds);
    EXPECT_EQ(got.out, run.out) << Describe(run, got);
    EXPECT_EQ(got.exit_status, 0) << Describe(run, got);
    EXPECT_EQ(ProgramStderr(got.err), "") << Describe(run, got);
    ASSERT_GT(got.peak_kib, 0) << Describe(run, got) << ": no peak memory was counted";
    peak_kib[length == kLong ? 1 : 0] = got.peak_kib;
  }
  EXPECT_LT(peak_kib[1] - peak_kib[0], kMostGrowthKib)
      << "peak resident KiB with a short line " << peak_kib[0] << ", with a 64 MiB line "
      << peak_kib[1];
}

// Every process that a case starts ends with the case, whatever it runs
// under. Under strace the program is strace's child; here strace stops it
// (SIGSTOP) at its first read, so that it never ends and the case ends at
// its time-out. A tracee whose tracer is killed alone is left behind, still
// stopped, for good.
TEST(Harness, ATracedProgramThatNeverEndsEndsWithItsCase) {
  if (const std::string why = WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  const Case run = {"a program stopped at its first read",
                    WithFaults(Piped(""), {"read:signal=SIGSTOP:when=1"}), kPrompt, -1};
  const ChildResult got = RunChild(g_command, run.setup, 2);
  EXPECT_EQ(got.out, run.out) << Describe(run, got);
  EXPECT_TRUE(got.timed_out) << Describe(run, got);
  ASSERT_GT(got.program_pid, 0) << Describe(run, got) << ": the program was never seen";
  // The harness has reaped every process of the case: no zombie of it is
  // left either, so its number names no process.
  const int signalled = kill(got.program_pid, 0);
  const int signal_error = errno;
  EXPECT_EQ(signalled, -1) << "the program, " << got.program_pid << ", is left";
  EXPECT_EQ(signal_error, ESRCH);
  const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
  const int wait_error = errno;
  EXPECT_EQ(reaped, -1) << "a child of the harness is left";
  EXPECT_EQ(wait_error, ECHILD);
}

}  // namespace
}  // namespace phonebook::blackbox

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // FLAG=VALUE as the first argument left: its value, and it is taken.
  const auto take = [&argc, &argv](const std::string& flag, std::string* value) {
    if (argc < 2 || std::string(argv[1]).rfind(flag, 0) != 0) return;
    *value = std::string(argv[1]).substr(flag.size());
    argv[1] = argv[0];
    --argc;
    ++argv;
  };
  // Only the first argument left is looked at, so the flags are taken in the
  // order in which tests/CMakeLists.txt and tests/guest/job.sh give them.
  take("--windows-parent=", &phonebook::blackbox::g_windows_parent);
  take("--windows-injector=", &phonebook::blackbox::g_windows_injector);
  if (!phonebook::CommandUnderTest(argc, argv, &phonebook::blackbox::g_target,
                                   &phonebook::blackbox::g_command)) {
    return 2;
  }
  static_cast<void>(signal(SIGPIPE, SIG_IGN));
  // Wine's versions meet some cases differently; a run that only lists the
  // tests runs nothing.
  if (phonebook::blackbox::g_target == "wine" && !GTEST_FLAG_GET(list_tests)) {
    phonebook::blackbox::g_wine_major =
        phonebook::blackbox::WineMajorVersion(phonebook::blackbox::g_command);
    if (phonebook::blackbox::g_wine_major == 0) {
      static_cast<void>(std::fprintf(stderr, "%s: the command's Wine tells no version\n", argv[0]));
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}

// Runs the program under test as a child process with its standard handles
// set up the way a user or a shell could set them up (pipes, files, closed
// handles, devices, terminals; on Windows builds also the handles a Windows
// parent or the command shell makes), feeds it input when events say so
// (its output arrived, it is seen blocked), and collects what it wrote and
// how it ended.
//
// How it waits. Input goes out on events, never after a delay: the prompt
// has arrived, the program is seen blocked, or blocked again after a read
// (the kernel counts its reads), a terminal has left line mode; input typed
// ahead goes out before the start, which waits until the terminal's input
// queue holds it (the kernel counts the bytes there). A
// process blocked in a read tells nobody, so where no event shows what a
// case waits for, the harness looks at the child's state (proc.h) at each
// turn of its event loop, which waits 5 ms at the most for a descriptor to
// be ready, with a limit far above what a slow machine needs (the case's
// time-out). A case that stops and continues the program to interrupt a read
// or a write waits until the program is asleep in that very call, as the
// kernel names where each thread sleeps (/proc/PID/task/TID/wchan): under
// Wine every thread also sleeps at the start, in Wine's own server pipe,
// before the program has read or written anything. A background job is
// brought to the foreground only once it is seen stopped (a process of its
// process group in the stopped state, in /proc), and is there once the
// terminal's foreground group, which the terminal's master tells to any
// process, is the job's and none of the job is stopped any more: its shell
// sets the foreground before it continues the job. A terminal hangs up only
// once its typed bytes have been read (inotify reports the read; a
// half-typed line in line mode, which no read can take, is not waited for)
// and all that hold it are seen waiting again, one of them in a read of the
// terminal (which the hang-up then fails: a read made only after it finds
// the terminal at its end, and Wine's console, out of its read at that
// moment, so ends the program's input where it would fail the read), or,
// where a case names output to wait for (end_after_output), once that
// output has come; where a reader shows by
// no event that it has done with what it read (Wine's console, which hands
// it on through the Wine server), a case sets a pause before the hang-up:
// four Wine terminal cases wait ten seconds there, room enough for the
// emulated machine on a loaded host. A case may keep its input from ever
// ending (input_open_until_end), so that only the program ends the run. A
// helper process that still holds a pipe of the program's (or the terminal
// that is its output) once the program has ended gets one second of grace;
// a terminal whose rest is read (read_rest_of_input) is waited for, within
// the case's time-out, until no other process holds it. And the harness's
// own test of a traced program that never ends (blackbox_test.cpp) gives
// its case a time-out of 2 seconds, which it waits out. These are the only
// fixed waits.
//
// What makes a case fail before its time-out. A program that spins where it
// should sleep uses a second of processor time each second, as the kernel
// counts it for every process (clock_getcpuclockid): once the program's output
// has shown that it runs, while the next piece of input waits for it to block,
// or once its input has ended, it may use 2 s of it at the most. The count
// starts only with the program's first output that the harness reads, since
// Wine's own start-up, which comes before, can take seconds of it (far more in
// the emulated machine); so nothing is watched where the harness does not read
// the output as it comes (a file, a closed or full output, an output the
// Windows parent hands back only at the end or not at all), and where it is
// held full from the start, nothing until the harness first reads it (the bytes
// that filled it count as output). The count follows the program: where the
// harness puts a tool in front of it (a background job's shell, strace), the
// harness finds the program as the process that the last tool started, in
// /proc, once it runs a file other than the tool's (strace's own short-lived
// children, which try what it may trace, are not taken for it), and counts its
// time together with the tools', since a tracer works at each of its tracee's
// system calls; it also asks that process whether it is blocked or asleep in a
// call. A traced program that spins making system calls waits for its tracer at
// each one, so on a loaded machine it takes longer to use its 2 s, and may meet
// the case's time-out first. Under a Windows parent, the command shell or the
// fault injector the count is the process started (the parent, cmd, or the
// injector), whose child under Wine the program is not, and so is what is asked
// whether it is blocked. A program that sleeps between its calls uses next to
// no processor time. A Windows program can wait so on a no-wait pipe
// (kWindowsNoWaitPipe, kWindowsNoWaitFull), which answers a read or a write at
// once, with no data or no room, where another pipe would block; so on one the
// harness runs the program under the fault injector, rules or none
// (api_faults), which ends a run that calls one of the functions it reroutes
// more than 100 times, far more than any run does, with status 123 and a line
// on standard error that names the function: a count of calls, which neither
// load nor an emulated machine changes. A case whose input has nowhere to go (a
// kind of input that neither holds it nor gives the harness an end to write it
// to) fails at once, and so does a background job seen stopped where no
// piece of its input is to bring it to the foreground.
//
// What it starts with. The process started has every signal at its default
// disposition and none blocked, whatever the harness's own are (CTest
// resets them for the tests it runs, but a harness run by hand, or by
// another runner, may have SIGHUP ignored by nohup, say), and the
// harness's resource limits, but for a file-size limit that the case
// names. A case names the signals that the program starts with ignored, or
// blocked (ignored_signals, blocked_signals): env sets them right in front
// of the program, after the background job's shell (which with job control
// sets SIGTTIN, SIGTTOU and SIGTSTP to their defaults in its jobs and
// starts them with none blocked) and after strace. What else runs in front
// of the program (an emulator, Wine) passes them on as it does: under
// qemu-user, and under Wine for the program's own process and for its
// console, which reads the terminal for it, they were seen to hold where
// the kernel looks at them (a read refused, a hang-up's SIGHUP ignored).
//
// What it ends. The process started leads a process group of its own (a
// session for the background job's shell, and for a program that leads
// the session of its controlling terminal), and the harness is the subreaper of
// the processes it starts, so that one whose parent ends (a tracee whose
// strace has been killed, a program that a Windows parent starts under
// Wine) becomes the harness's child (not under qemu-user, which refuses
// the request; nothing that runs there leaves its group or session). At a
// time-out, and when it ends a spinning program, it kills the group, the
// session and every process that descends from the harness; before
// RunChild returns, once the output has been read, it kills and reaps
// every process of the case that is left, so none outlives it.
//
// What it reads. The program's standard output and error to their ends,
// and, for a file, the file once the program has ended; where the console
// is the output, what the terminal was sent, until the last of those that
// hold it has closed it; with read_rest_of_input, what is left of a shared
// input, through the very descriptor the program read, and of a terminal,
// once no process but the harness holds it, what no read took and its
// modes; the peak memory of
// the process started, from the kernel once it has ended: the largest of
// its own and of the children it waited for itself, so under strace or the
// background job's shell the larger of the tool's and the program's (the
// program's own where nothing runs it: no emulator, Windows parent, shell,
// background job or strace).
//
// The kinds of handle are made in handles.cpp, one place each; the event
// loop is child_run.cpp.

#ifndef PHONEBOOK_TESTS_BLACKBOX_CHILD_H_
#define PHONEBOOK_TESTS_BLACKBOX_CHILD_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace phonebook::blackbox {

enum class Stdin {
  kPipe,             // a pipe: the input is written, then the pipe is closed
  kNonBlockingPipe,  // the same, with the reading end in non-blocking mode
  kTerminal,         // a pseudo-terminal: the input is typed, read, then it hangs up
  kHungUpTerminal,   // a pseudo-terminal whose master closed before the start: it has hung up
  kFile,             // a regular file holding `input`
  kClosed,           // descriptor 0 closed
  kWriteOnly,        // a file opened for writing only
  kDirectory,        // a directory opened for reading
  // A pseudo-terminal on which `input` is typed before the start (in line
  // mode, unless raw_terminal) and is in its input queue then, as a user
  // types ahead; then as kTerminal: it hangs up once all that a read can
  // take has been read.
  kTypedAheadTerminal,
  // A pipe that holds the whole input before the start, written in one call
  // (at most 4096 bytes, so that no read sees it in pieces), its writing end
  // then closed.
  kFilledPipe,
  // A UNIX stream socket with a receive timeout, written and then shut like
  // a pipe. A read that a stop interrupts is not restarted on it: once the
  // process is continued the read fails with EINTR.
  kSocketWithTimeout,
  // A UNIX stream socket that holds `input`, whose other end has closed with
  // a byte of its own unread: the read after the input fails (connection
  // reset).
  kResetSocket,
  // A pseudo-terminal that is the program's controlling terminal, with the
  // program a background job of a shell that leads the terminal's session
  // with job control on (`set -m`), as `phonebook &` in an interactive
  // shell: the program is in a process group of its own, outside the
  // terminal's foreground group, whose parent, the shell, is in another
  // group of the session. SIGTTIN is at its default unless the case names
  // it (ignored_signals, blocked_signals), so a read there stops the
  // program, until a piece that waits for kBroughtToForeground has the
  // shell bring it to the foreground (`fg`). The shell's status is the
  // program's, as the shell's wait gives it (128 + N for a program that
  // signal N ended). The terminal stays up until the program has ended.
  kBackgroundTerminal,
  // A pseudo-terminal that is the controlling terminal of a session that
  // the program leads (it is started as the leader of a session of its own
  // and opens the terminal as its standard input, which makes it the
  // session's), as a program that a terminal window runs in place of a
  // shell: the input is typed, read, then it hangs up as kTerminal's, and
  // the kernel sends the leader SIGHUP at the hang-up.
  kControllingTerminal,
  // Windows builds only: handles that a Windows parent makes and starts the
  // program on (CreateProcess with STARTF_USESTDHANDLES). An anonymous pipe
  // into which the parent writes `input` once the program has started, then
  // closes its writing end (its end then reads as a broken pipe); no handle at all (NULL); the NUL
  // device; a file holding `input`, opened for writing only.
  kWindowsPipe,
  kWindowsNull,
  kWindowsNulDevice,
  kWindowsWriteOnly,
  // Windows builds only, named pipes that a Windows parent makes: a client
  // end in no-wait mode with nothing written, its server end open and
  // unwritten until the program has ended (the program runs under the fault
  // injector there, which counts its calls); a client end in message read
  // mode holding `input` as one message, its server end closed once the
  // program has started; and a server end whose client has opened and
  // closed it, that DisconnectNamedPipe has cut off from its client, or
  // that no client has opened.
  kWindowsNoWaitPipe,
  kWindowsMessagePipe,
  kWindowsServerAfterClient,
  kWindowsServerDisconnected,
  kWindowsServerUnopened,
  // Windows builds only: a file holding `input`, opened for reading by a
  // Windows parent that has a console whose output code page it sets to
  // 65001 (unless the output is kWindowsConsole), and its modes to
  // console_output_mode and console_input_mode where they are set. Under
  // Wine a process gets a console from a terminal on its own standard
  // input, so the parent runs on a pseudo-terminal, which stays up until
  // the program has ended. On this kind and the next two the parent ends
  // the output, once the program has ended, with what it tells of its
  // console (windows_parent --tell-console): "windows_parent: output mode
  // 0xN at the start, 0xM at the end", the same of the "input mode", and
  // "windows_parent: typed and not read: \"TEXT\"" (what is left in the
  // console's input buffer, any byte outside printable ASCII as \xNN), each
  // with CR LF.
  kWindowsFileOnAConsole,
  // Windows builds only: the console's input buffer (CONIN$), into which a
  // Windows parent on a console as kWindowsFileOnAConsole's types `input`
  // (WriteConsoleInput) before the start; the program reads the console.
  kWindowsTypedConsole,
  // Windows builds only: no handle at all (NULL), from a Windows parent on
  // a console as kWindowsFileOnAConsole's, which types `input` into the
  // console's input buffer before the start as for kWindowsTypedConsole:
  // a program that read the console in its place would find it there.
  kWindowsNullOnAConsole,
  // Windows builds only: the command shell's own, `cmd /c LINE`: `echo
  // INPUT| program` (the shell's echo writes `input` and CR LF), `type FILE
  // | program`, and `program < FILE`, FILE holding `input`.
  kShellEcho,
  kShellType,
  kShellRedirect,
};

// What a piece of input waits for before it goes out.
enum class When {
  kAtOnce,        // nothing: it follows the previous piece
  kAfterOutput,   // the program's output so far holds `output`
  kChildBlocked,  // the program is seen asleep after the previous piece went out
                  // (the case fails if it never is)
  // The terminal is out of line mode: the program, or its console, has
  // taken it over (the case fails if it never is).
  kTerminalLeftLineMode,
  // The program is seen asleep in a read of its input socket
  // (kSocketWithTimeout), and has then been stopped (SIGSTOP) and continued
  // (SIGCONT), which interrupts that read (the case fails if it is never
  // seen asleep there).
  kStoppedAndContinued,
  // The program has finished a read since the previous piece started to go
  // out, as the kernel counts its read calls (/proc/PID/io), and is seen
  // blocked again where it slept then: it has taken that piece and asks for
  // more (the case fails if it ends instead). For a piece from which a read
  // takes no byte, such as an end of input typed at a terminal.
  kReadAgain,
  // The program, a background job (kBackgroundTerminal), is seen stopped
  // (a process of its group in the stopped state, as /proc shows it: the
  // terminal stopped it at a read with SIGTTIN, or, where it sets the
  // terminal's modes, with SIGTTOU); its shell is then asked to bring it to
  // the foreground, and has done so: the terminal's foreground process
  // group, as its master tells it, is the program's, and no process of that
  // group is stopped any more (the case fails if the program is never seen
  // stopped).
  kBroughtToForeground,
};

// One piece of input for a pipe or a terminal: `bytes`, then `filler` bytes
// of 'x', once its event has happened.
struct InputPiece {
  When when = When::kAtOnce;
  std::string bytes;
  std::uint64_t filler = 0;
  std::string output;  // for kAfterOutput

  static InputPiece Now(std::string bytes, std::uint64_t filler = 0) {
    return {When::kAtOnce, std::move(bytes), filler, ""};
  }
  static InputPiece AfterOutput(std::string output, std::string bytes) {
    return {When::kAfterOutput, std::move(bytes), 0, std::move(output)};
  }
  static InputPiece WhenBlocked(std::string bytes) {
    return {When::kChildBlocked, std::move(bytes), 0, ""};
  }
  static InputPiece AfterStopAndContinue(std::string bytes) {
    return {When::kStoppedAndContinued, std::move(bytes), 0, ""};
  }
  static InputPiece WhenReadAgain(std::string bytes) {
    return {When::kReadAgain, std::move(bytes), 0, ""};
  }
  static InputPiece InTheForeground(std::string bytes) {
    return {When::kBroughtToForeground, std::move(bytes), 0, ""};
  }
};

enum class Stdout {
  kPipe,            // a pipe read to its end
  kFile,            // a regular file, read back afterwards
  kFull,            // /dev/full: every write fails with "no space"
  kClosed,          // descriptor 1 closed
  kVanishedReader,  // a pipe whose reading end is closed before the start
  // A UNIX stream socket whose other end is closed before the start: a
  // write to it fails with EPIPE and raises SIGPIPE, as on a pipe whose
  // reader has gone.
  kSocketPeerGone,
  kFullNonBlocking,  // a non-blocking pipe, full at the start, read only once the
                     // program is seen blocked on it
  // A UNIX stream socket with a send timeout, full at the start, read only
  // once the program has been seen asleep in a write to it, stopped and
  // continued: the stop interrupts the write, which is not restarted on it
  // (the case fails if the program is never seen asleep there).
  kFullSocketWithTimeout,
  // Windows builds only, made by the Windows parent: an anonymous pipe that
  // it reads to its end; one whose reading end it closed before the start;
  // no handle at all (NULL); a file opened for reading only (what it holds
  // afterwards is the output).
  kWindowsPipe,
  kWindowsVanishedReader,
  kWindowsNull,
  kWindowsReadOnly,
  // Windows builds only: the NUL device, opened for writing by the Windows
  // parent; nothing of what the program writes comes back.
  kWindowsNulDevice,
  // Windows builds only, with kWindowsFileOnAConsole, kWindowsTypedConsole
  // or kWindowsNullOnAConsole as the input, so that the program shares the
  // parent's console (code page 65001): the console's
  // input buffer (CONIN$) opened for reading and writing, a console handle
  // on which every write fails; and a named pipe's client end in no-wait mode, whose
  // server end has 64 bytes of buffer and is read only once the program has
  // ended, so that a write that does not fit takes nothing (the program runs
  // under the fault injector there, as on a no-wait input).
  kWindowsConsoleInput,
  kWindowsNoWaitFull,
  // Windows builds only, with an input as kWindowsConsoleInput's: the
  // console itself, its screen buffer (CONOUT$), at the output code page
  // that Wine gave it, which the parent leaves as it finds it (under
  // LC_ALL=en_US.UTF-8, 437). The parent's own standard output is the
  // terminal too, so that Wine's console writes the screen there, and once
  // the program has ended the parent writes on it "windows_parent: output
  // code page N at the start, M at the end" and CR LF. The output is what
  // the harness reads of the terminal until every holder has closed it
  // (the parent, the program, Wine's console), the terminal passing it on
  // unchanged (no output processing), with the console's escape sequences
  // taken out; the bytes as they came are the echo.
  kWindowsConsole,
  // Windows builds only: the command shell's `program > FILE`, read back.
  kShellRedirect,
};

struct ChildSetup {
  std::vector<std::string> args;                         // appended to the command under test
  std::vector<std::string> unset;                        // taken out of our environment
  std::vector<std::pair<std::string, std::string>> env;  // then set on top of it
  Stdin in = Stdin::kPipe;
  std::string input;  // for a file, or a pipe or terminal: one piece, unless `pieces` is set
  Stdout out = Stdout::kPipe;
  std::vector<InputPiece> pieces;
  bool raw_terminal = false;  // a terminal in raw mode: no line editing, CR stays CR
  long file_size_limit = -1;  // bytes, set on the child as its file-size limit (-1: the harness's)
  // The signals that the program starts with ignored, and those it starts
  // with blocked (SIGHUP, SIGPIPE, SIGTTIN, ...). Every other signal starts
  // at its default disposition, unblocked, whatever the harness's own are
  // (or CTest's, or a CI runner's).
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  // When set, the input ends (the pipe is closed, the terminal hangs up)
  // only once the output holds this text, or the program has ended.
  std::string end_after_output;
  // When set, the input never ends (a terminal does not hang up): the
  // program must end of itself after the last piece. Where that piece went
  // out once the program read again (kReadAgain), a program seen reading
  // again after it too fails the case at once.
  bool input_open_until_end = false;
  // A pause before the input ends, once all else says it may, for a
  // terminal whose reader shows by no event that it has done with what was
  // typed (0: none).
  int pause_before_end_ms = 0;
  // When set, what is left of a file or filled pipe once the program has
  // ended is read through the descriptor it shared with the program (the
  // file's shared offset, the bytes the pipe still holds), as a process that
  // reads the same input after the program would. On a terminal: once the
  // program has ended and no other process holds the terminal (a console
  // host that read it for the program has gone too), what is typed and no
  // read has taken (in line mode, whole lines: a half-typed line is not
  // read), and the terminal's modes; the terminal must not have hung up
  // before.
  bool read_rest_of_input = false;
  // When set, the program runs under strace, which tampers with its system
  // calls as these `-e inject=` expressions say ("read:error=EIO:when=2"):
  // only its calls on its standard input and output count, so the loader's
  // and the locale's own reads do not; an expression of calls alone
  // ("poll,ppoll") traces them and changes nothing. The program must be the
  // command's only word, on a kind of handle that starts it directly or as a
  // background job, with both its handles open.
  std::vector<std::string> faults;
  // When set, the tests' library of call faults (tests/posix_faults) is
  // preloaded into the program, and answers its calls of read and write on
  // its standard input and output as these rules say, several of one call
  // in turn where strace gives a call one answer: "write:error=EINTR:when=3"
  // and "write:retval=0:when=4" interrupt the third write and make the
  // write made again take nothing. A rule that never fired ends the run with
  // status 123 and says so on standard error; the whole form is in
  // posix_faults.cpp. Only calls through the C library's dynamic symbols
  // are reached, so the program must be dynamically linked and the
  // command's only word, on a kind of handle that starts it directly,
  // without strace faults.
  std::vector<std::string> call_faults;
  // Windows builds only, on a kind that runs the Windows parent on a
  // console: the modes that the parent sets on the console's screen buffer
  // and input buffer before the start (-1: as Wine gives them).
  long console_output_mode = -1;
  long console_input_mode = -1;
  // Windows builds only: when set, the program runs under the tests' fault
  // injector (tests/win32_faults), which makes the Nth call of a function
  // fail or answer otherwise as these rules say ("ReadFile:1:fail=0",
  // "WriteFile:3:short=3", "GetConsoleMode@out:*:answer=3" for calls on
  // standard output alone; the whole form is in win32_faults_hook.cpp). It
  // can reroute WriteFile, ReadFile, GetConsoleMode, GetConsoleOutputCP,
  // GetConsoleCP and CompareStringA, and only where the program imports
  // them from kernel32 by name and calls them through its own import table:
  // not a call that the C runtime or another DLL makes of its own, nor one
  // before the program's entry point. A rule for a function the program
  // does not import fails the run with status 123, and so does a rule that
  // never fired, when the program calls ExitProcess, unless the rule is
  // written "?FUNCTION:..."; both say why on standard error, so a case
  // never passes on a fault that was not injected where it had to be. A
  // run that calls one of those functions more than 100 times loops, and
  // fails with status 123 too, saying so. The program must be the command's
  // last word, on a kind of handle that starts it directly or from the
  // Windows parent (which then starts the injector), with no arguments. On
  // a no-wait pipe the program runs under the injector also with no rules.
  std::vector<std::string> api_faults;
};

struct ChildResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 unless the child exited
  int signal = 0;        // the signal that ended it, if one did
  bool timed_out = false;
  std::string harness_error;  // set when the harness itself could not do its part
  std::string echo;           // what a terminal wrote back on the side it is typed on
  std::string input_left;     // with read_rest_of_input: the input the program left
  // With read_rest_of_input on a terminal: "" when the terminal's modes
  // (termios) once the program has ended are those it had at the start,
  // else each that changed ("c_lflag 0x8a3b at the start, 0x8a33 at the
  // end", joined by "; ").
  std::string terminal_modes_changed;
  // The peak resident memory of the process started (KiB), as the kernel
  // counts it for a child that has ended (-1: it was not reaped).
  long peak_kib = -1;
  // The program's process id, as the harness saw it (-1: never seen); under
  // a Windows parent, the command shell or the fault injector, that of the
  // process started. Once RunChild has returned, no such process is left.
  int program_pid = -1;
  // The Windows parent's own word that the program never started: its
  // status 126, its line "windows_parent: the program was not started" on
  // standard error, and no output.
  bool not_started = false;
  // What the Windows parent wrote on standard error at each earlier start
  // at which it never started the program (RunChild then started it again).
  std::vector<std::string> starts_before;
};

// Runs `command` (leading words, such as an emulator, then the program as its
// last word) with `setup`; a child that runs longer than `timeout_seconds` is
// killed and reported as timed out. `windows_parent` is the Windows parent
// program that the Windows kinds of handle need (a Windows program too, run
// under the same leading words); `windows_injector` is the fault injector
// that `api_faults` needs (win32_faults.exe, also a Windows program). The
// child and every process of the case are killed and reaped, and every
// descriptor closed, on every path out, also when the harness fails (it
// then throws std::runtime_error). Where the Windows parent says that it
// never started the program (not_started), the whole run is made again,
// three starts at the most; a run in which the program started is never
// made again.
ChildResult RunChild(const std::vector<std::string>& command, const ChildSetup& setup,
                     int timeout_seconds, const std::string& windows_parent = "",
                     const std::string& windows_injector = "");

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_CHILD_H_

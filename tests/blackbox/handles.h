// The kinds of standard input and output that the harness gives the program
// (child.h names them), each made in one place: MakeInput and MakeOutput
// give the program's end, the harness's own end, and what the kind needs
// while the program runs; CommandFor puts the program under whatever a kind
// runs it under (a background job, the Windows parent, the command shell).

#ifndef PHONEBOOK_TESTS_BLACKBOX_HANDLES_H_
#define PHONEBOOK_TESTS_BLACKBOX_HANDLES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/blackbox/child.h"
#include "tests/blackbox/descriptors.h"

namespace phonebook::blackbox {

// The harness's side of a pseudo-terminal that is the program's input.
struct Terminal {
  std::string name;
  Fd watch;  // the harness's own view of its input queue
  // An inotify descriptor: whoever reads the terminal, each read that takes
  // bytes is an event.
  Fd reads;

  // Whether it is in line mode (a read takes a line only with its end).
  bool InLineMode() const;
  // Bytes typed that nobody has read yet. In line mode a half-typed line
  // does not count: no read can take it before its end.
  int Unread() const;
  // Takes the events queued on `reads`; true when one of them is a read.
  bool TakeReads() const;
  // Its modes (termios), each word and control character by name.
  std::vector<std::pair<std::string, unsigned>> Modes() const;
};

struct InputHandle {
  Fd program;  // the program's descriptor 0; invalid: closed
  Fd harness;  // what the harness writes or types goes in here; invalid: nothing
  // The input is all in the handle (or on the command line) before the
  // start; no piece of it goes out afterwards.
  bool holds_input = false;
  std::unique_ptr<Terminal> terminal;
  // The program runs as a background job of a shell that leads a session
  // of its own, with the terminal as its controlling terminal. The shell's
  // standard input (`program`) is then a pipe from `foreground`: a line
  // written there has the shell bring the job to the foreground, and its
  // end, with no line, has it wait for the job where it is.
  bool background_job = false;
  Fd foreground;
  // The program leads a session of its own, whose controlling terminal is
  // the terminal, which it opens as its standard input.
  bool leads_session = false;
  // The harness's end stays open until the program has ended: a terminal
  // that hangs up would end the program's input, or take away its console.
  bool open_until_end = false;
  std::unique_ptr<TempFile> file;  // a file the kind reads or opens
  // How the Windows parent makes the program's input (empty: the kind
  // needs no parent), the options it is given before that, and what the
  // command shell's line has before and after the program (both empty: no
  // shell).
  std::string parent_word;
  std::vector<std::string> parent_options;
  std::string shell_before;
  std::string shell_after;
  // A no-wait pipe, which answers a read at once with no data where
  // another pipe would block: the program runs under the fault injector,
  // whose count of calls ends a loop that waits there (child.h).
  bool no_wait = false;
};

// How long the harness leaves a full output unread.
enum class Held {
  kNot,                  // it is read from the start
  kUntilBlocked,         // until the program is seen blocked on it
  kUntilStoppedInWrite,  // until the program, asleep in a write to it, is stopped and continued
};

struct OutputHandle {
  Fd program;  // the program's descriptor 1; invalid: closed
  Fd harness;  // what the program writes comes out here; invalid: nothing
  Held held = Held::kNot;
  std::size_t prefill = 0;         // '#' bytes put in before the start, before the program's own
  std::unique_ptr<TempFile> file;  // read back as the output once the program has ended
  std::string parent_word;         // as for the input
  std::string shell_after;         // what the command shell's line has after the program
  bool no_wait = false;            // as for the input: a write that finds no room takes nothing
  // What comes back is what a terminal was sent: the output is its text
  // (TerminalText), the bytes as they came the echo.
  bool terminal_text = false;
};

// MakeOutput is given the input that MakeInput made, since the console as
// the output takes over the input's terminal.
InputHandle MakeInput(const ChildSetup& setup);
OutputHandle MakeOutput(const ChildSetup& setup, InputHandle& in);

// `bytes` sent to a terminal without their escape sequences: control
// sequences (ESC [ ... and a final byte), operating system commands (ESC ]
// ... BEL or ESC \) and escapes of one byte.
std::string TerminalText(const std::string& bytes);

// The words to spawn: `command` (whose last word is the program) with
// `setup.args`, run as the handles need, under strace with `setup.faults`
// when there are any (also inside a background job), and with the signals
// that the setup names ignored or blocked by env (coreutils' env
// --ignore-signal and --block-signal) right in front of the command, after
// the background job's shell and strace, which set signals of their own.
// `windows_parent` is the Windows parent program, for the kinds that need
// it.
std::vector<std::string> CommandFor(const std::vector<std::string>& command,
                                    const ChildSetup& setup, const InputHandle& in,
                                    const OutputHandle& out, const std::string& windows_parent);

// `words` (what CommandFor gave, the program its last word) with the
// Windows fault injector `injector` in front of the program, given the
// rules of `setup.api_faults` (none, on a no-wait pipe without faults);
// under the Windows parent, the parent starts the injector. Only for a kind
// of handle that starts the program directly or from the Windows parent
// (not the command shell nor a background job), with no arguments and no
// strace faults.
std::vector<std::string> UnderWindowsInjector(std::vector<std::string> words,
                                              const ChildSetup& setup, const InputHandle& in,
                                              const OutputHandle& out, const std::string& injector);

// What the program's environment needs on top of the case's for
// `setup.call_faults`: the tests' library of call faults preloaded, and
// its rules. Only for the program alone (`command` one word), on a kind of
// handle that starts it directly, without strace faults.
std::vector<std::pair<std::string, std::string>> CallFaultsEnvironment(
    const std::vector<std::string>& command, const ChildSetup& setup, const InputHandle& in,
    const OutputHandle& out);

// How many tools CommandFor puts between the process started and the
// program, each running the next as its only child: the background job's
// shell, strace. (The Windows parent and the command shell are not counted:
// the program that they start under Wine is not their child.)
int ToolsInFront(const std::vector<std::string>& faults, const InputHandle& in);

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_HANDLES_H_

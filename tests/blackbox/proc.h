// What the black-box harness reads of other processes in /proc: whether a
// process is blocked, stopped or ended, where in the kernel its threads
// sleep, who holds a terminal open, which processes a process has started
// and what they run, and which belong to a process group or a session.

#ifndef PHONEBOOK_TESTS_BLACKBOX_PROC_H_
#define PHONEBOOK_TESTS_BLACKBOX_PROC_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace phonebook::blackbox {

// Where a thread sleeps in a read of an empty UNIX stream socket, and in a
// write to a full one, as /proc/PID/task/TID/wchan names it.
inline constexpr const char* kAsleepReadingSocket = "unix_stream_read_generic";
inline constexpr const char* kAsleepWritingSocket = "sock_alloc_send_pskb";
// Where a thread sleeps in a read of a terminal that has nothing for it.
inline constexpr const char* kAsleepReadingTerminal = "wait_woken";

// True when process `pid` is seen blocked: every thread asleep (state S), and
// none of them asleep in a wait for a child process (do_wait, as a shell
// that waits for its job is) or in nanosleep (as a process in a sleep is),
// so that what it waits for is input, room to write, or its own helpers.
// Any other sleep counts as blocked, pause and sigsuspend among them. A
// thread in an uninterruptible wait (D) is at disk I/O, not blocked.
bool SeenBlocked(pid_t pid);

// True when a thread of process `pid` is asleep in the kernel function
// `call`. This is the call itself, not any sleep: under Wine every thread
// sleeps at the start too, in Wine's own server pipe, before the program
// has read or written anything.
bool AsleepIn(pid_t pid, const std::string& call);

// Where the main thread of process `pid` sleeps in the kernel (as
// /proc/PID/task/PID/wchan names it), or "" when it is not asleep, is
// being woken, or has gone.
std::string MainThreadAsleepIn(pid_t pid);

// The read calls that process `pid` has finished, whatever they read and
// from where, as the kernel counts them (syscr in /proc/PID/io); -1 when
// it has gone.
long ReadCalls(pid_t pid);

// True when every process but this one that has the terminal `name` open
// (the program, and whatever reads the terminal for it: a console host that
// edits lines, say) is seen blocked, or there is none.
bool TerminalHoldersBlocked(const std::string& name);

// True when a process but this one that has the terminal `name` open has a
// thread asleep in a read of a terminal (kAsleepReadingTerminal): the
// program, or whatever reads the terminal for it.
bool TerminalBeingRead(const std::string& name);

// True when a process other than this one has the terminal `name` open.
bool TerminalHeldByOthers(const std::string& name);

// The processes whose parent is `parent` (none once it has gone), as /proc
// shows them now: a child that is being started or reaped at this moment may
// be missing.
std::vector<pid_t> ChildrenOf(pid_t parent);

// The file that process `pid` runs (/proc/PID/exe), or "" when that cannot
// be read: it has gone, or has ended and is not yet reaped.
std::string ExecutableOf(pid_t pid);

// The process group of process `pid`, or -1 when it has gone.
pid_t GroupOf(pid_t pid);

// True when a process of process group `group` is stopped (state T) by a
// signal, as a job that job control has stopped is: a stop of a traced
// process at its tracer's behest (state t) does not count.
bool GroupStopped(pid_t group);

// True when process `pid` has ended, reaped or not (a zombie).
bool HasEnded(pid_t pid);

// Kills every process of session `session`. A process keeps its session
// when its parent ends, so this finds also those that the leader started.
void KillSession(pid_t session);

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_PROC_H_

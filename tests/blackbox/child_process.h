// The program under test as a process of the harness, with whatever the
// harness runs in front of it (strace, a background job's shell). The process
// started leads a process group of its own, or a session where the case
// needs one, and the harness is the subreaper of every process it starts: a
// process of the case whose parent ends becomes the harness's child, not
// init's. So every process of the case stays a descendant of the harness
// until it is reaped, and once the child has been waited for (Wait, also
// when it goes out of scope) no process of the case is left: the rest have
// been killed and reaped. (Under qemu-user, which refuses the subreaper, an
// orphan goes to init; the group and the session are still killed whole.)

#ifndef PHONEBOOK_TESTS_BLACKBOX_CHILD_PROCESS_H_
#define PHONEBOOK_TESTS_BLACKBOX_CHILD_PROCESS_H_

#include <sys/types.h>

#include <vector>

#include "tests/spawn.h"

namespace phonebook::blackbox {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `setup` as the child, leading a process group of its own, or a
  // session (and its group) when `own_session` is set, and makes this
  // process the subreaper of its processes where the system allows it;
  // throws std::runtime_error when the child cannot be started or the
  // system refuses the subreaper for another reason than not offering it. `tools_in_front` is the
  // number of tools between the child and the program: each runs the next as its only child.
  void Start(SpawnSetup setup, bool own_session, int tools_in_front);
  pid_t pid() const { return pid_; }

  // The program's own process: the child itself, or the process that the
  // last tool in front of it started, once /proc shows it running a file
  // other than that tool's (-1 until then, and once the child has been
  // reaped if it was never seen). A tool's child that still runs the tool's
  // own file is a fork of it, not yet the next in line, or a helper of the
  // tool's (strace's trials of what it may trace), never taken for it.
  pid_t Program();
  // The program's process as last seen (-1: never), also once it has ended.
  pid_t program_seen() const { return program_; }

  // Kills the child's process group, its session if it leads one, and every
  // process of the case that has become the harness's child, with what they
  // started.
  void Kill();
  // Waits for the child to end, then kills and reaps every other process of
  // the case: afterwards this process has no child left.
  void Wait();
  // Reaps the child if it has ended, without waiting for it (the event loop
  // asks at every turn); true then, and also when there is no child to reap.
  bool Reap();
  // Stops the child and continues it. False when it ended instead of
  // stopping (it is then reaped), or when there is no child or SIGSTOP
  // could not be sent (nothing is reaped then); a failed wait for the stop,
  // or a SIGCONT that cannot be sent, throws std::runtime_error.
  bool StopAndContinue();

  // The processor time (user and system, all threads) that the program
  // (Program()) and the tools in front of it have used so far, in seconds,
  // as the kernel counts it: a tracer works for its tracee, at each of the
  // tracee's system calls. -1 when the program is not seen, one of them has
  // ended, or the child has been reaped.
  double ProcessorSeconds();

  // Once reaped: the child's wait status, and its peak resident memory in
  // KiB as wait4 gives it, the largest of the child's own and of the
  // children that it waited for itself (-1 before).
  int status() const { return status_; }
  long peak_kib() const { return peak_kib_; }

 private:
  // Takes the wait status `status` and the usage of a child that has ended.
  void Ended(int status, long peak_kib);

  pid_t pid_ = -1;
  bool own_session_ = false;
  int tools_in_front_ = 0;
  pid_t program_ = -1;
  std::vector<pid_t> line_;  // once the program is seen: the child, each tool's child in turn
  int status_ = 0;
  long peak_kib_ = -1;
};

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_CHILD_PROCESS_H_

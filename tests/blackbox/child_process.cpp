#include "tests/blackbox/child_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/blackbox/descriptors.h"
#include "tests/blackbox/proc.h"

namespace phonebook::blackbox {
namespace {

// Kills every process that descends from this one (the children, then
// theirs), as /proc shows them now.
void KillDescendants() {
  std::vector<pid_t> found = ChildrenOf(getpid());
  for (std::size_t i = 0; i < found.size(); ++i) {
    kill(found[i], SIGKILL);
    for (const pid_t child : ChildrenOf(found[i])) found.push_back(child);
  }
}

}  // namespace

ChildProcess::~ChildProcess() {
  Kill();
  Wait();
}

void ChildProcess::Start(SpawnSetup setup, bool own_session, int tools_in_front) {
  // An orphan of the case (a tracee whose tracer has been killed, a process
  // that a Windows program under Wine starts, which Wine leaves to its
  // grandparent) comes back here, where Wait kills and reaps it. qemu-user
  // does not pass the request on (EINVAL); what runs there (no strace, no
  // Wine) stays in the child's group or session, which are killed whole.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 && errno != EINVAL) {
    Fail("become the subreaper of the case's processes");
  }
  setup.leads = own_session ? Leads::kSession : Leads::kGroup;
  pid_ = Spawn(setup);
  own_session_ = own_session;
  tools_in_front_ = tools_in_front;
  program_ = -1;
  line_.clear();
  static_cast<void>(Program());
}

pid_t ChildProcess::Program() {
  if (program_ > 0 || pid_ <= 0) return program_;
  std::vector<pid_t> line = {pid_};
  for (int tool = 0; tool < tools_in_front_; ++tool) {
    // The next in line is the one child that runs a file of its own. A
    // child that still runs the tool's file is a fork that has not yet
    // started what comes next, or one of the tool's own helpers: strace
    // forks short-lived children of its own at its start, to try what
    // the kernel lets it trace.
    const std::string tool_file = ExecutableOf(line.back());
    std::vector<pid_t> started;
    for (const pid_t child : ChildrenOf(line.back())) {
      const std::string file = ExecutableOf(child);
      if (!file.empty() && file != tool_file) started.push_back(child);
    }
    if (tool_file.empty() || started.size() != 1) return -1;
    line.push_back(started.front());
  }
  line_ = line;
  program_ = line.back();
  return program_;
}

void ChildProcess::Kill() {
  // While the child is unreaped its group and session are the case's; once
  // it has been, every process of the case left is a descendant of ours.
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    if (own_session_) KillSession(pid_);
  }
  KillDescendants();
}

double ChildProcess::ProcessorSeconds() {
  if (pid_ <= 0 || Program() <= 0) return -1;
  double seconds = 0;
  for (const pid_t process : line_) {
    clockid_t clock;
    timespec used;
    if (clock_getcpuclockid(process, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
    seconds += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }
  return seconds;
}

void ChildProcess::Ended(int status, long peak_kib) {
  pid_ = -1;
  status_ = status;
  peak_kib_ = peak_kib;
}

void ChildProcess::Wait() {
  if (pid_ > 0) {
    int status = 0;
    rusage usage = {};
    pid_t reaped;
    while ((reaped = wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (reaped == pid_) {
      Ended(status, usage.ru_maxrss);
    } else {
      pid_ = -1;
    }
  }
  // A process reaped here has handed its own children to this one before
  // it could be reaped, so the next round finds them; the rounds end when
  // no child is left.
  for (;;) {
    KillDescendants();
    if (waitpid(-1, nullptr, __WALL) < 0 && errno != EINTR) return;
  }
}

bool ChildProcess::Reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  rusage usage = {};
  if (wait4(pid_, &status, WNOHANG, &usage) != pid_) return false;
  Ended(status, usage.ru_maxrss);
  return true;
}

bool ChildProcess::StopAndContinue() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  int status = 0;
  rusage usage = {};
  while (wait4(pid_, &status, WUNTRACED, &usage) < 0) {
    if (errno != EINTR) Fail("wait for the stop");
  }
  if (!WIFSTOPPED(status)) {
    Ended(status, usage.ru_maxrss);
    return false;
  }
  if (kill(pid_, SIGCONT) != 0) Fail("continue");
  return true;
}

}  // namespace phonebook::blackbox

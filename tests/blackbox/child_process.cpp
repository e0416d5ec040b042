#include "tests/blackbox/child_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "tests/blackbox/descriptors.h"
#include "tests/blackbox/proc.h"

namespace phonebook::blackbox {

ChildProcess::~ChildProcess() {
  Kill();
  Wait();
}

void ChildProcess::Adopt(pid_t pid, bool leads_session) {
  pid_ = pid;
  session_ = leads_session ? pid : -1;
}

void ChildProcess::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  if (session_ > 0) KillSession(session_);
}

double ChildProcess::ProcessorSeconds() const {
  clockid_t clock;
  timespec used;
  if (pid_ <= 0 || clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) {
    return -1;
  }
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

void ChildProcess::Ended(int status, long peak_kib) {
  pid_ = -1;
  status_ = status;
  peak_kib_ = peak_kib;
}

void ChildProcess::Wait() {
  if (pid_ <= 0) return;
  int status = 0;
  rusage usage = {};
  while (wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) return;
  }
  Ended(status, usage.ru_maxrss);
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

// The program under test as a process of the harness: killed and reaped
// when it goes out of scope still running, so that no path out of the
// harness leaves it behind. A child that leads a session of its own takes
// its whole session with it.

#ifndef PHONEBOOK_TESTS_BLACKBOX_CHILD_PROCESS_H_
#define PHONEBOOK_TESTS_BLACKBOX_CHILD_PROCESS_H_

#include <sys/types.h>

namespace phonebook::blackbox {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Takes charge of the child `pid`, which leads a session of its own when
  // `leads_session` is set.
  void Adopt(pid_t pid, bool leads_session);
  pid_t pid() const { return pid_; }
  bool ended() const { return pid_ <= 0; }

  // Kills the child, and every process of its session if it leads one (also
  // once the leader itself has ended).
  void Kill();
  void Wait();
  // Reaps the child if it has ended; true then.
  bool Reap();
  // Stops the child and continues it. False when it ended instead of
  // stopping (it is then reaped), or when there is no child or the signal
  // could not be sent (nothing is reaped then).
  bool StopAndContinue();

  // The processor time (user and system, all its threads) that the child
  // has used so far, in seconds, as the kernel counts it; -1 once it has
  // been reaped.
  double ProcessorSeconds() const;

  // Once reaped: its wait status, and its peak resident memory in KiB as
  // the kernel counts it (-1 before).
  int status() const { return status_; }
  long peak_kib() const { return peak_kib_; }

 private:
  // Takes the wait status `status` and the usage of a child that has ended.
  void Ended(int status, long peak_kib);

  pid_t pid_ = -1;
  pid_t session_ = -1;
  int status_ = 0;
  long peak_kib_ = -1;
};

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_CHILD_PROCESS_H_

// The event loop of one run of the program under test (child.h).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tests/blackbox/child.h"
#include "tests/blackbox/child_process.h"
#include "tests/blackbox/descriptors.h"
#include "tests/blackbox/handles.h"
#include "tests/blackbox/proc.h"
#include "tests/spawn.h"

namespace phonebook::blackbox {
namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processor time a program may use where it should be asleep or about
// to end; one that spins uses a second each second.
constexpr int kMostBusySeconds = 2;

// Reads what is available from `fd` into `sink`; false at its end, and on
// a failed read that is neither interrupted nor one that would block.
bool Drain(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// One run of the program under test, in the order a reader follows it:
// the handles are made (MakeInput, MakeOutput), the child is started
// (Start), and then, turn by turn until the child has ended and its output
// is read to the end (Turn), the next piece of input goes out once its event
// has happened, the input ends after the last piece, and whatever is ready
// moves; Finish collects the result.
class ChildRun {
 public:
  ChildRun(const std::vector<std::string>& command, const ChildSetup& setup, int timeout_seconds,
           const std::string& windows_parent, const std::string& windows_injector)
      : command_(command),
        setup_(setup),
        timeout_seconds_(timeout_seconds),
        windows_parent_(windows_parent),
        windows_injector_(windows_injector) {}

  ChildResult Run() {
    EnsureStandardDescriptors();
    in_ = MakeInput(setup_);
    out_ = MakeOutput(setup_, in_);
    pieces_ = setup_.pieces;
    if (pieces_.empty() && !setup_.input.empty() && !in_.holds_input) {
      pieces_.push_back(InputPiece::Now(setup_.input));
    }
    // A kind that neither holds the input nor gives the harness an end to
    // write it to would leave the case's input undelivered, unseen.
    if (!pieces_.empty() && !in_.harness.valid()) {
      throw std::runtime_error("this kind of input has nowhere for the case's input to go");
    }
    read_out_ = out_.held == Held::kNot;
    Start();
    // A helper process that keeps a pipe open after the child has ended
    // gets one second of grace. A terminal whose rest is to be read is
    // waited for until no process but the harness holds it (a console host
    // that read it for the program ends after the program), within the
    // case's time-out.
    while (((out_.harness.valid() || err_read_.valid() || !exited_) &&
            !(exited_ && Now() - exited_at_ > 1.0)) ||
           (TerminalStillHeld() && Now() < deadline_)) {
      Turn();
    }
    return Finish();
  }

 private:
  // Starts the child on its handles and keeps only the harness's own ends.
  void Start() {
    Pipe err = MakePipe();
    if (TerminalRestToRead()) modes_at_start_ = in_.terminal->Modes();
    SpawnSetup spawn;
    spawn.argv = CommandFor(command_, setup_, in_, out_, windows_parent_);
    // On a no-wait pipe a program may wait in a loop that sleeps, which
    // only the injector's count of its calls ends.
    if (!setup_.api_faults.empty() || in_.no_wait || out_.no_wait) {
      spawn.argv = UnderWindowsInjector(spawn.argv, setup_, in_, out_, windows_injector_);
    }
    spawn.unset = setup_.unset;
    spawn.set = setup_.env;
    if (!setup_.call_faults.empty()) {
      for (auto& variable : CallFaultsEnvironment(command_, setup_, in_, out_)) {
        spawn.set.push_back(std::move(variable));
      }
    }
    spawn.standard[0] = in_.program.get();
    spawn.standard[1] = out_.program.get();
    spawn.standard[2] = err.write.get();
    spawn.file_size_limit = setup_.file_size_limit;
    if (in_.leads_session) spawn.controlling_terminal = in_.terminal->name;
    child_.Start(spawn, in_.background_job || in_.leads_session, ToolsInFront(setup_.faults, in_));
    // A background job that no piece brings to the foreground is waited for
    // where it is.
    bool foreground = false;
    for (const InputPiece& piece : pieces_) {
      foreground = foreground || piece.when == When::kBroughtToForeground;
    }
    if (!foreground) in_.foreground.Reset();
    // The descriptor the program reads is kept where the rest of its input
    // is read afterwards: it shares the file's offset. A terminal's rest is
    // read through the harness's own view of it.
    if (setup_.read_rest_of_input && in_.terminal == nullptr) {
      input_left_ = std::move(in_.program);
    }
    in_.program.Reset();
    out_.program.Reset();
    err_read_ = std::move(err.read);
    if (in_.harness.valid() && fcntl(in_.harness.get(), F_SETFL, O_NONBLOCK) != 0) {
      Fail("non-blocking");
    }
    deadline_ = Now() + timeout_seconds_;
  }

  void Turn() {
    // Looked for at each turn until seen, so that the result names it.
    static_cast<void>(child_.Program());
    WatchTheChild();
    WatchTheProcessor();
    WatchTheBackgroundJob();
    if (piece_ < pieces_.size() && !piece_started_ && EventHappened(pieces_[piece_])) {
      StartPiece();
    }
    if (in_.harness.valid() && piece_ == pieces_.size()) EndInputWhenRead();
    if (setup_.input_open_until_end && piece_ == pieces_.size() && !pieces_.empty() &&
        pieces_.back().when == When::kReadAgain) {
      WatchForAnotherRead();
    }
    MoveBytes();
  }

  // A program that is to end of itself after the last piece of its input,
  // which went out once it read again, fails the case once it is seen
  // reading again after that piece too.
  void WatchForAnotherRead() {
    if (exited_ || !ReadAgain()) return;
    child_.Kill();
    ChildEnded();
    result_.harness_error = "the program read its input again after the last piece";
  }

  // Whether the program has finished a read since the last piece started to
  // go out and is blocked again where it slept then (anywhere, if it was not
  // asleep).
  bool ReadAgain() {
    const pid_t pid = child_.Program();
    return ReadCalls(pid) > reads_when_sent_ && SeenBlocked(pid) &&
           (asleep_when_sent_.empty() || MainThreadAsleepIn(pid) == asleep_when_sent_);
  }

  // A background job that is stopped where no piece of its input is still
  // to bring it to the foreground would wait for good: the case fails at
  // once. Once the job has ended, where the harness would still bring it to
  // the foreground, its shell is left nothing to do but wait for it: the
  // job, the shell's only child, shows as ended (a zombie) until the shell
  // reaps it, which it does only once it waits, so this is seen also of a
  // program that ended too soon to be seen running.
  void WatchTheBackgroundJob() {
    if (!in_.background_job || exited_) return;
    if (in_.foreground.valid()) {
      for (const pid_t job : ChildrenOf(child_.pid())) {
        if (HasEnded(job)) in_.foreground.Reset();
      }
    }
    const pid_t program = child_.Program();
    if (program <= 0) return;
    for (std::size_t next = piece_; next < pieces_.size(); ++next) {
      if (pieces_[next].when == When::kBroughtToForeground && !(next == piece_ && piece_started_)) {
        return;
      }
    }
    if (!GroupStopped(GroupOf(program))) return;
    child_.Kill();
    ChildEnded();
    result_.harness_error =
        "the program was stopped in the background, where no piece of its input is still to bring "
        "it to the foreground";
  }

  // Whether the background job has been seen stopped and then brought to
  // the foreground: once it is seen stopped, its shell is asked to bring
  // it there (fg: the terminal's foreground group set to the job's, then
  // SIGCONT), which shows as the terminal's foreground group, read on its
  // master, being the job's, and none of the job stopped. The stop came
  // before the request, and the shell sets the foreground before it
  // continues the job, so a job not stopped in the foreground is one that
  // has been brought there.
  bool BroughtToForeground() {
    const pid_t program = child_.Program();
    if (program <= 0 || !in_.foreground.valid() || in_.terminal == nullptr) return false;
    const pid_t group = GroupOf(program);
    if (!foreground_asked_) {
      if (group <= 0 || !GroupStopped(group)) return false;
      WriteAtOnce(in_.foreground.get(), "\n", "ask the shell to bring its job to the foreground");
      foreground_asked_ = true;
      return false;
    }
    // The master tells the terminal's foreground group to any process;
    // the terminal itself tells it only within its session.
    return group > 0 && tcgetpgrp(in_.harness.get()) == group && !GroupStopped(group);
  }

  void WatchTheChild() {
    if (!exited_ && child_.Reap()) ChildEnded();
    if (!exited_ && Now() > deadline_) {
      child_.Kill();
      result_.timed_out = true;
    }
    if (!read_out_) read_out_ = exited_ || RoomMayBeMade();
  }

  // Fails the case when the program burns processor time where it should
  // be asleep or about to end: once its output has shown that it runs
  // (Wine's start-up, which comes before, may take seconds of it), while
  // the next piece of input waits for it to block, or once its input has
  // ended. The count starts again at each such stretch.
  void WatchTheProcessor() {
    const bool waits_for_block =
        piece_ < pieces_.size() && !piece_started_ &&
        (pieces_[piece_].when == When::kChildBlocked || pieces_[piece_].when == When::kReadAgain);
    const bool input_ended = !in_.harness.valid() || in_.open_until_end ||
                             (setup_.input_open_until_end && piece_ == pieces_.size());
    if (exited_ || result_.out.empty() || !(waits_for_block || input_ended)) {
      idle_from_ = -1;
      return;
    }
    const double used = child_.ProcessorSeconds();
    if (used < 0) return;
    if (idle_from_ < 0) {
      idle_from_ = used;
    } else if (used - idle_from_ > kMostBusySeconds) {
      child_.Kill();
      ChildEnded();
      result_.harness_error = "the program used more than " + std::to_string(kMostBusySeconds) +
                              " s of processor time where it should have been asleep (" +
                              (waits_for_block ? "waiting for input" : "its input had ended") +
                              "): it spins";
    }
  }

  // Whether the full output may now be read: the program is seen waiting for
  // room, and on a socket it has been stopped and continued in its write.
  bool RoomMayBeMade() {
    if (out_.held == Held::kUntilBlocked) return SeenBlocked(child_.Program());
    if (!AsleepIn(child_.Program(), kAsleepWritingSocket)) return false;
    if (child_.StopAndContinue()) {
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

  // Asked at each turn of the event loop, so each answer is what is seen
  // now. Asking for kStoppedAndContinued also stops and continues the
  // program, once it is seen asleep in its read.
  bool EventHappened(const InputPiece& next) {
    switch (next.when) {
      case When::kAtOnce:
        return true;
      case When::kAfterOutput:
        return result_.out.find(next.output) != std::string::npos;
      case When::kChildBlocked:
        return !exited_ && SeenBlocked(child_.Program());
      case When::kReadAgain:
        return !exited_ && ReadAgain();
      case When::kStoppedAndContinued:
        if (exited_ || !AsleepIn(child_.Program(), kAsleepReadingSocket)) return false;
        if (child_.StopAndContinue()) return true;
        ChildEnded();
        return false;
      case When::kTerminalLeftLineMode:
        return in_.terminal != nullptr && !in_.terminal->InLineMode();
      case When::kBroughtToForeground:
        return !exited_ && BroughtToForeground();
    }
    return false;
  }

  void StartPiece() {
    piece_started_ = true;
    // Taken before the first byte goes out: a read that the piece wakes
    // may finish before the write that sends it has returned.
    reads_when_sent_ = ReadCalls(child_.Program());
    asleep_when_sent_ = MainThreadAsleepIn(child_.Program());
    // On a terminal, when the last piece goes out, whether it is one that a
    // read can take at once: in line mode (as the terminal is now), only
    // with its line end. Reads before it do not count.
    const InputPiece& next = pieces_[piece_];
    if (piece_ + 1 < pieces_.size() || in_.terminal == nullptr || exited_) return;
    const bool readable = in_.terminal->InLineMode()
                              ? next.bytes.find_first_of("\r\n") != std::string::npos
                              : !next.bytes.empty();
    if (readable) {
      static_cast<void>(in_.terminal->TakeReads());
      awaiting_read_ = true;
    }
  }

  // After the last piece the input ends. A terminal that hangs up throws
  // away what was typed but not yet read, so it hangs up only once all there
  // is to read has been read: nothing is left in its queue, and (for typed
  // bytes, which reach the queue a moment after they are written) it has
  // been read since they were typed, and whoever read them has done with
  // them: all that have the terminal open are seen blocked again. It hangs
  // up while one of them is in a read of it, which the hang-up fails: a
  // read made only once it has hung up finds it at its end instead, which
  // is another answer (Wine's console, out of its read at the hang-up and
  // back in it afterwards, ends the program's input where it would fail
  // the pending read).
  void EndInputWhenRead() {
    // What is left of a terminal is read once the program has ended, before
    // it hangs up (Finish).
    if (exited_ && TerminalRestToRead()) return;
    bool done = true;
    bool while_read = false;
    if (in_.open_until_end || setup_.input_open_until_end) {
      done = false;
    } else if (!setup_.end_after_output.empty()) {
      done = result_.out.find(setup_.end_after_output) != std::string::npos;
    } else if (in_.terminal != nullptr && !exited_) {
      if (awaiting_read_ && in_.terminal->TakeReads()) awaiting_read_ = false;
      done = in_.terminal->Unread() == 0 && !awaiting_read_ &&
             TerminalHoldersBlocked(in_.terminal->name);
      while_read = true;
    }
    if (done && !exited_ && setup_.pause_before_end_ms > 0) {
      if (pause_ends_at_ == 0) pause_ends_at_ = Now() + setup_.pause_before_end_ms / 1000.0;
      done = Now() >= pause_ends_at_;
    }
    if (done && while_read) done = TerminalBeingRead(in_.terminal->name);
    if (done || exited_) in_.harness.Reset();
  }

  // Whether what is left of a terminal is read once the program has ended:
  // the terminal then stays up until no other process holds it.
  bool TerminalRestToRead() const { return setup_.read_rest_of_input && in_.terminal != nullptr; }

  bool TerminalStillHeld() const {
    return exited_ && TerminalRestToRead() && in_.harness.valid() &&
           TerminalHeldByOthers(in_.terminal->name);
  }

  // Reads what is typed on the terminal and no read has taken, and compares
  // its modes with those at the start.
  void ReadWhatTheTerminalLeft() {
    if (!in_.harness.valid()) {
      result_.harness_error = "the terminal hung up before the program ended: what it left is lost";
      return;
    }
    if (TerminalHeldByOthers(in_.terminal->name)) {
      result_.harness_error = "another process still held the terminal after the program ended";
      return;
    }
    char buffer[4096];
    for (ssize_t n = 1; n > 0 && in_.terminal->Unread() > 0;) {
      n = read(in_.terminal->watch.get(), buffer, sizeof buffer);
      if (n > 0) result_.input_left.append(buffer, static_cast<std::size_t>(n));
    }
    const auto modes = in_.terminal->Modes();
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (modes[i].second == modes_at_start_[i].second) continue;
      char change[128];
      static_cast<void>(
          std::snprintf(change, sizeof change, "%s%s %#x at the start, %#x at the end",
                        result_.terminal_modes_changed.empty() ? "" : "; ", modes[i].first.c_str(),
                        modes_at_start_[i].second, modes[i].second));
      result_.terminal_modes_changed += change;
    }
  }

  // Waits a moment for any handle to be ready and moves what is: the
  // program's output and errors in, the current piece of input out.
  void MoveBytes() {
    pollfd fds[4];
    nfds_t count = 0;
    const int in = in_.harness.get();
    const int out = out_.harness.get();
    // A terminal's own output (its echo) comes back on the descriptor the
    // input is typed on; it is read, so that it never fills.
    if (in >= 0 && in_.terminal != nullptr) fds[count++] = {in, POLLIN, 0};
    if (out >= 0 && read_out_) fds[count++] = {out, POLLIN, 0};
    if (err_read_.valid()) fds[count++] = {err_read_.get(), POLLIN, 0};
    if (in >= 0 && piece_started_) fds[count++] = {in, POLLOUT, 0};
    if (poll(fds, count, 5) < 0 && errno != EINTR) Fail("poll");
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == out) {
        if (!Drain(fd, result_.out)) out_.harness.Reset();
      } else if (fd == err_read_.get()) {
        if (!Drain(fd, result_.err)) err_read_.Reset();
      } else if (fd == in && (fds[i].events & POLLIN) != 0) {
        Drain(fd, result_.echo);
      } else if (fd == in && piece_ < pieces_.size()) {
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
    // A program found spinning already has its reason; what it then never
    // did follows from that.
    if (result_.harness_error.empty() && piece_ < pieces_.size()) {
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
        case When::kReadAgain:
          result_.harness_error =
              "the program was never seen reading its input again before piece " +
              std::to_string(piece_) + " of its input";
          break;
        case When::kBroughtToForeground:
          result_.harness_error =
              std::string(foreground_asked_
                              ? "the program was stopped but never seen brought to the foreground"
                              : "the program was never seen stopped in the background") +
              " before piece " + std::to_string(piece_) + " of its input";
          break;
        default:
          break;
      }
    }
    if (result_.harness_error.empty() && out_.held == Held::kUntilStoppedInWrite &&
        !write_interrupted_) {
      result_.harness_error = "the program was never seen asleep writing its output";
    }
    if (TerminalRestToRead() && result_.harness_error.empty()) ReadWhatTheTerminalLeft();
    in_.harness.Reset();
    out_.harness.Reset();
    err_read_.Reset();
    child_.Wait();
    const int status = child_.status();
    if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    result_.peak_kib = child_.peak_kib();
    result_.program_pid = child_.program_seen();
    if (out_.file != nullptr) result_.out += out_.file->Read();
    if (out_.terminal_text) {
      result_.echo = result_.out;
      result_.out = TerminalText(result_.echo);
    }
    const bool parent = !in_.parent_word.empty() || !out_.parent_word.empty();
    result_.not_started =
        parent && result_.exit_status == 126 && result_.out.empty() && !result_.timed_out &&
        result_.err.find("windows_parent: the program was not started") != std::string::npos;
    if (input_left_.valid()) result_.input_left = ReadToEnd(input_left_.get());
    if (out_.prefill > 0) {
      if (result_.out.size() < out_.prefill || result_.out.find_first_not_of('#') < out_.prefill) {
        throw std::runtime_error("the bytes that filled the output came back changed");
      }
      result_.out.erase(0, out_.prefill);
    }
    return result_;
  }

  const std::vector<std::string>& command_;
  const ChildSetup& setup_;
  const int timeout_seconds_;
  const std::string& windows_parent_;
  const std::string& windows_injector_;
  std::vector<InputPiece> pieces_;

  // The handles, the harness's other ends, and the child. The child is
  // declared after the handles, so that on every way out it is killed
  // first, then the descriptors are closed and the files removed.
  InputHandle in_;
  OutputHandle out_;
  Fd err_read_;    // what the program writes to standard error comes out here
  Fd input_left_;  // with read_rest_of_input: the program's input, shared
  ChildProcess child_;

  std::size_t piece_ = 0;  // the piece going out, or waiting for its event
  std::uint64_t piece_offset_ = 0;
  bool piece_started_ = false;
  bool awaiting_read_ = false;  // the last piece is typed, and no read has taken it yet
  bool read_out_ = true;
  bool write_interrupted_ = false;  // a full output socket: stopped and continued in the write
  bool foreground_asked_ = false;   // the background job's shell has been asked to bring it there
  bool exited_ = false;
  double deadline_ = 0;
  double exited_at_ = 0;
  double pause_ends_at_ = 0;
  double idle_from_ = -1;  // the program's processor seconds when its idle stretch began
  // When the last piece started to go out: the program's read calls so
  // far, and where it slept ("": it did not).
  long reads_when_sent_ = -1;
  std::string asleep_when_sent_;
  // With a terminal's rest to read: its modes before the start.
  std::vector<std::pair<std::string, unsigned>> modes_at_start_;
  ChildResult result_;
};

}  // namespace

// Under Wine a new process can end in Wine's own start-up, before its code
// runs: the program (CreateProcess then fails) or the parent's console (the
// parent then has none). The Windows parent says when it never started the
// program, and only such a run is made again.
constexpr std::size_t kMostStarts = 3;

ChildResult RunChild(const std::vector<std::string>& command, const ChildSetup& setup,
                     int timeout_seconds, const std::string& windows_parent,
                     const std::string& windows_injector) {
  std::vector<std::string> starts_before;
  for (;;) {
    ChildResult result =
        ChildRun(command, setup, timeout_seconds, windows_parent, windows_injector).Run();
    if (!result.not_started || starts_before.size() + 1 == kMostStarts) {
      result.starts_before = std::move(starts_before);
      return result;
    }
    starts_before.push_back(result.err);
  }
}

}  // namespace phonebook::blackbox

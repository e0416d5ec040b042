// A scripted stand-in for the platform: each read and write call takes its
// result from a script (bytes delivered, an error, a short count), every call
// is counted, and the fake checks that the core keeps the platform contract
// (no read or write of more than 256 bytes, no empty write).
//
// A core that loops on its calls fails at once: the first call past
// kMostCalls, far more than any run makes, fails the test, and it and every
// later call fail: a read or a write takes nothing and gives error 31, a
// collation gives kCompareFailed, which carries no error number. That ends
// any loop that stops at a failed call. A loop that makes no platform call
// (in the core's own copying, say), or that goes on making failed ones, is
// ended by the processor time it uses: while a fake exists the process may
// use kMostProcessorSeconds (2 s) of it, where a test uses milliseconds
// (under qemu-user the slowest test's whole process, emulator and all,
// uses about 0.4 s, under qemu-i386). Past
// that the fake says on standard error that the core spins and ends the
// process with status 1: a signal handler can do no more. Processor time,
// unlike the clock, does not run on while a loaded machine keeps the test
// waiting, and a loop with no platform call shows in nothing else.

#ifndef PHONEBOOK_TESTS_FAKE_PLATFORM_H_
#define PHONEBOOK_TESTS_FAKE_PLATFORM_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace phonebook {

// What the fake's watch on processor time does once the core has used up
// kMostProcessorSeconds: only what a signal handler may.
extern "C" inline void FakePlatformSpins(int /*signal*/) {
  static const char kMessage[] =
      "FakePlatform: the core used more than 2 s of processor time, where a test uses "
      "milliseconds: it spins, in a loop that makes no platform call or that goes on after its "
      "calls have failed\n";
  const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  static_cast<void>(written);
  _exit(1);
}

class FakePlatform final : public Platform {
 public:
  // The most read, write and collation calls one fake takes; the longest
  // scripted run makes a few hundred.
  static constexpr int kMostCalls = 10000;
  // The most processor time, in seconds, that the process may use while
  // fakes exist (the message past it names it); a test uses milliseconds.
  static constexpr int kMostProcessorSeconds = 2;

  // The watch on processor time runs from the first fake that comes to the
  // last one that goes.
  FakePlatform() {
    if (++Fakes() == 1) LimitProcessorTime(kMostProcessorSeconds);
  }
  ~FakePlatform() {
    if (--Fakes() == 0) LimitProcessorTime(0);
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // One read result: these bytes, or a failure with this error.
  struct Read {
    std::string bytes;
    std::uint32_t error = 0;
  };

  FakePlatform& Input(std::string bytes) {
    reads_.push_back({std::move(bytes), 0});
    return *this;
  }
  // Queues `bytes` as reads of at most `piece` bytes each.
  FakePlatform& InputInPieces(const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) Input(bytes.substr(at, piece));
    return *this;
  }
  FakePlatform& ReadError(std::uint32_t error) {
    reads_.push_back({"", error});
    return *this;
  }
  // Makes write call number `call` (0 for the first) take only `taken` bytes
  // and report `error` (0 for a short count without an error).
  FakePlatform& ScriptWrite(std::size_t call, std::uint32_t taken, std::uint32_t error) {
    write_script_[call] = {taken, error};
    return *this;
  }
  // Makes every write from call number `call` on fail with disk full.
  FakePlatform& FailWritesFrom(std::size_t call) {
    fail_writes_from_ = call;
    return *this;
  }
  FakePlatform& ConsoleCodePage(std::uint32_t code_page) {
    code_page_ = code_page;
    return *this;
  }
  FakePlatform& FailComparisons() {
    fail_comparisons_ = true;
    return *this;
  }
  // Makes every comparison report equal, as a collation that gives some
  // characters no weight can.
  FakePlatform& EqualComparisons() {
    equal_comparisons_ = true;
    return *this;
  }

  Transfer ReadInput(void* buffer, std::uint32_t size) override {
    EXPECT_NE(buffer, nullptr);
    EXPECT_LE(size, 256u) << "a refill asks for at most one buffer";
    ++read_calls_;
    if (!WithinCallLimit("read")) return {0, kErrorGenFailure};
    if (reads_.empty()) return {0, 0};  // end of input, every time
    Read next = std::move(reads_.front());
    reads_.pop_front();
    if (next.bytes.size() > size) {
      // Copying the script as it is would write past the caller's buffer.
      ADD_FAILURE() << "script delivers more than was asked";
      next.bytes.resize(size);
    }
    std::memcpy(buffer, next.bytes.data(), next.bytes.size());
    return {static_cast<std::uint32_t>(next.bytes.size()), next.error};
  }

  Transfer WriteOutput(const void* data, std::uint32_t size) override {
    EXPECT_GT(size, 0u) << "an empty buffer is never handed over";
    EXPECT_LE(size, 256u) << "a delivery is one buffer at most";
    if (!WithinCallLimit("write")) return {0, kErrorGenFailure};
    const std::size_t call = writes_.size();
    const std::string given(static_cast<const char*>(data), size);
    writes_.push_back(given);
    Transfer result = {size, 0};
    if (auto it = write_script_.find(call); it != write_script_.end()) {
      result = it->second;
    } else if (fail_writes_from_ && call >= *fail_writes_from_) {
      result = {0, kErrorDiskFull};
    }
    output_ += given.substr(0, result.bytes);
    return result;
  }

  bool OutputConsoleCodePage(std::uint32_t* code_page) override {
    if (!code_page_) return false;
    *code_page = *code_page_;
    return true;
  }

  // Byte order, as the "C" locale collates.
  int CompareText(const char* a, std::size_t a_length, const char* b,
                  std::size_t b_length) override {
    if (!WithinCallLimit("collation")) return kCompareFailed;
    compared_.emplace_back(std::string(a, a_length), std::string(b, b_length));
    if (fail_comparisons_) return kCompareFailed;
    if (equal_comparisons_) return kCompareEqual;
    const int order = std::string(a, a_length).compare(std::string(b, b_length));
    return order < 0 ? kCompareLess : order > 0 ? kCompareGreater : kCompareEqual;
  }

  [[noreturn]] void EndProcess(int status) override {
    ADD_FAILURE() << "the core must return its status, not end the process (" << status << ")";
    std::abort();
  }

  int read_calls() const { return read_calls_; }
  // The bytes the platform accepted, in order.
  const std::string& output() const { return output_; }
  // The bytes handed to each write call.
  const std::vector<std::string>& writes() const { return writes_; }
  // The (entry, reply) pairs handed to the collation, in order.
  const std::vector<std::pair<std::string, std::string>>& compared() const { return compared_; }

 private:
  static int& Fakes() {
    static int fakes = 0;
    return fakes;
  }

  // Lets the process use `seconds` of processor time from now on before
  // FakePlatformSpins ends it (0: no limit).
  static void LimitProcessorTime(int seconds) {
    struct sigaction action = {};
    action.sa_handler = FakePlatformSpins;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(sigaction(SIGPROF, &action, nullptr), 0);
    itimerval limit = {};
    limit.it_value.tv_sec = seconds;
    EXPECT_EQ(setitimer(ITIMER_PROF, &limit, nullptr), 0);
  }

  // Counts a call; false, having failed the test once, past kMostCalls.
  bool WithinCallLimit(const char* kind) {
    if (++calls_ <= kMostCalls) return true;
    if (calls_ == kMostCalls + 1) {
      ADD_FAILURE() << "the core made more than " << kMostCalls << " platform calls (this one a "
                    << kind << "), far more than any run makes: it loops";
    }
    return false;
  }

  std::deque<Read> reads_;
  std::map<std::size_t, Transfer> write_script_;
  std::optional<std::size_t> fail_writes_from_;
  std::optional<std::uint32_t> code_page_;
  bool fail_comparisons_ = false;
  bool equal_comparisons_ = false;
  int read_calls_ = 0;
  int calls_ = 0;
  std::string output_;
  std::vector<std::string> writes_;
  std::vector<std::pair<std::string, std::string>> compared_;
};

}  // namespace phonebook

#endif  // PHONEBOOK_TESTS_FAKE_PLATFORM_H_

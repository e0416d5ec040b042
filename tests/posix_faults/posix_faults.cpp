// A library of the tests that the black-box harness preloads into the POSIX
// program (LD_PRELOAD) to answer chosen calls of read and write on its
// standard input and output otherwise than the system would, several of
// them in turn where strace gives one answer a call. On loading, it reads
// the rules from PHONEBOOK_CALL_FAULTS, words separated by spaces; each
// call of read or write on descriptor 0 or 1 is counted, and at the call a
// rule names it answers as the rule says, without making the call; every
// other call goes on to the C library's own function. Calls on any other
// descriptor (standard error among them) are neither counted nor answered.
//
// A rule is CALL:ANSWER:when=N, as strace's faults are written. CALL is
// read or write; N is the Nth such call on a standard descriptor, from 1.
// ANSWER is one of
//   error=NAME  the call fails with errno NAME: EINTR, EAGAIN, EIO, ENOSPC
//               or EPIPE
//   retval=V    the call returns V (0 or more): for write, V bytes taken,
//               none of them written; for read, V bytes read, none stored
// Rules of one call at N and N+1 answer a call and the one made after it:
// "write:error=EINTR:when=3 write:retval=0:when=4" interrupts the third
// write, and the write made again takes nothing.
//
// It is loud: a rule it cannot read ends the process with status 123 before
// the program starts, and when the program ends (its _exit, or exit) each
// rule that never fired is named on standard error and the process ends with
// status 123 instead of its own. It reaches only calls that the program
// makes through the C library's dynamic symbols: not those of a statically
// linked program, nor of one under an emulator (the library would be loaded
// into the emulator), nor a call that the C library makes of its own. Under
// AddressSanitizer, whose run-time refuses to start when a library is loaded
// before it, the run-time must be told not to check
// (ASAN_OPTIONS=verify_asan_link_order=0, as the harness sets it).

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

// <unistd.h> is left out: its declarations of read, write and _exit, which
// this file defines, would be the C library's own (fortified inline ones
// among them under the build's hardening).

namespace {

constexpr int kFaultsFailed = 123;
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

enum Call : uint8_t { kRead, kWrite, kCalls };
const char* const kCallNames[kCalls] = {"read", "write"};

struct Rule {
  char text[64];
  long when;
  ssize_t retval;
  int error;  // the errno to fail with; 0: return `retval`
  Call call;
  bool fired;
};

constexpr int kMostRules = 8;
Rule g_rules[kMostRules];
int g_rule_count = 0;
long g_calls[kCalls] = {};

struct ErrorName {
  const char* name;
  int error;
};
const ErrorName kErrors[] = {
    {"EINTR", EINTR}, {"EAGAIN", EAGAIN}, {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
};

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using ExitFunction = void (*)(int);

// The C library's own functions: the next definitions of their names after
// this library's, found at the first call that needs them.
ReadFunction g_read = nullptr;
WriteFunction g_write = nullptr;
ExitFunction g_exit = nullptr;

void FindNextFunctions() {
  if (g_exit != nullptr) return;
  g_read = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  g_write = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  g_exit = reinterpret_cast<ExitFunction>(dlsym(RTLD_NEXT, "_exit"));
}

void Say(const char* text) {
  FindNextFunctions();
  static_cast<void>(g_write(kStandardError, text, strlen(text)));
}

[[noreturn]] void EndWith(int status) {
  FindNextFunctions();
  g_exit(status);
  abort();  // the C library's _exit does not return
}

// Reads `word` into `rule`; false when it is not a rule.
bool ParseRule(const char* word, Rule* rule) {
  const size_t length = strlen(word);
  if (length >= sizeof rule->text) return false;
  memcpy(rule->text, word, length + 1);
  char* call = rule->text;
  char* answer = strchr(call, ':');
  if (answer == nullptr) return false;
  *answer++ = '\0';
  char* when = strchr(answer, ':');
  if (when == nullptr || strncmp(when, ":when=", 6) != 0) return false;
  *when = '\0';
  when += 6;
  int found = -1;
  for (int c = 0; c < kCalls; ++c) {
    if (strcmp(call, kCallNames[c]) == 0) found = c;
  }
  if (found < 0) return false;
  rule->call = static_cast<Call>(found);
  char* end = nullptr;
  rule->when = strtol(when, &end, 10);
  if (end == when || *end != '\0' || rule->when < 1) return false;
  rule->error = 0;
  if (strncmp(answer, "error=", 6) == 0) {
    for (const ErrorName& error : kErrors) {
      if (strcmp(answer + 6, error.name) == 0) rule->error = error.error;
    }
    if (rule->error == 0) return false;
  } else if (strncmp(answer, "retval=", 7) == 0) {
    const long value = strtol(answer + 7, &end, 10);
    if (end == answer + 7 || *end != '\0' || value < 0) return false;
    rule->retval = static_cast<ssize_t>(value);
  } else {
    return false;
  }
  rule->fired = false;
  memcpy(rule->text, word, length + 1);  // whole again, to be named at the end
  return true;
}

__attribute__((constructor)) void ReadRules() {
  const char* rules = getenv("PHONEBOOK_CALL_FAULTS");
  if (rules == nullptr) return;
  char words[kMostRules * sizeof(Rule::text)];
  const size_t length = strlen(rules);
  if (length >= sizeof words) {
    Say("posix_faults: PHONEBOOK_CALL_FAULTS is too long\n");
    EndWith(kFaultsFailed);
  }
  memcpy(words, rules, length + 1);
  char* save = nullptr;
  for (char* word = strtok_r(words, " ", &save); word != nullptr;
       word = strtok_r(nullptr, " ", &save)) {
    if (g_rule_count == kMostRules || !ParseRule(word, &g_rules[g_rule_count])) {
      Say("posix_faults: cannot take the rule \"");
      Say(word);
      Say("\"\n");
      EndWith(kFaultsFailed);
    }
    ++g_rule_count;
  }
}

// Counts a call on `fd` and, when a rule names it, sets `*result` (and
// errno) to the rule's answer: true then.
bool Answer(Call call, int fd, ssize_t* result) {
  if (fd != kStandardInput && fd != kStandardOutput) return false;
  const long count = ++g_calls[call];
  for (int i = 0; i < g_rule_count; ++i) {
    Rule& rule = g_rules[i];
    if (rule.call != call || rule.when != count) continue;
    rule.fired = true;
    if (rule.error != 0) errno = rule.error;
    *result = rule.error != 0 ? -1 : rule.retval;
    return true;
  }
  return false;
}

// `status`, or kFaultsFailed once each rule that never fired is named.
int Checked(int status) {
  bool all_fired = true;
  for (int i = 0; i < g_rule_count; ++i) {
    if (g_rules[i].fired) continue;
    Say("posix_faults: the rule \"");
    Say(g_rules[i].text);
    Say("\" never fired\n");
    all_fired = false;
  }
  return all_fired ? status : kFaultsFailed;
}

// A program that ends through exit (or by returning from main) is checked
// here, after its own handlers.
__attribute__((destructor)) void CheckAtExit() {
  const int status = Checked(0);
  if (status != 0) EndWith(status);
}

}  // namespace

// The C library's names, defined here so that the program's calls reach
// these first.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): _exit is the C
// library's own name, which this library must define to stand in for it.
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  FindNextFunctions();
  ssize_t result = 0;
  return Answer(kRead, fd, &result) ? result : g_read(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  FindNextFunctions();
  ssize_t result = 0;
  return Answer(kWrite, fd, &result) ? result : g_write(fd, data, size);
}

extern "C" [[noreturn]] void _exit(int status) { EndWith(Checked(status)); }
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// Starts a program as a child process for the tests, with its standard
// descriptors and environment set up as given.
//
// It uses posix_spawn, never fork: a fork in a 32-bit x86 process under
// qemu-user leaves the child spinning before it can exec (seen with Debian
// 12's qemu 7.2), and the tests run there too.

#ifndef PHONEBOOK_TESTS_SPAWN_H_
#define PHONEBOOK_TESTS_SPAWN_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace phonebook {

// What a child leads of its own: nothing (it stays in our process group), a
// process group, or a session (and so a group too).
enum class Leads : std::uint8_t { kNothing, kGroup, kSession };

struct SpawnSetup {
  std::vector<std::string> argv;   // the program (searched on PATH) and its arguments
  std::vector<std::string> unset;  // names taken out of this process's environment
  std::vector<std::pair<std::string, std::string>> set;  // then set on top of it
  int standard[3] = {0, 1, 2};    // the descriptors it gets as 0, 1 and 2; -1: closed
  long file_size_limit = -1;      // bytes, its soft file-size limit (-1: as ours)
  Leads leads = Leads::kNothing;  // whose process group id is then its own pid
  // With Leads::kSession: a terminal that the child opens as its descriptor
  // 0 (in place of standard[0]) once it leads its session, which makes it
  // the session's controlling terminal ("": none).
  std::string controlling_terminal;
};

// Starts the child with every signal at its default disposition and none
// blocked, whatever this process's own (or what its own parent left it:
// an ignored SIGHUP, a blocked signal), leading what `setup.leads` says.
// Returns its process id once it runs the program, or throws
// std::runtime_error (also when the program cannot be executed).
pid_t Spawn(const SpawnSetup& setup);

}  // namespace phonebook

#endif  // PHONEBOOK_TESTS_SPAWN_H_

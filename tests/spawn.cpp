#include "tests/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support.h"

namespace phonebook {
namespace {

// Holds the spawn attributes and file actions, destroyed on every path out.
struct SpawnState {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  std::vector<int> extra;  // descriptors made for the spawn, closed afterwards
  SpawnState() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnState() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (const int fd : extra) close(fd);
  }
  SpawnState(const SpawnState&) = delete;
  SpawnState& operator=(const SpawnState&) = delete;
};

}  // namespace

pid_t Spawn(const SpawnSetup& setup) {
  SpawnState state;
  // SIGKILL and SIGSTOP, which no process can change, are in the set too:
  // the child's attempt to set them fails, and is passed over.
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&state.attributes, &defaults);
  posix_spawnattr_setsigmask(&state.attributes, &no_mask);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (setup.leads == Leads::kGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;  // process group 0: the child's own pid
    posix_spawnattr_setpgroup(&state.attributes, 0);
  } else if (setup.leads == Leads::kSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&state.attributes, static_cast<short>(flags));

  // Each descriptor goes to its place by dup2, which leaves the copy
  // without close-on-exec. Every one numbered 0 to 2 is first copied above
  // 2: one already at its place then loses close-on-exec too, and none is
  // overwritten by another's dup2 before it has been placed.
  for (int target = 0; target < 3; ++target) {
    int fd = setup.standard[target];
    if (fd < 0) {
      posix_spawn_file_actions_addclose(&state.actions, target);
      continue;
    }
    if (fd <= 2) {
      const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) Fail("copy a descriptor for the child", errno);
      state.extra.push_back(copy);
      fd = copy;
    }
    posix_spawn_file_actions_adddup2(&state.actions, fd, target);
  }
  // The file actions come after setsid in the child: opened without
  // O_NOCTTY by a session leader that has no controlling terminal, the
  // terminal becomes its.
  if (!setup.controlling_terminal.empty()) {
    if (setup.leads != Leads::kSession) {
      throw std::runtime_error("a controlling terminal needs a child that leads its session");
    }
    posix_spawn_file_actions_addopen(&state.actions, 0, setup.controlling_terminal.c_str(), O_RDWR,
                                     0);
  }

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool drop = false;
    for (const std::string& n : setup.unset) drop = drop || n == name;
    for (const auto& [n, value] : setup.set) drop = drop || n == name;
    if (!drop) environment.push_back(text);
  }
  for (const auto& [name, value] : setup.set)
    environment.push_back(std::string(name).append("=").append(value));
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = setup.argv;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // posix_spawn cannot set a resource limit, so the soft file-size limit is
  // ours for the moment of the spawn, which the child inherits.
  rlimit saved{};
  if (setup.file_size_limit >= 0) {
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) Fail("getrlimit", errno);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(setup.file_size_limit);
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) Fail("setrlimit", errno);
  }
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, args[0], &state.actions, &state.attributes, args.data(), envp.data());
  if (setup.file_size_limit >= 0) setrlimit(RLIMIT_FSIZE, &saved);
  if (error != 0) Fail("spawn " + setup.argv[0], error);
  return pid;
}

}  // namespace phonebook

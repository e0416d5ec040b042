#include "tests/blackbox/proc.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace phonebook::blackbox {
namespace {

std::vector<std::string> Processes() {
  std::vector<std::string> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") == std::string::npos) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// The fields of a stat line (/proc/PID/stat or its tasks' own) after the
// command name, which is in parentheses and may itself hold spaces and
// parentheses: the state first. Empty when the process or thread has gone.
std::string FieldsAfterName(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return "";
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return "";
  return line.substr(close + 2);
}

// Where a process stands among the others: its state, its parent, its
// process group and its session, from its stat line. False when it has
// gone.
struct Lineage {
  std::string state;
  long parent = 0;
  long group = 0;
  long session = 0;
};
bool LineageOf(const std::string& pid, Lineage* lineage) {
  std::istringstream fields(FieldsAfterName("/proc/" + pid + "/stat"));
  return static_cast<bool>(fields >> lineage->state >> lineage->parent >> lineage->group >>
                           lineage->session);
}

// What one thread of a process is doing: its state (S: asleep) and where
// in the kernel it sleeps.
struct ThreadState {
  char state;
  std::string wchan;
};

// The threads of process `pid`; none when it has gone.
std::vector<ThreadState> Threads(pid_t pid) {
  std::vector<ThreadState> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    const std::string fields = FieldsAfterName(task + "/stat");
    if (fields.empty()) continue;  // the thread has just ended
    std::ifstream wchan_file(task + "/wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    threads.push_back({fields[0], wchan});
  }
  closedir(dir);
  return threads;
}

// True when a descriptor of process `pid` links to `name`. A process whose
// descriptors cannot be read here (gone, or another user's) holds nothing.
bool HoldsOpen(const std::string& pid, const std::string& name) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  while (const dirent* fd = readdir(dir)) {
    char target[256];
    const std::string link = fds + "/" + fd->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    holds = holds || (n > 0 && name == std::string(target, static_cast<std::size_t>(n)));
  }
  closedir(dir);
  return holds;
}

}  // namespace

bool SeenBlocked(pid_t pid) {
  const std::vector<ThreadState> threads = Threads(pid);
  for (const ThreadState& thread : threads) {
    if (thread.state != 'S' || thread.wchan == "do_wait" ||
        thread.wchan.find("nanosleep") != std::string::npos) {
      return false;
    }
  }
  return !threads.empty();
}

bool AsleepIn(pid_t pid, const std::string& call) {
  for (const ThreadState& thread : Threads(pid)) {
    if (thread.state == 'S' && thread.wchan == call) return true;
  }
  return false;
}

std::string MainThreadAsleepIn(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  const std::string fields = FieldsAfterName(task + "/stat");
  if (fields.empty() || fields[0] != 'S') return "";
  std::ifstream wchan_file(task + "/wchan");
  std::string wchan;
  std::getline(wchan_file, wchan);
  // "0": it is being woken (or was, between the two reads).
  return wchan == "0" ? "" : wchan;
}

long ReadCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "syscr:") return value;
  }
  return -1;
}

bool TerminalHoldersBlocked(const std::string& name) {
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : Processes()) {
    if (pid != self && HoldsOpen(pid, name) && !SeenBlocked(std::stoi(pid))) return false;
  }
  return true;
}

bool TerminalBeingRead(const std::string& name) {
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : Processes()) {
    if (pid != self && HoldsOpen(pid, name) && AsleepIn(std::stoi(pid), kAsleepReadingTerminal)) {
      return true;
    }
  }
  return false;
}

bool TerminalHeldByOthers(const std::string& name) {
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : Processes()) {
    if (pid != self && HoldsOpen(pid, name)) return true;
  }
  return false;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const std::string& pid : Processes()) {
    Lineage lineage;
    if (LineageOf(pid, &lineage) && lineage.parent == parent) {
      children.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return children;
}

std::string ExecutableOf(pid_t pid) {
  char path[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof path) return "";
  return std::string(path, static_cast<std::size_t>(n));
}

pid_t GroupOf(pid_t pid) {
  Lineage lineage;
  return LineageOf(std::to_string(pid), &lineage) ? static_cast<pid_t>(lineage.group) : -1;
}

bool GroupStopped(pid_t group) {
  for (const std::string& pid : Processes()) {
    Lineage lineage;
    if (LineageOf(pid, &lineage) && lineage.group == group && lineage.state == "T") return true;
  }
  return false;
}

bool HasEnded(pid_t pid) {
  Lineage lineage;
  return !LineageOf(std::to_string(pid), &lineage) || lineage.state == "Z" || lineage.state == "X";
}

void KillSession(pid_t session) {
  for (const std::string& pid : Processes()) {
    Lineage lineage;
    if (LineageOf(pid, &lineage) && lineage.session == session) {
      kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }
}

}  // namespace phonebook::blackbox

// Runs the program under test as a child process with its standard handles
// set up the way a user or a shell could set them up (pipes, files, closed
// handles, devices), and collects what it wrote and how it ended.

#ifndef PHONEBOOK_TESTS_BLACKBOX_CHILD_H_
#define PHONEBOOK_TESTS_BLACKBOX_CHILD_H_

#include <string>
#include <utility>
#include <vector>

namespace phonebook::blackbox {

enum class Stdin {
  kPipe,       // a pipe: `input` is written, then the pipe is closed
  kFile,       // a regular file holding `input`
  kClosed,     // descriptor 0 closed
  kWriteOnly,  // a file opened for writing only
  kDirectory,  // a directory opened for reading
};

enum class Stdout {
  kPipe,            // a pipe read to its end
  kFile,            // a regular file, read back afterwards
  kFull,            // /dev/full: every write fails with "no space"
  kClosed,          // descriptor 1 closed
  kVanishedReader,  // a pipe whose reading end is closed before the start
};

struct ChildSpec {
  std::vector<std::string> args;  // appended to the command under test
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  Stdin in = Stdin::kPipe;
  std::string input;
  Stdout out = Stdout::kPipe;
};

struct ChildResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 unless the child exited
  int signal = 0;        // the signal that ended it, if one did
  bool timed_out = false;
};

// Runs `command` (program and leading arguments) with `spec`; a child that
// runs longer than `timeout_seconds` is killed and reported as timed out.
ChildResult RunChild(const std::vector<std::string>& command, const ChildSpec& spec,
                     int timeout_seconds);

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_CHILD_H_

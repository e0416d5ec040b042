// The POSIX backend on the real C library and real descriptors: which
// collation locale is in force (from LC_ALL, then LC_COLLATE, then LANG), how
// runs with NUL bytes and runs at the length limit compare, a write that the
// descriptor takes only in part, and what each failed read reports. The
// collation is loaded once a process, and a read or write is the process's
// own, so each call runs in a process of its own: the probe program given as
// the command. The translation of a read's errno is held here directly.
//
// Usage: backend_test [gtest flags] [--] COMMAND [ARGS...]   (the probe, and
// any leading words it needs, as an emulator)
//
// Rows that need the English locale are skipped where it is not installed,
// unless PHONEBOOK_REQUIRE_LOCALES is set (as CI sets it): then its absence
// is a failure.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lookup/lookup_run.h"
#include "platform/platform.h"
#include "platform/platform_posix.h"
#include "tests/fake_platform.h"
#include "tests/spawn.h"
#include "tests/support.h"
#include "tests/transcript.h"

namespace phonebook {
namespace {

using namespace std::string_literals;  // "...\0..."s holds the NUL bytes

struct Row {
  std::string name;
  std::vector<std::pair<const char*, const char*>> env;  // on an environment without locale
  std::string a;
  std::string b;
  int want;  // kCompareLess, kCompareEqual, kCompareGreater or kCompareFailed
};

std::vector<std::string> g_probe;

// The exit status of the child `pid` once it has ended; -1 when it was
// killed by a signal, or cannot be waited for.
int ExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Hex(const std::string& run) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : run) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Compares `row.a` with `row.b` in a probe process with the row's
// environment; the probe's exit status is the comparison's result.
int CompareInChild(const Row& row) {
  SpawnSetup spawn;
  spawn.argv = g_probe;
  spawn.argv.push_back("compare");
  spawn.argv.push_back(Hex(row.a));
  spawn.argv.push_back(Hex(row.b));
  spawn.unset = {"LC_ALL", "LC_COLLATE", "LANG"};
  for (const auto& [name, value] : row.env) spawn.set.emplace_back(name, value);
  return ExitStatus(Spawn(spawn));
}

bool UsesEnglish(const Row& row) {
  for (const auto& entry : row.env) {
    if (std::string(entry.second) == kEnglish) return true;
  }
  return false;
}

// A row is shown by its name and environment.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
  for (const auto& [name, value] : row.env) *out << " " << name << "=" << value;
}

class PosixCollation : public testing::TestWithParam<Row> {};

TEST_P(PosixCollation, Compare) {
  const Row& row = GetParam();
  if (UsesEnglish(row) && !HaveLocale(kEnglish))
    GTEST_SKIP() << kEnglish << " is not installed here";
  EXPECT_EQ(CompareInChild(row), row.want) << testing::PrintToString(row);
}

std::string RowName(const testing::TestParamInfo<Row>& info) { return TestName(info.param.name); }

const std::string kLower = "a";
const std::string kUpper = "B";

// Under the English collation "a" sorts before "B"; in byte order after.
// The program reads LC_ALL, then LC_COLLATE, then LANG.
std::vector<Row> LocaleInForceRows() {
  return {
      {"nothing set: byte order", {}, kLower, kUpper, kCompareGreater},
      {"LC_ALL English", {{"LC_ALL", kEnglish}}, kLower, kUpper, kCompareLess},
      {"LC_ALL C", {{"LC_ALL", "C"}}, kLower, kUpper, kCompareGreater},
      {"LC_ALL POSIX", {{"LC_ALL", "POSIX"}}, kLower, kUpper, kCompareGreater},
      {"LC_ALL over LC_COLLATE",
       {{"LC_ALL", kEnglish}, {"LC_COLLATE", "C"}},
       kLower,
       kUpper,
       kCompareLess},
      {"LC_ALL C over LC_COLLATE English",
       {{"LC_ALL", "C"}, {"LC_COLLATE", kEnglish}},
       kLower,
       kUpper,
       kCompareGreater},
      {"LC_COLLATE over LANG",
       {{"LC_COLLATE", kEnglish}, {"LANG", "C"}},
       kLower,
       kUpper,
       kCompareLess},
      {"LC_COLLATE C over LANG English",
       {{"LC_COLLATE", "C"}, {"LANG", kEnglish}},
       kLower,
       kUpper,
       kCompareGreater},
      // Only the collation's own category is loaded: a LANG that names no
      // locale leaves LC_COLLATE's in force (loading every category would
      // fail as a whole and leave byte order).
      {"LC_COLLATE English, LANG a locale that does not exist",
       {{"LC_COLLATE", kEnglish}, {"LANG", "xx_NOWHERE.UTF-8"}},
       kLower,
       kUpper,
       kCompareLess},
      {"LANG alone", {{"LANG", kEnglish}}, kLower, kUpper, kCompareLess},
      {"a locale that does not exist: byte order",
       {{"LC_ALL", "xx_NOWHERE.UTF-8"}},
       kLower,
       kUpper,
       kCompareGreater},
      // The English collation gives these trailing bytes no weight, byte
      // order does: equal there means the locale was really loaded.
      {"English: bytes without weight",
       {{"LC_ALL", kEnglish}},
       "Fennow\x01",
       "Fennow\x80",
       kCompareEqual},
      {"byte order: the same bytes differ",
       {{"LC_ALL", "C"}},
       "Fennow\x01",
       "Fennow\x80",
       kCompareLess},
  };
}

// Each run is compared piece by piece between its NUL bytes, in the
// English collation and in byte order.
std::vector<Row> NulByteRows() {
  std::vector<Row> rows;
  for (const char* locale : {kEnglish, "C"}) {
    const std::vector<Row> cases = {
        {"a later piece differs", {}, "ab\0cd"s, "ab\0ce"s, kCompareLess},
        {"a later piece differs, the other way", {}, "ab\0ce"s, "ab\0cd"s, kCompareGreater},
        {"the first piece decides", {}, "ab\0zz"s, "ac\0aa"s, kCompareLess},
        {"equal with NULs on both sides", {}, "ab\0cd\0e"s, "ab\0cd\0e"s, kCompareEqual},
        {"one side has a further piece", {}, "ab\0cd"s, "ab"s, kCompareGreater},
        {"one side has a further, empty piece", {}, "ab"s, "ab\0"s, kCompareLess},
        {"two NULs against one", {}, "ab\0\0"s, "ab\0"s, kCompareGreater},
        // A short text holds 255 bytes: a run of 255 is compared, a longer
        // run on either side is refused.
        {"255 bytes against 255", {}, std::string(255, 'a'), std::string(255, 'a'), kCompareEqual},
        {"255 bytes against 256", {}, std::string(255, 'a'), std::string(256, 'a'), kCompareFailed},
        {"256 bytes against 256", {}, std::string(256, 'a'), std::string(256, 'a'), kCompareFailed},
        {"a run longer than a short text", {}, std::string(256, 'a'), "a", kCompareFailed},
    };
    for (Row row : cases) {
      row.name = std::string(locale) + ", " + row.name;
      row.env = {{"LC_ALL", locale}};
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(TheLocaleInForce, PosixCollation, testing::ValuesIn(LocaleInForceRows()),
                         RowName);
INSTANTIATE_TEST_SUITE_P(RunsWithNulBytes, PosixCollation, testing::ValuesIn(NulByteRows()),
                         RowName);

TEST(PosixOutput, APartialWriteGoesOnBehindWhatWasTaken) {
  // A non-blocking pipe takes no more of one write than it has room for (64
  // KiB here) and then refuses more until it is read. The backend must wait
  // for room and go on from the first byte not yet taken; the pattern does
  // not repeat at the pipe's size, so bytes written twice show.
  constexpr std::size_t kSize = std::size_t{200} * 1024;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  SpawnSetup spawn;
  spawn.argv = g_probe;
  spawn.argv.push_back("write");
  spawn.argv.push_back(std::to_string(kSize));
  spawn.standard[1] = fds[1];
  const pid_t pid = Spawn(spawn);
  close(fds[1]);
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "read: " << errno;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(ExitStatus(pid), 0) << "WriteOutput did not report every byte taken";
  ASSERT_EQ(got.size(), kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << "first wrong byte at " << i;
  }
}

// What a whole run shows when its first read fails with platform error
// `error`: its output and, after a space, its exit status.
std::string RunAfterReadError(std::uint32_t error) {
  FakePlatform platform;
  platform.ReadError(error);
  const int status = RunLookup(platform);
  return platform.output() + " " + std::to_string(status);
}

// The run that a read failure with `line2` as the report's kind and message
// gives, or with an empty `line2` the run at the end of input.
std::string Expected(const std::string& line2) {
  if (line2.empty()) return transcript::kPrompt + " 0";
  return transcript::kPrompt + transcript::Report(0x0040153E, line2) + " 217";
}

// The descriptors a failed read may have been on, for the rows where that
// decides what EIO means.
class ReadErrors : public testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    OpenTerminal(&live_master_, &live_slave_);
    int master = -1;
    OpenTerminal(&master, &hung_up_slave_);
    close(master);
    int slave = -1;
    OpenTerminal(&lone_master_, &slave);
    close(slave);
  }
  void TearDown() override {
    if (file_ != nullptr) static_cast<void>(std::fclose(file_));
    for (const int fd : {live_master_, live_slave_, hung_up_slave_, lone_master_}) {
      if (fd >= 0) close(fd);
    }
  }

  static void OpenTerminal(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(*master, 0);
    ASSERT_EQ(grantpt(*master), 0);
    ASSERT_EQ(unlockpt(*master), 0);
    const char* name = ptsname(*master);
    ASSERT_NE(name, nullptr);
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(*slave, 0);
  }

  std::FILE* file_ = nullptr;  // a regular file
  int live_master_ = -1;
  int live_slave_ = -1;
  int hung_up_slave_ = -1;
  int lone_master_ = -1;
};

TEST_F(ReadErrors, EachErrnoGivesItsReport) {
  const int file = fileno(file_);
  struct ErrnoRow {
    const char* name;
    int error;
    int fd;
    std::string line2;  // the report's kind and message; empty: the input has ended
  };
  const ErrnoRow rows[] = {
      {"EBADF", EBADF, file, "EInOutError : Invalid file handle"},
      {"EACCES", EACCES, file, "EInOutError : Access denied"},
      {"EPERM", EPERM, file, "EInOutError : Access denied"},
      {"EISDIR", EISDIR, file, "EInOutError : Access denied"},
      {"ENOENT", ENOENT, file, "EInOutError : File not found"},
      {"EMFILE", EMFILE, file, "EInOutError : Too many open files"},
      {"ENFILE", ENFILE, file, "EInOutError : Too many open files"},
      {"ENOSPC", ENOSPC, file, "EInOutError : Disk Full"},
      {"EDQUOT", EDQUOT, file, "EInOutError : Disk Full"},
      {"EFBIG", EFBIG, file, "EInOutError : Disk Full"},
      {"EPIPE", EPIPE, file, ""},
      {"ENOMEM", ENOMEM, file, "Exception : Unknown Run-Time error : 008"},
      {"EINVAL", EINVAL, file, "Exception : Unknown Run-Time error : 087"},
      {"any other errno", ECONNRESET, file, "Exception : Unknown Run-Time error : 162"},
      // EIO means what the descriptor says: a device fault on a file; on a
      // terminal, the end of input where a poll shows it hung up (a slave
      // whose master has closed, a master whose slave has closed), else a
      // refusal (the process reads its controlling terminal from outside
      // its foreground). The black-box cases show the refusal and the
      // moment of a hang-up in which the slave still answers as live.
      {"EIO on a file", EIO, file, "Exception : Unknown Run-Time error : 161"},
      {"EIO on a live terminal, which shows no hang-up", EIO, live_slave_,
       "EInOutError : Access denied"},
      {"EIO on a terminal whose master has closed", EIO, hung_up_slave_, ""},
      {"EIO on a master whose slave has closed", EIO, lone_master_, ""},
  };
  for (const ErrnoRow& row : rows) {
    EXPECT_EQ(RunAfterReadError(PlatformError(row.error, row.fd)), Expected(row.line2)) << row.name;
  }
}

TEST(RealReadErrors, EachGivesItsReport) {
  // Standard inputs on which one read fails at once, read by the backend in
  // a probe process, whose exit status is the platform error it got.
  struct ReadRow {
    const char* name;
    int (*make)();  // the descriptor the probe reads, or -1
    std::string line2;
  };
  const ReadRow rows[] = {
      {"an epoll descriptor", [] { return epoll_create1(EPOLL_CLOEXEC); },
       "Exception : Unknown Run-Time error : 087"},
      {"a socket whose peer closed with bytes unread",
       [] {
         int fds[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
         if (write(fds[0], "Fennow\r\n", 8) != 8) return -1;
         close(fds[1]);  // with the bytes still in its queue
         return fds[0];
       },
       "Exception : Unknown Run-Time error : 162"},
  };
  for (const ReadRow& row : rows) {
    const int fd = row.make();
    ASSERT_GE(fd, 0) << row.name;
    SpawnSetup spawn;
    spawn.argv = g_probe;
    spawn.argv.push_back("read");
    spawn.standard[0] = fd;
    const pid_t pid = Spawn(spawn);
    close(fd);
    const int error = ExitStatus(pid);
    ASSERT_GT(error, 0) << row.name << ": the read did not fail";
    EXPECT_EQ(RunAfterReadError(static_cast<std::uint32_t>(error)), Expected(row.line2))
        << row.name;
  }
}

}  // namespace
}  // namespace phonebook

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string target;
  if (!phonebook::CommandUnderTest(argc, argv, &target, &phonebook::g_probe)) return 2;
  return RUN_ALL_TESTS();
}

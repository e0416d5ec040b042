// The POSIX backend on the real C library and real descriptors: which
// collation locale is in force (from LC_ALL, then LC_COLLATE, then LANG), how
// runs with NUL bytes and runs at the length limit compare, and a write that
// the descriptor takes only in part. The collation is loaded once a process,
// so each call runs in a process of its own: the probe program given as the
// command.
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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/spawn.h"
#include "tests/support.h"

namespace phonebook {
namespace {

struct Row {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;  // on an environment without locale
  std::string a;
  std::string b;
  int want;  // kCompareLess, kCompareEqual, kCompareGreater or kCompareFailed
};

std::vector<std::string> g_probe;

// Waits for the child `pid` to end: its exit status, or -1.
int ExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Hex(const std::string& run) {
  std::string hex;
  char digits[3];
  for (char c : run) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    hex += digits;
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

void RunRows(const std::vector<Row>& rows) {
  const bool have_english = HaveLocale(kEnglish);
  int skipped = 0;
  for (const Row& row : rows) {
    if (UsesEnglish(row) && !have_english) {
      ++skipped;
      continue;
    }
    std::string where = row.name;
    for (const auto& [name, value] : row.env) where += std::string(" ") + name + "=" + value;
    EXPECT_EQ(CompareInChild(row), row.want) << where;
  }
  if (skipped > 0)
    std::printf("[ SKIPPED  ] %d rows: %s is not installed here\n", skipped, kEnglish);
}

const std::string kLower = "a";
const std::string kUpper = "B";

TEST(PosixCollation, TheLocaleInForce) {
  // Under the English collation "a" sorts before "B"; in byte order after.
  // The program reads LC_ALL, then LC_COLLATE, then LANG.
  RunRows({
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
  });
}

TEST(PosixCollation, RunsWithNulBytes) {
  // Each run is compared piece by piece between its NUL bytes.
  const auto run = [](const char* bytes, std::size_t size) { return std::string(bytes, size); };
  std::vector<Row> rows;
  for (const char* locale : {kEnglish, "C"}) {
    std::vector<Row> cases = {
        {"a later piece differs", {}, run("ab\0cd", 5), run("ab\0ce", 5), kCompareLess},
        {"a later piece differs, the other way",
         {},
         run("ab\0ce", 5),
         run("ab\0cd", 5),
         kCompareGreater},
        {"the first piece decides", {}, run("ab\0zz", 5), run("ac\0aa", 5), kCompareLess},
        {"equal with NULs on both sides",
         {},
         run("ab\0cd\0e", 7),
         run("ab\0cd\0e", 7),
         kCompareEqual},
        {"one side has a further piece", {}, run("ab\0cd", 5), run("ab", 2), kCompareGreater},
        {"one side has a further, empty piece", {}, run("ab", 2), run("ab\0", 3), kCompareLess},
        {"two NULs against one", {}, run("ab\0\0", 4), run("ab\0", 3), kCompareGreater},
        // A short text holds 255 bytes: a run of 255 is compared, a longer
        // run on either side is refused.
        {"255 bytes against 255", {}, std::string(255, 'a'), std::string(255, 'a'), kCompareEqual},
        {"255 bytes against 256", {}, std::string(255, 'a'), std::string(256, 'a'), kCompareFailed},
        {"256 bytes against 256", {}, std::string(256, 'a'), std::string(256, 'a'), kCompareFailed},
        {"a run longer than a short text", {}, std::string(256, 'a'), "a", kCompareFailed},
    };
    for (Row& row : cases) {
      row.env = {{"LC_ALL", locale}};
      rows.push_back(std::move(row));
    }
  }
  RunRows(rows);
}

TEST(PosixOutput, APartialWriteGoesOnBehindWhatWasTaken) {
  // A non-blocking pipe takes no more of one write than it has room for (64
  // KiB here) and then refuses more until it is read. The backend must wait
  // for room and go on from the first byte not yet taken; the pattern does
  // not repeat at the pipe's size, so bytes written twice show.
  constexpr std::size_t kSize = 200 * 1024;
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

}  // namespace
}  // namespace phonebook

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string target;
  if (!phonebook::CommandUnderTest(argc, argv, &target, &phonebook::g_probe)) return 2;
  return RUN_ALL_TESTS();
}

// The console channels on the fake platform: capture and discard over refill
// boundaries, read counts, delivery, write faults, the condition table and
// the failure report.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/console_channel.h"
#include "console/console_failure.h"
#include "console/short_text.h"
#include "tests/fake_platform.h"
#include "tests/transcript.h"

namespace phonebook {
namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Captures a reply and discards the rest of its line, as ReadReply does,
// then captures once more to show where the discard left the input.
struct ReadOutcome {
  std::string reply;
  std::string next_reply;
  int read_calls_for_first_line;
};

ReadOutcome ReadTwoReplies(FakePlatform& platform) {
  Console console(platform);
  ShortText reply;
  console.Capture(reply);
  console.DiscardLine();
  EXPECT_EQ(console.IoCondition(), 0);
  const int reads = platform.read_calls();
  ShortText next;
  console.Capture(next);
  return {std::string(reply.view()), std::string(next.view()), reads};
}

struct LineCase {
  const char* name;
  std::vector<std::string> reads;  // one entry per platform read
  std::string reply;
  std::string next_reply;
};

std::string Describe(const LineCase& c) {
  std::string text = c.name;
  text += ":";
  for (const std::string& r : c.reads) text += " [" + r + "]";
  return text;
}

TEST(CaptureAndDiscard, LinesAcrossRefills) {
  const std::string k255 = Repeat('a', 255);
  const std::string k300 = Repeat('b', 300);
  const LineCase cases[] = {
      {"CR LF", {"Fennow\r\nTazu\r\n"}, "Fennow", "Tazu"},
      {"LF alone", {"Fennow\nTazu"}, "Fennow", "Tazu"},
      {"CR alone", {"Fennow\rTazu"}, "Fennow", "Tazu"},
      {"LF then CR is two line ends", {"Fennow\n\rTazu"}, "Fennow", ""},
      {"line in pieces", {"Fe", "nn", "ow", "\r\nTazu"}, "Fennow", "Tazu"},
      {"CR and LF in different refills", {"Fennow\r", "\nTazu"}, "Fennow", "Tazu"},
      {"CR at a refill, then no LF", {"Fennow\r", "Tazu"}, "Fennow", "Tazu"},
      {"Ctrl-Z ends the reply and is never passed", {"Fen\x1anow\r\n"}, "Fen", ""},
      {"Ctrl-Z right after CR", {"Fennow\r\x1aTazu"}, "Fennow", ""},
      {"Ctrl-Z right after CR, next refill", {"Fennow\r", "\x1aTazu"}, "Fennow", ""},
      {"Ctrl-Z inside the discarded tail",
       {k300.substr(0, 256), "bb\x1a\r\nTazu"},
       k300.substr(0, 255),
       ""},
      {"255 characters and CR LF",
       {k255.substr(0, 200), k255.substr(200) + "\r\nTazu"},
       k255,
       "Tazu"},
      {"300 characters: the rest is discarded",
       {k300.substr(0, 256), k300.substr(256) + "\r\nTazu"},
       k300.substr(0, 255),
       "Tazu"},
      {"255 characters at the end of input", {k255}, k255, ""},
      {"last line without a line end", {"Tazu"}, "Tazu", ""},
      {"empty input", {}, "", ""},
      {"empty line", {"\r\nTazu"}, "", "Tazu"},
      {"control bytes, NUL and high bytes are kept",
       {std::string("a\tb\0c\x1b\x7f\x80\xff d", 11) + "\r\n"},
       std::string("a\tb\0c\x1b\x7f\x80\xff d", 11),
       ""},
      {"spaces are not trimmed", {"  Fennow  \n"}, "  Fennow  ", ""},
  };
  for (const LineCase& c : cases) {
    FakePlatform platform;
    for (const std::string& r : c.reads) platform.Input(r);
    const ReadOutcome got = ReadTwoReplies(platform);
    EXPECT_EQ(got.reply, c.reply) << Describe(c);
    EXPECT_EQ(got.next_reply, c.next_reply) << Describe(c);
  }
}

TEST(CaptureAndDiscard, LongLinesInSmallPieces) {
  for (const std::size_t piece : {1u, 3u, 7u, 255u, 256u}) {
    FakePlatform platform;
    platform.InputInPieces(Repeat('x', 300) + "\r\nTazu", piece);
    const ReadOutcome got = ReadTwoReplies(platform);
    EXPECT_EQ(got.reply, Repeat('x', 255)) << "pieces of " << piece;
    EXPECT_EQ(got.next_reply, "Tazu") << "pieces of " << piece;
  }
}

TEST(CaptureAndDiscard, EachStopAtEveryOffsetOfALineOverTwoRefills) {
  // A line of two full refills with one stop at `offset`, behind ordinary or
  // low bytes (TAB, NUL); after it "Tazu", more of the line, and then a line
  // end and a further line. A stop in the first 255 bytes ends the reply
  // there; a later one ends the discard. Where the discard stopped shows in
  // the next reply: the rest of the line after LF or CR, nothing before a
  // Ctrl-Z, which is never passed. A stop passed over would run on to the
  // later line end and give "Rest".
  constexpr std::size_t kLine = std::size_t{2} * 256;
  for (const char filler : {'b', '\t', '\0'}) {
    for (std::size_t offset = 0; offset + 5 <= kLine; ++offset) {
      for (const char stop : {'\n', '\r', '\x1a'}) {
        std::string line = Repeat(filler, offset) + stop + "Tazu";
        line += Repeat('c', kLine - line.size());
        FakePlatform platform;
        platform.Input(line.substr(0, 256)).Input(line.substr(256)).Input("\r\nRest\r\n");
        const ReadOutcome got = ReadTwoReplies(platform);
        const std::string where = "filler " + std::to_string(int{filler}) + ", offset " +
                                  std::to_string(offset) + ", stop " + std::to_string(int{stop});
        EXPECT_EQ(got.reply, Repeat(filler, offset < 255 ? offset : 255)) << where;
        const std::string next = stop == '\x1a' ? "" : line.substr(offset + 1);
        EXPECT_EQ(got.next_reply, next.substr(0, 255)) << where;
      }
    }
  }
}

TEST(CaptureAndDiscard, ReadRequestsForOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int requests;
  };
  const Case cases[] = {
      // The capture refills, finds nothing, refills once more; the discard
      // makes the third request.
      {"empty input", {}, 3},
      {"whole line in one read", {"Fennow\r\n"}, 1},
      {"LF only in the next read", {"Fennow\r", "\n"}, 2},
      {"CR at the end of input", {"Fennow\r"}, 2},
      {"no line end at the end of input", {"Fennow"}, 3},
      // A full reply ends the capture before it looks at the buffer again:
      // only the discard asks for more.
      {"255 characters at the end of input", {Repeat('a', 255)}, 2},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    for (const std::string& r : c.reads) platform.Input(r);
    EXPECT_EQ(ReadTwoReplies(platform).read_calls_for_first_line, c.requests) << c.name;
  }
}

TEST(CaptureAndDiscard, ReadFailureInsideALine) {
  // What was copied before the failed read stays in the reply. A broken pipe
  // is the end of input; any other failure, the end of a file (38) among
  // them, leaves its condition pending, and while it is, channel operations
  // do nothing.
  struct Case {
    const char* name;
    std::uint32_t error;
    std::uint16_t condition;
  };
  const Case cases[] = {{"broken pipe", 109, 0}, {"invalid handle", 6, 6}, {"end of file", 38, 38}};
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.Input("Fen").ReadError(c.error);
    Console console(platform);
    ShortText reply;
    console.Capture(reply);
    EXPECT_EQ(reply.view(), "Fen") << c.name;
    EXPECT_EQ(console.IoCondition(), c.condition) << c.name;
    if (c.condition == 0) continue;
    const int reads = platform.read_calls();
    console.DiscardLine();
    console.Write(console.output(), "x");
    console.EndLine(console.output());
    EXPECT_EQ(platform.read_calls(), reads) << c.name;
    EXPECT_TRUE(platform.writes().empty()) << c.name;
  }
}

TEST(CaptureAndDiscard, PendingConditionStopsTheCapture) {
  // A failed write leaves condition 101 pending; the capture then asks the
  // platform for nothing and leaves the condition as it was.
  FakePlatform platform;
  platform.FailWritesFrom(0).Input("Fennow\r\n");
  Console console(platform);
  console.Write(console.output(), "Enter");
  console.EndLine(console.output());
  ASSERT_EQ(console.IoCondition(), 101);
  ShortText reply;
  console.Capture(reply);
  EXPECT_EQ(platform.read_calls(), 0);
  EXPECT_EQ(reply.view(), "");
  EXPECT_EQ(console.IoCondition(), 101);
}

TEST(ConditionTable, PlatformErrorsToConditions) {
  struct Case {
    std::uint32_t error;
    std::uint16_t condition;
  };
  // The ranges and the named errors are of the whole value; only the last
  // row of the table takes the low 16 bits (0x10013, 0x80070070, 0x80070020).
  const Case cases[] = {
      {1, 1},          {2, 2},          {6, 6},        {18, 18},          {19, 150},
      {31, 162},       {32, 5},         {33, 33},      {87, 87},          {112, 101},
      {145, 5},        {183, 5},        {232, 232},    {1117, 1117},      {65537, 1},
      {0x80070005, 5}, {65536, 0xFFFF}, {0x10013, 19}, {0x80070070, 112}, {0x80070020, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConditionFromReadError(c.error), c.condition) << "error " << c.error;
  }
}

TEST(Delivery, LongLineGoesOutIn256BytePieces) {
  FakePlatform platform;
  Console console(platform);
  console.Write(console.output(), Repeat('a', 300));
  console.Write(console.output(), Repeat('b', 211));
  console.EndLine(console.output());
  ASSERT_EQ(platform.writes().size(), 3u);
  EXPECT_EQ(platform.writes()[0], Repeat('a', 256));
  EXPECT_EQ(platform.writes()[1], Repeat('a', 44) + Repeat('b', 211) + "\r");
  EXPECT_EQ(platform.writes()[2], "\n");
  EXPECT_EQ(console.IoCondition(), 0);
}

TEST(Delivery, EachLineIsDeliveredWhenComplete) {
  FakePlatform platform;
  Console console(platform);
  console.Write(console.output(), "one");
  EXPECT_TRUE(platform.writes().empty()) << "a line is not delivered before its end";
  console.EndLine(console.output());
  ASSERT_EQ(platform.writes().size(), 1u);
  EXPECT_EQ(platform.writes()[0], "one\r\n");
}

TEST(Delivery, FailedAndShortWrites) {
  struct Case {
    const char* name;
    std::uint32_t taken;
    std::uint32_t error;
    std::optional<std::uint32_t> console_code_page;
    std::uint16_t condition;
  };
  const Case cases[] = {
      {"failed call", 0, 112, std::nullopt, 101},
      {"failed call, any error", 0, 6, std::nullopt, 101},
      {"failed call on a UTF-8 console", 3, 5, 65001, 101},
      {"short count on a file or pipe", 3, 0, std::nullopt, 101},
      {"short count on a console, ANSI code page", 3, 0, 1252, 101},
      {"short count on a console, code page 1200", 3, 0, 1200, 0},
      {"short count on a console, code page 1201", 3, 0, 1201, 0},
      {"short count on a console, code page 12000", 3, 0, 12000, 0},
      {"short count on a console, code page 12001", 3, 0, 12001, 0},
      {"short count on a console, code page 65000", 3, 0, 65000, 0},
      {"short count on a console, code page 65001", 3, 0, 65001, 0},
      {"zero count on a UTF-8 console", 0, 0, 65001, 0},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.ScriptWrite(0, c.taken, c.error);
    if (c.console_code_page) platform.ConsoleCodePage(*c.console_code_page);
    Console console(platform);
    console.Write(console.output(), "got it!");
    console.EndLine(console.output());
    EXPECT_EQ(console.IoCondition(), c.condition) << c.name;
    // The undelivered bytes are dropped either way: the next line starts clean.
    console.TakeCondition();
    console.Write(console.output(), "next");
    console.EndLine(console.output());
    ASSERT_EQ(platform.writes().size(), 2u) << c.name;
    EXPECT_EQ(platform.writes()[1], "next\r\n") << c.name;
  }
}

TEST(Delivery, FailureInsideALongPieceStopsThePiece) {
  FakePlatform platform;
  platform.FailWritesFrom(0);
  Console console(platform);
  console.Write(console.output(), Repeat('a', 600));
  EXPECT_EQ(console.IoCondition(), 101);
  EXPECT_EQ(platform.writes().size(), 1u) << "nothing more is handed over after a failure";
}

using transcript::Report;

TEST(FailureReport, KindsAndMessages) {
  struct Case {
    std::uint16_t code;
    const char* line2;
  };
  const Case cases[] = {
      {2, "EInOutError : File not found"},
      {3, "EInOutError : Invalid filename"},
      {4, "EInOutError : Too many open files"},
      {5, "EInOutError : Access denied"},
      {6, "EInOutError : Invalid file handle"},
      {15, "EInOutError : Invalid drive specified"},
      {100, "EInOutError : Read past end of file"},
      {101, "EInOutError : Disk Full"},
      {102, "EInOutError : File not assigned"},
      {103, "EInOutError : File not open"},
      {104, "EInOutError : File not open for input"},
      {105, "EInOutError : File not open for output"},
      {106, "EInOutError : Invalid input"},
      {0, "Exception : Unknown Run-Time error : 000"},
      {1, "Exception : Unknown Run-Time error : 001"},
      {7, "Exception : Unknown Run-Time error : 007"},
      {87, "Exception : Unknown Run-Time error : 087"},
      {150, "Exception : Unknown Run-Time error : 150"},
      {232, "Exception : Unknown Run-Time error : 232"},
      {1117, "Exception : Unknown Run-Time error : 1117"},
      {65535, "Exception : Unknown Run-Time error : 65535"},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    Console console(platform);
    WriteFailureReport(console, ConsoleFailure(c.code, 0x0040153E));
    EXPECT_EQ(platform.output(), Report(0x0040153E, c.line2)) << "code " << c.code;
    EXPECT_EQ(platform.writes().size(), 4u) << "each report line is delivered when complete";
  }
}

TEST(FailureReport, LocationIsEightUpperCaseDigits) {
  FakePlatform platform;
  Console console(platform);
  WriteFailureReport(console, ConsoleFailure(101, 0xABC));
  EXPECT_EQ(platform.output(), Report(0xABC, "EInOutError : Disk Full"));
}

TEST(FailureReport, StopsAtTheFirstFailedDelivery) {
  for (std::size_t failing = 0; failing < 4; ++failing) {
    FakePlatform platform;
    platform.FailWritesFrom(failing);
    Console console(platform);
    WriteFailureReport(console, ConsoleFailure(101, 0x0040150A));
    EXPECT_EQ(platform.writes().size(), failing + 1) << "failing delivery " << failing;
    EXPECT_EQ(console.IoCondition(), 101);
  }
}

}  // namespace
}  // namespace phonebook

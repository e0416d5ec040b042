// Whole runs on the fake platform: transcripts, statuses, and which check
// reports a failure.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include "console/console_failure.h"
#include "lookup/exit_status.h"
#include "lookup/lookup_run.h"
#include "tests/fake_platform.h"
#include "tests/transcript.h"

namespace phonebook {
namespace {

using transcript::Answer;
using transcript::kPrompt;
using transcript::Report;

TEST(LookupRun, FoundAndNotFound) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"Fennow\r\n", kPrompt + Answer("Fennow", "555-2377")},
      {"Bexo\n", kPrompt + Answer("Bexo", "555-6783")},
      {"Tazu", kPrompt + Answer("Tazu", "555-1716")},
      {"Nobody\r\n", kPrompt},
      {"fennow\r\n", kPrompt},
      {"", kPrompt},
      {"\r\nFennow\r\n", kPrompt},  // only the first line is taken
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.Input(c.input);
    EXPECT_EQ(RunLookup(platform), kExitOk) << c.input;
    EXPECT_EQ(platform.output(), c.output) << c.input;
  }
}

TEST(LookupRun, NameLineRepeatsTheReplyAsCaptured) {
  // A collation that gives some characters no weight can find a reply that is
  // not byte for byte an entry; the name line repeats the reply, and the
  // first row that matches is the one answered.
  FakePlatform platform;
  platform.EqualComparisons().Input("fen\tnow\r\n");
  EXPECT_EQ(RunLookup(platform), kExitOk);
  EXPECT_EQ(platform.output(), kPrompt + Answer("fen\tnow", "555-6783"));
}

TEST(LookupRun, LongMatchedReplyIsDeliveredInPieces) {
  const std::string reply(255, 'n');
  FakePlatform platform;
  platform.EqualComparisons().Input(reply.substr(0, 200)).Input(reply.substr(200) + "\r\n");
  EXPECT_EQ(RunLookup(platform), kExitOk);
  EXPECT_EQ(platform.output(), kPrompt + Answer(reply, "555-6783"));
  const std::string name_line = "The name " + reply + " is in the book\r\n";
  ASSERT_EQ(platform.writes().size(), 5u);
  EXPECT_EQ(platform.writes()[2], name_line.substr(0, 256));
  EXPECT_EQ(platform.writes()[3], name_line.substr(256));
}

TEST(LookupRun, ReadFailuresAreReported) {
  // After a failed read the capture asks once more at the most, keeps what
  // that brings and reports the first failure: it never waits for the rest
  // of a line with a failure pending.
  struct Case {
    const char* name;
    std::vector<FakePlatform::Read> reads;
    std::string output;
    int requests;
  };
  const Case cases[] = {
      {"invalid handle at the capture",
       {{"", 6}},
       kPrompt + Report(kCheckCapture, "EInOutError : Invalid file handle"),
       2},
      {"failure in the middle of a line",
       {{"Fenn", 0}, {"", 5}},
       kPrompt + Report(kCheckCapture, "EInOutError : Access denied"),
       2},
      {"failure while discarding",
       {{"Fennow\r", 0}, {"", 2}},
       kPrompt + Report(kCheckDiscard, "EInOutError : File not found"),
       2},
      // A full reply ends the capture without a further read, so the read
      // after it is the discard's.
      {"failure right after a full reply",
       {{std::string(255, 'a'), 0}, {"", 31}},
       kPrompt + Report(kCheckDiscard, "Exception : Unknown Run-Time error : 162"),
       2},
      {"unknown code",
       {{"", 7}},
       kPrompt + Report(kCheckCapture, "Exception : Unknown Run-Time error : 007"),
       2},
      {"pipe error",
       {{"", 233}},
       kPrompt + Report(kCheckCapture, "Exception : Unknown Run-Time error : 233"),
       2},
      {"a failed read, then a line arriving slowly",
       {{"", 6}, {"Fen", 0}, {"now", 0}, {"\n", 0}},
       kPrompt + Report(kCheckCapture, "EInOutError : Invalid file handle"),
       2},
      {"the first of two failures is the cause",
       {{"", 6}, {"", 5}},
       kPrompt + Report(kCheckCapture, "EInOutError : Invalid file handle"),
       2},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    for (const FakePlatform::Read& r : c.reads) {
      if (r.error != 0) {
        platform.ReadError(r.error);
      } else {
        platform.Input(r.bytes);
      }
    }
    EXPECT_EQ(RunLookup(platform), kExitConsoleFailure) << c.name;
    EXPECT_EQ(platform.output(), c.output) << c.name;
    EXPECT_EQ(platform.read_calls(), c.requests) << c.name;
  }
}

TEST(LookupRun, BrokenPipeOnInputIsAnEmptyReply) {
  FakePlatform platform;
  platform.ReadError(109).ReadError(109).ReadError(109);
  EXPECT_EQ(RunLookup(platform), kExitOk);
  EXPECT_EQ(platform.output(), kPrompt);
}

TEST(LookupRun, EachOutputCheckReportsItsOwnLocation) {
  // A found run makes four deliveries; the one that fails names its check,
  // and what was delivered before it stays delivered.
  const std::string lines[] = {kPrompt, "got it!\r\n", "The name Fennow is in the book\r\n",
                               "The number is 555-2377\r\n"};
  const CheckSite sites[] = {kCheckPromptEnd, kCheckGotItEnd, kCheckNameEnd, kCheckNumberEnd};
  for (std::size_t failing = 0; failing < 4; ++failing) {
    FakePlatform platform;
    platform.Input("Fennow\r\n").ScriptWrite(failing, 0, 112);
    EXPECT_EQ(RunLookup(platform), kExitConsoleFailure) << failing;
    std::string before;
    for (std::size_t i = 0; i < failing; ++i) before += lines[i];
    EXPECT_EQ(platform.output(), before + Report(sites[failing], "EInOutError : Disk Full"))
        << failing;
  }
}

TEST(LookupRun, FailureInsideALineNamesThePieceCheck) {
  // A long reply makes the name line fill the buffer inside one of its
  // pieces; the delivery that fails there is reported at that piece's check.
  struct Case {
    std::size_t reply_length;
    std::uint32_t location;  // as the report prints it
  };
  const Case cases[] = {
      {255, 0x004015EE},  // the buffer fills inside the reply
      {240, 0x00401608},  // inside " is in the book"
      {232, 0x00401608},  // at the last byte of " is in the book"
      {200, 0x00401617},  // at the line end
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.EqualComparisons()
        .Input(std::string(c.reply_length, 'n') + "\n")
        .ScriptWrite(2, 0, 112);
    EXPECT_EQ(RunLookup(platform), kExitConsoleFailure) << c.reply_length;
    EXPECT_EQ(platform.output(),
              kPrompt + "got it!\r\n" + Report(c.location, "EInOutError : Disk Full"))
        << c.reply_length;
  }
}

TEST(LookupRun, CheckLocationsAreFixed) {
  // The report prints these numbers, so they are part of what the program
  // shows: each stays as it is. (That no two are the same is checked in
  // lookup_run.cpp, when the program is built.)
  const std::pair<CheckSite, std::uint32_t> sites[] = {
      {kCheckPromptText, 0x0040150A},   {kCheckPromptEnd, 0x00401519},
      {kCheckCapture, 0x0040153E},      {kCheckDiscard, 0x0040154D},
      {kCheckGotItText, 0x004015A3},    {kCheckGotItEnd, 0x004015B2},
      {kCheckNamePrefix, 0x004015D4},   {kCheckNameReply, 0x004015EE},
      {kCheckNameSuffix, 0x00401608},   {kCheckNameEnd, 0x00401617},
      {kCheckNumberPrefix, 0x00401639}, {kCheckNumberValue, 0x0040165B},
      {kCheckNumberEnd, 0x0040166A},
  };
  for (const auto& [site, location] : sites) {
    EXPECT_EQ(site, location) << std::hex << "location 0x" << location;
  }
}

TEST(LookupRun, OutputThatRefusesEverything) {
  FakePlatform platform;
  platform.Input("Fennow\r\n").FailWritesFrom(0);
  EXPECT_EQ(RunLookup(platform), kExitConsoleFailure);
  EXPECT_EQ(platform.output(), "");
  // The prompt, then the report's first line; nothing is tried after that.
  EXPECT_EQ(platform.writes().size(), 2u);
  EXPECT_EQ(platform.read_calls(), 0) << "the run stops before it reads";
}

}  // namespace
}  // namespace phonebook

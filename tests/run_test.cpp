// Whole runs on the fake platform: transcripts, statuses, and which check
// reports a failure.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lookup/exit_status.h"
#include "lookup/lookup_run.h"
#include "tests/fake_platform.h"

namespace phonebook {
namespace {

const std::string kPrompt = "Enter the name to search for\r\n";

std::string Found(const std::string& reply, const std::string& number) {
  return "got it!\r\nThe name " + reply + " is in the book\r\nThe number is " + number + "\r\n";
}

std::string Report(CheckSite site, const std::string& line2) {
  char location[9];
  std::snprintf(location, sizeof location, "%08X", static_cast<unsigned>(site));
  return std::string("An unhandled exception occurred at $") + location + " :\r\n" + line2 +
         "\r\n  $" + location + "\r\n\r\n";
}

TEST(LookupRun, FoundAndNotFound) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"Fennow\r\n", kPrompt + Found("Fennow", "555-2377")},
      {"Bexo\n", kPrompt + Found("Bexo", "555-6783")},
      {"Tazu", kPrompt + Found("Tazu", "555-1716")},
      {"Nobody\r\n", kPrompt},
      {"fennow\r\n", kPrompt},
      {"", kPrompt},
      {"\r\nFennow\r\n", kPrompt},  // only the first line is read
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
  EXPECT_EQ(platform.output(), kPrompt + Found("fen\tnow", "555-6783"));
}

TEST(LookupRun, LongMatchedReplyIsDeliveredInPieces) {
  const std::string reply(255, 'n');
  FakePlatform platform;
  platform.EqualComparisons().Input(reply.substr(0, 200)).Input(reply.substr(200) + "\r\n");
  EXPECT_EQ(RunLookup(platform), kExitOk);
  EXPECT_EQ(platform.output(), kPrompt + Found(reply, "555-6783"));
  const std::string name_line = "The name " + reply + " is in the book\r\n";
  ASSERT_EQ(platform.writes().size(), 5u);
  EXPECT_EQ(platform.writes()[2], name_line.substr(0, 256));
  EXPECT_EQ(platform.writes()[3], name_line.substr(256));
}

TEST(LookupRun, ReadFailuresAreReported) {
  struct Case {
    const char* name;
    std::vector<FakePlatform::Read> reads;
    std::string output;
  };
  const Case cases[] = {
      {"invalid handle at the capture",
       {{"", 6}},
       kPrompt + Report(kCheckCapture, "EInOutError : Invalid file handle")},
      {"failure in the middle of a line",
       {{"Fenn", 0}, {"", 5}},
       kPrompt + Report(kCheckCapture, "EInOutError : Access denied")},
      {"failure while discarding",
       {{"Fennow\r", 0}, {"", 2}},
       kPrompt + Report(kCheckDiscard, "EInOutError : File not found")},
      {"unknown code",
       {{"", 7}},
       kPrompt + Report(kCheckCapture, "Exception : Unknown Run-Time error : 007")},
      {"pipe error",
       {{"", 233}},
       kPrompt + Report(kCheckCapture, "Exception : Unknown Run-Time error : 233")},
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
  FakePlatform platform;
  platform.EqualComparisons().Input(std::string(255, 'n') + "\n").ScriptWrite(2, 0, 112);
  EXPECT_EQ(RunLookup(platform), kExitConsoleFailure);
  EXPECT_EQ(platform.output(),
            kPrompt + "got it!\r\n" + Report(kCheckNameReply, "EInOutError : Disk Full"));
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

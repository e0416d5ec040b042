#include "console/console_channel.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "console/console_failure.h"
#include "console/short_text.h"
#include "platform/platform.h"

namespace phonebook {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kCtrlZ = '\x1a';

// The first LF, CR or Ctrl-Z in [begin, end), or end: each stop is looked
// for only before the nearest one found so far.
const char* FindLineStop(const char* begin, const char* end) {
  const char* stop = end;
  for (const char c : {kLineFeed, kCarriageReturn, kCtrlZ}) {
    const void* found = std::memchr(begin, c, static_cast<std::size_t>(stop - begin));
    if (found != nullptr) stop = static_cast<const char*>(found);
  }
  return stop;
}

// Output code pages for which a console may report fewer bytes written than
// it was given although it took them all (it counts characters, not bytes).
bool IsUnicodeCodePage(std::uint32_t code_page) {
  switch (code_page) {
    case 1200:
    case 1201:
    case 12000:
    case 12001:
    case 65000:
    case 65001:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint16_t Console::TakeCondition() {
  const std::uint16_t code = io_condition_;
  io_condition_ = 0;
  return code;
}

// A refill asks the platform every time, even after the end of input or a
// failure: end of input is not remembered.
void Console::Refill() {
  input_.position = 0;
  input_.end = 0;
  const Transfer result = platform_.ReadInput(input_.buffer, kChannelBufferSize);
  if (result.error == 0) {
    input_.end = result.bytes < kChannelBufferSize ? result.bytes : kChannelBufferSize;
  } else if (result.error != kErrorBrokenPipe && io_condition_ == 0) {
    // The first failure is the cause; a later one does not replace it.
    io_condition_ = ConditionFromReadError(result.error);
  }
}

void Console::Capture(ShortText& reply) {
  reply.clear();
  if (io_condition_ != 0) return;
  // The first refill happens before the copy, and the copy refills again when
  // it finds the buffer still empty, so a capture at the end of input costs
  // two read requests. After a failed read the copy makes that one further
  // request at the most and settles on what it brings.
  if (Exhausted()) Refill();
  bool last_request_made = false;
  for (;;) {
    if (reply.full()) return;
    if (Exhausted()) {
      if (last_request_made) return;
      last_request_made = io_condition_ != 0;
      Refill();
      if (Exhausted()) return;
    }
    const char* next = input_.buffer + input_.position;
    const char* limit = input_.buffer + input_.end;
    const std::size_t room = ShortText::kCapacity - reply.size();
    if (static_cast<std::size_t>(limit - next) > room) limit = next + room;
    const char* stop = FindLineStop(next, limit);
    reply.append(std::string_view(next, static_cast<std::size_t>(stop - next)));
    input_.position += static_cast<std::uint32_t>(stop - next);
    if (stop < limit) return;  // stopped at a line end or Ctrl-Z
  }
}

// Ordinary bytes are taken in one sweep up to the next LF, CR or Ctrl-Z, so
// only those three decide; a refill in between joins the sweep. The line
// ends after LF, after CR, or after CR LF (the LF also from the next
// refill), and a Ctrl-Z is never taken.
void Console::DiscardLine() {
  if (io_condition_ != 0) return;
  for (;;) {
    if (Exhausted()) {
      Refill();
      if (Exhausted()) return;
    }
    const char* next = input_.buffer + input_.position;
    const char* stop = FindLineStop(next, input_.buffer + input_.end);
    input_.position += static_cast<std::uint32_t>(stop - next);
    if (Exhausted()) continue;
    const char taken = input_.buffer[input_.position];
    if (taken == kCtrlZ) return;
    ++input_.position;
    if (taken == kLineFeed) return;
    if (Exhausted()) {
      Refill();
      if (Exhausted()) return;
    }
    if (input_.buffer[input_.position] == kLineFeed) ++input_.position;
    return;
  }
}

void Console::Write(OutputChannel& channel, std::string_view text) {
  while (!text.empty() && io_condition_ == 0) {
    const std::size_t room = kChannelBufferSize - channel.fill;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(channel.buffer + channel.fill, text.data(), n);
    channel.fill += static_cast<std::uint32_t>(n);
    text.remove_prefix(n);
    if (channel.fill == kChannelBufferSize) Deliver(channel);
  }
}

void Console::EndLine(OutputChannel& channel) {
  Write(channel, "\r\n");
  Deliver(channel);
}

void Console::Deliver(OutputChannel& channel) {
  if (io_condition_ != 0 || channel.fill == 0) return;
  const std::uint32_t size = channel.fill;
  channel.fill = 0;
  const Transfer result = platform_.WriteOutput(channel.buffer, size);
  if (result.error != 0) {
    io_condition_ = kConditionDiskFull;
  } else if (result.bytes < size) {
    std::uint32_t code_page = 0;
    if (!platform_.OutputConsoleCodePage(&code_page) || !IsUnicodeCodePage(code_page)) {
      io_condition_ = kConditionDiskFull;
    }
  }
}

ConsoleStatus CheckConsole(Console& console, CheckSite site) {
  if (console.IoCondition() == 0) return ConsoleStatus::Ok();
  return ConsoleFailure(console.TakeCondition(), site);
}

ConsoleStatus WriteLine(Console& console, std::initializer_list<LinePiece> pieces,
                        CheckSite end_check_at) {
  for (const LinePiece& piece : pieces) {
    console.Write(console.output(), piece.text);
    if (ConsoleStatus status = CheckConsole(console, piece.check_at); !status.ok()) return status;
  }
  console.EndLine(console.output());
  return CheckConsole(console, end_check_at);
}

ConsoleStatus ReadReply(Console& console, ShortText& reply, CheckSite capture_check_at,
                        CheckSite discard_check_at) {
  console.Capture(reply);
  if (ConsoleStatus status = CheckConsole(console, capture_check_at); !status.ok()) return status;
  console.DiscardLine();
  return CheckConsole(console, discard_check_at);
}

// Each line is delivered once it is complete. A failed delivery ends the
// report there, with its condition left pending and not reported again;
// after the last line there is nothing left to stop.
void WriteFailureReport(Console& console, const ConsoleFailure& failure) {
  const ShortText digits = failure.location_digits();
  const ShortText message = failure.message();
  OutputChannel& report = console.report();

  console.Write(report, "An unhandled exception occurred at $");
  console.Write(report, digits.view());
  console.Write(report, " :");
  console.EndLine(report);
  if (console.IoCondition() != 0) return;

  console.Write(report, failure.kind());
  console.Write(report, " : ");
  console.Write(report, message.view());
  console.EndLine(report);
  if (console.IoCondition() != 0) return;

  console.Write(report, "  $");
  console.Write(report, digits.view());
  console.EndLine(report);
  if (console.IoCondition() != 0) return;

  console.EndLine(report);
}

void FinishConsole(Console& console) {
  console.Deliver(console.output());
  console.Deliver(console.report());
}

}  // namespace phonebook

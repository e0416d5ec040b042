#include "console/console_channel.h"

#include <cstring>

namespace phonebook {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kCtrlZ = '\x1a';

bool EndsCapture(char c) { return c == kLineFeed || c == kCarriageReturn || c == kCtrlZ; }

// The first LF, CR or Ctrl-Z in [begin, end), or end. A long line is mostly
// ordinary bytes, so where the processor has vector instructions (SSE2,
// NEON) they are passed over 64 at a time; elsewhere the compiler would turn
// the vectors back into a longer, slower scalar loop than the plain one. All three stops are below
// 27, so a stretch whose least byte is not needs no closer look; one that has such a byte is tested
// for the three stops at once, and the stretch that holds one is then searched byte by byte.
const char* FindLineStop(const char* begin, const char* end) {
  const char* next = begin;
#if defined(__GNUC__) && (defined(__SSE2__) || defined(__ARM_NEON))
  // Vectors stay inside this function: passed or returned by value, they
  // would change the calling convention of some targets.
  using Block = unsigned char __attribute__((vector_size(16)));
  constexpr std::size_t kStride = 4 * sizeof(Block);
  constexpr unsigned char kAboveStops = kCtrlZ + 1;
  static_assert(kLineFeed < kAboveStops && kCarriageReturn < kAboveStops, "stops below 27");
  while (static_cast<std::size_t>(end - next) >= kStride) {
    Block b0;
    Block b1;
    Block b2;
    Block b3;
    std::memcpy(&b0, next, sizeof b0);
    std::memcpy(&b1, next + 16, sizeof b1);
    std::memcpy(&b2, next + 32, sizeof b2);
    std::memcpy(&b3, next + 48, sizeof b3);
    const Block low01 = b0 < b1 ? b0 : b1;
    const Block low23 = b2 < b3 ? b2 : b3;
    const Block low = low01 < low23 ? low01 : low23;
    Block mask = low < kAboveStops;
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    if ((halves[0] | halves[1]) != 0) {
      // Low bytes that are no stops (TAB, NUL, ...) keep the fast pass.
      mask = (b0 == kLineFeed) | (b0 == kCarriageReturn) | (b0 == kCtrlZ) | (b1 == kLineFeed) |
             (b1 == kCarriageReturn) | (b1 == kCtrlZ) | (b2 == kLineFeed) |
             (b2 == kCarriageReturn) | (b2 == kCtrlZ) | (b3 == kLineFeed) |
             (b3 == kCarriageReturn) | (b3 == kCtrlZ);
      std::memcpy(halves, &mask, sizeof halves);
      if ((halves[0] | halves[1]) != 0) break;
    }
    next += kStride;
  }
#endif
  while (next < end && !EndsCapture(*next)) ++next;
  return next;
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
  std::uint16_t code = io_condition_;
  io_condition_ = 0;
  return code;
}

// A refill asks the platform every time, even after the end of input or a
// failure: end of input is not remembered.
void Console::Refill() {
  input_.position = 0;
  input_.end = 0;
  Transfer result = platform_.ReadInput(input_.buffer, kChannelBufferSize);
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
    std::size_t room = ShortText::kCapacity - reply.size();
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
    std::size_t room = kChannelBufferSize - channel.fill;
    std::size_t n = text.size() < room ? text.size() : room;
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
  std::uint32_t size = channel.fill;
  channel.fill = 0;
  Transfer result = platform_.WriteOutput(channel.buffer, size);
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

// Every line ends with a check of its delivery: a failed one ends the report
// there, with its condition left pending and not reported again.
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

// The console line channels: the program's only link with the outside world.
//
// A Console holds one input channel on standard input and two output channels
// on standard output (the output channel for the run, the report channel for
// the failure report), each with a 256-byte buffer, and the pending condition
// code IoCondition. A channel operation that fails sets IoCondition; while it
// is set, further operations do nothing. CheckConsole, which follows every
// operation of the run, turns a pending condition into a failed
// ConsoleStatus, and the
// console writes the failure report on its report channel.
//
// Lines are written with CR LF ends and delivered as soon as they are
// complete (and in 256-byte pieces when a line is longer than the buffer).
// A reply is captured as at most 255 bytes up to LF, CR or Ctrl-Z; the rest of
// the line is then discarded up to and including its end (LF, CR, or CR LF),
// or up to a Ctrl-Z, which is never taken.

#ifndef PHONEBOOK_CONSOLE_CONSOLE_CHANNEL_H_
#define PHONEBOOK_CONSOLE_CONSOLE_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "console/console_failure.h"
#include "console/short_text.h"
#include "platform/platform.h"

namespace phonebook {

inline constexpr std::uint32_t kChannelBufferSize = 256;

struct InputChannel {
  char buffer[kChannelBufferSize];
  std::uint32_t position = 0;  // next byte to take
  std::uint32_t end = 0;       // bytes the last refill delivered
};

struct OutputChannel {
  char buffer[kChannelBufferSize];
  std::uint32_t fill = 0;
};

class Console {
 public:
  // Opens the channels on the platform's standard handles, unchecked. Their
  // buffers are read only where a read or a write has filled them.
  // cppcheck-suppress uninitMemberVar
  explicit Console(Platform& platform) : platform_(platform) {}
  ~Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The pending condition code, 0 while all is well.
  std::uint16_t IoCondition() const { return io_condition_; }

  std::uint16_t TakeCondition();

  OutputChannel& output() { return output_; }
  OutputChannel& report() { return report_; }

  // Capture: fills `reply` with the bytes of the line up to (not including)
  // the next LF, CR or Ctrl-Z, at most 255 of them, joining refills. At the
  // end of input it stops with what it has, once the reply holds a byte;
  // while the reply is empty, it asks once more first. Once a read has failed,
  // at most one more read is requested and its bytes kept, then it stops;
  // the pending condition stays that of the first failure.
  void Capture(ShortText& reply);

  // Consumes the rest of the current line and its end (LF, CR, or CR LF even
  // across refills). A Ctrl-Z is never consumed.
  void DiscardLine();

  // Appends `text` to `channel` as it is, delivering each time the buffer
  // fills.
  void Write(OutputChannel& channel, std::string_view text);

  void EndLine(OutputChannel& channel);

  // Hands the buffered bytes of `channel` to the platform in one write, and
  // empties the buffer whatever the write's outcome. A failed or short write
  // sets condition 101, except a short count on a Unicode console. While a
  // condition is pending it does nothing, and the bytes stay buffered.
  void Deliver(OutputChannel& channel);

 private:
  bool Exhausted() const { return input_.position >= input_.end; }
  void Refill();

  Platform& platform_;
  InputChannel input_;
  OutputChannel output_;
  OutputChannel report_;
  std::uint16_t io_condition_ = 0;
};

// A failure at `site` when a condition is pending, clearing it; otherwise ok.
ConsoleStatus CheckConsole(Console& console, CheckSite site);

// One piece of an output line and the check that follows writing it.
struct LinePiece {
  std::string_view text;
  CheckSite check_at;
};

// Writes `pieces` on the output channel in order, each followed by its check,
// then ends the line (CR LF, delivered) and checks at `end_check_at`. Returns
// the first failed check's status; nothing after it is written.
ConsoleStatus WriteLine(Console& console, std::initializer_list<LinePiece> pieces,
                        CheckSite end_check_at);

// Captures one reply line into `reply` and checks at `capture_check_at`, then
// discards the rest of the line and checks at `discard_check_at`. Returns the
// first failed check's status; a failed capture is not followed by a discard.
ConsoleStatus ReadReply(Console& console, ShortText& reply, CheckSite capture_check_at,
                        CheckSite discard_check_at);

// Writes the four report lines for `failure` on the report channel, each
// delivered when complete; stops at the first delivery that fails and
// leaves that condition pending.
void WriteFailureReport(Console& console, const ConsoleFailure& failure);

// Delivers both output channels once more, as a run does when it ends.
void FinishConsole(Console& console);

}  // namespace phonebook

#endif  // PHONEBOOK_CONSOLE_CONSOLE_CHANNEL_H_

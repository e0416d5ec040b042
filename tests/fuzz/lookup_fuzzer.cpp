// Fuzzes the whole run on a scripted platform. The input chooses the bytes of
// standard input, how they are split into reads, which reads fail, how the
// writes go, and how the collation answers. The outcome is checked against a
// model of the capture, discard, match, delivery and report rules written
// out plainly here, byte by byte, and against invariants of the platform
// contract.
//
// Input layout:
//   byte 0      collation (bits 0-1: 0/3 byte order, 1 all equal, 2 failing)
//               and console (bits 2-3: none, code page 65001, 1252, 1200)
//   byte 1      modulo 8, K, the number of scripted writes; then K pairs
//               (kind, amount), kind taken modulo 4: 1 fails, 2 takes
//               `amount` bytes where it is given more, and 0, 3 and a 2
//               given no more than `amount` take all; later writes take all
//   the rest    reads: a control byte, then its data. Below 0x80: that many
//               bytes; 0x80 to 0xEF: 128 + 2 * (c - 0x80) bytes, at most 256;
//               from 0xF0: a failed read with the error kErrors[c - 0xF0].
//               After the script every read is the end of input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/console_failure.h"
#include "lookup/exit_status.h"
#include "lookup/lookup_run.h"
#include "platform/platform.h"

namespace phonebook {
namespace {

// Named where the platform layer names them; the others are errors that
// the condition table passes through or folds (19 to 31, a zero low half).
constexpr std::uint32_t kErrors[16] = {kErrorBrokenPipe,
                                       kErrorInvalidHandle,
                                       kErrorAccessDenied,
                                       kErrorFileNotFound,
                                       kErrorInvalidFunction,
                                       19,
                                       kErrorGenFailure,
                                       kErrorSharingViolation,
                                       kErrorDiskFull,
                                       232,
                                       kErrorDirNotEmpty,
                                       65536,
                                       65537,
                                       kErrorAlreadyExists,
                                       7,
                                       kErrorInvalidParameter};

[[noreturn]] void Mismatch(const char* what) {
  static_cast<void>(std::fprintf(stderr, "mismatch: %s\n", what));
  std::abort();
}

struct ReadStep {
  std::string bytes;
  std::uint32_t error = 0;
};

struct WriteStep {
  int kind = 0;  // 0 success, 1 failure, 2 short count
  std::uint32_t amount = 0;
};

struct Script {
  int collation = 0;
  int console = 0;
  std::vector<WriteStep> writes;
  std::vector<ReadStep> reads;
};

Script Decode(const std::uint8_t* data, std::size_t size) {
  Script script;
  std::size_t at = 0;
  auto next = [&]() -> int { return at < size ? data[at++] : 0; };
  const int mode = next();
  script.collation = mode & 3;
  script.console = (mode >> 2) & 3;
  const int writes = next() % 8;
  for (int i = 0; i < writes; ++i) {
    WriteStep step;
    const int kind = next() % 4;
    step.kind = kind == 1 || kind == 2 ? kind : 0;
    step.amount = static_cast<std::uint32_t>(next());
    script.writes.push_back(step);
  }
  while (at < size) {
    const int control = data[at++];
    ReadStep step;
    if (control >= 0xF0) {
      step.error = kErrors[control - 0xF0];
    } else {
      std::size_t length = control < 0x80 ? static_cast<std::size_t>(control)
                                          : 128 + 2 * static_cast<std::size_t>(control - 0x80);
      if (length > 256) length = 256;
      if (length > size - at) length = size - at;
      step.bytes.assign(reinterpret_cast<const char*>(data + at), length);
      at += length;
    }
    script.reads.push_back(step);
  }
  return script;
}

std::uint32_t CodePage(int console) {
  static constexpr std::uint32_t kPages[4] = {0, 65001, 1252, 1200};
  return kPages[console];
}

bool UnicodeConsole(int console) { return console == 1 || console == 3; }

constexpr const char* kReportStart = "An unhandled exception occurred at $";

// --- The platform the core runs on, with its contract checks. ---

class FuzzPlatform final : public Platform {
 public:
  explicit FuzzPlatform(const Script& script) : script_(script) {}

  Transfer ReadInput(void* buffer, std::uint32_t size) override {
    if (size > 256) Mismatch("read of more than 256 bytes");
    ++reads_;
    if (next_read_ >= script_.reads.size()) return {0, 0};
    const ReadStep& step = script_.reads[next_read_++];
    if (step.error != 0) return {0, step.error};
    std::memcpy(buffer, step.bytes.data(), step.bytes.size());
    return {static_cast<std::uint32_t>(step.bytes.size()), 0};
  }

  Transfer WriteOutput(const void* data, std::uint32_t size) override {
    if (size == 0 || size > 256) Mismatch("write of 0 or more than 256 bytes");
    // After a failed delivery the run goes no further: only the failure
    // report may still be tried, and nothing at all after a failed report
    // delivery.
    if (std::string(static_cast<const char*>(data), size).rfind(kReportStart, 0) == 0) {
      in_report_ = true;
    }
    if (failed_deliveries_ > 1 || (failed_deliveries_ == 1 && !in_report_)) {
      Mismatch("a delivery after a failed one");
    }
    const std::size_t call = write_calls_++;
    const WriteStep step = call < script_.writes.size() ? script_.writes[call] : WriteStep{};
    Transfer result{size, 0};
    if (step.kind == 1) {
      result = {0, kErrorDiskFull};
      ++failed_deliveries_;
    } else if (step.kind == 2 && step.amount < size) {
      result = {step.amount, 0};
      if (!UnicodeConsole(script_.console)) ++failed_deliveries_;
    }
    accepted_.append(static_cast<const char*>(data), result.bytes);
    return result;
  }

  bool OutputConsoleCodePage(std::uint32_t* code_page) override {
    if (script_.console == 0) return false;
    *code_page = CodePage(script_.console);
    return true;
  }

  int CompareText(const char* a, std::size_t a_length, const char* b,
                  std::size_t b_length) override {
    if (a_length > 255 || b_length > 255) Mismatch("a compared text longer than 255");
    if (script_.collation == 1) return kCompareEqual;
    if (script_.collation == 2) return kCompareFailed;
    const int order = std::string(a, a_length).compare(std::string(b, b_length));
    return order < 0 ? kCompareLess : order > 0 ? kCompareGreater : kCompareEqual;
  }

  [[noreturn]] void EndProcess(int) override { Mismatch("the core ended the process itself"); }

  const std::string& accepted() const { return accepted_; }
  int reads() const { return reads_; }

 private:
  const Script& script_;
  std::size_t next_read_ = 0;
  std::size_t write_calls_ = 0;
  int reads_ = 0;
  int failed_deliveries_ = 0;
  bool in_report_ = false;
  std::string accepted_;
};

// --- The model: the rules, one byte and one step at a time. ---

struct ModelFailure {
  std::uint16_t code;
  CheckSite site;
};

class Model {
 public:
  explicit Model(const Script& script) : script_(script) {}

  void Run() {
    if (Line({{"Enter the name to search for", kCheckPromptText}}, kCheckPromptEnd)) return;
    std::string reply = Capture();
    if (Check(kCheckCapture)) return;
    Discard();
    if (Check(kCheckDiscard)) return;
    const char* names[6] = {"Bexo", "Corvadel", "Drelk", "Fennow", "Gluin", "Tazu"};
    const char* numbers[6] = {"555-6783", "555-0199", "555-9974",
                              "555-2377", "555-7772", "555-1716"};
    int row = -1;
    for (int i = 0; i < 6 && row < 0; ++i) {
      if (script_.collation == 1 || (script_.collation != 2 && reply == names[i])) row = i;
    }
    if (row < 0) return;
    if (Line({{"got it!", kCheckGotItText}}, kCheckGotItEnd)) return;
    if (Line({{"The name ", kCheckNamePrefix},
              {reply, kCheckNameReply},
              {" is in the book", kCheckNameSuffix}},
             kCheckNameEnd)) {
      return;
    }
    Line({{"The number is ", kCheckNumberPrefix}, {numbers[row], kCheckNumberValue}},
         kCheckNumberEnd);
  }

  int status() const { return failure_ ? kExitConsoleFailure : kExitOk; }
  const std::string& accepted() const { return accepted_; }
  int reads() const { return reads_; }

 private:
  struct Piece {
    std::string text;
    CheckSite site;
  };

  // The input side: a buffer of what the last read delivered.
  void Refill() {
    ++reads_;
    buffer_.clear();
    position_ = 0;
    if (next_read_ >= script_.reads.size()) return;
    const ReadStep& step = script_.reads[next_read_++];
    if (step.error == 0) {
      buffer_ = step.bytes;
    } else if (step.error != kErrorBrokenPipe && condition_ == 0) {
      condition_ = ReadCondition(step.error);  // the first failure is kept
    }
  }

  static std::uint16_t ReadCondition(std::uint32_t error) {
    if (error >= 1 && error <= 18) return static_cast<std::uint16_t>(error);
    if (error >= 19 && error <= 31) return static_cast<std::uint16_t>(error + 131);
    if (error == kErrorSharingViolation || error == kErrorDirNotEmpty ||
        error == kErrorAlreadyExists) {
      return 5;
    }
    if (error == kErrorDiskFull) return 101;
    const std::uint16_t low = static_cast<std::uint16_t>(error % 65536);
    return low == 0 ? 65535 : low;
  }

  bool Exhausted() const { return position_ >= buffer_.size(); }

  static bool Stops(char c) { return c == '\n' || c == '\r' || c == 26; }

  std::string Capture() {
    std::string reply;
    if (condition_ != 0) return reply;
    if (Exhausted()) Refill();
    // Once a read has failed, one more request at the most.
    bool failed_before = false;
    while (true) {
      if (reply.size() == 255) break;
      if (Exhausted()) {
        if (failed_before) break;
        failed_before = condition_ != 0;
        Refill();
        if (Exhausted()) break;
      }
      const char c = buffer_[position_];
      if (Stops(c)) break;
      reply += c;
      ++position_;
    }
    return reply;
  }

  void Discard() {
    if (condition_ != 0) return;
    if (Exhausted()) {
      Refill();
      if (Exhausted()) return;
    }
    if (buffer_[position_] == 26) return;
    while (true) {
      const char taken = buffer_[position_++];
      if (taken == '\n') return;
      if (Exhausted()) {
        Refill();
        if (Exhausted()) return;
      }
      if (buffer_[position_] == 26) return;
      if (taken == '\r') {
        if (buffer_[position_] == '\n') ++position_;
        return;
      }
    }
  }

  // The output side: one delivery, as the platform script answers it.
  void Deliver(const std::string& bytes) {
    const std::size_t call = write_calls_++;
    const WriteStep step = call < script_.writes.size() ? script_.writes[call] : WriteStep{};
    if (step.kind == 1) {
      condition_ = 101;
    } else if (step.kind == 2 && step.amount < bytes.size()) {
      accepted_ += bytes.substr(0, step.amount);
      if (!UnicodeConsole(script_.console)) condition_ = 101;
    } else {
      accepted_ += bytes;
    }
  }

  // Appends one byte to the output buffer; a full buffer is delivered.
  void Put(std::string& buffer, char c) {
    buffer += c;
    if (buffer.size() == 256) {
      Deliver(buffer);
      buffer.clear();
    }
  }

  // Writes one line; true when a check failed (the run is then over).
  bool Line(const std::vector<Piece>& pieces, CheckSite end_site) {
    std::string buffer;
    for (const Piece& piece : pieces) {
      for (const char c : piece.text) {
        if (condition_ != 0) break;
        Put(buffer, c);
      }
      if (Check(piece.site)) return true;
    }
    if (condition_ == 0) Put(buffer, '\r');
    if (condition_ == 0) Put(buffer, '\n');
    if (condition_ == 0 && !buffer.empty()) Deliver(buffer);
    return Check(end_site);
  }

  bool Check(CheckSite site) {
    if (condition_ == 0) return false;
    const ModelFailure failure{condition_, site};
    failure_ = failure;
    condition_ = 0;
    Report(failure);
    return true;
  }

  void Report(const ModelFailure& failure) {
    char hex[9];
    static_cast<void>(std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(failure.site)));
    std::string kind = "EInOutError";
    std::string message;
    switch (failure.code) {
      case 2:
        message = "File not found";
        break;
      case 3:
        message = "Invalid filename";
        break;
      case 4:
        message = "Too many open files";
        break;
      case 5:
        message = "Access denied";
        break;
      case 6:
        message = "Invalid file handle";
        break;
      case 15:
        message = "Invalid drive specified";
        break;
      case 100:
        message = "Read past end of file";
        break;
      case 101:
        message = "Disk Full";
        break;
      case 102:
        message = "File not assigned";
        break;
      case 103:
        message = "File not open";
        break;
      case 104:
        message = "File not open for input";
        break;
      case 105:
        message = "File not open for output";
        break;
      case 106:
        message = "Invalid input";
        break;
      default: {
        char text[40];
        static_cast<void>(
            std::snprintf(text, sizeof text, "Unknown Run-Time error : %3.3d", failure.code));
        kind = "Exception";
        message = text;
      }
    }
    const std::string lines[4] = {std::string("An unhandled exception occurred at $") + hex + " :",
                                  kind + " : " + message, std::string("  $") + hex, ""};
    for (const std::string& line : lines) {
      Deliver(line + "\r\n");
      if (condition_ != 0) return;
    }
  }

  const Script& script_;
  std::size_t next_read_ = 0;
  std::string buffer_;
  std::size_t position_ = 0;
  int reads_ = 0;
  std::size_t write_calls_ = 0;
  std::uint16_t condition_ = 0;
  std::optional<ModelFailure> failure_;
  std::string accepted_;
};

}  // namespace
}  // namespace phonebook

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonebook;
  const Script script = Decode(data, size);
  FuzzPlatform platform(script);
  const int status = RunLookup(platform);
  if (status != kExitOk && status != kExitConsoleFailure) Mismatch("status other than 0 or 217");
  Model model(script);
  model.Run();
  if (status != model.status()) Mismatch("status");
  if (platform.accepted() != model.accepted()) Mismatch("output bytes");
  if (platform.reads() != model.reads()) Mismatch("number of read requests");
  return 0;
}

// Runs one call of the POSIX backend in a process of its own (the collation
// is loaded once a process; a write is seen whole only by whoever reads the
// process's standard output) and exits with what it gave.
//
// Usage:
//   backend_probe compare A B   compares two runs, each given as hexadecimal
//                               digits, two a byte; exits with the
//                               CompareText result (0 to 3)
//   backend_probe write N       hands N bytes of a pattern that never repeats
//                               at a pipe's size (byte i is i mod 251) to
//                               WriteOutput in one call; exits 0 when it
//                               reports all N taken without an error, else 1
//   backend_probe read          makes one ReadInput call on standard input;
//                               exits with the platform error it gave (0 when
//                               it succeeded; the errors the backend gives
//                               are all below 256)
// A bad call exits 100.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

bool FromHex(const char* hex, std::string* run) {
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    char digits[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const long byte = std::strtol(digits, &end, 16);
    if (*end != '\0') return false;
    run->push_back(static_cast<char>(byte));
  }
  return true;
}

int Compare(const char* a_hex, const char* b_hex) {
  std::string a;
  std::string b;
  if (!FromHex(a_hex, &a) || !FromHex(b_hex, &b)) return 100;
  return phonebook::DefaultPlatform().CompareText(a.data(), a.size(), b.data(), b.size());
}

int Write(const char* count) {
  char* end = nullptr;
  const unsigned long size = std::strtoul(count, &end, 10);
  if (*end != '\0' || size > UINT32_MAX) return 100;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const phonebook::Transfer done = phonebook::DefaultPlatform().WriteOutput(
      data.data(), static_cast<std::uint32_t>(data.size()));
  return done.error == 0 && done.bytes == data.size() ? 0 : 1;
}

int Read() {
  char buffer[256];
  return static_cast<int>(phonebook::DefaultPlatform().ReadInput(buffer, sizeof buffer).error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "compare") == 0) return Compare(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) return Read();
  return 100;
}

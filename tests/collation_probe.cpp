// Compares two runs with the POSIX backend's collation, in a process of its
// own (the collation is loaded once a process), and exits with the result.
// Usage: collation_probe A B   (each run as hexadecimal digits, two a byte)
// Exit status: the CompareText result (0 to 3), or 100 for a bad call.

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

}  // namespace

int main(int argc, char** argv) {
  std::string a;
  std::string b;
  if (argc != 3 || !FromHex(argv[1], &a) || !FromHex(argv[2], &b)) return 100;
  return phonebook::DefaultPlatform().CompareText(a.data(), a.size(), b.data(), b.size());
}

// ShortText: a counted text of 0 to 255 8-bit characters. The length travels
// with the characters, so a ShortText may hold any byte, NUL included, and is
// never terminated. It is the type of the user's reply and of every book entry.

#ifndef PHONEBOOK_CONSOLE_SHORT_TEXT_H_
#define PHONEBOOK_CONSOLE_SHORT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace phonebook {

class ShortText {
 public:
  static constexpr std::size_t kCapacity = 255;

  constexpr ShortText() = default;

  // Holds a string literal, which must fit.
  template <std::size_t N>
  // NOLINTNEXTLINE(google-explicit-constructor): a literal is a text, as the book is written
  constexpr ShortText(const char (&text)[N]) : ShortText(std::string_view(text, N - 1)) {
    static_assert(N - 1 <= kCapacity, "a short text holds at most 255 characters");
  }

  // Holds `text`, cut to the capacity.
  constexpr explicit ShortText(std::string_view text) {
    for (const char c : text) {
      if (full()) break;
      chars_[length_++] = c;
    }
  }

  constexpr std::size_t size() const { return length_; }
  constexpr bool full() const { return length_ == kCapacity; }
  constexpr const char* data() const { return chars_; }
  constexpr std::string_view view() const { return std::string_view(chars_, length_); }

  constexpr void clear() { length_ = 0; }

  // Appends as much of `text` as fits; false when some of it was cut.
  constexpr bool append(std::string_view text) {
    for (const char c : text) {
      if (full()) return false;
      chars_[length_++] = c;
    }
    return true;
  }

 private:
  std::uint8_t length_ = 0;
  char chars_[kCapacity] = {};
};

}  // namespace phonebook

#endif  // PHONEBOOK_CONSOLE_SHORT_TEXT_H_

// What the fuzz targets share: reading a structured case out of the fuzzer's
// bytes, and checking a run's output against the program's own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace dat::fuzz {

// The fuzzer's bytes taken from the front; past the end every byte is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view bytes(size_t n);
  std::string_view rest() { return bytes(size_ - at_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The length of the well-formed UTF-8 character that `text` begins with, or 0
// where none begins; read by the byte ranges of each length that Unicode
// allows, apart from the format library's own reading.
size_t utf8_length(std::string_view text);

// The output after the four banner lines, when they open it with `title`.
bool after_banner(std::string_view out, std::string_view title, std::string_view& rest);

// True when `text` holds a byte that a printed name shows escaped (see Forms).
bool holds_raw_control(std::string_view text);

// Message forms in the manner of printf: %s stands for any bytes but NUL
// and those a printed name shows escaped (the C0 controls and DEL, the UTF-8
// of the C1 controls and of the characters of no width or direction (U+061C,
// U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2069 but U+2065, U+FEFF),
// and a byte 0x80-0x9F outside a UTF-8 character), up to `longest_text` of them; %u, %i
// and %llu for a decimal number, %lX for upper-case hexadecimal.
struct Forms {
  std::initializer_list<const char*> going_on;  // any number, in any order
  std::initializer_list<const char*> ending;    // at most one, after those
  std::initializer_list<const char*> closing;   // any number, last of all
  size_t longest_text;
};

// True when `out` is a run of whole messages of `forms`, in the order
// going-on lines, at most one ending line, closing lines.
bool only_messages(std::string_view out, const Forms& forms);

// Stops the run as a finding, with what was wrong and the program's output.
[[noreturn]] void fail(const char* what, std::string_view output);
inline void require(bool holds, const char* what, std::string_view output) {
  if (!holds) fail(what, output);
}

}  // namespace dat::fuzz

#include <cstdarg>
#include <cstring>

#include "archive/dat_archive.h"
#include "platform/platform.h"

namespace dat {
namespace {

// What one print() makes, gathered so that it goes to the output in one
// piece however many parts it has (a piece at a time past its room): every
// piece handed to the platform is a cost of its own.
class Gathered {
 public:
  // cppcheck-suppress uninitMemberVar ; its bytes are written before they are read
  explicit Gathered(Platform& os) : os_(os) {}
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { flush(); }
  void out(const char* text, size_t n) {
    if (n > sizeof room_ - used_) flush();
    if (n > sizeof room_) {
      os_.out(text, n);
      return;
    }
    std::memcpy(room_ + used_, text, n);
    used_ += n;
  }

 private:
  void flush() {
    if (used_ > 0) os_.out(room_, used_);
    used_ = 0;
  }
  Platform& os_;
  size_t used_ = 0;
  char room_[512];
};

}  // namespace

// Digits of `v` in `base`, upper case, without leading zeros.
static void print_number(Gathered& os, unsigned long long v, unsigned base) {
  char digits[24];
  size_t n = sizeof digits;
  do {
    digits[--n] = "0123456789ABCDEF"[v % base];
    v /= base;
  } while (v != 0);
  os.out(digits + n, sizeof digits - n);
}

// True for a character of two or more UTF-8 bytes (U+0080 and up) that a
// terminal or a text view takes as an instruction rather than a sign, or
// shows as nothing at all: a C1 control (U+009B opens a control sequence as
// ESC [ does), the line and paragraph separators, the bidirectional marks,
// embeddings, overrides and isolates, which reorder the text shown after
// them (U+061C, U+200E, U+200F among them), and the characters of no width
// (U+200B to U+200D, U+2060 to U+2064, U+FEFF), by which two names that
// differ would print alike.
static bool is_invisible_control(uint32_t c) {
  return c <= 0x9F || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// One byte in C's escaped form: a name for 0x07 to 0x0D, else three octal digits.
static void print_escaped(Gathered& os, unsigned char c) {
  char escaped[4] = {'\\', 0, 0, 0};
  static constexpr char kNamed[] = "abtnvfr";  // 0x07 to 0x0D
  if (c >= 0x07 && c <= 0x0D) {
    escaped[1] = kNamed[c - 0x07];
    os.out(escaped, 2);
  } else {
    escaped[1] = static_cast<char>('0' + (c >> 6));
    escaped[2] = static_cast<char>('0' + ((c >> 3) & 7));
    escaped[3] = static_cast<char>('0' + (c & 7));
    os.out(escaped, 4);
  }
}

// How many bytes at `s` (not NUL) are shown escaped, byte by byte; 0 when the
// character there is shown as it is, its length then in `length`. Escaped:
// the C0 controls and DEL, a byte 0x80-0x9F that is no part of a
// well-formed UTF-8 character (a terminal may take it for a C1 control), and
// the UTF-8 bytes of an invisible control. Any other byte, a code page's
// letters included, stands for itself.
static size_t escaped_bytes(const char* s, size_t& length) {
  const auto c = static_cast<unsigned char>(*s);
  length = 1;
  if (c < 0x20 || c == 0x7F) return 1;
  if (c < 0x80) return 0;
  size_t room = 1;  // the bytes up to the NUL, as far as a character reaches
  while (room < 4 && s[room] != '\0') ++room;
  uint32_t code_point = 0;
  const size_t n = utf8_char(std::string_view(s, room), code_point);
  if (n == 0) return c <= 0x9F ? 1 : 0;
  length = n;
  return is_invisible_control(code_point) ? n : 0;
}

// A name as it may be shown on a terminal: the bytes of controls in C's
// escaped form (escaped_bytes), so that a name from an archive or a listing
// can neither break a line, nor send a control sequence, nor reorder what
// is shown after it. Every other byte, UTF-8 and code-page text included,
// goes out as it is.
static void print_text(Gathered& os, const char* s) {
  for (;;) {
    const char* plain = s;
    size_t escaped = 0;
    while (*s != '\0') {
      size_t length = 0;
      escaped = escaped_bytes(s, length);
      if (escaped != 0) break;
      s += length;
    }
    if (s != plain) os.out(plain, static_cast<size_t>(s - plain));
    if (*s == '\0') return;
    for (size_t i = 0; i < escaped; ++i) print_escaped(os, static_cast<unsigned char>(*s++));
  }
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so that the compiler checks every format against its arguments
void print(Platform& os, const char* format, ...) {
  Gathered out(os);
  va_list args;
  va_start(args, format);
  const char* text = format;
  while (*text != '\0') {
    const char* percent = std::strchr(text, '%');
    if (percent == nullptr) {
      out.out(text, std::strlen(text));
      break;
    }
    out.out(text, static_cast<size_t>(percent - text));
    const char* conversion = percent + 1;
    if (*conversion == 's') {
      print_text(out, va_arg(args, const char*));
    } else if (*conversion == 'u') {
      print_number(out, va_arg(args, unsigned), 10);
    } else if (std::strncmp(conversion, "lX", 2) == 0) {
      print_number(out, va_arg(args, unsigned long), 16);
      ++conversion;
    } else if (std::strncmp(conversion, "02X", 3) == 0) {  // a byte's two hexadecimal digits
      const unsigned v = va_arg(args, unsigned);
      if (v < 16) out.out("0", 1);
      print_number(out, v, 16);
      conversion += 2;
    } else if (std::strncmp(conversion, "llu", 3) == 0) {
      print_number(out, va_arg(args, unsigned long long), 10);
      conversion += 2;
    } else {
      out.out(conversion, *conversion == '%' ? 1 : 0);  // %% prints one '%'
    }
    text = *conversion == '\0' ? conversion : conversion + 1;
  }
  va_end(args);
}

void print_banner(Platform& os, const char* title, const char* purpose) {
  print(os, "%s\n", title);
  print(os, "%s\n", purpose);
  print(os, "Build Date:%s GMT+01:00\n", __DATE__ " " __TIME__);
  print(os, "\n");
}

}  // namespace dat

#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dat::fuzz {

std::string_view Input::bytes(size_t n) {
  if (n > size_ - at_) n = size_ - at_;
  const std::string_view taken(reinterpret_cast<const char*>(data_) + at_, n);
  at_ += n;
  return taken;
}

size_t utf8_length(std::string_view text) {
  struct Form {
    uint8_t lead_low, lead_high;      // the first byte
    uint8_t second_low, second_high;  // the second; any later one is 0x80-0xBF
    size_t length;
  };
  static constexpr Form kForms[] = {
      {0x00, 0x7F, 0x00, 0x00, 1}, {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  for (const Form& f : kForms) {
    if (byte(0) < f.lead_low || byte(0) > f.lead_high) continue;
    if (text.size() < f.length) return 0;
    if (f.length > 1 && (byte(1) < f.second_low || byte(1) > f.second_high)) return 0;
    for (size_t i = 2; i < f.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return f.length;
  }
  return 0;
}

namespace {

std::string_view take_line(std::string_view& out, bool& whole) {
  const size_t end = out.find('\n');
  whole = end != std::string_view::npos;
  const std::string_view line = out.substr(0, whole ? end : out.size());
  out.remove_prefix(whole ? end + 1 : out.size());
  return line;
}

// For each byte of `out`, whether a printed name may not hold it as it is:
// NUL, a C0 control or DEL; a byte 0x80-0x9F outside a well-formed UTF-8
// character; a byte of a C1 control, U+061C, U+200B to U+200F, U+2028 to
// U+202E, U+2060 to U+2064, U+2066 to U+2069 or U+FEFF.
// A name stands between ASCII text in every message, so the characters of
// the whole output are the characters of each name in it.
std::vector<char> refused_bytes(std::string_view out) {
  std::vector<char> refused(out.size());
  for (size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    const size_t n = utf8_length(out.substr(i));
    if (n == 0) {
      refused[i++] = static_cast<char>(c >= 0x80 && c <= 0x9F);
      continue;
    }
    uint32_t code_point = n == 1 ? c : c & (0xFFu >> (n + 1));
    for (size_t k = 1; k < n; ++k) code_point = code_point << 6 | (static_cast<unsigned char>(out[i + k]) & 0x3Fu);
    const bool invisible = code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point <= 0x9F) ||
                           code_point == 0x061C || (code_point >= 0x200B && code_point <= 0x200F) ||
                           (code_point >= 0x2028 && code_point <= 0x202E) ||
                           (code_point >= 0x2060 && code_point <= 0x2064) ||
                           (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0xFEFF;
    for (size_t k = 0; k < n; ++k) refused[i + k] = static_cast<char>(invisible);
    i += n;
  }
  return refused;
}

bool is_digit(char c, bool hex) { return (c >= '0' && c <= '9') || (hex && c >= 'A' && c <= 'F'); }

// Every position in `out` at which `form`, matched from `at`, can end;
// `refused` marks the bytes no %s may match (refused_bytes).
void ends(std::string_view form, std::string_view out, const std::vector<char>& refused, size_t at, size_t longest,
          std::vector<size_t>& into) {
  while (!form.empty()) {
    if (form[0] != '%') {
      if (at >= out.size() || out[at] != form[0]) return;
      form.remove_prefix(1);
      ++at;
      continue;
    }
    if (form.substr(1, 1) == "s") {
      for (size_t n = 0; n <= longest && at + n <= out.size(); ++n) {
        if (n > 0 && refused[at + n - 1] != 0) return;
        ends(form.substr(2), out, refused, at + n, longest, into);
      }
      return;
    }
    const bool hex = form.substr(1, 2) == "lX";
    const size_t conversion = form.substr(1, 3) == "llu" ? 4 : hex ? 3 : 2;
    if (!hex && at < out.size() && out[at] == '-' && form.substr(1, 1) == "i") ++at;
    for (size_t n = 1; at + n <= out.size() && is_digit(out[at + n - 1], hex); ++n) {
      ends(form.substr(conversion), out, refused, at + n, longest, into);
    }
    return;
  }
  into.push_back(at);
}

}  // namespace

bool holds_raw_control(std::string_view text) {
  const std::vector<char> refused = refused_bytes(text);
  for (const char r : refused) {
    if (r != 0) return true;
  }
  return false;
}

bool after_banner(std::string_view out, std::string_view title, std::string_view& rest) {
  bool whole = false;
  if (take_line(out, whole) != title || !whole) return false;
  if (take_line(out, whole).empty() || !whole) return false;
  // "Build Date:" then the date and time as "Mar 14 2021 09:05:07".
  const std::string_view date = take_line(out, whole);
  const std::string_view lead = "Build Date:";
  const std::string_view tail = " GMT+01:00";
  if (!whole || date.size() != lead.size() + 20 + tail.size() || date.substr(0, lead.size()) != lead ||
      date.substr(date.size() - tail.size()) != tail) {
    return false;
  }
  if (!take_line(out, whole).empty() || !whole) return false;
  rest = out;
  return true;
}

bool only_messages(std::string_view out, const Forms& forms) {
  // reached[stage][p]: some messages of the earlier stages end at p.
  std::vector<char> reached[3] = {std::vector<char>(out.size() + 1), std::vector<char>(out.size() + 1),
                                  std::vector<char>(out.size() + 1)};
  reached[0][0] = 1;
  const std::vector<char> refused = refused_bytes(out);
  std::vector<size_t> found;
  for (size_t p = 0; p <= out.size(); ++p) {
    // Going on stays in stage 0; an ending moves to 1; closings move to or stay in 2.
    const std::initializer_list<const char*>* step_forms[] = {&forms.going_on, &forms.ending, &forms.closing,
                                                              &forms.closing, &forms.closing};
    const int step_from[] = {0, 0, 0, 1, 2};
    const int step_to[] = {0, 1, 2, 2, 2};
    for (size_t step = 0; step < 5; ++step) {
      if (!reached[step_from[step]][p]) continue;
      for (const char* form : *step_forms[step]) {
        found.clear();
        ends(form, out, refused, p, forms.longest_text, found);
        for (const size_t end : found) {
          if (end > p) reached[step_to[step]][end] = 1;
        }
      }
    }
  }
  const size_t n = out.size();
  return reached[0][n] || reached[1][n] || reached[2][n];
}

void fail(const char* what, std::string_view output) {
  (void)std::fprintf(stderr, "\n*** %s\n--- output ---\n", what);
  (void)std::fwrite(output.data(), 1, output.size(), stderr);
  (void)std::fprintf(stderr, "\n--------------\n");
  std::abort();
}

}  // namespace dat::fuzz

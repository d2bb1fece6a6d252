#include "archive/dat_archive.h"

#include <cstring>

namespace dat {

std::string_view archive_stem(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

bool header_is_valid(const uint8_t* bytes) {
  return bytes[kNamePart1At + kNamePartField - 1] == 0 && bytes[kNamePart2At + kNamePartField - 1] == 0 &&
         bytes[kFormatMarkAt] == 0x00 && bytes[kFormatMarkAt + 1] == 0x01;
}

DatHeader decode_header(const uint8_t* bytes) {
  DatHeader header{};
  for (uint32_t i = 0; i < kNamePartField; ++i) {
    header.name_part1[i] = bytes[kNamePart1At + i];
    header.name_part2[i] = bytes[kNamePart2At + i];
  }
  header.format_mark[0] = bytes[kFormatMarkAt];
  header.format_mark[1] = bytes[kFormatMarkAt + 1];
  return header;
}

void encode_header(std::string_view name_part1, std::string_view name_part2, uint8_t* out) {
  for (uint32_t i = 0; i < kNamePartField; ++i) {
    out[kNamePart1At + i] = i < name_part1.size() && i + 1 < kNamePartField ? static_cast<uint8_t>(name_part1[i]) : 0;
    out[kNamePart2At + i] = i < name_part2.size() && i + 1 < kNamePartField ? static_cast<uint8_t>(name_part2[i]) : 0;
  }
  out[kFormatMarkAt] = 0x00;
  out[kFormatMarkAt + 1] = 0x01;
}

// Copies a NUL-padded field up to its first NUL, at most the 4 bytes before
// the NUL a valid header holds at its end; returns the bytes copied.
static size_t copy_name_part(const uint8_t* field, char* out) {
  size_t n = 0;
  while (n + 1 < kNamePartField && field[n] != 0) {
    out[n] = static_cast<char>(field[n]);
    ++n;
  }
  return n;
}

size_t part_directory_name(const DatHeader& header, char* out) {
  size_t n = copy_name_part(header.name_part1, out);
  out[n++] = ',';
  n += copy_name_part(header.name_part2, out + n);
  out[n] = '\0';
  return n;
}

void encode_entry(uint8_t key, uint8_t checksum, uint32_t offset, uint32_t size, std::string_view name, uint8_t* out) {
  out[kKeyAt] = key;
  out[kChecksumAt] = checksum;
  put_u32le(out + kOffsetAt, offset);
  put_u32le(out + kSizeAt, size);
  for (uint32_t i = 0; i < kNameField; ++i) {
    const uint8_t plain = i < kMaxNameLength && i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
    out[kNameAt + i] = static_cast<uint8_t>(plain ^ key);
  }
}

DatEntry decode_entry(const uint8_t* record) {
  DatEntry entry{};
  entry.key = record[kKeyAt];
  entry.checksum = record[kChecksumAt];
  entry.offset = get_u32le(record + kOffsetAt);
  entry.size = get_u32le(record + kSizeAt);
  for (uint32_t i = 0; i < kNameField; ++i) {
    entry.name[i] = static_cast<uint8_t>(record[kNameAt + i] ^ entry.key);
  }
  return entry;
}

bool is_end_marker(const DatEntry& entry) {
  return std::memcmp(entry.name, "ENDFILE", 8) == 0;  // the 8th byte compared is the NUL
}

void upper_ascii(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

size_t utf8_char(std::string_view text, uint32_t& code_point) {
  if (text.empty()) return 0;
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;  // the smallest value this length is for: below it the form is overlong
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead of no valid length
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = value << 6 | (next & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    uint32_t code_point = 0;
    const size_t n = utf8_char(text, code_point);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

void stored_name(std::string_view file_name, char* out) {
  size_t n = kMaxNameLength;
  if (file_name.size() <= kMaxNameLength) {
    n = file_name.size();
  } else if (is_utf8(file_name)) {
    // A character cut in two leaves bytes that are no character at all: the
    // member would unpack under a name the listed one never had. The cut
    // moves back to the start of the character it falls in.
    while ((static_cast<uint8_t>(file_name[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, file_name.data(), n);
  std::memset(out + n, 0, kNameField - n);
  upper_ascii(out, n);
}

std::string_view name_separators(NameRules rules) {
  static constexpr char kWindows[] =
      "/\\:<>\"|?*\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14\x15\x16"
      "\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";
  return rules == NameRules::windows ? std::string_view(kWindows) : std::string_view("/");
}

static bool ascii_equal_ignoring_case(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (x != upper[i]) return false;
  }
  return true;
}

bool is_windows_reserved_name(std::string_view name) {
  if (!name.empty() && name.find_first_not_of(". ") == std::string_view::npos) return true;
  // The device is the name up to its first '.', trailing blanks dropped.
  std::string_view device = name.substr(0, name.find('.'));
  while (!device.empty() && device.back() == ' ') device.remove_suffix(1);
  for (const std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (ascii_equal_ignoring_case(device, d)) return true;
  }
  if (device.size() < 4 || !(ascii_equal_ignoring_case(device.substr(0, 3), "COM") ||
                             ascii_equal_ignoring_case(device.substr(0, 3), "LPT"))) {
    return false;
  }
  // A digit, or a superscript 1, 2 or 3, which Windows before 11 takes for
  // the same digit: in UTF-8, and as the one byte of its Western code page.
  const std::string_view digit = device.substr(3);
  if (digit.size() == 1) {
    return (digit[0] >= '0' && digit[0] <= '9') || digit == "\xB9" || digit == "\xB2" || digit == "\xB3";
  }
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool is_plain_file_name(std::string_view name, NameRules rules) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(name_separators(rules)) != std::string_view::npos) return false;
  return rules != NameRules::windows || !is_windows_reserved_name(name);
}

bool is_safe_part_directory_name(std::string_view name, NameRules rules) {
  return name.find_first_of(name_separators(rules)) == std::string_view::npos;
}

uint8_t checksum_add(uint8_t sum, const uint8_t* bytes, size_t count) {
  // The sum is kept in 8 bits all along, so the compiler can add 16 or 32
  // bytes at a time without widening them. A stretch of a fixed length lets
  // even -O2 do so; only the last few bytes are added one by one.
  constexpr size_t kStretch = 256;
  uint8_t s = sum;
  size_t i = 0;
  for (; count - i >= kStretch; i += kStretch) {
    const uint8_t* stretch = bytes + i;
    for (size_t j = 0; j < kStretch; ++j) s = static_cast<uint8_t>(s + stretch[j]);
  }
  for (; i < count; ++i) s = static_cast<uint8_t>(s + bytes[i]);
  return s;
}

void update_checksum(uint8_t& sum, const uint8_t* block, uint32_t count) {
  sum = checksum_add(sum, block, count < kBlockSize ? count : kBlockSize);
}

void apply_key(uint8_t* block, uint8_t key) { xor_key(block, kBlockSize, key); }

void xor_key(uint8_t* bytes, size_t count, uint8_t key) {
  if (key == 0) return;  // changes nothing, and every archive the packer writes has key 0
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] ^ key);
}

}  // namespace dat

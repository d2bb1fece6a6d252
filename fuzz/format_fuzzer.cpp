// The format library's decoders and name rules on any bytes, each checked
// against what its declaration promises, worked out here byte by byte. Every
// buffer handed over is a heap copy of exactly the size the call may touch,
// so that a byte read or written past it is a finding.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive/dat_archive.h"
#include "fuzz/fuzz_support.h"

namespace {

using dat::fuzz::require;

std::unique_ptr<uint8_t[]> exact_copy(std::string_view bytes, size_t n) {
  auto copy = std::make_unique<uint8_t[]>(n);
  for (size_t i = 0; i < n; ++i) copy[i] = i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0;
  return copy;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void check_entry(std::string_view bytes) {
  const auto record = exact_copy(bytes, dat::kEntrySize);
  const dat::DatEntry e = dat::decode_entry(record.get());
  require(e.key == record[0] && e.checksum == record[1], "key or checksum not the record's", bytes);
  require(e.offset == le32(&record[2]) && e.size == le32(&record[6]), "offset or size not little-endian", bytes);
  for (size_t i = 0; i < 9; ++i) require(e.name[i] == (record[10 + i] ^ record[0]), "name not unkeyed", bytes);

  const bool ends = std::memcmp(e.name, "ENDFILE\0", 8) == 0;
  require(dat::is_end_marker(e) == ends, "end marker misjudged", bytes);

  // A name NUL-padded from its first NUL to the ninth byte encodes back to the same record.
  const size_t length =
      std::strlen(reinterpret_cast<const char*>(e.name)) < 9 ? std::strlen(reinterpret_cast<const char*>(e.name)) : 9;
  bool padded = length <= 8;
  for (size_t i = length; i < 9 && padded; ++i) padded = e.name[i] == 0;
  if (padded) {
    const auto again = std::make_unique<uint8_t[]>(dat::kEntrySize);
    const std::string name(reinterpret_cast<const char*>(e.name), length);
    dat::encode_entry(e.key, e.checksum, e.offset, e.size, name, again.get());
    require(std::memcmp(again.get(), record.get(), dat::kEntrySize) == 0, "encode does not undo decode", bytes);
  }
}

void check_header(std::string_view bytes) {
  const auto raw = exact_copy(bytes, dat::kHeaderSize);
  const bool valid = raw[4] == 0 && raw[9] == 0 && raw[10] == 0 && raw[11] == 1;
  require(dat::header_is_valid(raw.get()) == valid, "header misjudged", bytes);
  const dat::DatHeader h = dat::decode_header(raw.get());
  for (size_t i = 0; i < 5; ++i) {
    require(h.name_part1[i] == raw[i] && h.name_part2[i] == raw[5 + i], "name parts not copied", bytes);
  }
  require(h.format_mark[0] == raw[10] && h.format_mark[1] == raw[11], "format mark not copied", bytes);
  if (!valid) return;

  std::string want;
  for (size_t i = 0; i < 5 && raw[i] != 0; ++i) want += static_cast<char>(raw[i]);
  want += ',';
  for (size_t i = 5; i < 10 && raw[i] != 0; ++i) want += static_cast<char>(raw[i]);
  const auto name = std::make_unique<char[]>(dat::kMaxPartDirectoryName + 1);
  const size_t n = dat::part_directory_name(h, name.get());
  require(
      n == want.size() && n <= dat::kMaxPartDirectoryName && name[n] == '\0' && std::string_view(name.get(), n) == want,
      "part directory name wrong", bytes);
}

// A byte Windows takes for no part of a plain name: a path or drive mark, a
// wildcard, a redirection, or a control byte other than NUL.
bool is_windows_separator(char c) {
  return (c >= 1 && c <= 31) || std::string_view("\\:<>\"|?*/").find(c) != std::string_view::npos;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A name that opens a device in every directory, or that Windows strips to
// nothing: the part before the first '.', trailing blanks dropped, is CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 or LPT0 to LPT9 in any case,
// or COM or LPT with a superscript 1, 2 or 3 (in UTF-8, or the one byte of
// the Western code page); or the name is dots and blanks only.
bool is_windows_device(std::string_view name) {
  bool dots_and_blanks = !name.empty();
  for (const char c : name) dots_and_blanks = dots_and_blanks && (c == '.' || c == ' ');
  if (dots_and_blanks) return true;
  std::string device;
  for (size_t i = 0; i < name.size() && name[i] != '.'; ++i) device += upper(name[i]);
  while (!device.empty() && device.back() == ' ') device.pop_back();
  if (device == "CON" || device == "PRN" || device == "AUX" || device == "NUL" || device == "CONIN$" ||
      device == "CONOUT$") {
    return true;
  }
  if (device.size() < 4 || (device.rfind("COM", 0) != 0 && device.rfind("LPT", 0) != 0)) return false;
  const std::string digit = device.substr(3);
  const bool digit_0_to_9 = digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9';
  for (const char* superscript : {"\xB9", "\xB2", "\xB3", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
    if (digit == superscript) return true;
  }
  return digit_0_to_9;
}

void check_names(std::string_view bytes) {
  const std::string_view stem = dat::archive_stem(bytes);
  const size_t dot = bytes.rfind('.');
  require(stem.data() == bytes.data() && stem.size() == (dot == std::string_view::npos ? bytes.size() : dot),
          "archive stem wrong", bytes);

  // Both systems' rules, each judged from the bytes.
  for (const dat::NameRules rules : {dat::NameRules::posix, dat::NameRules::windows}) {
    const bool windows = rules == dat::NameRules::windows;
    bool separated = false;
    for (const char c : bytes) separated = separated || c == '/' || (windows && is_windows_separator(c));
    const std::string_view separators = dat::name_separators(rules);
    bool listed = true;  // the separators given are exactly the bytes judged so
    for (int c = 0; c < 256; ++c) {
      const bool is = c == '/' || (windows && is_windows_separator(static_cast<char>(c)));
      listed = listed && (separators.find(static_cast<char>(c)) != std::string_view::npos) == is;
    }
    require(listed, "separators misstated", bytes);
    require(dat::is_safe_part_directory_name(bytes, rules) == !separated, "part directory name misjudged", bytes);
    const bool plain =
        !bytes.empty() && bytes != "." && bytes != ".." && !separated && !(windows && is_windows_device(bytes));
    require(dat::is_plain_file_name(bytes, rules) == plain, "plain name misjudged", bytes);
  }
  require(dat::is_windows_reserved_name(bytes) == is_windows_device(bytes), "device name misjudged", bytes);

  uint32_t code_point = 0;
  require(dat::utf8_char(bytes, code_point) == dat::fuzz::utf8_length(bytes), "UTF-8 character misread", bytes);

  // A name in well-formed UTF-8 keeps its whole characters within 8 bytes;
  // any other name its first 8 bytes.
  bool utf8 = true;
  for (size_t i = 0; utf8 && i < bytes.size();) {
    const size_t n = dat::fuzz::utf8_length(bytes.substr(i));
    utf8 = n > 0;
    i += n;
  }
  size_t keep = bytes.size() < 8 ? bytes.size() : 8;
  if (utf8) {
    keep = 0;
    while (keep < bytes.size() && keep + dat::fuzz::utf8_length(bytes.substr(keep)) <= 8) {
      keep += dat::fuzz::utf8_length(bytes.substr(keep));
    }
  }
  const auto stored = std::make_unique<char[]>(dat::kNameField);
  dat::stored_name(bytes, stored.get());
  for (size_t i = 0; i < dat::kNameField; ++i) {
    char want = i < keep ? bytes[i] : '\0';
    if (want >= 'a' && want <= 'z') want = static_cast<char>(want - 'a' + 'A');
    require(stored[i] == want, "stored name wrong", bytes);
  }
}

void check_checksum(std::string_view bytes, uint8_t key) {
  const auto block = exact_copy(bytes, dat::kBlockSize);
  uint8_t whole = 0;
  dat::update_checksum(whole, block.get(), static_cast<uint32_t>(bytes.size()));  // above 512 counts as 512
  uint8_t split = 0;
  const uint32_t n = bytes.size() < dat::kBlockSize ? static_cast<uint32_t>(bytes.size()) : dat::kBlockSize;
  const uint32_t cut = n / 3;
  dat::update_checksum(split, block.get(), cut);
  const auto tail =
      exact_copy(std::string_view(reinterpret_cast<const char*>(block.get()) + cut, n - cut), dat::kBlockSize);
  dat::update_checksum(split, tail.get(), n - cut);
  unsigned sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += block[i];
  require(whole == static_cast<uint8_t>(sum) && split == whole, "checksum wrong or split-dependent", bytes);

  dat::apply_key(block.get(), key);
  for (uint32_t i = 0; i < dat::kBlockSize; ++i) {
    const uint8_t was = i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0;
    require(block[i] == (was ^ key), "key not applied to every byte", bytes);
  }
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_entry(bytes);
  check_header(bytes);
  check_names(bytes);
  check_checksum(bytes, size > 1 ? data[1] : 0);
  return 0;
}

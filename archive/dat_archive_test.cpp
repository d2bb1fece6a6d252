/*
 * Unit tests for the DAT format helpers, written with GoogleTest. Most tests run a table of cases
 * through one function, and SCOPED_TRACE names the case that fails. Encoders are checked against
 * fixed bytes: the hex text from test_hex, or arrays compared with memcmp. Decoders are fed
 * hand-built records. The checksum and key tests compare the block and one-pass forms against a
 * plain byte-by-byte loop. No test touches a file, and each builds its own buffers.
 */
#include "archive/dat_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dat {
namespace {

// Bytes as upper-case hex pairs separated by blanks: "41 00 01".
std::string test_hex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    // The high nibble indexes the digit string first, then the low nibble, so 0x2C gives "2C".
    out += "0123456789ABCDEF"[bytes[i] >> 4];
    out += "0123456789ABCDEF"[bytes[i] & 15];
  }
  return out;
}

TEST(ArchiveStem, CutsAtLastDotAnywhereInThePath) {
  struct Case {
    const char* path;
    const char* stem;
  };
  // archive_stem cuts at the last '.' even inside a directory part: for "back.up\\GAME" the dot at
  // index 4 leaves "back", and for "..\\GAME" the dot at index 1 leaves ".".
  const Case cases[] = {
      {"GAME.DAT", "GAME"},
      {"data\\GAME.DAT", "data\\GAME"},
      {"GAME", "GAME"},
      {"back.up\\GAME", "back"},
      {"..\\GAME", "."},
      {"a.b.c", "a.b"},
      {"/abs/x.dat", "/abs/x"},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(archive_stem(c.path), c.stem);
  }
}

TEST(HeaderIsValid, TestsOnlyBytesFourNineTenAndEleven) {
  struct Case {
    uint8_t bytes[kHeaderSize];
    bool valid;
  };
  // Only bytes 4, 9, 10 and 11 decide validity, so the third case passes with non-zero bytes after
  // a NUL. Each false case breaks exactly one of those four bytes.
  const Case cases[] = {
      {{'A', 'A', 0, 0, 0, 'B', 'B', 'B', 0, 0, 0x00, 0x01}, true},
      {{'W', 'X', 'Y', 'Z', 0, 'W', 'X', 'Y', 'Z', 0, 0x00, 0x01}, true},  // four characters each
      {{0, 7, 7, 7, 0, 0, 7, 7, 7, 0, 0x00, 0x01}, true},                  // bytes after a NUL ignored
      {{'A', 0, 0, 0, 1, 'B', 0, 0, 0, 0, 0x00, 0x01}, false},
      {{'A', 0, 0, 0, 0, 'B', 0, 0, 0, 1, 0x00, 0x01}, false},
      {{'A', 0, 0, 0, 0, 'B', 0, 0, 0, 0, 0x01, 0x00}, false},
      {{'A', 0, 0, 0, 0, 'B', 0, 0, 0, 0, 0x00, 0x02}, false},
      {{'A', 0, 0, 0, 0, 'B', 0, 0, 0, 0, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(reinterpret_cast<const char*>(c.bytes), kHeaderSize)));
    EXPECT_EQ(header_is_valid(c.bytes), c.valid);
  }
}

TEST(PartDirectoryName, JoinsBothPartsUpToTheirFirstNul) {
  struct Case {
    uint8_t bytes[kHeaderSize];
    const char* name;
  };
  // copy_name_part stops at the first NUL, so "J" and "K" after it are dropped. Without any NUL it
  // stops at 4 bytes because n + 1 < 5, so "E" and "J" are dropped. A ',' inside a part is copied
  // like any other byte.
  const Case cases[] = {
      {{'A', 'A', 0, 0, 0, 'B', 'B', 'B', 0, 0, 0, 1}, "AA,BBB"},
      {{'A', 'B', 0, 0, 0, 'X', 'Y', 'Z', 0, 0, 0, 1}, "AB,XYZ"},
      {{0, 0, 0, 0, 0, 'A', 'B', 0, 0, 0, 0, 1}, ",AB"},
      {{'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "AB,"},
      {{'X', 0, 0, 0, 0, 'Y', ',', 'Z', 0, 0, 0, 1}, "X,Y,Z"},
      {{'W', 'X', 'Y', 'Z', 0, 'w', 'x', 'y', 'z', 0, 0, 1}, "WXYZ,wxyz"},  // case is kept
      {{'A', 0, 'J', 'K', 0, 'B', 0, 'L', 0, 0, 0, 1}, "A,B"},
      {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 0, 1}, "ABCD,FGHI"},  // no NUL: never more than fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten bytes is the most part_directory_name writes: 4 + ',' + 4 + the terminating NUL.
    char out[kMaxPartDirectoryName + 1];
    EXPECT_EQ(part_directory_name(decode_header(c.bytes), out), std::strlen(c.name));
    EXPECT_STREQ(out, c.name);
  }
}

TEST(EncodeHeader, PinsTheBytesOfTheExampleHeaderAndPadsEachPart) {
  struct Case {
    const char* part1;
    const char* part2;
    const char* bytes;
  };
  // encode_header writes a name byte only while i + 1 < 5, so index 4 of each field stays 0
  // whatever the input. That is why header_is_valid holds for every case, "ABCDE" included.
  const Case cases[] = {
      {"AA", "BBB", "41 41 00 00 00 42 42 42 00 00 00 01"},
      {"", "", "00 00 00 00 00 00 00 00 00 00 00 01"},
      {"ABCD", "Y,Z", "41 42 43 44 00 59 2C 5A 00 00 00 01"},
      {"ABCDE", "VWXYZ", "41 42 43 44 00 56 57 58 59 00 00 01"},  // a field keeps its last byte NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    uint8_t out[kHeaderSize];
    encode_header(c.part1, c.part2, out);
    EXPECT_EQ(test_hex(out, kHeaderSize), c.bytes);
    EXPECT_TRUE(header_is_valid(out));
  }
}

TEST(EncodeEntry, PinsTheBytesOfTheExampleEntries) {
  uint8_t out[kEntrySize];
  // Offset 69 is 0x45, stored low byte first at byte 2; size 3 lands at byte 6. With key 0 the
  // name bytes stay as given.
  encode_entry(0, 0x26, 69, 3, "A.TXT", out);
  const uint8_t a[kEntrySize] = {0, 0x26, 0x45, 0, 0, 0, 3, 0, 0, 0, 'A', '.', 'T', 'X', 'T', 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, a, kEntrySize));

  // Only the first 8 bytes of "LONGNAME1" are kept, and the ninth is the NUL pad. XORed with the
  // key, that pad byte becomes 0x5A itself, and the offset appears as 78 56 34 12.
  encode_entry(0x5A, 0xFF, 0x12345678, 0xFFFFFFFF, "LONGNAME1", out);  // cut to 8, keyed
  const uint8_t b[kEntrySize] = {0x5A,       0xFF,       0x78,       0x56,       0x34,       0x12,       0xFF,
                                 0xFF,       0xFF,       0xFF,       'L' ^ 0x5A, 'O' ^ 0x5A, 'N' ^ 0x5A, 'G' ^ 0x5A,
                                 'N' ^ 0x5A, 'A' ^ 0x5A, 'M' ^ 0x5A, 'E' ^ 0x5A, 0x5A};
  EXPECT_EQ(0, std::memcmp(out, b, kEntrySize));
}

TEST(DecodeEntry, RemovesKeyFromAllNameBytes) {
  // With key 0x20, 'a' becomes 'A', '.' (0x2E) becomes 0x0E, and the 0x20 padding becomes NUL.
  // Offset bytes 45 00 00 80 read as 0x80000045.
  const uint8_t record[kEntrySize] = {0x20, 0x26, 0x45, 0x00, 0x00, 0x80, 0x03, 0x00, 0x00, 0xF0,
                                      'a',  '.',  't',  'x',  't',  0x20, 0x20, 0x20, 0x20};
  const DatEntry e = decode_entry(record);
  EXPECT_EQ(e.key, 0x20);
  EXPECT_EQ(e.checksum, 0x26);
  EXPECT_EQ(e.offset, 0x80000045u);
  EXPECT_EQ(e.size, 0xF0000003u);
  EXPECT_EQ(0, std::memcmp(e.name, "A\x0ETXT\0\0\0\0", kNameField));
}

TEST(IsEndMarker, ReadsTheNameAfterTheKeyIsRemoved) {
  struct Case {
    const char* label;
    uint8_t record[kEntrySize];
    bool end;
  };
  // decode_entry XORs the name with byte 0. So the keyed record decodes to "ENDFILE" (k ^ k is 0),
  // while the plain letters under key 0x41 do not. Because memcmp covers 8 bytes, including the
  // NUL, "ENDFILES" fails.
  const uint8_t k = 0x41;
  const Case cases[] = {
      {"plain", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E', 'N', 'D', 'F', 'I', 'L', 'E', 0, 0}, true},
      {"other fields ignored", {0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 'E', 'N', 'D', 'F', 'I', 'L', 'E', 0, 0x33}, true},
      {"keyed",
       {k, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E' ^ k, 'N' ^ k, 'D' ^ k, 'F' ^ k, 'I' ^ k, 'L' ^ k, 'E' ^ k, k, k},
       true},
      {"plain letters under a key", {k, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E', 'N', 'D', 'F', 'I', 'L', 'E', 0, 0}, false},
      {"lower case", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E', 'N', 'D', 'F', 'I', 'L', 'e', 0, 0}, false},
      {"longer name", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E', 'N', 'D', 'F', 'I', 'L', 'E', 'S', 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_end_marker(decode_entry(c.record)), c.end);
  }
  EXPECT_TRUE(is_end_marker(decode_entry(kEndMarkerEntry)));
}

TEST(StoredName, CutsToEightAndUppercasesOnlyAsciiLetters) {
  struct Case {
    const char* listed;
    const char* stored;
  };
  // "Empty.dat" has 9 bytes and is cut to "EMPTY.DA". Names of 8 bytes or fewer skip the UTF-8
  // check, and only a-z change, so brackets, braces, '@' and '`' stay.
  const Case cases[] = {
      {"a.txt", "A.TXT"},         {"Empty.dat", "EMPTY.DA"}, {"longname1.txt", "LONGNAME"}, {"x", "X"},
      {"\xE9t\xE9", "\xE9T\xE9"}, {"endfile", "ENDFILE"},    {"az[]{}@`", "AZ[]{}@`"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    char out[kNameField];
    stored_name(c.listed, out);
    EXPECT_EQ(std::string(out, kNameField),
              std::string(c.stored) + std::string(kNameField - std::strlen(c.stored), '\0'));
  }
}

TEST(StoredName, CutsAUtf8NameAtTheLastWholeCharacterAndAnyOtherAtEightBytes) {
  struct Case {
    const char* label;
    const char* listed;
    const char* stored;
  };
  // In the first case the name has 13 well-formed bytes. The byte at index 8 is a continuation, so
  // the cut moves back to 7. When any later byte is ill-formed, is_utf8 fails for the whole name,
  // and the plain 8-byte cut can leave a lone lead byte.
  const Case cases[] = {
      {"a two-byte character across the cut", "x\xC3\x84\xC3\x84\xC3\x84\xC3\x84.txt", "X\xC3\x84\xC3\x84\xC3\x84"},
      {"a character starting at the eighth byte", "abcdefg\xC3\x84.txt", "ABCDEFG"},
      {"a character ending at the eighth byte", "abcdef\xC3\x84.txt", "ABCDEF\xC3\x84"},
      {"only ASCII a-z change case",
       "\xC3\xA4"
       "bcdefgh.txt",
       "\xC3\xA4"
       "BCDEFG"},
      {"ASCII", "longname1.txt", "LONGNAME"},
      {"ASCII of eight bytes", "abcdefgh", "ABCDEFGH"},
      {"a four-byte character ending at the eighth byte", "abcd\xF0\x9F\x98\x80.txt", "ABCD\xF0\x9F\x98\x80"},
      {"a four-byte character across the cut: five bytes kept", "abcde\xF0\x9F\x98\x80", "ABCDE"},
      {"two four-byte characters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"a three-byte character across the cut", "abcdef\xE6\x97\xA5", "ABCDEF"},
      {"a code-page name", "\xC4rger\xE9s.txt", "\xC4RGER\xE9S."},
      {"a code-page byte after the cut spoils the whole name", "x\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xFF",
       "X\xC3\x84\xC3\x84\xC3\x84\xC3"},
      {"an overlong form",
       "\xC0\xAF"
       "abcdefgh",
       "\xC0\xAF"
       "ABCDEF"},
      {"an overlong form after the cut", "abcdefg\xC3\x84\xC1\x81", "ABCDEFG\xC3"},
      {"a surrogate", "abcdefg\xC3\x84\xED\xA0\x80", "ABCDEFG\xC3"},
      {"past U+10FFFF", "abcdefg\xC3\x84\xF4\x90\x80\x80", "ABCDEFG\xC3"},
      {"a lead byte cut short by the end", "abcdefg\xC3\x84\xE6\x97", "ABCDEFG\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char out[kNameField];
    // stored_name zero-fills out past n, so comparing all 9 bytes also checks the padding.
    stored_name(c.listed, out);
    EXPECT_EQ(std::string(out, kNameField),
              std::string(c.stored) + std::string(kNameField - std::strlen(c.stored), '\0'));
  }
}

TEST(Utf8Char, ReadsWellFormedCharactersOnly) {
  struct Case {
    const char* label;
    std::string bytes;
    size_t length;  // 0: no character
    uint32_t code_point;
  };
  // For "overlong two bytes", 0xC1 & 0x1F is 1, and 1 << 6 | 0x3F is 0x7F. That is below the least
  // value 0x80, so the length is 0.
  const Case cases[] = {
      {"ASCII", "A", 1, 0x41},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC2\x80", 2, 0x80},
      {"the highest of two bytes", "\xDF\xBF", 2, 0x7FF},
      {"three bytes", "\xE2\x80\xAE", 3, 0x202E},
      {"the highest below the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"the lowest above them", "\xEE\x80\x80", 3, 0xE000},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"the highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first character counts", "\xC3\x84\xFF", 2, 0xC4},
      {"a continuation byte", "\x80", 0, 0},
      {"a code-page letter", "\xC4rger", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"a surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x80", 0, 0},
      {"a continuation missing", "\xE2\x41\x80", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases with length 0 expect code_point still 0, which checks that utf8_char leaves it
    // alone when it fails.
    uint32_t code_point = 0;
    EXPECT_EQ(utf8_char(c.bytes, code_point), c.length);
    EXPECT_EQ(code_point, c.code_point);
    // is_utf8 holds exactly when the first character spans the whole string. The empty case holds
    // too, since 0 equals its size.
    EXPECT_EQ(is_utf8(c.bytes), c.length == c.bytes.size());
  }
}

TEST(IsPlainFileName, RefusesEverythingThatIsNotOneName) {
  constexpr NameRules kP = NameRules::posix;
  constexpr NameRules kW = NameRules::windows;
  struct Case {
    const char* name;
    NameRules rules;
    bool plain;
  };
  // Under posix only '/' is refused, so "A\\B", "C:X", "NUL", "..." and "A\nB" count as plain.
  // Under windows each of these is refused. "LEVEL01." passes because its device part "LEVEL01"
  // matches no reserved name.
  const Case cases[] = {
      {"A.TXT", kP, true}, {"..A", kP, true},   {"A\\B", kP, true},     {"C:X", kP, true},      {"NUL", kP, true},
      {"...", kP, true},   {"A\nB", kP, true},  {"A/B", kP, false},     {"/", kP, false},       {".", kP, false},
      {"..", kP, false},   {"", kP, false},     {"A.TXT", kW, true},    {"LEVEL01.", kW, true}, {"A\\B", kW, false},
      {"C:X", kW, false},  {"A\nB", kW, false}, {"Q?", kW, false},      {"NUL", kW, false},     {"...", kW, false},
      {"..", kW, false},   {"A/B", kW, false},  {"\xC3\x84", kW, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_file_name(c.name, c.rules), c.plain);
  }
}

TEST(IsWindowsReservedName, KnowsDevicesInEveryFormAndNamesOfDotsAndBlanks) {
  struct Case {
    const char* name;
    bool reserved;
  };
  // For "NUL .X" the device is cut at the first '.', giving "NUL ", and the trailing blank is
  // dropped. "A . " is not dots and blanks only, and its device is "A". In "COM10" the digit part
  // has two bytes that match no two-byte digit form.
  const Case cases[] = {
      {"CON", true},
      {"con", true},
      {"Nul.txt", true},
      {"AUX.", true},
      {"PRN  ", true},
      {"NUL .X", true},
      {"COM1", true},
      {"lpt9.dat", true},
      {"COM0", true},
      {"CONIN$", true},
      {"conout$", true},
      {"...", true},
      {" ", true},
      {". .", true},
      {"COM", false},
      {"COM10", false},
      {"COMA", false},
      {"CONSOLE", false},
      {"NULL", false},
      {"A.NUL", false},
      {"XCON", false},
      {"_CON", false},
      {"", false},
      {"LEVEL01.", false},
      {".A", false},
      {"A . ", false},
      {"NU{", false},
      {"LPT1", true},
      {"COM:", false},
      {"XXX1", false},
      {"COM/", false},
      // Superscript digits 1 to 3, in UTF-8 and as one code-page byte; not 0 or 4, nor a cut character.
      {"COM\xC2\xB9", true},
      {"lpt\xC2\xB2.txt", true},
      {"COM\xC2\xB3 .", true},
      {"LPT\xB9", true},
      {"COM\xB2", true},
      {"lpt\xB3.x", true},
      {"COM\xC2\xB0", false},
      {"COM\xE2\x81\xB4", false},
      {"COM\xC2", false},
      {"COM\xC2\xB9\xC2\xB9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_windows_reserved_name(c.name), c.reserved);
  }
  // No byte from 1 to 31 and none of / \ : < > " | ? * stands in a Windows file name.
  const std::string_view refused = name_separators(NameRules::windows);
  // The loop starts at 1 because the view built from kWindows ends at its terminating NUL, so byte
  // 0 is not in it. Bytes from 128 up are expected to be absent.
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    const bool expected = b < 32 || std::strchr("/\\:<>\"|?*", b) != nullptr;
    EXPECT_EQ(refused.find(static_cast<char>(b)) != std::string_view::npos, expected);
  }
  EXPECT_EQ(name_separators(NameRules::posix), "/");
}

TEST(IsSafePartDirectoryName, RefusesSeparatorsOnly) {
  EXPECT_TRUE(is_safe_part_directory_name("AB,CD", NameRules::posix));
  EXPECT_TRUE(is_safe_part_directory_name("A\\B,C", NameRules::posix));
  EXPECT_FALSE(is_safe_part_directory_name("A\\B,C", NameRules::windows));
  EXPECT_FALSE(is_safe_part_directory_name("../,", NameRules::posix));
  // is_safe_part_directory_name checks only for separators, never for device names, so "NUL,"
  // passes under windows. "../," fails under posix only because of its '/'.
  EXPECT_TRUE(is_safe_part_directory_name("NUL,", NameRules::windows));  // the comma keeps it no device
}

// Offsets are 32-bit: an archive may end at 2^32 - 1 bytes, not one further.
TEST(ArchiveCanEndAt, AcceptsEveryEndA32BitOffsetReachesAndNoOther) {
  // 0xFFFFFFFF is the largest end a 32-bit offset reaches; one byte further is refused.
  EXPECT_TRUE(archive_can_end_at(0));
  EXPECT_TRUE(archive_can_end_at(0xFFFFFFFFu));
  EXPECT_FALSE(archive_can_end_at(0x100000000u));
  EXPECT_FALSE(archive_can_end_at(UINT64_MAX));
}

TEST(UpdateChecksum, SumsStoredBytesModulo256) {
  // The rest of the block is zero. 0x61 + 0x62 + 0x63 = 0x126, which wraps to 0x26.
  uint8_t block[kBlockSize] = {'a', 'b', 'c'};
  uint8_t sum = 0;
  update_checksum(sum, block, 3);
  EXPECT_EQ(sum, 0x26);
  update_checksum(sum, block, 0);
  EXPECT_EQ(sum, 0x26);

  std::memset(block, 1, kBlockSize);
  sum = 0;
  // 256 ones sum to 256, which wraps to 0.
  update_checksum(sum, block, 256);
  EXPECT_EQ(sum, 0x00);

  // Any count above the block, the all-ones of a failed read included, sums 512 bytes.
  for (const uint32_t count : {513u, 1000u, 0xFFFFFFFFu}) {
    sum = 7;
    update_checksum(sum, block, count);
    EXPECT_EQ(sum, 7);  // 512 ones wrap to zero
  }
}

TEST(UpdateChecksum, DependsOnlyOnTheBytesNotTheirSplit) {
  uint8_t member[600];
  for (int i = 0; i < 600; ++i) member[i] = static_cast<uint8_t>(i * 37 + 11);
  unsigned whole = 0;
  for (const uint8_t b : member) whole += b;

  uint8_t block[kBlockSize];
  uint8_t sum = 0;
  std::memcpy(block, member, 512);
  // 600 bytes split as 512 + 88 must give the low 8 bits of their plain unsigned total.
  update_checksum(sum, block, 512);
  std::memcpy(block, member + 512, 88);
  update_checksum(sum, block, 88);
  EXPECT_EQ(sum, static_cast<uint8_t>(whole));
}

// Any length, split anywhere: the sum of the bytes one by one, whether a
// length is a whole number of the summing stretches or not.
TEST(ChecksumAdd, SumsAnyLengthAsByteByByte) {
  std::vector<uint8_t> bytes(131072 + 300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 7) + 5);
  // The lengths 255, 256 and 257 sit around the 256-byte stretch, 131072 is exactly 512 stretches,
  // and the full size leaves a tail of 300. The split at length / 3 (600 gives 200 + 400) checks
  // that chaining gives the same sum.
  for (const size_t length : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{600}, size_t{4103},
                              size_t{131072}, bytes.size()}) {
    SCOPED_TRACE(length);
    uint8_t expected = 3;
    for (size_t i = 0; i < length; ++i) expected = static_cast<uint8_t>(expected + bytes[i]);
    EXPECT_EQ(checksum_add(3, bytes.data(), length), expected);
    const size_t cut = length / 3;
    EXPECT_EQ(checksum_add(checksum_add(3, bytes.data(), cut), bytes.data() + cut, length - cut), expected);
  }
}

TEST(ApplyKey, XorsTheWholeBlock) {
  uint8_t block[kBlockSize];
  for (uint32_t i = 0; i < kBlockSize; ++i) block[i] = static_cast<uint8_t>(i);
  // Key 0 returns early in xor_key and leaves the block unchanged.
  apply_key(block, 0);
  for (uint32_t i = 0; i < kBlockSize; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i));
  apply_key(block, 0xA5);
  for (uint32_t i = 0; i < kBlockSize; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i ^ 0xA5)) << i;
}

// Any length, the bytes past it untouched.
TEST(XorKey, XorsExactlyTheBytesCounted) {
  // The 1301st byte lies past the count, so it must keep its 7 under both keys.
  std::vector<uint8_t> bytes(1301, 7);
  xor_key(bytes.data(), 1300, 0);
  EXPECT_EQ(bytes, std::vector<uint8_t>(1301, 7));
  xor_key(bytes.data(), 1300, 0xA5);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), std::vector<uint8_t>(1300, 7 ^ 0xA5));
  EXPECT_EQ(bytes.back(), 7);
}

}  // namespace
}  // namespace dat

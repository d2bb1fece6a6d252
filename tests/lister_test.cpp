// balelist as a user meets it: the built program run in a scratch directory,
// its whole output and exit status, and the scratch tree, which must be the
// same after every run as before; and, where a real file system can't fail
// on demand, the run driven through a faulty platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lister/lister.h"
#include "tests/faulty_platform.h"
#include "tests/memory_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
namespace fs = std::filesystem;

const char* const kUsage = "BALELIST infile\nLists the members of a DAT archive and checks them; nothing is written.\n";

// Each run is checked to leave its directory as it was: nothing made,
// changed or removed.
struct Balelist : ProgramRun {
  Balelist() : ProgramRun(BALELIST_EXE, true) {}
};

// An archive of the part directory AB,CD: its table and data after the
// header, what balelist prints after the part-directory line, its status.
struct Listing {
  const char* label;
  Bytes archive;
  std::string out;
  int status;
};

void expect_listings(const std::vector<Listing>& cases) {
  for (const Listing& c : cases) {
    SCOPED_TRACE(c.label);
    Balelist b;
    b.run_on(concat({kHeaderAB, c.archive}));
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.rest, "Part directory AB,CD\n" + c.out);
  }
}

TEST(Balelist, ListsTheExampleUnderAnyName) {
  const char* const listing =
      "Part directory AA,BBB\n"
      "FILE:0 A.TXT OFFSET:69 SIZE:3 KEY:00 CHECKSUM:26 ok\n"
      "FILE:1 EMPTY.DA OFFSET:72 SIZE:0 KEY:00 CHECKSUM:00 ok\n"
      "2 members, 3 bytes, no problems\n";
  Balelist b;
  b.run_on(kExample);
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.rest, listing);

  // No stem is looked for: a name without '.', in another directory, lists the same.
  Balelist elsewhere;
  fs::create_directory(elsewhere.dir / "sub");
  write_file(elsewhere.dir / "sub/ARCHIVE", kExample);
  elsewhere.run({"sub/ARCHIVE"});
  EXPECT_EQ(elsewhere.status, 0);
  EXPECT_EQ(elsewhere.rest, listing);
}

TEST(Balelist, WrongArgumentCountPrintsUsageAndExitsTwo) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"A.DAT", "B.DAT"}}) {
    Balelist b;
    write_file(b.dir / "A.DAT", kExample);
    b.run(args);
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.rest, kUsage);
  }
}

TEST(Balelist, AnArchiveUnbaleCanNotUseGetsItsMessageAlone) {
  struct Case {
    const char* label;
    Bytes archive;  // none written when empty and `missing`
    bool missing;
    const char* out;
  };
  const Case cases[] = {
      {"no such file", {}, true, "Can't open the input file.\n"},
      {"part directory with a separator", concat({hex("2E 2E 2F 00 00 41 00 00 00 00 00 01"), kEnd}), false,
       "Unsafe directory name ../,A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Balelist b;
    if (c.missing) {
      b.run({"GAME.DAT"});
    } else {
      b.run_on(c.archive);
    }
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.rest, c.out);
  }
}

TEST(Balelist, GivesEachMemberItsVerdictAndCountsTheProblems) {
  const Bytes abc = text("abc");
  const Bytes xyz = text("xyz");
  Bytes keyed = text("Secret");
  for (uint8_t& b : keyed) b ^= 0x5C;
#if defined(_WIN32)
  const bool windows = true;  // '\\' and ':' separate, and NUL names a device in every directory
#else
  const bool windows = false;
#endif
  const std::string windows_verdict = windows ? "unsafe name, unbale skips it\n" : "ok\n";
  const std::vector<Listing> cases = {
      {"end marker first", kEnd, "0 members, 0 bytes, no problems\n", 0},
      {"one member of one byte", concat({rec(0, 'x', 50, 1, "X"), kEnd, text("x")}),
       "FILE:0 X OFFSET:50 SIZE:1 KEY:00 CHECKSUM:78 ok\n1 member, 1 byte, no problems\n", 0},
      {"empty member with a checksum", concat({rec(0, 0x0A, 31, 0, "E"), kEnd}),
       "FILE:0 E OFFSET:31 SIZE:0 KEY:00 CHECKSUM:0A bad checksum, stored bytes sum to 00\n"
       "1 member, 0 bytes, 1 problem\n",
       1},
      {"the sum of a keyed member is over its stored bytes",
       concat({rec(0x5C, sum_of(keyed), 50, 6, "KEYED"), kEnd, keyed}),
       "FILE:0 KEYED OFFSET:50 SIZE:6 KEY:5C CHECKSUM:16 ok\n1 member, 6 bytes, no problems\n", 0},
      {"unsafe names are read and summed, and counted",
       concat({rec(0, 0, 126, 0, "../X"), rec(0, 0x26, 126, 3, ".."), rec(0, 0, 126, 0, "/etc"), rec(0, 0, 126, 0, ""),
               rec(0, sum_of(abc), 126, 3, "OK"), kEnd, abc}),
       "FILE:0 ../X OFFSET:126 SIZE:0 KEY:00 CHECKSUM:00 unsafe name, unbale skips it\n"
       "FILE:1 .. OFFSET:126 SIZE:3 KEY:00 CHECKSUM:26 unsafe name, unbale skips it\n"
       "FILE:2 /etc OFFSET:126 SIZE:0 KEY:00 CHECKSUM:00 unsafe name, unbale skips it\n"
       "FILE:3  OFFSET:126 SIZE:0 KEY:00 CHECKSUM:00 unsafe name, unbale skips it\n"
       "FILE:4 OK OFFSET:126 SIZE:3 KEY:00 CHECKSUM:26 ok\n"
       "5 members, 6 bytes, 4 problems\n",
       1},
      {"names unsafe on Windows only",
       concat({rec(0, 0, 88, 0, "..\\X"), rec(0, 0, 88, 0, "C:X"), rec(0, 0, 88, 0, "nul.txt"), kEnd}),
       "FILE:0 ..\\X OFFSET:88 SIZE:0 KEY:00 CHECKSUM:00 " + windows_verdict +
           "FILE:1 C:X OFFSET:88 SIZE:0 KEY:00 CHECKSUM:00 " + windows_verdict +
           "FILE:2 nul.txt OFFSET:88 SIZE:0 KEY:00 CHECKSUM:00 " + windows_verdict + "3 members, 0 bytes, " +
           (windows ? "3 problems\n" : "no problems\n"),
       windows ? 1 : 0},
      {"truncated wins over unsafe, unsafe over bad checksum; the walk ends inside a member unbale copies",
       concat({rec(0, 1, 107, 0, "."), rec(0, 1, 107, 5, ".."), rec(0, 1, 107, 5, "X"), rec(0, 1, 107, 0, "NEVER"),
               kEnd, abc}),
       "FILE:0 . OFFSET:107 SIZE:0 KEY:00 CHECKSUM:01 unsafe name, unbale skips it\n"
       "FILE:1 .. OFFSET:107 SIZE:5 KEY:00 CHECKSUM:01 truncated, the archive holds 3 of its bytes\n"
       "FILE:2 X OFFSET:107 SIZE:5 KEY:00 CHECKSUM:01 truncated, the archive holds 3 of its bytes\n"
       "3 members, 10 bytes, 3 problems\n",
       1},
      {"control bytes in a name are shown escaped (and refused by Windows)",
       concat({rec(0, 0, 50, 0, "\x01\n\x1b[2J"), kEnd}),
       "FILE:0 \\001\\n\\033[2J OFFSET:50 SIZE:0 KEY:00 CHECKSUM:00 " + windows_verdict + "1 member, 0 bytes, " +
           (windows ? "1 problem\n" : "no problems\n"),
       windows ? 1 : 0},
      {"a C1 control and a right-to-left override are shown escaped, and no name is unsafe for them",
       concat({rec(0, 0, 50, 0, "A\xC2\x9B\xE2\x80\xAEZ"), kEnd}),
       "FILE:0 A\\302\\233\\342\\200\\256Z OFFSET:50 SIZE:0 KEY:00 CHECKSUM:00 ok\n1 member, 0 bytes, no problems\n",
       0},
      {"a byte order mark and a zero width space are shown escaped; the names are two, told apart by their bytes",
       concat({rec(0, 0, 69, 0,
                   "\xEF\xBB\xBF"
                   "A.T"),
               rec(0, 0, 69, 0, "A\xE2\x80\x8B.T"), kEnd}),
       "FILE:0 \\357\\273\\277A.T OFFSET:69 SIZE:0 KEY:00 CHECKSUM:00 ok\n"
       "FILE:1 A\\342\\200\\213.T OFFSET:69 SIZE:0 KEY:00 CHECKSUM:00 ok\n2 members, 0 bytes, no problems\n",
       0},
      {"no end marker, data right after the table",
       concat({rec(0, sum_of(abc), 50, 3, "A"), rec(0, sum_of(xyz), 53, 3, "B"), abc, xyz}),
       "FILE:0 A OFFSET:50 SIZE:3 KEY:00 CHECKSUM:26 ok\nFILE:1 B OFFSET:53 SIZE:3 KEY:00 CHECKSUM:6B ok\n"
       "2 members, 6 bytes, no problems\n",
       0},
      {"first offset 31 reads one entry", concat({rec(0, 0, 31, 0, "A"), rec(0, 0, 31, 0, "B"), kEnd}),
       "FILE:0 A OFFSET:31 SIZE:0 KEY:00 CHECKSUM:00 ok\n1 member, 0 bytes, no problems\n", 0},
      {"the table cut short after a member", concat({rec(0, 0, 200, 0, "A"), hex("00 00")}),
       "FILE:0 A OFFSET:200 SIZE:0 KEY:00 CHECKSUM:00 ok\nFailed to read an entry.\n1 member, 0 bytes, 1 problem\n", 1},
      {"missing terminator", concat({rec(0, sum_of(abc), 50, 3, "A"), rec(0, 0, 50, 0, "ABCDEFGHI"), abc}),
       "FILE:0 A OFFSET:50 SIZE:3 KEY:00 CHECKSUM:26 ok\n"
       "Missing null terminator in entry name ABCDEFGHI at 0x1F.\n1 member, 3 bytes, 1 problem\n",
       1},
  };
  expect_listings(cases);
}

// Many members, so that the table of names grows and names share its slots:
// each repeated name still finds the latest member of its name.
TEST(Balelist, FindsTheLatestMemberOfANameAmongMany) {
  constexpr int kMembers = 300;
  std::vector<std::string> names;
  for (int i = 0; i < kMembers; ++i) {
    std::string name = "M";
    name.append(std::to_string(i % 250));  // the last 50 repeat the first 50
    names.push_back(name);
  }
  const uint32_t data = 12 + 19 * (kMembers + 1);
  Bytes archive = kHeaderAB;
  std::string expected = "Part directory AB,CD\n";
  for (int i = 0; i < kMembers; ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    archive = concat({archive, rec(0, 0, data, 0, name)});
    expected.append("FILE:").append(std::to_string(i)).append(" ").append(name).append(" OFFSET:");
    expected.append(std::to_string(data)).append(" SIZE:0 KEY:00 CHECKSUM:00 ");
    if (i < 250) {
      expected.append("ok\n");
    } else {
      expected.append("same name as FILE:").append(std::to_string(i - 250)).append(", unbale overwrites it\n");
    }
  }
  archive = concat({archive, kEnd});
  expected += "300 members, 0 bytes, 50 problems\n";
  MemoryPlatform os;
  ASSERT_TRUE(os.add_file("GAME.DAT", std::string(archive.begin(), archive.end())));
  const Ran r = run_in_process(run_lister, "balelist", os, {"GAME.DAT"});
  EXPECT_EQ(r.rest, expected);
  EXPECT_EQ(r.status, 1);
}

TEST(Balelist, WarnsOfAMemberThatUnbaleWritesOverAnEarlierOne) {
#if defined(_WIN32)
  const bool windows = true;  // letter case and trailing dots aside, names are one file
#else
  const bool windows = false;
#endif
  const auto line = [](int index, const char* name, const std::string& verdict) {
    return "FILE:" + std::to_string(index) + " " + name + " OFFSET:200 SIZE:0 KEY:00 CHECKSUM:00 " + verdict + "\n";
  };
  const auto same_as = [](int index) {
    return "same name as FILE:" + std::to_string(index) + ", unbale overwrites it";
  };
  const std::string unsafe = "unsafe name, unbale skips it";
  // Members of 0 bytes at offset 200, past the archive's end: nothing to read.
  const auto member = [](const char* name) { return rec(0, 0, 200, 0, name); };
  const std::vector<Listing> cases = {
      {"the same name twice", concat({member("A"), member("B"), member("A"), kEnd}),
       line(0, "A", "ok") + line(1, "B", "ok") + line(2, "A", same_as(0)) + "3 members, 0 bytes, 1 problem\n", 1},
      {"three times: each names the one before", concat({member("A"), member("A"), member("A"), kEnd}),
       line(0, "A", "ok") + line(1, "A", same_as(0)) + line(2, "A", same_as(1)) + "3 members, 0 bytes, 2 problems\n",
       1},
      {"two names, each the latest under it", concat({member("A"), member("B"), member("A"), member("B"), kEnd}),
       line(0, "A", "ok") + line(1, "B", "ok") + line(2, "A", same_as(0)) + line(3, "B", same_as(1)) +
           "4 members, 0 bytes, 2 problems\n",
       1},
      {"unsafe members between write nothing and are never the same name",
       concat({member("A"), member("../A"), member("../A"), member("A"), kEnd}),
       line(0, "A", "ok") + line(1, "../A", unsafe) + line(2, "../A", unsafe) + line(3, "A", same_as(0)) +
           "4 members, 0 bytes, 3 problems\n",
       1},
      {"a truncated member between that unbale skips",
       concat({member("A"), rec(0, 0, 200, 5, ".."), member("A"), kEnd}),
       line(0, "A", "ok") +
           "FILE:1 .. OFFSET:200 SIZE:5 KEY:00 CHECKSUM:00 truncated, the archive holds 0 of its bytes\n" +
           line(2, "A", same_as(0)) + "3 members, 5 bytes, 2 problems\n",
       1},
      {"truncated wins over the same name, and the walk ends",
       concat({member("A"), rec(0, 0, 200, 5, "A"), member("A"), kEnd}),
       line(0, "A", "ok") +
           "FILE:1 A OFFSET:200 SIZE:5 KEY:00 CHECKSUM:00 truncated, the archive holds 0 of its bytes\n" +
           "2 members, 5 bytes, 1 problem\n",
       1},
      {"the same name wins over a bad checksum", concat({member("A"), rec(0, 7, 200, 0, "A"), kEnd}),
       line(0, "A", "ok") + "FILE:1 A OFFSET:200 SIZE:0 KEY:00 CHECKSUM:07 " + same_as(0) + "\n" +
           "2 members, 0 bytes, 1 problem\n",
       1},
      {"two names whose keys hash alike are told apart by their bytes",
       concat({member("MD0RA"), member("43CAC"), member("43CAC"), kEnd}),
       line(0, "MD0RA", "ok") + line(1, "43CAC", "ok") + line(2, "43CAC", same_as(1)) +
           "3 members, 0 bytes, 1 problem\n",
       1},
      {"and so are two such names of other lengths", concat({member("EMEQ"), member("IXDAAA"), member("IXDAAA"), kEnd}),
       line(0, "EMEQ", "ok") + line(1, "IXDAAA", "ok") + line(2, "IXDAAA", same_as(1)) +
           "3 members, 0 bytes, 1 problem\n",
       1},
      {"names are compared with their keys removed", concat({rec(0x20, 0, 200, 0, "A"), member("A"), kEnd}),
       "FILE:0 A OFFSET:200 SIZE:0 KEY:20 CHECKSUM:00 ok\n" + line(1, "A", same_as(0)) +
           "2 members, 0 bytes, 1 problem\n",
       1},
      {"names that differ in case or trailing dots and blanks are one file on Windows only",
       concat({member("note"), member("NOTE"), member("Note. ."), member("NOTES"), kEnd}),
       line(0, "note", "ok") + line(1, "NOTE", windows ? same_as(0) : "ok") +
           line(2, "Note. .", windows ? same_as(1) : "ok") + line(3, "NOTES", "ok") + "4 members, 0 bytes, " +
           (windows ? "2 problems\n" : "no problems\n"),
       windows ? 1 : 0},
  };
  expect_listings(cases);
}

// Where the platform takes names for one file as Windows does, in memory:
// letter case and trailing dots and blanks aside; elsewhere, only the same
// bytes are.
TEST(Balelist, ComparesNamesByThePlatformsRule) {
  struct Case {
    const char* first;
    const char* second;
    bool folded;  // names keyed as Windows keys them
    bool same;
  };
  const Case cases[] = {
      {"a.txt", "A.TXT", true, true},
      {"A.", "A", true, true},
      {"A . .", "a", true, true},
      {"A", "A.", false, false},
      {"a", "A", false, false},
      {".A", "A", true, false},
      {"A B", "AB", true, false},
      {"\xC3\xA4", "\xC3\x84", true, false},  // no ASCII letter: not folded here
      {"LONGNAME", "longname", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second + (c.folded ? ", folded" : ""));
    MemoryPlatform os;
    os.fold_names = c.folded;
    const Bytes archive = concat({kHeaderAB, rec(0, 0, 88, 0, c.first), rec(0, 0, 88, 0, c.second), kEnd});
    ASSERT_TRUE(os.add_file("GAME.DAT", std::string(archive.begin(), archive.end())));
    const auto [status, rest] = run_in_process(run_lister, "balelist", os, {"GAME.DAT"});
    EXPECT_EQ(rest, std::string("Part directory AB,CD\nFILE:0 ") + c.first +
                        " OFFSET:88 SIZE:0 KEY:00 CHECKSUM:00 ok\n" + "FILE:1 " + c.second +
                        " OFFSET:88 SIZE:0 KEY:00 CHECKSUM:00 " +
                        (c.same ? "same name as FILE:0, unbale overwrites it\n2 members, 0 bytes, 1 problem\n"
                                : "ok\n2 members, 0 bytes, no problems\n"));
    EXPECT_EQ(status, c.same ? 1 : 0);
  }
}

// Runs balelist on `archive` with each kind of call in `kinds` failed at
// its Nth call, alone and with every later one, for N = 1, 2, ... until a
// run makes fewer: every run must end with one of `outcomes` (its status 0
// exactly for "no problems"), open, make and change nothing but read the
// archive, and every outcome must be met.
// Runs balelist on `archive` through expect_fault_outcomes: every run opens,
// makes and changes nothing, and exits with 0 exactly for "no problems".
void expect_listing_outcomes(const Bytes& archive, const std::vector<FaultOutcomes>& cases) {
  expect_fault_outcomes(cases, [&](Call kind, int n, bool on) {
    TempDir dir;
    write_file(dir / "GAME.DAT", archive);
    dir.enter();
    FaultyPlatform os;
    os.fail(kind, n, on);
    const Ran r = run_in_process(run_lister, "balelist", os, {"GAME.DAT"});
    EXPECT_EQ(r.status, r.rest.find("no problems") != std::string::npos ? 0 : 1);
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"GAME.DAT"});
    EXPECT_EQ(read_file(dir / "GAME.DAT"), archive);
    return std::make_pair(r.rest, os.calls(kind));
  });
}

// A read or a seek that fails, as the real file system won't on demand: each
// is reported as the walk reports the end of the archive there.
TEST(BalelistFaults, AFailedReadIsAProblemWhereItFalls) {
  Bytes big(1300, 'x');
  const std::string member = "Part directory AB,CD\nFILE:0 BIG OFFSET:50 SIZE:1300 KEY:00 CHECKSUM:60 ";
  const std::string small = "The file is way too small.\n";
  const std::string no_entry = "Part directory AB,CD\nFailed to read an entry.\n0 members, 0 bytes, 1 problem\n";
  const auto truncated = [&](const char* held) {
    return member + "truncated, the archive holds " + held + " of its bytes\n1 member, 1300 bytes, 1 problem\n";
  };
  const std::string no_end = member + "ok\nFailed to read an entry.\n1 member, 1300 bytes, 1 problem\n";
  expect_listing_outcomes(
      concat({kHeaderAB, rec(0, sum_of(big), 50, 1300, "BIG"), kEnd, big}),
      {{Call::read, {small, no_entry, truncated("0"), no_end}}, {Call::seek, {truncated("0"), no_end}}});
}

// A second member of the first one's name: the first entry is read again to
// confirm what the names' hashes say, and where that read fails, the hashes
// stand for it. A name that gives no key is never the same name as another.
TEST(BalelistFaults, ASameNameStandsWhenTheEarlierEntryCanNotBeReadAgain) {
  const Bytes abc = text("abc");
  const std::string first = "Part directory AB,CD\nFILE:0 A OFFSET:69 SIZE:3 KEY:00 CHECKSUM:26 ";
  const std::string second = "FILE:1 A OFFSET:69 SIZE:3 KEY:00 CHECKSUM:26 ";
  const std::string same = second + "same name as FILE:0, unbale overwrites it\n";
  const std::string small = "The file is way too small.\n";
  const std::string no_entry = "Part directory AB,CD\nFailed to read an entry.\n0 members, 0 bytes, 1 problem\n";
  const std::string first_cut = first + "truncated, the archive holds 0 of its bytes\n1 member, 3 bytes, 1 problem\n";
  const std::string no_second = first + "ok\nFailed to read an entry.\n1 member, 3 bytes, 1 problem\n";
  const std::string second_cut =
      first + "ok\n" + second + "truncated, the archive holds 0 of its bytes\n2 members, 6 bytes, 1 problem\n";
  const std::string told = first + "ok\n" + same + "2 members, 6 bytes, 1 problem\n";
  const std::string no_end = first + "ok\n" + same + "Failed to read an entry.\n2 members, 6 bytes, 2 problems\n";
  const std::string keyless = first + "ok\n" + second + "ok\n2 members, 6 bytes, no problems\n";
  expect_listing_outcomes(
      concat({kHeaderAB, rec(0, sum_of(abc), 69, 3, "A"), rec(0, sum_of(abc), 69, 3, "A"), kEnd, abc}),
      {{Call::read, {small, no_entry, first_cut, no_second, second_cut, told, no_end}},
       {Call::seek, {first_cut, no_second, second_cut, told, no_end}},
       {Call::file_name_key, {keyless}}});
}

}  // namespace
}  // namespace dat

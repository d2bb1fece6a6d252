// The good example archive, damaged one byte or one cut at a time: what
// unbale prints and leaves, and what balelist says of the same bytes, side by
// side, so that the two readers can't drift apart.
//
// The example's 72 bytes: the header of AA,BBB (0-11); the entry of A.TXT
// (12-30: key 12, checksum 13, offset 14-17, size 18-21, name 22-30); the
// entry of EMPTY.DA (31-49); the end marker (50-68); the bytes abc (69-71).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers

constexpr const char* kA = "FILE:0 A.TXT OFFSET:69 SIZE:3 KEY:00 CHECKSUM:26 ";
constexpr const char* kEmpty = "FILE:1 EMPTY.DA OFFSET:72 SIZE:0 KEY:00 CHECKSUM:00 ok\n";

TEST(DamagedArchive, UnbaleAndBalelistAgreeOnEveryDamage) {
  struct Case {
    const char* label;
    Bytes archive;
    const char* unbale;             // what unbale prints
    std::vector<std::string> made;  // the files it leaves in GAME/AA,BBB/
    std::string balelist;           // what balelist prints
  };
  const std::vector<Case> cases = {
      {"intact",
       kExample,
       "",
       {"A.TXT", "EMPTY.DA"},
       std::string("Part directory AA,BBB\n") + kA + "ok\n" + kEmpty + "2 members, 3 bytes, no problems\n"},
      {"empty", cut(kExample, 0), "The file is empty.\n", {}, "The file is empty.\n"},
      {"cut inside the header", cut(kExample, 11), "The file is way too small.\n", {}, "The file is way too small.\n"},
      {"format mark 00 02", with_byte(kExample, 11, 0x02), "Header malformed.\n", {}, "Header malformed.\n"},
      {"first part of four and no NUL", with_byte(kExample, 4, 'A'), "Header malformed.\n", {}, "Header malformed.\n"},
      {"second part holds a separator",
       with_byte(kExample, 5, '/'),
       "Unsafe directory name AA,/BB\n",
       {},
       "Unsafe directory name AA,/BB\n"},
      {"the header alone",
       cut(kExample, 12),
       "Failed to read an entry.\n",
       {},
       "Part directory AA,BBB\nFailed to read an entry.\n0 members, 0 bytes, 1 problem\n"},
      {"cut inside the second entry",
       cut(kExample, 40),
       "Something messed up the data reader at file A.TXT\n",
       {"A.TXT"},
       std::string("Part directory AA,BBB\n") + kA + "truncated, the archive holds 0 of its bytes\n" +
           "1 member, 3 bytes, 1 problem\n"},
      {"cut inside the data",
       cut(kExample, 71),
       "Something messed up the data reader at file A.TXT\n",
       {"A.TXT"},
       std::string("Part directory AA,BBB\n") + kA + "truncated, the archive holds 2 of its bytes\n" +
           "1 member, 3 bytes, 1 problem\n"},
      {"checksum off by one",
       with_byte(kExample, 13, 0x27),
       "Bad Checksum in file A.TXT\n",
       {"A.TXT", "EMPTY.DA"},
       "Part directory AA,BBB\nFILE:0 A.TXT OFFSET:69 SIZE:3 KEY:00 CHECKSUM:27 bad checksum, stored bytes sum to "
       "26\n" +
           std::string(kEmpty) + "2 members, 3 bytes, 1 problem\n"},
      {"a data byte changed",
       with_byte(kExample, 71, 'd'),
       "Bad Checksum in file A.TXT\n",
       {"A.TXT", "EMPTY.DA"},
       std::string("Part directory AA,BBB\n") + kA + "bad checksum, stored bytes sum to 27\n" + kEmpty +
           "2 members, 3 bytes, 1 problem\n"},
      {"name without its NUL",
       with_byte(kExample, 30, 'Z'),
       "Missing null terminator in entry name A.TXT at 0xC.\n",
       {},
       "Part directory AA,BBB\nMissing null terminator in entry name A.TXT at 0xC.\n0 members, 0 bytes, 1 problem\n"},
      {"a name that leaves the part directory",
       with_byte(kExample, 22, '/'),
       "Skipping unsafe file name /.TXT\n",
       {"EMPTY.DA"},
       "Part directory AA,BBB\nFILE:0 /.TXT OFFSET:69 SIZE:3 KEY:00 CHECKSUM:26 unsafe name, unbale skips it\n" +
           std::string(kEmpty) + "2 members, 3 bytes, 1 problem\n"},
      // The first offset is the table bound: at 31 only the first entry is read,
      // and its data are the bytes of the second entry.
      {"first offset 31",
       with_byte(kExample, 14, 31),
       "Bad Checksum in file A.TXT\n",
       {"A.TXT"},
       "Part directory AA,BBB\nFILE:0 A.TXT OFFSET:31 SIZE:3 KEY:00 CHECKSUM:26 bad checksum, stored bytes sum to "
       "48\n1 member, 3 bytes, 1 problem\n"},
      // A size past the end of the file: the data run out.
      {"a size past the end",
       with_byte(kExample, 18, 4),
       "Something messed up the data reader at file A.TXT\n",
       {"A.TXT"},
       "Part directory AA,BBB\nFILE:0 A.TXT OFFSET:69 SIZE:4 KEY:00 CHECKSUM:26 truncated, the archive holds 3 of its "
       "bytes\n1 member, 4 bytes, 1 problem\n"},
      // The end marker's name misspelt: read as one more member, of no bytes.
      {"end marker misspelt",
       with_byte(kExample, 60, 'e'),
       "",
       {"A.TXT", "EMPTY.DA", "eNDFILE"},
       std::string("Part directory AA,BBB\n") + kA + "ok\n" + kEmpty +
           "FILE:2 eNDFILE OFFSET:0 SIZE:0 KEY:00 CHECKSUM:00 ok\n3 members, 3 bytes, no problems\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir / "GAME.DAT", c.archive);
    const Ran listed = run_built(BALELIST_EXE, {"GAME.DAT"}, dir.path());
    EXPECT_EQ(listed.rest, c.balelist);
    EXPECT_EQ(listed.status, c.balelist.find("no problems") == std::string::npos ? 1 : 0);

    const Ran unpacked = run_built(UNBALE_EXE, {"GAME.DAT"}, dir.path());
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.rest, c.unbale);
    // The stem directory is made once the header has been read, the part
    // directory once it has passed; nothing is made anywhere else.
    std::vector<std::string> whole = {"GAME.DAT"};
    if (c.archive.size() >= 12) whole.emplace_back("GAME/");
    const std::string said = c.unbale;
    if (said.find("Header") == std::string::npos && said.find("Unsafe directory") == std::string::npos &&
        c.archive.size() >= 12) {
      whole.emplace_back("GAME/AA,BBB/");
      for (const std::string& m : c.made) whole.push_back("GAME/AA,BBB/" + m);
    }
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(tree(dir.path()), whole);
  }
}

// Offsets and sizes reach to 4 GiB: a sparse archive whose only member ends
// at byte 0xFFFFFFFF + 1, listed by balelist and unpacked by unbale.
TEST(DamagedArchive, OffsetsReachToFourGibibytesInBothReaders) {
  TempDir dir;
  const Bytes tail = text("end of the line!");
  {
    write_file(dir / "GAME.DAT", concat({kHeaderAB, rec(0, sum_of(tail), 0xFFFFFFF0u, 16, "FAR"), kEnd}));
    std::fstream f(dir / "GAME.DAT", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff{0xFFFFFFF0});
    f.write(reinterpret_cast<const char*>(tail.data()), 16);
  }
  const Ran listed = run_built(BALELIST_EXE, {"GAME.DAT"}, dir.path());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.rest,
            "Part directory AB,CD\nFILE:0 FAR OFFSET:4294967280 SIZE:16 KEY:00 CHECKSUM:76 ok\n"
            "1 member, 16 bytes, no problems\n");
  const Ran unpacked = run_built(UNBALE_EXE, {"GAME.DAT"}, dir.path());
  EXPECT_EQ(unpacked.rest, "");
  EXPECT_EQ(read_file(dir / "GAME/AB,CD/FAR"), tail);
}

}  // namespace
}  // namespace dat

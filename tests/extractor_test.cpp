// unbale as a user meets it: the built program run in a scratch directory,
// its whole output, its exit status and the tree it leaves; and, where a real
// file system can't fail on demand, the run driven through a faulty platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "extractor/extractor.h"
#include "tests/faulty_platform.h"
#include "tests/memory_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
namespace fs = std::filesystem;

const char* const kUsage = "UNBALE infile\nDirectories will be created which contain the extracted files.\n";

struct Unbale : ProgramRun {
  Unbale() : ProgramRun(UNBALE_EXE) {}
};

TEST(Unbale, ExtractsTheExampleQuietlyAndAgainOnASecondRun) {
  Unbale u;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    u.run_on(kExample);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.rest, "");
    EXPECT_EQ(tree(u.dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/AA,BBB/", "GAME/AA,BBB/A.TXT",
                                                            "GAME/AA,BBB/EMPTY.DA"}));
    EXPECT_EQ(read_text(u.dir / "GAME/AA,BBB/A.TXT"), "abc");
    EXPECT_EQ(fs::file_size(u.dir / "GAME/AA,BBB/EMPTY.DA"), 0u);
  }
}

TEST(Unbale, WrongArgumentCountPrintsUsageAndExitsTwo) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"A.DAT", "B.DAT"}}) {
    Unbale u;
    write_file(u.dir / "A.DAT", kExample);
    u.run(args);
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.rest, kUsage);
    EXPECT_EQ(tree(u.dir.path()), std::vector<std::string>{"A.DAT"});
  }
}

// Runs where the walk or the run stops, or goes on past a reported member.
TEST(Unbale, ReportsEachFailureAndLeavesWhatWasMade) {
  const Bytes abc = text("abc");
  const Bytes xyz = text("xyz");
  struct Case {
    const char* label;
    Bytes archive;
    const char* out;
    std::vector<std::string> tree;  // below GAME/AB,CD/, or the whole scratch tree when `whole`
    bool whole = false;
  };
  const std::vector<Case> cases = {
      {"entry cut short", concat({kHeaderAB, hex("00 26 45 00")}), "Failed to read an entry.\n", {}},
      {"end marker first", concat({kHeaderAB, kEnd}), "", {}},
      {"no end marker, data right after the table",
       concat({kHeaderAB, rec(0, sum_of(abc), 50, 3, "A"), rec(0, sum_of(xyz), 53, 3, "B"), abc, xyz}),
       "",
       {"A", "B"}},
      {"first offset 31 reads one member",
       concat({kHeaderAB, rec(0, 0, 31, 0, "A"), rec(0, 0, 31, 0, "B"), kEnd}),
       "",
       {"A"}},
      {"end marker stored plain under a key",
       concat({kHeaderAB, rec(0, sum_of(abc), 50, 3, "A"), Bytes{7}, Bytes(kEnd.begin() + 1, kEnd.end()), abc}),
       "Missing null terminator in entry name BICANKB\\a\\a at 0x1F.\n",
       {"A"}},
      {"empty member with a checksum",
       concat({kHeaderAB, rec(0, 1, 31, 0, "E"), kEnd}),
       "Bad Checksum in file E\n",
       {"E"}},
      {"unsafe names are skipped",
       concat({kHeaderAB, rec(0, 0, 145, 0, "../X"), rec(0, 0, 145, 0, ".."), rec(0, 0, 145, 0, "."),
               rec(0, 0, 145, 0, "/etc"), rec(0, 0, 145, 0, ""), rec(0, sum_of(abc), 145, 3, "OK"), kEnd, abc}),
       "Skipping unsafe file name ../X\nSkipping unsafe file name ..\nSkipping unsafe file name .\n"
       "Skipping unsafe file name /etc\nSkipping unsafe file name \n",
       {"OK"}},
      {"unsafe part directory",
       hex("2E 2E 2F 00 00 41 00 00 00 00 00 01"),
       "Unsafe directory name ../,A\n",
       {"GAME.DAT", "GAME/"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Unbale u;
    u.run_on(c.archive);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.rest, c.out);
    if (c.whole) {
      EXPECT_EQ(tree(u.dir.path()), c.tree);
    } else {
      EXPECT_EQ(tree(u.dir / "GAME/AB,CD"), c.tree);
      EXPECT_EQ(tree(u.dir.path()).size(), 3 + c.tree.size());  // nothing outside the part directory
    }
  }
}

TEST(Unbale, MemberBytesAreDecodedAndWrittenInFull) {
  // Keyed member: the sum is over the stored bytes; data lie out of table order;
  // a later entry of the same name replaces the earlier file; 1300 bytes span blocks.
  Bytes big(1300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes keyed = text("Secret");
  for (uint8_t& b : keyed) b ^= 0x5C;
  const uint32_t data = 12 + 19 * 4;
  Unbale u;
  u.run_on(concat({kHeaderAB, rec(0x5C, sum_of(keyed), data + 1300, 6, "KEYED"), rec(0, sum_of(big), data, 1300, "BIG"),
                   rec(0, 0, data, 0, "KEYED"), kEnd, big, keyed}));
  EXPECT_EQ(u.rest, "");
  EXPECT_EQ(read_file(u.dir / "GAME/AB,CD/BIG"), big);
  EXPECT_EQ(fs::file_size(u.dir / "GAME/AB,CD/KEYED"), 0u);

  Unbale once;
  once.run_on(concat({kHeaderAB, rec(0x5C, sum_of(keyed), 50, 6, "KEYED"), kEnd, keyed}));
  EXPECT_EQ(once.rest, "");
  EXPECT_EQ(read_text(once.dir / "GAME/AB,CD/KEYED"), "Secret");
}

TEST(Unbale, StemAndPartDirectoryFailures) {
  {  // an argument without '.' is its own stem: the archive itself, a file
    Unbale u;
    write_file(u.dir / "ARCHIVE", kExample);
    u.run({"ARCHIVE"});
    EXPECT_EQ(u.rest, "Failed to create directory ARCHIVE\n");
    EXPECT_EQ(tree(u.dir.path()), std::vector<std::string>{"ARCHIVE"});
  }
  {  // the last '.' in a directory component cuts the stem there
    Unbale u;
    fs::create_directory(u.dir / "backup.old");
    write_file(u.dir / "backup.old/ARCHIVE", kExample);
    u.run({"backup.old/ARCHIVE"});
    EXPECT_EQ(u.rest, "");
    EXPECT_EQ(read_text(u.dir / "backup/AA,BBB/A.TXT"), "abc");
  }
  {  // a file where the part directory should be
    Unbale u;
    fs::create_directory(u.dir / "GAME");
    write_file(u.dir / "GAME/AA,BBB", "x");
    u.run_on(kExample);
    EXPECT_EQ(u.rest, "Failed to create subdirectory AA,BBB\n");
  }
  {
    Unbale u;
    u.run({"MISSING.DAT"});
    EXPECT_EQ(u.rest, "Can't open the input file.\n");
    EXPECT_TRUE(tree(u.dir.path()).empty());
  }
}

TEST(Unbale, NeverWritesThroughWhatStandsAtAMemberName) {
  Unbale u;
  fs::create_directories(u.dir / "GAME/AA,BBB/A.TXT");  // a directory
  u.run_on(kExample);
  EXPECT_EQ(u.rest, "Can't create file A.TXT\n");

#if !defined(_WIN32)
  Unbale link;
  write_file(link.dir / "outside", "keep");
  fs::create_directories(link.dir / "GAME/AA,BBB");
  fs::create_symlink("../../outside", link.dir / "GAME/AA,BBB/A.TXT");
  link.run_on(kExample);
  EXPECT_EQ(link.rest, "Can't create file A.TXT\n");
  EXPECT_EQ(read_text(link.dir / "outside"), "keep");
#endif
}

// In-process runs over the real file system with one call made to fail.
// unbale in process on GAME.DAT, the archive given.
struct UnbaleFault : FaultRun {
  explicit UnbaleFault(const Bytes& archive) : FaultRun(run_extractor, "unbale") {
    write_file(dir / "GAME.DAT", archive);
  }
  int run() { return FaultRun::run("GAME.DAT"); }
};

// `bytes` as stored under `key`.
Bytes xored(Bytes bytes, uint8_t key) {
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(b ^ key);
  return bytes;
}

// Each kind of call failed at its Nth call, alone and with every later one,
// for N = 1, 2, ... until a run makes fewer: every run ends with status 0
// and one of the outcomes its kind allows, and every outcome is met. BIG's
// 300,000 bytes (586 blocks of 512) come in three reads and go out in three
// writes.
TEST(UnbaleFaults, ReadAndWriteFailuresHaveTheirMessages) {
  Bytes big(300000, 'x');
  const Bytes archive = concat({kHeaderAB, rec(0, sum_of(big), 50, 300000, "BIG"), kEnd, big});
  const std::string messed = "Something messed up the data reader at file BIG\n";
  const std::string unwritten = "Error writing file BIG\n";
  const std::vector<FaultOutcomes> cases = {
      // The header, the entry, the member's data, the end marker.
      {Call::read, {"The file is way too small.\n", "Failed to read an entry.\n", messed}},
      // A write that falls one byte short: every block from that byte on is
      // told, none written after it (block 255, 511 or 585 onwards).
      {Call::write, {times(331, unwritten), times(75, unwritten), unwritten}},
      // Every byte written since the file was opened is lost.
      {Call::flush, {times(586, unwritten)}},
      // The member's close, which alone saw a loss; the archive's close is nothing to tell.
      {Call::close, {unwritten, ""}},
      // To the member's data, back to the table: nothing read from elsewhere.
      {Call::seek, {messed, "Failed to read an entry.\n"}},
      {Call::create_write, {"Can't create file BIG\n"}},
      {Call::make_dir, {"Failed to create directory GAME\n", "Failed to create subdirectory AB,CD\n"}},
      {Call::change_dir, {"Failed to create directory GAME\n", "Failed to create subdirectory AB,CD\n"}},
      {Call::open_read, {"Can't open the input file.\n"}},
      {Call::set_owner_rw, {""}},
  };
  expect_fault_outcomes(cases, [&](Call kind, int n, bool on) {
    UnbaleFault r(archive);
    r.os.fail(kind, n, on);
    EXPECT_EQ(r.run(), 0);
    return std::make_pair(r.rest, r.os.calls(kind));
  });
}

// A disk that fills: the member's file holds the bytes that fit, each block
// from the first that did not is told once, the checksum verdict follows the
// bytes read, and the next member is written where it fits.
TEST(UnbaleFaults, AFullDiskTellsEveryBlockThatDidNotArrive) {
  struct Case {
    uint32_t size;
    uint64_t space;  // for BIG; SMALL's 3 bytes come after
    size_t told;
  };
  const Case cases[] = {
      {1300, 1300, 0},       {1300, 1299, 1},     {1300, 1024, 1},
      {1300, 1023, 2},       {1300, 0, 3},        {300000, 131072, 330},
      {300000, 131071, 331}, {300000, 299999, 1}, {300000, 262144, 74},
      {512, 511, 1},         {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, room for " << c.space);
    Bytes big(c.size);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const Bytes abc = text("abc");
    const uint32_t at = 12 + 19 * 3;
    const Bytes archive = concat({kHeaderAB, rec(5, sum_of(xored(big, 5)), at, c.size, "BIG"),
                                  rec(0, sum_of(abc), at + c.size, 3, "SMALL"), kEnd, xored(big, 5), abc});
    MemoryPlatform os;
    ASSERT_TRUE(os.add_file("GAME.DAT", std::string(archive.begin(), archive.end())));
    os.space = c.space;
    const Ran r = run_in_process(run_extractor, "unbale", os, {"GAME.DAT"});
    EXPECT_EQ(r.rest,
              times(c.told, "Error writing file BIG\n") + (c.space < c.size + 3 ? "Error writing file SMALL\n" : ""));
    const std::string* got = os.bytes_of("/GAME/AB,CD/BIG");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got,
              std::string(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(c.size, c.space))));
  }
}

TEST(UnbaleFaults, WindowsNamesKeepMembersInsideThePartDirectory) {
  const NameRules windows = NameRules::windows;
  UnbaleFault r(concat({kHeaderAB, rec(0, 0, 126, 0, "..\\X"), rec(0, 0, 126, 0, "C:X"), rec(0, 0, 126, 0, "NUL"),
                        rec(0, 0, 126, 0, "COM\xC2\xB9"), rec(0, 0, 126, 0, "A"), kEnd}));
  r.os.rules = &windows;
  r.run();
  EXPECT_EQ(r.rest,
            "Skipping unsafe file name ..\\X\nSkipping unsafe file name C:X\nSkipping unsafe file name NUL\n"
            "Skipping unsafe file name COM\xC2\xB9\n");
  EXPECT_EQ(tree(r.dir / "GAME/AB,CD"), std::vector<std::string>{"A"});

  UnbaleFault part(hex("43 3A 00 00 00 41 00 00 00 00 00 01"));
  part.os.rules = &windows;
  part.run();
  EXPECT_EQ(part.rest, "Unsafe directory name C:,A\n");
}

// A name the file system itself refuses, met only when the member is
// created, is skipped like any unsafe name and the walk goes on; any other
// failure to create a member still ends the walk.
TEST(UnbaleFaults, ANameTheFileSystemRefusesIsSkippedAndTheWalkGoesOn) {
  const Bytes archive =
      concat({kHeaderAB, rec(0, 0, 88, 0, "QQ"), rec(0, 0x26, 88, 3, "B"), rec(0, 0, 88, 0, "C"), kEnd, text("abc")});
  UnbaleFault refused(archive);
  refused.os.refused_name = "QQ";
  refused.run();
  EXPECT_EQ(refused.rest, "Skipping unsafe file name QQ\n");
  EXPECT_EQ(tree(refused.dir / "GAME/AB,CD"), (std::vector<std::string>{"B", "C"}));

  UnbaleFault other(archive);
  other.os.refused_name = "QQ";
  fs::create_directories(other.dir / "GAME/AB,CD/B");  // a directory can't be written
  other.run();
  EXPECT_EQ(other.rest, "Skipping unsafe file name QQ\nCan't create file B\n");
  EXPECT_EQ(tree(other.dir / "GAME/AB,CD"), std::vector<std::string>{"B/"});
}

}  // namespace
}  // namespace dat

// baleup as a user meets it: the built program run beside a tree, its whole
// output, its exit status and the archive it leaves; a faulty platform for
// the failures a real file system can't produce on demand; and the round
// trip through unbale.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "packer/packer.h"
#include "tests/faulty_platform.h"
#include "tests/memory_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
namespace fs = std::filesystem;

const char* const kUsage =
    "BALEUP outfile \nA directory with the same name will be read.Containing the same structure as produced by "
    "UNBALE\n";

// The names in `dir` that are not directories, in the order the platform lists them.
std::vector<std::string> listed_files(const fs::path& dir) {
  Platform& os = native_platform();
  std::vector<std::string> names;
  const int list = os.open_list(dir.string().c_str());
  ListEntry e{};
  while (os.read_list(list, e) == Listed::entry) {
    if (!e.is_directory) names.emplace_back(e.name);
  }
  os.close_list(list);
  return names;
}

// The example tree: GAME/aa,bbb holding a.txt (abc) and an empty Empty.dat.
void make_example(const TempDir& dir) {
  fs::create_directories(dir / "GAME/aa,bbb");
  write_file(dir / "GAME/aa,bbb/a.txt", "abc");
  write_file(dir / "GAME/aa,bbb/Empty.dat", "");
}

struct Baleup : ProgramRun {
  Baleup() : ProgramRun(BALEUP_EXE) {}
  Bytes archive() const { return read_file(dir / "GAME.DAT"); }
};

TEST(Baleup, PacksTheExampleTreeToItsBytesInListingOrder) {
  Baleup b;
  make_example(b.dir);
  b.run({"GAME.DAT"});
  EXPECT_EQ(b.status, 0);

  const Bytes header = hex("41 41 00 00 00 42 42 42 00 00 00 01");
  const Bytes end = hex("00 00 00 00 00 00 00 00 00 00 45 4E 44 46 49 4C 45 00 00");
  const Bytes abc = hex("61 62 63");
  if (listed_files(b.dir / "GAME/aa,bbb") == std::vector<std::string>{"a.txt", "Empty.dat"}) {
    EXPECT_EQ(b.rest, "FILE:0 a.txt SIZE:3\nFILE:1 Empty.dat SIZE:0\nFile Empty.dat is empty!?\n");
    EXPECT_EQ(b.archive(), concat({header, hex("00 26 45 00 00 00 03 00 00 00 41 2E 54 58 54 00 00 00 00"),
                                   hex("00 00 48 00 00 00 00 00 00 00 45 4D 50 54 59 2E 44 41 00"), end, abc}));
  } else {
    EXPECT_EQ(b.rest, "FILE:0 Empty.dat SIZE:0\nFile Empty.dat is empty!?\nFILE:1 a.txt SIZE:3\n");
    EXPECT_EQ(b.archive(), concat({header, hex("00 00 45 00 00 00 00 00 00 00 45 4D 50 54 59 2E 44 41 00"),
                                   hex("00 26 45 00 00 00 03 00 00 00 41 2E 54 58 54 00 00 00 00"), end, abc}));
  }
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(b.dir / "GAME.DAT").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Baleup, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"A.DAT", "B.DAT"}}) {
    Baleup b;
    make_example(b.dir);
    b.run(args);
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.rest, kUsage);
    EXPECT_FALSE(fs::exists(b.dir / "A.DAT"));
  }
}

// One-member trees, so that the listing order does not matter.
TEST(Baleup, NamesAndHeadersComeFromThePartDirectory) {
  struct Case {
    const char* part;
    const char* member;
    const char* header;
    const char* stored;  // the entry's 9 name bytes
  };
  const Case cases[] = {
      {"abc,de", "x", "41 42 43 00 00 44 45 00 00 00 00 01", "58 00 00 00 00 00 00 00 00"},
      {",ab", "longname1.txt", "00 00 00 00 00 41 42 00 00 00 00 01", "4C 4F 4E 47 4E 41 4D 45 00"},
      {"ab,", "endfile", "41 42 00 00 00 00 00 00 00 00 00 01", "45 4E 44 46 49 4C 45 00 00"},
      {"x,y,z", "\xC3\xA9t\xC3\xA9", "58 00 00 00 00 59 2C 5A 00 00 00 01", "C3 A9 54 C3 A9 00 00 00 00"},
      {"ab,cd", "x\xC3\x84\xC3\x84\xC3\x84\xC3\x84.txt", "41 42 00 00 00 43 44 00 00 00 00 01",
       "58 C3 84 C3 84 C3 84 00 00"},  // no character cut in two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    Baleup b;
    fs::create_directories(b.dir / "GAME" / c.part);
    // The name's bytes as UTF-8 everywhere: to the C++ library on Windows a narrow path is not.
    const std::string member(c.member);
    write_file(b.dir / "GAME" / c.part / std::u8string(member.begin(), member.end()), "abc");
    b.run({"GAME.DAT"});
    EXPECT_EQ(b.rest, std::string("FILE:0 ") + c.member + " SIZE:3\n");
    EXPECT_EQ(b.archive(), concat({hex(c.header), hex("00 26 32 00 00 00 03 00 00 00"), hex(c.stored),
                                   hex("00 00 00 00 00 00 00 00 00 00 45 4E 44 46 49 4C 45 00 00 61 62 63")}));
  }
}

// Runs that stop: the message, and the archive as it was before the run,
// whether there was one or not; nothing else is left in its folder.
TEST(Baleup, ReportsEachFailureAndLeavesTheArchiveAsItWas) {
  struct Case {
    const char* label;
    std::vector<std::string> dirs;   // below the scratch directory
    std::vector<std::string> files;  // each holding "abc"
    const char* arg;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"no stem directory", {}, {}, "GAME.DAT", "Can't open directory GAME\n"},
      {"no part directory", {"GAME"}, {"GAME/x"}, "GAME.DAT", "No comma found in directory name ..\n"},
      {"no comma", {"GAME/abc"}, {"GAME/abc/x"}, "GAME.DAT", "No comma found in directory name ABC\n"},
      {"first part too long", {"GAME/abcd,x"}, {}, "GAME.DAT", "First part of directory name ABCD,X is too long\n"},
      {"second part too long", {"GAME/ab,wxyz"}, {}, "GAME.DAT", "Second part of directory name AB,WXYZ is too long\n"},
      {"name cut to ten", {"GAME/abc,defghijk"}, {}, "GAME.DAT", "Can't open directory abc,defghi\n"},
      {"only a subdirectory", {"GAME/ab,cd/sub"}, {"GAME/ab,cd/sub/x"}, "GAME.DAT", "No files found.\n"},
      {"archive path is a directory", {"GAME/ab,cd"}, {"GAME/ab,cd/x"}, "GAME", "Can't create the output file.\n"},
  };
  for (const Case& c : cases) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.label << (before ? ", over an archive" : ""));
      Baleup b;
      for (const auto& d : c.dirs) fs::create_directories(b.dir / d);
      for (const auto& f : c.files) write_file(b.dir / f, "abc");
      if (before) write_file(b.dir / "GAME.DAT", "an archive's bytes");
      const std::vector<std::string> was = tree(b.dir.path());
      b.run({c.arg});
      EXPECT_EQ(b.status, 0);
      EXPECT_EQ(b.rest, c.out);
      EXPECT_EQ(tree(b.dir.path()), was);
      if (before) {
        EXPECT_EQ(read_text(b.dir / "GAME.DAT"), "an archive's bytes");
      }
    }
  }
}

#if !defined(_WIN32)
TEST(Baleup, LinksAreFollowedAndNothingHangs) {
  Baleup b;
  fs::create_directories(b.dir / "GAME/ab,cd/real");
  fs::create_directory_symlink("real", b.dir / "GAME/ab,cd/dirlink");  // a directory: not packed
  ASSERT_EQ(::mkfifo((b.dir / "GAME/ab,cd/fifo").c_str(), 0600), 0);   // no writer: an empty member
  b.run({"GAME.DAT"});
  EXPECT_EQ(b.rest, "FILE:0 fifo SIZE:0\nFile fifo is empty!?\n");

  fs::create_symlink("nowhere", b.dir / "GAME/ab,cd/dangling");
  b.run({"GAME.DAT"});
  const std::string fifo = "FILE:0 fifo SIZE:0\nFile fifo is empty!?\n";
  const std::string dangling = "Can't open file dangling to calculate the checksum\n";
  const auto order = listed_files(b.dir / "GAME/ab,cd");
  EXPECT_EQ(b.rest, order.front() == "fifo" ? fifo + dangling : dangling);
}
#endif

TEST(Baleup, TheFinalStepMakesStemDotDatWritable) {
  // A read-only <stem>.DAT is made writable however the run went (where the
  // system refused to open it, with "Can't create the output file."), so a
  // second run writes the archive. An argument in other letters than .DAT
  // names another file on a case-sensitive system; the final step still
  // names <stem>.DAT.
  struct Case {
    const char* stem;
    const char* arg;
  };
  for (const Case& c : {Case{"GAME", "GAME.DAT"}, Case{"game", "game.dat"}}) {
    SCOPED_TRACE(c.arg);
    Baleup b;
    fs::create_directories(b.dir / c.stem / "aa,bbb");
    write_file(b.dir / c.stem / "aa,bbb/a.txt", "abc");
    const fs::path dat = b.dir / (std::string(c.stem) + ".DAT");
    write_file(dat, "old");
    fs::permissions(dat, fs::perms::owner_read);
    b.run({c.arg});
    EXPECT_TRUE(b.rest == "FILE:0 a.txt SIZE:3\n" || b.rest == "Can't create the output file.\n") << b.rest;
    EXPECT_NE(fs::status(dat).permissions() & fs::perms::owner_write, fs::perms::none);
    b.run({c.arg});
    EXPECT_EQ(b.rest, "FILE:0 a.txt SIZE:3\n");
    EXPECT_EQ(read_file(b.dir / c.arg).size(), 53u);
  }
}

// baleup in process on the real file system: GAME/ab,cd holding one member
// of 600 bytes, over an existing archive.
struct PackerFault : FaultRun {
  PackerFault() : FaultRun(run_packer, "baleup") {
    fs::create_directories(dir / "GAME/ab,cd");
    write_file(dir / "GAME/ab,cd/one", Bytes(600, 'x'));
    write_file(dir / "GAME.DAT", "an archive's bytes");
  }
  int run() { return FaultRun::run("GAME.DAT"); }
};

// Every failure leaves the archive as it was and nothing else beside it.
void expect_archive_kept(const PackerFault& r) {
  EXPECT_EQ(read_text(r.dir / "GAME.DAT"), "an archive's bytes");
  EXPECT_EQ(tree(r.dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/ab,cd/", "GAME/ab,cd/one"}));
}

// Each kind of call is failed at its Nth call, alone and with every call
// after it, for N = 1, 2, ... until a run makes fewer: every run ends with
// one of the outcomes its kind allows, the archive replaced whole where the
// run said nothing, kept as it was otherwise, and nothing left beside it.
TEST(BaleupFaults, EachFailingCallHasItsMessageAndKeepsTheArchive) {
  const std::string clean = "FILE:0 one SIZE:600\n";
  const std::string header = "Error writing header in DAT file.\n";
  const std::string entry = "Error writing file entry in DAT file.\n";
  const std::string end = "Error writing ENDFILE entry in DAT file.\n";
  const std::string data = "Error writing data from 0\n";
  const std::string unreadable = "FILE:0 one \nCan't read file one\n";
  const std::string uncreated = "Can't create the output file.\n";
  const std::vector<FaultOutcomes> cases = {
      {Call::mark_dir, {uncreated}},
      {Call::writable_or_absent, {uncreated}},
      {Call::create_archive, {uncreated}},
      {Call::change_dir, {"Can't open directory GAME\n", "Can't open directory ab,cd\n"}},
      {Call::open_list,
       {"Can't scan directory GAME\n", "Can't scan directory AB,CD\n",
        "readir() returned NULL in header scan loop.\n"}},
      {Call::read_list,
       {"Can't scan directory GAME\n", "Can't scan directory AB,CD\n", "readir() returned NULL in header scan loop.\n",
        clean + "Can't scan directory AB,CD\n"}},
      {Call::open_read, {"Can't open file one to calculate the checksum\n"}},
      {Call::read, {unreadable}},
      // The new archive's (which file it is), then a member's, before and after its read.
      {Call::file_info, {uncreated, unreadable}},
      // The header, the table's place, the data, the entries in their place.
      {Call::write, {header + entry + end + clean + data, end + clean + data, clean + data, clean + end}},
      // Bytes held since the start, or since the entries went into place.
      {Call::flush, {clean + header + entry + end + data, clean + entry + end}},
      {Call::seek, {clean + entry + end}},
      {Call::sync, {clean + "Error writing DAT file.\n"}},
      {Call::put_archive, {clean + "Can't replace the output file.\n"}},
      // The archive is in place before the run returns or closes anything.
      {Call::close, {clean}},
      {Call::return_to_dir, {clean}},
      {Call::set_owner_rw, {clean}},
  };
  expect_fault_outcomes(cases, [&](Call kind, int n, bool on) {
    PackerFault r;
    r.os.fail(kind, n, on);
    EXPECT_EQ(r.run(), 0);
    if (r.rest == clean) {
      EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 50u + 600);
      EXPECT_EQ(tree(r.dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/ab,cd/", "GAME/ab,cd/one"}));
    } else {
      expect_archive_kept(r);
    }
    return std::make_pair(r.rest, r.os.calls(kind));
  });
}

// A run with no failure replaces the archive whole, owner read and write,
// with nothing left beside it.
TEST(BaleupFaults, ACleanRunReplacesTheArchive) {
  PackerFault r;
  EXPECT_EQ(r.run(), 0);
  EXPECT_EQ(r.rest, "FILE:0 one SIZE:600\n");
  EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 50u + 600);
  EXPECT_EQ(tree(r.dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/ab,cd/", "GAME/ab,cd/one"}));
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(r.dir / "GAME.DAT").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// New archives that interrupted runs left under names of their own are no
// reason to fail, and are not touched.
TEST(BaleupFaults, NewArchivesLeftBehindAreNotTouched) {
  PackerFault r;
  write_file(r.dir / "GAME.DAT.baleup-new", "left");
  write_file(r.dir / "GAME.DAT.baleup-new1", "left");
  EXPECT_EQ(r.run(), 0);
  EXPECT_EQ(r.rest, "FILE:0 one SIZE:600\n");
  EXPECT_EQ(read_text(r.dir / "GAME.DAT.baleup-new"), "left");
  EXPECT_EQ(read_text(r.dir / "GAME.DAT.baleup-new1"), "left");
  EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 50u + 600);
}

// A start that can't be marked leaves no way back to put the archive in
// place: nothing is written, and the final step still runs where the run
// never left.
TEST(BaleupFaults, AStartThatCantBeMarkedWritesNothing) {
  PackerFault r;
  fs::permissions(r.dir / "GAME.DAT", fs::perms::owner_read);
  r.os.fail(Call::mark_dir, 1);
  r.run();
  EXPECT_EQ(r.rest, "Can't create the output file.\n");
  EXPECT_NE(fs::status(r.dir / "GAME.DAT").permissions() & fs::perms::owner_write, fs::perms::none);
  expect_archive_kept(r);
}

// The tree changing under the run: a member rewritten while it is read, a
// member deleted or one added after the count. Each is told, and the archive
// stays as it was.
TEST(BaleupFaults, ATreeThatChangesWhileItIsPackedIsToldAndKeepsTheArchive) {
  struct Case {
    const char* label;
    Call when;
    const char* out;  // after the progress line, where there is one
  };
  const Case cases[] = {
      {"grows", Call::read, "File one changed while it was packed\n"},
      {"shrinks", Call::read, "File one changed while it was packed\n"},
      {"saved again, same size", Call::read, "File one changed while it was packed\n"},
      {"deleted", Call::open_list, "readir() returned NULL in header scan loop.\n"},
      {"another added", Call::open_list, "Directory AB,CD changed while it was packed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackerFault r;
    const fs::path part = r.dir / "GAME/ab,cd";
    const std::string label = c.label;
    r.os.before_call = [&](Call kind, int nth) {
      // The first read of the member, or the listing the members are read from
      // (GAME's, the count's, then that one).
      if (kind != c.when || nth != (c.when == Call::open_list ? 3 : 1)) return;
      if (label == "grows") write_file(part / "one", Bytes(700, 'x'));
      if (label == "shrinks") write_file(part / "one", Bytes(100, 'x'));
      if (label == "saved again, same size") {
        write_file(part / "one", Bytes(600, 'y'));
        fs::last_write_time(part / "one", fs::last_write_time(part / "one") + std::chrono::seconds(2));
      }
      if (label == "deleted") fs::remove(part / "one");
      if (label == "another added") write_file(part / "two", "new");
    };
    r.run();
    if (label == "deleted") {
      EXPECT_EQ(r.rest, c.out);
      EXPECT_EQ(read_text(r.dir / "GAME.DAT"), "an archive's bytes");
      continue;
    }
    if (label == "another added") {  // either member may list first
      EXPECT_TRUE(r.rest == std::string("FILE:0 one SIZE:600\n") + c.out ||
                  r.rest == std::string("FILE:0 two SIZE:3\n") + c.out)
          << r.rest;
    } else {
      EXPECT_EQ(r.rest.substr(r.rest.find('\n') + 1), c.out);
    }
    EXPECT_EQ(read_text(r.dir / "GAME.DAT"), "an archive's bytes");
    EXPECT_EQ(tree(r.dir.path()).size(), label == "another added" ? 5u : 4u);  // nothing beside the archive
  }
}

// A regular member the archive can't hold is refused before it is read, and
// nothing of it is written.
TEST(BaleupFaults, AMemberPastTheSizeLimitIsRefusedUnread) {
  PackerFault r;
  {
    std::ofstream f(r.dir / "GAME/ab,cd/one", std::ios::binary);
    f.seekp(std::streamoff{0xFFFFFFFFLL - 50});  // sparse: ends the archive exactly at 2^32
    f.put('x');
  }
  r.run();
  EXPECT_EQ(r.rest, "FILE:0 one \nFile one makes the archive too large\n");
  expect_archive_kept(r);
}

// The packer on the in-memory file system, where a test chooses what the
// system can do.
struct MemoryRun {
  MemoryPlatform os;
  explicit MemoryRun(int members, size_t size = 1) {
    os.dots = MemoryPlatform::Dots::none;
    EXPECT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/ab,cd"));
    EXPECT_TRUE(os.add_file("/w/GAME.DAT", "old"));
    for (int i = 0; i < members; ++i) {
      EXPECT_TRUE(
          os.add_file("/w/GAME/ab,cd/m" + std::to_string(i), std::string(size, static_cast<char>('a' + i % 26))));
    }
    EXPECT_TRUE(os.set_current("/w"));
  }
  std::string run() { return run_in_process(run_packer, "baleup", os, {"GAME.DAT"}).rest; }
};

// More members than fit one window of the archive, every one of whose bytes
// is lost: each is named once, in order, after the progress lines, and the
// old archive stays.
TEST(BaleupMemory, EveryMemberThatLostBytesIsNamedOnce) {
  constexpr int kMembers = 130;
  MemoryRun r(kMembers);
  std::string progress;
  std::string lost;
  for (int i = 0; i < kMembers; ++i) {
    const std::string index = std::to_string(i);
    progress.append("FILE:").append(index).append(" m").append(index).append(" SIZE:1\n");
    lost.append("Error writing data from ").append(index).append("\n");
  }
  r.os.space = 12 + 19 * (kMembers + 1);  // the header and the table, no data
  EXPECT_EQ(r.run(), progress + lost);
  EXPECT_EQ(*r.os.bytes_of("/w/GAME.DAT"), "old");
  EXPECT_EQ(r.os.tree("/w").size(), 3u + kMembers);  // GAME.DAT and the tree, nothing beside them
}

// A disk that fills up part-way through the data: the members before the
// loss are not named, the one it began in and all after it are, each right
// after its own progress line once its bytes fell short.
TEST(BaleupMemory, ADiskThatFillsNamesTheMembersFromWhereTheLossBegan) {
  MemoryRun r(4, 200000);
  r.os.space = 12 + 19 * 5 + 200000 + 1000;  // member 1 does not fit
  EXPECT_EQ(r.run(),
            "FILE:0 m0 SIZE:200000\nFILE:1 m1 SIZE:200000\nError writing data from 1\nFILE:2 m2 SIZE:200000\n"
            "Error writing data from 2\nFILE:3 m3 SIZE:200000\nError writing data from 3\n");
  EXPECT_EQ(*r.os.bytes_of("/w/GAME.DAT"), "old");
}

// A disk with no room at all: every region is named once, first region
// first, after the first progress line; an empty member, which lost nothing,
// is not. A member of exactly one read's size is read to its end.
TEST(BaleupMemory, ADiskWithNoRoomNamesEveryRegionOnce) {
  MemoryRun r(0);
  ASSERT_TRUE(r.os.add_file("/w/GAME/ab,cd/big", std::string(size_t{128} * 1024, 'b')));
  ASSERT_TRUE(r.os.add_file("/w/GAME/ab,cd/empty", ""));
  ASSERT_TRUE(r.os.add_file("/w/GAME/ab,cd/small", "abc"));
  r.os.space = 0;
  EXPECT_EQ(r.run(),
            "FILE:0 big SIZE:131072\nError writing header in DAT file.\nError writing file entry in DAT file.\n"
            "Error writing file entry in DAT file.\nError writing file entry in DAT file.\n"
            "Error writing ENDFILE entry in DAT file.\nError writing data from 0\n"
            "FILE:1 empty SIZE:0\nFile empty is empty!?\n"
            "FILE:2 small SIZE:3\nError writing data from 2\n");
  EXPECT_EQ(*r.os.bytes_of("/w/GAME.DAT"), "old");
}

// Where the file system makes no file without a name, the new archive has
// one: it is never read into itself through a link, is removed when the run
// fails, and takes the archive's place when it does not.
TEST(BaleupMemory, ANamedNewArchiveIsNeverItsOwnMemberAndIsNotLeftBehind) {
  MemoryRun r(1);
  r.os.unnamed = false;
  ASSERT_TRUE(r.os.add_link("/w/GAME/ab,cd/self", "/w/GAME.DAT.baleup-new"));
  const std::string out = r.run();
  EXPECT_TRUE(out == "File self is the archive being written\n" ||
              out == "FILE:0 m0 SIZE:1\nFile self is the archive being written\n")
      << out;
  EXPECT_EQ(*r.os.bytes_of("/w/GAME.DAT"), "old");
  ASSERT_TRUE(r.os.remove("/w/GAME/ab,cd/self"));
  EXPECT_EQ(r.run(), "FILE:0 m0 SIZE:1\n");
  EXPECT_EQ(r.os.bytes_of("/w/GAME.DAT")->size(), 12u + 2 * 19 + 1);
  EXPECT_EQ(r.os.tree("/w").size(), 4u);  // GAME.DAT and the tree
}

// At most the archive and one member are open at once, and nothing is left
// open however a run ends: every listing read failed in turn, alone and from
// there on.
TEST(BaleupMemory, AtMostOneMemberIsOpenAndEverythingIsClosed) {
  for (const bool on : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << n << (on ? " and on" : ""));
      MemoryRun r(10, 1000);
      r.os.fail_beneath(Call::read_list, n, on);
      const std::string out = r.run();
      if (r.os.calls_beneath(Call::read_list) < n) break;
      EXPECT_NE(out.find("Can't scan directory ") == std::string::npos &&
                    out.find("readir() returned NULL in header scan loop.\n") == std::string::npos,
                true)
          << out;
      EXPECT_EQ(r.os.open_files() + r.os.open_listings() + r.os.open_marks(), 0);
      EXPECT_LE(r.os.peak_reading, 1);
      EXPECT_LE(r.os.peak_writing, 1);
      EXPECT_EQ(*r.os.bytes_of("/w/GAME.DAT"), "old");
    }
  }
}

// Two members stored under one name are told right after the later one's
// progress line, naming the latest earlier one; the run goes on and the
// archive is what it would be without the notice (unbale writes the later
// member over the earlier one).
TEST(BaleupMemory, MembersStoredUnderOneNameAreToldAndPackedAsEver) {
  MemoryPlatform os;
  os.dots = MemoryPlatform::Dots::none;
  ASSERT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/ab,cd") && os.set_current("/w"));
  for (const char* name :
       {"readme", "LevelData1.bin", "README", "abcdefgh1", "LevelData2.bin", "ABCDEFGH2", "x", "Abcdefgh3"}) {
    ASSERT_TRUE(os.add_file(std::string("/w/GAME/ab,cd/") + name, name[0] == 'x' ? "" : "a"));
  }
  EXPECT_EQ(run_in_process(run_packer, "baleup", os, {"GAME.DAT"}).rest,
            "FILE:0 readme SIZE:1\nFILE:1 LevelData1.bin SIZE:1\n"
            "FILE:2 README SIZE:1\nFile README is stored under the same name as FILE:0\n"
            "FILE:3 abcdefgh1 SIZE:1\n"
            "FILE:4 LevelData2.bin SIZE:1\nFile LevelData2.bin is stored under the same name as FILE:1\n"
            "FILE:5 ABCDEFGH2 SIZE:1\nFile ABCDEFGH2 is stored under the same name as FILE:3\n"
            "FILE:6 x SIZE:0\nFile x is empty!?\n"
            "FILE:7 Abcdefgh3 SIZE:1\nFile Abcdefgh3 is stored under the same name as FILE:5\n");
  const std::string* archive = os.bytes_of("/w/GAME.DAT");
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(archive->size(), 12u + 9 * 19 + 7);
  EXPECT_EQ(archive->substr(12 + 2 * 19 + 10, 9), std::string("README\0\0\0", 9));
  EXPECT_EQ(archive->substr(12 + 7 * 19 + 10, 9), std::string("ABCDEFGH\0", 9));
}

#if !defined(_WIN32)
// On a file system that tells readme from README, both are packed, the one
// listed second told; the bytes are those of the two entries and the end
// marker, then both members' data.
TEST(Baleup, ReadmeAndREADMEAreToldAsOneStoredName) {
  Baleup b;
  fs::create_directories(b.dir / "GAME/aa,bbb");
  write_file(b.dir / "GAME/aa,bbb/readme", "abc");
  write_file(b.dir / "GAME/aa,bbb/README", "xy");
  b.run({"GAME.DAT"});
  const std::vector<std::string> order = listed_files(b.dir / "GAME/aa,bbb");
  ASSERT_EQ(order.size(), 2u);
  const bool lower_first = order[0] == "readme";
  EXPECT_EQ(b.rest, lower_first ? "FILE:0 readme SIZE:3\nFILE:1 README SIZE:2\n"
                                  "File README is stored under the same name as FILE:0\n"
                                : "FILE:0 README SIZE:2\nFILE:1 readme SIZE:3\n"
                                  "File readme is stored under the same name as FILE:0\n");
  const Bytes header = hex("41 41 00 00 00 42 42 42 00 00 00 01");
  const Bytes name = hex("52 45 41 44 4D 45 00 00 00");
  const Bytes end = hex("00 00 00 00 00 00 00 00 00 00 45 4E 44 46 49 4C 45 00 00");
  const Bytes abc =
      concat({hex("00 26"), lower_first ? hex("45 00 00 00 03 00 00 00") : hex("47 00 00 00 03 00 00 00"), name});
  const Bytes xy =
      concat({hex("00 F1"), lower_first ? hex("48 00 00 00 02 00 00 00") : hex("45 00 00 00 02 00 00 00"), name});
  EXPECT_EQ(b.archive(), lower_first ? concat({header, abc, xy, end, hex("61 62 63 78 79")})
                                     : concat({header, xy, abc, end, hex("78 79 61 62 63")}));
}
#endif

// Standard output is the only place a failure is told: when it can't be
// written the run fails.
TEST(BaleupFaults, OutputThatCantBeWrittenFailsTheRun) {
  PackerFault r;
  fs::remove(r.dir / "GAME.DAT");
  r.os.output_lost = true;
  EXPECT_EQ(r.run(), 1);
  EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 50u + 600);  // the archive itself is sound
}

// The members an archive's table describes, as (name, size, checksum, bytes),
// sorted by name: what a packed tree holds, whatever order it listed in.
std::vector<std::tuple<std::string, uint32_t, uint8_t, Bytes>> members(const Bytes& archive) {
  std::vector<std::tuple<std::string, uint32_t, uint8_t, Bytes>> all;
  for (size_t at = 12; at + 19 <= archive.size(); at += 19) {
    const uint8_t* r = archive.data() + at;
    const std::string name(reinterpret_cast<const char*>(r + 10));
    if (name == "ENDFILE") break;
    const auto u32 = [](const uint8_t* p) {
      return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    const uint32_t offset = u32(r + 2);
    const uint32_t size = u32(r + 6);
    all.emplace_back(name, size, r[1], Bytes(archive.begin() + offset, archive.begin() + offset + size));
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Pack, unpack, pack again: the same header, names, sizes, checksums and
// bytes; and, where the two trees list alike, the same archive.
TEST(RoundTrip, UnpackThenPackGivesTheSameArchive) {
  TempDir dir;
  fs::create_directories(dir / "first/GAME/ab,xy");
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  write_file(dir / "first/GAME/ab,xy/BIG.BIN", big);
  write_file(dir / "first/GAME/ab,xy/EMPTY", "");
  write_file(dir / "first/GAME/ab,xy/README.TXT", "read me\r\n");
  write_file(dir / "first/GAME/ab,xy/X", Bytes{0, 255, 128});

  const auto pack = [&](const fs::path& where) {
    EXPECT_EQ(run_built(BALEUP_EXE, {"GAME.DAT"}, where).status, 0);
    return read_file(where / "GAME.DAT");
  };
  const auto unpack_into = [&](const fs::path& where, const Bytes& archive) {
    fs::create_directories(where);
    write_file(where / "GAME.DAT", archive);
    EXPECT_EQ(run_built(UNBALE_EXE, {"GAME.DAT"}, where).rest, "");
  };

  const Bytes first = pack(dir / "first");
  unpack_into(dir / "second", first);
  EXPECT_EQ(read_file(dir / "second/GAME/AB,XY/BIG.BIN"), big);
  EXPECT_EQ(test::tree(dir / "second/GAME"),
            (std::vector<std::string>{"AB,XY/", "AB,XY/BIG.BIN", "AB,XY/EMPTY", "AB,XY/README.T", "AB,XY/X"}));

  const Bytes second = pack(dir / "second");
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), Bytes(first.begin(), first.begin() + 12));
  EXPECT_EQ(members(second), members(first));
  EXPECT_EQ(members(first).size(), 4u);
  EXPECT_EQ(pack(dir / "second"), second);  // the same tree lists the same way

  unpack_into(dir / "third", second);
  const Bytes third = pack(dir / "third");
  EXPECT_EQ(members(third), members(second));
  if (listed_files(dir / "third/GAME/AB,XY") == listed_files(dir / "second/GAME/AB,XY")) {
    EXPECT_EQ(third, second);
  }
}

}  // namespace
}  // namespace dat

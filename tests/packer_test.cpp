// baleup as a user meets it: the built program run beside a tree, its whole
// output, its exit status and the archive it leaves; a faulty platform for
// the failures a real file system can't produce on demand; and the round
// trip through unbale.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "packer/packer.h"
#include "tests/faulty_platform.h"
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
  while (os.next_entry(list, e) == Listed::entry) {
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

// In-process runs over the real file system with one call made to fail.
struct FaultRun {
  TempDir dir;
  FaultyPlatform os;
  std::string rest;

  FaultRun() {
    fs::create_directories(dir / "GAME/ab,cd");
    write_file(dir / "GAME/ab,cd/one", Bytes(600, 'x'));  // two blocks
  }
  int run() {
    dir.enter();
    const Ran r = run_in_process(run_packer, "baleup", os, {"GAME.DAT"});
    rest = r.rest;
    return r.status;
  }
};

// Every failure leaves the archive as it was and nothing else beside it.
void expect_archive_kept(const FaultRun& r) {
  EXPECT_EQ(read_text(r.dir / "GAME.DAT"), "an archive's bytes");
  EXPECT_EQ(tree(r.dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/ab,cd/", "GAME/ab,cd/one"}));
}

TEST(BaleupFaults, EachFailingCallHasItsMessageAndKeepsTheArchive) {
  const std::string progress = "FILE:0 one SIZE:600\n";
  struct Case {
    Call kind;
    int nth;
    std::string out;
    int max_open = 0;   // 1: nothing is kept open between the passes
    size_t size = 600;  // the member's bytes
  };
  // Writes: the header, the entry, the end marker, then the data, in pieces
  // of 128 KiB. Reads: the member to its end, the entry read back, the
  // member up to the end the table pass found. Closes: the member after
  // the copy pass (and after the table pass when it is not kept), the table
  // read back, the archive.
  const Case cases[] = {
      {Call::writable_or_absent, 1, "Can't create the output file.\n"},
      {Call::create_new, 1, "Can't create the output file.\n"},
      {Call::open_read, 1, "Can't create the output file.\n"},
      {Call::mark_dir, 1, "Can't create the output file.\n"},
      {Call::change_dir, 1, "Can't open directory GAME\n"},
      {Call::change_dir, 2, "Can't open directory ab,cd\n"},
      {Call::open_list, 1, "Can't scan directory GAME\n"},
      {Call::open_list, 2, "Can't scan directory AB,CD\n"},
      {Call::open_list, 3, "readir() returned NULL in header scan loop.\n"},  // the table pass's listing
      {Call::open_list, 4, progress + "readir() returned NULL in file copy loop.\n"},
      {Call::write, 1, "Error writing header in DAT file.\n" + progress},
      {Call::write, 2, progress + "Error writing file entry in DAT file.\n"},
      {Call::write, 3, progress + "Error writing ENDFILE entry in DAT file.\n"},
      {Call::write, 4, progress + "Error writing data from 0\n"},
      {Call::write, 5, "FILE:0 one SIZE:200000\nError writing data from 0\n", 0, 200000},
      {Call::flush, 1,
       progress + "Error writing header in DAT file.\nError writing file entry in DAT file.\nError writing ENDFILE "
                  "entry in DAT "
                  "file.\n"},
      {Call::flush, 2, progress + "Error writing data from 0\n"},
      {Call::close, 3, progress + "Error writing DAT file.\n"},
      {Call::close, 4, progress + "Error writing DAT file.\n", 1},
      {Call::replace, 1, progress + "Can't replace the output file.\n"},
      {Call::open_read, 2, "Can't open file one to calculate the checksum\n"},
      {Call::open_read, 3, progress + "Can't open file one to copy contents\n", 1},
      {Call::seek, 1, progress + "Can't open file one to copy contents\n"},
      {Call::read, 1, "FILE:0 one \nCan't read file one\n"},
      {Call::read, 2, "FILE:0 one \nCan't read file one\n"},
      {Call::read, 3, progress + "Can't read file GAME.DAT.baleup-new\n"},
      {Call::read, 4, progress + "Can't read file one\n"},
      {Call::read, 4, progress + "Can't read file one\n", 1},
      {Call::seek, 2, progress + "Can't read file GAME.DAT.baleup-new\n"},  // the entry read back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " #" << c.nth);
    FaultRun r;
    write_file(r.dir / "GAME.DAT", "an archive's bytes");
    r.os.fail(c.kind, c.nth, c.kind == Call::create_new);  // every name tried
    r.os.max_open = c.max_open;
    if (c.size != 600) write_file(r.dir / "GAME/ab,cd/one", Bytes(c.size, 'x'));
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(r.rest, c.out);
    expect_archive_kept(r);
  }
}

// A run that has failed already says nothing more when its new archive then
// fails to close: that file is removed, and the archive stays as it was.
TEST(BaleupFaults, AFailedRunSaysNothingOfItsNewArchivesClose) {
  FaultRun r;
  write_file(r.dir / "GAME.DAT", "an archive's bytes");
  r.os.fail(Call::read, 4);   // the member in the copy pass
  r.os.fail(Call::close, 3);  // the member, the table read back, the new archive
  EXPECT_EQ(r.run(), 0);
  EXPECT_EQ(r.rest, "FILE:0 one SIZE:600\nCan't read file one\n");
  EXPECT_EQ(r.os.calls(Call::close), 3);
  expect_archive_kept(r);
}

// A run with no failure replaces the archive whole, owner read and write.
TEST(BaleupFaults, ACleanRunReplacesTheArchive) {
  FaultRun r;
  write_file(r.dir / "GAME.DAT", "an archive's bytes");
  EXPECT_EQ(r.run(), 0);
  EXPECT_EQ(r.rest, "FILE:0 one SIZE:600\n");
  EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 50u + 600);
  EXPECT_EQ(tree(r.dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/ab,cd/", "GAME/ab,cd/one"}));
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(r.dir / "GAME.DAT").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Without the way back to where it started, the run can't put the archive
// in place, remove the new file or take the final step: it says so, and the
// archive stays as it was.
TEST(BaleupFaults, AStartThatCantBeReturnedToKeepsTheArchive) {
  FaultRun r;
  write_file(r.dir / "GAME.DAT", "an archive's bytes");
  r.os.fail(Call::return_to_dir, 1);
  r.run();
  EXPECT_EQ(r.rest, "FILE:0 one SIZE:600\nCan't replace the output file.\n");
  EXPECT_EQ(r.os.calls(Call::set_owner_rw), 0);
  EXPECT_EQ(read_text(r.dir / "GAME.DAT"), "an archive's bytes");
}

// Bytes lost in the table are told entry by entry: only the entry whose
// bytes fell short, not the one after it.
TEST(BaleupFaults, ALostEntryIsToldAloneAmongOthers) {
  FaultRun r;
  write_file(r.dir / "GAME/ab,cd/two", "abc");
  r.os.fail(Call::write, 2);  // the first entry, after the header
  r.run();
  const size_t lines = static_cast<size_t>(std::count(r.rest.begin(), r.rest.end(), '\n'));
  EXPECT_EQ(lines, 3u) << r.rest;  // two progress lines and one message
  EXPECT_NE(r.rest.find("Error writing file entry in DAT file.\n"), std::string::npos) << r.rest;
}

// A new archive left by an interrupted run stays; the next name is taken.
TEST(BaleupFaults, ANewArchiveLeftBehindIsNotTouched) {
  FaultRun r;
  write_file(r.dir / "GAME.DAT.baleup-new", "left");
  EXPECT_EQ(r.run(), 0);
  EXPECT_EQ(r.rest, "FILE:0 one SIZE:600\n");
  EXPECT_EQ(read_text(r.dir / "GAME.DAT.baleup-new"), "left");
  EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 50u + 600);
}

// A start that can't be marked leaves no way back to put the archive in
// place: nothing is written, and the final step still runs where the run
// never left.
TEST(BaleupFaults, AStartThatCantBeMarkedWritesNothing) {
  FaultRun r;
  write_file(r.dir / "GAME.DAT", "an archive's bytes");
  fs::permissions(r.dir / "GAME.DAT", fs::perms::owner_read);
  r.os.fail(Call::mark_dir, 1);
  r.run();
  EXPECT_EQ(r.rest, "Can't create the output file.\n");
  EXPECT_EQ(r.os.calls(Call::set_owner_rw), 1);
  EXPECT_NE(fs::status(r.dir / "GAME.DAT").permissions() & fs::perms::owner_write, fs::perms::none);
  expect_archive_kept(r);
}

// A listing that fails is a failure wherever it fails, never a shorter
// listing: fail the Nth listing read, alone or with every one after it, for
// N = 1, 2, ... until a run reads no further.
TEST(BaleupFaults, AListingThatFailsIsReportedAndKeepsTheArchive) {
  const std::string expected[] = {
      "Can't scan directory GAME\n",
      "Can't scan directory AB,CD\n",
      "readir() returned NULL in header scan loop.\n",
      "FILE:0 one SIZE:600\nreadir() returned NULL in file copy loop.\n",
  };
  bool seen[4] = {};
  for (const bool on : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << n << (on ? " and on" : ""));
      FaultRun r;
      write_file(r.dir / "GAME.DAT", "an archive's bytes");
      r.os.fail(Call::next_entry, n, on);
      r.run();
      if (r.os.calls(Call::next_entry) < n) break;
      int which = 0;
      while (which < 4 && r.rest != expected[which]) ++which;
      ASSERT_LT(which, 4) << r.rest;
      seen[which] = true;
      expect_archive_kept(r);
    }
  }
  for (const bool s : seen) EXPECT_TRUE(s);
}

TEST(BaleupFaults, AMemberThatChangesBetweenPassesIsReportedAndKeepsTheArchive) {
  struct Case {
    const char* label;
    Bytes now;  // empty: deleted
    const char* out;
  };
  const Case cases[] = {
      {"grows", Bytes(700, 'x'), "File one changed while it was packed\nFile size don't match up\n"},
      {"shrinks", Bytes(100, 'x'), "File one changed while it was packed\nFile size don't match up\n"},
      {"other bytes, same size", Bytes(600, 'y'), "File one changed while it was packed\n"},
      {"deleted", Bytes{}, "readir() returned NULL in file copy loop.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultRun r;
    write_file(r.dir / "GAME.DAT", "an archive's bytes");
    const fs::path member = r.dir / "GAME/ab,cd/one";
    r.os.before_call = [&](Call kind, int nth) {
      if (kind != Call::open_list || nth != 4) return;  // GAME's, then each pass's: after the table pass
      if (c.now.empty()) {
        fs::remove(member);
      } else {
        write_file(member, c.now);
      }
    };
    r.run();
#if defined(_WIN32)
    // A file deleted while the run holds it open may stay listed until it is
    // closed: it is then copied as it was measured.
    if (c.now.empty() && r.rest == "FILE:0 one SIZE:600\n") {
      const Bytes archive = read_file(r.dir / "GAME.DAT");
      ASSERT_EQ(archive.size(), 50u + 600);
      EXPECT_EQ(Bytes(archive.begin() + 50, archive.end()), Bytes(600, 'x'));
      continue;
    }
#endif
    EXPECT_EQ(r.rest, std::string("FILE:0 one SIZE:600\n") + c.out);
    EXPECT_EQ(read_text(r.dir / "GAME.DAT"), "an archive's bytes");
    EXPECT_FALSE(fs::exists(r.dir / "GAME.DAT.baleup-new"));
  }
}

// A member the table pass kept open is copied through that handle: what
// stands at its name by the copy pass, renamed or put there in its place,
// is not read. Past the bound of files kept open (nothing is kept under a
// limit of 1) it is opened again by its listed name, as the copy pass lists it.
TEST(BaleupFaults, AKeptMemberIsCopiedAsMeasuredWhateverStandsAtItsName) {
  struct Case {
    const char* label;
    int max_open;
    bool replaced;  // else renamed to "two"
    const char* out;
  };
  const Case cases[] = {
#if !defined(_WIN32)  // Windows does not put a file in the place of one held open
    {"kept, replaced", 0, true, ""},
    {"opened again, replaced", 1, true, "File one changed while it was packed\n"},
#endif
    {"kept, renamed", 0, false, ""},
    {"opened again, renamed", 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultRun r;
    write_file(r.dir / "GAME.DAT", "an archive's bytes");
    r.os.max_open = c.max_open;
    const fs::path part = r.dir / "GAME/ab,cd";
    r.os.before_call = [&](Call kind, int nth) {
      if (kind != Call::open_list || nth != 4) return;  // GAME's, then each pass's: after the table pass
      if (c.replaced) {
        write_file(part / "new", Bytes(600, 'y'));
        fs::rename(part / "new", part / "one");
      } else {
        fs::rename(part / "one", part / "two");
      }
    };
    r.run();
    EXPECT_EQ(r.rest, std::string("FILE:0 one SIZE:600\n") + c.out);
    if (*c.out != '\0') {
      expect_archive_kept(r);
      continue;
    }
    const Bytes archive = read_file(r.dir / "GAME.DAT");
    ASSERT_EQ(archive.size(), 50u + 600);
    EXPECT_EQ(Bytes(archive.begin() + 50, archive.end()), Bytes(600, 'x'));
  }
}

// Standard output is the only place a failure is told: when it can't be
// written the run fails.
TEST(BaleupFaults, OutputThatCantBeWrittenFailsTheRun) {
  FaultRun r;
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

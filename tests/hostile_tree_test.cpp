// Trees made to break baleup, on the real file system: the built program
// where a tree can be laid out beforehand, and the run in process where the
// tree must change while it goes on. For each: the messages, the archive,
// and that nothing but the archive was touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "packer/packer.h"
#include "tests/faulty_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
namespace fs = std::filesystem;

std::string baleup(const TempDir& dir) {
  const Ran r = run_built(BALEUP_EXE, {"GAME.DAT"}, dir.path());
  EXPECT_EQ(r.status, 0);
  return r.rest;
}

TEST(HostileTree, NamesOfOneAndOfTwoHundredFiftyFiveBytesAnyBytesAbove127) {
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += "\xC3\xA9";  // 254 bytes of UTF-8
  longest += "x";
  struct Case {
    std::string name;
    const char* stored;  // the entry's 9 name bytes
  };
  const Case cases[] = {{"\xFF", "FF 00 00 00 00 00 00 00 00"},
                        {"a", "41 00 00 00 00 00 00 00 00"},
                        {longest, "C3 A9 C3 A9 C3 A9 C3 A9 00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    TempDir dir;
    fs::create_directories(dir / "GAME/ab,cd");
    write_file(dir / "GAME/ab,cd" / c.name, "abc");
    EXPECT_EQ(baleup(dir), "FILE:0 " + c.name + " SIZE:3\n");
    EXPECT_EQ(read_file(dir / "GAME.DAT"),
              concat({kHeaderAB, hex("00 26 32 00 00 00 03 00 00 00"), hex(c.stored), kEnd, hex("61 62 63")}));
  }
}

// A file name can hold bytes that would break a progress line or drive the
// terminal: the line shows them escaped, so one member is one line, while the
// archive stores the name's own bytes (the first 8, a-z upper-cased).
TEST(HostileTree, ControlBytesInANameShowEscapedAndAreStoredAsTheyAre) {
  struct Case {
    std::string name;
    const char* shown;
    const char* stored;  // the entry's 9 name bytes
  };
  const Case cases[] = {{"a\nFILE:1 x SIZE:9", "a\\nFILE:1 x SIZE:9", "41 0A 46 49 4C 45 3A 31 00"},
                        {"\x1b[2Jab", "\\033[2Jab", "1B 5B 32 4A 41 42 00 00 00"},
                        {"t\tb\r\x7f", "t\\tb\\r\\177", "54 09 42 0D 7F 00 00 00 00"},
                        {"\xC2\x9Bx", "\\302\\233x", "C2 9B 58 00 00 00 00 00 00"},
                        {"exe\xE2\x80\xAEtxt", "exe\\342\\200\\256txt", "45 58 45 E2 80 AE 54 58 00"},
                        {"A\xE2\x80\x8B.TXT", "A\\342\\200\\213.TXT", "41 E2 80 8B 2E 54 58 54 00"},
                        {"\xE2\x80\x8F"
                         "a",
                         "\\342\\200\\217a", "E2 80 8F 41 00 00 00 00 00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    fs::create_directories(dir / "GAME/ab,cd");
    write_file(dir / "GAME/ab,cd" / c.name, "abc");
    EXPECT_EQ(baleup(dir), std::string("FILE:0 ") + c.shown + " SIZE:3\n");
    EXPECT_EQ(read_file(dir / "GAME.DAT"),
              concat({kHeaderAB, hex("00 26 32 00 00 00 03 00 00 00"), hex(c.stored), kEnd, hex("61 62 63")}));
  }
}

// Entries that are no plain files: each is the only member, so that the
// listing order can't matter, and none makes the run wait or loop.
TEST(HostileTree, LinksAndDevicesCantHangTheRunOrReachPastTheTree) {
  struct Case {
    const char* label;
    const char* target;  // of the link "m" in the part directory
    std::string out;
  };
  const Case cases[] = {
      {"a link to itself", "m", "Can't open file m to calculate the checksum\n"},
      {"a loop of two links", "n", "Can't open file m to calculate the checksum\n"},
      {"a dangling link", "gone", "Can't open file m to calculate the checksum\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::create_directories(dir / "GAME/ab,cd");
    fs::create_symlink(c.target, dir / "GAME/ab,cd/m");
    if (std::string(c.target) == "n") fs::create_symlink("m", dir / "GAME/ab,cd/n");
    const std::string out = baleup(dir);
    if (std::string(c.target) == "n") {
      // Both links are members; whichever is listed first stops the run.
      EXPECT_TRUE(out == c.out || out == "Can't open file n to calculate the checksum\n") << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_FALSE(fs::exists(dir / "GAME.DAT"));  // none was there, none is left
    EXPECT_FALSE(fs::exists(dir / "GAME.DAT.baleup-new"));
  }
}

// Shell words, quoted.
std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(HostileTree, TheNewArchiveReachedThroughALinkIsNotCopiedIntoItself) {
  // The new archive has no name, but the run's own descriptor of it does
  // (after standard output and the starting directory's mark): reading it
  // into itself would never end. It is refused, and the old archive stays.
  TempDir dir;
  fs::create_directories(dir / "GAME/ab,cd");
  fs::create_symlink("/proc/self/fd/4", dir / "GAME/ab,cd/self");
  write_file(dir / "GAME.DAT", "old");
  const std::vector<std::string> was = tree(dir.path());
  // Descriptors past standard error closed, so that the mark takes 3 and the new archive 4.
  const std::string command = "cd " + sh_quote(dir.path().string()) +
                              " && exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && " + sh_quote(BALEUP_EXE) +
                              " GAME.DAT >out.txt";
  ASSERT_EQ(run_shell(command), 0);
  EXPECT_EQ(ran_as(RunResult{0, read_text(dir / "out.txt"), ""}, "baleup").rest,
            "File self is the archive being written\n");
  fs::remove(dir / "out.txt");
  EXPECT_EQ(read_text(dir / "GAME.DAT"), "old");
  EXPECT_EQ(tree(dir.path()), was);
}

TEST(HostileTree, AnArchivePathThatIsALinkLeavesWhatItNamesAlone) {
  TempDir dir;
  fs::create_directories(dir / "GAME/ab,cd");
  write_file(dir / "GAME/ab,cd/x", "abc");
  write_file(dir / "victim", "keep");
  fs::permissions(dir / "victim", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("victim", dir / "GAME.DAT");
  EXPECT_EQ(baleup(dir), "Can't create the output file.\n");
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_EQ(fs::status(dir / "victim").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// The final step changes a regular file only: what else stands at
// <stem>.DAT keeps its mode. "GAME.DAT/x" packs GAME into GAME.DAT/x, in a
// directory that the final step names.
TEST(HostileTree, TheFinalStepLeavesAllButARegularFileAlone) {
  struct Case {
    const char* label;
    const char* arg;
    std::string out;
  };
  const Case cases[] = {{"a directory", "GAME.DAT/x", "FILE:0 x SIZE:3\n"},
                        {"a FIFO without a reader", "GAME.DAT", "Can't create the output file.\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::create_directories(dir / "GAME/ab,cd");
    write_file(dir / "GAME/ab,cd/x", "abc");
    const fs::path dat = dir / "GAME.DAT";
    if (std::string(c.arg) == "GAME.DAT") {
      ASSERT_EQ(::mkfifo(dat.c_str(), 0644), 0);
    } else {
      fs::create_directory(dat);
    }
    fs::permissions(dat, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(run_built(BALEUP_EXE, {c.arg}, dir.path()).rest, c.out);
    EXPECT_EQ(fs::symlink_status(dat).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

// In process, so that the tree can change between the passes.
TEST(HostileTree, APartDirectoryThatVanishesPartWay) {
  struct Case {
    int listing;  // removed before this listing is opened: GAME's, the count's, then the one read from
    std::string out;
  };
  const Case cases[] = {{2, "No files found.\n"}, {3, "readir() returned NULL in header scan loop.\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    TempDir dir;
    fs::create_directories(dir / "GAME/ab,cd");
    write_file(dir / "GAME/ab,cd/one", Bytes(600, 'x'));
    write_file(dir / "GAME/other", "keep");
    FaultyPlatform os;
    os.before_call = [&](Call kind, int nth) {
      if (kind == Call::open_list && nth == c.listing) fs::remove_all(dir / "GAME/ab,cd");
    };
    dir.enter();
    const Ran r = run_in_process(run_packer, "baleup", os, {"GAME.DAT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.rest, c.out);
    EXPECT_EQ(test::tree(dir.path()), (std::vector<std::string>{"GAME/", "GAME/other"}));
  }
}

// A member that reads differently every time: the kernel's random uuid.
TEST(HostileTree, AMemberThatChangesWhileItIsPackedIsReported) {
  if (!fs::exists("/proc/sys/kernel/random/uuid")) GTEST_SKIP() << "no /proc here";
  TempDir dir;
  fs::create_directories(dir / "GAME/ab,cd");
  fs::create_symlink("/proc/sys/kernel/random/uuid", dir / "GAME/ab,cd/u");
  write_file(dir / "GAME.DAT", "old");
  EXPECT_EQ(baleup(dir), "FILE:0 u SIZE:37\nFile u changed while it was packed\n");
  EXPECT_EQ(read_text(dir / "GAME.DAT"), "old");
  EXPECT_FALSE(fs::exists(dir / "GAME.DAT.baleup-new"));
}

// Standard output is the only place a failure is told: when it can't be
// written, every program says so by its status.
TEST(HostileTree, OutputThatCantBeWrittenFailsEveryProgram) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  fs::create_directories(dir / "GAME/ab,cd");
  write_file(dir / "GAME/ab,cd/x", "abc");
  for (const char* exe : {BALEUP_EXE, UNBALE_EXE, BALELIST_EXE}) {
    SCOPED_TRACE(exe);
    const std::string command = "cd " + sh_quote(dir.path().string()) + " && " + sh_quote(exe) + " GAME.DAT >/dev/full";
    const int raw = run_shell(command);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
  }
  EXPECT_EQ(read_file(dir / "GAME.DAT").size(), 53u);  // the archive itself was written
}

// A full file system, made for the run alone: a 400 KiB tmpfs in a mount
// namespace of its own (root only), holding the old archive, with the tree
// reached through a link from outside it. Whatever bytes can't be written,
// the messages name the first region lost first and every member that lost
// bytes, each right after the progress line of the member whose bytes fell
// short, and the old archive stays as it was with nothing beside it.
TEST(HostileTree, AFullFileSystemIsReportedWhereTheBytesWereLostAndKeepsTheArchive) {
  if (::geteuid() != 0 || run_shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  const std::string table =
      "Error writing header in DAT file.\nError writing file entry in DAT file.\nError writing file entry in DAT "
      "file.\nError writing file entry in DAT file.\nError writing file entry in DAT file.\nError writing file "
      "entry in DAT file.\nError writing ENDFILE entry in DAT file.\n";
  const auto data = [](int j) { return "Error writing data from " + std::to_string(j) + "\n"; };
  struct Case {
    const char* label;
    int filler_kib;                  // taken from the file system before the run
    std::vector<std::string> after;  // the messages after each member's progress line
  };
  const Case cases[] = {
      {"room for two members", 0, {"", "", data(2), data(3), data(4)}},
      {"no room at all", 400, {table + data(0), data(1), data(2), data(3), data(4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::create_directories(dir / "full");
    fs::create_directories(dir / "tree/ab,cd");
    for (const char* name : {"m0", "m1", "m2", "m3", "m4"}) write_file(dir / "tree/ab,cd" / name, Bytes(153600, 'm'));
    const std::string script =
        "mount -t tmpfs -o size=400k none \"$1\" && cd \"$1\" && ln -s \"$2\" GAME && printf old >GAME.DAT && "
        "{ [ \"$5\" = 0 ] || head -c \"$5\"k /dev/zero >filler 2>/dev/null; true; } && "
        "\"$3\" GAME.DAT >\"$4/out\"; echo $? >\"$4/status\"; cat GAME.DAT >\"$4/archive\"; ls -A >\"$4/listing\"";
    const std::string command = "unshare -m sh -c " + sh_quote(script) + " sh " + sh_quote((dir / "full").string()) +
                                " " + sh_quote((dir / "tree").string()) + " " + sh_quote(BALEUP_EXE) + " " +
                                sh_quote(dir.path().string()) + " " + std::to_string(c.filler_kib);
    ASSERT_EQ(run_shell(command), 0);
    const std::string rest = ran_as(RunResult{0, read_text(dir / "out"), ""}, "baleup").rest;
    // The members are alike but for their names, listed in the file system's order.
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      const std::string line = "FILE:" + std::to_string(i) + " m";
      const size_t at = rest.find(line);
      ASSERT_NE(at, std::string::npos) << rest;
      expected += line + rest.substr(at + line.size(), 1) + " SIZE:153600\n" + c.after[static_cast<size_t>(i)];
    }
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(read_text(dir / "status"), "0\n");
    EXPECT_EQ(read_text(dir / "archive"), "old");
    const std::string listing = read_text(dir / "listing");
    EXPECT_TRUE(listing == "GAME\nGAME.DAT\n" || listing == "GAME\nGAME.DAT\nfiller\n") << listing;
  }
}

// unbale on the same full file system, the archive reached through a link
// from outside it: BIG's file holds the bytes that fit, each of its blocks
// from the first that did not is told once, and SMALL, with no room left,
// once; the run ends as any other.
TEST(HostileTree, AFullFileSystemTellsEveryBlockUnbaleCouldNotWrite) {
  if (::geteuid() != 0 || run_shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  TempDir dir;
  Bytes big(600000);  // 1,172 blocks
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  const Bytes abc = text("abc");
  const uint32_t at = 12 + 19 * 3;
  write_file(dir / "GAME.DAT", concat({kHeaderAB, rec(0, sum_of(big), at, 600000, "BIG"),
                                       rec(0, sum_of(abc), at + 600000, 3, "SMALL"), kEnd, big, abc}));
  fs::create_directories(dir / "full");
  const std::string script =
      "mount -t tmpfs -o size=400k none \"$1\" && cd \"$1\" && ln -s \"$2/GAME.DAT\" GAME.DAT && "
      "\"$3\" GAME.DAT >\"$2/out\"; echo $? >\"$2/status\"; cat GAME/AB,CD/BIG >\"$2/BIG\"; "
      "cat GAME/AB,CD/SMALL >\"$2/SMALL\"";
  ASSERT_EQ(run_shell("unshare -m sh -c " + sh_quote(script) + " sh " + sh_quote((dir / "full").string()) + " " +
                      sh_quote(dir.path().string()) + " " + sh_quote(UNBALE_EXE)),
            0);
  const Bytes got = read_file(dir / "BIG");
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), big.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
  EXPECT_EQ(ran_as(RunResult{0, read_text(dir / "out"), ""}, "unbale").rest,
            times(1172 - got.size() / 512, "Error writing file BIG\n") + "Error writing file SMALL\n");
  EXPECT_EQ(read_text(dir / "status"), "0\n");
  EXPECT_EQ(read_text(dir / "SMALL"), "");
}

// strace following the run; the leak check of a sanitized build, which
// can't work under a tracer, is left out.
const std::string kStrace = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq";

// `prefix` followed by the digits of `i`, one of many members' names.
std::string numbered(const char* prefix, int i) {
  char name[16];
  (void)std::snprintf(name, sizeof name, "%s%d", prefix, i);
  return name;
}

// Real system calls failed, or the run killed at one, by strace's fault
// injection: `strace -e inject=CALL:...:when=N` acts on the Nth such call.
struct TracedRun {
  TempDir dir;
  TempDir logs;  // beside the tree, which must hold nothing else
  std::string out;
  std::string trace;

  // A part directory of `members` small files, and an old archive.
  explicit TracedRun(int members) {
    fs::create_directories(dir / "GAME/ab,cd");
    for (int i = 0; i < members; ++i) write_file(dir / "GAME/ab,cd" / numbered("m", i), "abc");
    write_file(dir / "GAME.DAT", "old");
  }
  // Runs baleup under strace with `options`; its output goes to `out`, the
  // calls it traced to `trace`. False when the run was killed.
  bool run(const std::string& options) {
    const std::string out_file = (logs / "out.txt").string();
    const std::string trace_file = (logs / "trace.txt").string();
    const std::string command = "cd " + sh_quote(dir.path().string()) + " && " + kStrace + " -o " +
                                sh_quote(trace_file) + " " + options + " " + sh_quote(BALEUP_EXE) + " GAME.DAT >" +
                                sh_quote(out_file);
    const int status = run_shell(command);
    out = read_text(out_file);  // a run killed may have printed nothing yet
    if (status == 0) out = ran_as(RunResult{0, out, ""}, "baleup").rest;
    trace = read_text(trace_file);
    return status == 0;
  }
  // Only the old archive and the tree are in the folder.
  void expect_archive_kept(int members) const {
    EXPECT_EQ(read_text(dir / "GAME.DAT"), "old");
    EXPECT_EQ(tree(dir.path()).size(), 3u + static_cast<size_t>(members));
  }
};

bool have_strace() { return run_shell("strace -V >/dev/null 2>&1") == 0; }

// A listing read that fails with "no such file", which the C library turns
// into the end of the listing, anywhere in the run: the run fails, or, where
// it fell on a read that ends the listing anyway, packs every member.
TEST(TracedBaleup, AListingThatEndsEarlyIsNeverTakenForTheWholeDirectory) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  constexpr int kMembers = 2100;  // several reads of a listing each
  // ENOENT: the C library takes it for the listing's end, so only the count
  // can tell; EIO: a failed read, never taken for the end.
  for (const char* error : {"ENOENT", "EIO"}) {
    SCOPED_TRACE(error);
    const bool told = std::string(error) == "EIO";
    bool failed = false;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      TracedRun r(kMembers);
      ASSERT_TRUE(r.run(std::string("-e inject=getdents64:error=") + error + ":when=" + std::to_string(n)));
      if (r.trace.find("(INJECTED)") == std::string::npos) break;  // fewer listing reads than n
      if (!told && std::count(r.out.begin(), r.out.end(), '\n') == kMembers) {
        EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 12u + 19u * (kMembers + 1) + 3u * kMembers);
        continue;
      }
      failed = true;
      if (told) {  // where the reading pass meets it, in the words of a listing that ended early
        EXPECT_TRUE(r.out.find("Can't scan directory ") != std::string::npos ||
                    r.out.find("readir() returned NULL in header scan loop.\n") != std::string::npos)
            << r.out;
      } else {
        EXPECT_TRUE(r.out.find("Can't scan directory ") != std::string::npos ||
                    r.out.find("readir() returned NULL in header scan loop.\n") != std::string::npos ||
                    r.out.find("Directory AB,CD changed while it was packed\n") != std::string::npos ||
                    r.out == "No comma found in directory name ..\n" || r.out == "No files found.\n")
            << r.out;
      }
      r.expect_archive_kept(kMembers);
    }
    EXPECT_TRUE(failed);
  }
}

// The new archive reaches the disk before it takes the archive's place, and
// the directory's new entry after.
TEST(TracedBaleup, TheNewArchiveIsOnTheDiskBeforeTheRenameAndTheDirectoryAfter) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  TracedRun r(3);
  ASSERT_TRUE(r.run("-e trace=fsync,fdatasync,linkat,rename,renameat,renameat2"));
  EXPECT_EQ(r.out.size(), 3 * std::string("FILE:0 m0 SIZE:3\n").size()) << r.out;
  const size_t rename = r.trace.find("rename");
  ASSERT_NE(rename, std::string::npos) << r.trace;
  EXPECT_NE(r.trace.rfind("fsync(", rename), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("fsync(", rename), std::string::npos) << r.trace;
  EXPECT_EQ(read_file(r.dir / "GAME.DAT").size(), 12u + 19u * 4 + 9u);
}

// A run killed part-way leaves the old archive as it was and nothing beside
// it: killed while it reads members, before it syncs, before it names the
// new archive.
TEST(TracedBaleup, ARunKilledPartWayLeavesNothingBehind) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  for (const char* at : {"pread64:signal=KILL:when=1", "pread64:signal=KILL:when=20", "pwrite64:signal=KILL:when=1",
                         "fsync:signal=KILL:when=1", "linkat:signal=KILL:when=1"}) {
    SCOPED_TRACE(at);
    TracedRun r(40);
    EXPECT_FALSE(r.run(std::string("-e inject=") + at));
    r.expect_archive_kept(40);
  }
}

// Ctrl-C, a closed terminal or a termination request part-way: the run ends
// as the signal ends it (128 and its number), and nothing is left beside the
// old archive, even where the new one had a name for the moment: made by its
// link, or left by a rename the signal came before.
TEST(TracedBaleup, AnInterruptedRunLeavesNothingBehind) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* at;
    int status;
  };
  const Case cases[] = {{"pread64:signal=INT:when=2", 130},
                        {"fsync:signal=TERM:when=1", 143},
                        {"linkat:signal=HUP:when=1", 129},
                        {"renameat:error=EINTR:signal=INT:when=1", 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    TracedRun r(40);
    const std::string command = "cd " + sh_quote(r.dir.path().string()) + " && " + kStrace +
                                " -o /dev/null -e inject=" + c.at + " " + sh_quote(BALEUP_EXE) + " GAME.DAT >/dev/null";
    const int raw = run_shell(command);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    r.expect_archive_kept(40);
  }
}

// Where the file system makes no file without a name (FUSE's NTFS, root
// only), the new archive is made under a name beside the archive: a clean
// run puts it in place, and an interrupted one removes it on its way out.
TEST(TracedBaleup, ANamedNewArchiveIsRemovedWhenTheRunIsInterrupted) {
  if (!have_strace() || ::geteuid() != 0 || !fs::exists("/dev/fuse") ||
      run_shell("command -v ntfs-3g mkntfs >/dev/null") != 0 || run_shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs strace, root, FUSE, ntfs-3g and mount namespaces";
  }
  TempDir dir;
  fs::create_directories(dir / "GAME/ab,cd");
  for (int i = 0; i < 20; ++i) write_file(dir / "GAME/ab,cd" / numbered("m", i), "abc");
  const std::string script =
      "cd \"$1\" && truncate -s 16M img && mkdir d && mkntfs -q -F -f img >/dev/null 2>&1 && ntfs-3g img d && "
      "cp -r GAME d/ && printf old >d/GAME.DAT && cd d && "
      "{ strace -f -qq -o /dev/null -e inject=pread64:signal=INT:when=3 \"$2\" GAME.DAT >/dev/null; echo $? "
      ">../status; ls -A >../interrupted; \"$2\" GAME.DAT >../out; ls -A >../clean; wc -c <GAME.DAT >../size; }; "
      "cd .. && umount d";
  ASSERT_EQ(run_shell("unshare -m sh -c " + sh_quote(script) + " sh " + sh_quote(dir.path().string()) + " " +
                      sh_quote(BALEUP_EXE)),
            0);
  EXPECT_EQ(read_text(dir / "status"), "130\n");
  EXPECT_EQ(read_text(dir / "interrupted"), "GAME\nGAME.DAT\n");
  const std::string out = read_text(dir / "out");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4 + 20);
  EXPECT_EQ(read_text(dir / "clean"), "GAME\nGAME.DAT\n");
  EXPECT_EQ(read_text(dir / "size"), std::to_string(12 + 19 * 21 + 3 * 20) + "\n");
}

// A reader that stops after the first line (`head`, a pager quit early)
// ends no run: each program does all its work and ends with 1, as for any
// output it could not write. Enough lines that they can't all wait in the pipe.
TEST(HostileTree, AReaderThatStopsEarlyEndsNoRun) {
  constexpr int kMembers = 5000;
  TempDir dir;
  // An archive whose every member has a bad checksum: a line each from unbale and balelist.
  Bytes archive = kHeaderAB;
  const uint32_t data = 12 + 19 * (kMembers + 1);
  for (int i = 0; i < kMembers; ++i) {
    const Bytes entry = rec(0, 0, data + static_cast<uint32_t>(i), 1, numbered("M", i));
    archive.insert(archive.end(), entry.begin(), entry.end());
  }
  archive = concat({archive, kEnd, Bytes(kMembers, 'x')});
  write_file(dir / "BAD.DAT", archive);
  fs::create_directories(dir / "GAME/ab,cd");
  for (int i = 0; i < kMembers; ++i) write_file(dir / "GAME/ab,cd" / numbered("m", i), "abc");
  write_file(dir / "GAME.DAT", "old");
  struct Case {
    const char* exe;
    const char* arg;
  };
  for (const Case& c : {Case{UNBALE_EXE, "BAD.DAT"}, Case{BALELIST_EXE, "BAD.DAT"}, Case{BALEUP_EXE, "GAME.DAT"}}) {
    SCOPED_TRACE(c.exe);
    const std::string script = "cd \"$1\" && \"$2\" \"$3\" | head -n 1 >/dev/null; exit \"${PIPESTATUS[0]}\"";
    const int raw = run_shell("bash -c " + sh_quote(script) + " bash " + sh_quote(dir.path().string()) + " " +
                              sh_quote(c.exe) + " " + c.arg);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(raw), 1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "BAD/AB,CD"), fs::directory_iterator()), kMembers);
  EXPECT_EQ(read_file(dir / "GAME.DAT").size(), 12u + 19u * (kMembers + 1) + 3u * kMembers);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);  // nothing beside
}

// A file size limit (`prlimit --fsize`) is a failed write, reported where it
// falls: unbale cuts the member that passes it, says so, and writes the
// next; baleup names the member whose bytes were lost and keeps the archive.
TEST(HostileTree, AFileSizeLimitIsAFailedWrite) {
  if (run_shell("command -v prlimit >/dev/null") != 0) GTEST_SKIP() << "needs prlimit";
  TempDir dir;
  Bytes big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const Bytes abc = text("abc");
  write_file(dir / "CUT.DAT", concat({kHeaderAB, rec(0, sum_of(big), 69, 10000, "BIG"),
                                      rec(0, sum_of(abc), 10069, 3, "SMALL"), kEnd, big, abc}));
  fs::create_directories(dir / "GAME/ab,cd");
  write_file(dir / "GAME/ab,cd/a", big);
  write_file(dir / "GAME.DAT", "old");
  const auto limited = [&](const char* exe, const char* arg) {
    const std::string command =
        "cd " + sh_quote(dir.path().string()) + " && prlimit --fsize=5000 " + sh_quote(exe) + " " + arg + " >out.txt";
    const int raw = run_shell(command);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    std::string out = read_text(dir / "out.txt");
    fs::remove(dir / "out.txt");
    return out;
  };
  // BIG's 10,000 bytes are 20 blocks; from the one that holds byte 5,000 on, 11 did not arrive.
  EXPECT_EQ(ran_as(RunResult{0, limited(UNBALE_EXE, "CUT.DAT"), ""}, "unbale").rest,
            times(11, "Error writing file BIG\n"));
  EXPECT_EQ(read_file(dir / "CUT/AB,CD/BIG").size(), 5000u);
  EXPECT_EQ(read_text(dir / "CUT/AB,CD/SMALL"), "abc");

  EXPECT_EQ(ran_as(RunResult{0, limited(BALEUP_EXE, "GAME.DAT"), ""}, "baleup").rest,
            "FILE:0 a SIZE:10000\nError writing data from 0\n");
  EXPECT_EQ(read_text(dir / "GAME.DAT"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            4);  // CUT.DAT, CUT, GAME, GAME.DAT
}

// Every system call of a run failed on the real system, in turn: the Nth
// call of each kind, alone and with every later one, for N = 1, 2, ... until
// strace injects nothing more. A failure is told, or it harms nothing: a run
// that says nothing wrong has done all its work (the archive replaced whole,
// every member unpacked, the listing read to its end), and a run that says
// something went wrong has left the old archive as it was. A retried call
// (EINTR) and a listing read that the C library takes for the end (ENOENT)
// are among the failures. A run that can't even start (its loader's calls)
// changes nothing.
TEST(TracedRuns, EverySystemCallThatFailsIsToldOrHarmless) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  struct Failure {
    const char* calls;  // the system calls failed, one kind at a time
    const char* error;
  };
  // EINTR is retried, so it is failed once at a time only: from the Nth call
  // on, a retry would meet it for ever, as no real interrupted call does.
  const Failure failures[] = {
      {"openat", "EIO"},      {"newfstatat", "EIO"},
      {"fstat", "EIO"},       {"close", "EIO"},
      {"getdents64", "EIO"},  {"getdents64", "ENOENT"},
      {"pread64", "EIO"},     {"pread64", "EINTR"},
      {"pwrite64", "ENOSPC"}, {"pwrite64", "EINTR"},
      {"write", "EPIPE"},     {"fsync", "EIO"},
      {"fsync", "EINTR"},     {"linkat", "EIO"},
      {"renameat", "EXDEV"},  {"unlinkat", "EIO"},
      {"mkdir", "EACCES"},    {"chdir", "ENOENT"},
      {"fchdir", "EIO"},      {"fchmod", "EPERM"},
      {"fchown", "EPERM"},    {"rt_sigprocmask", "EINVAL"},
  };
  int injected = 0;
  for (const char* program : {"baleup", "unbale", "balelist"}) {
    for (const Failure& f : failures) {
#if defined(__SANITIZE_ADDRESS__)
      // The sanitizer's runtime makes writes of its own, as it starts and
      // ends, and stops the run where they fail: no test of the program.
      if (std::string(f.calls) == "write") continue;
#endif
      for (const bool on : {false, true}) {
        if (on && std::string(f.error) == "EINTR") continue;
        for (int n = 1;; ++n) {
          SCOPED_TRACE(testing::Message()
                       << program << " " << f.calls << "=" << f.error << " #" << n << (on ? " and on" : ""));
          TempDir dir;
          TempDir logs;
          fs::create_directories(dir / "GAME/ab,cd");
          for (int i = 0; i < 3; ++i) {
            write_file(dir / "GAME/ab,cd" / numbered("m", i), std::string(static_cast<size_t>(3 + i), 'x'));
          }
          write_file(dir / "GAME.DAT", kExample);
          const std::vector<std::string> before = tree(dir.path());
          const std::string exe = std::string(program) == "baleup"   ? BALEUP_EXE
                                  : std::string(program) == "unbale" ? UNBALE_EXE
                                                                     : BALELIST_EXE;
          // A coverage build writes its counters as the run ends, with open,
          // stat, write and close: where those fail, the counters go to the
          // scratch directory, so that a failed write can't spoil the build's.
          const std::string calls = f.calls;
          const bool counters_meet_it =
              calls == "openat" || calls == "newfstatat" || calls == "write" || calls == "close";
          const std::string counters =
              counters_meet_it ? "GCOV_PREFIX=" + sh_quote((logs / "gcov").string()) + " " : std::string();
          std::string command = "cd " + sh_quote(dir.path().string()) + " && ";
          command += counters;
          command += kStrace + " -o " + sh_quote((logs / "trace").string());
          command += std::string(" -e inject=") + f.calls + ":error=" + f.error + ":when=" + std::to_string(n);
          command += on ? "+ " : " ";
          command += sh_quote(exe) + " GAME.DAT >" + sh_quote((logs / "out").string());
          const int raw = run_shell(command);
          if (read_text(logs / "trace").find("(INJECTED)") == std::string::npos) break;
          ++injected;
          ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
          const int status = WEXITSTATUS(raw);
          const std::string out = read_text(logs / "out");
          std::string rest;
          const std::string title = std::string(program) == "baleup"   ? "TORVEL DAT packer v0.1"
                                    : std::string(program) == "unbale" ? "TORVEL DAT extractor v0.1"
                                                                       : "TORVEL DAT lister v0.1";
          const bool started =
              starts_with_banner(out, title, &rest) || (status == 1 && out.empty());  // its output lost from the start
          if (!started) {  // the loader's own calls: nothing ran
            EXPECT_EQ(status, 127) << out;
            EXPECT_EQ(tree(dir.path()), before);
            continue;
          }
          const bool said_nothing =
              std::string(program) == "baleup"
                  ? std::count(rest.begin(), rest.end(), '\n') == 3 && rest.find("FILE:2 ") != std::string::npos &&
                        rest.find("Error") == std::string::npos && rest.find("Can't") == std::string::npos
              : std::string(program) == "unbale" ? rest.empty()
                                                 : rest.find("no problems") != std::string::npos;
          const bool lost_output = status == 1 && std::string(program) != "balelist";
          if (std::string(program) == "baleup") {
            const Bytes archive = read_file(dir / "GAME.DAT");
            if (said_nothing || (lost_output && archive != kExample)) {
              EXPECT_EQ(archive.size(), 12u + 19 * 4 + 12) << rest;  // replaced whole
              EXPECT_EQ(tree(dir.path()), before);
            } else {
              EXPECT_EQ(archive, kExample) << rest;  // kept as it was
              EXPECT_EQ(tree(dir.path()), before) << rest;
            }
          } else if (std::string(program) == "unbale") {
            EXPECT_EQ(status, lost_output ? 1 : 0);
            if (said_nothing && !lost_output) {
              EXPECT_EQ(read_text(dir / "GAME/AA,BBB/A.TXT"), "abc");
              EXPECT_TRUE(fs::exists(dir / "GAME/AA,BBB/EMPTY.DA"));
            }
          } else {
            EXPECT_EQ(status, said_nothing ? 0 : 1) << rest;
            EXPECT_EQ(tree(dir.path()), before);
          }
        }
      }
    }
  }
  EXPECT_GT(injected, 100);
}

}  // namespace
}  // namespace dat

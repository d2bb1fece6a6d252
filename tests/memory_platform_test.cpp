// The in-memory file system behaves as the real one does where the programs
// can tell: paths, links, listings, failures; and unbale and baleup run whole on it.
#include "tests/memory_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/extractor.h"
#include "packer/packer.h"
#include "tests/test_support.h"

namespace dat {
namespace {

TEST(MemoryPlatform, ResolvesPathsAndLinksAsPosixDoes) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_dir("/a") && os.add_dir("/a/b") && os.add_file("/a/f", "abc"));
  ASSERT_TRUE(os.add_link("/a/up", "..") && os.add_link("/a/loop", "loop") && os.add_link("/a/to_f", "f"));
  ASSERT_TRUE(os.set_current("/a/b"));
  uint8_t buf[8];
  const int f = os.open_read("../../a/./f");  // ".." of the root is the root
  ASSERT_GE(f, 0);
  EXPECT_EQ(os.read(f, buf, 8), 3);
  EXPECT_EQ(os.read(f, buf, 8), 0);
  EXPECT_TRUE(os.close(f));
  EXPECT_GE(os.open_read("/a/to_f"), 0);
  EXPECT_EQ(os.open_read("/a/loop"), -1);
  EXPECT_EQ(os.create_write("/a/to_f"), -1);  // never written through a link
  EXPECT_FALSE(os.set_owner_rw("/a/to_f"));
  EXPECT_FALSE(os.set_owner_rw("/a/b"));  // a regular file only
  EXPECT_TRUE(os.change_dir("/a/up/a/b/.."));
  EXPECT_EQ(os.create_write("f/x"), -1);  // a file is no directory
  EXPECT_FALSE(os.make_dir("b"));         // taken
  EXPECT_EQ(os.tree("/a"), (std::vector<std::string>{"b/", "f", "loop -> loop", "to_f -> f", "up -> .."}));
}

TEST(MemoryPlatform, ListingsShowTheDirectoryAsItStandsAndFailuresAreChosen) {
  MemoryPlatform os;
  os.dots = MemoryPlatform::Dots::last;
  ASSERT_TRUE(os.add_dir("/d") && os.add_file("/d/x", "") && os.add_link("/d/l", "/d"));
  const int list = os.open_list("/d");
  std::vector<std::string> seen;
  for (ListEntry e{}; os.next_entry(list, e) == Listed::entry;) {
    seen.push_back(std::string(e.name) + (e.is_directory ? "/" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "l/", "./", "../"}));
  ASSERT_TRUE(os.remove("/d/x"));
  const int again = os.open_list("/d");  // the directory as it now stands
  ListEntry e{};
  ASSERT_EQ(os.next_entry(again, e), Listed::entry);
  EXPECT_STREQ(e.name, "l");
  EXPECT_EQ(os.open_listings(), 2);
  os.close_list(list);
  os.close_list(again);
  EXPECT_EQ(os.open_listings(), 0);

  // Writes are held above this file system and reach it as one: where that
  // falls short (a byte, by the failure chosen; the rest, for want of space),
  // the close says so.
  os.fail(Call::write, 1);
  os.space = 5;
  const int w = os.create_write("/d/out");
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(os.write(w, bytes, 4), 4u);
  EXPECT_EQ(os.write(w, bytes, 4), 4u);
  EXPECT_EQ(os.calls(Call::write), 0);
  EXPECT_FALSE(os.close(w));
  EXPECT_EQ(*os.bytes_of("/d/out"), std::string("\x01\x02\x03\x04\x01", 5));
  EXPECT_EQ(os.lost_writes, 1);
  EXPECT_EQ(os.failed(Call::write), 1);
}

TEST(MemoryPlatform, ThePackersArchiveUnpacksInMemoryToTheExampleTree) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/aa,bbb"));
  ASSERT_TRUE(os.add_file("/w/GAME/aa,bbb/a.txt", "abc") && os.add_file("/w/GAME/aa,bbb/Empty.dat", ""));
  ASSERT_TRUE(os.set_current("/w"));
  test::Args pack{"baleup", "GAME.DAT"};
  EXPECT_EQ(run_packer(os, pack.argc(), pack.argv()), 0);
  const test::Bytes example = test::hex(
      "41 41 00 00 00 42 42 42 00 00 00 01 00 26 45 00 00 00 03 00 00 00 41 2E 54 58 54 00 00 00 00"
      "00 00 48 00 00 00 00 00 00 00 45 4D 50 54 59 2E 44 41 00 00 00 00 00 00 00 00 00 00 00 45 4E 44"
      "46 49 4C 45 00 00 61 62 63");
  EXPECT_EQ(*os.bytes_of("/w/GAME.DAT"), std::string(example.begin(), example.end()));
  EXPECT_EQ(os.open_files() + os.open_listings() + os.open_marks(), 0);

  ASSERT_TRUE(os.remove("/w/GAME"));
  test::Args unpack{"unbale", "GAME.DAT"};
  EXPECT_EQ(run_extractor(os, unpack.argc(), unpack.argv()), 0);
  EXPECT_EQ(os.tree("/w"), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/AA,BBB/", "GAME/AA,BBB/A.TXT",
                                                     "GAME/AA,BBB/EMPTY.DA"}));
  EXPECT_EQ(*os.bytes_of("/w/GAME/AA,BBB/A.TXT"), "abc");
}

// A read-only archive is refused, as a system refuses it to anyone but its
// administrator, and the final step makes it writable, so that a second run
// replaces it.
TEST(MemoryPlatform, AReadOnlyArchiveIsRefusedThenMadeWritableForTheNextRun) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/aa,bbb"));
  ASSERT_TRUE(os.add_file("/w/GAME/aa,bbb/a.txt", "abc") && os.add_file("/w/GAME.DAT", "old", true));
  ASSERT_TRUE(os.set_current("/w"));
  EXPECT_EQ(test::run_in_process(run_packer, "baleup", os, {"GAME.DAT"}).rest, "Can't create the output file.\n");
  EXPECT_EQ(*os.bytes_of("/w/GAME.DAT"), "old");
  EXPECT_FALSE(os.read_only("/w/GAME.DAT"));
  EXPECT_EQ(test::run_in_process(run_packer, "baleup", os, {"GAME.DAT"}).rest, "FILE:0 a.txt SIZE:3\n");
  EXPECT_EQ(os.bytes_of("/w/GAME.DAT")->size(), 53u);
}

// A member that grows between the passes runs past the data the table
// describes: it is reported, and the members after it are neither read nor
// called changed.
TEST(MemoryPlatform, AMemberThatGrowsIsTheOnlyOneCalledChanged) {
  MemoryPlatform os;
  os.dots = MemoryPlatform::Dots::none;
  ASSERT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/ab,cd"));
  ASSERT_TRUE(os.add_file("/w/GAME/ab,cd/a", "abc") && os.add_file("/w/GAME/ab,cd/b", "xyz"));
  ASSERT_TRUE(os.add_file("/w/GAME.DAT", "old") && os.set_current("/w"));
  os.before_call = [&](Call kind, int nth) {
    // Before the copy pass's listing: GAME's, then one for each pass.
    if (kind == Call::open_list && nth == 4) (void)os.set_bytes("/w/GAME/ab,cd/a", std::string(600, 'a'));
  };
  EXPECT_EQ(test::run_in_process(run_packer, "baleup", os, {"GAME.DAT"}).rest,
            "FILE:0 a SIZE:3\nFILE:1 b SIZE:3\nFile a changed while it was packed\nFile size don't match up\n");
  EXPECT_EQ(*os.bytes_of("/w/GAME.DAT"), "old");
}

// More members than the packer lets wait in the archive's buffer, twice
// over, every one of whose bytes is lost: each is named once, in order, and
// the old archive stays.
TEST(MemoryPlatform, EveryMemberThatLostBytesIsNamedOncePastTheBuffersReach) {
  constexpr int kMembers = 130;
  MemoryPlatform os;
  ASSERT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/ab,cd"));
  ASSERT_TRUE(os.add_file("/w/GAME.DAT", "old"));
  std::string progress;
  std::string lost;
  for (int i = 0; i < kMembers; ++i) {
    const std::string index = std::to_string(i);
    std::string name = "m";
    name += index;
    ASSERT_TRUE(os.add_file("/w/GAME/ab,cd/" + name, "x"));
    progress.append("FILE:").append(index).append(" ").append(name).append(" SIZE:1\n");
    lost.append("Error writing data from ").append(index).append("\n");
  }
  ASSERT_TRUE(os.set_current("/w"));
  os.space = 12 + 19 * (kMembers + 1);  // the header and the table, no data
  const test::Ran r = test::run_in_process(run_packer, "baleup", os, {"GAME.DAT"});
  EXPECT_EQ(r.rest, progress + lost);
  EXPECT_EQ(*os.bytes_of("/w/GAME.DAT"), "old");
  EXPECT_EQ(os.tree("/w").size(), 3u + kMembers);  // GAME.DAT and the tree, nothing beside them
}

// Members past the bound of files kept open between the passes are opened
// again by name: the same archive and output whatever the bound, never more
// than the bound open at once, and nothing left open however the run ends.
TEST(MemoryPlatform, ThePackerKeepsAtMostHalfItsOpenFilesAndClosesThemAll) {
  struct Case {
    int max_open;
    int fail_listing;  // the nth listing read fails (0: none)
  };
  // Listing reads: 11 to count (10 members and the end), 10 in the table
  // pass, then the copy pass.
  const Case cases[] = {{1024, 0}, {8, 0}, {1, 0}, {0, 0}, {1 << 20, 0}, {8, 25}, {1024, 25}, {8, 15}};
  std::string first_archive;
  std::string first_output;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_open << " " << c.fail_listing);
    MemoryPlatform os;
    os.dots = MemoryPlatform::Dots::none;
    ASSERT_TRUE(os.add_dir("/w") && os.add_dir("/w/GAME") && os.add_dir("/w/GAME/ab,cd"));
    for (int i = 0; i < 10; ++i) {
      std::string path = "/w/GAME/ab,cd/m";
      path += static_cast<char>('0' + i);
      ASSERT_TRUE(os.add_file(path, std::string(static_cast<size_t>(100 * i + 1), static_cast<char>('a' + i))));
    }
    ASSERT_TRUE(os.set_current("/w"));
    os.max_open = c.max_open;
    if (c.fail_listing > 0) os.fail(Call::next_entry, c.fail_listing);
    test::Args pack{"baleup", "GAME.DAT"};
    EXPECT_EQ(run_packer(os, pack.argc(), pack.argv()), 0);
    EXPECT_EQ(os.open_files() + os.open_listings() + os.open_marks(), 0);
    EXPECT_LE(os.peak_reading, c.max_open / 2 + 2);  // kept, the table read back, one opened again
    if (c.fail_listing > 0) {
      EXPECT_NE(os.output.find(c.fail_listing > 21 ? "readir() returned NULL in file copy loop.\n"
                                                   : "readir() returned NULL in header scan loop.\n"),
                std::string::npos);
      continue;
    }
    const std::string* archive = os.bytes_of("/w/GAME.DAT");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->size(), 12u + 11 * 19 + 4510);
    if (first_archive.empty()) {
      first_archive = *archive;
      first_output = os.output;
    }
    EXPECT_EQ(*archive, first_archive);
    EXPECT_EQ(os.output, first_output);
  }
}

}  // namespace
}  // namespace dat

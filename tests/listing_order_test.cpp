// What depends on the order in which a file system lists a directory, on the
// in-memory file system, where the test chooses that order: the members'
// order in the archive, which subdirectory is the part directory, and which
// of two members stops a run.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "packer/packer.h"
#include "tests/memory_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
using Dots = MemoryPlatform::Dots;

// A fresh in-memory tree with the working directory /w.
struct Tree {
  MemoryPlatform os;
  Tree() { EXPECT_TRUE(os.add_dir("/w") && os.set_current("/w")); }
  Ran baleup() { return run_in_process(run_packer, "baleup", os, {"GAME.DAT"}); }
  std::string archive() const { return *os.bytes_of("/w/GAME.DAT"); }
};

std::string bytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ListingOrder, MembersArePackedInTheOrderTheyAreListed) {
  const Bytes header = hex("41 41 00 00 00 42 42 42 00 00 00 01");
  const Bytes a = hex("00 26 45 00 00 00 03 00 00 00 41 2E 54 58 54 00 00 00 00");
  const Bytes empty_last = hex("00 00 48 00 00 00 00 00 00 00 45 4D 50 54 59 2E 44 41 00");
  const Bytes empty_first = hex("00 00 45 00 00 00 00 00 00 00 45 4D 50 54 59 2E 44 41 00");
  const Bytes a_after = hex("00 26 45 00 00 00 03 00 00 00 41 2E 54 58 54 00 00 00 00");
  struct Case {
    std::vector<std::string> order;
    std::string out;
    Bytes archive;
  };
  const Case cases[] = {
      {{"a.txt", "Empty.dat"},
       "FILE:0 a.txt SIZE:3\nFILE:1 Empty.dat SIZE:0\nFile Empty.dat is empty!?\n",
       concat({header, a, empty_last, kEnd, text("abc")})},
      {{"Empty.dat", "a.txt"},
       "FILE:0 Empty.dat SIZE:0\nFile Empty.dat is empty!?\nFILE:1 a.txt SIZE:3\n",
       concat({header, empty_first, a_after, kEnd, text("abc")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order[0]);
    Tree t;
    ASSERT_TRUE(t.os.add_dir("/w/GAME") && t.os.add_dir("/w/GAME/aa,bbb"));
    for (const std::string& name : c.order) {
      ASSERT_TRUE(t.os.add_file("/w/GAME/aa,bbb/" + name, name == "a.txt" ? "abc" : ""));
    }
    const Ran r = t.baleup();
    EXPECT_EQ(r.rest, c.out);
    EXPECT_EQ(t.archive(), bytes(c.archive));
  }
}

// The part directory is the last subdirectory listed, wherever "." and ".."
// stand in the listing; a folder listed after it (a copy, a new folder) is
// taken instead, and the run stops with the archive kept.
TEST(ListingOrder, TheLastSubdirectoryListedIsThePartDirectory) {
  struct Case {
    const char* label;
    Dots dots;
    std::vector<std::string> dirs;  // in listing order
    std::string out;
  };
  const Case cases[] = {
      {"dots first", Dots::first, {"ab,cd", "ef,gh"}, "FILE:0 x SIZE:3\n"},
      {"dots last", Dots::last, {"ab,cd", "ef,gh"}, "FILE:0 x SIZE:3\n"},
      {"no dots", Dots::none, {"ab,cd", "ef,gh"}, "FILE:0 x SIZE:3\n"},
      {"a new folder after it", Dots::first, {"ef,gh", "New folder"}, "No comma found in directory name NEW FOLDER\n"},
      {"a copy after it",
       Dots::last,
       {"ef,gh", "ef,gh - Copy"},
       "Can't open directory ef,gh - Co\n"},  // the name is cut to 10 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Tree t;
    t.os.dots = c.dots;
    ASSERT_TRUE(t.os.add_file("/w/GAME.DAT", "old") && t.os.add_dir("/w/GAME") && t.os.add_file("/w/GAME/file", ""));
    for (const std::string& d : c.dirs) {
      ASSERT_TRUE(t.os.add_dir("/w/GAME/" + d) && t.os.add_file("/w/GAME/" + d + "/x", "abc"));
    }
    const Ran r = t.baleup();
    EXPECT_EQ(r.rest, c.out);
    if (r.rest == "FILE:0 x SIZE:3\n") {
      EXPECT_EQ(t.archive().substr(0, 12), bytes(hex("45 46 00 00 00 47 48 00 00 00 00 01")));
    } else {
      EXPECT_EQ(t.archive(), "old");
    }
  }
}

// Of two links that name each other, the one listed first stops the run.
TEST(ListingOrder, TheFirstListedOfTwoLoopingLinksStopsTheRun) {
  struct Link {
    const char* name;
    const char* target;
  };
  const Link m{"m", "n"};
  const Link n{"n", "m"};
  for (const auto& [first, second] : {std::pair{m, n}, std::pair{n, m}}) {
    SCOPED_TRACE(first.name);
    Tree t;
    ASSERT_TRUE(t.os.add_dir("/w/GAME") && t.os.add_dir("/w/GAME/ab,cd"));
    for (const Link& l : {first, second}) ASSERT_TRUE(t.os.add_link(std::string("/w/GAME/ab,cd/") + l.name, l.target));
    EXPECT_EQ(t.baleup().rest, std::string("Can't open file ") + first.name + " to calculate the checksum\n");
    EXPECT_EQ(t.os.bytes_of("/w/GAME.DAT"), nullptr);
  }
}

}  // namespace
}  // namespace dat

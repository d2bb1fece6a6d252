// The packer's 4 GiB limit, met with a member that never ends: it is read,
// and written to the new archive, up to the limit, so it sits in a binary of
// its own, labelled "large".
#include <gtest/gtest.h>

#include <iterator>

#include "tests/test_support.h"

namespace dat {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
TEST(BaleupLarge, AnEndlessMemberStopsAtTheArchivesSizeLimit) {
  test::TempDir dir;
  fs::create_directories(dir / "GAME/ab,cd");
  fs::create_symlink("/dev/zero", dir / "GAME/ab,cd/m");
  EXPECT_EQ(test::run_built(BALEUP_EXE, {"GAME.DAT"}, dir.path()).rest,
            "FILE:0 m \nFile m makes the archive too large\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // GAME alone
}
#endif

}  // namespace
}  // namespace dat

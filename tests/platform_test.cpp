// The native platform's buffering must not hide a failure or change a byte.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/buffered_platform.h"
#include "platform/platform.h"
#include "tests/faulty_platform.h"
#include "tests/memory_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

// A text's bytes, for a write.
const uint8_t* raw_bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(NativePlatform, ReadsAndSeeksGiveTheFileBytesWherePositioned) {
  test::TempDir dir;
  Bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 256);
  test::write_file(dir / "f", data);

  Platform& os = native_platform();
  const int f = os.open_read((dir / "f").string().c_str());
  ASSERT_GE(f, 0);
  uint8_t block[512];
  // Hop between a "table" near the start and "data" further on, as the extractor does.
  for (const uint64_t at : {12u, 150000u, 31u, 199990u, 50u, 70000u, 12u}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(os.seek(f, at));
    const int64_t got = os.read(f, block, sizeof block);
    const size_t want = std::min<size_t>(sizeof block, data.size() - at);
    ASSERT_EQ(got, static_cast<int64_t>(want));
    EXPECT_EQ(0, std::memcmp(block, data.data() + at, want));
  }
  ASSERT_TRUE(os.seek(f, 1u << 30));  // past the end: nothing to read
  EXPECT_EQ(os.read(f, block, sizeof block), 0);
  EXPECT_TRUE(os.close(f));
}

TEST(NativePlatform, SequentialReadsGiveEveryByteOnceWhateverTheRequestSize) {
  test::TempDir dir;
  Bytes data(300007);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 509);
  test::write_file(dir / "f", data);

  Platform& os = native_platform();
  // Requests of every size cross the edges of what is buffered.
  for (const uint32_t request : {19u, 512u, 4097u, 200000u}) {
    for (const uint64_t from : {0u, 12u, 150001u}) {
      SCOPED_TRACE(testing::Message() << "request " << request << " from " << from);
      const int f = os.open_read((dir / "f").string().c_str());
      ASSERT_GE(f, 0);
      ASSERT_TRUE(os.seek(f, from));
      Bytes got;
      std::vector<uint8_t> block(request);
      int64_t n = 0;
      while ((n = os.read(f, block.data(), request)) > 0) {
        got.insert(got.end(), block.begin(), block.begin() + n);
        if (n < request) {
          EXPECT_EQ(os.read(f, block.data(), request), 0);  // fewer only at the end
        }
      }
      EXPECT_EQ(n, 0);
      EXPECT_EQ(got, Bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.end()));
      EXPECT_TRUE(os.close(f));
    }
  }
}

TEST(NativePlatform, WritesArriveWholeAfterClose) {
  test::TempDir dir;
  Bytes data(300001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 9));
  Platform& os = native_platform();
  const int f = os.create_write((dir / "out").string().c_str());
  ASSERT_GE(f, 0);
  for (size_t at = 0; at < data.size(); at += 512) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(512, data.size() - at));
    ASSERT_EQ(os.write(f, data.data() + at, n), n);
  }
  EXPECT_TRUE(os.close(f));
  EXPECT_EQ(test::read_file(dir / "out"), data);
}

// A number that names no listing, file or mark this run holds, or a file that
// is not the new archive, is refused and changes nothing; two listings at
// once are all the packer needs, and a third finds no room.
TEST(NativePlatform, HandlesThatNameNothingOfTheirKindAreRefused) {
  test::TempDir dir;
  test::write_file(dir / "A.DAT", "old");
  const std::string path = dir.path().string();
  Platform& os = native_platform();
  const int first = os.open_list(path.c_str());
  const int second = os.open_list(path.c_str());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_LT(os.open_list(path.c_str()), 0);
  os.close_list(second);
  ListEntry entry{};
  for (const int none : {-1, second, 2}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(os.read_list(none, entry), Listed::failed);
    os.close_list(none);
  }
  EXPECT_EQ(os.read_list(first, entry), Listed::entry);  // the listing still open goes on
  os.close_list(first);

  FileInfo info{};
  EXPECT_FALSE(os.file_info(-1, info));
  EXPECT_FALSE(os.set_file_owner_rw(-1));
  EXPECT_FALSE(os.return_to_dir(-1));
  dir.enter();
  const int mark = os.mark_dir();
  ASSERT_GE(mark, 0);
  const int file = os.create_write("other");
  ASSERT_GE(file, 0);
  EXPECT_FALSE(os.put_archive(-1, mark, "A.DAT"));
  EXPECT_FALSE(os.put_archive(file, mark, "A.DAT"));  // no new archive: the old one stays
  os.close_archive(file);                             // nor closed, nor removed
  EXPECT_TRUE(os.close(file));
  EXPECT_TRUE(os.return_to_dir(mark));
  EXPECT_EQ(test::read_text(dir / "A.DAT"), "old");
  EXPECT_TRUE(fs::exists(dir / "other"));
}

TEST(NativePlatform, OwnerReadAndWriteRefuseADirectory) {
  test::TempDir dir;
  fs::create_directory(dir / "GAME.DAT");
  EXPECT_FALSE(native_platform().set_owner_rw((dir / "GAME.DAT").string().c_str()));
}

#if !defined(_WIN32)
TEST(NativePlatform, OwnerReadAndWriteGoToARegularFileOnly) {
  test::TempDir dir;
  test::write_file(dir / "file", "abc");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0444), 0);
  fs::create_symlink("file", dir / "link");
  struct Case {
    const char* name;
    bool changed;
  };
  Platform& os = native_platform();
  for (const Case& c :
       {Case{"file", true}, Case{"dir", false}, Case{"fifo", false}, Case{"link", false}, Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    for (const char* other : {"file", "dir", "fifo"}) ASSERT_EQ(::chmod((dir / other).c_str(), 0444), 0);
    EXPECT_EQ(os.set_owner_rw(path.c_str()), c.changed);
    const fs::path looked_at = std::string(c.name) == "link" ? dir / "file" : path;
    if (fs::exists(fs::symlink_status(looked_at))) {
      EXPECT_EQ(fs::symlink_status(looked_at).permissions() & fs::perms::all,
                c.changed ? fs::perms::owner_read | fs::perms::owner_write
                          : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
  }
}

// Names that differ by any byte are two files here: a name is its own key.
TEST(NativePlatform, ANameIsItsOwnKey) {
  Platform& os = native_platform();
  for (const char* name : {"note", "NOTE", "LEVEL01.", "A . ", "\xC3\xA4", "\xE9t"}) {
    SCOPED_TRACE(name);
    char key[64];
    const size_t n = os.file_name_key(name, key, sizeof key);
    EXPECT_EQ(std::string(key, n), name);
  }
  char small[3];
  EXPECT_EQ(os.file_name_key("ABCD", small, sizeof small), 0u);  // does not fit
}

TEST(NativePlatform, AFailedWriteBeneathTheBufferIsReported) {
  Platform& os = native_platform();  // a file size limit is a failed write from here on
  test::TempDir dir;
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit limit = was;
  limit.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int f = os.create_write((dir / "f").c_str());
  const int g = os.create_write((dir / "g").c_str());
  uint8_t block[512] = {};
  uint32_t taken = 512;
  int blocks = 0;
  while (f >= 0 && taken == 512 && blocks < 1000) {
    taken = os.write(f, block, 512);
    ++blocks;
  }
  const uint32_t after = os.write(f, block, 1);
  const bool f_closed = os.close(f);
  const uint32_t held = os.write(g, block, 512) + os.write(g, block, 512);  // held, not yet written
  const uint64_t g_lost = os.flush(g);
  const bool g_closed = os.close(g);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ASSERT_GE(f, 0);
  EXPECT_LT(taken, 512u);  // once the held bytes fail, writes fall short
  EXPECT_EQ(after, 0u);
  EXPECT_FALSE(f_closed);
  EXPECT_EQ(fs::file_size(dir / "f"), 1000u);
  EXPECT_EQ(held, 1024u);
  EXPECT_EQ(g_lost, 1000u);  // and the flush says so, and where
  EXPECT_FALSE(g_closed);
}

// The listing tells its end from a failure: a directory removed while it is
// listed ends, it does not fail; a listing of a file can't be opened.
TEST(NativePlatform, AListingEndsAfterItsLastEntry) {
  test::TempDir dir;
  test::write_file(dir / "a", "x");
  Platform& os = native_platform();
  const int list = os.open_list(dir.path().c_str());
  ASSERT_GE(list, 0);
  ListEntry entry{};
  int entries = 0;
  Listed got = Listed::entry;
  while ((got = os.read_list(list, entry)) == Listed::entry) ++entries;
  EXPECT_EQ(got, Listed::end);
  EXPECT_EQ(entries, 3);  // ".", ".." and a
  os.close_list(list);
  EXPECT_LT(os.open_list((dir / "a").c_str()), 0);
}

// The archive is never written over: the new one is made beside it with no
// name, from the directory marked at the start wherever the run then is, and
// put in its place whole, with the old one's owner and group; one never put
// in place leaves nothing behind.
TEST(NativePlatform, ANewArchiveHasNoNameUntilItTakesTheArchivesPlace) {
  test::TempDir dir;
  Platform& os = native_platform();
  fs::create_directories(dir / "sub/dir");
  test::write_file(dir / "sub/A.DAT", "old bytes");
  fs::create_symlink("A.DAT", dir / "sub/link");
  EXPECT_TRUE(os.writable_or_absent((dir / "sub/A.DAT").c_str()));
  EXPECT_TRUE(os.writable_or_absent((dir / "sub/missing").c_str()));
  EXPECT_FALSE(os.writable_or_absent((dir / "sub/link").c_str()));
  EXPECT_FALSE(os.writable_or_absent((dir / "sub/dir").c_str()));
  ASSERT_EQ(::chown((dir / "sub/A.DAT").c_str(), 65534, 65534), 0);  // CI runs as root

  dir.enter();
  const int mark = os.mark_dir();
  ASSERT_GE(mark, 0);
  ASSERT_TRUE(os.change_dir("sub/dir"));  // the run moves on; the mark says where the archive is
  const std::vector<std::string> before = test::tree(dir.path());
  const int f = os.create_archive(mark, "sub/A.DAT");
  ASSERT_GE(f, 0);
  EXPECT_EQ(test::tree(dir.path()), before);  // no name yet
  ASSERT_EQ(os.write(f, raw_bytes(std::string("new")), 3), 3u);
  EXPECT_TRUE(os.sync(f));
  EXPECT_FALSE(os.put_archive(f, mark, "sub/dir"));  // a directory stands there: it stays
  EXPECT_TRUE(fs::is_directory(dir / "sub/dir"));
  EXPECT_EQ(test::read_text(dir / "sub/A.DAT"), "old bytes");
  ASSERT_TRUE(os.put_archive(f, mark, "sub/A.DAT"));
  os.close_archive(f);
  EXPECT_EQ(test::read_text(dir / "sub/A.DAT"), "new");
  EXPECT_EQ(test::tree(dir.path()), before);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/A.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int g = os.create_archive(mark, "sub/A.DAT");  // a run that fails
  ASSERT_GE(g, 0);
  ASSERT_EQ(os.write(g, raw_bytes(std::string("lost")), 4), 4u);
  os.close_archive(g);
  EXPECT_EQ(test::tree(dir.path()), before);
  EXPECT_EQ(test::read_text(dir / "sub/A.DAT"), "new");
  EXPECT_TRUE(os.return_to_dir(mark));
}

// A run waits for Enter before its console window closes only where the
// window was made for it and shows its output: started from the desktop or
// by a dropped file, never from a command prompt, a script or another
// program, nor with its output or input redirected.
TEST(ConsoleClosesWithRun, OnlyAConsoleOfItsOwnThatItWritesToAndReadsFrom) {
  struct Case {
    const char* label;
    unsigned programs;
    bool output;
    bool input;
    bool waits;
  };
  const Case cases[] = {
      {"made for the run", 1, true, true, true},     {"shared with a command prompt", 2, true, true, false},
      {"output redirected", 1, false, true, false},  {"input redirected", 1, true, false, false},
      {"no console at all", 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(console_closes_with_run(c.programs, c.output, c.input), c.waits);
  }
}

// A name the file system refuses is told from a file it refuses.
TEST(NativePlatform, CreatingTellsARefusedNameFromARefusedFile) {
  test::TempDir dir;
  Platform& os = native_platform();
  EXPECT_EQ(os.create_write((dir / std::string(300, 'n')).c_str()), kNameRefused);
  fs::create_directory(dir / "dir");
  EXPECT_EQ(os.create_write((dir / "dir").c_str()), -1);
  EXPECT_EQ(os.create_write((dir / "missing/x").c_str()), -1);

  // "No such file" for a name in the current directory is the name's fault
  // only while that directory is there: in one removed meanwhile, the file's.
  fs::create_directory(dir / "gone");
  const fs::path was_in = fs::current_path();
  fs::current_path(dir / "gone");
  fs::remove(dir / "gone");
  EXPECT_EQ(os.create_write("x"), -1);
  fs::current_path(was_in);
}
#endif

// The buffered layer over the in-memory file system, whose reads, writes
// and closes beneath the buffers fail where a test says.

// A file's bytes as the system holds them now.
std::string on_disk(const MemoryPlatform& os, const char* path) {
  const std::string* bytes = os.bytes_of(path);
  return bytes == nullptr ? "(none)" : *bytes;
}

TEST(BufferedPlatform, ALostWriteIsToldWhereItsFirstByteWent) {
  const std::string block(512, 'b');
  for (const uint64_t room : {uint64_t{0}, uint64_t{1000}, uint64_t{131072}, uint64_t{200000}}) {
    SCOPED_TRACE(room);
    MemoryPlatform os;
    os.space = room;
    const int f = os.create_write("/out");
    ASSERT_GE(f, 0);
    uint64_t handed = 0;
    uint32_t taken = 512;
    while (taken == 512 && handed < 400000) {
      taken = os.write(f, raw_bytes(block), 512);
      handed += taken;
    }
    const bool flushed = os.flush(f) == kNothingLost;
    EXPECT_EQ(flushed, room >= handed);
    EXPECT_EQ(os.flush(f), room >= handed ? kNothingLost : room);  // and again
    if (!flushed) {
      EXPECT_EQ(os.write(f, raw_bytes(block), 1), 0u);  // every later write falls short
    }
    EXPECT_EQ(os.close(f), flushed);
    EXPECT_EQ(on_disk(os, "/out").size(), std::min(room, handed));
  }
}

TEST(BufferedPlatform, AReadFailureIsAFailureAndTheNextReadTriesAgain) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_file("/in", std::string(1000, 'r')));
  os.fail_beneath(Call::read, 1);
  os.fail_beneath(Call::close, 1);
  const int f = os.open_read("/in");
  uint8_t block[512];
  EXPECT_EQ(os.read(f, block, 512), -1);
  EXPECT_EQ(os.read(f, block, 512), 512);
  EXPECT_EQ(os.write(f, block, 1), 0u);  // a file being read takes no bytes
  EXPECT_EQ(os.flush(f), 0u);            // a file being read has nothing to write out
  EXPECT_TRUE(os.close(f));              // nothing of a read file is lost by a failed close
  EXPECT_EQ(os.failed_beneath(Call::close), 1);
  EXPECT_EQ(os.read(f, block, 1), -1);
  EXPECT_FALSE(os.close(f));
}

// Reading other files takes the written file's window: its held bytes are
// written out then, and a loss there shows at its next write.
TEST(BufferedPlatform, HeldBytesOfAFileWhoseWindowIsTakenAreWrittenOrReported) {
  for (const uint64_t room : {uint64_t{1} << 20, uint64_t{100}}) {
    SCOPED_TRACE(room);
    MemoryPlatform os;
    const char* const names[] = {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"};
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(os.add_file(names[i], std::string(300, static_cast<char>('a' + i))));
    os.space = room;
    const int out = os.create_write("/out");
    uint8_t block[512] = {};
    ASSERT_EQ(os.write(out, block, 300), 300u);
    int in[8];
    for (int i = 0; i < 8; ++i) {  // more files read at once than there are windows: every window taken
      in[i] = os.open_read(names[i]);
      ASSERT_GE(in[i], 0);
      EXPECT_EQ(os.read(in[i], block, 512), 300);
      EXPECT_EQ(block[299], 'a' + i);
    }
    for (const int f : in) EXPECT_TRUE(os.close(f));
    EXPECT_EQ(on_disk(os, "/out").size(), std::min<uint64_t>(room, 300));
    EXPECT_EQ(os.write(out, block, 10), room >= 300 ? 10u : 0u);
    EXPECT_EQ(os.flush(out), room >= 300 ? kNothingLost : room);
    EXPECT_EQ(os.close(out), room >= 310);
  }
}

// A read of kDirectBytes or more takes what a window holds at its start
// from there and the rest from the system, as the file is now, straight
// into the caller's buffer; the window stays for the small reads (an
// archive's entry table between the reads of its members' data).
TEST(BufferedPlatform, ADirectReadTakesTheWindowsPartAndTheRestFromTheSystem) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_file("/in", std::string(300000, 'a')));
  const int f = os.open_read("/in");
  std::vector<uint8_t> big(kDirectBytes);
  uint8_t block[512];
  ASSERT_EQ(os.read(f, block, 512), 512);                      // the window holds the first 128 KiB
  ASSERT_TRUE(os.set_bytes("/in", std::string(300000, 'b')));  // changed under the window
  ASSERT_TRUE(os.seek(f, 1000));
  ASSERT_EQ(os.read(f, big.data(), kDirectBytes), kDirectBytes);
  EXPECT_EQ(big[kDirectBytes - 1001], 'a');
  EXPECT_EQ(big[kDirectBytes - 1000], 'b');
  const int64_t expected[] = {kDirectBytes, 300000 - 1000 - 2 * int64_t{kDirectBytes}, 0};
  for (const int64_t e : expected) {
    EXPECT_EQ(os.read(f, big.data(), kDirectBytes), e);
    EXPECT_EQ(big[0], 'b');
  }
  ASSERT_TRUE(os.seek(f, 0));
  ASSERT_EQ(os.read(f, block, 512), 512);
  EXPECT_EQ(block[0], 'a');
  ASSERT_TRUE(os.seek(f, 0));  // the window holds all that is asked
  ASSERT_EQ(os.read(f, big.data(), kDirectBytes), kDirectBytes);
  EXPECT_EQ(big[kDirectBytes - 1], 'a');
  EXPECT_TRUE(os.close(f));
}

// A direct read whose start a window holds, where the system's read of the
// rest fails: the held bytes come, and the failure at the next read.
TEST(BufferedPlatform, ADirectReadThatFailsPastTheWindowsPartGivesThatPartFirst) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_file("/in", std::string(300000, 'a')));
  const int f = os.open_read("/in");
  std::vector<uint8_t> big(kDirectBytes);
  ASSERT_EQ(os.read(f, big.data(), 512), 512);
  os.fail_beneath(Call::read, os.calls_beneath(Call::read) + 1, true);
  EXPECT_EQ(os.read(f, big.data(), kDirectBytes), kDirectBytes - 512);
  EXPECT_EQ(os.read(f, big.data(), kDirectBytes), -1);
  EXPECT_TRUE(os.close(f));
}

// A sync of a file that lost bytes fails: they are not on the disk.
TEST(BufferedPlatform, ASyncAfterALossFails) {
  MemoryPlatform os;
  const int out = os.create_write("/out");
  uint8_t bytes[10] = {};
  ASSERT_EQ(os.write(out, bytes, 10), 10u);
  EXPECT_TRUE(os.sync(out));
  os.space = 0;
  ASSERT_EQ(os.write(out, bytes, 10), 10u);  // held: the loss shows as it goes out
  EXPECT_FALSE(os.sync(out));
  EXPECT_EQ(on_disk(os, "/out").size(), 10u);
  EXPECT_FALSE(os.close(out));
}

// A direct read is one read from the system: where the system gives fewer
// bytes than asked before the end (a FIFO, a kernel file), so does it, and
// only the end gives 0. A small read fills its window up to the end.
TEST(BufferedPlatform, ADirectReadIsOneReadFromTheSystem) {
  struct Case {
    uint32_t piece;
    uint32_t n;
    std::vector<int64_t> got;
  };
  const Case cases[] = {{0, kDirectBytes, {5000, 0}},
                        {1000, kDirectBytes, {1000, 1000, 1000, 1000, 1000, 0}},
                        {1000, 4096, {4096, 904, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.piece << " " << c.n);
    MemoryPlatform os;
    ASSERT_TRUE(os.add_file("/in", std::string(5000, 'w')));
    os.read_piece = c.piece;
    const int f = os.open_read("/in");
    std::vector<uint8_t> big(kDirectBytes);
    for (const int64_t e : c.got) EXPECT_EQ(os.read(f, big.data(), c.n), e);
  }
}

// A write of kDirectBytes or more goes after the bytes held before it, and a
// loss in it is told at its first byte that did not reach the file.
TEST(BufferedPlatform, ADirectWriteFollowsTheHeldBytes) {
  for (const uint64_t room : {uint64_t{1} << 20, uint64_t{1000}, uint64_t{100}}) {
    SCOPED_TRACE(room);
    MemoryPlatform os;
    os.space = room;
    const int f = os.create_write("/out");
    const std::string small(300, 's');
    const std::string big(kDirectBytes, 'B');
    ASSERT_EQ(os.write(f, raw_bytes(small), 300), 300u);
    const uint32_t taken = os.write(f, raw_bytes(big), kDirectBytes);
    const uint64_t all = 300 + uint64_t{kDirectBytes};
    EXPECT_EQ(taken, room >= all ? kDirectBytes : room >= 300 ? room - 300 : 0);
    EXPECT_EQ(os.flush(f), room >= all ? kNothingLost : room);
    EXPECT_EQ(os.write(f, raw_bytes(small), 10), room >= all ? 10u : 0u);
    EXPECT_EQ(os.close(f), room >= all + 10);
    const std::string whole = small + big + small.substr(0, 10);
    EXPECT_EQ(on_disk(os, "/out"), whole.substr(0, std::min<uint64_t>(room, whole.size())));
  }
}

// A number that names no open file, or a call the file was not opened for,
// is refused without touching any file; a full table closes the handle it
// could not take.
TEST(BufferedPlatform, HandlesThatNameNoFileOrTheWrongKindAreRefused) {
  MemoryPlatform os;
  ASSERT_TRUE(os.add_file("/in", "abc"));
  int opened = 0;
  while (os.open_read("/in") >= 0) ++opened;
  EXPECT_GE(opened, 3);  // the archive, a member and room to spare
  EXPECT_EQ(os.open_files(), opened);
  uint8_t block[1] = {'x'};
  for (const int none : {-1, opened}) {
    EXPECT_EQ(os.read(none, block, 1), -1);
    EXPECT_EQ(os.write(none, block, 1), 0u);
    EXPECT_EQ(os.flush(none), 0u);
    EXPECT_FALSE(os.seek(none, 0));
    EXPECT_FALSE(os.sync(none));
    EXPECT_FALSE(os.close(none));
    EXPECT_FALSE(os.set_file_owner_rw(none));
  }
  EXPECT_FALSE(os.seek(0, uint64_t{1} << 63));
  EXPECT_FALSE(os.sync(0));  // a file only read
  ASSERT_TRUE(os.close(0));
  const int out = os.create_write("/out");
  ASSERT_GE(out, 0);                      // a freed slot is taken again
  EXPECT_EQ(os.read(out, block, 1), -1);  // a file being written is not read
  ASSERT_EQ(os.write(out, raw_bytes(std::string("ab")), 2), 2u);
  EXPECT_TRUE(os.seek(out, 0));  // the held bytes go first, then writes go where sought
  ASSERT_EQ(os.write(out, block, 1), 1u);
  EXPECT_EQ(os.flush(out), kNothingLost);
  os.fail_beneath(Call::close, os.calls_beneath(Call::close) + 1);
  EXPECT_FALSE(os.close(out));  // a written file that fails to close may have lost its bytes
  EXPECT_EQ(on_disk(os, "/out"), "xb");
  // Two slots freed apart: each is taken again, the open one between them passed over.
  ASSERT_TRUE(os.close(1));
  ASSERT_TRUE(os.close(3));
  EXPECT_EQ(os.open_read("/in"), 0);
  EXPECT_EQ(os.open_read("/in"), 1);
  EXPECT_EQ(os.open_read("/in"), 3);
  EXPECT_EQ(os.open_read("/in"), -1);
}

// A flush that fails is its write to the system failing: the bytes held
// are lost from their first, and a flush with none held loses nothing.
TEST(BufferedPlatform, AFlushThatFailsLosesTheBytesItHeld) {
  MemoryPlatform os;
  os.fail_beneath(Call::flush, 1);
  os.fail_beneath(Call::flush, 3);
  const int f = os.create_write("/out");
  EXPECT_EQ(os.flush(f), kNothingLost);  // nothing held
  ASSERT_EQ(os.write(f, raw_bytes(std::string("abcd")), 4), 4u);
  EXPECT_EQ(os.flush(f), kNothingLost);
  ASSERT_EQ(os.write(f, raw_bytes(std::string("efgh")), 4), 4u);
  EXPECT_EQ(os.flush(f), 7u);  // one byte short, as any failed write
  EXPECT_FALSE(os.close(f));
  EXPECT_EQ(on_disk(os, "/out"), "abcdefg");
  EXPECT_EQ(os.lost_writes, 1);
}

}  // namespace
}  // namespace dat

namespace dat {
namespace {

// A printed text is shown safe for a terminal: the control bytes escaped as C
// writes them (a byte 0x80-0x9F standing alone too, as no UTF-8 character
// holds it here), every other byte as it stands; the format's own line
// break is untouched.
TEST(Print, ControlBytesInATextShowEscapedAndEveryOtherByteAsItIs) {
  std::string all;
  std::string shown;
  for (int b = 1; b <= 0xFF; ++b) {
    all += static_cast<char>(b);
    char octal[8];
    if (b >= 7 && b <= 13) {
      const char* named[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
      shown += named[b - 7];
    } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      (void)std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(b));
      shown += octal;
    } else {
      shown += static_cast<char>(b);
    }
  }
  FaultyPlatform os;
  print(os, "[%s]\n", all.c_str());
  EXPECT_EQ(os.output, "[" + shown + "]\n");

  FaultyPlatform numbers;
  print(numbers, "%u %lX %02X %02X %llu 100%%", 0u, 0xABCDEFul, 7u, 0xA5u, 18446744073709551615ull);
  EXPECT_EQ(numbers.output, "0 ABCDEF 07 A5 18446744073709551615 100%");

  FaultyPlatform pinned;
  print(pinned, "%s", "\x1b[2J\x7f\xc3\xa9");
  EXPECT_EQ(pinned.output, "\\033[2J\\177\xc3\xa9");

  // Forms the compiler refuses in a literal format print nothing and take
  // no argument: an unknown conversion, a '%' at the very end.
  FaultyPlatform odd;
  const char* forms[] = {"a%qb%", "%"};
  print(odd, forms[0], "never read");
  print(odd, forms[1], "never read");
  EXPECT_EQ(odd.output, "ab");
}

// Characters that drive a terminal or reorder text without showing
// themselves print as the octal escapes of their UTF-8 bytes, and a byte
// 0x80-0x9F outside a UTF-8 character as its own; letters in UTF-8 or a code
// page, and a byte that merely fails to be UTF-8, stand as they are.
// A message longer than the piece it is gathered in goes out whole, in order,
// and so does a name longer than that piece on its own.
TEST(Print, AMessageOfAnyLengthGoesOutWhole) {
  for (const size_t length : {size_t{300}, size_t{600}}) {
    SCOPED_TRACE(length);
    FaultyPlatform os;
    const std::string name(length, 'n');
    const std::string escaped(200, '\x1b');
    print(os, "%s|%s|%s\n", name.c_str(), escaped.c_str(), name.c_str());
    std::string shown;
    for (int i = 0; i < 200; ++i) shown += "\\033";
    std::string whole = name;
    whole.append("|").append(shown).append("|").append(name).append("\n");
    EXPECT_EQ(os.output, whole);
  }
}

TEST(Print, InvisibleControlsShowEscapedByteByByteAndTextAsItIs) {
  struct Case {
    const char* label;
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"U+0080, the first C1 control", "A\xC2\x80Z", "A\\302\\200Z"},
      {"U+009B, the control sequence introducer", "\xC2\x9B[2J", "\\302\\233[2J"},
      {"U+009F, the last C1 control", "\xC2\x9F", "\\302\\237"},
      {"U+2028, the line separator", "A\xE2\x80\xA8Z", "A\\342\\200\\250Z"},
      {"U+2029, the paragraph separator", "\xE2\x80\xA9", "\\342\\200\\251"},
      {"U+202A, left-to-right embedding", "\xE2\x80\xAA", "\\342\\200\\252"},
      {"U+202E, right-to-left override", "exe.\xE2\x80\xAEtxt", "exe.\\342\\200\\256txt"},
      {"U+2066, left-to-right isolate", "\xE2\x81\xA6", "\\342\\201\\246"},
      {"U+2069, pop directional isolate", "\xE2\x81\xA9", "\\342\\201\\251"},
      {"a lone 0x9B", "A\x9B[2J", "A\\233[2J"},
      {"0x80 after a lead byte it doesn't complete", "\xE2\x80", "\xE2\\200"},
      {"an overlong form of U+001B", "\xC0\x9B", "\xC0\\233"},
      {"a C1 control and a C0 control", "\xC2\x85\n", "\\302\\205\\n"},
      {"U+200B, the zero width space", "A\xE2\x80\x8B.TXT", "A\\342\\200\\213.TXT"},
      {"U+200F, the right-to-left mark", "\xE2\x80\x8F", "\\342\\200\\217"},
      {"U+2060, the word joiner", "\xE2\x81\xA0", "\\342\\201\\240"},
      {"U+2064, the invisible plus", "\xE2\x81\xA4", "\\342\\201\\244"},
      {"U+FEFF, the byte order mark",
       "\xEF\xBB\xBF"
       "A.TXT",
       "\\357\\273\\277A.TXT"},
      {"U+061C, the Arabic letter mark", "\xD8\x9C", "\\330\\234"},
      // These stay as they are.
      {"U+00A0, after the C1 controls", "\xC2\xA0", "\xC2\xA0"},
      {"U+00C9", "\xC3\x89", "\xC3\x89"},
      {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"U+2027, before the separators", "\xE2\x80\xA7", "\xE2\x80\xA7"},
      {"U+200A, before the marks of no width", "\xE2\x80\x8A", "\xE2\x80\x8A"},
      {"U+2010, after them", "\xE2\x80\x90", "\xE2\x80\x90"},
      {"U+061B, before the Arabic letter mark", "\xD8\x9B", "\xD8\x9B"},
      {"U+FEFE and U+FF00 about the byte order mark", "\xEF\xBB\xBE\xEF\xBC\x80", "\xEF\xBB\xBE\xEF\xBC\x80"},
      {"U+202F, after the overrides", "\xE2\x80\xAF", "\xE2\x80\xAF"},
      {"U+2065, before the isolates", "\xE2\x81\xA5", "\xE2\x81\xA5"},
      {"U+206A, after them", "\xE2\x81\xAA", "\xE2\x81\xAA"},
      {"a four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a lone code-page byte 0xC4", "\xC4rger", "\xC4rger"},
      {"a lone code-page byte 0xE9", "\xE9t\xE9", "\xE9t\xE9"},
      {"a surrogate's bytes, none of them 0x80-0x9F", "\xED\xA0\xA1", "\xED\xA0\xA1"},
      {"0xA0-0xBF alone", "\xA0\xBF", "\xA0\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultyPlatform os;
    print(os, "[%s]\n", c.name);
    EXPECT_EQ(os.output, std::string("[") + c.shown + "]\n");
  }
}

}  // namespace
}  // namespace dat

// What only Windows has: the read-only attribute, hidden and system files,
// '\' and ':' in paths, drive prefixes, device names that open in every
// directory, names the system refuses or changes, names that differ only in
// case naming one file, UTF-8 names and folders through the programs' code
// page, paths past the old 260-character limit, and a console window made
// for one run. Built into the Windows suite only, which runs in the
// programs' code page (UTF-8).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "extractor/extractor.h"
#include "tests/faulty_platform.h"
#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
namespace fs = std::filesystem;

DWORD attributes(const fs::path& path) { return GetFileAttributesA(path.string().c_str()); }
void set_attributes(const fs::path& path, DWORD a) { ASSERT_NE(SetFileAttributesA(path.string().c_str(), a), 0); }
bool read_only(const fs::path& path) { return (attributes(path) & FILE_ATTRIBUTE_READONLY) != 0; }

// Removes what the current directory holds, to any depth, going in and out
// step by step: full paths past 260 characters can't be removed here.
void remove_contents() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(L"*", &found);
  for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &found)) {
    if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
      names.emplace_back(found.cFileName);
    }
  }
  if (find != INVALID_HANDLE_VALUE) (void)FindClose(find);
  for (const std::wstring& name : names) {
    if (SetCurrentDirectoryW(name.c_str())) {
      remove_contents();
      ASSERT_TRUE(SetCurrentDirectoryW(L".."));
      ASSERT_TRUE(RemoveDirectoryW(name.c_str()));
    } else {
      ASSERT_TRUE(DeleteFileW(name.c_str()));
    }
  }
}

// Empties a scratch directory that holds such paths before it goes.
struct TreeRemover {
  const TempDir& dir;
  ~TreeRemover() {
    dir.enter();
    remove_contents();
  }
};

std::string unbale(const TempDir& dir, const Bytes& archive) {
  write_file(dir / "GAME.DAT", archive);
  return run_built(UNBALE_EXE, {"GAME.DAT"}, dir.path()).rest;
}

std::string baleup(const TempDir& dir) { return run_built(BALEUP_EXE, {"GAME.DAT"}, dir.path()).rest; }

// baleup never writes over the archive: a run that fails leaves it as it
// was, one held open by another program is kept and said so, a clean run
// replaces it whole, hidden and system where it was. No run leaves a file
// beside it, and a new archive's name left by an earlier run is passed over.
TEST(WindowsArchive, BaleupReplacesTheArchiveOnlyAfterACleanRun) {
  TempDir dir;
  write_file(dir / "GAME.DAT", "an archive's bytes");
  EXPECT_EQ(baleup(dir), "Can't open directory GAME\n");  // a drop on the wrong program
  EXPECT_EQ(read_text(dir / "GAME.DAT"), "an archive's bytes");

  fs::create_directories(dir / "GAME/aa,bbb");
  write_file(dir / "GAME/aa,bbb/a.txt", "abc");
  struct Holder {
    const char* label;
    DWORD share;
    const char* out;
  };
  for (const Holder& h : {Holder{"readers only", FILE_SHARE_READ, "Can't create the output file.\n"},
                          Holder{"readers and writers", FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 "FILE:0 a.txt SIZE:3\nCan't replace the output file.\n"}}) {
    SCOPED_TRACE(h.label);
    const HANDLE held = CreateFileW((dir / "GAME.DAT").wstring().c_str(), GENERIC_READ, h.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(baleup(dir), h.out);
    (void)CloseHandle(held);
    EXPECT_EQ(read_text(dir / "GAME.DAT"), "an archive's bytes");
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/aa,bbb/", "GAME/aa,bbb/a.txt"}));
  }

  write_file(dir / "GAME.DAT.baleup-new", "an earlier run's");
  set_attributes(dir / "GAME.DAT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(baleup(dir), "FILE:0 a.txt SIZE:3\n");
  EXPECT_EQ(read_file(dir / "GAME.DAT").size(), 53u);
  EXPECT_EQ(attributes(dir / "GAME.DAT") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
  EXPECT_EQ(read_text(dir / "GAME.DAT.baleup-new"), "an earlier run's");
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME.DAT.baleup-new", "GAME/", "GAME/aa,bbb/",
                                                        "GAME/aa,bbb/a.txt"}));
}

// A member named like another file's short (8.3) name would be written into
// that file: it is skipped, and the file keeps its bytes.
TEST(WindowsNames, AShortNameAliasIsNeverWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir / "GAME/AB,CD");
  const fs::path longer = dir / "GAME/AB,CD/GameDataLongName";
  write_file(longer, "keep");
  wchar_t short_path[MAX_PATH];
  const DWORD n = GetShortPathNameW(longer.wstring().c_str(), short_path, MAX_PATH);
  const std::string alias = n == 0 ? "" : fs::path(short_path).filename().string();
  if (alias.empty() || alias.size() > 8 || alias == "GameDataLongName") GTEST_SKIP() << "no short names here";
  const Bytes archive = concat({kHeaderAB, rec(0, 0x26, 69, 3, alias), rec(0, 0x26, 69, 3, "B"), kEnd, text("abc")});
  EXPECT_EQ(unbale(dir, archive), "Skipping unsafe file name " + alias + "\n");
  EXPECT_EQ(read_text(longer), "keep");
  EXPECT_EQ(read_text(dir / "GAME/AB,CD/B"), "abc");
}

TEST(WindowsNames, UnbaleKeepsEveryMemberInsideThePartDirectory) {
  // Separators, drive prefixes, device names and every name the system
  // refuses are skipped, and the walk goes on to the last member.
  struct Member {
    std::string name;
    const char* shown;  // as the message prints it, where that differs
  };
  const std::vector<Member> members = {
      {"..\\X", nullptr},  {"\\X", nullptr},     {"C:X", nullptr},  {"C:\\X", nullptr},  {"D:", nullptr},
      {"NUL", nullptr},    {"con.txt", nullptr}, {"Com1", nullptr}, {"WHAT?", nullptr},  {"A<B>", nullptr},
      {"\"A\"", nullptr},  {"A|B", nullptr},     {"A*", nullptr},   {"A\x01", "A\\001"}, {"TAB\tX", "TAB\\tX"},
      {"A\x1F", "A\\037"}, {"...", nullptr},     {" ", nullptr},    {". .", nullptr},    {"OK", nullptr},
  };
  const auto data_at = static_cast<uint32_t>(12 + 19 * (members.size() + 1));
  Bytes archive = kHeaderAB;
  std::string expected;
  for (const Member& m : members) {
    if (m.name == "OK") {
      archive = concat({archive, rec(0, sum_of(text("ok")), data_at, 2, m.name)});
    } else {
      archive = concat({archive, rec(0, 0, data_at, 0, m.name)});
      expected += "Skipping unsafe file name " + std::string(m.shown != nullptr ? m.shown : m.name) + "\n";
    }
  }
  TempDir dir;
  EXPECT_EQ(unbale(dir, concat({archive, kEnd, text("ok")})), expected);
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/AB,CD/", "GAME/AB,CD/OK"}));

  // A part-directory name that is a path, or that the system refuses, ends
  // the run before anything is made for it.
  struct Part {
    const char* header;
    const char* shown;
  };
  for (const Part& p :
       {Part{"43 3A 00 00 00 41 00 00 00 00 00 01", "C:,A"}, Part{"2E 2E 5C 00 00 41 00 00 00 00 00 01", "..\\,A"},
        Part{"41 3F 00 00 00 43 44 00 00 00 00 01", "A?,CD"},
        Part{"41 01 00 00 00 43 44 00 00 00 00 01", "A\\001,CD"}}) {
    TempDir part;
    SCOPED_TRACE(p.header);
    EXPECT_EQ(unbale(part, hex(p.header)), std::string("Unsafe directory name ") + p.shown + "\n");
    EXPECT_EQ(tree(part.path()), (std::vector<std::string>{"GAME.DAT", "GAME/"}));
  }
}

TEST(WindowsNames, TrailingDotsAndBlanksGoAsTheSystemCreatesTheFile) {
  // LEVEL01.MAP is stored as "LEVEL01.": the file made is LEVEL01, and
  // packed again the member is stored under that name.
  TempDir dir;
  EXPECT_EQ(unbale(dir, concat({kHeaderAB, rec(0, sum_of(text("map")), 69, 3, "LEVEL01."),
                                rec(0, sum_of(text("txt")), 72, 3, "NOTE "), kEnd, text("maptxt")})),
            "");
  EXPECT_EQ(tree(dir / "GAME"), (std::vector<std::string>{"AB,CD/", "AB,CD/LEVEL01", "AB,CD/NOTE"}));
  EXPECT_EQ(read_text(dir / "GAME/AB,CD/LEVEL01"), "map");

  fs::remove(dir / "GAME.DAT");
  const std::string packed = baleup(dir);
  EXPECT_NE(packed.find(" LEVEL01 SIZE:3\n"), std::string::npos) << packed;
  EXPECT_NE(packed.find(" NOTE SIZE:3\n"), std::string::npos) << packed;
  fs::remove_all(dir / "GAME");
  EXPECT_EQ(run_built(UNBALE_EXE, {"GAME.DAT"}, dir.path()).rest, "");
  EXPECT_EQ(tree(dir / "GAME"), (std::vector<std::string>{"AB,CD/", "AB,CD/LEVEL01", "AB,CD/NOTE"}));
}

TEST(WindowsNames, MembersDifferingOnlyInCaseLandInOneFile) {
  TempDir dir;
  EXPECT_EQ(unbale(dir, concat({kHeaderAB, rec(0, sum_of(text("first")), 69, 5, "note"),
                                rec(0, sum_of(text("second")), 74, 6, "NOTE"), kEnd, text("firstsecond")})),
            "");
  const auto files = tree(dir / "GAME/AB,CD");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_text(dir / "GAME/AB,CD/NoTe"), "second");  // the later member, under any case
}

// The names the system takes for one file share one key: letter case, in any
// script, and trailing dots and blanks aside. Bytes that are no UTF-8 become
// U+FFFD, as they do in the file's name.
TEST(WindowsNames, NamesOfOneFileShareTheirKey) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"note", "NOTE"},
      {"NoTe.TxT", "NOTE.TXT"},
      {"LEVEL01.", "LEVEL01"},
      {"A . .", "A"},
      {".a", ".A"},
      {"a b", "A B"},
      {"\xC3\xA4rger", "\xC3\x84RGER"},                          // ä
      {"\xD0\xB6\xD1\x83\xD0\xBA", "\xD0\x96\xD0\xA3\xD0\x9A"},  // жук
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},                          // no case
      {"\xE9tx", "\xEF\xBF\xBDTX"},
      {"...", ""},
  };
  Platform& os = native_platform();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char key[64];
    const size_t n = os.file_name_key(c.name, key, sizeof key);
    EXPECT_EQ(std::string(key, n), c.key);
  }
  char small[3];
  EXPECT_EQ(os.file_name_key("ABCD", small, sizeof small), 0u);  // does not fit
}

// balelist's warning agrees with what unbale does here: where it names an
// earlier member, unbale leaves one file, holding the later member's bytes.
TEST(WindowsNames, BalelistWarnsWhereUnbaleWritesTwoMembersToOneFile) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"note", "NOTE", true},         {"LEVEL01.", "level01", true}, {"A .", "a", true},
      {"\xC3\xA4", "\xC3\x84", true}, {"\xE9tx", "\xE8tx", true},    {".A", "A", false},
      {"A B", "AB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    TempDir dir;
    const Bytes archive = concat({kHeaderAB, rec(0, sum_of(text("one")), 69, 3, c.first),
                                  rec(0, sum_of(text("two")), 72, 3, c.second), kEnd, text("onetwo")});
    write_file(dir / "GAME.DAT", archive);
    const Ran listed = run_built(BALELIST_EXE, {"GAME.DAT"}, dir.path());
    EXPECT_EQ(listed.rest, std::string("Part directory AB,CD\nFILE:0 ") + c.first +
                               " OFFSET:69 SIZE:3 KEY:00 CHECKSUM:42 ok\n" + "FILE:1 " + c.second +
                               " OFFSET:72 SIZE:3 KEY:00 CHECKSUM:5A " +
                               (c.same ? "same name as FILE:0, unbale overwrites it\n2 members, 6 bytes, 1 problem\n"
                                       : "ok\n2 members, 6 bytes, no problems\n"));
    EXPECT_EQ(listed.status, c.same ? 1 : 0);

    EXPECT_EQ(unbale(dir, archive), "");
    const std::vector<std::string> files = tree(dir / "GAME/AB,CD");
    ASSERT_EQ(files.size(), c.same ? 1u : 2u);
    if (c.same) {
      EXPECT_EQ(read_text(dir / "GAME/AB,CD" / std::u8string(files[0].begin(), files[0].end())), "two");
    }
  }
}

TEST(WindowsAttributes, UnbaleLeavesMemberFilesWritable) {
  // A member file that is hidden already is rewritten like any other.
  TempDir dir;
  fs::create_directories(dir / "GAME/AB,CD");
  write_file(dir / "GAME/AB,CD/A", "old bytes");
  set_attributes(dir / "GAME/AB,CD/A", FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(unbale(dir, concat({kHeaderAB, rec(0, sum_of(text("abc")), 50, 3, "A"), kEnd, text("abc")})), "");
  EXPECT_EQ(read_text(dir / "GAME/AB,CD/A"), "abc");

  // Whatever made the member read-only before its last step, it ends writable.
  FaultyPlatform os;
  os.before_call = [](Call kind, int) {
    if (kind == Call::set_owner_rw) (void)SetFileAttributesA("A", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  };
  dir.enter();
  Args args{"unbale", "GAME.DAT"};
  EXPECT_EQ(run_extractor(os, args.argc(), args.argv()), 0);
  EXPECT_EQ(os.calls(Call::set_owner_rw), 1);
  EXPECT_FALSE(read_only(dir / "GAME/AB,CD/A"));
  EXPECT_NE(attributes(dir / "GAME/AB,CD/A") & FILE_ATTRIBUTE_HIDDEN, 0u);  // only read-only is cleared
}

// Whether the read-only attribute refuses this run a write: always on
// Windows; under Wine only to a user other than root, whom Unix permission
// bits refuse nothing.
bool read_only_refuses_writes(const TempDir& dir) {
  const fs::path probe = dir / "probe";
  write_file(probe, "x");
  set_attributes(probe, FILE_ATTRIBUTE_READONLY);
  const HANDLE h = CreateFileW(probe.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);
  set_attributes(probe, FILE_ATTRIBUTE_NORMAL);
  fs::remove(probe);
  return h == INVALID_HANDLE_VALUE;
}

// Where the attribute refuses the write, the first run says so and its final
// step makes the archive writable; the next run packs. Where it doesn't
// refuse, the first run packs. The Windows suite runs this once more as
// another user than root, where Wine refuses it too, and says so by
// DAT_EXPECT_READ_ONLY_REFUSED.
TEST(WindowsAttributes, BaleupPacksHiddenSystemAndReadOnlyMembersAndLeavesTheArchiveWritable) {
  TempDir dir;
  const bool refused = read_only_refuses_writes(dir);
  if (std::getenv("DAT_EXPECT_READ_ONLY_REFUSED") != nullptr) {
    ASSERT_TRUE(refused) << "this run was meant to be one the attribute refuses";
  }
  fs::create_directories(dir / "GAME/ab,cd");
  write_file(dir / "GAME/ab,cd/x", "abc");
  set_attributes(dir / "GAME/ab,cd/x", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
  write_file(dir / "GAME.DAT", "old");
  // Hidden first: Wine keeps that bit in an extended attribute, which an
  // ordinary user can't set on a file once it is read-only.
  set_attributes(dir / "GAME.DAT", FILE_ATTRIBUTE_HIDDEN);
  set_attributes(dir / "GAME.DAT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(attributes(dir / "GAME.DAT") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY});

  EXPECT_EQ(baleup(dir), refused ? "Can't create the output file.\n" : "FILE:0 x SIZE:3\n");
  EXPECT_FALSE(read_only(dir / "GAME.DAT"));
  EXPECT_NE(attributes(dir / "GAME.DAT") & FILE_ATTRIBUTE_HIDDEN, 0u);  // only read-only is cleared
  if (refused) {
    EXPECT_EQ(read_text(dir / "GAME.DAT"), "old");
  }
  EXPECT_EQ(baleup(dir), "FILE:0 x SIZE:3\n");
  EXPECT_EQ(test::read_file(dir / "GAME.DAT"),
            concat({kHeaderAB, hex("00 26 32 00 00 00 03 00 00 00 58 00 00 00 00 00 00 00 00"), kEnd, text("abc")}));
  EXPECT_TRUE(read_only(dir / "GAME/ab,cd/x"));  // member files are only read
}

TEST(WindowsPlatform, OnlyFilesOnDiskAreOpened) {
  // A device could wait for a person; a directory is no file.
  TempDir dir;
  fs::create_directory(dir / "sub");
  Platform& os = native_platform();
  for (const std::string& path : std::vector<std::string>{"NUL", "CON", "nul.txt", (dir / "sub").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(os.open_read(path.c_str()), -1);
    EXPECT_EQ(os.create_write(path.c_str()), -1);
  }
}

TEST(WindowsPlatform, ListingsAndMarksHoldInLongAndUnicodeDirectories) {
  // A directory named outside every ANSI code page, more than 260
  // characters from the drive's root, entered step by step.
  TempDir dir;
  const TreeRemover remover{dir};
  dir.enter();
  Platform& os = native_platform();
  ASSERT_TRUE(os.make_dir("Жук 日本") && os.change_dir("Жук 日本"));
  for (int depth = 0; depth < 3; ++depth) {
    const std::string step(100, static_cast<char>('a' + depth));
    ASSERT_TRUE(os.make_dir(step.c_str()) && os.change_dir(step.c_str()));
  }
  ASSERT_TRUE(os.make_dir("sub"));
  ASSERT_TRUE(os.close(os.create_write("file")));
  const int mark = os.mark_dir();
  ASSERT_GE(mark, 0);

  const auto pass = [&](int list) {
    std::vector<std::string> seen;
    for (ListEntry e{}; os.read_list(list, e) == Listed::entry;)
      seen.push_back(std::string(e.name) + (e.is_directory ? "/" : ""));
    std::sort(seen.begin(), seen.end());
    os.close_list(list);
    return seen;
  };
  EXPECT_EQ(pass(os.open_list(".")), (std::vector<std::string>{"../", "./", "file", "sub/"}));
  // A listing reads the directory it was opened on, wherever the run goes
  // before it is read.
  const int list = os.open_list(".");
  ASSERT_GE(list, 0);
  ASSERT_TRUE(os.change_dir("sub"));
  ASSERT_TRUE(os.close(os.create_write("..\\later")));
  EXPECT_EQ(pass(list), (std::vector<std::string>{"../", "./", "file", "later", "sub/"}));

  ASSERT_TRUE(os.change_dir(dir.path().string().c_str()));
  ASSERT_TRUE(os.return_to_dir(mark));
  const int back = os.open_read("later");  // only there
  EXPECT_GE(back, 0);
  (void)os.close(back);

  EXPECT_EQ(os.open_list("file"), -1);
  EXPECT_EQ(os.open_list("missing"), -1);
}

TEST(WindowsUnicode, TreesInUnicodeFoldersPackAndUnpackByRelativeAndAbsolutePaths) {
  // Members are stored under the UTF-8 bytes of their names' first 8 bytes,
  // as on every platform, and unpack under them.
  TempDir dir;
  const fs::path folder = dir / u8"Жук 日本";  // narrow paths are not UTF-8 to the C++ library here
  for (const std::string& archive : {std::string("Жук 日本\\GAME.DAT"), (folder / "GAME.DAT").string()}) {
    SCOPED_TRACE(archive);
    fs::remove_all(folder);
    fs::create_directories(folder / "GAME/AB,CD");
    write_file(folder / u8"GAME/AB,CD/Жук.txt", "abc");
    write_file(folder / u8"GAME/AB,CD/日本.bin", "xyz");
    const std::string packed = run_built(BALEUP_EXE, {archive}, dir.path()).rest;
    EXPECT_NE(packed.find(" Жук.txt SIZE:3\n"), std::string::npos) << packed;
    EXPECT_NE(packed.find(" 日本.bin SIZE:3\n"), std::string::npos) << packed;
    EXPECT_EQ(test::read_file(folder / "GAME.DAT").size(), 12u + 3 * 19 + 6);

    fs::remove_all(folder / "GAME");
    EXPECT_EQ(run_built(UNBALE_EXE, {archive}, dir.path()).rest, "");
    EXPECT_EQ(tree(folder / "GAME"), (std::vector<std::string>{"AB,CD/", "AB,CD/Жук.T", "AB,CD/日本.B"}));
    EXPECT_EQ(read_text(folder / u8"GAME/AB,CD/Жук.T"), "abc");
    EXPECT_EQ(read_text(folder / u8"GAME/AB,CD/日本.B"), "xyz");
  }
}

TEST(WindowsUnicode, StoredNamesUnpackAsUtf8AndNoOtherBytesLeaveThePartDirectory) {
  // A name in UTF-8, as a POSIX system stores it, is the same name here. A
  // name that is not UTF-8 gets the replacement character for its stray
  // bytes, also where they would spell '/' or '\' in an overlong form.
  TempDir dir;
  const std::vector<std::string> names = {"Жук", "日本", "\xE9t\xE9", "\xC0\xAF", "A\xC1\x9C"};
  const auto data_at = static_cast<uint32_t>(12 + 19 * (names.size() + 1));
  Bytes archive = kHeaderAB;
  uint32_t offset = data_at;
  for (const std::string& name : names) {
    archive = concat({archive, rec(0, sum_of(text(name)), offset, static_cast<uint32_t>(name.size()), name)});
    offset += static_cast<uint32_t>(name.size());
  }
  archive = concat({archive, kEnd});
  for (const std::string& name : names) archive = concat({archive, text(name)});
  EXPECT_EQ(unbale(dir, archive), "");
  EXPECT_EQ(tree(dir / "GAME"), (std::vector<std::string>{"AB,CD/", "AB,CD/A\uFFFD\uFFFD", "AB,CD/Жук", "AB,CD/日本",
                                                          "AB,CD/\uFFFDt\uFFFD", "AB,CD/\uFFFD\uFFFD"}));
  EXPECT_EQ(read_text(dir / u8"GAME/AB,CD/Жук"), "Жук");
}

// Paths past the old 260-character limit: the archive's own path must fit
// it, but the new archive's longer name beside it need not; below the
// archive the part directory's full path may reach past it, as it is
// entered and listed by relative names.
TEST(WindowsPaths, LongArchivePathsPackAndUnpack) {
  for (const size_t length : {size_t{247}, size_t{258}}) {
    SCOPED_TRACE(length);
    TempDir dir;
    const TreeRemover remover{dir};
    fs::path folder = dir.path();
    const size_t fixed = dir.path().wstring().size() + std::strlen("\\GAME.DAT");
    ASSERT_LT(fixed + 2, length);
    const size_t left = length - fixed;  // folder names of up to 100 characters, a separator before each
    const size_t folders = (left + 100) / 101;
    for (size_t i = 0; i < folders; ++i) folder /= std::string(left / folders - 1 + (i < left % folders ? 1 : 0), 'd');
    const std::string archive = (folder / "GAME.DAT").string();
    ASSERT_EQ(archive.size(), length) << archive;
    fs::create_directories(folder);
    fs::current_path(folder);
    Platform& os = native_platform();
    ASSERT_TRUE(os.make_dir("GAME") && os.make_dir("GAME\\AB,CD"));
    const int member = os.create_write("GAME\\AB,CD\\A");
    ASSERT_EQ(os.write(member, text("abc").data(), 3), 3u);
    ASSERT_TRUE(os.close(member));
    const Bytes packed =
        concat({kHeaderAB, hex("00 26 32 00 00 00 03 00 00 00 41 00 00 00 00 00 00 00 00"), kEnd, text("abc")});

    write_file(archive, "old");
    EXPECT_EQ(run_built(BALEUP_EXE, {archive}, dir.path()).rest, "FILE:0 A SIZE:3\n");
    EXPECT_EQ(test::read_file(archive), packed);
    std::vector<std::string> beside;  // nothing is left beside the archive
    const int list = os.open_list(".");
    for (ListEntry e{}; os.read_list(list, e) == Listed::entry;) beside.emplace_back(e.name);
    os.close_list(list);
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{".", "..", "GAME", "GAME.DAT"}));
    ASSERT_TRUE(DeleteFileA("GAME\\AB,CD\\A"));
    EXPECT_EQ(run_built(UNBALE_EXE, {archive}, dir.path()).rest, "");
    const int unpacked = os.open_read("GAME\\AB,CD\\A");
    uint8_t got[4] = {};
    EXPECT_EQ(os.read(unpacked, got, 4), 3);
    EXPECT_EQ(std::string(got, got + 3), "abc");
    (void)os.close(unpacked);
  }
}

// A console window of a program's own: the program is started on a new
// console, and the test reads its screen and types on its keyboard by
// attaching to it. Under Wine a console window needs a display.
bool console_windows_here() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  return !wine || GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
}

// This process on the console of the process `id`, until the object goes.
class OnConsoleOf {
 public:
  explicit OnConsoleOf(DWORD id) {
    (void)FreeConsole();
    attached_ = AttachConsole(id) != 0;
  }
  ~OnConsoleOf() {
    (void)FreeConsole();
    for (const auto& [which, handle] : saved_) (void)SetStdHandle(which, handle);
  }
  OnConsoleOf(const OnConsoleOf&) = delete;
  OnConsoleOf& operator=(const OnConsoleOf&) = delete;

  bool attached() const { return attached_; }

  // The text the console shows up to its cursor, in UTF-8, a '\n' ending
  // each row; blanks at a row's end are the screen's, not the text's.
  std::string text() const {
    const HANDLE out = open(L"CONOUT$");
    CONSOLE_SCREEN_BUFFER_INFO info;
    std::wstring all;
    if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info)) {
      std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
      for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        (void)ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
        const size_t length =
            y < info.dwCursorPosition.Y ? got : std::min<size_t>(got, static_cast<size_t>(info.dwCursorPosition.X));
        std::wstring shown = row.substr(0, length);
        while (!shown.empty() && shown.back() == L' ') shown.pop_back();
        all += shown + (y < info.dwCursorPosition.Y ? L"\n" : L"");
      }
    }
    if (out != INVALID_HANDLE_VALUE) (void)CloseHandle(out);
    return fs::path(all).string();  // the programs' code page is UTF-8
  }

  // Types Enter, as a person at the keyboard does.
  bool press_enter() const {
    const HANDLE in = open(L"CONIN$");
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
      keys[i].EventType = KEY_EVENT;
      keys[i].Event.KeyEvent.bKeyDown = i == 0;
      keys[i].Event.KeyEvent.wRepeatCount = 1;
      keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
      keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
    }
    DWORD put = 0;
    const bool typed = in != INVALID_HANDLE_VALUE && WriteConsoleInputW(in, keys, 2, &put) && put == 2;
    if (in != INVALID_HANDLE_VALUE) (void)CloseHandle(in);
    return typed;
  }

 private:
  static HANDLE open(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
  }

  std::vector<std::pair<DWORD, HANDLE>> saved_ = {{STD_INPUT_HANDLE, GetStdHandle(STD_INPUT_HANDLE)},
                                                  {STD_OUTPUT_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE)},
                                                  {STD_ERROR_HANDLE, GetStdHandle(STD_ERROR_HANDLE)}};
  bool attached_ = false;
};

// A window made for the run alone (a program started from the desktop or by
// dropping a file on it) shows the whole output, names in any script, then
// waits for Enter; started from a command prompt in that window, or with its
// output going to a file, the run ends by itself.
TEST(WindowsConsole, AWindowMadeForTheRunWaitsForEnterAndOnlyThen) {
  if (!console_windows_here()) GTEST_SKIP() << "Wine makes no console window without a display";
  const std::wstring program = fs::absolute(BALELIST_EXE).wstring();
  TempDir dir;
  write_file(dir / "GAME.DAT", concat({kHeaderAB, rec(0, sum_of(text("abc")), 50, 3, "Жук"), kEnd, text("abc")}));
  const std::string listing =
      "Part directory AB,CD\nFILE:0 Жук OFFSET:50 SIZE:3 KEY:00 CHECKSUM:26 ok\n1 member, 3 bytes, no problems\n";
  struct Start {
    const char* how;
    std::wstring command;
    bool to_file;
    bool waits;
  };
  const std::wstring alone = L"\"" + program + L"\" GAME.DAT";
  for (const Start& s :
       {Start{"alone", alone, false, true}, Start{"from cmd", L"cmd /c \"" + alone + L"\"", false, false},
        Start{"alone, its output to a file", alone, true, false}}) {
    SCOPED_TRACE(s.how);
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    const HANDLE file = s.to_file ? CreateFileW((dir / "out.txt").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                                &inherited, CREATE_ALWAYS, 0, nullptr)
                                  : INVALID_HANDLE_VALUE;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (s.to_file) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = file;
      startup.hStdError = file;
    }
    std::wstring command = s.command;
    PROCESS_INFORMATION run = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, s.to_file, CREATE_NEW_CONSOLE, nullptr,
                               dir.path().wstring().c_str(), &startup, &run));
    if (file != INVALID_HANDLE_VALUE) (void)CloseHandle(file);
    // The run itself takes a moment; one that waits is still there long after.
    const DWORD ended = WaitForSingleObject(run.hProcess, s.waits ? 5000 : 60000);
    if (s.waits) {
      EXPECT_EQ(ended, WAIT_TIMEOUT) << "the window closed with the run";
      const OnConsoleOf console(run.dwProcessId);
      EXPECT_TRUE(console.attached());
      std::string rest;
      EXPECT_TRUE(starts_with_banner(console.text(), "TORVEL DAT lister v0.1", &rest)) << console.text();
      EXPECT_EQ(rest, listing + "\nPress Enter to close this window.\n");
      EXPECT_EQ(WaitForSingleObject(run.hProcess, 500), WAIT_TIMEOUT);  // reading the screen is no key
      EXPECT_TRUE(console.press_enter());
      EXPECT_EQ(WaitForSingleObject(run.hProcess, 10000), WAIT_OBJECT_0);
    } else {
      EXPECT_EQ(ended, WAIT_OBJECT_0) << "the run waited";
    }
    DWORD status = 99;
    EXPECT_TRUE(GetExitCodeProcess(run.hProcess, &status));
    EXPECT_EQ(status, 0u);
    if (WaitForSingleObject(run.hProcess, 0) == WAIT_TIMEOUT) (void)TerminateProcess(run.hProcess, 1);
    (void)CloseHandle(run.hThread);
    (void)CloseHandle(run.hProcess);
    if (s.to_file) {  // the bytes themselves, lines ending in CR LF
      const std::string written = read_text(dir / "out.txt");
      EXPECT_EQ(std::count(written.begin(), written.end(), '\r'), std::count(written.begin(), written.end(), '\n'));
      std::string rest;
      EXPECT_TRUE(
          starts_with_banner(std::regex_replace(written, std::regex("\r\n"), "\n"), "TORVEL DAT lister v0.1", &rest));
      EXPECT_EQ(rest, listing);
    }
  }
}

}  // namespace
}  // namespace dat

// The POSIX platform layer where the real system itself refuses: calls failed
// by strace's fault injection, each failure kept by `-P` to the calls that
// touch the paths named (so that nothing else of the run meets it, nor a
// coverage build's writing of its counters); root without the right to pass
// over file permissions, as an ordinary user is; a file system that tells no
// kind for some entries; the root directory. Each run is judged by what it
// printed, its exit status and what it left on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace dat {
namespace {

using namespace test;  // the tests' own helpers
namespace fs = std::filesystem;

// Shell words, quoted.
std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool have_strace() { return run_shell("strace -V >/dev/null 2>&1") == 0; }

bool can_mount() { return ::geteuid() == 0 && run_shell("unshare -m true 2>/dev/null") == 0; }

// Root without the capabilities that pass over file permissions: its opens
// meet the permission bits as an ordinary user's do, and it still writes the
// files it owns (a coverage build's counters among them).
const std::string kWithoutOverride = "setpriv --bounding-set=-dac_override,-dac_read_search ";

// True where the kernel changes the mode of a file through a descriptor that
// only names it (Linux 6.6 on): there a file no one may open is made the
// owner's to read and write; elsewhere it stays as it is.
bool mode_changes_by_naming_descriptor() {
#if defined(SYS_fchmodat2)
  const long call = SYS_fchmodat2;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__riscv)
  const long call = 452;
#else
  const long call = -1;
#endif
  TempDir dir;
  const fs::path file = dir / "f";
  write_file(file, "x");
  ::chmod(file.c_str(), 0);
  const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  const bool done = fd >= 0 && ::syscall(call, fd, "", 0600, AT_EMPTY_PATH) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

// A run's exit status, and 128 and the signal's number for one a signal ended.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// What a program printed after its banner, or all of it where the banner is
// missing.
std::string after_banner(const std::string& out, const char* title) {
  std::string rest;
  return starts_with_banner(out, title, &rest) ? rest : "(no banner) " + out;
}

// A shell command that runs `program` from `dir` after the shell words
// `before`, under strace with `options` where they are given (the trace to
// `logs`/trace), its output to `logs`/out. The leak check of a sanitized
// build, which can't work under a tracer, is left out.
std::string command_line(const fs::path& dir, const fs::path& logs, const std::string& before,
                         const std::string& options, const std::string& program) {
  std::string command = "cd " + sh_quote(dir.string()) +
                        " && export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 && " + before;
  if (!options.empty()) command += "strace -f -qq -o " + sh_quote((logs / "trace").string()) + " " + options + " ";
  // strace tells on standard error how it resolved the paths it was given.
  return command + program + " >" + sh_quote((logs / "out").string()) + " 2>/dev/null";
}

// True where strace failed or changed a call `call` of the run, or sent it a
// signal.
bool injected(const fs::path& logs, const std::string& call) {
  if (!fs::exists(logs / "trace")) return false;
  std::istringstream trace(read_text(logs / "trace"));
  fs::remove(logs / "trace");
  for (std::string line; std::getline(trace, line);) {
    if (line.find("--- SIG") != std::string::npos) return true;
    if (line.find(" " + call + "(") != std::string::npos && line.find("(INJECTED") != std::string::npos) return true;
  }
  return false;
}

// Runs `run(when)` with the swept failure at the Nth traced call alone
// ("N"), then at the Nth and every later one ("N+"), for N = 1, 2, ... until
// strace finds no Nth call: each run's outcome must be one of `allowed`, and
// each of `allowed` must be some run's.
void sweep(const std::vector<std::string>& allowed,
           const std::function<std::pair<std::string, bool>(const std::string& when)>& run) {
  std::vector<bool> seen(allowed.size());
  for (const bool on : {false, true}) {
    for (int n = 1;; ++n) {
      const std::string when = std::to_string(n) + (on ? "+" : "");
      SCOPED_TRACE("when=" + when);
      const auto [outcome, failed] = run(when);
      if (!failed) break;
      const auto at = std::find(allowed.begin(), allowed.end(), outcome);
      ASSERT_NE(at, allowed.end()) << outcome;
      seen[static_cast<size_t>(at - allowed.begin())] = true;
    }
  }
  for (size_t i = 0; i < allowed.size(); ++i) EXPECT_TRUE(seen[i]) << "never given: " << allowed[i];
}

// The new archive of the part directory ab,cd holding m ("abc").
Bytes new_archive() { return concat({kHeaderAB, rec(0, 0x26, 50, 3, "M"), kEnd, text("abc")}); }

std::string octal(unsigned mode) {
  char digits[8];
  (void)std::snprintf(digits, sizeof digits, "%03o", mode & 07777);
  return digits;
}

// A tree packed from the scratch directory: sub/GAME/ab,cd with `members`
// files ("abc"; the first is m), and beside it the old archive sub/GAME.DAT
// ("old") of the owner `user` and group `group` with mode `mode`, and
// `leftovers` names left by earlier runs: GAME.DAT.baleup-new, then with 1,
// 2, ... behind it.
struct Packing {
  TempDir dir;
  TempDir logs;  // outside the tree

  Packing(int members, mode_t mode, int leftovers, uid_t user, gid_t group) {
    const fs::path part = dir / "sub/GAME/ab,cd";
    fs::create_directories(part);
    for (int i = 0; i < members; ++i) {
      std::string name = "m";
      if (i > 0) name += std::to_string(i);
      write_file(part / name, "abc");
    }
    for (const fs::path& d : {dir / "sub", dir / "sub/GAME", part}) ::chmod(d.c_str(), 0755);
    const fs::path archive = dir / "sub/GAME.DAT";
    write_file(archive, "old");
    EXPECT_EQ(::chown(archive.c_str(), user, group), 0);
    EXPECT_EQ(::chmod(archive.c_str(), mode), 0);
    for (int i = 0; i < leftovers; ++i) {
      std::string name = "sub/GAME.DAT.baleup-new";
      if (i > 0) name += std::to_string(i);
      write_file(dir / name, "left");
    }
  }

  // Runs baleup sub/GAME.DAT (see command_line): its exit status, what it
  // printed after its banner, and what it left in sub, in one line.
  std::string run(const std::string& before, const std::string& options) const {
    const int raw =
        run_shell(command_line(dir.path(), logs.path(), before, options, sh_quote(BALEUP_EXE) + " sub/GAME.DAT"));
    return "status " + std::to_string(status_of(raw)) + ": " +
           after_banner(read_text(logs / "out"), "TORVEL DAT packer v0.1") + "| " + left();
  }

  // The archive (old, new or neither), its mode, owner and group, the mode of
  // the tree's top directory, and the count of names beside them.
  std::string left() const {
    const fs::path archive = dir / "sub/GAME.DAT";
    struct stat st {};
    if (::lstat(archive.c_str(), &st) != 0) return "no archive";
    const Bytes bytes = read_file(archive);
    std::string s = bytes == text("old") ? "old" : bytes == new_archive() ? "new" : "other";
    s += " archive " + octal(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    struct stat game {};
    s += ", GAME " + (::lstat((dir / "sub/GAME").c_str(), &game) == 0 ? octal(game.st_mode) : std::string("gone"));
    const auto names = std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator());
    return s + ", " + std::to_string(names - 2) + " beside";
  }
};

// What a run gives, in Packing's terms: its output after the banner, and the
// old archive kept (with the mode, and owner and group, given) or the new one
// in its place (with the owner and group given).
std::string kept(const std::string& out, const std::string& mode, int beside = 0,
                 const std::string& owner = "65534:65534") {
  return "status 0: " + out + "| old archive " + mode + " " + owner + ", GAME 755, " + std::to_string(beside) +
         " beside";
}
std::string packed(const std::string& owner, int beside = 0) {
  return "status 0: FILE:0 m SIZE:3\n| new archive 600 " + owner + ", GAME 755, " + std::to_string(beside) + " beside";
}
const std::string kRefused = "Can't create the output file.\n";

// The new archive is made beside the old one, with no name where the
// directory can hold such a file, else under the first name left free; it
// takes the old one's place whole with its owner and group, or the old one
// stays as it was and nothing is left beside it. Then the archive is made
// the owner's to read and write, only where it is the regular file it was
// seen to be. Each row fails one kind of call among those that touch the
// paths it names, at every place in the run (`swept`), or lays out a place
// that refuses the steps as they are.
TEST(PosixFaults, TheNewArchiveTakesThePlaceWholeOrTheOldOneStays) {
  if (!have_strace() || ::geteuid() != 0 || run_shell(kWithoutOverride + "true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs strace, root and setpriv";
  }
  // Where the kernel can't change a mode through a descriptor that only
  // names the file, an archive no one may open keeps its mode 000.
  const std::string unopenable = mode_changes_by_naming_descriptor() ? "600" : "000";
  // "sub/GAME" and its NUL written over the path an open of the archive is
  // given: as if another program had put a directory at the archive's name
  // just before that open.
  const std::string directory_swapped_in = "openat:poke_enter=@arg2=7375622f47414d4500";
  // The old archive kept, where it is the run's own (root's).
  const auto own = [](const std::string& out, const std::string& mode) { return kept(out, mode, 0, "0:0"); };
  struct Row {
    const char* label;
    int members = 1;
    mode_t mode = 0644;  // of the old archive
    uid_t user = 65534;  // its owner and group
    gid_t group = 65534;
    int leftovers = 0;
    std::string before{};  // shell words before the run
    // Only the calls that touch these are traced: by these names, and by the
    // descriptors open on what they name. One that starts with "/" is taken
    // in the scratch directory, and met by such descriptors alone.
    std::vector<std::string> paths{};
    const char* traced = "";
    const char* always = "";  // an injection into every traced call of its kind
    std::string swept{};      // an injection at each place in turn
    std::vector<std::string> outcomes{};
  };
  const std::vector<Row> rows = {
    {.label = "a directory that holds no file without a name, and names left by earlier runs",
     .leftovers = 2,
     .paths = {"sub"},
     .traced = "openat",
     .always = "openat:error=EOPNOTSUPP",
     .outcomes = {packed("65534:65534", 2)}},
    {.label = "no file without a name, and a thousand names left",
     .leftovers = 1000,
     .paths = {"sub"},
     .traced = "openat",
     .always = "openat:error=EOPNOTSUPP",
     .outcomes = {kept(kRefused, "600", 1000)}},
    {.label = "names left by earlier runs", .leftovers = 2, .outcomes = {packed("65534:65534", 2)}},
    {.label = "a thousand names left",
     .leftovers = 1000,
     .outcomes = {kept("FILE:0 m SIZE:3\nCan't replace the output file.\n", "600", 1000)}},
    {.label = "the opens in the archive's directory",
     .paths = {"sub", "sub/GAME.DAT.baleup-new"},
     .traced = "openat",
     .swept = "openat:error=EIO",
     .outcomes = {packed("65534:65534"), kept(kRefused, "600")}},
    {.label = "the stats of a new archive with a name",
     .paths = {"sub", "/sub/GAME.DAT.baleup-new"},
     .traced = "openat,newfstatat",
     .always = "openat:error=EOPNOTSUPP",
     .swept = "newfstatat:error=EIO",
     .outcomes = {packed("0:0"), kept(kRefused, "600")}},
    {.label = "the archive's stats",
     .paths = {"sub/GAME.DAT"},
     .traced = "newfstatat",
     .swept = "newfstatat:error=EIO",
     .outcomes = {packed("65534:65534"), packed("0:0"), kept(kRefused, "600"), kept(kRefused, "644")}},
    {.label = "the archive's opens",
     .paths = {"sub/GAME.DAT"},
     .traced = "openat",
     .swept = "openat:error=EIO",
     .outcomes = {packed("65534:65534"), kept(kRefused, "600"), kept(kRefused, "644")}},
    {.label = "the archive's opens refused",
     .paths = {"sub/GAME.DAT"},
     .traced = "openat",
     .swept = "openat:error=EACCES",
     .outcomes = {packed("65534:65534"), kept(kRefused, "600"), kept(kRefused, "644")}},
    {.label = "a directory put at the archive's name",
     .paths = {"sub/GAME.DAT"},
     .traced = "openat",
     .swept = directory_swapped_in,
     .outcomes = {packed("65534:65534"), kept(kRefused, "600"), kept(kRefused, "644")}},
    {.label = "the run's own archive in another group", .user = 0, .outcomes = {packed("0:65534")}},
    {.label = "owner and group refused",
     .traced = "fchown",
     .swept = "fchown:error=EPERM",
     .outcomes = {packed("0:65534"), packed("0:0")}},
    {.label = "a member's stats",
     .paths = {"/sub/GAME/ab,cd/m"},
     .traced = "newfstatat",
     .swept = "newfstatat:error=EIO",
     .outcomes = {kept("FILE:0 m \nCan't read file m\n", "600")}},
    {.label = "without the right to pass over permissions, the run's own archive only readable",
     .mode = 0400,
     .user = 0,
     .group = 0,
     .before = kWithoutOverride,
     .outcomes = {own(kRefused, "600")}},
    {.label = "... only writable, in a run that fails",
     .members = 0,
     .mode = 0200,
     .user = 0,
     .group = 0,
     .before = kWithoutOverride,
     .outcomes = {own("No files found.\n", "600")}},
    {.label = "... neither",
     .mode = 0,
     .user = 0,
     .group = 0,
     .before = kWithoutOverride,
     .outcomes = {own(kRefused, unopenable)}},
    {.label = "... neither, its stats",
     .mode = 0,
     .user = 0,
     .group = 0,
     .before = kWithoutOverride,
     .paths = {"sub/GAME.DAT"},
     .traced = "newfstatat",
     .swept = "newfstatat:error=EIO",
     .outcomes = {own(kRefused, unopenable), own(kRefused, "000")}},
    {.label = "... neither, a directory put at its name",
     .mode = 0,
     .user = 0,
     .group = 0,
     .before = kWithoutOverride,
     .paths = {"sub/GAME.DAT"},
     .traced = "openat",
     .swept = directory_swapped_in,
     .outcomes = {own(kRefused, unopenable), own(kRefused, "000")}},
    {.label = "a hangup the run was started to ignore (nohup)",
     .before = "trap '' HUP; ",
     .traced = "pread64",
     .swept = "pread64:signal=HUP",
     .outcomes = {packed("65534:65534")}},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's runtime sets its own handlers, and stops where it can't
    {.label = "the signals' handlers can't be read or set",
     .traced = "rt_sigaction",
     .swept = "rt_sigaction:error=EINVAL",
     .outcomes = {packed("65534:65534")}},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto run = [&](const std::string& injection) {
      Packing p(row.members, row.mode, row.leftovers, row.user, row.group);
      std::string options;
      for (const std::string& path : row.paths) {
        options += "-P " + sh_quote(path[0] == '/' ? p.dir.path().string() + path : path) + " ";
      }
      if (*row.traced != '\0') options += std::string("-e trace=") + row.traced + " ";
      if (*row.always != '\0') options += std::string("-e inject=") + row.always + " ";
      if (!injection.empty()) options += "-e inject=" + injection;
      std::string outcome = p.run(row.before, options);
      return std::pair<std::string, bool>(std::move(outcome),
                                          injected(p.logs.path(), row.swept.substr(0, row.swept.find(':'))));
    };
    if (row.swept.empty()) {
      ASSERT_EQ(row.outcomes.size(), 1u);
      EXPECT_EQ(run("").first, row.outcomes[0]);
    } else {
      sweep(row.outcomes, [&](const std::string& when) { return run(row.swept + ":when=" + when); });
    }
  }
}

// Output lost part-way (a write to it that fails, then the rest written) is
// told by the exit status as much as output lost at the end; the run does its
// work all the same. Enough members that the output is written more than once.
TEST(PosixFaults, OutputLostPartWayFailsARunThatGoesOnToItsEnd) {
  if (!have_strace() || ::geteuid() != 0) GTEST_SKIP() << "needs strace and root";
  constexpr int kMembers = 300;
  const size_t size = 12 + 19 * (kMembers + 1) + 3 * kMembers;
  sweep({"status 1, archive replaced"}, [&](const std::string& when) {
    Packing p(kMembers, 0644, 0, 65534, 65534);
    const std::string options =
        "-P " + sh_quote((p.logs / "out").string()) + " -e trace=write -e inject=write:error=EIO:when=" + when;
    const int raw =
        run_shell(command_line(p.dir.path(), p.logs.path(), "", options, sh_quote(BALEUP_EXE) + " sub/GAME.DAT"));
    const bool replaced = read_file(p.dir / "sub/GAME.DAT").size() == size;
    std::string outcome =
        "status " + std::to_string(status_of(raw)) + (replaced ? ", archive replaced" : ", archive kept");
    return std::pair<std::string, bool>(std::move(outcome), injected(p.logs.path(), "write"));
  });
}

// "No such file" for a member's name is the name's fault (one the file
// system can't hold) only while the directory it goes in is seen to be
// there; where even that can't be told, the file could not be made.
TEST(PosixFaults, NoSuchFileIsTheNamesFaultOnlyWhereTheDirectoryIsSeen) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* label;
    const char* options;
    const char* out;
  };
  const Case cases[] = {
      {"the directory seen", "-e inject=openat:error=ENOENT", "Skipping unsafe file name A\n"},
      {"the directory not seen", "-e inject=openat:error=ENOENT -e inject=newfstatat:error=EIO",
       "Can't create file A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TempDir logs;
    write_file(dir / "GAME.DAT", concat({kHeaderAB, rec(0, 0x26, 50, 3, "A"), kEnd, text("abc")}));
    // The member's own name, and the current directory by the name ".".
    const std::string options = std::string("-P A -P . -e trace=openat,newfstatat ") + c.options;
    const int raw = run_shell(command_line(dir.path(), logs.path(), "", options, sh_quote(UNBALE_EXE) + " GAME.DAT"));
    EXPECT_EQ(status_of(raw), 0);
    EXPECT_EQ(after_banner(read_text(logs / "out"), "TORVEL DAT extractor v0.1"), c.out);
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"GAME.DAT", "GAME/", "GAME/AB,CD/"}));
  }
}

// exFAT through FUSE gives "." and ".." no kind in a listing, and makes no
// file without a name (root only): the entries are looked at to tell a
// directory from a member, and the new archive is made under a name beside
// the old one and put in its place.
TEST(PosixFileSystems, OnExfatEntriesOfNoKindAreLookedAtAndTheArchiveIsReplaced) {
  if (!can_mount() || !fs::exists("/dev/fuse") ||
      run_shell("command -v mkfs.exfat mount.exfat-fuse losetup >/dev/null") != 0) {
    GTEST_SKIP() << "needs root, FUSE, exfat-fuse, exfatprogs and mount namespaces";
  }
  TempDir dir;
  const std::string script =
      "cd \"$1\" && truncate -s 16M img && mkdir d && mkfs.exfat img >/dev/null 2>&1 && "
      "loop=$(losetup -f --show img) && mount.exfat-fuse $loop d >/dev/null 2>&1 && "
      "mkdir -p d/GAME/ab,cd && printf abc >d/GAME/ab,cd/m && printf old >d/GAME.DAT && "
      "(cd d && \"$2\" GAME.DAT >../out; ls -A >../listing; cat GAME.DAT >../archive); umount d; losetup -d $loop";
  ASSERT_EQ(run_shell("unshare -m sh -c " + sh_quote(script) + " sh " + sh_quote(dir.path().string()) + " " +
                      sh_quote(BALEUP_EXE)),
            0);
  EXPECT_EQ(ran_as(RunResult{0, read_text(dir / "out"), ""}, "baleup").rest, "FILE:0 m SIZE:3\n");
  EXPECT_EQ(read_text(dir / "listing"), "GAME\nGAME.DAT\n");
  EXPECT_EQ(read_file(dir / "archive"), new_archive());
}

// An archive in the root directory, "/GAME.DAT" in a root of the run's own (a
// tmpfs, with the system's programs and this build beside it): the new
// archive is made in "/" and takes the archive's place there.
TEST(PosixFileSystems, AnArchiveInTheRootDirectory) {
  if (!can_mount()) GTEST_SKIP() << "needs root and mount namespaces";
  TempDir dir;
  fs::create_directory(dir / "root");
  const std::string script =
      "cd \"$1/root\" && mount -t tmpfs none . && cd \"$1/root\" && "
      "for d in usr bin sbin lib lib32 lib64 libx32; do "
      "if [ -L \"/$d\" ]; then ln -s \"$(readlink \"/$d\")\" $d; "
      "elif [ -d \"/$d\" ]; then mkdir $d && mount --rbind \"/$d\" $d; fi; done && "
      "mkdir -p \"./$3\" proc GAME/ab,cd && mount --bind \"$3\" \"./$3\" && mount -t proc proc proc && "
      "printf abc >GAME/ab,cd/m && printf old >GAME.DAT && "
      "chroot . \"$2\" /GAME.DAT >\"$1/out\"; ls -d GAME* >\"$1/listing\"; cat GAME.DAT >\"$1/archive\"";
  ASSERT_EQ(run_shell("unshare -m sh -c " + sh_quote(script) + " sh " + sh_quote(dir.path().string()) + " " +
                      sh_quote(BALEUP_EXE) + " " + sh_quote(DAT_BINARY_DIR)),
            0);
  EXPECT_EQ(ran_as(RunResult{0, read_text(dir / "out"), ""}, "baleup").rest, "FILE:0 m SIZE:3\n");
  EXPECT_EQ(read_text(dir / "listing"), "GAME\nGAME.DAT\n");
  EXPECT_EQ(read_file(dir / "archive"), new_archive());
}

}  // namespace
}  // namespace dat

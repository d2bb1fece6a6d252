// POSIX services. Files are buffered beneath the programs' 512-byte blocks
// (buffered_platform.h); reads are positioned reads, so moving about in the
// archive costs nothing until bytes are wanted.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/buffered_platform.h"

namespace dat {
namespace {

// A mark needs only the right to enter the directory, not to read it, where
// the system can open a directory for that alone.
#if defined(O_PATH)
constexpr int kMarkMode = O_PATH;
#elif defined(O_SEARCH)
constexpr int kMarkMode = O_SEARCH;
#else
constexpr int kMarkMode = O_RDONLY;
#endif

// For a file whose mode lets its owner neither read nor write it (0000), so
// that it can't be opened to change it.
#if defined(__linux__)
// The descriptor only names the file (O_PATH needs no right to it);
// fchmodat2 (Linux 6.6) changes the file it names. Older kernels refuse,
// and the file stays as it is: the C library's own fallback would go
// through /proc.
#if defined(SYS_fchmodat2)
constexpr long kFchmodat2 = SYS_fchmodat2;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__riscv)
constexpr long kFchmodat2 = 452;  // the number of the common table; older headers lack its name
#else
constexpr long kFchmodat2 = -1;  // unknown here: refused like an older kernel
#endif

bool set_unopenable_owner_rw(const char* path) {
  const int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool done =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::syscall(kFchmodat2, fd, "", 0600, AT_EMPTY_PATH) == 0;
  (void)::close(fd);
  return done;
}
#else
// Elsewhere the system itself refuses a link here, without /proc.
bool set_unopenable_owner_rw(const char* path) { return ::fchmodat(AT_FDCWD, path, 0600, AT_SYMLINK_NOFOLLOW) == 0; }
#endif

// True while the directory `path` exists: one that was removed, even the
// current one, has no links left.
bool directory_is_there(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink > 0;
}

// A closed output (a reader that stopped early, as `head` does) and a file
// size limit are failed writes, reported where they fall: neither may end a
// run before it has done its work and said what went wrong.
void keep_running_on_failed_writes() {
  (void)::signal(SIGPIPE, SIG_IGN);
  (void)::signal(SIGXFSZ, SIG_IGN);
}

// The name the new archive has while it has one, for a signal that ends the
// run (Ctrl-C, a closed terminal, a termination request): the directory it is
// in and the name from there, set only while `g_named` is 0.
volatile sig_atomic_t g_named = 0;
int g_named_dir = -1;
char g_named_path[4096];

// Removes the new archive's name, then ends the run as the signal would have.
extern "C" void end_on_signal(int signal) {
  if (g_named != 0) (void)::unlinkat(g_named_dir, g_named_path, 0);
  (void)::signal(signal, SIG_DFL);
  (void)::raise(signal);
}

// From here on the signals that end a run first remove the new archive's
// name; one ignored from the start (as under nohup) stays ignored.
void remove_new_archive_on_signals() {
  for (const int s : {SIGINT, SIGHUP, SIGTERM}) {
    struct sigaction was {};
    if (::sigaction(s, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = end_on_signal;
    (void)sigemptyset(&act.sa_mask);  // unqualified: a macro on some systems
    (void)::sigaction(s, &act, nullptr);
  }
}

// Holds back the signals that end a run for as long as it lives, so that a
// name made and then told to the handler is never left between the two.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    (void)sigemptyset(&held);
    for (const int s : {SIGINT, SIGHUP, SIGTERM}) (void)sigaddset(&held, s);
    (void)::sigprocmask(SIG_BLOCK, &held, &was_);
  }
  ~HeldSignals() { (void)::sigprocmask(SIG_SETMASK, &was_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t was_{};
};

// Tells the signal handler the new archive's name `name` in `dir`, or none.
void set_named(int dir, const std::string& name) {
  g_named = 0;
  if (name.empty() || name.size() >= sizeof g_named_path) return;  // too long to keep: left, as by a kill
  std::memcpy(g_named_path, name.c_str(), name.size() + 1);
  g_named_dir = dir;
  g_named = 1;
}

// A new archive's name beside the archive, with a number behind it where an
// earlier run left one; at most this many are tried.
constexpr const char* kNewSuffix = ".baleup-new";
constexpr int kNewNames = 1000;

// The directory that holds `path`, as a path of its own.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, slash);
}

// A file with no name in the directory that holds `path`, which can be given
// one at the end: a descriptor, or -1 where the system can't make one or
// could not name it later (no /proc to name it through).
int create_unnamed(int mark, const char* path) {
#if defined(O_TMPFILE)
  const int fd = ::openat(mark, directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat own;
  struct stat seen;
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  if (::fstat(fd, &own) == 0 && ::stat(through.c_str(), &seen) == 0 && own.st_ino == seen.st_ino &&
      own.st_dev == seen.st_dev) {
    return fd;
  }
  (void)::close(fd);
#else
  (void)mark;
  (void)path;
#endif
  return -1;
}

// Gives the new archive `fd` the owner and group of the regular file at
// `path`, as far as this run may: root both, anyone else the group when it
// is one of theirs. Where it may not, the file keeps the run's own.
void give_owner(int fd, int mark, const char* path) {
  struct stat old;
  struct stat now;
  if (::fstatat(mark, path, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode) || ::fstat(fd, &now) != 0) return;
  if ((old.st_uid == now.st_uid && old.st_gid == now.st_gid) || ::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) return;  // the run's own group stays
}

// Has the system put the entries of the directory that holds `path` on the
// disk, where it can; some systems can't sync a directory, and nothing is lost
// then that was not before.
void sync_directory(int mark, const char* path) {
  const int dir = ::openat(mark, directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::fsync(dir);
  (void)::close(dir);
}

class PosixPlatform final : public BufferedPlatform {
 public:
  PosixPlatform() : BufferedPlatform(storage()) { keep_running_on_failed_writes(); }

  int open_read(const char* path) override { return adopt(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), false); }

  int create_write(const char* path) override {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // A byte, a length or a name the file system can't hold (one mounted
    // with Windows' rules, say) is the name's fault, not the file's. Some
    // such file systems say "no such file" instead: for a name in a
    // directory that is still there, that too can only be the name.
    if (fd < 0 && (errno == EINVAL || errno == EILSEQ || errno == ENAMETOOLONG)) return kNameRefused;
    if (fd < 0 && errno == ENOENT && std::strchr(path, '/') == nullptr && directory_is_there(".")) {
      return kNameRefused;
    }
    // Only a regular file is written: a FIFO with a reader, or a device,
    // standing at the name is let go unwritten and keeps its mode.
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      (void)::close(fd);
      return -1;
    }
    return adopt(fd, true);
  }

  bool writable_or_absent(const char* path) override {
    struct stat seen;
    if (::lstat(path, &seen) != 0) return errno == ENOENT;
    if (!S_ISREG(seen.st_mode)) return false;  // opens no device, follows no link
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    (void)::close(fd);
    return true;
  }

  bool file_info(int file, FileInfo& info) override {
    struct stat st;
    const RawHandle fd = raw(file);
    if (fd == -1 || ::fstat(static_cast<int>(fd), &st) != 0) return false;
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
    const timespec& t = st.st_mtimespec;
#else
    const timespec& t = st.st_mtim;
#endif
    info.changed = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    info.volume = static_cast<uint64_t>(st.st_dev);
    info.id = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  int create_archive(int mark, const char* path) override {
    new_.file = -1;
    new_.mark = mark;
    new_.named.clear();
    new_.placed = false;
    remove_new_archive_on_signals();
    const int fd = create_unnamed(mark, path);
    if (fd >= 0) return new_.file = adopt(fd, true);
    // Where the file system can't: under a name of its own, the first free one.
    for (int i = 0; i < kNewNames; ++i) {
      std::string name = std::string(path) + kNewSuffix;
      if (i > 0) name += std::to_string(i);
      const HeldSignals held;
      const int named = ::openat(mark, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (named >= 0) {
        new_.named = std::move(name);
        set_named(mark, new_.named);
        return new_.file = adopt(named, true);
      }
      if (errno != EEXIST) break;
    }
    return -1;
  }

  bool put_archive(int file, int mark, const char* path) override {
    const RawHandle fd = raw(file);
    if (fd == -1 || file != new_.file) return false;
    give_owner(static_cast<int>(fd), mark, path);
    // A file without a name is given one of its own first, then that name
    // is moved over the archive: no call gives such a file the place of
    // another. Once named it stays named (the system links it only once), and
    // close_archive removes the name where the move failed.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < kNewNames && new_.named.empty(); ++i) {
      std::string name = std::string(path) + kNewSuffix;
      if (i > 0) name += std::to_string(i);
      const HeldSignals held;
      if (::linkat(AT_FDCWD, own.c_str(), mark, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        new_.named = std::move(name);
        set_named(mark, new_.named);
      } else if (errno != EEXIST) {
        return false;
      }
    }
    if (new_.named.empty() || ::renameat(mark, new_.named.c_str(), mark, path) != 0) return false;
    g_named = 0;  // a signal before this finds the name gone: nothing is removed
    new_.placed = true;
    sync_directory(mark, path);
    return true;
  }

  void close_archive(int file) override {
    if (file != new_.file) return;
    (void)close(file);
    if (!new_.placed && !new_.named.empty()) (void)::unlinkat(new_.mark, new_.named.c_str(), 0);
    g_named = 0;
    new_.file = -1;
  }

  bool make_dir(const char* path) override { return ::mkdir(path, 0777) == 0; }
  bool change_dir(const char* path) override { return ::chdir(path) == 0; }

  int mark_dir() override { return ::open(".", kMarkMode | O_DIRECTORY | O_CLOEXEC); }

  bool return_to_dir(int mark) override {
    if (mark < 0) return false;
    const bool back = ::fchdir(mark) == 0;
    (void)::close(mark);
    return back;
  }

  // Only a regular file standing at the path itself, never what a link
  // there names, nor a directory, device or FIFO. The mode is changed
  // through a descriptor of the file examined, so that nothing swapped in at
  // the path meanwhile can receive it; and nothing here goes through /proc.
  bool set_owner_rw(const char* path) override {
    struct stat seen;
    if (::lstat(path, &seen) != 0 || !S_ISREG(seen.st_mode)) return false;  // opens no device
    constexpr int kHow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path, O_RDONLY | kHow);
    if (fd < 0 && errno == EACCES) fd = ::open(path, O_WRONLY | kHow);  // mode 0200; nothing is truncated
    if (fd >= 0) {
      struct stat st;
      const bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) == 0;
      (void)::close(fd);
      return done;
    }
    return errno == EACCES && set_unopenable_owner_rw(path);
  }

  bool set_file_owner_rw(int file) override {
    const RawHandle fd = raw(file);
    return fd != -1 && ::fchmod(static_cast<int>(fd), 0600) == 0;
  }

  int open_list(const char* path) override {
    for (int i = 0; i < kMaxLists; ++i) {
      if (lists_[i] != nullptr) continue;
      lists_[i] = ::opendir(path);
      return lists_[i] == nullptr ? -1 : i;
    }
    return -1;
  }

  Listed read_list(int list, ListEntry& entry) override {
    if (list < 0 || list >= kMaxLists || lists_[list] == nullptr) return Listed::failed;
    errno = 0;  // readdir leaves it alone at the end and sets it on a failure
    const dirent* d = ::readdir(lists_[list]);
    if (d == nullptr) return errno == 0 ? Listed::end : Listed::failed;
    entry.name = d->d_name;
    entry.is_directory = d->d_type == DT_DIR;
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      // Links are followed to decide; a dangling one counts as a file.
      struct stat st;
      entry.is_directory = ::fstatat(::dirfd(lists_[list]), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    return Listed::entry;
  }

  void close_list(int list) override {
    if (list < 0 || list >= kMaxLists || lists_[list] == nullptr) return;
    (void)::closedir(lists_[list]);
    lists_[list] = nullptr;
  }

  NameRules name_rules() override { return NameRules::posix; }  // devices live under /dev only

  // Two names are one file only when they are the same bytes.
  size_t file_name_key(const char* name, char* out, size_t room) override {
    const size_t n = std::strlen(name);
    if (n > room) return 0;
    std::memcpy(out, name, n);  // NOLINT(bugprone-not-null-terminated-result): a key is counted bytes, no C string
    return n;
  }

  void out(const char* text, size_t n) override { (void)std::fwrite(text, 1, n, stdout); }
  bool flush_out() override { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }
  void hold_console() override {}  // a terminal outlives the programs run in it

 protected:
  // A FIFO or other unseekable file is read where it stands.
  int64_t raw_read_at(RawHandle fd, uint8_t* into, size_t n, uint64_t pos) override {
    for (;;) {
      ssize_t got = ::pread(static_cast<int>(fd), into, n, static_cast<off_t>(pos));
      if (got < 0 && errno == ESPIPE) got = ::read(static_cast<int>(fd), into, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  // Every file written is a regular one (create_write, create_archive).
  size_t raw_write_at(RawHandle fd, const uint8_t* from, size_t n, uint64_t pos) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t put = ::pwrite(static_cast<int>(fd), from + done, n - done, static_cast<off_t>(pos + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    return done;
  }

  bool raw_close(RawHandle fd) override { return ::close(static_cast<int>(fd)) == 0; }

  bool raw_sync(RawHandle fd) override {
    for (;;) {
      if (::fsync(static_cast<int>(fd)) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  // The one platform of the run has the one table.
  static Table& storage() {
    // cppcheck-suppress unassignedVariable ; the buffered layer sets what it reads
    static Table table;
    return table;
  }

  static constexpr int kMaxLists = 2;
  DIR* lists_[kMaxLists] = {};

  // The new archive of this run.
  struct NewArchive {
    int file = -1;
    int mark = -1;      // the directory `named` is taken from
    std::string named;  // its name beside the archive, while it has one
    bool placed = false;
  };
  NewArchive new_;
};

}  // namespace

Platform& native_platform() {
  // Made at the first call. The programs run one thread and the platform
  // throws nothing: the branches of its guard for another thread that made it
  // first, or for a constructor that threw, are never taken.
  static PosixPlatform platform;  // GCOVR_EXCL_BR_LINE
  return platform;
}

}  // namespace dat

/*
 * Builds archive fixtures from hex text and field values, moves bytes between files, and runs the
 * built programs through the shell or a caller's run function, checking the banner and standard
 * error. TempDir gives each run a fresh directory, and run_program enters `cwd` only for the
 * launch and returns after it. run_built and ProgramRun build on run_program: the first checks the
 * banner and keeps what follows it, and the second also compares directory snapshots where a run
 * must change nothing. expect_fault_outcomes drives a caller's run function over growing failure
 * points until a run makes fewer calls than the chosen point.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/wait.h>
#endif

namespace dat::test {

// Joins digits into pairs as they come, skipping only spaces and newlines, even inside a pair: "4
// 1 42" gives 0x41 0x42. A trailing lone digit is dropped, and a pair starting with a non-hex
// character makes std::stoul throw.
Bytes hex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (const char c : text) {
    if (c == ' ' || c == '\n') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// These are built during this file's static initialization, after hex is defined, so another
// file's static initializer must not read them.
const Bytes kHeaderAB = hex("41 42 00 00 00 43 44 00 00 00 00 01");
const Bytes kEnd = hex("00 00 00 00 00 00 00 00 00 00 45 4E 44 46 49 4C 45 00 00");
// The adjacent literals join with no blank between rows, which works only because each row holds
// whole pairs.
const Bytes kExample =
    hex("41 41 00 00 00 42 42 42 00 00 00 01"
        "00 26 45 00 00 00 03 00 00 00 41 2E 54 58 54 00 00 00 00"
        "00 00 48 00 00 00 00 00 00 00 45 4D 50 54 59 2E 44 41 00"
        "00 00 00 00 00 00 00 00 00 00 45 4E 44 46 49 4C 45 00 00"
        "61 62 63");

// Lays out key, sum, then offset and size in 4 little-endian bytes each, then the name cut or
// zero-padded to 9 bytes, each XORed with key: 19 bytes in all. An offset of 0x12 gives 12 00 00
// 00.
Bytes rec(uint8_t key, uint8_t sum, uint32_t offset, uint32_t size, const std::string& name) {
  Bytes r = {key, sum};
  for (const uint32_t v : {offset, size}) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A padding byte comes out as key itself, since 0 ^ key is key; with key 0 the name is stored as
  // it is.
  for (size_t i = 0; i < 9; ++i) r.push_back(static_cast<uint8_t>((i < name.size() ? name[i] : 0) ^ key));
  return r;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Adds in unsigned and keeps the low 8 bits, so 0xFF and 0x02 give 0x01.
uint8_t sum_of(const Bytes& bytes) {
  unsigned s = 0;
  for (const uint8_t b : bytes) s += b;
  return static_cast<uint8_t>(s);
}

std::string times(size_t n, const std::string& line) {
  std::string all;
  for (size_t i = 0; i < n; ++i) all += line;
  return all;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  // trunc ensures a longer old file leaves no tail; a failure to open or write shows only in the
  // stream state, checked after the write.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

Bytes read_file(const fs::path& path) {
  // Binary mode keeps "\r\n" as two bytes on Windows.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

// was_in_ is taken before any enter(), so the destructor returns to the directory the test started
// in.
TempDir::TempDir() : was_in_(fs::current_path()) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    path_ = fs::temp_directory_path() / ("dat-test-" + std::to_string(random()));
    // create_directory gives false for a name that already exists, so another name is drawn; other
    // errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Leaves the scratch directory before removing it, so the process is not left in a removed path.
  fs::current_path(was_in_, ignored);
  // Tests may leave read-only files and odd permissions behind.
  for (const auto& e : fs::recursive_directory_iterator(path_, ignored)) {
    // owner_all is added to the existing bits rather than replacing them; links are skipped
    // because permissions() would change their targets.
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

void TempDir::enter() const { fs::current_path(path_); }

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> paths;
  // Built without an error code, so a missing root throws. A link to a directory gets no '/' and
  // is not followed.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = fs::relative(e.path(), root).generic_string();
    if (e.is_directory() && !e.is_symlink()) p += '/';
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Args::Args(std::initializer_list<std::string> words) : words_(words) {
  // pointers_ points into words_' strings, so words_ must not change after this; the final nullptr
  // ends argv as main's does.
  for (std::string& w : words_) pointers_.push_back(w.data());
  pointers_.push_back(nullptr);
}

#if defined(_WIN32)
// Only wraps in double quotes; the characters inside pass as they are.
static std::string quote(const std::string& s) { return "\"" + s + "\""; }
#else
// Single quotes stop every shell expansion; an inner quote is closed, escaped and reopened, so
// it's becomes 'it'\''s'.
static std::string quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
#endif

int run_shell(const std::string& command) {
  return std::system(command.c_str());  // NOLINT(cert-env33-c): set-up only a shell can do
}

RunResult run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
  const fs::path was_in = fs::current_path();
  // The shell redirects output to two temp files named with a random number, which are read back
  // and removed once the program ends.
  const fs::path out_file = fs::temp_directory_path() / ("dat-run-" + std::to_string(std::random_device{}()));
  const fs::path err_file = out_file.string() + ".err";
  // Made absolute before the directory change, or a relative path would be looked up from `cwd`.
  std::string command = quote(fs::absolute(exe).string());
  for (const std::string& a : args) command.append(" ").append(quote(a));
  command.append(" >").append(quote(out_file.string())).append(" 2>").append(quote(err_file.string()));
#if defined(_WIN32)
  command = "\"" + command + "\"";  // cmd.exe strips one outer pair of quotes
#endif
  // Held in a lambda so the retry below repeats the directory change, the run and the readback
  // together.
  const auto launch = [&] {
    fs::current_path(cwd);
    // NOLINTNEXTLINE(cert-env33-c): the tests run the built programs as a user's shell would
    const int raw = std::system(command.c_str());
    fs::current_path(was_in);
#if defined(_WIN32)
    const int status = raw;
#else
    // std::system gives a wait status here: a normal exit gives its code, and a signal gives 128
    // plus its number as a shell reports it, so SIGKILL (9) gives 137.
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#endif
    // read_text throws if the shell never made a file.
    RunResult r{status, read_text(out_file), read_text(err_file)};
    fs::remove(out_file);
    fs::remove(err_file);
    return r;
  };
  RunResult r = launch();
#if defined(_WIN32)
  // Wine's cmd.exe now and then says it can't recognize a program that is
  // there (seen once in CI, while the 4 GiB test ran beside): the program
  // never ran, so the launch is made again, twice at most.
  for (int again = 0; again < 2 && r.status != 0 && fs::exists(exe) &&
                      r.err.find("as an internal or external command") != std::string::npos;
       ++again) {
    r = launch();
  }
#endif
  // Text-mode consoles end lines in "\r\n"; compare in one form everywhere.
  r.out = std::regex_replace(r.out, std::regex("\r\n"), "\n");
  return r;
}

// Needs four lines: exactly the title, any non-empty line, the build-date line matching in full,
// and an empty line. A line still ending in '\r' fails the title and empty checks.
bool starts_with_banner(const std::string& out, const std::string& title, std::string* rest) {
  static const std::regex date_line(
      R"(Build Date:[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\+01:00)");
  std::istringstream lines(out);
  std::string line1;
  std::string line2;
  std::string line3;
  std::string line4;
  if (!std::getline(lines, line1) || !std::getline(lines, line2) || !std::getline(lines, line3) ||
      !std::getline(lines, line4)) {
    return false;
  }
  if (line1 != title || line2.empty() || !std::regex_match(line3, date_line) || !line4.empty()) return false;
  // The 4 counts the four '\n' that getline drops; with title "ab", line2 "x" and a date line of
  // length L, rest starts at 2 + 1 + L + 4.
  const size_t banner_length = line1.size() + line2.size() + line3.size() + 4;
  if (rest != nullptr) *rest = out.substr(banner_length);
  return true;
}

Ran ran_as(const RunResult& r, const std::string& program) {
  // Any name other than unbale or baleup is checked as the lister.
  const char* title = program == "unbale"   ? "TORVEL DAT extractor v0.1"
                      : program == "baleup" ? "TORVEL DAT packer v0.1"
                                            : "TORVEL DAT lister v0.1";
  Ran ran{r.status, {}};
  // EXPECT rather than ASSERT, so the status still comes back; rest stays empty where the banner
  // is wrong.
  EXPECT_TRUE(starts_with_banner(r.out, title, &ran.rest)) << r.out;
  EXPECT_EQ(r.err, "");
  return ran;
}

Ran run_built(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
  // stem drops the directory and extension: bin/unbale.exe gives unbale.
  return ran_as(run_program(exe, args, cwd), exe.stem().string());
}

// Everything a run could change below `root`: each path with its kind,
// permissions and modification time, and a file's size and bytes (those of
// a file up to 1 MiB).
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> all;
  for (const std::string& p : tree(root)) all.push_back(p);
  // The root is added as "." so a change to its own time or permissions also shows.
  all.emplace_back(".");
  for (std::string& p : all) {
    const fs::path full = root / (p.back() == '/' ? p.substr(0, p.size() - 1) : p);  // a directory ends in '/'
    const fs::file_status status = fs::symlink_status(full);
    p += " kind " + std::to_string(static_cast<int>(status.type()));
    p += " perms " + std::to_string(static_cast<int>(status.permissions()));
    p += " time " + std::to_string(fs::last_write_time(full).time_since_epoch().count());
    if (fs::is_regular_file(status)) {
      p += " size " + std::to_string(fs::file_size(full));
      // 1 << 20 is 1 MiB; a larger file is compared by kind, permissions, time and size only.
      if (fs::file_size(full) <= 1 << 20) {  // not the sparse 4 GiB archive
        const Bytes bytes = read_file(full);
        p += " bytes " + std::string(bytes.begin(), bytes.end());
      }
    }
  }
  return all;
}

ProgramRun::ProgramRun(fs::path program, bool changes_nothing)
    : exe(std::move(program)), changes_nothing(changes_nothing) {}

void ProgramRun::run(const std::vector<std::string>& args) {
  // Taken only where needed, since it reads every small file.
  const std::vector<std::string> before = changes_nothing ? snapshot(dir.path()) : std::vector<std::string>{};
  const Ran r = run_built(exe, args, dir.path());
  status = r.status;
  rest = r.rest;
  if (changes_nothing) {
    EXPECT_EQ(snapshot(dir.path()), before);  // nothing made, changed or removed
  }
}

void ProgramRun::run_on(const Bytes& archive) {
  // Named by a relative path because run_built starts the program in dir.
  write_file(dir / "GAME.DAT", archive);
  run({"GAME.DAT"});
}

Bytes with_byte(const Bytes& bytes, size_t at, uint8_t value) {
  Bytes changed = bytes;
  // at() throws std::out_of_range past the end rather than growing the copy.
  changed.at(at) = value;
  return changed;
}

Bytes cut(const Bytes& bytes, size_t at) {
  // `at` must be at most bytes.size().
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

void expect_fault_outcomes(const std::vector<FaultOutcomes>& cases,
                           const std::function<std::pair<std::string, int>(Call kind, int n, bool on)>& run) {
  for (const FaultOutcomes& c : cases) {
    std::vector<bool> seen(c.outcomes.size());
    for (const bool on : {false, true}) {
      // Each setting of `on` ends at the first N the run no longer reaches, so a kind the program
      // never calls stops at N = 1 with nothing seen, and the check below then fails for every
      // listed outcome.
      for (int n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "call kind " << static_cast<int>(c.kind) << " #" << n
                                        << (on ? " and on" : ""));
        const auto [out, calls] = run(c.kind, n, on);
        if (calls < n) break;
        const auto at = std::find(c.outcomes.begin(), c.outcomes.end(), out);
        // ASSERT returns from the whole function, so the cases after this one are not run.
        ASSERT_NE(at, c.outcomes.end()) << out;
        seen[static_cast<size_t>(at - c.outcomes.begin())] = true;
      }
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i]) << "call kind " << static_cast<int>(c.kind) << ": " << c.outcomes[i];
    }
  }
}

}  // namespace dat::test

// Helpers shared by the tests: scratch directories, file bytes, and running
// a built program or a run function as a user would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/faulty_platform.h"

namespace dat::test {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Bytes from hex text; blanks between pairs are ignored ("41 42 00").
Bytes hex(const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);

// Archive fixtures, laid out field by field here rather than by the library
// under test: the header of the part directory AB,CD, the end-marker record,
// and one entry record whose name (up to 9 bytes) is keyed with `key`.
extern const Bytes kHeaderAB;
extern const Bytes kEnd;
// The 72-byte archive of aa,bbb holding a.txt (abc) and Empty.dat.
extern const Bytes kExample;
Bytes rec(uint8_t key, uint8_t sum, uint32_t offset, uint32_t size, const std::string& name);
Bytes text(const std::string& s);
uint8_t sum_of(const Bytes& bytes);  // modulo 256
// `line` `n` times over, as a message printed once a block is.
std::string times(size_t n, const std::string& line);

void write_file(const fs::path& path, const Bytes& bytes);
void write_file(const fs::path& path, const std::string& text);
Bytes read_file(const fs::path& path);
std::string read_text(const fs::path& path);

// A new empty directory, removed with everything in it when the object goes.
// While it lives, the process may enter it with enter(); the directory the
// process was in is restored on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }
  void enter() const;

 private:
  fs::path path_;
  fs::path was_in_;
};

// Every path below `root`, relative and sorted, directories ending in '/'.
std::vector<std::string> tree(const fs::path& root);

// argv for a run function: argv[0] is the program's name.
class Args {
 public:
  Args(std::initializer_list<std::string> words);
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

struct RunResult {
  int status;
  std::string out;  // standard output, with the platform's line endings made '\n'
  std::string err;
};

// Runs a shell command line (set-up the tests can't do otherwise: a mount
// namespace, a FUSE file system); its status as the shell gives it.
int run_shell(const std::string& command);

// Runs `exe` with `args` in directory `cwd`, as from a shell.
RunResult run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd);

// The banner's build-date line, as a pattern for the four banner lines.
bool starts_with_banner(const std::string& out, const std::string& title, std::string* rest);

// What a run of one of the programs gave: its exit status and what it printed
// after its banner.
struct Ran {
  int status;
  std::string rest;
};

// Runs the built program `exe` (unbale, baleup or balelist) with `args` in
// `cwd`, as from a shell; fails the test where its banner is not its own or
// anything reached standard error.
Ran run_built(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd);
// The same for a run of `program` ("unbale", "baleup" or "balelist") that
// another command started.
Ran ran_as(const RunResult& r, const std::string& program);

// A program's run function, as the programs' main() calls it.
using RunFunction = int (*)(Platform& os, int argc, char** argv);

// Runs `program`'s run function in process on the fake platform `os` (any
// with an `output` string), from the current directory, with `args` after
// the program's name. What `os` printed before is cleared first.
template <class Fake>
Ran run_in_process(RunFunction run, const char* program, Fake& os, std::initializer_list<std::string> args) {
  os.output.clear();
  std::vector<std::string> words{program};
  words.insert(words.end(), args);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int status = run(os, static_cast<int>(words.size()), argv.data());
  return ran_as(RunResult{status, os.output, ""}, program);
}

// One program run in process in a scratch directory of its own, on the real
// file system through a faulty platform that fails the calls a test chooses.
struct FaultRun {
  FaultRun(RunFunction run_function, const char* program_name) : program(run_function), name(program_name) {}

  RunFunction program;
  const char* name;  // "unbale", "baleup" or "balelist"
  TempDir dir;
  FaultyPlatform os;
  std::string rest;  // output after the banner

  // Runs the program on the argument `arg` from `dir`: its exit status.
  int run(const std::string& arg) {
    dir.enter();
    const Ran r = run_in_process(program, name, os, {arg});
    rest = r.rest;
    return r.status;
  }
};

// A kind of call to fail, and the outputs (after the banner) a run may give
// where one of its calls fails.
struct FaultOutcomes {
  Call kind;
  std::vector<std::string> outcomes;
};

// Fails each case's kind of call at its Nth call, alone and with every later
// one, for N = 1, 2, ... until a run makes fewer: `run(kind, n, on)` makes a
// fresh run with that failure, checks what it left on disk, and gives its
// output and the number of calls of `kind` it made. Each run's output must be
// one of the case's outcomes, and every outcome must be met.
void expect_fault_outcomes(const std::vector<FaultOutcomes>& cases,
                           const std::function<std::pair<std::string, int>(Call kind, int n, bool on)>& run);

// Everything a run could change below `root`: each path with its kind,
// permissions and modification time, and a file's size and bytes (those of
// a file up to 1 MiB).
std::vector<std::string> snapshot(const fs::path& root);

// A built program run in a scratch directory of its own, as a user runs it:
// its exit status and what it printed after its banner. One that must change
// nothing has each run checked to leave the directory as it was.
struct ProgramRun {
  explicit ProgramRun(fs::path program, bool changes_nothing = false);

  fs::path exe;
  bool changes_nothing;
  TempDir dir;
  int status = -1;
  std::string rest;  // output after the banner

  void run(const std::vector<std::string>& args);
  void run_on(const Bytes& archive);  // as GAME.DAT, its only argument
};

// The archive `bytes` with the byte at `at` set to `value`, or cut to its
// first `at` bytes: a fixture made from a good archive by one change.
Bytes with_byte(const Bytes& bytes, size_t at, uint8_t value);
Bytes cut(const Bytes& bytes, size_t at);

}  // namespace dat::test

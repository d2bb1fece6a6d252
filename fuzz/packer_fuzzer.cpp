// baleup's whole run over a tree the fuzzer describes, held in memory: what
// stands at the archive's path, a new archive an interrupted run left, the
// stem directory's entries, the part directory's members (names, sizes,
// kinds, listing order), changes made while the run goes on, a failing call,
// a limit on the bytes writes may add and standard output that can't be
// written. After each run: the output is the banner and the program's own
// messages; nothing but the archive and the run's own new archive was
// written; at most one member was open at a time beside the archive and
// everything was closed; every failure that took place was reported; a run
// that reported a failure left the archive's path as it was, and one that
// reported none put the new archive there, and either left no new archive
// behind; and an archive the run reported nothing about unpacks, through
// unbale's own run, to the members the run read.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/extractor.h"
#include "fuzz/fuzz_support.h"
#include "packer/packer.h"
#include "tests/memory_platform.h"

namespace {

using dat::Call;
using dat::MemoryPlatform;
using dat::fuzz::require;

constexpr Call kFailing[] = {
    Call::create_new,   Call::change_dir, Call::open_list, Call::next_entry,         Call::open_read,
    Call::read,         Call::write,      Call::close,     Call::mark_dir,           Call::return_to_dir,
    Call::set_owner_rw, Call::flush,      Call::seek,      Call::writable_or_absent, Call::replace,
    Call::remove_file};
constexpr int kChoices = static_cast<int>(std::size(kFailing)) + 1;  // and none

// Where the run writes its new archive, from the starting directory /w.
constexpr std::string_view kNewArchive = "GAME.DAT.baleup-new";

const dat::fuzz::Forms kMessages = {
    {"FILE:%u %s SIZE:%llu\n", "File %s is empty!?\n", "Error writing header in DAT file.\n",
     "Error writing file entry in DAT file.\n", "Error writing ENDFILE entry in DAT file.\n",
     "Error writing data from %u\n", "File %s changed while it was packed\n"},
    {"Can't create the output file.\n", "Can't open directory %s\n", "Can't scan directory %s\n",
     "No comma found in directory name %s\n", "First part of directory name %s is too long\n",
     "Second part of directory name %s is too long\n", "No files found.\n",
     "readir() returned NULL in header scan loop.\n", "Can't open file %s to calculate the checksum\n",
     "FILE:%u %s \nCan't read file %s\n", "Can't read file %s\n", "File %s makes the archive too large\n",
     "readir() returned NULL in file copy loop.\n", "Can't open file %s to copy contents\n",
     "File size don't match up\n"},
    {"Error writing DAT file.\n", "Can't replace the output file.\n"},
    size_t{4} * 255,  // a name of 255 bytes, each of which may print as an escape of 4
};

// A file name from the fuzzer: 1 to 12 bytes mostly, now and then 200 to 255.
std::string name_from(dat::fuzz::Input& in) {
  const uint8_t length = in.byte();
  std::string name(in.bytes(length < 200 ? length % 12 + 1 : length));
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name += 'x';
  return name;
}

std::string contents(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * (seed | 1));
  return bytes;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The name a member is stored under: its whole characters within 8 bytes
// where the whole name is UTF-8, else its first 8 bytes; a-z upper-cased.
std::string stored_of(const std::string& name) {
  size_t cut = 0;
  for (size_t at = 0; at < name.size();) {
    const size_t n = dat::fuzz::utf8_length(std::string_view(name).substr(at));
    if (n == 0) return upper(name.substr(0, 8));
    if (at + n <= 8) cut = at + n;
    at += n;
  }
  return upper(name.substr(0, cut));
}

// What stands at `path`: nothing, a directory, a link, or a file and its bytes.
std::string standing(const MemoryPlatform& os, const std::string& path) {
  MemoryPlatform::Kind kind{};
  if (!os.kind_of(path, kind)) return "nothing";
  if (kind == MemoryPlatform::Kind::directory) return "directory";
  if (kind == MemoryPlatform::Kind::link) return "link";
  if (kind == MemoryPlatform::Kind::fifo) return "fifo";
  return "file " + *os.bytes_of(path);
}

// A name as print() shows it.
std::string shown(const std::string& name) {
  MemoryPlatform scratch;
  dat::print(scratch, "%s", name.c_str());
  return scratch.output;
}

uint8_t sum_of(const std::string& bytes) {
  uint8_t sum = 0;
  for (const char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

// Something that happens to the tree at the nth call of a kind.
struct Change {
  Call op;
  int nth;
  uint8_t action;
  uint8_t which;
  uint8_t amount;
};

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dat::fuzz::Input in(data, size);
  const uint8_t failing = in.byte();
  const uint8_t nth = in.byte();
  const uint8_t limit = in.byte();
  const uint8_t layout = in.byte();

  MemoryPlatform os;
  os.dots = static_cast<MemoryPlatform::Dots>(layout % 3);
  // Every member opened anew in each pass, so that each pass's read is a
  // record of its own; keeping members open is the unit tests' to check.
  os.max_open = 1;
  (void)os.add_dir("/w");
  (void)os.add_dir("/w/GAME");
  (void)os.add_file("/w/KEEP", "keep");
  (void)os.add_file("/outside", "out");
  os.output_lost = (layout & 32) != 0;
  const bool leftover = (layout & 64) != 0;  // an interrupted run's new archive
  if (leftover) (void)os.add_file("/w/" + std::string(kNewArchive), "left over");
  switch (layout >> 2 & 3) {  // what stands at the archive's path
    case 1:
      (void)os.add_file("/w/GAME.DAT", "old archive", (layout & 16) != 0);
      break;
    case 2:
      (void)os.add_dir("/w/GAME.DAT");
      break;
    case 3:
      (void)os.add_link("/w/GAME.DAT", "/w/KEEP");
      break;
    default:
      break;
  }

  // The stem directory: other entries before and after the part directory.
  const int others = in.byte() % 4;
  const int part_at = in.byte() % (others + 1);
  std::string part_dir;
  for (int i = 0; i <= others; ++i) {
    if (i == part_at) {
      part_dir = "/w/GAME/" + name_from(in);
      (void)os.add_dir(part_dir);
      continue;
    }
    const uint8_t kind = in.byte() % 3;
    const std::string path = "/w/GAME/" + name_from(in);
    if (kind == 0) (void)os.add_file(path, "stem file");
    if (kind == 1) (void)os.add_dir(path);
    if (kind == 2) (void)os.add_link(path, part_dir.empty() ? "/w" : part_dir);
  }

  // The part directory's entries, in listing order.
  std::vector<std::string> members;
  const int count = in.byte() % 9;
  for (int i = 0; i < count; ++i) {
    const uint8_t kind = in.byte();
    const std::string path = part_dir + "/" + name_from(in);
    bool added = false;
    switch (kind % 12) {
      case 8:
        added = os.add_dir(path);
        break;
      case 9:
        added = os.add_fifo(path);
        break;
      case 10:  // outside, the new archive as it is written, or nowhere
        added = os.add_link(path, kind & 0x80   ? "/outside"
                                  : kind & 0x40 ? "/w/" + std::string(kNewArchive)
                                                : "/nowhere");
        break;
      case 11:  // a loop, the archive's path, or a directory
        added = os.add_link(path, kind & 0x80 ? path : std::string(kind & 0x40 ? "/w/GAME.DAT" : "/w"));
        break;
      default: {
        const size_t bytes = (in.byte() | size_t{in.byte()} << 8) % 1400;
        added = os.add_file(path, contents(bytes, in.byte()));
        if (kind & 0x80 && !members.empty()) {  // and a link to an earlier member
          (void)os.add_link(path + "~", members.front());
        }
      }
    }
    if (added) members.push_back(path);
  }

  std::vector<Change> changes;
  for (int i = in.byte() % 3; i > 0; --i) {
    const uint8_t when = in.byte();
    changes.push_back({when % 3 == 0   ? Call::open_list
                       : when % 3 == 1 ? Call::open_read
                                       : Call::read,
                       when / 3 % 8 + 1, in.byte(), in.byte(), in.byte()});
  }
  bool changed = false;
  os.before_call = [&](Call op, int n) {
    for (const Change& c : changes) {
      if (c.op != op || c.nth != n || members.empty()) continue;
      changed = true;
      const std::string& target = members[c.which % members.size()];
      MemoryPlatform::Kind kind{};
      const bool file = os.kind_of(target, kind) && kind == MemoryPlatform::Kind::file;
      const std::string* now = file ? os.bytes_of(target) : nullptr;  // never through a link
      switch (c.action % 6) {
        case 0:
          if (now) (void)os.set_bytes(target, *now + contents(c.amount % 600 + 1, c.amount));
          break;
        case 1:
          if (now) (void)os.set_bytes(target, now->substr(0, now->size() / 2));
          break;
        case 2:
          (void)os.remove(target);
          break;
        case 3:
          (void)os.remove(target);
          (void)os.add_dir(target);
          break;
        case 4:
          (void)os.add_file(part_dir + "/new" + std::to_string(c.amount), contents(c.amount, c.which));
          break;
        default:
          (void)os.remove(part_dir);
          break;
      }
    }
  };
  // The part directory the run will pack, worked out from the tree before it starts.
  std::string kept = "..";
  size_t listed_members = 0;
  for (const auto& [name, is_directory] : os.listing("/w/GAME")) {
    if (is_directory && name != "." && name != "..") kept = name.substr(0, 10);
  }
  for (const auto& [name, is_directory] : os.listing("/w/GAME/" + kept)) listed_members += is_directory ? 0 : 1;
  (void)os.set_current("/w");
  if (failing % kChoices != 0) os.fail(kFailing[failing % kChoices - 1], nth % 40 + 1);
  if (limit != 0) os.space = uint64_t{limit} * 32;
  const std::string archive_before = standing(os, "/w/GAME.DAT");
  const std::vector<std::string> names_before = os.tree("/w");  // a member may have a new archive's name

  char program[] = "baleup";
  char path[] = "GAME.DAT";
  char* argv[] = {program, path, nullptr};
  const int status = dat::run_packer(os, 2, argv);
  os.before_call = nullptr;

  const std::string& out = os.output;
  std::string_view rest;
  require(status == (os.output_lost ? 1 : 0), "exit status not 1 exactly when the output was lost", out);
  require(dat::fuzz::after_banner(out, "TORVEL DAT packer v0.1", rest), "no banner", out);
  require(dat::fuzz::only_messages(rest, kMessages), "a line that is none of the program's messages", out);

  // Written: the run's own new archive (never an interrupted run's, at the
  // bare name; the run's then has a number behind it), and the archive's
  // path, by putting that new archive there and clearing its mode.
  const std::string new_path = "/w/" + std::string(kNewArchive);
  for (const MemoryPlatform::Change& c : os.changes) {
    const bool own = (c.op == Call::create_new || c.op == Call::remove_file) && c.path.rfind(new_path, 0) == 0 &&
                     !(leftover && c.path == new_path);
    const bool archive = (c.op == Call::replace || c.op == Call::set_owner_rw) && c.path == "/w/GAME.DAT";
    require(own || archive, "something other than the archive changed", out);
  }
  require(*os.bytes_of("/w/KEEP") == "keep", "a file beside the archive changed", out);
  require(*os.bytes_of("/outside") == "out", "a file outside the tree changed", out);
  require(!leftover || standing(os, new_path) == "file left over", "an interrupted run's new archive changed", out);
  require(os.peak_reading <= 2 && os.peak_writing <= 1, "more than the archive and one member open", out);
  require(os.open_files() == 0 && os.open_listings() == 0, "a file or listing left open", out);
  require(os.open_marks() == 0, "the starting directory never returned to", out);
  // A new archive stays behind only where the run could not get back to
  // remove it.
  if (os.failed(Call::return_to_dir) == 0 && os.failed(Call::remove_file) == 0) {
    for (const std::string& name : os.tree("/w")) {
      const bool left = name.rfind(kNewArchive, 0) == 0 &&
                        std::find(names_before.begin(), names_before.end(), name) == names_before.end();
      require(!left, "a new archive left behind", out);
    }
  }

  const auto has = [&](std::string_view text) { return rest.find(text) != std::string_view::npos; };
  // A line that starts so: names are printed escaped, so no name starts a line.
  const auto has_line = [&](std::string_view text) {
    return rest.substr(0, text.size()) == text || rest.find("\n" + std::string(text)) != std::string_view::npos;
  };
  const bool lost = has_line("Error writing header") || has_line("Error writing file entry") ||
                    has_line("Error writing ENDFILE") || has_line("Error writing data from ") ||
                    has_line("Error writing DAT file.");
  const bool uncreated = has("Can't create the output file.\n");
  if (os.failed(Call::mark_dir) > 0) require(uncreated, "mark_dir unreported", out);
  if (os.failed(Call::writable_or_absent) > 0) require(uncreated, "writable_or_absent unreported", out);
  if (os.failed(Call::change_dir) > 0) require(has("Can't open directory "), "change_dir unreported", out);
  // A listing that can't be opened, or fails, is told by the pass it serves.
  const bool unlisted = has("Can't scan directory ") || has("readir() returned NULL in ");
  if (os.failed(Call::open_list) > 0) require(unlisted, "open_list unreported", out);
  if (os.failed(Call::next_entry) > 0) require(unlisted, "next_entry unreported", out);
  // The first file opened for reading is the new archive itself.
  if (os.failed(Call::open_read) > 0) require(has("Can't open file ") || uncreated, "open unreported", out);
  if (os.failed(Call::read) > 0 || os.failed(Call::seek) > 0) require(has("Can't read file "), "read unreported", out);
  if (os.failed(Call::replace) > 0) require(has("Can't replace the output file.\n"), "replace unreported", out);
  // A loss is told only where a write to the system fell short, or a close failed.
  if (lost) require(os.lost_writes > 0 || os.failed(Call::close) > 0, "a loss reported where none happened", out);

  // Where nothing changed the tree, only a member that grows as it is read
  // can be reported as changed: the run's own new archive, reached by a link
  // or listed where the part directory is the starting directory.
  std::string new_archive;
  for (const MemoryPlatform::Change& c : os.changes) {
    if (c.op == Call::create_new) new_archive = c.path;
  }
  for (std::string_view lines = rest; !lines.empty() && !changed;) {
    const std::string_view text = lines.substr(0, lines.find('\n'));
    lines.remove_prefix(std::min(lines.size(), text.size() + 1));
    const std::string_view tail = " changed while it was packed";
    if (text.substr(0, 5) != "File " || text.size() < 5 + tail.size() ||
        text.substr(text.size() - tail.size()) != tail) {
      continue;
    }
    const std::string_view name = text.substr(5, text.size() - 5 - tail.size());
    bool grows = false;
    for (const MemoryPlatform::ReadRecord& r : os.reads) {
      grows = grows || (r.path == new_archive && shown(r.asked) == name);
    }
    require(grows, "an unchanged member reported changed", out);
  }

  // Whether the run reported a failure: names are printed escaped, so every
  // line is one progress line, one empty-member notice or one message.
  size_t progress_lines = 0;
  bool reported = false;
  for (std::string_view lines = rest; !lines.empty() && !reported;) {
    const size_t end = lines.find('\n');
    const std::string_view text = lines.substr(0, end);
    const bool progress = text.substr(0, 5) == "FILE:";
    const bool notice =
        text.substr(0, 5) == "File " && text.size() > 16 && text.substr(text.size() - 11) == " is empty!?";
    reported = !progress && !notice;
    progress_lines += progress ? 1 : 0;
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  // A failure leaves the archive's path as it was; no failure puts the new
  // archive there.
  if (reported) {
    require(standing(os, "/w/GAME.DAT") == archive_before, "the archive's path changed by a run that failed", out);
    return 0;
  }
  // A run that reported nothing lost nothing. (Bytes held for a new archive
  // the run had already given up may be lost when it is closed and removed:
  // they matter to nobody, and such a run has said why it gave up.)
  require(os.lost_writes == 0, "bytes lost and nothing said", out);

  // The new archive read its own table back in the copy pass: the last file
  // closed, after every member.
  std::vector<MemoryPlatform::ReadRecord> reads = os.reads;
  require(!reads.empty() && reads.back().asked.rfind(kNewArchive, 0) == 0, "the table not read back", out);
  reads.pop_back();

  // A run that reported nothing read each member twice, once a pass, the same
  // bytes both times unless the tree changed under it; what it read, not what
  // it printed, says how many members it packed.
  require(reads.size() % 2 == 0, "a member read other than twice", out);
  const size_t packed = reads.size() / 2;
  if (!changed) require(packed == listed_members, "a listed member not read twice, or another read", out);
  require(progress_lines == packed, "progress lines other than one a member", out);
  bool same = true;
  for (size_t i = 0; i < packed; ++i) {
    const auto& a = reads[i];
    const auto& b = reads[packed + i];
    same = same && a.asked == b.asked && a.data == b.data;
    // Bytes that changed with their size and their 8-bit sum alike are more
    // than an entry records; any other change is said.
    require(a.data.size() == b.data.size(), "a member changed size and nothing was said", out);
    require(sum_of(a.data) == sum_of(b.data), "a member changed between the passes and nothing was said", out);
  }
  require(same || changed, "the two passes read different bytes of an unchanged tree", out);

  MemoryPlatform::Kind kind{};
  require(os.kind_of("/w/GAME.DAT", kind) && kind == MemoryPlatform::Kind::file, "no archive after a clean run", out);
  const std::string* archive = os.bytes_of("/w/GAME.DAT");
  MemoryPlatform back;
  (void)back.add_dir("/x");
  (void)back.add_file("/x/GAME.DAT", *archive);
  (void)back.set_current("/x");
  char unbale[] = "unbale";
  char* back_argv[] = {unbale, path, nullptr};
  (void)dat::run_extractor(back, 2, back_argv);
  std::string_view back_rest;
  require(dat::fuzz::after_banner(back.output, "TORVEL DAT extractor v0.1", back_rest) && back_rest.empty(),
          "unbale reports on a clean archive", back.output);

  // Each entry has the name its member had in the table pass and the bytes
  // the copy pass read; a later member of the same stored name replaces.
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < packed; ++i) {
    const std::string stored = stored_of(reads[i].asked);
    if (stored == "ENDFILE") break;  // read back as the end of the table
    expected[stored] = reads[packed + i].data;
  }
  const std::string inside = "GAME/" + upper(kept) + "/";
  std::vector<std::string> want = {"GAME.DAT", "GAME/", inside};
  for (const auto& [name, bytes] : expected) {
    want.push_back(inside + name);
    const std::string* got = back.bytes_of("/x/" + want.back());
    require(got != nullptr && *got == bytes, "a member unpacked to other bytes", out);
  }
  std::sort(want.begin(), want.end());
  require(back.tree("/x") == want, "the unpacked tree holds other names", out);
  return 0;
}

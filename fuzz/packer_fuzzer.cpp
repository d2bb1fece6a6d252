// baleup's whole run over a tree the fuzzer describes, held in memory: what
// stands at the archive's path, a new archive an interrupted run left, the
// stem directory's entries, the part directory's members (names, sizes,
// kinds, listing order), changes made while the run goes on, a failing call,
// a limit on the bytes writes may add, standard output that can't be
// written, whether the system makes the new archive with a name or without
// one, and how much one read from the system gives. After each run: the
// output is the banner and the program's own messages; nothing but the
// archive and the run's own new archive was written, and no new archive is
// left behind; at most one member was open at a time beside the archive and
// everything was closed; every failure the run must tell of was told, a
// member changed while it was read, or a listing that changed between the
// count and the packing, among them; each progress line tells the member
// read and its size; a run that reported a failure left the archive's path
// as it was; and a run that reported none read each member once and put an
// archive in place that unpacks, through unbale's own run, to the bytes it
// read.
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

// In the places they held before, so that a seed keeps failing the same kind
// of call where the kind still exists.
constexpr Call kFailing[] = {
    Call::create_archive, Call::change_dir, Call::open_list, Call::read_list,          Call::open_read,
    Call::read,           Call::write,      Call::close,     Call::mark_dir,           Call::return_to_dir,
    Call::set_owner_rw,   Call::flush,      Call::seek,      Call::writable_or_absent, Call::put_archive,
    Call::sync,           Call::file_info};
constexpr int kChoices = static_cast<int>(std::size(kFailing)) + 1;  // and none

// The name the run gives its new archive where the system makes it with one,
// from the starting directory /w.
constexpr std::string_view kNewArchive = "GAME.DAT.baleup-new";

const dat::fuzz::Forms kMessages = {
    // Each member's progress line, and what may follow it while the run goes on.
    {"FILE:%u %s SIZE:%llu\n", "File %s is empty!?\n", "File %s is stored under the same name as FILE:%u\n",
     "Error writing header in DAT file.\n", "Error writing file entry in DAT file.\n",
     "Error writing ENDFILE entry in DAT file.\n", "Error writing data from %u\n",
     "File %s changed while it was packed\n"},
    // What ends the run; a failed read and a member too large end an open progress line.
    {"Can't create the output file.\n", "Can't open directory %s\n", "Can't scan directory %s\n",
     "No comma found in directory name %s\n", "First part of directory name %s is too long\n",
     "Second part of directory name %s is too long\n", "No files found.\n",
     "readir() returned NULL in header scan loop.\n", "Can't open file %s to calculate the checksum\n",
     "File %s is the archive being written\n", "FILE:%u %s \nCan't read file %s\n",
     "FILE:%u %s \nFile %s makes the archive too large\n", "Directory %s changed while it was packed\n"},
    // Putting a complete archive in place.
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

// Something that happens to the tree at the nth call of a kind.
struct Change {
  Call op;
  int nth;
  uint8_t action;
  uint8_t which;
  uint8_t amount;
};

// A member's bytes changed while the run read it: the read in progress (the
// one os.reads records next, as members are read one at a time) and the file.
struct Rewrite {
  size_t read;
  std::string path;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

  // Chosen last, so that a seed from before these choices keeps its run: a
  // new archive made with a name, and reads from the system that give all
  // there is.
  const uint8_t options = in.byte();
  os.unnamed = (options & 1) != 0;
  os.read_piece = (options >> 1 & 7U) * 100;

  // The members of the directory the run lists, as they stand now: the
  // run's passes list the part directory, its current one, and the listing
  // is a snapshot taken when it is opened.
  const auto members_here = [&os] {
    size_t n = 0;
    for (const auto& [name, is_directory] : os.listing(".")) n += is_directory ? 0 : 1;
    return n;
  };
  // The part directory the run packs: the stem directory's last
  // subdirectory, a link to one too, in listing order; the first 10 bytes of
  // its name.
  const auto part_chosen = [&os] {
    std::string chosen = "..";
    for (const auto& [name, is_directory] : os.listing("/w/GAME")) {
      if (is_directory && name != "." && name != "..") chosen = name.substr(0, 10);
    }
    return chosen;
  };
  std::string kept = part_chosen();  // worked out again when the run lists the stem directory
  bool changed = false;              // the tree changed under the run
  bool packing_listed = false;       // the packing pass's listing was opened
  bool changed_late = false;         // and the tree changed after that
  size_t counted = 0;                // members in the counting pass's listing
  size_t to_pack = 0;                // and in the packing pass's
  std::vector<Rewrite> rewrites;
  os.before_call = [&](Call op, int n) {
    for (const Change& c : changes) {
      if (c.op != op || c.nth != n || members.empty()) continue;
      changed = true;
      changed_late = changed_late || packing_listed;
      const std::string& target = members[c.which % members.size()];
      MemoryPlatform::Kind kind{};
      const bool file = os.kind_of(target, kind) && kind == MemoryPlatform::Kind::file;
      const std::string* now = file ? os.bytes_of(target) : nullptr;  // never through a link
      bool rewritten = false;
      switch (c.action % 6) {
        case 0:
          rewritten = now && os.set_bytes(target, *now + contents(c.amount % 600 + 1, c.amount));
          break;
        case 1:  // cut to half, or written anew at the same size
          rewritten = now && os.set_bytes(target, c.action & 0x80 ? contents(now->size(), c.amount)
                                                                  : now->substr(0, now->size() / 2));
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
      if (rewritten && op == Call::read) rewrites.push_back({os.reads.size(), target});
    }
    // The stem directory's listing, where the run chooses the part directory,
    // then the counting pass's and the packing pass's.
    if (op == Call::open_list && n == 1) kept = part_chosen();
    if (op == Call::open_list && n == 2) counted = members_here();
    if (op == Call::open_list && n == 3) {
      to_pack = members_here();
      packing_listed = true;
    }
  };
  (void)os.set_current("/w");
  if (failing % kChoices != 0) os.fail_beneath(kFailing[failing % kChoices - 1], nth % 40 + 1);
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

  // Written: the run's own new archive, made without a name or under one no
  // file had (never an interrupted run's, nor a member's), and the archive's
  // path, by putting that new archive there and clearing its mode.
  const std::string new_path = "/w/" + std::string(kNewArchive);
  std::string new_archive;  // the run's new archive by its name, where it had one
  for (const MemoryPlatform::Change& c : os.changes) {
    const bool fresh = c.path.rfind(new_path, 0) == 0 &&
                       std::find(names_before.begin(), names_before.end(), c.path.substr(3)) == names_before.end();
    const bool own = c.op == Call::create_archive && (os.unnamed ? c.path.empty() : fresh);
    const bool archive = (c.op == Call::put_archive || c.op == Call::set_owner_rw) && c.path == "/w/GAME.DAT";
    require(own || archive, "something other than the archive changed", out);
    if (c.op == Call::create_archive) new_archive = c.path;
  }
  require(*os.bytes_of("/w/KEEP") == "keep", "a file beside the archive changed", out);
  require(*os.bytes_of("/outside") == "out", "a file outside the tree changed", out);
  require(!leftover || standing(os, new_path) == "file left over", "an interrupted run's new archive changed", out);
  require(os.peak_reading <= 1 && os.peak_writing <= 1, "more than the archive and one member open", out);
  require(os.open_files() == 0 && os.open_listings() == 0, "a file or listing left open", out);
  require(os.open_marks() == 0, "the starting directory never returned to", out);
  // Closing the new archive removes it unless it took the archive's place,
  // however the run ended.
  for (const std::string& name : os.tree("/w")) {
    const bool left = name.rfind(kNewArchive, 0) == 0 &&
                      std::find(names_before.begin(), names_before.end(), name) == names_before.end();
    require(!left, "a new archive left behind", out);
  }

  // The output's lines: names are printed escaped, so each line is a whole
  // progress line, the start of one that a message ends, an empty-member
  // notice or a message.
  std::vector<std::string_view> lines;
  for (std::string_view left = rest; !left.empty();) {
    const size_t end = left.find('\n');
    lines.push_back(left.substr(0, end));
    left.remove_prefix(end == std::string_view::npos ? left.size() : end + 1);
  }
  const auto has_line = [&](std::string_view text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  const auto has_line_starting = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string_view l) { return l.substr(0, text.size()) == text; });
  };
  // A progress line told to its end closes with the size, one a message
  // ends with the blank after the name.
  const auto is_progress = [](std::string_view l) { return l.substr(0, 5) == "FILE:"; };
  const auto is_whole_progress = [&](std::string_view l) { return is_progress(l) && is_digit(l.back()); };
  // A name may hold the words of a notice: only a line that ends in them is one.
  const auto is_empty_notice = [](std::string_view l) {
    return l.substr(0, 5) == "File " && l.size() > 16 && l.substr(l.size() - 11) == " is empty!?";
  };
  const auto is_same_name_notice = [](std::string_view l) {
    const std::string_view words = " is stored under the same name as FILE:";
    const size_t at = l.rfind(words);
    if (l.substr(0, 5) != "File " || at == std::string_view::npos || at < 5 || at + words.size() == l.size()) {
      return false;
    }
    return std::all_of(l.begin() + static_cast<std::ptrdiff_t>(at + words.size()), l.end(), is_digit);
  };
  const auto is_notice = [&](std::string_view l) { return is_empty_notice(l) || is_same_name_notice(l); };

  // Progress line k tells the k-th file read and the bytes read of it: every
  // file the run reads is a member, each read once, in order.
  const std::vector<MemoryPlatform::ReadRecord>& reads = os.reads;
  size_t progress_lines = 0;
  std::string_view first_report;  // the first line that tells of a failure
  for (const std::string_view line : lines) {
    if (first_report.empty() && !is_whole_progress(line) && !is_notice(line)) first_report = line;
    if (!is_progress(line)) continue;
    require(progress_lines < reads.size(), "a progress line for a member never read", out);
    const MemoryPlatform::ReadRecord& r = reads[progress_lines];
    std::string want = "FILE:" + std::to_string(progress_lines) + " " + shown(r.asked) + " ";
    if (is_whole_progress(line)) want += "SIZE:" + std::to_string(r.data.size());
    require(line == want, "a progress line that tells another member or size than was read", out);
    progress_lines += is_whole_progress(line) ? 1 : 0;
  }
  const bool reported = !first_report.empty();

  // After the k-th whole progress line (and its empty notice), a notice names
  // the latest earlier member stored under the same name, and only then.
  std::map<std::string, size_t> latest;
  size_t member = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_whole_progress(lines[i])) continue;
    const std::string stored = stored_of(reads[member].asked);
    size_t next = i + 1;
    if (next < lines.size() && is_empty_notice(lines[next])) ++next;
    const auto earlier = latest.find(stored);
    const std::string want = earlier == latest.end()
                                 ? std::string()
                                 : "File " + shown(reads[member].asked) +
                                       " is stored under the same name as FILE:" + std::to_string(earlier->second);
    const bool told = next < lines.size() && is_same_name_notice(lines[next]);
    require(told == !want.empty() && (!told || lines[next] == want), "a same-name notice wrong or missing", out);
    latest[stored] = member++;
  }

  const bool lost =
      has_line("Error writing header in DAT file.") || has_line("Error writing file entry in DAT file.") ||
      has_line("Error writing ENDFILE entry in DAT file.") || has_line_starting("Error writing data from ");
  const bool uncreated = has_line("Can't create the output file.");
  const bool unsynced = has_line("Error writing DAT file.");
  const bool unplaced = has_line("Can't replace the output file.");
  // Each failure where the run must tell of it, and each message only where
  // its cause took place.
  if (os.failed_beneath(Call::mark_dir) > 0) require(uncreated, "mark_dir unreported", out);
  if (os.failed_beneath(Call::writable_or_absent) > 0) require(uncreated, "writable_or_absent unreported", out);
  if (os.failed_beneath(Call::create_archive) > 0) require(uncreated, "create_archive unreported", out);
  if (os.failed_beneath(Call::change_dir) > 0) {
    require(has_line_starting("Can't open directory "), "change_dir unreported", out);
  }
  // A listing that can't be opened, or fails, is told by the pass it serves.
  const bool unlisted =
      has_line_starting("Can't scan directory ") || has_line("readir() returned NULL in header scan loop.");
  if (os.failed_beneath(Call::open_list) > 0) require(unlisted, "open_list unreported", out);
  if (os.failed_beneath(Call::read_list) > 0) require(unlisted, "read_list unreported", out);
  if (os.failed_beneath(Call::open_read) > 0) require(has_line_starting("Can't open file "), "open unreported", out);
  const bool unread = has_line_starting("Can't read file ");
  if (os.failed_beneath(Call::read) > 0) require(unread, "read unreported", out);
  // A member the system can't tell of is not read: its progress line ends
  // so. The new archive, the first file it is asked of, is no archive then.
  if (os.failed_beneath(Call::file_info) > 0) require(unread || uncreated, "file_info unreported", out);
  // A directory put in a member's place is opened, and fails to be read.
  if (unread) {
    require(os.failed_beneath(Call::read) > 0 || os.failed_beneath(Call::file_info) > 0 || changed,
            "a read failure reported where none happened", out);
  }
  // Seeking back to the table fails the whole table.
  if (os.failed_beneath(Call::seek) > 0) {
    require(has_line("Error writing file entry in DAT file."), "seek unreported", out);
  }
  if (lost) {
    require(os.lost_writes > 0 || os.failed_beneath(Call::seek) > 0, "a loss reported where none happened", out);
  }
  if (os.failed_beneath(Call::sync) > 0) require(unsynced, "sync unreported", out);
  if (unsynced) {
    require(os.failed_beneath(Call::sync) > 0 || os.lost_writes > 0, "a sync failure reported where none happened",
            out);
  }
  if (os.failed_beneath(Call::put_archive) > 0) require(unplaced, "put_archive unreported", out);
  // Only a member made a directory can stand at the archive's path by then.
  if (unplaced) {
    require(os.failed_beneath(Call::put_archive) > 0 || changed, "a failed replace reported where none happened", out);
  }
  // The messages that put the archive in place stand alone, after a clean run.
  if (unsynced || unplaced) {
    require(first_report == "Error writing DAT file." || first_report == "Can't replace the output file.",
            "a failure to put the archive in place after another failure", out);
  }
  // The run never reads its own new archive as a member: it opens it only to
  // find that it is the one, or that the system can't tell of it, and stops
  // there, its progress line untold or unfinished.
  for (size_t i = 0; i < reads.size(); ++i) {
    if (new_archive.empty() || reads[i].path != new_archive) continue;
    require(i + 1 == reads.size() && i == progress_lines && reads[i].data.empty(), "the new archive read as a member",
            out);
  }
  // Only the run's own new archive is the archive being written; the last
  // file read is the member that named it.
  for (const std::string_view line : lines) {
    const std::string_view tail = " is the archive being written";
    if (line.substr(0, 5) != "File " || line.size() < 5 + tail.size() ||
        line.substr(line.size() - tail.size()) != tail) {
      continue;
    }
    require(!reads.empty() && !new_archive.empty() && reads.back().path == new_archive &&
                line == "File " + shown(reads.back().asked) + std::string(tail),
            "a member that is not the new archive taken for it", out);
  }

  // A member whose bytes changed while it was read, and that the run read to
  // its end, is reported as changed.
  for (const Rewrite& w : rewrites) {
    if (w.read >= progress_lines || reads[w.read].path != w.path) continue;  // not while it was read
    require(has_line("File " + shown(reads[w.read].asked) + " changed while it was packed"),
            "a member changed while it was read and nothing was said", out);
  }
  // A listing that gained or lost a member between the counting pass and the
  // packing pass is reported, unless a later change put it back as counted
  // (a link that came to name a directory).
  if (packing_listed && !changed_late && to_pack != counted) {
    require(reported, "a listing that changed between the passes and nothing was said", out);
  }
  // Where nothing changed the tree, nothing is reported as changed but a
  // member that grows as it is read: the run's own new archive, read where
  // the system could not tell which file that is.
  if (!changed) {
    require(!has_line_starting("Directory "), "an unchanged directory reported changed", out);
    for (const std::string_view line : lines) {
      const std::string_view tail = " changed while it was packed";
      if (line.substr(0, 5) != "File " || line.size() < 5 + tail.size() ||
          line.substr(line.size() - tail.size()) != tail) {
        continue;
      }
      const std::string_view name = line.substr(5, line.size() - 5 - tail.size());
      bool grows = false;
      for (const MemoryPlatform::ReadRecord& r : reads) {
        grows = grows || (!new_archive.empty() && r.path == new_archive && shown(r.asked) == name);
      }
      require(grows, "an unchanged member reported changed", out);
    }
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

  // A run that reported nothing read each member once: what it read, not
  // what it printed, says how many members it packed.
  const size_t packed = reads.size();
  require(progress_lines == packed, "a file read that no progress line tells", out);
  // Where nothing changed, the members are those the counting pass listed,
  // the new archive among them where the part directory is the starting one
  // (and the system could not tell that it is the new archive).
  if (!changed) require(packed == counted, "a listed member not read, or another file read", out);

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

  // Each entry has the name its member was listed under and the bytes its
  // one read gave; a later member of the same stored name replaces.
  std::map<std::string, std::string> expected;
  for (const MemoryPlatform::ReadRecord& r : reads) {
    const std::string stored = stored_of(r.asked);
    if (stored == "ENDFILE") break;  // read back as the end of the table
    expected[stored] = r.data;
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

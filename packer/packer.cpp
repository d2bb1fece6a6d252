#include "packer/packer.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/dat_archive.h"

namespace dat {
namespace {

// The part directory's name is kept to this many characters.
constexpr size_t kKeptName = 10;

// Member data pass through here, read straight from the member's file and
// handed to the archive, summed in between.
uint8_t g_block[kDirectBytes];

// The new archive as it is written: header, entry table, then each member's
// data as it is read. The table's place is taken first, in zeros, and its
// entries are kept here until the end, when they go into that place. Bytes
// the system failed to take are reported against the header, the entry or
// the member they belonged to.
struct Archive {
  int file;
  bool failed;                 // a failure was reported: the archive is not put in place
  FileInfo self;               // which file the new archive is
  uint32_t count;              // members, once counted
  uint32_t done;               // members whose entries are in `table`
  std::vector<uint8_t> table;  // the entries and the end marker, as the file holds them
  // The members by stored name: open addressing over the kept entries, each
  // slot a member's index plus one (0: free), the latest of a name kept.
  std::vector<uint32_t> by_name;
  uint64_t pos;        // bytes handed to the platform so far
  uint64_t lost;       // the first byte that did not reach the file, or kNothingLost
  uint64_t told;       // losses up to here were reported
  uint32_t data_told;  // the members before it had their lost data reported
};

// A message of the failure table; the archive is then not put in place.
void fail(Archive& a) { a.failed = true; }

uint64_t entry_at(uint32_t j) { return kHeaderSize + uint64_t{j} * kEntrySize; }

// Reports every region with bytes in [from, to): the header, each entry, the
// end marker, the data of each member whose entry is kept (once a member).
// Once the members are counted, `to` lies past the table, which goes to the
// file before any data: the table's regions from `from` on are all in range.
void report_lost(Platform& os, Archive& a, uint64_t from, uint64_t to) {
  fail(a);
  if (from < kHeaderSize) print(os, "Error writing header in DAT file.\n");
  const uint64_t first = from < kHeaderSize ? 0 : (from - kHeaderSize) / kEntrySize;
  for (uint64_t j = first; j < a.count; ++j) print(os, "Error writing file entry in DAT file.\n");
  if (a.count > 0 && entry_at(a.count) + kEntrySize > from) print(os, "Error writing ENDFILE entry in DAT file.\n");
  for (; a.data_told < a.done; ++a.data_told) {
    const DatEntry e = decode_entry(&a.table[entry_at(a.data_told) - kHeaderSize]);
    if (e.offset >= to) break;
    if (e.size > 0 && e.offset + uint64_t{e.size} > from) print(os, "Error writing data from %u\n", a.data_told);
  }
}

// Hands `n` bytes to the end of the archive. Where bytes fail to reach it,
// now or held from before, the loss is noted, to be told by tell_lost: a
// file that lost bytes takes none after them.
void put(Platform& os, Archive& a, const uint8_t* bytes, uint32_t n) {
  const uint64_t at = a.pos;
  const uint32_t taken = os.write(a.file, bytes, n);
  a.pos += n;
  if (taken == n || a.lost != kNothingLost) return;  // bytes lost out of sight make some later write fall short
  const uint64_t held = os.flush(a.file);            // where the loss began, perhaps in bytes held from before
  a.lost = held < at + taken ? held : at + taken;
}

// Reports what was lost since the last report, where a message may stand:
// between progress lines, never inside one.
void tell_lost(Platform& os, Archive& a) {
  if (a.lost == kNothingLost) return;
  const uint64_t from = a.lost > a.told ? a.lost : a.told;
  if (from < a.pos) report_lost(os, a, from, a.pos);
  a.told = a.pos;
}

// The next listed entry that is a member file. A listing that could not be
// opened (-1) fails at once.
Listed next_member(Platform& os, int list, ListEntry& entry) {
  if (list < 0) return Listed::failed;
  for (;;) {
    const Listed got = os.read_list(list, entry);
    if (got != Listed::entry || !entry.is_directory) return got;
  }
}

bool is_dot_or_dot_dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Picks the current directory's last subdirectory in listing order, ".."
// when it has none, and keeps the first 10 characters of its name. False,
// with the message printed, when the directory can't be listed to its end.
bool choose_part_directory(Platform& os, const char* stem, char* part) {
  const int list = os.open_list(".");
  std::memcpy(part, "..", 3);  // with its NUL
  ListEntry entry{};
  Listed got = list < 0 ? Listed::failed : Listed::entry;
  while (got == Listed::entry && (got = os.read_list(list, entry)) == Listed::entry) {
    if (!entry.is_directory || is_dot_or_dot_dot(entry.name)) continue;
    std::strncpy(part, entry.name, kKeptName);
    part[kKeptName] = '\0';
  }
  if (list >= 0) os.close_list(list);
  if (got == Listed::failed) print(os, "Can't scan directory %s\n", stem);
  return got == Listed::end;
}

// Writes the header from the uppercased part-directory name. False where
// the name is refused.
bool write_header(Platform& os, Archive& a, const char* part) {
  const std::string_view whole(part);
  const size_t comma = whole.find(',');
  if (comma == std::string_view::npos) {
    print(os, "No comma found in directory name %s\n", part);
    return false;
  }
  const std::string_view first = whole.substr(0, comma);
  const std::string_view second = whole.substr(comma + 1);
  if (first.size() >= 4) {
    print(os, "First part of directory name %s is too long\n", part);
    return false;
  }
  if (second.size() >= 4) {
    print(os, "Second part of directory name %s is too long\n", part);
    return false;
  }
  uint8_t header[kHeaderSize];
  encode_header(first, second, header);
  put(os, a, header, kHeaderSize);
  tell_lost(os, a);
  return true;
}

bool same_file(const FileInfo& a, const FileInfo& b) { return a.volume == b.volume && a.id == b.id; }

constexpr uint32_t kNoMember = UINT32_MAX;

// The latest earlier member stored under the same name as member j, whose
// entry is kept: its index, or kNoMember. Member j then stands for the name.
uint32_t same_stored_name(Archive& a, uint32_t j) {
  const uint8_t* name = &a.table[entry_at(j) - kHeaderSize + kNameAt];
  uint32_t hash = 2166136261u;  // FNV-1a over the name field
  for (uint32_t i = 0; i < kNameField; ++i) hash = (hash ^ name[i]) * 16777619u;
  const size_t mask = a.by_name.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    uint32_t& slot = a.by_name[at];
    if (slot == 0) {
      slot = j + 1;
      return kNoMember;
    }
    const uint32_t earlier = slot - 1;
    if (std::memcmp(&a.table[entry_at(earlier) - kHeaderSize + kNameAt], name, kNameField) == 0) {
      slot = j + 1;
      return earlier;
    }
  }
}

// Reads member j, the file `name`, once to its end: its bytes go behind the
// data so far, its progress line is printed and its entry kept. A read that
// fails, or a member that would take the archive past its size limit, ends
// the open progress line with its message and the run; a member whose size
// or time changed while it was read (a file being saved) is reported and the
// run goes on. False where the run stops.
bool pack_member(Platform& os, Archive& a, uint32_t j, const char* name) {
  const int file = os.open_read(name);
  if (file < 0) {
    print(os, "Can't open file %s to calculate the checksum\n", name);
    return false;
  }
  FileInfo before{};
  const bool known = os.file_info(file, before);
  if (known && same_file(before, a.self)) {  // a link to the new archive: it would read itself
    print(os, "File %s is the archive being written\n", name);
    (void)os.close(file);
    return false;
  }
  print(os, "FILE:%u %s ", j, name);
  const uint64_t offset = a.pos;
  uint64_t size = 0;
  uint8_t sum = 0;
  // Each stop is a message that ends the open progress line.
  const char* stop = known ? nullptr : "\nCan't read file %s\n";
  if (stop == nullptr && before.regular && !archive_can_end_at(offset + before.size)) {
    stop = "\nFile %s makes the archive too large\n";
  }
  while (stop == nullptr) {
    const int64_t got = os.read(file, g_block, kDirectBytes);
    if (got < 0) stop = "\nCan't read file %s\n";
    if (got <= 0) break;
    const auto n = static_cast<uint32_t>(got);
    if (!archive_can_end_at(offset + size + n)) {  // no archive holds it, and a device may never end
      stop = "\nFile %s makes the archive too large\n";
      break;
    }
    sum = checksum_add(sum, g_block, n);
    put(os, a, g_block, n);
    size += n;
    // A regular file reads short only at its end; one that grew meanwhile is
    // read on, and shows below as changed.
    if (before.regular && n < kDirectBytes && size == before.size) break;
  }
  FileInfo after{};
  if (stop == nullptr && !os.file_info(file, after)) stop = "\nCan't read file %s\n";
  (void)os.close(file);  // read only: nothing held
  if (stop != nullptr) {
    print(os, stop, name);
    return false;
  }
  const bool changed =
      before.regular && (after.size != before.size || after.changed != before.changed || size != before.size);

  print(os, "SIZE:%llu\n", static_cast<unsigned long long>(size));
  if (size == 0) print(os, "File %s is empty!?\n", name);
  char stored[kNameField];
  stored_name(name, stored);
  encode_entry(0, sum, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), stored,
               &a.table[entry_at(j) - kHeaderSize]);
  a.done = j + 1;
  const uint32_t same = same_stored_name(a, j);
  if (same != kNoMember) print(os, "File %s is stored under the same name as FILE:%u\n", name, same);
  tell_lost(os, a);
  if (changed) {
    print(os, "File %s changed while it was packed\n", name);
    fail(a);
  }
  return true;
}

// Reads the N members the count pass found, in listing order, then the
// listing to its end: a listing that ends before the N-th is the old
// message; a member past it means the directory changed under the run.
// False where the run stops or the listing was not as counted.
bool pack_listed(Platform& os, Archive& a, int list, const char* part) {
  ListEntry entry{};
  for (uint32_t j = 0; j < a.count; ++j) {
    if (next_member(os, list, entry) != Listed::entry) {
      print(os, "readir() returned NULL in header scan loop.\n");
      return false;
    }
    if (!pack_member(os, a, j, entry.name)) return false;
  }
  const Listed rest = next_member(os, list, entry);
  if (rest == Listed::entry) print(os, "Directory %s changed while it was packed\n", part);
  if (rest == Listed::failed) print(os, "Can't scan directory %s\n", part);
  return rest == Listed::end;
}

// The count pass over the part directory, the current one, then one pass
// that reads each member into the archive; each lists the directory afresh,
// in a listing of its own. False where a failure was reported.
bool pack_members(Platform& os, Archive& a, const char* part) {
  int list = os.open_list(".");
  ListEntry entry{};
  Listed got = Listed::entry;
  while ((got = next_member(os, list, entry)) == Listed::entry) ++a.count;
  if (list >= 0) os.close_list(list);
  if (got == Listed::failed) {
    print(os, "Can't scan directory %s\n", part);
    return false;
  }
  if (a.count == 0) {
    print(os, "No files found.\n");
    return false;
  }

  // The table's place, in the file's order, so that a disk that fills up
  // meets the regions in that order too.
  a.table.assign(entry_at(a.count + 1) - kHeaderSize, 0);
  std::memcpy(&a.table[entry_at(a.count) - kHeaderSize], kEndMarkerEntry, kEntrySize);
  put(os, a, a.table.data(), static_cast<uint32_t>(a.table.size()));
  tell_lost(os, a);
  // At most two thirds full, so that a look-up meets a free slot soon.
  size_t slots = 4;
  while (slots < a.count + a.count / 2 + 1) slots *= 2;
  a.by_name.assign(slots, 0);

  list = os.open_list(".");
  const bool packed = pack_listed(os, a, list, part);
  if (list >= 0) os.close_list(list);
  return packed;
}

// Writes out the data, then the entries into their place. False where
// bytes were lost, reported.
bool write_table(Platform& os, Archive& a) {
  a.lost = os.flush(a.file);  // none so far: a loss is told where it falls, and fails the run
  tell_lost(os, a);
  if (a.failed) return false;
  a.pos = kHeaderSize;
  if (!os.seek(a.file, kHeaderSize)) {
    report_lost(os, a, kHeaderSize, kHeaderSize + a.table.size());
    return false;
  }
  a.told = kHeaderSize;
  a.data_told = a.done;  // the data reached the file: only the table is at stake
  put(os, a, a.table.data(), static_cast<uint32_t>(a.table.size()));
  if (a.lost == kNothingLost) a.lost = os.flush(a.file);
  tell_lost(os, a);
  return !a.failed;
}

// Steps from finding the tree to the last member; returns where a step
// ends the run, wherever the current directory then is. False where a
// failure was reported.
bool pack(Platform& os, Archive& a, const std::string& stem) {
  if (!os.change_dir(stem.c_str())) {
    print(os, "Can't open directory %s\n", stem.c_str());
    return false;
  }

  char part[kKeptName + 1] = {};
  if (!choose_part_directory(os, stem.c_str(), part)) return false;
  if (!os.change_dir(part)) {
    print(os, "Can't open directory %s\n", part);
    return false;
  }
  upper_ascii(part, std::strlen(part));  // messages from here on show the stored form

  if (!write_header(os, a, part)) return false;

  return pack_members(os, a, part);
}

}  // namespace

int run_packer(Platform& os, int argc, char** argv) {
  print_banner(os, "TORVEL DAT packer v0.1", "Packs a directory tree into a DAT archive.");
  if (argc != 2) {
    print(os,
          "BALEUP outfile \nA directory with the same name will be read.Containing the same structure as produced "
          "by UNBALE\n");
    return 2;
  }
  const char* path = argv[1];
  const std::string stem(archive_stem(path));

  // The archive at `path` is never truncated: the new one is written beside
  // it and put in its place only when the run reported no failure. The
  // starting directory names where it goes, wherever the run then is.
  Archive a = {};
  a.lost = kNothingLost;
  const int start = os.mark_dir();
  a.file = start >= 0 && os.writable_or_absent(path) ? os.create_archive(start, path) : -1;
  // Which file it is, so that no member is ever read into it.
  if (a.file >= 0 && !os.file_info(a.file, a.self)) {
    os.close_archive(a.file);
    a.file = -1;
  }
  bool packed = false;
  if (a.file < 0) {
    print(os, "Can't create the output file.\n");
  } else {
    packed = pack(os, a, stem) && !a.failed;
  }

  // The exit sequence, however the run ended.
  if (a.file >= 0) {
    packed = packed && write_table(os, a);
    if (packed && !os.sync(a.file)) {
      print(os, "Error writing DAT file.\n");
      packed = false;
    }
    if (packed && !os.put_archive(a.file, start, path)) print(os, "Can't replace the output file.\n");
    os.close_archive(a.file);  // removed unless it took the archive's place
  }
  if (start < 0 || os.return_to_dir(start)) {  // a run without a mark never left
    const std::string dat = stem + ".DAT";
    (void)os.set_owner_rw(dat.c_str());  // may name no file, a directory, or another file than the archive
  }
  return os.flush_out() ? 0 : 1;
}

}  // namespace dat

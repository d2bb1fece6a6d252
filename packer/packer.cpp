#include "packer/packer.h"

#include <cstring>
#include <string>
#include <string_view>

#include "archive/dat_archive.h"

namespace dat {
namespace {

// The part directory's name is kept to this many characters.
constexpr size_t kKeptName = 10;
// The new archive is written beside the old one under this name, with a
// number behind it when an interrupted run left one; at most this many.
constexpr const char* kNewSuffix = ".baleup-new";
constexpr int kNewNames = 100;
// Members whose data may wait in the archive's buffer at once, so that bytes
// lost there can be told member by member; past it the buffer is written out.
constexpr int kPending = 64;

// Members whose files stay open from the table pass to the copy pass, so
// that each is looked up and opened once; past it they are opened again by
// name. Far fewer when the system lets a process hold fewer files open.
constexpr uint32_t kMaxKept = 16384;

// Member data pass through here, read straight from the member's file and
// written straight to the archive's, summed in between.
uint8_t g_block[kDirectBytes];
// The handles of the first members, kept open between the passes.
int g_kept[kMaxKept];

void print_banner(Platform& os) {
  print(os, "TORVEL DAT packer v0.1\n");
  print(os, "Packs a directory tree into a DAT archive.\n");
  print(os, "Build Date:%s GMT+01:00\n", __DATE__ " " __TIME__);
  print(os, "\n");
}

// The new archive as it is written, and where each byte handed to it
// belongs: bytes the platform held and then failed to write are reported
// against the header, the entry or the member they belonged to.
struct Archive {
  const char* name;  // the new archive's path, from the starting directory
  int file;
  int table;             // the same file opened for reading: the entries, read back in the copy pass
  bool failed;           // a failure was reported: the archive is not put in place
  uint32_t count;        // members in the table, once counted
  uint32_t keep;         // members that may stay open between the passes
  uint32_t kept;         // g_kept[0, kept) were opened by the table pass
  uint32_t closed;       // g_kept[0, closed) were closed by the copy pass
  uint64_t pos;          // bytes handed to the platform so far
  bool lost;             // bytes were lost and reported up to `pos`
  uint32_t lost_member;  // the last member whose lost data were reported, plus one
  // The members whose data began since the buffer was last written out.
  int pending;
  uint32_t member_at[kPending];
  uint64_t start_at[kPending];
};

// A message of the failure table; the archive is then not put in place.
void fail(Archive& a) { a.failed = true; }

uint64_t entry_at(uint32_t j) { return kHeaderSize + uint64_t{j} * kEntrySize; }

// Reports every region with bytes in [from, to): the header, each entry, the
// end marker, each member's data (once a member).
void report_lost(Platform& os, Archive& a, uint64_t from, uint64_t to) {
  fail(a);
  if (from < kHeaderSize) print(os, "Error writing header in DAT file.\n");
  const uint64_t table_end = entry_at(a.count);
  const uint64_t first = from < kHeaderSize ? 0 : (from - kHeaderSize) / kEntrySize;
  for (uint64_t j = first; j < a.count && entry_at(static_cast<uint32_t>(j)) < to; ++j) {
    print(os, "Error writing file entry in DAT file.\n");
  }
  if (a.count > 0 && table_end < to && table_end + kEntrySize > from) {
    print(os, "Error writing ENDFILE entry in DAT file.\n");
  }
  for (int i = 0; i < a.pending; ++i) {
    const uint64_t end = i + 1 < a.pending ? a.start_at[i + 1] : a.pos;
    const uint32_t j = a.member_at[i];
    if (end > from && j + 1 > a.lost_member) {  // every pending member began before `to`
      print(os, "Error writing data from %u\n", j);
      a.lost_member = j + 1;
    }
  }
}

// Hands `n` bytes to the archive. Where bytes fail to reach it, now or held
// from before, the regions they belonged to are reported.
void put(Platform& os, Archive& a, const uint8_t* bytes, uint32_t n) {
  const uint64_t at = a.pos;
  const uint32_t taken = os.write(a.file, bytes, n);
  a.pos += n;
  if (taken == n) return;  // bytes lost out of sight make some later write fall short
  if (a.lost) {
    report_lost(os, a, at, a.pos);  // only this write's own region
    return;
  }
  a.lost = true;
  const uint64_t lost = os.flush(a.file);  // where the loss began, perhaps in bytes held from before
  report_lost(os, a, lost < at + taken ? lost : at + taken, a.pos);
}

// Writes out what the archive's buffer holds, reporting what was lost.
void flush(Platform& os, Archive& a) {
  const uint64_t lost = os.flush(a.file);
  if (lost != kNothingLost && !a.lost) {
    a.lost = true;
    report_lost(os, a, lost, a.pos);
  }
  a.pending = 0;
}

// Marks the start of member j's data at the archive's current position.
void begin_data(Platform& os, Archive& a, uint32_t j) {
  if (a.pending == kPending) flush(os, a);
  a.member_at[a.pending] = j;
  a.start_at[a.pending] = a.pos;
  ++a.pending;
}

// The next listed entry that is a member file. A listing that could not be
// opened (-1) fails at once.
Listed next_member(Platform& os, int list, ListEntry& entry) {
  if (list < 0) return Listed::failed;
  for (;;) {
    const Listed got = os.next_entry(list, entry);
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
  while (got == Listed::entry && (got = os.next_entry(list, entry)) == Listed::entry) {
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
  return true;
}

// Reads one member file through, summing its bytes. False, with the message
// printed, when a read fails.
bool measure_member(Platform& os, int file, const char* name, uint64_t& size, uint8_t& sum) {
  size = 0;
  sum = 0;
  for (;;) {
    const int64_t got = os.read(file, g_block, kDirectBytes);
    if (got < 0) {
      print(os, "\nCan't read file %s\n", name);  // ends the open progress line first
      return false;
    }
    if (got == 0) return true;
    size += static_cast<uint64_t>(got);
    sum = checksum_add(sum, g_block, static_cast<size_t>(got));
    if (!archive_can_end_at(size)) return true;  // no archive holds it, and a device may never end
  }
}

// Table pass: one entry per member file, each file read once for its size
// and checksum. Leaves `offset` at the end of the data the entries describe.
// False where the run stops.
bool write_table(Platform& os, Archive& a, int list, uint64_t& offset) {
  for (uint32_t j = 0; j < a.count; ++j) {
    ListEntry entry{};
    if (next_member(os, list, entry) != Listed::entry) {
      print(os, "readir() returned NULL in header scan loop.\n");
      return false;
    }
    const int file = os.open_read(entry.name);
    if (file < 0) {
      print(os, "Can't open file %s to calculate the checksum\n", entry.name);
      return false;
    }
    print(os, "FILE:%u ", j);
    print(os, "%s ", entry.name);
    uint64_t size = 0;
    uint8_t sum = 0;
    const bool measured = measure_member(os, file, entry.name, size, sum);
    if (measured && j < a.keep) {
      g_kept[j] = file;  // copied from this handle, as measured
      a.kept = j + 1;
    } else {
      (void)os.close(file);  // read only: nothing held
    }
    if (!measured) return false;
    print(os, "SIZE:%llu\n", static_cast<unsigned long long>(size));
    if (size == 0) print(os, "File %s is empty!?\n", entry.name);
    if (!archive_can_end_at(offset + size)) {
      print(os, "File %s makes the archive too large\n", entry.name);
      return false;
    }

    char stored[kNameField];
    stored_name(entry.name, stored);
    uint8_t record[kEntrySize];
    encode_entry(0, sum, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), stored, record);
    put(os, a, record, kEntrySize);
    offset += size;
  }
  return true;
}

// Copies one member's bytes behind the table and checks them against its
// entry, read back from the archive. Reads no further once `position` passes
// `end`, where the entries' data end: a member that grows as it is read, such
// as the archive itself reached through a link, can't fill the disk. False,
// with the message printed, when a read fails.
bool copy_member(Platform& os, Archive& a, uint32_t j, int file, const char* name, uint64_t end, uint64_t& position) {
  // Past `end` already: an earlier member ran beyond its entry and was
  // reported. This one is neither read nor judged by bytes it never got.
  if (position > end) return true;
  // The entry as the table pass wrote it: the bytes it measured. Once bytes
  // were lost the file is no record of them, and the run has failed already:
  // the size stays 0, which no read that gave bytes can end at.
  DatEntry measured{};
  if (!a.lost) {
    uint8_t record[kEntrySize];
    if (!os.seek(a.table, entry_at(j)) || os.read(a.table, record, kEntrySize) != kEntrySize) {
      print(os, "Can't read file %s\n", a.name);
      return false;
    }
    measured = decode_entry(record);
  }
  uint64_t copied = 0;
  uint8_t sum = 0;
  int64_t got = 0;
  while (position <= end && (got = os.read(file, g_block, kDirectBytes)) > 0) {
    const auto n = static_cast<uint32_t>(got);
    if (copied == 0) begin_data(os, a, j);
    sum = checksum_add(sum, g_block, n);
    put(os, a, g_block, n);
    copied += n;
    position += n;  // the bytes read, so that a member that changed size shows below
    // A read that came back short where the table pass found the end is the
    // end: a regular file reads short only there. Past it a file has grown,
    // and one that reads short anywhere shows as changed, never as shorter.
    if (n < kDirectBytes && copied == measured.size) break;
  }
  if (got < 0) {
    print(os, "Can't read file %s\n", name);
    return false;
  }
  if (a.lost) return true;
  if (copied != measured.size || sum != measured.checksum) {
    print(os, "File %s changed while it was packed\n", name);
    fail(a);
  }
  return true;
}

// Copy pass: every member's bytes behind the table, in the same order. The
// listing is walked again for the names the messages show; a member the
// table pass kept open is read again from its start through that handle,
// whatever its name now, and only the others are opened again by name.
// Advances `position` by the bytes read. False where the run stops.
bool copy_members(Platform& os, Archive& a, int list, uint64_t end, uint64_t& position) {
  for (uint32_t j = 0; j < a.count; ++j) {
    ListEntry entry{};
    if (next_member(os, list, entry) != Listed::entry) {
      print(os, "readir() returned NULL in file copy loop.\n");
      return false;
    }
    const bool kept = j < a.kept;
    const int file = kept ? g_kept[j] : os.open_read(entry.name);
    if (file < 0 || (kept && !os.seek(file, 0))) {
      print(os, "Can't open file %s to copy contents\n", entry.name);
      return false;  // a kept one is closed with the rest
    }
    const bool copied = copy_member(os, a, j, file, entry.name, end, position);
    (void)os.close(file);
    if (kept) a.closed = j + 1;
    if (!copied) return false;
  }
  return true;
}

// The count, table and copy passes over the part directory, the current
// one, then the size cross-check. Each pass lists the directory afresh, in a
// listing of its own. False where a failure was reported.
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

  const uint64_t first_data = entry_at(a.count + 1);
  uint64_t offset = first_data;
  list = os.open_list(".");
  const bool tabled = write_table(os, a, list, offset);
  if (list >= 0) os.close_list(list);
  if (!tabled) return false;

  put(os, a, kEndMarkerEntry, kEntrySize);
  flush(os, a);  // the table is read back from the file in the copy pass

  uint64_t position = first_data;
  list = os.open_list(".");
  const bool copied = copy_members(os, a, list, offset, position);
  if (list >= 0) os.close_list(list);
  if (!copied) return false;
  if (position != offset) {
    print(os, "File size don't match up\n");
    return false;
  }
  return true;
}

// Steps from finding the tree to the size cross-check; returns where a step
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

// Creates the new archive beside the old one, under a name no file has yet:
// its handle, or -1. `name` receives the name.
int create_new_archive(Platform& os, const char* path, std::string& name) {
  for (int i = 0; i < kNewNames; ++i) {
    name = std::string(path) + kNewSuffix;
    if (i > 0) name += std::to_string(i);
    const int file = os.create_new(name.c_str());
    if (file >= 0) return file;
  }
  return -1;
}

}  // namespace

int run_packer(Platform& os, int argc, char** argv) {
  print_banner(os);
  if (argc != 2) {
    print(os,
          "BALEUP outfile \nA directory with the same name will be read.Containing the same structure as produced "
          "by UNBALE\n");
    return 2;
  }
  const char* path = argv[1];
  const std::string stem(archive_stem(path));

  // The archive at `path` is never truncated: the new one is written beside
  // it and put in its place only when the run reported no failure. Without a
  // way back to this directory it could not be put there.
  Archive a = {};
  std::string new_name;
  const int start = os.mark_dir();
  const int open_limit = os.max_open_files();
  a.keep = open_limit > 0 ? static_cast<uint32_t>(open_limit) / 2 : 0;  // well under the limit
  if (a.keep > kMaxKept) a.keep = kMaxKept;
  a.file = start >= 0 && os.writable_or_absent(path) ? create_new_archive(os, path, new_name) : -1;
  a.name = new_name.c_str();
  a.table = a.file >= 0 ? os.open_read(new_name.c_str()) : -1;
  bool packed = false;
  if (a.table < 0) {
    print(os, "Can't create the output file.\n");
  } else {
    packed = pack(os, a, stem) && !a.failed;
  }

  // The exit sequence, however the run ended.
  for (uint32_t j = a.closed; j < a.kept; ++j) (void)os.close(g_kept[j]);  // members never copied
  const bool back = start < 0 || os.return_to_dir(start);                  // a run without a mark never left
  if (a.table >= 0) (void)os.close(a.table);
  if (a.file >= 0) {
    if (packed) flush(os, a);
    if (!os.close(a.file) && !a.lost && packed) {
      print(os, "Error writing DAT file.\n");
      fail(a);
    }
    packed = packed && !a.failed;
    if (packed && !(back && os.replace(new_name.c_str(), path))) {
      print(os, "Can't replace the output file.\n");
      packed = false;
    }
    if (!packed && back) (void)os.remove_file(new_name.c_str());
  }
  if (back) {
    const std::string dat = stem + ".DAT";
    (void)os.set_owner_rw(dat.c_str());  // may name no file, a directory, or another file than the archive
  }
  return os.flush_out() ? 0 : 1;
}

}  // namespace dat

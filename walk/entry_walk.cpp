#include "walk/entry_walk.h"

#include <cstring>

namespace dat {

bool read_header(Platform& os, int archive, uint8_t* header) {
  const int64_t got = os.read(archive, header, kHeaderSize);
  if (got == 0) {
    print(os, "The file is empty.\n");
    return false;
  }
  if (got != kHeaderSize) {
    print(os, "The file is way too small.\n");
    return false;
  }
  return true;
}

bool open_part_directory(Platform& os, const uint8_t* header, char* part) {
  if (!header_is_valid(header)) {
    print(os, "Header malformed.\n");
    return false;
  }
  (void)part_directory_name(decode_header(header), part);
  if (!is_safe_part_directory_name(part, os.name_rules())) {
    print(os, "Unsafe directory name %s\n", part);
    return false;
  }
  return true;
}

WalkStep next_entry(Platform& os, int archive, EntryWalk& walk) {
  // The first entry follows the header; a later one is sought back to, and
  // a seek that fails is an entry that can't be read: the archive stands
  // somewhere else, where no entry is.
  bool there = true;
  if (walk.started) {
    const uint64_t resume = walk.at + kEntrySize;
    if (resume >= walk.table_bound) return WalkStep::end;
    there = os.seek(archive, resume);
    walk.at = resume;
  } else {
    walk.started = true;
    walk.at = kHeaderSize;
  }

  uint8_t record[kEntrySize];
  if (!there || os.read(archive, record, kEntrySize) != kEntrySize) {
    print(os, "Failed to read an entry.\n");
    return WalkStep::entry_unread;
  }
  walk.entry = decode_entry(record);
  // The first entry's data mark where the table must end.
  if (walk.at == kHeaderSize) walk.table_bound = walk.entry.offset;
  if (is_end_marker(walk.entry)) return WalkStep::end;

  std::memcpy(walk.name, walk.entry.name, kNameField);
  walk.name[kNameField] = '\0';
  if (walk.entry.name[kMaxNameLength] != 0) {
    print(os, "Missing null terminator in entry name %s at 0x%lX.\n", walk.name, static_cast<unsigned long>(walk.at));
    return WalkStep::unterminated;
  }
  return is_plain_file_name(walk.name, os.name_rules()) ? WalkStep::member : WalkStep::unsafe_member;
}

MemberData read_member(Platform& os, int archive, const EntryWalk& walk, int member, uint8_t* buffer) {
  const DatEntry& entry = walk.entry;
  MemberData data = {0, 0, 0};
  // An offset past the end reads nothing; a seek that fails reads nothing
  // either, rather than bytes from wherever the archive stands.
  if (!os.seek(archive, entry.offset)) return data;
  bool writing = member >= 0;
  while (data.count < entry.size) {
    const uint32_t want = entry.size - data.count < kCopySize ? entry.size - data.count : kCopySize;
    const int64_t got = os.read(archive, buffer, want);
    if (got <= 0) return data;  // a read error ends the data like the end of the archive
    const auto n = static_cast<uint32_t>(got);
    data.count += n;
    data.sum = checksum_add(data.sum, buffer, n);  // summed before the key comes off: the sum covers stored bytes
    xor_key(buffer, n, entry.key);
    if (writing) {
      const uint32_t put = os.write(member, buffer, n);
      data.written += put;
      writing = put == n;
    }
  }
  return data;
}

}  // namespace dat

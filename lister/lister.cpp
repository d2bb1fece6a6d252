#include "lister/lister.h"

#include <cstring>
#include <vector>

#include "archive/dat_archive.h"
#include "walk/entry_walk.h"

namespace dat {
namespace {

// Member data pass through here one block at a time.
uint8_t g_block[kBlockSize];

void print_banner(Platform& os) {
  print(os, "TORVEL DAT lister v0.1\n");
  print(os, "Lists a DAT archive and checks its members in place.\n");
  print(os, "Build Date:%s GMT+01:00\n", __DATE__ " " __TIME__);
  print(os, "\n");
}

// What the member lines add up to.
struct Tally {
  uint32_t members;
  uint64_t bytes;
  uint32_t problems;
};

// The members unbale writes, by name as this platform compares names: for
// each distinct name, a hash of its key and the index of the latest member
// written under it. The names themselves stay in the archive. Open
// addressing in a table of a power of two slots, doubled whenever half of
// them are used: a few bytes per member, and no allocation per member.
struct NameSlot {
  uint32_t hash;
  uint32_t index;  // kNoMember: the slot is free
};
constexpr uint32_t kNoMember = UINT32_MAX;  // the table holds fewer entries than 4 GiB / 19
struct NameTable {
  std::vector<NameSlot> slots;
  uint32_t used;
};
// A key for a name of up to 8 bytes: at most three bytes for each.
constexpr size_t kKeyRoom = size_t{3} * kMaxNameLength;

uint32_t key_hash(const char* key, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(key[i])) * 16777619u;
  return h;
}

void put_slot(std::vector<NameSlot>& slots, NameSlot slot) {
  const size_t mask = slots.size() - 1;
  size_t at = slot.hash & mask;
  while (slots[at].index != kNoMember) at = (at + 1) & mask;
  slots[at] = slot;
}

// Makes room for one more name: doubles the table when it is half full.
void make_room(NameTable& names) {
  if (2 * (size_t{names.used} + 1) <= names.slots.size()) return;
  std::vector<NameSlot> bigger(names.slots.empty() ? 64 : 2 * names.slots.size(), NameSlot{0, kNoMember});
  for (const NameSlot& s : names.slots) {
    if (s.index != kNoMember) put_slot(bigger, s);
  }
  names.slots.swap(bigger);
}

// Whether the member entry at `index` in the table names the file that
// `key` (n bytes) does, by its name read again from its 19 bytes in the
// archive. Where they can't be read, the hashes that matched stand for it.
bool member_has_key(Platform& os, int archive, uint32_t index, const char* key, size_t n) {
  uint8_t record[kEntrySize];
  if (!os.seek(archive, kHeaderSize + uint64_t{kEntrySize} * index) ||
      os.read(archive, record, kEntrySize) != kEntrySize) {
    return true;
  }
  const DatEntry entry = decode_entry(record);
  char name[kNameField + 1];
  std::memcpy(name, entry.name, kNameField);
  name[kNameField] = '\0';
  char earlier[kKeyRoom];
  return os.file_name_key(name, earlier, kKeyRoom) == n && std::memcmp(earlier, key, n) == 0;
}

// For the member at `index`, which unbale writes under `name`: the index of
// the latest earlier member it writes under a name that this platform takes
// for the same file, or kNoMember. This member is then the latest under it.
// A hash that matches is confirmed from the earlier entry's own bytes; the
// archive is left wherever that read took it, and the walk seeks back.
uint32_t earlier_member_of_name(Platform& os, int archive, NameTable& names, const char* name, uint32_t index) {
  char key[kKeyRoom];
  const size_t n = os.file_name_key(name, key, kKeyRoom);
  if (n == 0) return kNoMember;
  make_room(names);
  const uint32_t hash = key_hash(key, n);
  const size_t mask = names.slots.size() - 1;
  size_t at = hash & mask;
  for (; names.slots[at].index != kNoMember; at = (at + 1) & mask) {
    NameSlot& slot = names.slots[at];
    if (slot.hash == hash && member_has_key(os, archive, slot.index, key, n)) {
      const uint32_t was = slot.index;
      slot.index = index;
      return was;
    }
  }
  names.slots[at] = NameSlot{hash, index};
  ++names.used;
  return kNoMember;
}

// Prints the line of the member the walk stands at, whose data read as
// `data`, and counts it. `same_as` is the earlier member whose file it
// replaces, or kNoMember.
void list_member(Platform& os, const EntryWalk& walk, const MemberData& data, bool unsafe, uint32_t same_as,
                 Tally& tally) {
  const DatEntry& e = walk.entry;
  print(os, "FILE:%u %s OFFSET:%u SIZE:%u KEY:%02X CHECKSUM:%02X ", tally.members, walk.name, e.offset, e.size,
        unsigned{e.key}, unsigned{e.checksum});
  ++tally.members;
  tally.bytes += e.size;
  // The first verdict that applies wins: truncated, unsafe name, same name, bad checksum.
  if (data.count != e.size) {
    print(os, "truncated, the archive holds %u of its bytes\n", data.count);
  } else if (unsafe) {
    print(os, "unsafe name, unbale skips it\n");
  } else if (same_as != kNoMember) {
    print(os, "same name as FILE:%u, unbale overwrites it\n", same_as);
  } else if (data.sum != e.checksum) {
    print(os, "bad checksum, stored bytes sum to %02X\n", unsigned{data.sum});
  } else {
    print(os, "ok\n");
    return;
  }
  ++tally.problems;
}

// Walks the entry table as unbale does, reading every member's data (an
// unsafe one's too) to nowhere, one line per member, until the walk ends.
Tally list_entries(Platform& os, int archive) {
  Tally tally = {0, 0, 0};
  EntryWalk walk{};
  NameTable names{};
  for (;;) {
    const WalkStep step = next_entry(os, archive, walk);
    // Every step has its case, as the compiler checks: no value falls past them.
    switch (step) {  // GCOVR_EXCL_BR_LINE
      case WalkStep::end:
        return tally;
      case WalkStep::entry_unread:
      case WalkStep::unterminated:
        ++tally.problems;  // its message is printed
        return tally;
      case WalkStep::member:
      case WalkStep::unsafe_member:
        break;
    }
    const MemberData data = read_member(os, archive, walk, -1, g_block);
    // unbale writes a member that is safe and whole, over any file of that name.
    const uint32_t same_as = step == WalkStep::member && data.count == walk.entry.size
                                 ? earlier_member_of_name(os, archive, names, walk.name, tally.members)
                                 : kNoMember;
    list_member(os, walk, data, step == WalkStep::unsafe_member, same_as, tally);
    // The walk ends where unbale's does: inside the data of a member it
    // copies. One it skips it never reads, so it goes on past it.
    if (step == WalkStep::member && data.count != walk.entry.size) return tally;
  }
}

// The steps between opening and closing the archive. True when the archive
// is intact: usable, and no problem found.
bool list(Platform& os, int archive) {
  uint8_t header[kHeaderSize];
  char part[kMaxPartDirectoryName + 1];
  if (!read_header(os, archive, header) || !open_part_directory(os, header, part)) return false;
  print(os, "Part directory %s\n", part);

  const Tally tally = list_entries(os, archive);
  print(os, "%u member%s, %llu byte%s, ", tally.members, tally.members == 1 ? "" : "s",
        static_cast<unsigned long long>(tally.bytes), tally.bytes == 1 ? "" : "s");
  if (tally.problems == 0) {
    print(os, "no problems\n");
    return true;
  }
  print(os, "%u problem%s\n", tally.problems, tally.problems == 1 ? "" : "s");
  return false;
}

}  // namespace

int run_lister(Platform& os, int argc, char** argv) {
  print_banner(os);
  if (argc != 2) {
    print(os, "BALELIST infile\nLists the members of a DAT archive and checks them; nothing is written.\n");
    return 2;
  }
  const int archive = os.open_read(argv[1]);
  bool intact = false;
  if (archive < 0) {
    print(os, "Can't open the input file.\n");
  } else {
    intact = list(os, archive);
    (void)os.close(archive);
  }
  const bool shown = os.flush_out();  // a listing nobody could read is no verdict
  return intact && shown ? 0 : 1;
}

}  // namespace dat

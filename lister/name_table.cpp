#include "lister/name_table.h"

#include <cstring>

#include "archive/dat_archive.h"

namespace dat {
namespace {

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

}  // namespace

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

}  // namespace dat

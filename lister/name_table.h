// The members unbale writes, by name as this platform compares names: for
// each distinct name, a hash of its key and the index of the latest member
// written under it. The names themselves stay in the archive. Open
// addressing in a table of a power of two slots, doubled whenever half of
// them are used: a few bytes per member, and no allocation per member.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace dat {

struct NameSlot {
  uint32_t hash;
  uint32_t index;  // kNoMember: the slot is free
};
inline constexpr uint32_t kNoMember = UINT32_MAX;  // the table holds fewer entries than 4 GiB / 19
struct NameTable {
  std::vector<NameSlot> slots;
  uint32_t used;
};

// For the member at `index`, which unbale writes under `name`: the index of
// the latest earlier member it writes under a name that this platform takes
// for the same file, or kNoMember. This member is then the latest under it.
// A hash that matches is confirmed from the earlier entry's own bytes; the
// archive is left wherever that read took it, and the walk seeks back.
uint32_t earlier_member_of_name(Platform& os, int archive, NameTable& names, const char* name, uint32_t index);

}  // namespace dat

#include "lister/lister.h"

#include <cstring>
#include <vector>

#include "archive/dat_archive.h"
#include "lister/name_table.h"
#include "walk/entry_walk.h"

namespace dat {
namespace {

// Member data pass through here, kCopySize bytes at a time.
uint8_t g_buffer[kCopySize];

// What the member lines add up to.
struct Tally {
  uint32_t members;
  uint64_t bytes;
  uint32_t problems;
};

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
    const MemberData data = read_member(os, archive, walk, -1, g_buffer);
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
  print_banner(os, "TORVEL DAT lister v0.1", "Lists a DAT archive and checks its members in place.");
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

// What unbale and balelist share as readers of an archive: opening its
// header, and the walk through its entry table. Each program's own loop asks
// for the next entry, decides what the entry means to it, and has the
// member's bytes read with read_member. The messages for an archive that
// can't be used and for a walk that ends on a fault are printed here, once
// for both programs; every other message is the program's own.
#pragma once

#include <cstdint>

#include "archive/dat_archive.h"
#include "platform/platform.h"

namespace dat {

// Reads the 12 header bytes from the archive's start into `header`. False,
// with "The file is empty." or "The file is way too small." printed, when
// fewer came.
bool read_header(Platform& os, int archive, uint8_t* header);

// Tests the header and gives its part-directory name in `part` (room for
// kMaxPartDirectoryName + 1 bytes). False, with "Header malformed." or
// "Unsafe directory name NAME" printed, when no tree can be made from it.
bool open_part_directory(Platform& os, const uint8_t* header, char* part);

// Where a walk stands, kept in the caller's frame for one walk. Starts
// zeroed, with the archive positioned just past its header.
struct EntryWalk {
  bool started;
  uint32_t table_bound;       // the first entry's offset: no entry is read at or past it
  uint64_t at;                // the archive position of the entry last read
  DatEntry entry;             // that entry, its name's key removed
  char name[kNameField + 1];  // its name, terminated even when byte 18 is not NUL
};

// What the next entry turned out to be.
enum class WalkStep {
  member,         // a member whose name stands for one file in the current directory here
  unsafe_member,  // a member whose name does not: unbale skips it
  end,            // the end marker, or the table bound: the table is complete
  entry_unread,   // fewer than 19 bytes where an entry should be ("Failed to read an entry.")
  unterminated,   // the name's ninth byte, with the key removed, is not NUL ("Missing null terminator ...")
};

// Reads the entry after the one last read (the first on a fresh walk),
// seeking back into the table where a member's data moved the archive away.
// After any step but member and unsafe_member the walk is over; for
// entry_unread and unterminated the message has been printed.
WalkStep next_entry(Platform& os, int archive, EntryWalk& walk);

// Member data are read through a buffer of this many bytes: a read of that
// size (kDirectBytes) goes from the system straight into it, but for what a
// platform's window already holds of its start, so a byte is copied once on
// its way in and once on its way out.
inline constexpr uint32_t kCopySize = kDirectBytes;

// What reading a member's data gave.
struct MemberData {
  uint32_t count;    // bytes read: short of the size when the archive ended, or a read failed, first
  uint8_t sum;       // their sum as stored, before the key came off
  uint32_t written;  // of them, the bytes taken by the member's file before its first write that fell short
};

// Seeks to the data of the member `walk` stands at and reads them through
// `buffer` (kCopySize bytes), summing them as stored and removing the key.
// They go to `member` unless it is -1; after a write that falls short no
// more are written, as they would not stand where they belong.
MemberData read_member(Platform& os, int archive, const EntryWalk& walk, int member, uint8_t* buffer);

}  // namespace dat

#include "extractor/extractor.h"

#include <string>

#include "archive/dat_archive.h"
#include "walk/entry_walk.h"

namespace dat {
namespace {

// Member data pass through here, kCopySize bytes at a time.
uint8_t g_buffer[kCopySize];

// Tells "Error writing file NAME" once for every block of the member's
// `count` bytes that holds a byte at or past `lost`, the first byte that did
// not reach its file: none after it was written.
void tell_unwritten_blocks(Platform& os, const char* name, uint64_t lost, uint32_t count) {
  if (lost >= count) return;
  const uint64_t blocks = (uint64_t{count} + kBlockSize - 1) / kBlockSize - lost / kBlockSize;
  for (uint64_t i = 0; i < blocks; ++i) print(os, "Error writing file %s\n", name);
}

// Writes the member the walk stands at into its file in the current
// directory. False when the walk must end there.
bool extract_member(Platform& os, int archive, const EntryWalk& walk) {
  const int member = os.create_write(walk.name);
  if (member == kNameRefused) {  // the file system's own rules, met only now
    print(os, "Skipping unsafe file name %s\n", walk.name);
    return true;
  }
  if (member < 0) {
    print(os, "Can't create file %s\n", walk.name);
    return false;
  }
  const MemberData data = read_member(os, archive, walk, member, g_buffer);
  // The bytes were lost from where a write fell short, or from where the
  // bytes the platform still held failed as they went out, if earlier.
  const uint64_t held_lost = os.flush(member);
  const uint64_t lost = held_lost < data.written ? held_lost : data.written;
  tell_unwritten_blocks(os, walk.name, lost, data.count);
  const bool complete = data.count == walk.entry.size;
  if (!complete) print(os, "Something messed up the data reader at file %s\n", walk.name);
  if (complete && data.sum != walk.entry.checksum) print(os, "Bad Checksum in file %s\n", walk.name);
  // Through the open file: no path is looked up again, so nothing can
  // redirect the change to another file.
  if (complete) (void)os.set_file_owner_rw(member);
  // A loss only the close can see (the system's own write-back, say).
  if (!os.close(member) && lost >= data.count) print(os, "Error writing file %s\n", walk.name);
  return complete;
}

// Reads the entry table from the archive's current position and writes each
// member into the current directory, until the end marker, the table bound
// or the first failure that ends the walk.
void walk_entries(Platform& os, int archive) {
  EntryWalk walk{};
  for (;;) {
    // Every step has its case, as the compiler checks: no value falls past them.
    switch (next_entry(os, archive, walk)) {  // GCOVR_EXCL_BR_LINE
      case WalkStep::member:
        if (!extract_member(os, archive, walk)) return;
        break;
      case WalkStep::unsafe_member:
        print(os, "Skipping unsafe file name %s\n", walk.name);
        break;
      case WalkStep::end:
      case WalkStep::entry_unread:
      case WalkStep::unterminated:
        return;
    }
  }
}

// The steps between opening and closing the archive; returns where a step
// ends the run, so that the archive is closed in one place.
void extract(Platform& os, int archive, const char* path) {
  uint8_t header[kHeaderSize];
  if (!read_header(os, archive, header)) return;

  const std::string stem(archive_stem(path));
  (void)os.make_dir(stem.c_str());  // may exist already
  if (!os.change_dir(stem.c_str())) {
    print(os, "Failed to create directory %s\n", stem.c_str());
    return;
  }

  char part[kMaxPartDirectoryName + 1];
  if (!open_part_directory(os, header, part)) return;
  (void)os.make_dir(part);  // may exist already
  if (!os.change_dir(part)) {
    print(os, "Failed to create subdirectory %s\n", part);
    return;
  }

  walk_entries(os, archive);
}

}  // namespace

int run_extractor(Platform& os, int argc, char** argv) {
  print_banner(os, "TORVEL DAT extractor v0.1", "Unpacks a DAT archive into a directory tree.");
  if (argc != 2) {
    print(os, "UNBALE infile\nDirectories will be created which contain the extracted files.\n");
    return 2;
  }
  const int archive = os.open_read(argv[1]);
  if (archive < 0) {
    print(os, "Can't open the input file.\n");
  } else {
    extract(os, archive, argv[1]);
    (void)os.close(archive);
  }
  // Standard output is where every failure is told: one that can't be
  // written makes the run a failure of its own.
  return os.flush_out() ? 0 : 1;
}

}  // namespace dat

// The operating system's file, directory and console services, as the
// programs need them and nothing more. Paths and names are narrow byte
// strings; files are binary. One implementation per platform is chosen by the
// build; tests put a fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/dat_archive.h"

namespace dat {

// One entry of a directory listing. `name` stays valid until the next call
// on the same listing.
struct ListEntry {
  const char* name;
  bool is_directory;  // a link to a directory counts as one
};

// What asking a listing for its next entry gave: the end of a listing and a
// failure to read it are told apart.
enum class Listed { entry, end, failed };

// create_write's result when the file system refuses the name itself (a
// byte, a device name, a length it can't hold) rather than the file.
inline constexpr int kNameRefused = -2;

// What the system tells of an open file.
struct FileInfo {
  bool regular;  // a plain file on disk: its size and time tell when it changes
  uint64_t size;
  int64_t changed;  // when its bytes last changed, in the system's own unit
  uint64_t volume;  // with `id`, which file it is, whatever its names
  uint64_t id;
};

// What flush returns when every byte written has reached the file.
inline constexpr uint64_t kNothingLost = UINT64_MAX;

// Reads and writes of at least this many bytes bypass a platform's own
// buffers (see Platform::read).
inline constexpr uint32_t kDirectBytes = uint32_t{128} * 1024;

struct Platform {
  virtual ~Platform() = default;

  // A handle, or -1. Opening does not wait on a FIFO without a writer.
  virtual int open_read(const char* path) = 0;
  // Creates or truncates for writing; a new file gets owner read and write
  // only. Never writes through a symbolic link, nor through another name of
  // an existing file (a short-name alias). A handle, kNameRefused, or -1.
  virtual int create_write(const char* path) = 0;
  // Up to `n` bytes, fewer only at the end of the file; -1 on failure. A
  // read of kDirectBytes or more takes what a platform's own buffer holds at
  // its start from there and the rest in one read from the system straight
  // into `buffer`, so the bytes pass through memory once; it fills no buffer
  // of the platform's, and what they hold stays for smaller reads. It may
  // give fewer bytes than asked before the end (a regular file does so only
  // at its end); 0 only at the end.
  virtual int64_t read(int file, uint8_t* buffer, uint32_t n) = 0;
  // The count of bytes taken, smaller than `n` once the file has failed: a
  // write of earlier bytes that failed makes every later one fall short. A
  // write of kDirectBytes or more goes from `buffer` to the system itself.
  virtual uint32_t write(int file, const uint8_t* buffer, uint32_t n) = 0;
  // Writes out the bytes held for `file`: kNothingLost when every byte
  // written to it so far has reached it, else the offset of the first that
  // did not (0 for a file not open for writing).
  virtual uint64_t flush(int file) = 0;
  // Positions a file at an absolute offset; false when it can't. A file
  // being written first writes out the bytes it holds.
  virtual bool seek(int file, uint64_t offset) = 0;
  // False when bytes still held for the file could not be written.
  virtual bool close(int file) = 0;
  // False when the system tells nothing of the file.
  virtual bool file_info(int file, FileInfo& info) = 0;
  // True when nothing stands at `path`, or a regular file (not a link) that
  // this run may open for writing; nothing is changed.
  virtual bool writable_or_absent(const char* path) = 0;

  // A new archive is written beside the one at `path` (taken from the marked
  // directory `mark`) and takes its place only when it is complete.
  // create_archive makes it in the directory that holds `path`: with no name
  // where the system can make such a file, so that it vanishes with the run
  // however the run ends; else under a name no file has yet, `path` followed
  // by ".baleup-new" and a number where that is taken. Owner read and write
  // only, never through a link. A handle, or -1.
  virtual int create_archive(int mark, const char* path) = 0;
  // Writes out the bytes held for `file` and has the system put every byte
  // written to it on the disk: false when any of them did not reach it.
  virtual bool sync(int file) = 0;
  // Puts the new archive at `path` in one step, whatever file stood there,
  // with that file's owner and group where this run may give them, and then
  // has the system put the directory's new entry on the disk where it can.
  // False, with nothing at `path` changed, when it can't.
  virtual bool put_archive(int file, int mark, const char* path) = 0;
  // Closes the new archive; one never put in place is removed.
  virtual void close_archive(int file) = 0;

  virtual bool make_dir(const char* path) = 0;  // one level, default permissions
  virtual bool change_dir(const char* path) = 0;
  // Remembers the current directory, wherever later changes lead, even one
  // that may be entered but not read: a mark, or -1. return_to_dir makes the
  // marked directory current again and forgets the mark; false when it can't.
  virtual int mark_dir() = 0;
  virtual bool return_to_dir(int mark) = 0;
  // Clears a read-only attribute of the regular file at `path` (owner read
  // and write). False, changing nothing, for a symbolic link (never followed),
  // a directory or any other kind of file.
  virtual bool set_owner_rw(const char* path) = 0;
  // The same for a file this run holds open for writing, through its handle.
  virtual bool set_file_owner_rw(int file) = 0;

  // A listing of the directory as it stands when opened: a handle, or -1.
  // read_list gives its entries one at a time (the walk over an archive's
  // table has next_entry; this is a directory's).
  virtual int open_list(const char* path) = 0;
  virtual Listed read_list(int list, ListEntry& entry) = 0;
  virtual void close_list(int list) = 0;

  // The rules by which this system takes a name for one plain file.
  virtual NameRules name_rules() = 0;
  // Writes to `out` the bytes that two names share exactly when the system
  // takes them for one file in one directory, and returns their count: the
  // name itself where names differ by any byte, a folded form where the
  // system ignores letter case or trailing characters. 0 when the key does
  // not fit in `room` bytes (three per byte of the name always do), or when
  // the name gives none (an empty one).
  virtual size_t file_name_key(const char* name, char* out, size_t room) = 0;
  // Standard output. out() may hold the bytes; flush_out() writes what is
  // held and tells whether every byte printed so far reached the output.
  virtual void out(const char* text, size_t n) = 0;
  virtual bool flush_out() = 0;
  // The run's last call: where the console window was made for this run
  // alone and shows its output (a program started from the desktop, or by
  // dropping a file on it), says so and waits for Enter, so that what the
  // run printed can be read before the window closes. Elsewhere nothing.
  virtual void hold_console() = 0;
};

// Whether a run ends by waiting for Enter before its console window closes:
// only when no other program shares the console (no command prompt, script
// or other program started it there) and both standard output and standard
// input are that console, not redirected.
inline bool console_closes_with_run(unsigned programs_on_console, bool output_is_console, bool input_is_console) {
  return programs_on_console == 1 && output_is_console && input_is_console;
}

// The four-line banner every run prints first: the program's title, what
// it does, the date it was built, an empty line.
void print_banner(Platform& os, const char* title, const char* purpose);

// The platform this program was built for, alive for the whole run.
Platform& native_platform();

// printf-style output to `os.out` for the forms the programs print: %s, %u,
// %lX, %02X, %llu and %%. Any length of text; nothing is cut. A %s text is a
// name from an archive or a listing: its control bytes are shown escaped
// (\n, \033, \177), and so, byte by byte in octal, are a byte 0x80-0x9F
// outside any well-formed UTF-8 character and the UTF-8 bytes of U+0080 to
// U+009F, U+061C, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2064,
// U+2066 to U+2069 and U+FEFF; every other byte as it is.
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print(Platform& os, const char* format, ...);

}  // namespace dat

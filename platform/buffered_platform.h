// The file calls of platform.h, buffered the same way on every system over
// the few raw calls each system supplies, so that the programs' 512-byte
// blocks are not a system call each. A small pool of 128 KiB windows serves
// every open file: one being read keeps the stretches it was read from (the
// extractor's jump from a member's data back into the entry table finds the
// table still there), one being written holds its bytes in one window until
// it is full, the file is closed, or another file needs the window. Reads
// and writes of kDirectBytes or more go between the caller's buffer and the
// system without a window (a read takes what a window already holds of its
// start from there). The table of open files is large enough to hold
// many files open at once (a slot is a few integers); the windows are not
// more for it. The in-memory file system of the tests is one more system
// beneath this layer, so that every run on it goes through these buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace dat {

class BufferedPlatform : public Platform {
 public:
  BufferedPlatform(const BufferedPlatform&) = delete;
  BufferedPlatform& operator=(const BufferedPlatform&) = delete;

  // Of these, only flush, seek and sync may be wrapped by the system
  // beneath: the tests' in-memory one fails them where a test says.
  int64_t read(int file, uint8_t* buffer, uint32_t n) final;
  uint32_t write(int file, const uint8_t* buffer, uint32_t n) final;
  uint64_t flush(int file) override;
  bool seek(int file, uint64_t offset) override;
  bool sync(int file) override;
  bool close(int file) final;

 protected:
  // An open handle of the operating system, as an integer; -1 is none.
  using RawHandle = intptr_t;

  // Files open at once through the table: a program holds an archive and
  // one member; the rest is room for tests that hold a few more.
  static constexpr int kMaxFiles = 16;

  // Up to `n` bytes at `pos`: the count, 0 at or past the end, -1 on failure.
  virtual int64_t raw_read_at(RawHandle handle, uint8_t* into, size_t n, uint64_t pos) = 0;
  // Writes at `pos`: the count written, `n` unless it failed.
  virtual size_t raw_write_at(RawHandle handle, const uint8_t* from, size_t n, uint64_t pos) = 0;
  // Has the system put the file's bytes on the disk; false when it can't.
  virtual bool raw_sync(RawHandle handle) = 0;
  virtual bool raw_close(RawHandle handle) = 0;

  // The archive's entry table, its data where one member ends and the next
  // begins (two stretches), and one member being written.
  static constexpr int kWindows = 4;
  static constexpr size_t kWindowSize = size_t{128} * 1024;

  // Set when the slot is taken: no slot is written, nor its memory touched,
  // before a file needs it.
  struct File {
    RawHandle handle;  // -1: the slot is free
    bool writing;
    uint64_t pos;   // where the next byte comes from or goes to
    uint64_t lost;  // the first byte that did not reach the file, or kNothingLost
  };
  struct Window {
    int file;        // the file whose bytes it holds, or -1
    uint64_t start;  // file offset of buf[0]
    size_t length;   // bytes read, or bytes held for writing
    uint64_t used;   // when it was last used, for choosing one to reuse
    uint8_t buf[kWindowSize];
  };

  // The open files and the windows, about 520 KiB: the system beneath gives
  // it, one for the platform's whole life, and never on a stack (the real
  // systems' is static; the tests' short-lived file systems reuse theirs).
  struct Table {
    File files[kMaxFiles];  // a slot is set when it is taken
    Window windows[kWindows];
  };
  // Starts with every window free and no file open.
  explicit BufferedPlatform(Table& table);
  ~BufferedPlatform() override = default;
  Table& table() const { return table_; }

  // Takes an open handle into the table: its number, or -1 when `handle` is
  // -1 or the table is full (the handle is then closed).
  int adopt(RawHandle handle, bool writing);
  // The system's own handle of an open file, or -1.
  RawHandle raw(int file) const;

 private:
  File* at(int file);
  // The window that holds the byte at `pos` of `file`, or null.
  Window* holding(int file, uint64_t pos);
  // A window for `file` to fill from `pos` or to hold its writes: its own
  // that ends at `pos`, else a free one, else the one used least recently
  // (its held bytes written out first).
  Window& take_window(int file, uint64_t pos);
  // Writes out what `w` holds for a file being written; false when bytes
  // were lost, now or before.
  bool flush(Window& w);

  // Lets go of the windows that hold bytes of `file`, writing out what they
  // hold for it first; false when bytes were lost, now or before.
  bool release_windows(int file);

  Table& table_;
  int slots_ = 0;      // files[0, slots_) have been taken at least once
  int free_from_ = 0;  // no slot below it is free
  uint64_t clock_ = 0;
};

}  // namespace dat

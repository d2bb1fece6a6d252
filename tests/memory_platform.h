// A whole file system held in memory, for runs that must cost microseconds
// and touch no disk: files, directories, symbolic links and FIFOs under one
// root, a current directory, listings of a directory as it stands, chosen
// calls made to fail, a limit on the bytes writes may add, and a record of
// what the program printed, changed and read. Paths are '/'-separated and
// resolved as a POSIX system resolves them: ".." of the root is the root,
// ".." is taken physically, links are followed up to a fixed depth. Its
// files are read and written through the same buffered layer as the real
// systems' (buffered_platform.h): this file system only supplies the raw
// reads, writes and closes beneath it, so a failure made here meets the
// programs as a failure of the real system would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buffered_platform.h"
#include "tests/fake_call.h"

namespace dat {

class MemoryPlatform final : public BufferedPlatform {
 public:
  enum class Kind { file, directory, link, fifo };
  // Where "." and ".." appear in a listing.
  enum class Dots { first, last, none };

  // What the program did to the file system, by canonical path.
  struct Change {
    // make_dir, create_write, create_archive (the name it was given, "" for
    // none), set_owner_rw, or put_archive (the path it took the place of)
    Call op;
    std::string path;
  };
  // One file opened for reading, recorded when it is closed.
  struct ReadRecord {
    std::string asked;  // the path as the program gave it
    std::string path;   // canonical, links followed
    // Every byte the system's reads gave, in order: what the buffers
    // fetched, which for reads of kDirectBytes is what the program read.
    std::string data;
  };

  MemoryPlatform();  // an empty root directory, which is current
  ~MemoryPlatform() override;

  // Building and looking at the tree, outside the program's calls: nothing
  // here is counted, failed or recorded. Paths resolve from the current
  // directory; a parent must exist; false when the name is taken or bad.
  bool add_file(std::string_view path, std::string_view bytes, bool read_only = false);
  bool add_dir(std::string_view path);
  bool add_link(std::string_view path, std::string_view target);
  bool add_fifo(std::string_view path);
  bool set_bytes(std::string_view path, std::string_view bytes);  // an existing file, links followed
  // The name, not what a link names; a directory goes with everything in it.
  bool remove(std::string_view path);
  bool set_current(std::string_view path);
  // The bytes of the file `path` names (links followed), or null.
  const std::string* bytes_of(std::string_view path) const;
  // The kind at `path`, the last link not followed; false when nothing is there.
  bool kind_of(std::string_view path, Kind& kind) const;
  bool read_only(std::string_view path) const;
  // Every name below the directory `path`, relative and sorted: directories
  // end in '/', links read "name -> target", FIFOs end in '|'.
  std::vector<std::string> tree(std::string_view path) const;
  // What a listing of the directory `path` gives now, in its order: each
  // name, and whether it is a directory (links followed).
  std::vector<std::pair<std::string, bool>> listing(std::string_view path) const;

  // The nth call (from 1) of `op` fails, and with `on` every later one too;
  // several may be set. Unlike the faulty platform's fail(), which fails the
  // calls the program makes, reads, writes and closes are counted here as
  // the system sees them, beneath the buffers: a read from the system gives -1 (the
  // program's read that needed it fails), a write to it one byte short (the
  // file has lost bytes from there on), a close false. A failed flush is
  // one whose write to the system fails (with nothing held, nothing is
  // lost); a seek gives false. An open gives -1, a listing a failed entry, a
  // mark -1, anything else false.
  void fail_beneath(Call op, int nth, bool on = false) { failures_.push_back({op, nth, on}); }
  int calls_beneath(Call op) const { return count_[static_cast<int>(op)]; }
  int failed_beneath(Call op) const { return fired_[static_cast<int>(op)]; }
  // Runs before each call, with its kind and number: a test changes the tree here.
  std::function<void(Call, int)> before_call;

  uint64_t space = uint64_t{1} << 30;  // bytes that writes may still add
  // A read from the system gives at most this many bytes (0: all there
  // are), as a pipe or a kernel file may.
  uint32_t read_piece = 0;
  Dots dots = Dots::first;
  NameRules rules = NameRules::posix;
  // create_write refuses this name as a file system's own rules would.
  const char* refused_name = nullptr;
  bool output_lost = false;  // standard output can't be written
  // Names are keyed as Windows compares them (file_name_key): trailing dots
  // and blanks dropped, ASCII letters in either case alike. The tree itself
  // keeps telling names apart by every byte.
  bool fold_names = false;
  // The file system makes a file with no name for a new archive, as Linux
  // does on most file systems; without it the archive is made under a name.
  bool unnamed = true;

  std::string output;
  std::vector<Change> changes;
  std::vector<ReadRecord> reads;
  int lost_writes = 0;  // writes to the system that fell short
  int peak_reading = 0;
  int peak_writing = 0;
  int open_files() const;
  int open_listings() const;
  int open_marks() const;

  int open_read(const char* path) override;
  int create_write(const char* path) override;
  uint64_t flush(int file) override;
  bool seek(int file, uint64_t offset) override;
  bool file_info(int file, FileInfo& info) override;
  bool writable_or_absent(const char* path) override;
  int create_archive(int mark, const char* path) override;
  bool sync(int file) override;
  bool put_archive(int file, int mark, const char* path) override;
  void close_archive(int file) override;
  bool make_dir(const char* path) override;
  bool change_dir(const char* path) override;
  int mark_dir() override;
  bool return_to_dir(int mark) override;
  bool set_owner_rw(const char* path) override;
  bool set_file_owner_rw(int file) override;
  int open_list(const char* path) override;
  Listed read_list(int list, ListEntry& entry) override;
  void close_list(int list) override;
  NameRules name_rules() override { return rules; }
  size_t file_name_key(const char* name, char* out, size_t room) override;
  void out(const char* text, size_t n) override { output.append(text, n); }
  bool flush_out() override { return !output_lost; }
  void hold_console() override {}

 protected:
  int64_t raw_read_at(RawHandle h, uint8_t* into, size_t n, uint64_t pos) override;
  size_t raw_write_at(RawHandle h, const uint8_t* from, size_t n, uint64_t pos) override;
  bool raw_sync(RawHandle) override { return true; }
  bool raw_close(RawHandle h) override;

 private:
  struct Node {
    Kind kind;
    std::string name;
    int parent;
    std::vector<int> children;  // in listing order
    std::string bytes;          // a file's contents, a link's target
    bool read_only = false;
    uint64_t version = 0;  // grows with every change of its bytes
  };
  // A file open on the system, by raw handle: its number here.
  struct Handle {
    int node = -1;
    bool writing = false;
    std::string asked;
    std::string path;
    std::string data;  // what the system's reads gave, for a file being read
  };
  struct Listing {
    int node = -1;
    std::vector<std::pair<std::string, bool>> names;  // name, is a directory when read
    size_t next = 0;
  };
  struct Failure {
    Call op;
    int nth;
    bool on;  // and every later call of its kind
  };

  bool failing(Call op);
  int lookup(int dir, std::string_view name) const;
  int walk(int from, std::string_view path, bool follow_last, int depth) const;
  int resolve(std::string_view path, bool follow_last) const;
  // The directory that holds the last component of `path`, and that name.
  int parent_of(std::string_view path, std::string& name) const;
  int add(std::string_view path, Kind kind, std::string_view bytes);
  std::string canonical(int node) const;
  void snapshot(Listing& listing) const;
  bool is_directory_now(int dir, const std::string& name, bool was) const;
  void tree_below(int dir, const std::string& prefix, std::vector<std::string>& into) const;
  int open_handle(Handle&& opened);
  // Records the change `made_by` made to `node` and opens it for writing.
  int open_for_writing(Call made_by, int node, const char* path);
  // Takes `node` out of its directory's listing, leaving it where it is.
  void unlist(int node);

  std::vector<Node> nodes_;
  int cwd_ = 0;
  std::vector<Handle> handles_;
  std::vector<int> free_handles_;
  int reading_ = 0;  // files open for reading, and for writing
  int writing_ = 0;
  std::vector<Listing> listings_;
  std::vector<int> marks_;  // -1 when free
  std::vector<Failure> failures_;
  bool fail_next_write_ = false;  // a flush that fails: its write to the system
  // The new archive: its file, the directory it is made in, its name there
  // while it has one, and whether it took the archive's place.
  int new_file_ = -1;
  int new_dir_ = -1;
  std::string new_name_;
  bool placed_ = false;

  // The buffered layer's table, about 1.4 MiB: one left by an earlier file
  // system, else a new one. A fuzzer makes several file systems an input,
  // and a new table each time costs more than the run.
  static Table& take_table();
  static std::vector<std::unique_ptr<Table>>& spare_tables();
  int count_[static_cast<int>(Call::kCount)] = {};
  int fired_[static_cast<int>(Call::kCount)] = {};
};

}  // namespace dat

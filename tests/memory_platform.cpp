/*
 * Models a whole file system in memory for the packer's platform calls: every node lives in one
 * vector addressed by its index, with the root at index 0, and each directory keeps its children
 * in the order they were added, which is the order its listings give. Paths are walked component
 * by component from the root or the current directory, and links are followed up to a fixed depth.
 * Every platform call first passes through failing(), which counts calls of each kind and fires
 * any scripted failure. Writing calls, creations and permission changes are logged in changes, and
 * each closed read handle is logged in reads. Directory listings are snapshots taken when opened,
 * with "." and ".." placed where dots says.
 */
#include "tests/memory_platform.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dat {
namespace {

// The constructor makes the root, walk jumps to it on a leading '/', and canonical and remove stop
// at it.
constexpr int kRoot = 0;
// Each link followed adds one to the depth, so two links naming each other (m -> n -> m) recurse
// until depth 9 and resolve to -1.
constexpr int kMaxLinkDepth = 8;  // deeper counts as a loop, as ELOOP does
// parent_of refuses a last component longer than this, so add, create_write and make_dir fail on
// it.
constexpr size_t kMaxName = 255;

// The components of a path, empty ones and "." left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  // The <= lets a path with no trailing '/' still yield its last part; for example "/a//./b/"
  // gives {"a", "b"}, while ".." is kept for walk to handle.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

}  // namespace

// The root is its own parent, so ".." at the root stays at the root.
MemoryPlatform::MemoryPlatform() : BufferedPlatform(take_table()) {
  nodes_.push_back({Kind::directory, "", kRoot, {}, {}});
}

// The table goes back to the shared pool, which owns it again until another MemoryPlatform takes
// it.
MemoryPlatform::~MemoryPlatform() { spare_tables().emplace_back(&table()); }

// One function-local pool shared by every MemoryPlatform, so tables are reused across tests.
std::vector<std::unique_ptr<BufferedPlatform::Table>>& MemoryPlatform::spare_tables() {
  static std::vector<std::unique_ptr<Table>> spare;
  return spare;
}

BufferedPlatform::Table& MemoryPlatform::take_table() {
  std::vector<std::unique_ptr<Table>>& spare = spare_tables();
  // A new table is made only when the pool is empty, and its contents are not value-initialized.
  if (spare.empty()) spare.push_back(std::make_unique_for_overwrite<Table>());
  Table* table = spare.back().release();
  spare.pop_back();
  return *table;
}

// Counts are 1-based for each kind of call. A failure fires on exactly its nth call, or, with `on`
// set, on the nth and every later call. For example, {read, nth 2, on} fails the 2nd, 3rd and
// later reads. The hook sees every call, failing or not.
bool MemoryPlatform::failing(Call op) {
  const int n = ++count_[static_cast<int>(op)];
  if (before_call) before_call(op, n);
  for (const Failure& f : failures_) {
    if (f.op == op && (f.nth == n || (f.on && n > f.nth))) {
      ++fired_[static_cast<int>(op)];
      return true;
    }
  }
  return false;
}

// The search is an exact, case-sensitive match over the children in insertion order, and it
// returns -1 when the name is absent.
int MemoryPlatform::lookup(int dir, std::string_view name) const {
  for (const int child : nodes_[static_cast<size_t>(dir)].children) {
    if (nodes_[static_cast<size_t>(child)].name == name) return child;
  }
  return -1;
}

// Returns the node index, or -1 when a part is missing, a non-last part is not a directory, or the
// link depth is exceeded.
int MemoryPlatform::walk(int from, std::string_view path, bool follow_last, int depth) const {
  if (depth > kMaxLinkDepth) return -1;
  int at = !path.empty() && path[0] == '/' ? kRoot : from;
  const std::vector<std::string_view> parts = components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // ".." takes the parent of the node reached, which after a link is the target's parent, not
    // the link's.
    if (parts[i] == "..") {
      at = nodes_[static_cast<size_t>(at)].parent;
      continue;
    }
    int next = lookup(at, parts[i]);
    if (next < 0) return -1;
    if (nodes_[static_cast<size_t>(next)].kind == Kind::link && (!last || follow_last)) {
      // A link target is walked from the directory holding the link, and an absolute target
      // restarts at the root.
      next = walk(at, nodes_[static_cast<size_t>(next)].bytes, true, depth + 1);
      if (next < 0) return -1;
    }
    if (!last && nodes_[static_cast<size_t>(next)].kind != Kind::directory) return -1;
    at = next;
  }
  // A trailing '/' asks for a directory.
  if (!path.empty() && path.back() == '/' && nodes_[static_cast<size_t>(at)].kind != Kind::directory) return -1;
  return at;
}

// Relative paths start at the current directory, cwd_.
int MemoryPlatform::resolve(std::string_view path, bool follow_last) const {
  if (path.empty()) return -1;  // ENOENT, as for the real call
  return walk(cwd_, path, follow_last, 0);
}

// Splits a path into its parent directory and last name, with trailing slashes stripped except for
// a lone "/". For example, "/w/GAME/" gives name "GAME" and parent "/w", "x" gives parent ".", and
// "/x" gives parent "/".
int MemoryPlatform::parent_of(std::string_view path, std::string& name) const {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return -1;
  const size_t slash = path.rfind('/');
  name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return -1;  // names nothing that can be made
  if (name.size() > kMaxName) return -1;                       // ENAMETOOLONG
  const std::string_view dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int parent = resolve(dir, true);
  return parent >= 0 && nodes_[static_cast<size_t>(parent)].kind == Kind::directory ? parent : -1;
}

// A new node gets the next index and goes to the end of its parent's children, so it is listed
// after earlier siblings. Nodes are never erased from nodes_, so indices stay valid. Any existing
// name, a link included, makes it fail.
int MemoryPlatform::add(std::string_view path, Kind kind, std::string_view bytes) {
  std::string name;
  const int parent = parent_of(path, name);
  if (parent < 0 || lookup(parent, name) >= 0) return -1;
  const int node = static_cast<int>(nodes_.size());
  nodes_.push_back({kind, name, parent, {}, std::string(bytes)});
  nodes_[static_cast<size_t>(parent)].children.push_back(node);
  return node;
}

// Built by walking parent links up to the root; for example, x under GAME under w gives
// "/w/GAME/x". A removed node keeps its parent, so it still yields its old path.
std::string MemoryPlatform::canonical(int node) const {
  if (node == kRoot) return "/";
  std::string path;
  for (int at = node; at != kRoot; at = nodes_[static_cast<size_t>(at)].parent) {
    path.insert(0, "/" + nodes_[static_cast<size_t>(at)].name);
  }
  return path;
}

// read_only is set only when the file is created.
bool MemoryPlatform::add_file(std::string_view path, std::string_view bytes, bool read_only) {
  const int node = add(path, Kind::file, bytes);
  if (node >= 0) nodes_[static_cast<size_t>(node)].read_only = read_only;
  return node >= 0;
}
bool MemoryPlatform::add_dir(std::string_view path) { return add(path, Kind::directory, {}) >= 0; }
bool MemoryPlatform::add_link(std::string_view path, std::string_view target) {
  return add(path, Kind::link, target) >= 0;
}
bool MemoryPlatform::add_fifo(std::string_view path) { return add(path, Kind::fifo, {}) >= 0; }

// The version bump lets file_info report the change.
bool MemoryPlatform::set_bytes(std::string_view path, std::string_view bytes) {
  const int node = resolve(path, true);
  if (node < 0 || nodes_[static_cast<size_t>(node)].kind != Kind::file) return false;
  nodes_[static_cast<size_t>(node)].bytes = std::string(bytes);
  ++nodes_[static_cast<size_t>(node)].version;
  return true;
}

// The last link is not followed, so a link itself is removed. Index 0 (the root) and -1 (missing)
// are both refused by the <= test.
bool MemoryPlatform::remove(std::string_view path) {
  const int node = resolve(path, false);
  if (node <= kRoot) return false;
  std::vector<int>& siblings = nodes_[static_cast<size_t>(nodes_[static_cast<size_t>(node)].parent)].children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), node));
  // Emptied first, as a recursive removal does; an open handle keeps its file
  // and a directory that was current stays current, empty.
  std::vector<int> below{node};
  // An iterative depth-first pass clears every child list below the node, while the nodes stay in
  // nodes_.
  while (!below.empty()) {
    const int dir = below.back();
    below.pop_back();
    for (const int child : nodes_[static_cast<size_t>(dir)].children) below.push_back(child);
    nodes_[static_cast<size_t>(dir)].children.clear();
  }
  return true;
}

bool MemoryPlatform::set_current(std::string_view path) {
  const int node = resolve(path, true);
  if (node < 0 || nodes_[static_cast<size_t>(node)].kind != Kind::directory) return false;
  cwd_ = node;
  return true;
}

// The pointer points into nodes_, so it holds only until the next node is added.
const std::string* MemoryPlatform::bytes_of(std::string_view path) const {
  const int node = resolve(path, true);
  return node >= 0 && nodes_[static_cast<size_t>(node)].kind == Kind::file ? &nodes_[static_cast<size_t>(node)].bytes
                                                                           : nullptr;
}

// The last link is not followed, so a link reports Kind::link.
bool MemoryPlatform::kind_of(std::string_view path, Kind& kind) const {
  const int node = resolve(path, false);
  if (node < 0) return false;
  kind = nodes_[static_cast<size_t>(node)].kind;
  return true;
}

bool MemoryPlatform::read_only(std::string_view path) const {
  const int node = resolve(path, true);
  return node >= 0 && nodes_[static_cast<size_t>(node)].read_only;
}

// Directories end in "/" and are walked into, FIFOs end in "|", and links show as "name ->
// target".
void MemoryPlatform::tree_below(int dir, const std::string& prefix, std::vector<std::string>& into) const {
  for (const int child : nodes_[static_cast<size_t>(dir)].children) {
    const Node& n = nodes_[static_cast<size_t>(child)];
    const std::string path = prefix + n.name;
    switch (n.kind) {
      case Kind::file:
        into.push_back(path);
        break;
      case Kind::fifo:
        into.push_back(path + "|");
        break;
      case Kind::link:
        into.push_back(path + " -> " + n.bytes);
        break;
      case Kind::directory:
        into.push_back(path + "/");
        tree_below(child, path + "/", into);
        break;
    }
  }
}

std::vector<std::string> MemoryPlatform::tree(std::string_view path) const {
  std::vector<std::string> all;
  const int dir = resolve(path, true);
  if (dir >= 0 && nodes_[static_cast<size_t>(dir)].kind == Kind::directory) tree_below(dir, "", all);
  // Sorting makes the result independent of the order in which nodes were added.
  std::sort(all.begin(), all.end());
  return all;
}

int MemoryPlatform::open_files() const { return reading_ + writing_; }
int MemoryPlatform::open_listings() const {
  return static_cast<int>(
      std::count_if(listings_.begin(), listings_.end(), [](const Listing& l) { return l.node >= 0; }));
}
// A mark of -1 is a free slot.
int MemoryPlatform::open_marks() const {
  return static_cast<int>(std::count_if(marks_.begin(), marks_.end(), [](int m) { return m >= 0; }));
}

// The first free slot of `slots`, or a new one at the end.
template <typename T, typename IsFree>
static int take_slot(std::vector<T>& slots, IsFree is_free) {
  // The lowest free index is reused before the vector grows.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (is_free(slots[i])) return static_cast<int>(i);
  }
  slots.emplace_back();
  return static_cast<int>(slots.size() - 1);
}

// Takes a raw handle (one freed before, else a new one) into the buffered
// layer, counting the files open for each use.
int MemoryPlatform::open_handle(Handle&& opened) {
  // Freed handle slots are reused last-freed first. The peak counters keep the most files open at
  // once for reading and for writing.
  int h = static_cast<int>(handles_.size());
  if (free_handles_.empty()) {
    handles_.push_back(std::move(opened));
  } else {
    h = free_handles_.back();
    free_handles_.pop_back();
    handles_[static_cast<size_t>(h)] = std::move(opened);
  }
  const bool writing = handles_[static_cast<size_t>(h)].writing;
  int& open = writing ? writing_ : reading_;
  ++open;
  int& peak = writing ? peak_writing : peak_reading;
  peak = std::max(peak, open);
  // The value returned is what the other calls pass as `file` and turn back into a slot with
  // raw().
  return adopt(h, writing);
}

int MemoryPlatform::open_read(const char* path) {
  // The call is counted before the path is resolved, so opens of missing paths count too.
  if (failing(Call::open_read)) return -1;
  const int node = resolve(path, true);
  if (node < 0) return -1;  // missing, dangling or a loop
  return open_handle(Handle{node, false, path, canonical(node), {}});
}

int MemoryPlatform::open_for_writing(Call made_by, int node, const char* path) {
  // Every file opened for writing is logged under its canonical path.
  changes.push_back({made_by, canonical(node)});
  return open_handle(Handle{node, true, path, canonical(node), {}});
}

// The failure check comes first, then the refused name, then either truncation of an existing
// regular file or creation of a new one.
int MemoryPlatform::create_write(const char* path) {
  if (failing(Call::create_write)) return -1;
  if (refused_name != nullptr && std::string_view(path) == refused_name) return kNameRefused;
  std::string name;
  const int parent = parent_of(path, name);
  if (parent < 0) return -1;
  int node = lookup(parent, name);
  if (node >= 0) {
    Node& n = nodes_[static_cast<size_t>(node)];
    // Never through a link; a directory can't be written; a FIFO without a
    // reader refuses at once; a read-only file refuses its owner.
    if (n.kind != Kind::file || n.read_only) return -1;
    // Truncation returns the old bytes to space; a 10-byte file truncated with space 5 leaves
    // space 15.
    space += n.bytes.size();
    n.bytes.clear();
    ++n.version;
  } else {
    node = add(path, Kind::file, {});
    if (node < 0) return -1;
  }
  return open_for_writing(Call::create_write, node, path);
}

// Only a direct lookup is done, so a link or a directory in that place gives false, while a
// missing parent also gives false.
bool MemoryPlatform::writable_or_absent(const char* path) {
  if (failing(Call::writable_or_absent)) return false;
  std::string name;
  const int parent = parent_of(path, name);
  if (parent < 0) return false;
  const int node = lookup(parent, name);
  if (node < 0) return true;
  const Node& n = nodes_[static_cast<size_t>(node)];
  return n.kind == Kind::file && !n.read_only;
}

// The node and its parent field stay, and a node that is not listed is left alone.
void MemoryPlatform::unlist(int node) {
  const int parent = nodes_[static_cast<size_t>(node)].parent;
  auto& children = nodes_[static_cast<size_t>(parent)].children;
  const auto at = std::find(children.begin(), children.end(), node);
  if (at != children.end()) children.erase(at);
}

// Reports whether the node is a regular file, its size, its version as a change stamp, and its
// node index as its identity.
bool MemoryPlatform::file_info(int file, FileInfo& info) {
  if (failing(Call::file_info)) return false;
  const RawHandle h = raw(file);
  if (h == -1) return false;
  const int node = handles_[static_cast<size_t>(h)].node;
  const Node& n = nodes_[static_cast<size_t>(node)];
  info =
      FileInfo{n.kind == Kind::file, n.bytes.size(), static_cast<int64_t>(n.version), 0, static_cast<uint64_t>(node)};
  return true;
}

// Made from the marked directory, as the real systems make it.
int MemoryPlatform::create_archive(int mark, const char* path) {
  if (failing(Call::create_archive)) return -1;
  // The mark must be a live slot from mark_dir.
  if (mark < 0 || static_cast<size_t>(mark) >= marks_.size() || marks_[static_cast<size_t>(mark)] < 0) return -1;
  // The current directory is switched to the marked one so that a relative path resolves there,
  // and it is restored below.
  const int cwd = std::exchange(cwd_, marks_[static_cast<size_t>(mark)]);
  new_dir_ = mark;
  new_name_.clear();
  placed_ = false;
  int node = -1;
  // In unnamed mode the file is made and at once unlisted, so it never appears in a listing and
  // new_name_ stays empty.
  if (unnamed) {
    std::string name;
    const int parent = parent_of(path, name);
    if (parent >= 0) {
      node = add(std::string(path) + ".unnamed", Kind::file, {});
      if (node >= 0) unlist(node);
    }
  } else {
    // The first free name among path.baleup-new, path.baleup-new1 and so on is taken; if
    // GAME.DAT.baleup-new exists, i = 1 tries GAME.DAT.baleup-new1.
    for (int i = 0; i < 1000 && node < 0; ++i) {
      std::string name = std::string(path) + ".baleup-new";
      if (i > 0) name += std::to_string(i);
      std::string last;
      const int parent = parent_of(name, last);
      // A missing parent directory ends the search, since no suffix can help.
      if (parent < 0) break;
      if (lookup(parent, last) >= 0) continue;  // anything there, a link included
      node = add(name, Kind::file, {});
      new_name_ = name;
    }
  }
  cwd_ = cwd;
  if (node < 0) return -1;
  new_file_ = open_for_writing(Call::create_archive, node, new_name_.c_str());
  // changes.back() is the entry open_for_writing just logged; an unnamed file is logged with an
  // empty path.
  changes.back().path = new_name_.empty() ? "" : canonical(node);
  return new_file_;
}

bool MemoryPlatform::sync(int file) {
  // On failure the buffered bytes are still flushed into the node, but false is reported.
  if (failing(Call::sync)) {
    (void)BufferedPlatform::flush(file);
    return false;
  }
  return BufferedPlatform::sync(file);
}

// Only the handle from the latest create_archive is accepted. The path resolves from the marked
// directory, and anything there except a directory is replaced by moving the node into its place.
bool MemoryPlatform::put_archive(int file, int mark, const char* path) {
  if (failing(Call::put_archive)) return false;
  const RawHandle h = raw(file);
  if (h == -1 || file != new_file_ || mark < 0 || static_cast<size_t>(mark) >= marks_.size() ||
      marks_[static_cast<size_t>(mark)] < 0) {
    return false;
  }
  const int node = handles_[static_cast<size_t>(h)].node;
  const int cwd = std::exchange(cwd_, marks_[static_cast<size_t>(mark)]);
  std::string name;
  const int parent = parent_of(path, name);
  const int old = parent < 0 ? -1 : lookup(parent, name);
  const bool fits = parent >= 0 && (old < 0 || nodes_[static_cast<size_t>(old)].kind != Kind::directory);
  if (fits) {
    // remove runs while cwd_ is the marked directory, so a relative path names the same entry that
    // lookup found.
    if (old >= 0) (void)remove(path);
    unlist(node);
    nodes_[static_cast<size_t>(node)].name = name;
    nodes_[static_cast<size_t>(node)].parent = parent;
    nodes_[static_cast<size_t>(parent)].children.push_back(node);
    changes.push_back({Call::put_archive, canonical(node)});
    placed_ = true;
  }
  cwd_ = cwd;
  return fits;
}

// A named file that was never put in place is removed from the directory where it was made; an
// unnamed one was never listed, so nothing needs removing.
void MemoryPlatform::close_archive(int file) {
  if (file != new_file_) return;
  (void)close(file);
  if (!placed_ && !new_name_.empty() && new_dir_ >= 0 && static_cast<size_t>(new_dir_) < marks_.size() &&
      marks_[static_cast<size_t>(new_dir_)] >= 0) {
    const int cwd = std::exchange(cwd_, marks_[static_cast<size_t>(new_dir_)]);
    (void)remove(new_name_);
    cwd_ = cwd;
  }
  new_file_ = -1;
}

// A flush that fails is one whose write to the system fails: the bytes held
// are lost from there on. With none held there is nothing to lose.
uint64_t MemoryPlatform::flush(int file) {
  // The flag holds only while the buffered flush runs, so its writes come up short and count as
  // failed.
  fail_next_write_ = failing(Call::flush);
  const uint64_t lost = BufferedPlatform::flush(file);
  fail_next_write_ = false;
  return lost;
}

bool MemoryPlatform::seek(int file, uint64_t offset) {
  return !failing(Call::seek) && BufferedPlatform::seek(file, offset);
}

// A directory read fails, and a FIFO or a read past the end returns 0. read_piece caps each read
// to force short reads; for example, a 10-byte file read at pos 8 for 4 bytes gives 2. The bytes
// read are added to the handle's log.
int64_t MemoryPlatform::raw_read_at(RawHandle h, uint8_t* into, size_t n, uint64_t pos) {
  if (failing(Call::read)) return -1;
  Handle& handle = handles_[static_cast<size_t>(h)];
  const Node& node = nodes_[static_cast<size_t>(handle.node)];
  if (node.kind == Kind::directory) return -1;                        // EISDIR
  if (node.kind != Kind::file || pos >= node.bytes.size()) return 0;  // a FIFO without a writer is at its end
  uint64_t take = std::min<uint64_t>(n, node.bytes.size() - pos);
  if (read_piece > 0) take = std::min<uint64_t>(take, read_piece);
  std::memcpy(into, node.bytes.data() + pos, static_cast<size_t>(take));
  handle.data.append(node.bytes, static_cast<size_t>(pos), static_cast<size_t>(take));
  return static_cast<int64_t>(take);
}

size_t MemoryPlatform::raw_write_at(RawHandle h, const uint8_t* from, size_t n, uint64_t pos) {
  const bool fails = failing(Call::write) || fail_next_write_;
  Handle& handle = handles_[static_cast<size_t>(h)];
  Node& node = nodes_[static_cast<size_t>(handle.node)];
  std::string& bytes = node.bytes;
  // The file may grow only by the space left.
  const uint64_t room = bytes.size() + space > pos ? bytes.size() + space - pos : 0;
  // A failing write stops one byte short, so the caller sees a short write; a write of 0 bytes
  // stays 0.
  const uint64_t take = std::min<uint64_t>(fails && n > 0 ? n - 1 : n, room);
  if (take < n) ++lost_writes;
  if (pos + take > bytes.size()) {
    space -= pos + take - bytes.size();
    bytes.resize(static_cast<size_t>(pos + take));
  }
  std::memcpy(bytes.data() + pos, from, static_cast<size_t>(take));
  ++node.version;
  return static_cast<size_t>(take);
}

bool MemoryPlatform::raw_close(RawHandle h) {
  const bool fails = failing(Call::close);
  Handle& handle = handles_[static_cast<size_t>(h)];
  // Read handles are logged with the path asked, the canonical path and the bytes actually read.
  if (!handle.writing) reads.push_back({std::move(handle.asked), std::move(handle.path), std::move(handle.data)});
  --(handle.writing ? writing_ : reading_);
  // The slot is freed even when close reports failure.
  handle.node = -1;
  free_handles_.push_back(static_cast<int>(h));
  return !fails;
}

bool MemoryPlatform::make_dir(const char* path) {
  if (failing(Call::make_dir)) return false;
  std::string name;
  const int parent = parent_of(path, name);
  // The separate lookup keeps an existing name from being made again.
  if (parent < 0 || lookup(parent, name) >= 0) return false;
  const int node = add(path, Kind::directory, {});
  changes.push_back({Call::make_dir, canonical(node)});
  return true;
}

bool MemoryPlatform::change_dir(const char* path) {
  if (failing(Call::change_dir)) return false;
  const int node = resolve(path, true);
  if (node < 0 || nodes_[static_cast<size_t>(node)].kind != Kind::directory) return false;
  cwd_ = node;
  return true;
}

int MemoryPlatform::mark_dir() {
  if (failing(Call::mark_dir)) return -1;
  const int mark = take_slot(marks_, [](int m) { return m < 0; });
  // The mark keeps the node index, so it still works after that directory is removed.
  marks_[static_cast<size_t>(mark)] = cwd_;
  return mark;
}

bool MemoryPlatform::return_to_dir(int mark) {
  const bool fails = failing(Call::return_to_dir);
  if (mark < 0 || static_cast<size_t>(mark) >= marks_.size() || marks_[static_cast<size_t>(mark)] < 0) return false;
  if (!fails) cwd_ = marks_[static_cast<size_t>(mark)];  // even a removed directory can be returned to
  marks_[static_cast<size_t>(mark)] = -1;                // forgotten either way
  return !fails;
}

bool MemoryPlatform::set_owner_rw(const char* path) {
  if (failing(Call::set_owner_rw)) return false;
  const int node = resolve(path, false);
  if (node < 0 || nodes_[static_cast<size_t>(node)].kind != Kind::file) return false;  // never through a link
  nodes_[static_cast<size_t>(node)].read_only = false;
  changes.push_back({Call::set_owner_rw, canonical(node)});
  return true;
}

bool MemoryPlatform::set_file_owner_rw(int file) {
  if (failing(Call::set_owner_rw)) return false;
  const RawHandle h = raw(file);
  if (h == -1 || !handles_[static_cast<size_t>(h)].writing) return false;
  const Handle& handle = handles_[static_cast<size_t>(h)];
  nodes_[static_cast<size_t>(handle.node)].read_only = false;
  changes.push_back({Call::set_owner_rw, handle.path});
  return true;
}

// The names and kinds are copied when the listing is opened, so later adds and removes don't
// change what an open listing returns.
void MemoryPlatform::snapshot(Listing& listing) const {
  listing.names.clear();
  listing.next = 0;
  if (dots == Dots::first) {
    listing.names.push_back({".", true});
    listing.names.push_back({"..", true});
  }
  for (const int child : nodes_[static_cast<size_t>(listing.node)].children) {
    const Node& n = nodes_[static_cast<size_t>(child)];
    listing.names.push_back({n.name, n.kind == Kind::directory});
  }
  if (dots == Dots::last) {
    listing.names.push_back({".", true});
    listing.names.push_back({"..", true});
  }
}

// A link is followed to decide, when it is read; a dangling one is a file.
// Any other name stays what it was when the directory was read.
bool MemoryPlatform::is_directory_now(int dir, const std::string& name, bool was) const {
  const int child = lookup(dir, name);
  if (child < 0 || nodes_[static_cast<size_t>(child)].kind != Kind::link) return was;
  // Walking the name from dir follows the link, and a missing or looping target counts as not a
  // directory.
  const int target = walk(dir, name, true, 0);
  return target >= 0 && nodes_[static_cast<size_t>(target)].kind == Kind::directory;
}

// Calls no failing(), so it counts no call and can't be made to fail.
std::vector<std::pair<std::string, bool>> MemoryPlatform::listing(std::string_view path) const {
  Listing l;
  l.node = resolve(path, true);
  if (l.node < 0 || nodes_[static_cast<size_t>(l.node)].kind != Kind::directory) return {};
  snapshot(l);
  for (auto& [name, is_directory] : l.names) is_directory = is_directory_now(l.node, name, is_directory);
  return l.names;
}

int MemoryPlatform::open_list(const char* path) {
  if (failing(Call::open_list)) return -1;
  const int node = resolve(path, true);
  if (node < 0 || nodes_[static_cast<size_t>(node)].kind != Kind::directory) return -1;
  const int list = take_slot(listings_, [](const Listing& l) { return l.node < 0; });
  listings_[static_cast<size_t>(list)].node = node;
  snapshot(listings_[static_cast<size_t>(list)]);
  return list;
}

// The call is counted even for a bad listing id. entry.name points into the listing's own copy of
// the name, which a reopened slot replaces.
Listed MemoryPlatform::read_list(int list, ListEntry& entry) {
  const bool fails = failing(Call::read_list);
  if (fails || list < 0 || static_cast<size_t>(list) >= listings_.size()) return Listed::failed;
  Listing& l = listings_[static_cast<size_t>(list)];
  if (l.node < 0) return Listed::failed;
  if (l.next >= l.names.size()) return Listed::end;
  auto& [name, is_directory] = l.names[l.next++];
  is_directory = is_directory_now(l.node, name, is_directory);
  entry.name = name.c_str();
  entry.is_directory = is_directory;
  return Listed::entry;
}

size_t MemoryPlatform::file_name_key(const char* name, char* out, size_t room) {
  size_t n = std::strlen(name);
  while (fold_names && n > 0 && (name[n - 1] == '.' || name[n - 1] == ' ')) --n;
  if (n > room) return 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    out[i] = fold_names && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return n;
}

void MemoryPlatform::close_list(int list) {
  (void)failing(Call::close_list);
  if (list >= 0 && static_cast<size_t>(list) < listings_.size()) listings_[static_cast<size_t>(list)].node = -1;
}

}  // namespace dat

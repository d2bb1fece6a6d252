/*
 * Wraps another platform so tests can make chosen calls fail: each overridden call first counts
 * itself through failing(), then either returns a failure value or forwards to the wrapped
 * platform. Writes and flushes also track, per open file, the position and where the bytes held
 * since the last flush begin. A refused flush can then report the offset where data was lost. Seek
 * and close reset that record.
 */
#include "tests/faulty_platform.h"

#include <cstring>

namespace dat {

// Counts run from 1, and a fail_at_ of 0 fails nothing. For example, fail(read, 2, true) fails
// reads 2, 3, 4 and so on, while without `on` only read 2 fails. before_call sees every call,
// failed or not.
bool FaultyPlatform::failing(Call kind) {
  const int k = static_cast<int>(kind);
  const int n = ++count_[k];
  if (before_call) before_call(kind, n);
  return fail_at_[k] != 0 && (n == fail_at_[k] || (fail_on_[k] && n > fail_at_[k]));
}

int FaultyPlatform::open_read(const char* path) { return failing(Call::open_read) ? -1 : real_.open_read(path); }

int FaultyPlatform::create_write(const char* path) {
  if (failing(Call::create_write)) return -1;
  if (refused_name != nullptr && std::strcmp(path, refused_name) == 0) return kNameRefused;
  return real_.create_write(path);
}

int64_t FaultyPlatform::read(int file, uint8_t* buffer, uint32_t n) {
  return failing(Call::read) ? -1 : real_.read(file, buffer, n);
}

uint32_t FaultyPlatform::write(int file, const uint8_t* buffer, uint32_t n) {
  const bool refused = failing(Call::write);
  Written& w = written_[file];
  // A refused write hands the wrapped platform one byte less, yet pos below still advances by the
  // full n.
  const uint32_t taken = real_.write(file, buffer, refused && n > 0 ? n - 1 : n);
  // The first write since a flush or seek marks where the held bytes begin.
  if (w.held_from == kNothingLost) w.held_from = w.pos;
  w.pos += n;
  return taken;
}

uint64_t FaultyPlatform::flush(int file) {
  const bool refused = failing(Call::flush);
  // The wrapped flush runs even when refused, and its own loss offset wins over this record's in
  // the result.
  const uint64_t lost = real_.flush(file);
  Written& w = written_[file];
  if (refused && w.lost == kNothingLost) w.lost = w.held_from;  // nothing held: nothing lost
  if (w.lost == kNothingLost) w.held_from = kNothingLost;
  return lost != kNothingLost ? lost : w.lost;
}

// A file being written writes out what it holds before it moves.
bool FaultyPlatform::seek(int file, uint64_t offset) {
  // A refused seek still counts as a call; only files already written to have a record to move.
  if (failing(Call::seek) || !real_.seek(file, offset)) return false;
  const auto w = written_.find(file);
  if (w != written_.end()) {
    w->second.pos = offset;
    if (w->second.lost == kNothingLost) w->second.held_from = kNothingLost;
  }
  return true;
}

bool FaultyPlatform::close(int file) {
  written_.erase(file);  // the number may name another file next
  const bool refused = failing(Call::close);
  return real_.close(file) && !refused;  // the file is closed either way
}

bool FaultyPlatform::writable_or_absent(const char* path) {
  return !failing(Call::writable_or_absent) && real_.writable_or_absent(path);
}

// A sync refused is one that found bytes it could not put on the disk.
bool FaultyPlatform::sync(int file) {
  // The wrapped sync still runs, so a refused sync differs only in its result.
  const bool refused = failing(Call::sync);
  return real_.sync(file) && !refused;
}

bool FaultyPlatform::make_dir(const char* path) { return !failing(Call::make_dir) && real_.make_dir(path); }

bool FaultyPlatform::change_dir(const char* path) { return !failing(Call::change_dir) && real_.change_dir(path); }

bool FaultyPlatform::set_owner_rw(const char* path) { return !failing(Call::set_owner_rw) && real_.set_owner_rw(path); }

// Shares the set_owner_rw counter with the path form, so one fail() setting counts both together.
bool FaultyPlatform::set_file_owner_rw(int file) {
  return !failing(Call::set_owner_rw) && real_.set_file_owner_rw(file);
}

int FaultyPlatform::open_list(const char* path) { return failing(Call::open_list) ? -1 : real_.open_list(path); }

Listed FaultyPlatform::read_list(int list, ListEntry& entry) {
  return failing(Call::read_list) ? Listed::failed : real_.read_list(list, entry);
}

}  // namespace dat

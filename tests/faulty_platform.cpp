#include "tests/faulty_platform.h"

#include <cstring>

namespace dat {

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

int FaultyPlatform::create_new(const char* path) { return failing(Call::create_new) ? -1 : real_.create_new(path); }

int64_t FaultyPlatform::read(int file, uint8_t* buffer, uint32_t n) {
  return failing(Call::read) ? -1 : real_.read(file, buffer, n);
}

uint32_t FaultyPlatform::write(int file, const uint8_t* buffer, uint32_t n) {
  const uint32_t taken =
      failing(Call::write) ? (n > 0 ? real_.write(file, buffer, n - 1) : 0) : real_.write(file, buffer, n);
  taken_[file] += taken;
  return taken;
}

uint64_t FaultyPlatform::flush(int file) {
  const bool refused = failing(Call::flush);
  const uint64_t lost = real_.flush(file);
  if (lost != kNothingLost) return lost;
  if (refused) return kept_[file];  // all since the last flush that kept them
  kept_[file] = taken_[file];
  return kNothingLost;
}

bool FaultyPlatform::seek(int file, uint64_t offset) { return !failing(Call::seek) && real_.seek(file, offset); }

bool FaultyPlatform::close(int file) {
  taken_.erase(file);  // the number may name another file next
  kept_.erase(file);
  const bool refused = failing(Call::close);
  return real_.close(file) && !refused;  // the file is closed either way
}

bool FaultyPlatform::writable_or_absent(const char* path) {
  return !failing(Call::writable_or_absent) && real_.writable_or_absent(path);
}

bool FaultyPlatform::replace(const char* from, const char* to) {
  return !failing(Call::replace) && real_.replace(from, to);
}

bool FaultyPlatform::remove_file(const char* path) { return !failing(Call::remove_file) && real_.remove_file(path); }

bool FaultyPlatform::make_dir(const char* path) { return !failing(Call::make_dir) && real_.make_dir(path); }

bool FaultyPlatform::change_dir(const char* path) { return !failing(Call::change_dir) && real_.change_dir(path); }

bool FaultyPlatform::set_owner_rw(const char* path) { return !failing(Call::set_owner_rw) && real_.set_owner_rw(path); }

bool FaultyPlatform::set_file_owner_rw(int file) {
  return !failing(Call::set_owner_rw) && real_.set_file_owner_rw(file);
}

int FaultyPlatform::open_list(const char* path) { return failing(Call::open_list) ? -1 : real_.open_list(path); }

Listed FaultyPlatform::next_entry(int list, ListEntry& entry) {
  return failing(Call::next_entry) ? Listed::failed : real_.next_entry(list, entry);
}

}  // namespace dat

// A platform for tests: forwards every call to another one (the real
// platform, or the in-memory file system), records standard output, and
// fails the Nth call of a chosen kind, or every call of it from the Nth on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/platform.h"
#include "tests/fake_call.h"

namespace dat {

class FaultyPlatform final : public Platform {
 public:
  explicit FaultyPlatform(Platform& real = native_platform()) : real_(real) {}

  // Makes the nth call (counted from 1) of `kind` fail, and with `on` every
  // later one too: an open gives -1, a read -1, a write one byte short, a
  // listing a failure, a name's key none (0), a close or anything else
  // false. Other calls go through.
  void fail(Call kind, int nth, bool on = false) {
    fail_at_[static_cast<int>(kind)] = nth;
    fail_on_[static_cast<int>(kind)] = on;
  }
  int calls(Call kind) const { return count_[static_cast<int>(kind)]; }

  // Runs before each call is forwarded, with its kind and number: a test can
  // change the file system between two steps of a run.
  std::function<void(Call, int)> before_call;
  // The rules for plain names; the real platform's unless a test sets them.
  const NameRules* rules = nullptr;
  // create_write refuses this name as the file system's own rules would.
  const char* refused_name = nullptr;
  // Standard output is lost: flush_out() reports it.
  bool output_lost = false;
  std::string output;

  int open_read(const char* path) override;
  int create_write(const char* path) override;
  int64_t read(int file, uint8_t* buffer, uint32_t n) override;
  uint32_t write(int file, const uint8_t* buffer, uint32_t n) override;
  uint64_t flush(int file) override;
  bool seek(int file, uint64_t offset) override;
  bool close(int file) override;
  bool file_info(int file, FileInfo& info) override { return !failing(Call::file_info) && real_.file_info(file, info); }
  bool writable_or_absent(const char* path) override;
  int create_archive(int mark, const char* path) override {
    return failing(Call::create_archive) ? -1 : real_.create_archive(mark, path);
  }
  bool sync(int file) override;
  bool put_archive(int file, int mark, const char* path) override {
    return !failing(Call::put_archive) && real_.put_archive(file, mark, path);
  }
  void close_archive(int file) override {
    written_.erase(file);
    real_.close_archive(file);
  }
  bool make_dir(const char* path) override;
  bool change_dir(const char* path) override;
  int mark_dir() override { return failing(Call::mark_dir) ? -1 : real_.mark_dir(); }
  bool return_to_dir(int mark) override {
    const bool refused = failing(Call::return_to_dir);
    return real_.return_to_dir(mark) && !refused;  // the mark is forgotten either way
  }
  bool set_owner_rw(const char* path) override;
  bool set_file_owner_rw(int file) override;
  int open_list(const char* path) override;
  Listed read_list(int list, ListEntry& entry) override;
  void close_list(int list) override { real_.close_list(list); }
  NameRules name_rules() override { return rules != nullptr ? *rules : real_.name_rules(); }
  size_t file_name_key(const char* name, char* out, size_t room) override {
    return failing(Call::file_name_key) ? 0 : real_.file_name_key(name, out, room);
  }
  void out(const char* text, size_t n) override { output.append(text, n); }
  bool flush_out() override { return !output_lost; }
  void hold_console() override {}

 private:
  // Counts the call and tells whether it is one to fail.
  bool failing(Call kind);

  Platform& real_;
  // By file being written: where its next byte goes, where the bytes written
  // since the last flush begin, and where a refused flush made it lose them.
  // A write made to fall short is one write that lost a byte.
  struct Written {
    uint64_t pos = 0;
    uint64_t held_from = kNothingLost;
    uint64_t lost = kNothingLost;
  };
  std::map<int, Written> written_;
  int count_[static_cast<int>(Call::kCount)] = {};
  int fail_at_[static_cast<int>(Call::kCount)] = {};
  bool fail_on_[static_cast<int>(Call::kCount)] = {};
};

}  // namespace dat

// The platform calls the tests' fakes count, make fail and report, by kind:
// one list for the faulty platform and the in-memory file system alike.
#pragma once

namespace dat {

enum class Call {
  open_read,
  create_write,
  create_archive,
  read,
  write,
  flush,
  seek,
  close,
  file_info,
  writable_or_absent,
  sync,
  put_archive,
  make_dir,
  change_dir,
  mark_dir,
  return_to_dir,
  set_owner_rw,
  open_list,
  read_list,
  close_list,
  file_name_key,
  kCount
};

}  // namespace dat

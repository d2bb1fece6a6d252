#include "platform/buffered_platform.h"

#include <cstring>

namespace dat {

BufferedPlatform::BufferedPlatform(Table& table) : table_(table) {
  for (Window& w : table_.windows) {
    w.file = -1;
    w.length = 0;
  }
}

BufferedPlatform::File* BufferedPlatform::at(int file) {
  // One comparison refuses a negative number too.
  if (static_cast<unsigned>(file) >= static_cast<unsigned>(slots_) || table_.files[file].handle == -1) return nullptr;
  return &table_.files[file];
}

BufferedPlatform::RawHandle BufferedPlatform::raw(int file) const {
  return static_cast<unsigned>(file) >= static_cast<unsigned>(slots_) ? -1 : table_.files[file].handle;
}

int BufferedPlatform::adopt(RawHandle handle, bool writing) {
  if (handle == -1) return -1;
  for (int i = free_from_; i < kMaxFiles; ++i) {
    if (i < slots_ && table_.files[i].handle != -1) continue;
    table_.files[i] = File{handle, writing, 0, kNothingLost};
    if (i == slots_) ++slots_;
    free_from_ = i + 1;
    return i;
  }
  (void)raw_close(handle);
  return -1;
}

bool BufferedPlatform::flush(Window& w) {
  File& f = table_.files[w.file];
  if (f.writing && w.length > 0) {  // a file that lost bytes takes none after them
    const size_t put = raw_write_at(f.handle, w.buf, w.length, w.start);
    if (put < w.length) f.lost = w.start + put;
  }
  w.start += w.length;
  w.length = 0;
  return f.lost == kNothingLost;
}

BufferedPlatform::Window& BufferedPlatform::take_window(int file, uint64_t pos) {
  Window* pick = nullptr;
  for (Window& w : table_.windows) {
    if (w.file == file && w.start + w.length == pos) {
      pick = &w;
      break;
    }
    if (pick == nullptr || (pick->file != -1 && (w.file == -1 || w.used < pick->used))) pick = &w;
  }
  if (pick->file != -1 && pick->file != file) (void)flush(*pick);  // a loss stays on record with its file
  pick->file = file;
  pick->used = ++clock_;
  return *pick;
}

bool BufferedPlatform::release_windows(int file) {
  bool kept = true;
  for (Window& w : table_.windows) {
    if (w.file != file) continue;
    if (!flush(w)) kept = false;
    w.file = -1;
    w.length = 0;
  }
  return kept;
}

BufferedPlatform::Window* BufferedPlatform::holding(int file, uint64_t pos) {
  for (Window& w : table_.windows) {
    if (w.file == file && pos >= w.start && pos - w.start < w.length) return &w;
  }
  return nullptr;
}

int64_t BufferedPlatform::read(int file, uint8_t* buffer, uint32_t n) {
  File* f = at(file);
  if (f == nullptr || f->writing) return -1;
  uint32_t done = 0;
  if (n >= kDirectBytes) {
    // What a window holds at the start is taken from there (a fill for the
    // end of the member before ran on into this one); the rest comes from
    // the system straight into `buffer`, and no window is filled or let go.
    if (Window* held = holding(file, f->pos)) {
      const size_t from = static_cast<size_t>(f->pos - held->start);
      done = static_cast<uint32_t>(held->length - from < n ? held->length - from : n);
      std::memcpy(buffer, held->buf + from, done);
      held->used = ++clock_;
      f->pos += done;
    }
    const int64_t got = done < n ? raw_read_at(f->handle, buffer + done, n - done, f->pos) : 0;
    if (got > 0) f->pos += static_cast<uint64_t>(got);
    if (got < 0) return done > 0 ? int64_t{done} : -1;  // the failure shows at the next read
    return done + got;
  }
  while (done < n) {
    Window* held = holding(file, f->pos);
    if (held == nullptr) {
      Window& w = take_window(file, f->pos);
      const int64_t got = raw_read_at(f->handle, w.buf, kWindowSize, f->pos);
      w.start = f->pos;
      w.length = got > 0 ? static_cast<size_t>(got) : 0;
      if (got < 0) return -1;
      if (got == 0) break;  // the end of the file
      held = &w;
    }
    held->used = ++clock_;
    const size_t from = static_cast<size_t>(f->pos - held->start);
    const size_t take = held->length - from < n - done ? held->length - from : n - done;
    std::memcpy(buffer + done, held->buf + from, take);
    done += static_cast<uint32_t>(take);
    f->pos += take;
  }
  return done;
}

uint32_t BufferedPlatform::write(int file, const uint8_t* buffer, uint32_t n) {
  File* f = at(file);
  if (f == nullptr || !f->writing || f->lost != kNothingLost) return 0;
  if (n >= kDirectBytes) {
    if (!release_windows(file)) return 0;  // the held bytes go first
    const size_t put = raw_write_at(f->handle, buffer, n, f->pos);
    if (put < n) f->lost = f->pos + put;
    f->pos += put;
    return static_cast<uint32_t>(put);
  }
  uint32_t done = 0;
  while (done < n) {
    Window* w = nullptr;
    for (Window& candidate : table_.windows) {
      if (candidate.file == file) w = &candidate;
    }
    if (w == nullptr) {
      w = &take_window(file, f->pos);
      w->start = f->pos;
      w->length = 0;
    }
    if (w->length == kWindowSize && !flush(*w)) return done;
    const size_t take = kWindowSize - w->length < n - done ? kWindowSize - w->length : n - done;
    std::memcpy(w->buf + w->length, buffer + done, take);
    w->length += take;
    w->used = ++clock_;
    done += static_cast<uint32_t>(take);
    f->pos += take;
  }
  return done;
}

uint64_t BufferedPlatform::flush(int file) {
  File* f = at(file);
  if (f == nullptr || !f->writing) return 0;
  for (Window& w : table_.windows) {
    if (w.file == file) (void)flush(w);
  }
  return f->lost;
}

// A file being read keeps its windows, which decide at the next read whether
// a fill is needed; one being written first writes out what it holds, so
// that a window only ever holds bytes that follow each other.
bool BufferedPlatform::seek(int file, uint64_t offset) {
  File* f = at(file);
  if (f == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (f->writing) (void)release_windows(file);  // a loss stays on record with the file
  f->pos = offset;
  return true;
}

bool BufferedPlatform::sync(int file) {
  File* f = at(file);
  if (f == nullptr || !f->writing) return false;
  (void)release_windows(file);
  return f->lost == kNothingLost && raw_sync(f->handle);
}

bool BufferedPlatform::close(int file) {
  File* f = at(file);
  if (f == nullptr) return false;
  const bool kept = release_windows(file) && f->lost == kNothingLost;
  const bool closed = raw_close(f->handle) || !f->writing;  // a file only read has lost nothing
  f->handle = -1;
  if (file < free_from_) free_from_ = file;
  return kept && closed;
}

}  // namespace dat

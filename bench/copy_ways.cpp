// Unpacks the members of an archive into a directory by one of the ways the
// system offers to move their bytes, to measure which is fastest before
// unbale is made to use it. Not a tool for users: no damage is tested for,
// no name is checked, and the in-kernel ways take only members of key 0.
//
//   copy_ways WAY ARCHIVE DIR
//
// WAY is one of
//   read:KIB  read into one buffer of KIB KiB, sum and free of the key there,
//             write from it (what unbale does, with KIB 128)
//   map       map the archive; sum the mapped bytes, write straight from them
//   kernel    read into a buffer of 128 KiB for the sum, then have the system
//             copy the same bytes itself (copy_file_range)
// Each way goes 128 KiB at a time (or KIB), so that the bytes summed are
// still in the cache when they are written.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint8_t sum_of(uint8_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: copy_ways read:KIB|map|kernel ARCHIVE DIR\n");
    return 2;
  }
  const std::string way = argv[1];
  const int archive = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (archive < 0 || ::fstat(archive, &st) != 0) return 1;
  size_t buffer_size = size_t{128} * 1024;
  if (way.rfind("read:", 0) == 0) buffer_size = std::strtoul(way.c_str() + 5, nullptr, 10) * 1024;
  std::vector<uint8_t> buffer(buffer_size);
  const uint8_t* map = nullptr;
  if (way == "map") {
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, archive, 0);
    if (m == MAP_FAILED) return 1;
    map = static_cast<const uint8_t*>(m);
    (void)::madvise(m, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  }
  int bad = 0;
  for (uint64_t at = 12;; at += 19) {
    uint8_t e[19];
    if (::pread(archive, e, 19, static_cast<off_t>(at)) != 19) return 1;
    char name[10];
    for (int i = 0; i < 9; ++i) name[i] = static_cast<char>(e[10 + i] ^ e[0]);
    name[9] = '\0';
    if (std::strcmp(name, "ENDFILE") == 0) break;
    const uint8_t key = e[0];
    const uint32_t offset = le32(e + 2);
    const uint32_t size = le32(e + 6);
    const int out = ::open((std::string(argv[3]) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    uint8_t sum = 0;
    // Piece by piece, so that the bytes summed are still in the cache when
    // they are written.
    for (uint32_t done = 0; done < size;) {
      const size_t want = size - done < buffer.size() ? size - done : buffer.size();
      if (way == "map") {
        const uint8_t* mapped = map + offset + done;
        sum = sum_of(sum, mapped, want);
        if (key != 0 || !write_all(out, mapped, want)) return 1;
        done += static_cast<uint32_t>(want);
        continue;
      }
      const ssize_t got = ::pread(archive, buffer.data(), want, static_cast<off_t>(offset) + done);
      if (got <= 0) return 1;
      sum = sum_of(sum, buffer.data(), static_cast<size_t>(got));
      if (way == "kernel") {
        off_t from = static_cast<off_t>(offset) + done;
        for (size_t left = static_cast<size_t>(got); left > 0;) {
          const ssize_t put = key == 0 ? ::copy_file_range(archive, &from, out, nullptr, left, 0) : -1;
          if (put <= 0) return 1;
          left -= static_cast<size_t>(put);
        }
      } else {
        for (ssize_t i = 0; key != 0 && i < got; ++i) buffer[static_cast<size_t>(i)] ^= key;
        if (!write_all(out, buffer.data(), static_cast<size_t>(got))) return 1;
      }
      done += static_cast<uint32_t>(got);
    }
    if (sum != e[1]) ++bad;
    (void)::fchmod(out, 0600);
    if (::close(out) != 0) return 1;
  }
  return bad == 0 ? 0 : 1;
}

// Windows services over the narrow-character Win32 API. Paths and names are
// bytes in the process's ANSI code page, which the programs' manifest makes
// UTF-8 (from Windows 10 1903; before that the system's own code page
// stands), so that a name is stored as the same bytes as on POSIX. Files are
// binary by nature here and are buffered beneath the programs' 512-byte
// blocks, as on POSIX; reads name their own offset, so moving about in the
// archive costs nothing until bytes are wanted. A new archive is a file the
// system deletes when its last handle closes until it takes the archive's
// place, so that a run that ends in any way leaves no half-written file.
// Output to a console is written a line at a time at least, as UTF-16, so
// that names read right whatever the console's code page; redirected output
// is the bytes themselves, lines ending in CR LF. A console window made for
// the run alone waits for Enter before it closes.
#include <windows.h>
#include <winternl.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/buffered_platform.h"

namespace dat {
namespace {

// Directory records are fetched this many bytes at a time; one record of the
// longest name (255 UTF-16 units) takes about 620.
constexpr DWORD kRecordRoom = 8 * 1024;
// A name of 255 UTF-16 units in the narrow code page: at most 3 bytes each.
constexpr int kNameRoom = 3 * 255 + 1;
// The attribute bit of a volume label, as old file systems list one: it is
// neither a file nor a directory, so a listing passes it over.
constexpr DWORD kVolumeLabel = 0x8;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A listing reads its directory through a handle of its own: no path is
// built, so any directory the run can open lists, whatever its name or the
// length of its full path, and the current directory may change meanwhile.
struct List {
  HANDLE directory = INVALID_HANDLE_VALUE;  // none: the listing is closed
  const uint8_t* next = nullptr;            // the next record in `records`, or none left
  alignas(LARGE_INTEGER) uint8_t records[kRecordRoom];
  char name[kNameRoom];  // the entry last handed out
};

// The current directory as the system gives it in UTF-16, exact in any code
// page and at any length the system allows.
struct Mark {
  bool used = false;
  std::wstring path;
};

// Only files on disk are read or written: a console, a printer port or a
// pipe could wait for a person or another program.
bool is_disk_file(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

HANDLE handle_of(intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
intptr_t raw_of(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// The errors by which the system refuses a name itself, not the file.
bool is_refused_name_error(DWORD error) {
  return error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME || error == ERROR_FILENAME_EXCED_RANGE;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// `h`, opened as itself, holds a file on disk that is no directory, nor a
// reparse point that stands for another name (a symbolic link, a junction).
bool is_plain_file(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  return is_disk_file(h) && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || !IsReparseTagNameSurrogate(tag.ReparseTag));
}

// `first` holds a reparse point opened as itself. A symbolic link or a
// junction (a tag that stands for another name) is refused. Any other kind
// is a file the system serves in its own way (one synced from the cloud, a
// deduplicated one): it is opened again by its name, as any file is, and
// kept only if that is still the file `first` holds. A handle, or none.
HANDLE open_through_reparse_point(HANDLE first, const char* path, const BY_HANDLE_FILE_INFORMATION& info) {
  if (!is_plain_file(first)) return INVALID_HANDLE_VALUE;
  const HANDLE h = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION again;
  if (!GetFileInformationByHandle(h, &again) || !same_file(info, again)) {
    (void)CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Clears the read-only attribute of the file `h` holds open.
bool clear_read_only(HANDLE h) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
  if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) != 0;
}

// Console text is held until this many bytes wait, and then written in one
// call: a console draws each call on its own, at a cost far above that of
// the bytes themselves.
constexpr size_t kConsoleRoom = 4 * 1024;

// How many of the first `n` bytes of `text`, in the narrow code page
// `code_page`, make whole characters: a character cut by the end is left
// out, so that it is converted whole when its last bytes come.
size_t whole_characters(const char* text, size_t n, UINT code_page) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  if (code_page == CP_UTF8) {
    size_t start = n;  // where the last character begins
    while (start > 0 && n - start < 3 && (byte(start - 1) & 0xC0) == 0x80) --start;
    if (start == 0) return n;
    const uint8_t lead = byte(start - 1);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return n - (start - 1) < length ? start - 1 : n;
  }
  // A code page of two-byte characters: a trail byte may look like a lead
  // byte, so characters are counted from the start.
  size_t i = 0;
  while (i < n) {
    const size_t length = IsDBCSLeadByteEx(code_page, byte(i)) ? 2 : 1;
    if (n - i < length) break;
    i += length;
  }
  return i;
}

// Writes text in the narrow code page to a console as UTF-16, each line
// break as CR LF, at most kConsoleRoom bytes a call and never a character
// cut in two. `wide` is room the conversion reuses. False when the console
// took less than it was given.
bool write_console(HANDLE console, const char* text, size_t n, UINT code_page, std::wstring& wide) {
  while (n > 0) {
    size_t take = n <= kConsoleRoom ? n : whole_characters(text, kConsoleRoom, code_page);
    if (take == 0) take = kConsoleRoom;  // no whole character at all: the bytes go as they convert
    wide.resize(2 * take);               // a byte gives at most one UTF-16 unit, a line break two
    size_t units = 0;
    for (size_t at = 0; at < take;) {  // line by line: a line break is no byte of another character
      const auto* line_break = static_cast<const char*>(std::memchr(text + at, '\n', take - at));
      const size_t end = line_break != nullptr ? static_cast<size_t>(line_break - text) : take;
      if (end > at) {
        units += static_cast<size_t>(MultiByteToWideChar(code_page, 0, text + at, static_cast<int>(end - at),
                                                         wide.data() + units, static_cast<int>(wide.size() - units)));
      }
      if (line_break != nullptr) {
        wide[units++] = L'\r';
        wide[units++] = L'\n';
      }
      at = end + (line_break != nullptr ? 1 : 0);
    }
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data(), static_cast<DWORD>(units), &written, nullptr) ||
        written != static_cast<DWORD>(units)) {
      return false;
    }
    text += take;
    n -= take;
  }
  return true;
}

// True when `h`, opened by `path`, holds a file whose own name is the last
// component of `path`, as the system compares names (letter case, trailing
// dots and blanks): false for a short-name alias of a longer name.
bool is_own_name(HANDLE h, const char* path) {
  alignas(FILE_NAME_INFO) uint8_t room[sizeof(FILE_NAME_INFO) + kNameRoom * sizeof(WCHAR) * 2];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(room);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof room)) return false;
  const WCHAR* full = info->FileName;
  int length = static_cast<int>(info->FileNameLength / sizeof(WCHAR));
  int own = length;
  while (own > 0 && full[own - 1] != L'\\') --own;
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') last = p + 1;
  }
  WCHAR asked[kNameRoom];
  int asked_length = MultiByteToWideChar(CP_ACP, 0, last, -1, asked, kNameRoom);
  if (asked_length <= 1) return false;
  --asked_length;  // without its terminator
  while (asked_length > 0 && (asked[asked_length - 1] == L'.' || asked[asked_length - 1] == L' ')) --asked_length;
  return CompareStringOrdinal(full + own, length - own, asked, asked_length, TRUE) == CSTR_EQUAL;
}

// The attributes a file's name can be given (other bits are the system's).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

// Clears the read-only attribute of the file at `path` where the system
// won't open a read-only file to change its attributes (Wine refuses that to
// every user but root). The file is opened as itself only to read its
// attributes, so that a link, a junction or a directory is refused as
// always, and changed by its name while that handle holds it; the handle
// then tells whether the file looked at is the one that became writable.
// The file must hold the name it was opened by: a system that follows a
// link even so (Wine, for a Unix symbolic link) shows the target's name.
bool clear_read_only_by_name(const char* path) {
  const HANDLE h =
      CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO info;
  bool done = is_plain_file(h) && is_own_name(h, path) &&
              GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) != 0;
  if (done && (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    const DWORD kept = info.FileAttributes & kSettableAttributes;
    wchar_t wide[MAX_PATH];
    const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
    done = units > 1 && SetFileAttributesW(wide, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL) != 0 &&
           GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) != 0 &&
           (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  }
  (void)CloseHandle(h);
  return done;
}

// A new archive's name beside the archive, with a number behind it where that
// is taken; at most this many are tried.
constexpr const wchar_t* kNewSuffix = L".baleup-new";
constexpr int kNewNames = 1000;

// `path` as a full UTF-16 path in the system's own form ('\' between names,
// no "." or "..", no trailing dots or blanks): a relative path is taken from
// the marked directory `directory`, any other (a drive or a root in it) as
// it is. It is handed to the system as it stands (a "\\?\" path), so that
// the new archive's longer name beside an archive near the old
// 260-character limit is no obstacle. Empty when the system can't make one
// of it.
std::wstring full_path(const std::wstring& directory, const char* path) {
  const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (units <= 1) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), units) != units) return {};
  wide.resize(static_cast<size_t>(units - 1));
  const bool relative = wide[0] != L'\\' && wide[0] != L'/' && (wide.size() < 2 || wide[1] != L':');
  if (relative) {
    const bool ends_in_separator = !directory.empty() && directory.back() == L'\\';
    wide = directory + (ends_in_separator ? L"" : L"\\") + wide;
  }
  const DWORD room = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (room == 0) return {};
  std::wstring full(room, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), room, full.data(), nullptr);
  if (length == 0 || length >= room) return {};
  full.resize(length);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\?\\", 0) != 0 && full.rfind(L"\\\\.\\", 0) != 0) {
    return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  }
  return full;  // a device's path, or one already in the system's own form
}

// Marks the file `h` holds open to be deleted when its last handle closes,
// or takes the mark off again; false when the system can't.
bool set_delete_on_close(HANDLE h, bool doomed) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = doomed ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// Gives the file `h` holds open the name `to`, in place of any file there,
// through the handle itself. False, with the error the system gave, when it
// can't; a system that can't rename by handle says so by the error.
bool rename_by_handle(HANDLE h, const std::wstring& to) {
  const size_t name_bytes = to.size() * sizeof(WCHAR);
  std::string room(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(room.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(WCHAR));
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(room.size())) != 0;
}

// The errors by which a system or file system says it can't rename a file
// by its handle at all.
bool is_unsupported_error(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Gives the new archive `h` the hidden and system attributes of the file at
// `old`, so that replacing an archive kept out of sight keeps it so.
void keep_attributes(HANDLE h, const std::wstring& old) {
  const DWORD was = GetFileAttributesW(old.c_str());
  if (was == INVALID_FILE_ATTRIBUTES || (was & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  const DWORD kept = was & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  FILE_BASIC_INFO info;
  if (kept == 0 || !GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return;
  info.FileAttributes = (info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | kept;
  (void)SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);  // else it shows, as a new file does
}

class WindowsPlatform final : public BufferedPlatform {
 public:
  // cppcheck-suppress uninitMemberVar ; a listing's buffers are filled before they are read
  WindowsPlatform() : BufferedPlatform(storage()) {}

  int open_read(const char* path) override {
    const HANDLE h = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    if (!is_disk_file(h)) {
      (void)CloseHandle(h);
      return -1;
    }
    return adopt(raw_of(h), false);
  }

  int create_write(const char* path) override {
    // Opened without truncating first, so that what stands at the name can
    // be looked at: a reparse point is opened as itself, a directory can't
    // be opened at all. A hidden file is truncated like any other; a
    // read-only one can't be opened for writing.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return is_refused_name_error(GetLastError()) ? kNameRefused : -1;
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info;
    bool plain = is_disk_file(h) && GetFileInformationByHandle(h, &info) != 0 &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    // Another name of an existing file (its 8.3 short name) would write into
    // that file under a name the archive never gave it.
    if (plain && existed && !is_own_name(h, path)) {
      (void)CloseHandle(h);
      return kNameRefused;
    }
    if (plain && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const HANDLE file = open_through_reparse_point(h, path, info);
      (void)CloseHandle(h);
      h = file;
      plain = h != INVALID_HANDLE_VALUE;
    }
    if (!plain || !SetEndOfFile(h)) {
      if (h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);
      return -1;
    }
    return adopt(raw_of(h), true);
  }

  // Opened as itself: a link or junction at the name is refused, as is a
  // read-only file or one another program holds open against writers.
  bool writable_or_absent(const char* path) override {
    const HANDLE h =
        CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    const bool plain = is_plain_file(h);
    (void)CloseHandle(h);
    return plain;
  }

  bool file_info(int file, FileInfo& info) override {
    const RawHandle handle = raw(file);
    BY_HANDLE_FILE_INFORMATION got;
    if (handle == -1 || !GetFileInformationByHandle(handle_of(handle), &got)) return false;
    info.regular = is_disk_file(handle_of(handle)) && (got.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    info.size = uint64_t{got.nFileSizeHigh} << 32 | got.nFileSizeLow;
    info.changed = static_cast<int64_t>(uint64_t{got.ftLastWriteTime.dwHighDateTime} << 32 |
                                        got.ftLastWriteTime.dwLowDateTime);  // 100 ns steps
    info.volume = got.dwVolumeSerialNumber;
    info.id = uint64_t{got.nFileIndexHigh} << 32 | got.nFileIndexLow;
    return true;
  }

  // Under the first free name beside the archive, then marked for deletion
  // at once: until put_archive takes the mark off, the file goes with the
  // run's last handle, however the run ends. CREATE_NEW fails on anything
  // standing at the name, a link included. DELETE lets the handle rename the
  // file and mark it; the sharing lets MoveFileExW rename it where the handle
  // can't.
  int create_archive(int mark, const char* path) override {
    new_ = NewArchive{};
    if (mark < 0 || mark >= kMaxMarks || !marks_[mark].used) return -1;
    const std::wstring target = full_path(marks_[mark].path, path);
    if (target.empty()) return -1;
    for (int i = 0; i < kNewNames; ++i) {
      std::wstring name = target + kNewSuffix;
      if (i > 0) name += std::to_wstring(i);
      const HANDLE h =
          CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
        continue;
      }
      new_.name = std::move(name);
      new_.doomed = set_delete_on_close(h, true);
      if (!is_disk_file(h)) {  // a device name the system took for the new name
        (void)CloseHandle(h);
        return -1;
      }
      new_.file = adopt(raw_of(h), true);
      if (new_.file < 0 && !new_.doomed) (void)DeleteFileW(new_.name.c_str());
      return new_.file;
    }
    return -1;
  }

  // The mark comes off, then the handle renames the file over the archive in
  // one step; a file system that can't rename by handle gets MoveFileExW.
  // Either fails, changing nothing, while another program holds the archive
  // open without letting it be replaced (a game that has it loaded). The
  // flush after the rename is what MOVEFILE_WRITE_THROUGH does: it asks the
  // system to put the new entry on the disk. Owner and group are the
  // directory's to give here.
  bool put_archive(int file, int mark, const char* path) override {
    const RawHandle handle = raw(file);
    if (handle == -1 || file != new_.file || mark < 0 || mark >= kMaxMarks || !marks_[mark].used) return false;
    const HANDLE h = handle_of(handle);
    const std::wstring target = full_path(marks_[mark].path, path);
    if (target.empty()) return false;
    keep_attributes(h, target);
    if (new_.doomed) {
      if (!set_delete_on_close(h, false)) return false;
      new_.doomed = false;
    }
    bool placed = rename_by_handle(h, target);
    if (!placed && is_unsupported_error(GetLastError())) {
      placed = MoveFileExW(new_.name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!placed) {
      new_.doomed = set_delete_on_close(h, true);  // else close_archive deletes it by name
      return false;
    }
    new_.placed = true;
    (void)FlushFileBuffers(h);
    return true;
  }

  // A new archive still marked goes with its handle; one whose mark could
  // not be set is deleted by its name.
  void close_archive(int file) override {
    if (file != new_.file) return;
    (void)close(file);
    if (!new_.placed && !new_.doomed) (void)DeleteFileW(new_.name.c_str());
    new_.file = -1;
  }

  bool make_dir(const char* path) override { return CreateDirectoryA(path, nullptr) != 0; }
  bool change_dir(const char* path) override { return SetCurrentDirectoryA(path) != 0; }

  int mark_dir() override {
    for (int i = 0; i < kMaxMarks; ++i) {
      Mark& m = marks_[i];
      if (m.used) continue;
      const DWORD room = GetCurrentDirectoryW(0, nullptr);
      if (room == 0) return -1;
      m.path.resize(room);
      const DWORD length = GetCurrentDirectoryW(room, m.path.data());
      if (length == 0 || length >= room) return -1;
      m.path.resize(length);
      m.used = true;
      return i;
    }
    return -1;
  }

  bool return_to_dir(int mark) override {
    if (mark < 0 || mark >= kMaxMarks || !marks_[mark].used) return false;
    marks_[mark].used = false;
    return SetCurrentDirectoryW(marks_[mark].path.c_str()) != 0;
  }

  // The file is opened as itself, never what a link or junction names, and
  // changed through that handle: a directory can't be opened this way, and a
  // reparse point that stands for another name is refused; any other (a file
  // synced from the cloud, a deduplicated one) is the plain file it is.
  bool set_owner_rw(const char* path) override {
    const HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return clear_read_only_by_name(path);
    const bool done = is_plain_file(h) && clear_read_only(h);
    (void)CloseHandle(h);
    return done;
  }

  bool set_file_owner_rw(int file) override {
    const RawHandle handle = raw(file);
    return handle != -1 && clear_read_only(handle_of(handle));
  }

  int open_list(const char* path) override {
    for (int i = 0; i < kMaxLists; ++i) {
      List& l = lists_[i];
      if (l.directory != INVALID_HANDLE_VALUE) continue;
      const HANDLE h = CreateFileA(path, FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) return -1;
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        (void)CloseHandle(h);
        return -1;
      }
      l.directory = h;
      l.next = nullptr;
      return i;
    }
    return -1;
  }

  Listed read_list(int list, ListEntry& entry) override {
    List* l = list_at(list);
    if (l == nullptr) return Listed::failed;
    for (;;) {
      if (l->next == nullptr) {  // the records fetched are used up: fetch more
        show_lines();
        if (!GetFileInformationByHandleEx(l->directory, FileIdBothDirectoryInfo, l->records, kRecordRoom)) {
          return GetLastError() == ERROR_NO_MORE_FILES ? Listed::end : Listed::failed;
        }
        l->next = l->records;
      }
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(l->next);
      l->next = record->NextEntryOffset == 0 ? nullptr : l->next + record->NextEntryOffset;
      if ((record->FileAttributes & kVolumeLabel) != 0) continue;
      // Characters the narrow code page lacks become '?', which no file
      // name holds: such a member can't be opened, and no look-alike name
      // stands in for it (nor does a name that doesn't convert at all).
      const int length = WideCharToMultiByte(CP_ACP, name_flags_, record->FileName,
                                             static_cast<int>(record->FileNameLength / sizeof(WCHAR)), l->name,
                                             kNameRoom - 1, nullptr, nullptr);
      if (length == 0) l->name[0] = '?';
      l->name[length == 0 ? 1 : length] = '\0';
      entry.name = l->name;
      // A link or junction to a directory carries the directory bit too.
      entry.is_directory = (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      return Listed::entry;
    }
  }

  void close_list(int list) override {
    List* l = list_at(list);
    if (l == nullptr) return;
    (void)CloseHandle(l->directory);
    l->directory = INVALID_HANDLE_VALUE;
  }

  NameRules name_rules() override { return NameRules::windows; }

  // The system drops a name's trailing dots and blanks when it creates or
  // opens the file, and compares what is left without regard to letter
  // case: letter by letter in UTF-16, by the upper case of its own table,
  // the same for every language (no Turkish dotless i). The key is that
  // upper-case form, written back in UTF-8. Bytes that are no character in
  // the code page become U+FFFD, as they do when the file is created.
  size_t file_name_key(const char* name, char* out, size_t room) override {
    const size_t length = std::strlen(name);
    if (length == 0 || length >= kNameRoom) return 0;
    wchar_t wide[kNameRoom];  // a byte gives at most one UTF-16 unit
    int units = MultiByteToWideChar(CP_ACP, 0, name, static_cast<int>(length), wide, kNameRoom);
    while (units > 0 && (wide[units - 1] == L'.' || wide[units - 1] == L' ')) --units;
    if (units == 0) return 0;
    wchar_t upper[kNameRoom];
    units = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide, units, upper, kNameRoom, nullptr, nullptr, 0);
    if (units == 0) return 0;
    const int fits = room < static_cast<size_t>(INT_MAX) ? static_cast<int>(room) : INT_MAX;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, upper, units, out, fits, nullptr, nullptr);
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
  }

  // Console text goes in whole lines, several to a write where the run
  // prints them one after another (a listing), and never later than the
  // run's next wait on a file (see show_lines), so that each line is shown
  // while the run works on. A progress line, printed in two messages, is one
  // write.
  void out(const char* text, size_t n) override {
    if (console_ == nullptr) {
      (void)std::fwrite(text, 1, n, stdout);
      return;
    }
    held_.append(text, n);
    if (held_.size() < kConsoleRoom) return;
    const size_t lines = held_lines();
    write_held(lines > 0 ? lines : whole_characters(held_.data(), held_.size(), code_page_));
  }

  bool flush_out() override {
    if (console_ == nullptr) return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    write_held(held_.size());
    return !console_failed_;
  }

  // Only a console made for this run alone, shown as its input and output,
  // waits. A program that no Windows program started has no parent's id: it
  // was started from a Unix shell (under Wine), and its console is that
  // shell's terminal, which stays when the run ends; the shell counts as a
  // program on it. The wait ends at a line break or when the console can't
  // be read (its window closed).
  void hold_console() override {
    (void)flush_out();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool input_is_console = input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode);
    DWORD programs[2];
    const unsigned sharing = GetConsoleProcessList(programs, 2);  // the count, even where it exceeds the room
    if (!console_closes_with_run(sharing + (has_parent() ? 0 : 1), console_ != nullptr, input_is_console)) return;
    if (!write_console(console_, kHoldPrompt, std::strlen(kHoldPrompt), code_page_, wide_)) return;
    wchar_t typed[64];
    for (;;) {
      DWORD got = 0;
      if (!ReadConsoleW(input, typed, 64, &got, nullptr) || got == 0) return;
      for (DWORD i = 0; i < got; ++i) {
        if (typed[i] == L'\r' || typed[i] == L'\n') return;
      }
    }
  }

 protected:
  int64_t raw_read_at(RawHandle handle, uint8_t* into, size_t n, uint64_t pos) override {
    show_lines();
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD got = 0;
    if (ReadFile(handle_of(handle), into, static_cast<DWORD>(n), &got, &at)) return got;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }

  // A synchronous handle writes at the offset it is given.
  size_t raw_write_at(RawHandle handle, const uint8_t* from, size_t n, uint64_t pos) override {
    show_lines();
    size_t done = 0;
    while (done < n) {
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(pos + done);
      at.OffsetHigh = static_cast<DWORD>((pos + done) >> 32);
      const size_t left = n - done;
      const DWORD ask = left < MAXDWORD ? static_cast<DWORD>(left) : MAXDWORD;
      DWORD put = 0;
      if (!WriteFile(handle_of(handle), from + done, ask, &put, &at) || put == 0) break;
      done += put;
    }
    return done;
  }

  bool raw_sync(RawHandle handle) override {
    show_lines();
    return FlushFileBuffers(handle_of(handle)) != 0;
  }

  bool raw_close(RawHandle handle) override { return CloseHandle(handle_of(handle)) != 0; }

 private:
  // The one platform of the run has the one table.
  static Table& storage() {
    // cppcheck-suppress unassignedVariable ; the buffered layer sets what it reads
    static Table table;
    return table;
  }

  static constexpr int kMaxLists = 2;
  static constexpr int kMaxMarks = 2;

  // Writes the first `n` held bytes to the console and lets them go; after a
  // failed write, text is let go unwritten.
  void write_held(size_t n) {
    if (n == 0) return;
    if (!console_failed_ && !write_console(console_, held_.data(), n, code_page_, wide_)) console_failed_ = true;
    held_.erase(0, n);
  }

  // The held bytes up to the last line break.
  size_t held_lines() const {
    const size_t last = held_.rfind('\n');
    return last == std::string::npos ? 0 : last + 1;
  }

  // Writes the whole lines held before the run waits on the system for a
  // file or a directory, which may take long: a line is never held while
  // the run waits. The line being printed stays held until it is whole.
  void show_lines() {
    if (!held_.empty()) write_held(held_lines());
  }

  List* list_at(int list) {
    if (list < 0 || list >= kMaxLists || lists_[list].directory == INVALID_HANDLE_VALUE) return nullptr;
    return &lists_[list];
  }

  // A listing's record and name buffers are filled before they are read.
  // cppcheck-suppress uninitMemberVarPrivate
  List lists_[kMaxLists];
  Mark marks_[kMaxMarks];

  // The new archive of this run.
  struct NewArchive {
    int file = -1;
    std::wstring name;    // its full path while it is not in the archive's place
    bool doomed = false;  // the system deletes it when its handle closes
    bool placed = false;
  };
  NewArchive new_;

  static constexpr const char* kHoldPrompt = "\nPress Enter to close this window.\n";

  // Whether a Windows program started this one: its parent's id is never 0
  // on Windows. Where that can't be asked, the answer is yes.
  static bool has_parent() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");  // asked by name: the library is not linked
    const auto query = ntdll == nullptr
                           ? nullptr
                           : reinterpret_cast<decltype(&NtQueryInformationProcess)>(
                                 reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic = {};
    ULONG length = 0;
    if (query == nullptr ||
        !NT_SUCCESS(query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, &length))) {
      return true;
    }
    return basic.InheritedFromUniqueProcessId != 0;
  }

  // Console text not yet written, and the room its conversion reuses.
  std::string held_;
  std::wstring wide_;
  bool console_failed_ = false;
  // The narrow code page in which text comes to the console.
  UINT code_page_ = GetACP();
  // Standard output when it is a console, else none. The console's own
  // settings are left as they are.
  HANDLE console_ = [] {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0 ? h : nullptr;
  }();
  // Conversions into a code page other than UTF-8 take no best-fit look-alikes.
  DWORD name_flags_ = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
};

}  // namespace

Platform& native_platform() {
  static WindowsPlatform platform;
  return platform;
}

}  // namespace dat

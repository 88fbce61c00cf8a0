// The platform layer on Windows. Paths arrive as UTF-8 and are opened by
// their full wide-character name with the \\?\ prefix, so that any script
// and any length works; handles are opened for synchronous I/O and shared
// for reading, writing and deletion, as POSIX files are.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <random>
#include <vector>

#include "qev/io.h"

namespace qev::io {
namespace {

// ReadFile and WriteFile take a DWORD count: larger transfers go in pieces.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string Narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                    nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(),
                      n, nullptr, nullptr);
  return narrow;
}

// A file time (100 ns since 1601) as nanoseconds since 1970, as POSIX
// counts them: from 1601 they would not fit.
std::int64_t Nanoseconds(std::int64_t file_time) {
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  return (file_time - kFrom1601To1970) * 100;
}

}  // namespace

// `path` as the system's full name for it, in the form that is not held to
// 260 characters. Device names (NUL, \\.\...) stay as they are.
std::wstring SystemPath(const std::string& path) {
  const std::wstring wide = Widen(path);
  if (wide.empty()) return wide;
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return wide;
  full.resize(got);
  if (full.compare(0, 4, L"\\\\?\\") == 0 ||
      full.compare(0, 4, L"\\\\.\\") == 0)
    return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC" + full.substr(1);
  return L"\\\\?\\" + full;
}

namespace {

Errc CodeOf(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS:
      return Errc::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return Errc::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_USER_MAPPED_FILE:
      return Errc::kAccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Errc::kExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Errc::kNoSpace;
    case ERROR_FILE_TOO_LARGE:
      return Errc::kFileTooLarge;
    case ERROR_SEEK_ON_DEVICE:
      return Errc::kNotSeekable;
    case ERROR_NOACCESS:
      return Errc::kBadAddress;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SAME_DEVICE:
      return Errc::kUnsupported;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return Errc::kInvalid;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NETNAME_DELETED:
      return Errc::kIo;
    default:
      return Errc::kOther;
  }
}

}  // namespace

Error FromWindows(DWORD e) {
  const Errc code = CodeOf(e);
  return {code == Errc::kNone ? Errc::kOther : code, static_cast<int>(e)};
}

namespace {

Error LastError() { return FromWindows(GetLastError()); }

// A write that wrote nothing made no progress: the device's error.
Error NoProgress() { return {Errc::kIo, 0}; }

template <typename T>
Result<T> Failed(Error error) {
  Result<T> r;
  r.error = error;
  return r;
}

Result<File> Open(const std::string& path, DWORD access, DWORD disposition,
                  DWORD flags) {
  const std::wstring name = SystemPath(path);
  const HANDLE h =
      CreateFileW(name.c_str(), access,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Windows refuses to open a directory as a file with "access denied".
    if (e == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(name.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Failed<File>({Errc::kIsDirectory, static_cast<int>(e)});
      }
    }
    return Failed<File>(FromWindows(e));
  }
  return {File::Adopt(h), {}};
}

bool IsPipe(HANDLE h) { return GetFileType(h) == FILE_TYPE_PIPE; }

Result<std::int64_t> PositionOf(HANDLE h) {
  LARGE_INTEGER zero = {};
  LARGE_INTEGER at;
  if (IsPipe(h)) return Failed<std::int64_t>({Errc::kNotSeekable, 0});
  if (!SetFilePointerEx(h, zero, &at, FILE_CURRENT)) {
    return Failed<std::int64_t>(LastError());
  }
  return {at.QuadPart, {}};
}

bool SetPosition(HANDLE h, std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// A positioned transfer on a synchronous handle moves its position as a
// side effect; the layer promises to leave it, so it is put back after.
class PositionKept {
 public:
  explicit PositionKept(HANDLE h) : h_(h), saved_(PositionOf(h)) {}
  ~PositionKept() {
    if (saved_.ok()) SetPosition(h_, saved_.value);
  }
  PositionKept(const PositionKept&) = delete;
  PositionKept& operator=(const PositionKept&) = delete;
  const Error& error() const { return saved_.error; }

 private:
  HANDLE h_;
  Result<std::int64_t> saved_;
};

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

DWORD Piece(std::size_t count) {
  return static_cast<DWORD>(std::min(count, kMaxTransfer));
}

// A read that ends the stream rather than failing: the other end of a pipe
// closed, or the end of a file read by position.
bool IsEnd(DWORD e) { return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF; }

std::int64_t SizeOf(HANDLE h) {
  LARGE_INTEGER size;
  return GetFileSizeEx(h, &size) ? size.QuadPart : -1;
}

Error SetEnd(HANDLE h, std::int64_t size) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    return LastError();
  }
  return {};
}

// The allocated (non-hole) ranges of a file from `at` on, as far as one
// query tells; empty when the file system cannot say (not NTFS-like).
bool AllocatedRanges(HANDLE h, std::int64_t at, std::int64_t size,
                     std::vector<FILE_ALLOCATED_RANGE_BUFFER>* out) {
  FILE_ALLOCATED_RANGE_BUFFER query;
  query.FileOffset.QuadPart = at;
  query.Length.QuadPart = size - at;
  out->resize(64);
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(
      h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, out->data(),
      static_cast<DWORD>(out->size() * sizeof(FILE_ALLOCATED_RANGE_BUFFER)),
      &bytes, nullptr);
  if (!ok && GetLastError() != ERROR_MORE_DATA) return false;
  out->resize(bytes / sizeof(FILE_ALLOCATED_RANGE_BUFFER));
  return true;
}

}  // namespace

// The causes callers tell apart are worded as on POSIX systems, so that
// qevtool says the same on both; others take the system's own words.
std::string Describe(const Error& error) {
  switch (error.code) {
    case Errc::kNone:
      return "no error";
    case Errc::kNotFound:
      return "No such file or directory";
    case Errc::kAccessDenied:
      return "Permission denied";
    case Errc::kExists:
      return "File exists";
    case Errc::kIsDirectory:
      return "Is a directory";
    case Errc::kNoSpace:
      return "No space left on device";
    case Errc::kFileTooLarge:
      return "File too large";
    case Errc::kNotSeekable:
      return "Illegal seek";
    case Errc::kBadAddress:
      return "Bad address";
    case Errc::kUnsupported:
    case Errc::kInvalid:
    case Errc::kIo:
    case Errc::kOther:
      break;
  }
  if (error.native != 0) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error.native), 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n > 0 && text != nullptr) {
      std::string said = Narrow(text, n);
      LocalFree(text);
      // The system's texts end in a full stop and a line break.
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r' ||
                               said.back() == '.' || said.back() == ' '))
        said.pop_back();
      if (!said.empty()) return said;
    }
  }
  switch (error.code) {
    case Errc::kUnsupported:
      return "Operation not supported";
    case Errc::kInvalid:
      return "Invalid argument";
    case Errc::kIo:
      return "Input/output error";
    default:
      break;
  }
  return error.native != 0 ? "system error " + std::to_string(error.native)
                           : "unknown error";
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Error File::Close() {
  const HANDLE h = std::exchange(handle_, kInvalid);
  const bool owned = std::exchange(owned_, false);
  if (h == kInvalid || !owned || CloseHandle(h)) return {};
  return LastError();
}

Result<File> File::OpenRead(const std::string& path) {
  // A directory opens for reading too, as on POSIX systems; its reads fail.
  return Open(path, GENERIC_READ, OPEN_EXISTING,
              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
}

Result<File> File::OpenReadWrite(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
              FILE_ATTRIBUTE_NORMAL);
}

Result<File> File::Create(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
              FILE_ATTRIBUTE_NORMAL);
}

Result<File> File::CreateNew(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
              FILE_ATTRIBUTE_NORMAL);
}

Result<File> File::CreateScratch(const std::string& dir) {
  // Windows has no unnamed files: a fresh name, deleted by the system when
  // the last handle closes, however the process ends.
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "\\qev-%08x.tmp", random());
    Result<File> made =
        Open(dir + name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    if (made.ok() || made.error.code != Errc::kExists || attempt == 100) {
      return made;
    }
  }
}

File File::StandardInput() {
  return File(GetStdHandle(STD_INPUT_HANDLE), false);
}

File File::StandardOutput() {
  return File(GetStdHandle(STD_OUTPUT_HANDLE), false);
}

Result<FileInfo> File::Info() const {
  FileInfo info;
  switch (GetFileType(handle_)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      info.kind = FileKind::kCharDevice;
      info.permissions = 0666;
      return {info, {}};
    case FILE_TYPE_PIPE:
      info.kind = FileKind::kPipe;
      info.permissions = 0666;
      return {info, {}};
    default:
      if (GetLastError() != NO_ERROR) return Failed<FileInfo>(LastError());
      return {info, {}};
  }
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!GetFileInformationByHandle(handle_, &by_handle)) {
    // A disk or volume opened as a device has no file information.
    GET_LENGTH_INFORMATION length;
    DWORD bytes = 0;
    if (DeviceIoControl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                        &length, sizeof length, &bytes, nullptr)) {
      info.kind = FileKind::kBlockDevice;
      info.size = length.Length.QuadPart;
      info.permissions = 0666;
      return {info, {}};
    }
    return Failed<FileInfo>(LastError());
  }
  info.kind = (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                  ? FileKind::kDirectory
                  : FileKind::kRegular;
  if (info.kind == FileKind::kRegular) {
    info.size = static_cast<std::int64_t>(
        (std::uint64_t{by_handle.nFileSizeHigh} << 32) |
        by_handle.nFileSizeLow);
  }
  info.permissions =
      (by_handle.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  info.stamps.modified = Nanoseconds(static_cast<std::int64_t>(
      (std::uint64_t{by_handle.ftLastWriteTime.dwHighDateTime} << 32) |
      by_handle.ftLastWriteTime.dwLowDateTime));
  // ChangeTime, which a write moves as well as an attribute change, is only
  // in the basic information.
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic,
                                   sizeof basic)) {
    info.stamps.changed = Nanoseconds(basic.ChangeTime.QuadPart);
  }
  // The 128-bit ID where the file system has one (ReFS needs it), else the
  // 64-bit index; either with the volume's serial number.
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle_, FileIdInfo, &id, sizeof id)) {
    info.id.volume = id.VolumeSerialNumber;
    std::memcpy(info.id.file, id.FileId.Identifier, sizeof info.id.file);
  } else {
    info.id.volume = by_handle.dwVolumeSerialNumber;
    info.id.file[0] = (std::uint64_t{by_handle.nFileIndexHigh} << 32) |
                      by_handle.nFileIndexLow;
  }
  return {info, {}};
}

Result<FileInfo> InfoOf(const std::string& path) {
  // Opening for no access at all reads attributes without disturbing a
  // file that others hold open; the flag lets directories open too.
  Result<File> opened = Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS);
  if (!opened.ok()) return Failed<FileInfo>(opened.error);
  return opened.value.Info();
}

Result<std::size_t> File::ReadAt(void* buf, std::size_t count,
                                 std::int64_t offset) const {
  const PositionKept kept(handle_);
  if (kept.error()) return Failed<std::size_t>(kept.error());
  auto* bytes = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < count) {
    OVERLAPPED at = At(offset + static_cast<std::int64_t>(got));
    DWORD n = 0;
    if (!ReadFile(handle_, bytes + got, Piece(count - got), &n, &at)) {
      const DWORD e = GetLastError();
      if (IsEnd(e)) break;
      Result<std::size_t> r = Failed<std::size_t>(FromWindows(e));
      r.value = got;
      return r;
    }
    if (n == 0) break;
    got += n;
  }
  return {got, {}};
}

Result<std::size_t> File::Read(void* buf, std::size_t count) const {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < count) {
    const Result<std::size_t> some = ReadSome(bytes + got, count - got);
    if (!some.ok()) {
      Result<std::size_t> r = Failed<std::size_t>(some.error);
      r.value = got;
      return r;
    }
    if (some.value == 0) break;
    got += some.value;
  }
  return {got, {}};
}

Result<std::size_t> File::ReadSome(void* buf, std::size_t count) const {
  DWORD n = 0;
  if (!ReadFile(handle_, buf, Piece(count), &n, nullptr)) {
    const DWORD e = GetLastError();
    if (IsEnd(e)) return {0, {}};
    return Failed<std::size_t>(FromWindows(e));
  }
  return {n, {}};
}

Error File::WriteAt(const void* bytes, std::size_t count,
                    std::int64_t offset) const {
  const PositionKept kept(handle_);
  if (kept.error()) return kept.error();
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!WriteFile(handle_, p, Piece(count), &n, &at)) return LastError();
    if (n == 0) return NoProgress();
    p += n;
    count -= n;
    offset += n;
  }
  return {};
}

Error File::Write(const void* bytes, std::size_t count) const {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    DWORD n = 0;
    if (!WriteFile(handle_, p, Piece(count), &n, nullptr)) return LastError();
    if (n == 0) return NoProgress();
    p += n;
    count -= n;
  }
  return {};
}

Result<std::int64_t> File::Position() const { return PositionOf(handle_); }

Error File::Seek(std::int64_t offset) const {
  if (IsPipe(handle_)) return {Errc::kNotSeekable, 0};
  if (!SetPosition(handle_, offset)) return LastError();
  return {};
}

std::int64_t File::NextData(std::int64_t at) const {
  const std::int64_t size = SizeOf(handle_);
  if (size < 0) return at;
  if (at >= size) return at;
  std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges;
  if (!AllocatedRanges(handle_, at, size, &ranges)) return at;
  if (ranges.empty()) return size;
  return std::max(at, ranges.front().FileOffset.QuadPart);
}

std::int64_t File::NextHole(std::int64_t at) const {
  const std::int64_t size = SizeOf(handle_);
  if (size < 0) return at;
  std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges;
  while (at < size) {
    if (!AllocatedRanges(handle_, at, size, &ranges)) return size;
    if (ranges.empty() || ranges.front().FileOffset.QuadPart > at) return at;
    // Ranges one after another, from `at` on: the hole starts where they
    // stop touching. A full answer may go on in a next query.
    for (const FILE_ALLOCATED_RANGE_BUFFER& r : ranges) {
      if (r.FileOffset.QuadPart > at) return at;
      at = std::max(at, r.FileOffset.QuadPart + r.Length.QuadPart);
    }
    if (ranges.size() < 64) break;
  }
  return std::min(std::max<std::int64_t>(at, 0),
                  std::max<std::int64_t>(size, 0));
}

Error File::Reserve(std::int64_t /*offset*/, std::int64_t /*length*/) const {
  // Windows reserves only from the start of a file (its allocation size),
  // never a range; lengthening a file that is not sparse allocates the
  // whole new part anyway, so a full disk shows there.
  return {Errc::kUnsupported, 0};
}

Error File::Lengthen(std::int64_t size) const {
  const std::int64_t now = SizeOf(handle_);
  if (now < 0) return LastError();
  if (now >= size) return {};
  return SetEnd(handle_, size);
}

Error File::Truncate(std::int64_t size) const { return SetEnd(handle_, size); }

void File::ReleaseReserved() const {}

Error File::SetPermissions(std::uint32_t permissions) const {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic,
                                    sizeof basic)) {
    return LastError();
  }
  if ((permissions & 0222) == 0) {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle_, FileBasicInfo, &basic,
                                  sizeof basic)) {
    return LastError();
  }
  return {};
}

void File::AdviseSequential() const {}

Result<std::size_t> File::CopyRange(const File& /*in*/,
                                    std::int64_t* /*in_offset*/,
                                    const File& /*out*/,
                                    std::int64_t* /*out_offset*/,
                                    std::size_t /*count*/) {
  return Failed<std::size_t>({Errc::kUnsupported, 0});
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

namespace {

// Maps a view of `section` (a file's, or the paging file's for fresh
// memory) and closes the section: the view keeps it alive.
Error View(HANDLE section, DWORD access, std::int64_t offset, std::size_t size,
           void** data) {
  if (section == nullptr) return LastError();
  const auto at = static_cast<std::uint64_t>(offset);
  *data = MapViewOfFile(section, access, static_cast<DWORD>(at >> 32),
                        static_cast<DWORD>(at), size);
  const Error error = *data == nullptr ? LastError() : Error{};
  CloseHandle(section);
  return error;
}

}  // namespace

Result<Mapping> Mapping::Map(const File& file, std::int64_t offset,
                             std::size_t size, bool writable, MapUse /*use*/) {
  const HANDLE section = CreateFileMappingW(
      file.native(), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0,
      nullptr);
  void* p = nullptr;
  const Error error = View(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                           offset, size, &p);
  if (error) return Failed<Mapping>(error);
  Result<Mapping> r;
  r.value.data_ = static_cast<std::uint8_t*>(p);
  r.value.size_ = size;
  return r;
}

Result<Mapping> Mapping::Anonymous(std::size_t size) {
  // Backed by the paging file: pages read as zeros and take memory only
  // once written.
  const auto bytes = static_cast<std::uint64_t>(size);
  const HANDLE section = CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
      static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), nullptr);
  void* p = nullptr;
  const Error error = View(section, FILE_MAP_WRITE, 0, size, &p);
  if (error) return Failed<Mapping>(error);
  Result<Mapping> r;
  r.value.data_ = static_cast<std::uint8_t*>(p);
  r.value.size_ = size;
  return r;
}

std::int64_t PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

std::int64_t AllocationGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity > 0 ? info.dwAllocationGranularity
                                          : 65536;
}

unsigned ProcessorCount() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 1 ? static_cast<unsigned>(n) : 1;
}

namespace {

struct ThreadStart {
  void (*work)(void*);
  void* context;
};

DWORD WINAPI RunThread(void* start) {
  auto* s = static_cast<ThreadStart*>(start);
  s->work(s->context);
  return 0;
}

}  // namespace

void RunParallel(void (*work)(void* context), void* const* contexts,
                 std::size_t count, std::size_t stack_size,
                 std::size_t* on_threads) {
  constexpr std::size_t kBatch = 16;
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t n = std::min(kBatch, count - first);
    ThreadStart start[kBatch];
    HANDLE thread[kBatch] = {};
    for (std::size_t i = 1; i < n; ++i) {
      start[i] = {work, contexts[first + i]};
      thread[i] = CreateThread(nullptr, stack_size, RunThread, &start[i],
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    if (first == 0 && on_threads != nullptr) {
      *on_threads = static_cast<std::size_t>(std::count_if(
          thread + 1, thread + n, [](HANDLE h) { return h != nullptr; }));
    }
    work(contexts[first]);
    for (std::size_t i = 1; i < n; ++i) {
      if (thread[i] != nullptr) {
        WaitForSingleObject(thread[i], INFINITE);
        CloseHandle(thread[i]);
      } else {
        work(contexts[first + i]);
      }
    }
  }
}

struct ThreadEntry {
  static DWORD WINAPI Run(void* thread) {
    Thread::Enter(static_cast<Thread*>(thread));
    return 0;
  }
};

bool Thread::Start(void (*work)(void*), void* context, std::size_t stack_size) {
  if (running_) return false;
  work_ = work;
  context_ = context;
  HANDLE thread = CreateThread(nullptr, stack_size, ThreadEntry::Run, this,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  running_ = thread != nullptr;
  handle_ = reinterpret_cast<std::uintptr_t>(thread);
  return running_;
}

void Thread::Join() {
  if (!running_) return;
  HANDLE thread = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  running_ = false;
}

namespace {

// The fault guard. Windows reports a page its file cannot back as an
// in-page error, an exception on the faulting thread. A vectored handler
// sees it first; when it lies in the guarded ranges, the handler resumes
// the thread in Escape, which jumps back into RunGuarded. The jump restores
// only the stack and frame pointers (GCC's __builtin_setjmp), skipping the
// abandoned frames without unwinding them: guarded work holds no resources.
struct GuardState {
  void* jump[5];
  std::uintptr_t source_begin;
  std::uintptr_t source_end;
  std::uintptr_t destination_begin;
  std::uintptr_t destination_end;
  Fault fault;
};

void* g_handler = nullptr;
thread_local GuardState* t_active = nullptr;

bool Inside(std::uintptr_t address, std::uintptr_t begin, std::uintptr_t end) {
  return address >= begin && address < end;
}

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

[[noreturn]] __attribute__((noinline)) void Escape() {
  __builtin_longjmp(t_active->jump, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  GuardState* state = t_active;
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  // An in-page error is how Windows reports a page that cannot be read or
  // written. wine reports one that its file no longer backs (cut short by a
  // Unix program: Windows itself never lets a mapped file shrink) as an
  // access violation; inside the guarded ranges that is the same fault.
  const DWORD code = record->ExceptionCode;
  if (state == nullptr ||
      (code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) ||
      record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto address =
      static_cast<std::uintptr_t>(record->ExceptionInformation[1]);
  if (Inside(address, state->destination_begin, state->destination_end)) {
    state->fault = Fault::kDestination;
  } else if (Inside(address, state->source_begin, state->source_end)) {
    state->fault = Fault::kSource;
  } else {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // Resume in Escape as if it had been called: on the faulting thread's
  // stack, below the fault, aligned as a function expects at its entry.
  CONTEXT* context = info->ContextRecord;
#if defined(__x86_64__)
  context->Rsp = ((context->Rsp - 256) & ~DWORD64{15}) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&Escape);
#elif defined(__aarch64__)
  context->Sp = (context->Sp - 256) & ~DWORD64{15};
  context->Pc = reinterpret_cast<DWORD64>(&Escape);
#else
#error "the fault guard knows x86_64 and aarch64 only"
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

FaultScope::FaultScope() {
  g_handler = AddVectoredExceptionHandler(1, OnException);
  active_ = g_handler != nullptr;
}

FaultScope::~FaultScope() {
  if (active_) RemoveVectoredExceptionHandler(g_handler);
  g_handler = nullptr;
}

Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context) {
  GuardState state;
  state.source_begin = Address(source.begin);
  state.source_end = state.source_begin + source.size;
  state.destination_begin = Address(destination.begin);
  state.destination_end = state.destination_begin + destination.size;
  state.fault = Fault::kNone;
  t_active = &state;
  if (__builtin_setjmp(state.jump) == 0) work(context);
  t_active = nullptr;
  return state.fault;
}

void SetUpProcess() {
  // Bytes as they are on the standard streams: "\n" stays one byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A missing disk or a failing device is an error to report, not a dialog
  // box to wait on.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // The C runtime's argv holds the arguments in the ANSI code page, which
  // cannot spell most names: take the wide command line instead.
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int k = 0; k < n; ++k)
    args.push_back(Narrow(wide[k], std::wcslen(wide[k])));
  LocalFree(wide);
  return args;
}

std::string TemporaryDirectory() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return ".";
  std::string dir = Narrow(path, n);
  if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/'))
    dir.pop_back();
  return dir;
}

}  // namespace qev::io

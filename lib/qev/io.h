#ifndef QEV_LIB_QEV_IO_H_
#define QEV_LIB_QEV_IO_H_

// The platform layer: every call the library and both programs make to the
// operating system for files, mappings, memory and threads goes through
// here, so that nothing else includes a system header for that work. One
// implementation per system (io_posix.cpp, io_windows.cpp).
//
// Conventions:
// - Paths are UTF-8 byte strings; Windows converts them to UTF-16 (with the
//   long-path prefix where needed), POSIX passes them through unchanged.
// - Offsets and sizes in files are std::int64_t, never negative.
// - A call that can fail returns an Error (or a Result<T> carrying one); an
//   interrupted system call (EINTR) is retried inside the layer and never
//   seen by a caller. Nothing here prints, exits or throws.
// - Handles are not inherited by child processes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qev::io {

// What went wrong, as far as callers need to tell causes apart. Everything
// else is kOther; the system's own code is kept beside it for messages.
enum class Errc {
  kNone,
  kNotFound,      // no such file or directory
  kAccessDenied,  // permissions, a read-only file system, a locked file
  kExists,        // CreateNew on a name that is taken
  kIsDirectory,
  kNoSpace,       // the disk or a quota is full
  kFileTooLarge,  // past the file system's or the process's size limit
  kNotSeekable,   // a pipe, a socket, a terminal: no positions
  kBadAddress,    // a buffer given to a read or write faulted (a mapping whose
                  // file went away underneath it)
  kUnsupported,   // this file, file system or system cannot do it
  kInvalid,       // an argument the system refused (an offset, a size)
  kIo,            // the device reported an error, or a write made no
                  // progress
  kOther,
};

// A failure's cause: the portable code and the system's own number (errno on
// POSIX, GetLastError() on Windows; 0 when the layer found the fault itself).
struct Error {
  Errc code = Errc::kNone;
  int native = 0;

  bool ok() const { return code == Errc::kNone; }
  explicit operator bool() const { return !ok(); }  // true on failure
};

// The system's wording for `error`, e.g. "No space left on device"; for a
// fault the layer found itself, a wording of its code.
std::string Describe(const Error& error);

// A value, or why there is none (`value` is then value-initialised, unless
// the call says otherwise).
template <typename T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

#if defined(_WIN32)
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

enum class FileKind {
  kRegular,
  kDirectory,
  kBlockDevice,  // a disk: positioned, fixed size, cannot grow
  kCharDevice,   // /dev/zero, a terminal, NUL
  kPipe,         // a pipe, FIFO or socket
  kOther,
};

// Which file a handle or path leads to, whatever the names: equal ids are the
// same file. POSIX: st_dev, st_ino. Windows: volume serial number, 128-bit
// file ID.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t file[2] = {0, 0};

  bool operator==(const FileId& o) const {
    return volume == o.volume && file[0] == o.file[0] && file[1] == o.file[1];
  }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

// When a file last changed, for telling whether it changed between two
// looks at it: its bytes (POSIX st_mtim, Windows LastWriteTime) and its bytes
// or attributes (POSIX st_ctim, Windows ChangeTime), in nanoseconds since
// 1970. 0 where the system keeps none (pipes and devices on Windows). Two
// changes within one tick of the file system's clock can leave the same
// stamps.
struct FileStamps {
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  bool operator==(const FileStamps& o) const {
    return modified == o.modified && changed == o.changed;
  }
  bool operator!=(const FileStamps& o) const { return !(*this == o); }
};

struct FileInfo {
  FileKind kind = FileKind::kOther;
  // A regular file's length, a block device's capacity (-1 when it cannot
  // be had), else 0.
  std::int64_t size = 0;
  FileId id;
  FileStamps stamps;
  // Who may do what: POSIX mode bits (07777); on Windows 0444 for a
  // read-only file, else 0666.
  std::uint32_t permissions = 0;
};

// An open file. Owns its system handle and closes it when dropped, except
// for the standard streams, which it only borrows. Move-only.
class File {
 public:
  File() = default;
  File(File&& other) noexcept
      : handle_(std::exchange(other.handle_, kInvalid)),
        owned_(std::exchange(other.owned_, false)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  // An existing file, for reading only.
  static Result<File> OpenRead(const std::string& path);
  // An existing file, for reading and writing; never created or truncated.
  static Result<File> OpenReadWrite(const std::string& path);
  // For reading and writing: created if missing (permissions 0666 less the
  // umask on POSIX), emptied if it exists.
  static Result<File> Create(const std::string& path);
  // The same, but fails with kExists when the name is already taken.
  static Result<File> CreateNew(const std::string& path);
  // An unnamed read-write file in directory `dir` that disappears once
  // closed, even when the process is killed (on POSIX, a named one is
  // unlinked at once where the file system has no unnamed files).
  static Result<File> CreateScratch(const std::string& dir);

  // The process's standard input and output, borrowed: dropping the File
  // leaves them open. Standard output is in binary mode ("\n" stays one
  // byte).
  static File StandardInput();
  static File StandardOutput();

  // Takes ownership of a system handle (closed when dropped).
  static File Adopt(NativeHandle handle) { return File(handle, true); }
  // Uses a system handle that stays someone else's (left open when dropped).
  static File Borrow(NativeHandle handle) { return File(handle, false); }

  bool valid() const { return handle_ != kInvalid; }
  NativeHandle native() const { return handle_; }
  // Gives the handle up to the caller, who then closes it (if it was owned).
  NativeHandle release() {
    owned_ = false;
    return std::exchange(handle_, kInvalid);
  }
  // Closes now; reports what the close itself says (a deferred write error
  // on some file systems). Does nothing on an invalid or borrowed handle.
  Error Close();

  // Kind, size and identity.
  Result<FileInfo> Info() const;

  // Reads `count` bytes at `offset` into `buf`, retrying short reads;
  // `value` is the number read, fewer only at the end of the file (or, on
  // failure, the number read before it). The handle's position stays.
  Result<std::size_t> ReadAt(void* buf, std::size_t count,
                             std::int64_t offset) const;
  // The same from the handle's position, advancing it: stops early only at
  // the end of the stream (for a pipe, once its writer has closed it) or on
  // failure.
  Result<std::size_t> Read(void* buf, std::size_t count) const;
  // One read from the handle's position: whatever is there now, at least one
  // byte, or 0 at the end of the stream.
  Result<std::size_t> ReadSome(void* buf, std::size_t count) const;

  // Writes all `count` bytes at `offset`, retrying short writes; the
  // handle's position stays. A write that makes no progress is kIo.
  Error WriteAt(const void* bytes, std::size_t count,
                std::int64_t offset) const;
  // Writes all `count` bytes at the handle's position, advancing it.
  Error Write(const void* bytes, std::size_t count) const;

  // The handle's position; kNotSeekable for a pipe.
  Result<std::int64_t> Position() const;
  // Moves the position to `offset` from the start; kNotSeekable for a pipe.
  Error Seek(std::int64_t offset) const;

  // Where the file's next data begins at or after `at`: `at` itself when it
  // is in data or the file system cannot tell, the file's size when only a
  // hole follows (`at` when that is past the end). Leaves the handle's position
  // alone, so it must not race a Read or Seek on the same handle from another
  // thread.
  std::int64_t NextData(std::int64_t at) const;
  // Where the next hole begins at or after `at` (the end of the file counts
  // as one): the file's size when the file system cannot tell. Same rules.
  std::int64_t NextHole(std::int64_t at) const;

  // Reserves disk space for [offset, offset + length) without changing the
  // size, so that later writes there cannot meet a full disk; a hole stays a
  // hole elsewhere. kUnsupported where the file system cannot reserve.
  Error Reserve(std::int64_t offset, std::int64_t length) const;
  // Makes the file at least `size` long, the new part reading as zeros and
  // taking no space; never shortens it, even when another writer lengthened
  // it meanwhile.
  Error Lengthen(std::int64_t size) const;
  // Sets the size to exactly `size`, shortening or lengthening.
  Error Truncate(std::int64_t size) const;
  // Gives back space reserved past the end of the file. Best effort.
  void ReleaseReserved() const;

  // Sets who may do what, as FileInfo::permissions says it (Windows keeps
  // only whether the owner may write).
  Error SetPermissions(std::uint32_t permissions) const;

  // Tells the system the file will be read once from start to end.
  void AdviseSequential() const;

  // Copies up to `count` bytes from `*in_offset` of `in` to `*out_offset` of
  // `out` inside the system (no user-space buffer), advancing both offsets;
  // a null offset means the handle's own position, which then advances.
  // `value` is the number copied, 0 at the end of `in`. kUnsupported when
  // the two files, file systems or the system cannot do it: copy through a
  // buffer then.
  static Result<std::size_t> CopyRange(const File& in, std::int64_t* in_offset,
                                       const File& out,
                                       std::int64_t* out_offset,
                                       std::size_t count);

 private:
#if defined(_WIN32)
  static constexpr NativeHandle kInvalid = nullptr;
#else
  static constexpr NativeHandle kInvalid = -1;
#endif
  File(NativeHandle handle, bool owned) : handle_(handle), owned_(owned) {}

  NativeHandle handle_ = kInvalid;
  bool owned_ = false;
};

// Kind, size and identity of the file at `path`, following links.
Result<FileInfo> InfoOf(const std::string& path);

// How a mapping is going to be used, for the system's read-ahead and page
// sizes.
enum class MapUse {
  kSequential,  // read once in order (a patch)
  kDense,       // most pages written: aligned for huge pages where possible
  kRandom,      // scattered pages: no read-ahead around them
};

// A view of part of a file in memory (or of fresh zeroed memory), unmapped
// when dropped. Move-only.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // Maps [offset, offset + size) of `file`, shared with it: writes through a
  // writable mapping go to the file. `size` must be above 0 and `offset` a
  // multiple of AllocationGranularity(). A page that the file can no longer
  // back faults when touched: touch it only inside RunGuarded.
  static Result<Mapping> Map(const File& file, std::int64_t offset,
                             std::size_t size, bool writable, MapUse use);
  // `size` bytes of private memory reading as zeros, taking memory only
  // where written; nothing is reserved against the system's limits.
  static Result<Mapping> Anonymous(std::size_t size);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The system's memory page size.
std::int64_t PageSize();
// What a mapping's file offset must be a multiple of (the page size on
// POSIX, 64 KiB on Windows).
std::int64_t AllocationGranularity();
// How many processors the process can run on; at least 1.
unsigned ProcessorCount();

// Runs work(contexts[i]) for every i below `count` side by side, each on its
// own thread of `stack_size` bytes of stack (the calling thread takes the
// first), and returns once all are done. Work whose thread cannot be started
// runs on the calling thread, after the first. `*on_threads`, when given, is
// set before the first's work runs to how many of the next 15 (threads start
// 16 at a time) run on threads of their own beside it.
void RunParallel(void (*work)(void* context), void* const* contexts,
                 std::size_t count, std::size_t stack_size,
                 std::size_t* on_threads = nullptr);

// One thread of the process's own, for work that goes on beside the calling
// thread's. It is joined before it goes: by Join, or on destruction.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs work(context) on a new thread of `stack_size` bytes of stack.
  // False when the system starts none (then nothing runs); at most one
  // thread at a time.
  bool Start(void (*work)(void* context), void* context,
             std::size_t stack_size);
  // Waits for the thread to end; nothing when none runs.
  void Join();

 private:
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
  bool running_ = false;
  std::uintptr_t handle_ = 0;  // the system's handle
  static void Enter(Thread* thread) { thread->work_(thread->context_); }
  friend struct ThreadEntry;
};

// Fault guard for work over mappings. Touching a mapped page that its file
// can no longer back (it was truncated, the disk is full, a read or write
// failed) raises a fault (SIGBUS; on Windows an in-page error); inside a
// guard that becomes a return value naming which of two ranges faulted.

struct MappedRange {
  const void* begin = nullptr;
  std::size_t size = 0;
};

enum class Fault { kNone, kSource, kDestination };

// Installs the fault handler for its lifetime and puts the previous one back
// afterwards. One at a time per process, made and ended on one thread while
// no guarded work runs; guarded work may then run on any number of threads.
class FaultScope {
 public:
  FaultScope();
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

  // False when the handler could not be installed; guarded work must not run
  // over mappings then.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Calls work(context) on the calling thread, inside an active FaultScope. A
// fault on this thread at an address inside `source` or `destination`
// abandons `work` at once (no destructors run: work holds no resources); any
// other fault goes to the previous handler.
Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context);

// Process set-up both programs make first: a write past the file size limit
// fails like any other write instead of ending the process (POSIX: SIGXFSZ
// ignored); standard output writes bytes as they are (Windows: binary mode);
// a standard stream the process started without is opened on /dev/null
// (POSIX), so no file opened later takes its number.
void SetUpProcess();

// The command line's arguments as UTF-8, argv[0] first. Windows hands a
// program its command line in wide characters, converted here (argv there
// holds only what the ANSI code page can spell); elsewhere argv as given.
std::vector<std::string> Arguments(int argc, char** argv);

// Where temporary files go: $TMPDIR or /tmp on POSIX, GetTempPath on Windows.
std::string TemporaryDirectory();

#if defined(_WIN32)
// For the Windows code beside this layer (qevtool's outputs and console):
// `path` as the system's full wide name for it, in the form that is not held
// to 260 characters; and the Error for a GetLastError() code.
std::wstring SystemPath(const std::string& path);
Error FromWindows(unsigned long code);
#endif

}  // namespace qev::io

#endif  // QEV_LIB_QEV_IO_H_

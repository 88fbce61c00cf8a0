// The platform layer on POSIX systems (Linux first: holes, reservations and
// in-kernel copies use its calls and fall back where they are missing).

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "qev/io.h"

namespace qev::io {
namespace {

Errc CodeOf(int e) {
  switch (e) {
    case 0:
      return Errc::kNone;
    case ENOENT:
    case ENOTDIR:
      return Errc::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return Errc::kAccessDenied;
    case EEXIST:
      return Errc::kExists;
    case EISDIR:
      return Errc::kIsDirectory;
    case ENOSPC:
    case EDQUOT:
      return Errc::kNoSpace;
    case EFBIG:
      return Errc::kFileTooLarge;
    case ESPIPE:
      return Errc::kNotSeekable;
    case EFAULT:
      return Errc::kBadAddress;
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
    case EXDEV:
    case ENODEV:
      return Errc::kUnsupported;
    case EINVAL:
      return Errc::kInvalid;
    case EIO:
      return Errc::kIo;
    default:
      return Errc::kOther;
  }
}

Error FromErrno(int e) {
  const Errc code = CodeOf(e);
  return {code == Errc::kNone ? Errc::kOther : code, e};
}

Error LastError() { return FromErrno(errno); }

// A write that returned 0 made no progress: reported as the device's error,
// as write(2) callers have always taken it.
Error NoProgress() { return {Errc::kIo, EIO}; }

template <typename T>
Result<T> Failed(Error error) {
  Result<T> r;
  r.error = error;
  return r;
}

Result<File> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed<File>(LastError());
  return {File::Adopt(fd), {}};
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  if (S_ISCHR(mode)) return FileKind::kCharDevice;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return FileKind::kPipe;
  return FileKind::kOther;
}

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileInfo InfoFrom(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  info.size = info.kind == FileKind::kRegular ? st.st_size : 0;
  info.id.volume = static_cast<std::uint64_t>(st.st_dev);
  info.id.file[0] = static_cast<std::uint64_t>(st.st_ino);
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
#if defined(__APPLE__)
  info.stamps.modified = Nanoseconds(st.st_mtimespec);
  info.stamps.changed = Nanoseconds(st.st_ctimespec);
#else
  info.stamps.modified = Nanoseconds(st.st_mtim);
  info.stamps.changed = Nanoseconds(st.st_ctim);
#endif
  return info;
}

// Runs `query` (which may move the descriptor's position) and puts the
// position back. -1 from `query` leaves errno as it set it.
template <typename Query>
off_t KeepingPosition(int fd, Query query) {
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  const off_t result = query();
  const int saved = errno;
  lseek(fd, position, SEEK_SET);
  errno = saved;
  return result;
}

std::int64_t BlockDeviceSize(int fd) {
#ifdef BLKGETSIZE64
  std::uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) == 0) {
    return static_cast<std::int64_t>(size);
  }
#endif
  const off_t end =
      KeepingPosition(fd, [fd] { return lseek(fd, 0, SEEK_END); });
  return end < 0 ? -1 : end;
}

int Fallocate(int fd, int mode, off_t offset, off_t length) {
  int error;
  do {
    error = fallocate(fd, mode, offset, length) == 0 ? 0 : errno;
  } while (error == EINTR);
  return error;
}

// The file system or the kernel has no such reservation (ramfs, some FUSE
// and network file systems, ext4 files without extents).
bool CannotReserve(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ||
         error == ENODEV;
}

int Ftruncate(int fd, off_t size) {
  int result;
  while ((result = ftruncate(fd, size)) != 0 && errno == EINTR) {
  }
  return result;
}

// copy_file_range is refused between file systems on older kernels and
// between some kinds of file; those cases fall back to plain copying.
bool CopyRangeUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == EBADF || err == ETXTBSY || err == EPERM;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An address hint at which `offset` falls on a huge-page boundary, so that
// the kernel can map large page-cache folios with one TLB entry each: random
// records over a large target otherwise miss the TLB nearly every time.
void* HugeAligned(std::int64_t offset, std::size_t size) {
  if (size < kHugePage) return nullptr;
  void* p = mmap(nullptr, size + kHugePage, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  munmap(p, size + kHugePage);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto skew = static_cast<std::uintptr_t>(offset) % kHugePage;
  std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage + skew;
  if (aligned >= at + kHugePage) aligned -= kHugePage;
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

std::string Describe(const Error& error) {
  if (error.native != 0) return std::strerror(error.native);
  switch (error.code) {
    case Errc::kNone:
      return "no error";
    case Errc::kNotFound:
      return std::strerror(ENOENT);
    case Errc::kAccessDenied:
      return std::strerror(EACCES);
    case Errc::kExists:
      return std::strerror(EEXIST);
    case Errc::kIsDirectory:
      return std::strerror(EISDIR);
    case Errc::kNoSpace:
      return std::strerror(ENOSPC);
    case Errc::kFileTooLarge:
      return std::strerror(EFBIG);
    case Errc::kNotSeekable:
      return std::strerror(ESPIPE);
    case Errc::kBadAddress:
      return std::strerror(EFAULT);
    case Errc::kUnsupported:
      return std::strerror(EOPNOTSUPP);
    case Errc::kInvalid:
      return std::strerror(EINVAL);
    case Errc::kIo:
      return std::strerror(EIO);
    case Errc::kOther:
      break;
  }
  return "unknown error";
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
  const int fd = std::exchange(handle_, kInvalid);
  const bool owned = std::exchange(owned_, false);
  // Not retried on EINTR: the descriptor is gone either way on Linux, and a
  // second close could hit one another thread has just opened.
  if (fd < 0 || !owned || close(fd) == 0) return {};
  return errno == EINTR ? Error{} : LastError();
}

Result<File> File::OpenRead(const std::string& path) {
  return Open(path, O_RDONLY, 0);
}

Result<File> File::OpenReadWrite(const std::string& path) {
  return Open(path, O_RDWR, 0);
}

Result<File> File::Create(const std::string& path) {
  return Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<File> File::CreateNew(const std::string& path) {
  return Open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
}

Result<File> File::CreateScratch(const std::string& dir) {
#ifdef O_TMPFILE
  Result<File> unnamed = Open(dir, O_TMPFILE | O_RDWR, 0600);
  if (unnamed.ok()) return unnamed;
#endif
  // Not every file system knows O_TMPFILE: a named file, unlinked at once,
  // with every signal held in between so that no handler or default action
  // can leave the name behind.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  const bool held = pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
  std::string pattern = dir + "/qev-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) unlink(pattern.c_str());
  if (held) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) return Failed<File>(FromErrno(error));
  return {Adopt(fd), {}};
}

File File::StandardInput() { return File(STDIN_FILENO, false); }

File File::StandardOutput() { return File(STDOUT_FILENO, false); }

Result<FileInfo> File::Info() const {
  struct stat st;
  if (fstat(handle_, &st) != 0) return Failed<FileInfo>(LastError());
  FileInfo info = InfoFrom(st);
  if (info.kind == FileKind::kBlockDevice) info.size = BlockDeviceSize(handle_);
  return {info, {}};
}

Result<FileInfo> InfoOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Failed<FileInfo>(LastError());
  FileInfo info = InfoFrom(st);
  if (info.kind == FileKind::kBlockDevice) {
    Result<File> device = File::OpenRead(path);
    if (device.ok()) info.size = BlockDeviceSize(device.value.native());
  }
  return {info, {}};
}

Result<std::size_t> File::ReadAt(void* buf, std::size_t count,
                                 std::int64_t offset) const {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n =
        pread(handle_, bytes + got, count - got,
              static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {got, LastError()};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {got, {}};
}

Result<std::size_t> File::Read(void* buf, std::size_t count) const {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = read(handle_, bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {got, LastError()};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {got, {}};
}

Result<std::size_t> File::ReadSome(void* buf, std::size_t count) const {
  for (;;) {
    const ssize_t n = read(handle_, buf, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed<std::size_t>(LastError());
    return {static_cast<std::size_t>(n), {}};
  }
}

Error File::WriteAt(const void* bytes, std::size_t count,
                    std::int64_t offset) const {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  auto at = static_cast<off_t>(offset);
  while (count > 0) {
    const ssize_t n = pwrite(handle_, p, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) return NoProgress();
    p += n;
    count -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

Error File::Write(const void* bytes, std::size_t count) const {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = write(handle_, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) return NoProgress();
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::int64_t> File::Position() const {
  const off_t at = lseek(handle_, 0, SEEK_CUR);
  if (at < 0) return Failed<std::int64_t>(LastError());
  return {at, {}};
}

Error File::Seek(std::int64_t offset) const {
  if (lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return LastError();
  }
  return {};
}

std::int64_t File::NextData(std::int64_t at) const {
  const int fd = handle_;
  const off_t data = KeepingPosition(
      fd, [fd, at] { return lseek(fd, static_cast<off_t>(at), SEEK_DATA); });
  if (data >= 0) return data;
  // ENXIO: nothing but a hole from `at` to the end, or `at` past the end.
  if (errno != ENXIO) return at;
  struct stat st;
  if (fstat(fd, &st) != 0) return at;
  return std::max<std::int64_t>(at, st.st_size);
}

std::int64_t File::NextHole(std::int64_t at) const {
  const int fd = handle_;
  const off_t hole = KeepingPosition(
      fd, [fd, at] { return lseek(fd, static_cast<off_t>(at), SEEK_HOLE); });
  if (hole >= 0) return hole;
  struct stat st;
  if (fstat(fd, &st) != 0) return at;
  return std::max<std::int64_t>(at, st.st_size);
}

Error File::Reserve(std::int64_t offset, std::int64_t length) const {
  const int error =
      Fallocate(handle_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length));
  if (error == 0) return {};
  if (CannotReserve(error)) return {Errc::kUnsupported, error};
  return FromErrno(error);
}

Error File::Lengthen(std::int64_t size) const {
  if (size <= 0) return {};
  // A one-byte fallocate sets the size atomically unless the file is longer
  // already; ftruncate, where that is missing, would cut an append made
  // since the fstat, so it is only the fallback.
  const int error = Fallocate(handle_, 0, static_cast<off_t>(size - 1), 1);
  if (error == 0) return {};
  if (!CannotReserve(error)) return FromErrno(error);
  struct stat st;
  if (fstat(handle_, &st) != 0) return LastError();
  if (st.st_size >= size) return {};
  if (Ftruncate(handle_, static_cast<off_t>(size)) != 0) return LastError();
  return {};
}

Error File::Truncate(std::int64_t size) const {
  if (Ftruncate(handle_, static_cast<off_t>(size)) != 0) return LastError();
  return {};
}

void File::ReleaseReserved() const {
  // Truncating a file to its own size drops blocks reserved past the end
  // (ext4, xfs, btrfs, tmpfs) and never shortens it: the size is read right
  // before, so bytes another writer appended are kept, all but those of an
  // append landing between the two calls.
  struct stat st;
  if (fstat(handle_, &st) != 0) return;
  Ftruncate(handle_, st.st_size);
}

Error File::SetPermissions(std::uint32_t permissions) const {
  if (fchmod(handle_, static_cast<mode_t>(permissions & 07777)) != 0) {
    return LastError();
  }
  return {};
}

void File::AdviseSequential() const {
  posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Result<std::size_t> File::CopyRange(const File& in, std::int64_t* in_offset,
                                    const File& out, std::int64_t* out_offset,
                                    std::size_t count) {
  off_t in_at = in_offset != nullptr ? static_cast<off_t>(*in_offset) : 0;
  off_t out_at = out_offset != nullptr ? static_cast<off_t>(*out_offset) : 0;
  for (;;) {
    const ssize_t n = copy_file_range(
        in.handle_, in_offset != nullptr ? &in_at : nullptr, out.handle_,
        out_offset != nullptr ? &out_at : nullptr, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      if (CopyRangeUnsupported(error)) {
        return Failed<std::size_t>({Errc::kUnsupported, error});
      }
      return Failed<std::size_t>(FromErrno(error));
    }
    if (in_offset != nullptr) *in_offset = in_at;
    if (out_offset != nullptr) *out_offset = out_at;
    return {static_cast<std::size_t>(n), {}};
  }
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_ != nullptr) munmap(data_, size_);
}

Result<Mapping> Mapping::Map(const File& file, std::int64_t offset,
                             std::size_t size, bool writable, MapUse use) {
  void* hint = use == MapUse::kRandom ? nullptr : HugeAligned(offset, size);
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = mmap(hint, size, protection, MAP_SHARED, file.native(),
                 static_cast<off_t>(offset));
  if (p == MAP_FAILED) return Failed<Mapping>(LastError());
  switch (use) {
    case MapUse::kSequential:
      madvise(p, size, MADV_SEQUENTIAL);
      break;
    case MapUse::kDense:
      madvise(p, size, MADV_HUGEPAGE);
      break;
    case MapUse::kRandom:
      madvise(p, size, MADV_RANDOM);
      break;
  }
  Result<Mapping> r;
  r.value.data_ = static_cast<std::uint8_t*>(p);
  r.value.size_ = size;
  return r;
}

Result<Mapping> Mapping::Anonymous(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Failed<Mapping>(LastError());
  Result<Mapping> r;
  r.value.data_ = static_cast<std::uint8_t*>(p);
  r.value.size_ = size;
  return r;
}

std::int64_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? page : 4096;
}

std::int64_t AllocationGranularity() { return PageSize(); }

unsigned ProcessorCount() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 1 ? static_cast<unsigned>(cpus) : 1;
}

namespace {

struct ThreadStart {
  void (*work)(void*);
  void* context;
};

void* RunThread(void* start) {
  auto* s = static_cast<ThreadStart*>(start);
  s->work(s->context);
  return nullptr;
}

}  // namespace

void RunParallel(void (*work)(void* context), void* const* contexts,
                 std::size_t count, std::size_t stack_size,
                 std::size_t* on_threads) {
  if (count == 0) return;
  constexpr std::size_t kBatch = 16;
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t n = std::min(kBatch, count - first);
    ThreadStart start[kBatch];
    pthread_t thread[kBatch];
    bool started[kBatch] = {};
    pthread_attr_t attr;
    if (n > 1 && pthread_attr_init(&attr) == 0) {
      pthread_attr_setstacksize(&attr, stack_size);
      for (std::size_t i = 1; i < n; ++i) {
        start[i] = {work, contexts[first + i]};
        started[i] =
            pthread_create(&thread[i], &attr, RunThread, &start[i]) == 0;
      }
      pthread_attr_destroy(&attr);
    }
    if (first == 0 && on_threads != nullptr)
      *on_threads =
          static_cast<std::size_t>(std::count(started + 1, started + n, true));
    work(contexts[first]);
    for (std::size_t i = 1; i < n; ++i) {
      if (started[i]) {
        pthread_join(thread[i], nullptr);
      } else {
        work(contexts[first + i]);
      }
    }
  }
}

struct ThreadEntry {
  static void* Run(void* thread) {
    Thread::Enter(static_cast<Thread*>(thread));
    return nullptr;
  }
};

bool Thread::Start(void (*work)(void*), void* context, std::size_t stack_size) {
  if (running_) return false;
  work_ = work;
  context_ = context;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  running_ = pthread_create(&thread, &attr, ThreadEntry::Run, this) == 0;
  pthread_attr_destroy(&attr);
  static_assert(sizeof thread <= sizeof handle_, "a pthread_t fits");
  if (running_) std::memcpy(&handle_, &thread, sizeof thread);
  return running_;
}

void Thread::Join() {
  if (!running_) return;
  pthread_t thread;
  std::memcpy(&thread, &handle_, sizeof thread);
  pthread_join(thread, nullptr);
  running_ = false;
}

namespace {

struct GuardState {
  sigjmp_buf jump;
  std::uintptr_t source_begin;
  std::uintptr_t source_end;
  std::uintptr_t destination_begin;
  std::uintptr_t destination_end;
};

// The handler's state, the only process-wide state there is: a signal handler
// has no other way to find the guard it belongs to. The previous disposition
// is written only while no guarded work runs; the guard is per thread, since
// the kernel delivers a SIGBUS to the thread that faulted.
struct sigaction g_previous;
thread_local GuardState* t_active = nullptr;

bool Inside(std::uintptr_t address, std::uintptr_t begin, std::uintptr_t end) {
  return address >= begin && address < end;
}

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

void OnBusError(int signal_number, siginfo_t* info, void* /*ucontext*/) {
  GuardState* state = t_active;
  if (state != nullptr && info != nullptr && info->si_code > 0) {
    const std::uintptr_t address = Address(info->si_addr);
    if (Inside(address, state->destination_begin, state->destination_end)) {
      siglongjmp(state->jump, static_cast<int>(Fault::kDestination));
    }
    if (Inside(address, state->source_begin, state->source_end)) {
      siglongjmp(state->jump, static_cast<int>(Fault::kSource));
    }
  }
  // Not ours. Put the previous disposition back: a fault then repeats on
  // return and meets it; a signal sent by someone is raised again.
  sigaction(SIGBUS, &g_previous, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

}  // namespace

FaultScope::FaultScope() {
  struct sigaction action = {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  active_ = sigaction(SIGBUS, &action, &g_previous) == 0;
}

FaultScope::~FaultScope() {
  if (active_) sigaction(SIGBUS, &g_previous, nullptr);
}

Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context) {
  GuardState state;
  state.source_begin = Address(source.begin);
  state.source_end = state.source_begin + source.size;
  state.destination_begin = Address(destination.begin);
  state.destination_end = state.destination_begin + destination.size;
  t_active = &state;
  // Saves the signal mask too, so that a jump out of the handler leaves
  // SIGBUS unblocked.
  const int jumped = sigsetjmp(state.jump, 1);
  if (jumped == 0) work(context);
  t_active = nullptr;
  return jumped == 0 ? Fault::kNone : static_cast<Fault>(jumped);
}

void SetUpProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
  // A standard stream started closed would be the number the next open
  // gets, and messages meant for it would land in the target or the output.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    Result<File> null = Open("/dev/null", O_RDWR, 0);
    if (!null.ok()) abort();  // nowhere safe to put the stream
    // The lowest free number, so fd itself; dup2 in case it is not.
    const int got = null.value.release();
    if (got != fd) {
      dup2(got, fd);
      close(got);
    }
    fcntl(fd, F_SETFD, 0);  // a stream like the others: inherited
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string TemporaryDirectory() {
  const char* env = getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

}  // namespace qev::io

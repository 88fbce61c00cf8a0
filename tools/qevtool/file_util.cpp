#include "file_util.h"

#include <algorithm>
#include <vector>

namespace qevtool {
namespace {

using qev::io::Describe;
using qev::io::Errc;
using qev::io::File;
using qev::io::Result;

constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;
// Small enough for a progress line to move, large enough to cost nothing.
constexpr std::size_t kCopyRangeChunk = std::size_t{64} << 20;

// Copies [offset, offset + len) of `in` to the same place in `out`, telling
// `copied` (if given) the offset reached.
bool CopyRange(const File& in, const File& out, std::int64_t offset,
               std::int64_t len, std::string* error,
               const std::function<void(std::uint64_t)>& copied) {
  std::int64_t in_at = offset;
  std::int64_t out_at = offset;
  const std::int64_t end = offset + len;
  while (in_at < end) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(
        end - in_at, static_cast<std::int64_t>(kCopyRangeChunk)));
    const Result<std::size_t> n =
        File::CopyRange(in, &in_at, out, &out_at, chunk);
    if (n.ok() && n.value > 0) {
      if (copied) copied(static_cast<std::uint64_t>(in_at));
      continue;
    }
    if (!n.ok() && n.error.code != Errc::kUnsupported) {
      *error = Describe(n.error);
      return false;
    }
    break;
  }
  std::vector<std::uint8_t> buf;
  while (in_at < end) {
    buf.resize(kCopyBuffer);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        end - in_at, static_cast<std::int64_t>(buf.size())));
    const Result<std::size_t> n = in.ReadAt(buf.data(), want, in_at);
    if (!n.ok()) {
      *error = Describe(n.error);
      return false;
    }
    if (n.value == 0) break;  // the file shrank meanwhile
    if (const qev::io::Error e = out.WriteAt(buf.data(), n.value, in_at)) {
      *error = Describe(e);
      return false;
    }
    in_at += static_cast<std::int64_t>(n.value);
    if (copied) copied(static_cast<std::uint64_t>(in_at));
  }
  return true;
}

// Standard input as a file of its own, read from its start or as a stream.
File OpenStandardInput(std::string* error) {
  // Two arguments cannot both have all of one stream.
  static bool taken = false;
  if (taken) {
    *error = "named more than once; standard input can be read only once";
    return File();
  }
  taken = true;
  File in = File::StandardInput();
  const Result<qev::io::FileInfo> info = in.Info();
  if (!info.ok()) {
    *error = Describe(info.error);
    return File();
  }
  if (info.value.kind != qev::io::FileKind::kRegular ||
      in.Position().value == 0) {
    return in;
  }
  File copy = OpenScratchFile(error);
  if (!copy.valid()) return copy;
  if (!CopyToEnd(in, copy, error)) return File();
  if (const qev::io::Error e = copy.Seek(0)) {
    *error = Describe(e);
    return File();
  }
  return copy;
}

}  // namespace

File OpenForReading(const std::string& path, std::string* error) {
  if (path == "-") return OpenStandardInput(error);
  Result<File> opened = File::OpenRead(path);
  // Windows will not open a directory at all, where POSIX systems open it
  // and the command finds it is one: the same words for both.
  if (!opened.ok()) {
    *error = opened.error.code == qev::io::Errc::kIsDirectory
                 ? "is a directory"
                 : Describe(opened.error);
  }
  return std::move(opened.value);
}

std::string ChangeWhileRead(const File& file, const qev::io::FileInfo& opened,
                            const std::string& role,
                            const std::string& unwritten,
                            const std::string& command) {
  if (opened.kind != qev::io::FileKind::kRegular) return "";
  const Result<qev::io::FileInfo> now = file.Info();
  if (!now.ok()) {
    return "cannot tell whether " + role +
           " changed while it was read: " + Describe(now.error) + "; " +
           unwritten;
  }
  if (now.value.kind == opened.kind && now.value.id == opened.id &&
      now.value.size == opened.size && now.value.stamps == opened.stamps) {
    return "";
  }
  return role + " changed while it was read; " + unwritten + ": run " +
         command + " again once nothing else writes to it";
}

File OpenScratchFile(std::string* error) {
  const std::string dir = qev::io::TemporaryDirectory();
  Result<File> scratch = File::CreateScratch(dir);
  if (!scratch.ok()) {
    *error = "cannot create a temporary file in " + dir + ": " +
             Describe(scratch.error);
  }
  return std::move(scratch.value);
}

bool CopyToEnd(const File& in, const File& out, std::string* error,
               std::int64_t limit, bool* too_long) {
  // With a limit, room for one byte past it: that byte tells it is passed.
  std::int64_t room = limit < 0 ? -1 : limit + 1;
  if (too_long != nullptr) *too_long = false;
  auto chunk = [&room](std::size_t most) {
    return room < 0 ? most
                    : static_cast<std::size_t>(std::min<std::int64_t>(
                          room, static_cast<std::int64_t>(most)));
  };
  // Counts `n` bytes copied; true once the limit is passed.
  auto passed = [&room, too_long](std::size_t n) {
    if (room < 0) return false;
    room -= static_cast<std::int64_t>(n);
    if (room > 0) return false;
    *too_long = true;
    return true;
  };
  for (;;) {
    const Result<std::size_t> n =
        File::CopyRange(in, nullptr, out, nullptr, chunk(kCopyRangeChunk));
    if (n.ok() && n.value > 0) {
      if (passed(n.value)) return true;
      continue;
    }
    if (!n.ok() && n.error.code != Errc::kUnsupported) {
      *error = Describe(n.error);
      return false;
    }
    // At the end, or not possible here. Some files (in /proc, for one)
    // report an end too early; the plain loop below has the last word.
    break;
  }
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    const Result<std::size_t> n = in.ReadSome(buf.data(), chunk(buf.size()));
    if (!n.ok()) {
      *error = Describe(n.error);
      return false;
    }
    if (n.value == 0) return true;
    if (const qev::io::Error e = out.Write(buf.data(), n.value)) {
      *error = Describe(e);
      return false;
    }
    if (passed(n.value)) return true;
  }
}

bool CopyWholeFile(const File& in, const File& out, std::string* error,
                   const std::function<void(std::uint64_t)>& copied) {
  const Result<qev::io::FileInfo> info = in.Info();
  if (!info.ok()) {
    *error = Describe(info.error);
    return false;
  }
  if (info.value.kind != qev::io::FileKind::kRegular) {
    return CopyToEnd(in, out, error);
  }
  const std::int64_t size = info.value.size;
  std::int64_t at = 0;
  while (at < size) {
    const std::int64_t data = in.NextData(at);
    if (data >= size) break;  // only a hole is left
    std::int64_t hole = std::min(in.NextHole(data), size);
    if (hole <= data) hole = size;  // changed meanwhile: copy the rest
    if (!CopyRange(in, out, data, hole - data, error, copied)) return false;
    at = hole;
  }
  // The holes, and a hole at the end, as the target has them.
  if (const qev::io::Error e = out.Truncate(size)) {
    *error = Describe(e);
    return false;
  }
  return true;
}

}  // namespace qevtool

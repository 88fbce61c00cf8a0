// The patch encoder round trip: any ORIGINAL/MODIFIED pair must give a patch
// that turns ORIGINAL into exactly MODIFIED, through either way the engine
// writes, and that is never larger than writing every changed stretch as
// literal records.
//
// Several threads must give the one-thread patch byte for byte, wherever
// their jobs begin.
//
// Input: two bytes giving ORIGINAL's share of the rest, then the bytes. When
// the rest is shorter than ORIGINAL, MODIFIED takes ORIGINAL's tail so that
// it is never the shorter one. A third leading byte picks a small encoder
// window for a second, streaming run (its low six bits), and how the threads
// run (see Threaded).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"
#include "qev/apply.h"
#include "qev/diff.h"
#include "qev/encoder.h"
#include "qev/format.h"

namespace {

// The size of the plain encoding: a header, then each maximal stretch of
// bytes that must be written as literal records of at most 255 bytes. Bytes
// past ORIGINAL's end need writing only when not zero, and the last one
// always, so that the target reaches its length.
std::size_t LiteralOnlySize(const std::string& original,
                            const std::string& modified) {
  std::size_t size = qev::kHeaderSize;
  std::size_t run = 0;
  auto end_run = [&] {
    size += run + 5 * ((run + 254) / 255);
    run = 0;
  };
  for (std::size_t i = 0; i < modified.size(); ++i) {
    const bool grows = i >= original.size();
    const bool must = grows ? (modified[i] != '\0' || i + 1 == modified.size())
                            : modified[i] != original[i];
    if (must) {
      ++run;
    } else {
      end_run();
    }
  }
  end_run();
  return size;
}

void CheckApplies(const std::string& patch, const std::string& original,
                  const std::string& modified) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(patch.data());
  qev::Header header;
  QEV_FUZZ_CHECK(qev::ParseHeader(bytes, patch.size(), &header) ==
                 qev::HeaderStatus::kOk);
  QEV_FUZZ_CHECK(patch.size() >= qev::kHeaderSize);
  const qev::ListSummary summary = qev::ScanRecords(
      bytes + qev::kHeaderSize, patch.size() - qev::kHeaderSize);
  QEV_FUZZ_CHECK(summary.status == qev::ListStatus::kOk);
  QEV_FUZZ_CHECK(summary.stray_bytes == 0);
  for (const qev::TargetAccess access :
       {qev::TargetAccess::kAuto, qev::TargetAccess::kPositionedWrites}) {
    const qev::io::File patch_file = qev_fuzz::MemoryFile(bytes, patch.size());
    const qev::io::File target_file = qev_fuzz::MemoryFile(
        reinterpret_cast<const std::uint8_t*>(original.data()),
        original.size());
    qev::ApplyOptions options;
    options.target_access = access;
    QEV_FUZZ_CHECK(
        qev::ApplyRecordList(patch_file, qev::kHeaderSize, target_file, options)
            .ok());
    QEV_FUZZ_CHECK(qev_fuzz::Contents(target_file) == modified);
  }
}

// The threaded run that the third leading byte picks: its top two bits the
// thread count (2 to 4), or at 3 a window near the smallest the threads take
// (a smaller one leaves the run to one thread), so that a stretch longer
// than it makes them settle where one thread would; its low six bits the
// job length, from 1 position to past two settle intervals, short ones most
// often, so that jobs begin at nearly every stretch and settle point.
qev::DiffOptions Threaded(std::uint8_t pick) {
  const unsigned low = pick & 63u;
  const unsigned top = pick >> 6;
  qev::DiffOptions options;
  options.description = "fuzz";
  options.threads = 2 + (top < 3 ? top : low % 3);
  options.job_length = 1 + std::size_t{low} * low * 10;
  if (top == 3) {
    options.window =
        static_cast<std::size_t>(4 * qev::diff_internal::kSettleInterval) +
        std::size_t{low} * 512;
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const std::size_t rest = size - 3;
  const std::size_t split =
      rest == 0
          ? 0
          : (std::size_t{data[0]} | std::size_t{data[1]} << 8) % (rest + 1);
  const std::size_t window = 1 + data[2] % 64;
  const char* text = reinterpret_cast<const char*>(data + 3);
  const std::string original(text, split);
  std::string modified(text + split, rest - split);
  if (modified.size() < original.size())
    modified += original.substr(modified.size());

  const auto* o = reinterpret_cast<const std::uint8_t*>(original.data());
  const auto* m = reinterpret_cast<const std::uint8_t*>(modified.data());
  qev::DiffOptions options;
  options.description = "fuzz";
  std::string patch;
  const qev::DiffResult result =
      qev::DiffBytes(o, original.size(), m, modified.size(), &patch, options);
  QEV_FUZZ_CHECK(result.status == qev::DiffStatus::kOk);
  QEV_FUZZ_CHECK(result.patch_size == patch.size());
  QEV_FUZZ_CHECK(result.original_size == original.size());
  QEV_FUZZ_CHECK(result.modified_size == modified.size());
  QEV_FUZZ_CHECK(patch.size() <= LiteralOnlySize(original, modified));
  CheckApplies(patch, original, modified);
  const qev::ListSummary summary = qev::ScanRecords(
      reinterpret_cast<const std::uint8_t*>(patch.data()) + qev::kHeaderSize,
      patch.size() - qev::kHeaderSize);
  QEV_FUZZ_CHECK(result.literal_records == summary.literal_records);
  QEV_FUZZ_CHECK(result.fill_records == summary.fill_records);

  // The streaming encoder on files, with a window small enough to force it to
  // settle early: the patch may be larger, but must still be right.
  const qev::io::File original_file = qev_fuzz::MemoryFile(o, original.size());
  const qev::io::File modified_file = qev_fuzz::MemoryFile(m, modified.size());
  std::string streamed;
  options.window = window;
  const qev::DiffResult from_files = qev::DiffFiles(
      original_file, modified_file,
      [&](const std::uint8_t* bytes, std::size_t len) {
        streamed.append(reinterpret_cast<const char*>(bytes), len);
        return true;
      },
      options);
  QEV_FUZZ_CHECK(from_files.status == qev::DiffStatus::kOk);
  QEV_FUZZ_CHECK(from_files.patch_size == streamed.size());
  CheckApplies(streamed, original, modified);

  // The threads, checked against the one-thread patch of the same window.
  const qev::DiffOptions threaded = Threaded(data[2]);
  std::string one_thread;
  if (threaded.window == 0) {
    one_thread = patch;
  } else {
    qev::DiffOptions same = threaded;
    same.threads = 1;
    same.job_length = 0;
    QEV_FUZZ_CHECK(qev::DiffBytes(o, original.size(), m, modified.size(),
                                  &one_thread, same)
                       .status == qev::DiffStatus::kOk);
  }
  QEV_FUZZ_CHECK(original_file.Seek(0).ok());
  QEV_FUZZ_CHECK(modified_file.Seek(0).ok());
  std::string many;
  const qev::DiffResult from_threads = qev::DiffFiles(
      original_file, modified_file,
      [&](const std::uint8_t* bytes, std::size_t len) {
        many.append(reinterpret_cast<const char*>(bytes), len);
        return true;
      },
      threaded);
  QEV_FUZZ_CHECK(from_threads.status == qev::DiffStatus::kOk);
  QEV_FUZZ_CHECK(from_threads.patch_size == many.size());
  QEV_FUZZ_CHECK(many == one_thread);
  const qev::ListSummary threaded_summary = qev::ScanRecords(
      reinterpret_cast<const std::uint8_t*>(many.data()) + qev::kHeaderSize,
      many.size() - qev::kHeaderSize);
  QEV_FUZZ_CHECK(from_threads.literal_records ==
                 threaded_summary.literal_records);
  QEV_FUZZ_CHECK(from_threads.fill_records == threaded_summary.fill_records);
  QEV_FUZZ_CHECK(from_threads.original_size == original.size());
  QEV_FUZZ_CHECK(from_threads.modified_size == modified.size());
  return 0;
}

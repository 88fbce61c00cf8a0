// The whole apply path on arbitrary record lists: the engine writes into a
// real file, by mapping or by positioned writes, and the result must match a
// plain model of the records. A list refused before writing (a regular patch
// file) must leave the target exactly as it was; a patch read once (a pipe)
// must leave what the records before the fault wrote.
//
// Input: a flags byte, a target length byte and that many target bytes, then
// the record list. Offsets that would reach past 1 MiB are cut to 16 bits
// (keeping the sign bit) so that runs stay fast and small, yet span pages
// enough for the copy to be split between threads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"
#include "qev/apply.h"
#include "support/record_model.h"

namespace {

constexpr std::uint32_t kReach = 1u << 20;

enum Flags : std::uint8_t {
  kPositionedWrites = 1,
  kPatchFromPipe = 2,
  kTargetFromFile = 4,  // a file in /tmp rather than in memory
  kCopyPartsShift = 3,  // two bits: 0 lets the engine choose, else 2 to 4 threads
};

void BoundOffsets(std::string* list) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>((*list)[i]); };
  std::size_t pos = 0;
  while (list->size() - pos >= 4) {
    auto offset = static_cast<std::uint32_t>(qev::LoadLittleEndian<4>(
        reinterpret_cast<const std::uint8_t*>(list->data()) + pos));
    const std::size_t left = list->size() - pos;
    const std::size_t size = left > 4 ? byte(pos + 4) : 0;
    const std::size_t count = size != 0 ? size : (left > 6 ? byte(pos + 6) : 0);
    if ((offset & 0x7FFFFFFFu) + count > kReach) {
      offset &= 0x8000FFFFu;
      for (std::size_t k = 0; k < 4; ++k) {
        (*list)[pos + k] = static_cast<char>((offset >> (8 * k)) & 0xFFu);
      }
    }
    pos += 5 + (size != 0 ? size : 2);
    if (pos > list->size()) break;
  }
}

qev::ApplyStatus Expected(qev_test::ModelOutcome outcome) {
  switch (outcome) {
    case qev_test::ModelOutcome::kOk: return qev::ApplyStatus::kOk;
    case qev_test::ModelOutcome::kTruncated: return qev::ApplyStatus::kTruncated;
    case qev_test::ModelOutcome::kNegativeOffset:
      return qev::ApplyStatus::kNegativeOffset;
  }
  return qev::ApplyStatus::kReadFailed;
}

qev::io::File TargetFile(const std::string& bytes, bool on_disk) {
  if (!on_disk) {
    return qev_fuzz::MemoryFile(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                bytes.size());
  }
  qev::io::Result<qev::io::File> scratch = qev::io::File::CreateScratch(
      qev::io::TemporaryDirectory());
  QEV_FUZZ_CHECK(scratch.ok());
  qev::io::File file = std::move(scratch.value);
  QEV_FUZZ_CHECK(qev_fuzz::WriteAll(
      file, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t target_len = std::min<std::size_t>(data[1], size - 2);
  const std::string target(reinterpret_cast<const char*>(data + 2), target_len);
  std::string list(reinterpret_cast<const char*>(data + 2 + target_len),
                   size - 2 - target_len);
  BoundOffsets(&list);

  const qev_test::ModelResult model = qev_test::ModelApply(target, list);
  const qev::ApplyStatus want = Expected(model.outcome);

  const qev::io::File target_file =
      TargetFile(target, (flags & kTargetFromFile) != 0);
  // A header's worth of bytes before the list: the engine starts at the
  // start it is given, not at byte 0 nor where the file's handle stands.
  const std::string patch = std::string(56, 'H') + list;
  const auto* patch_bytes = reinterpret_cast<const std::uint8_t*>(patch.data());
  qev::io::File patch_file;
  bool one_pass = false;
  if (flags & kPatchFromPipe) {
    patch_file = qev_fuzz::FilledPipe(patch_bytes + 56, list.size());
    one_pass = patch_file.valid();
  }
  if (!patch_file.valid())
    patch_file = qev_fuzz::MemoryFile(patch_bytes, patch.size());

  qev::ApplyOptions options;
  options.target_access = (flags & kPositionedWrites) ? qev::TargetAccess::kPositionedWrites
                                                      : qev::TargetAccess::kAuto;
  const std::size_t parts = (flags >> kCopyPartsShift) & 3u;
  options.copy_parts = parts == 0 ? 0 : parts + 1;
  const qev::ApplyStatus got =
      qev::ApplyRecordList(patch_file, 56, target_file, options).status;
  QEV_FUZZ_CHECK(got == want);
  const std::string after = qev_fuzz::Contents(target_file);
  if (want == qev::ApplyStatus::kOk || one_pass) {
    QEV_FUZZ_CHECK(after == model.target);
  } else {
    QEV_FUZZ_CHECK(after == target);
  }
  return 0;
}

// qevtool check: does a target already hold everything a patch writes?
//
// Records overlap and later ones win, so the byte a patch leaves at a
// position is the one its last record covering that position writes. The
// target is taken in windows: for a batch of windows, one pass over the
// record list lays every record into an expected-bytes buffer and notes the
// record that wrote each byte last; then the target's bytes are compared with
// it. Only windows that some record touches are looked at, and memory stays
// at a few buffers whatever the sizes.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_util.h"
#include "patch_input.h"
#include "report.h"

namespace qevtool {
namespace {

constexpr std::int64_t kWindowSize = std::int64_t{1} << 20;
constexpr std::size_t kWindowsPerPass = 8;
// Records write below 2^31 + 255, so this many windows cover every target.
constexpr std::size_t kWindowCount = static_cast<std::size_t>(
    (qev::kOffsetLimit + static_cast<std::int64_t>(qev::kMaxRecordBytes)) / kWindowSize + 1);
// Owners are stored as record index + 1 in 32 bits, 0 meaning none.
constexpr std::uint64_t kMaxRecords = std::numeric_limits<std::uint32_t>::max() - 1;

struct CheckOptions {
  std::string target;
  std::string patch;
};

struct Tally {
  std::uint64_t covered_bytes = 0;    // positions the patch writes
  std::uint64_t differing_bytes = 0;  // of those, ones the target lacks
  std::uint64_t differing_records = 0;
  std::int64_t first_difference = -1;
};

// Calls `visit(window)` for each window the range [begin, end) touches.
template <typename Visit>
void ForEachWindow(std::int64_t begin, std::int64_t end, Visit visit) {
  for (std::int64_t w = begin / kWindowSize; w * kWindowSize < end; ++w) {
    visit(static_cast<std::size_t>(w));
  }
}

class Checker {
 public:
  Checker(const PatchInput& patch, int target_fd, std::int64_t target_size,
          std::uint64_t records)
      : patch_(patch),
        target_fd_(target_fd),
        target_size_(target_size),
        record_differs_(static_cast<std::size_t>(records), false) {}

  // Returns false when a file cannot be read; errno says why.
  bool Run(Tally* tally) {
    std::vector<bool> touched(kWindowCount, false);
    const bool read = ForEachRecord(
        patch_, [&](const qev::Record& r, std::uint64_t, std::uint64_t) {
          if (r.Count() == 0) return;
          ForEachWindow(r.Offset, r.End(), [&](std::size_t w) { touched[w] = true; });
        });
    if (!read) return false;
    std::vector<std::size_t> batch;
    for (std::size_t w = 0; w < kWindowCount; ++w) {
      if (!touched[w]) continue;
      batch.push_back(w);
      if (batch.size() == kWindowsPerPass) {
        if (!CheckBatch(batch, tally)) return false;
        batch.clear();
      }
    }
    if (!batch.empty() && !CheckBatch(batch, tally)) return false;
    tally->differing_records = static_cast<std::uint64_t>(
        std::count(record_differs_.begin(), record_differs_.end(), true));
    return true;
  }

 private:
  bool CheckBatch(const std::vector<std::size_t>& windows, Tally* tally) {
    const auto span = static_cast<std::size_t>(kWindowSize) * windows.size();
    // Grown once; owner_ is cleared again behind every batch, and expected_
    // is only read where an owner is set.
    if (owner_.size() < span) {
      owner_.resize(span, 0);
      expected_.resize(span);
    }
    slot_.assign(kWindowCount, -1);
    extent_.assign(windows.size(), {kWindowSize, 0});
    for (std::size_t i = 0; i < windows.size(); ++i) {
      slot_[windows[i]] = static_cast<int>(i);
    }
    const bool read = ForEachRecord(
        patch_, [&](const qev::Record& r, std::uint64_t index, std::uint64_t) {
          if (r.Count() == 0) return;
          ForEachWindow(r.Offset, r.End(), [&](std::size_t w) {
            if (slot_[w] >= 0) Lay(r, static_cast<std::uint32_t>(index + 1), w);
          });
        });
    if (!read) return false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!Compare(windows[i], i, tally)) return false;
    }
    return true;
  }

  // Writes the part of `r` that falls into window `w` into its slot.
  void Lay(const qev::Record& r, std::uint32_t owner, std::size_t w) {
    const std::int64_t base = static_cast<std::int64_t>(w) * kWindowSize;
    const std::int64_t begin = std::max<std::int64_t>(r.Offset, base);
    const std::int64_t end = std::min(r.End(), base + kWindowSize);
    const auto slot = static_cast<std::size_t>(slot_[w]);
    Extent& e = extent_[slot];
    e.begin = std::min(e.begin, begin - base);
    e.end = std::max(e.end, end - base);
    const auto at = slot * static_cast<std::size_t>(kWindowSize) +
                    static_cast<std::size_t>(begin - base);
    const auto n = static_cast<std::size_t>(end - begin);
    if (r.IsFill()) {
      std::memset(expected_.data() + at, r.data, n);
    } else {
      std::memcpy(expected_.data() + at, r.bytes + (begin - r.Offset), n);
    }
    std::fill_n(owner_.data() + at, n, owner);
  }

  // Compares the written part of a window with the target and clears it.
  bool Compare(std::size_t w, std::size_t slot, Tally* tally) {
    const Extent e = extent_[slot];
    if (e.begin >= e.end) return true;
    const std::int64_t from = static_cast<std::int64_t>(w) * kWindowSize + e.begin;
    const auto len = static_cast<std::size_t>(e.end - e.begin);
    const std::size_t at = slot * static_cast<std::size_t>(kWindowSize) +
                           static_cast<std::size_t>(e.begin);
    target_.resize(len);
    std::size_t have = 0;  // target bytes there
    if (from < target_size_) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(len), target_size_ - from));
      const ssize_t got = ReadFullyAt(target_fd_, target_.data(), want, from);
      if (got < 0) return false;
      // A target that shrank since it was measured: the rest is missing.
      have = static_cast<std::size_t>(got);
    }
    const std::uint8_t* expected = expected_.data() + at;
    std::uint32_t* owners = owner_.data() + at;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t owner = owners[i];
      if (owner == 0) continue;
      owners[i] = 0;
      ++tally->covered_bytes;
      if (i < have && target_[i] == expected[i]) continue;
      ++tally->differing_bytes;
      if (tally->first_difference < 0) {
        tally->first_difference = from + static_cast<std::int64_t>(i);
      }
      record_differs_[owner - 1] = true;
    }
    return true;
  }

  struct Extent {
    std::int64_t begin;  // within the window
    std::int64_t end;
  };

  const PatchInput& patch_;
  int target_fd_;
  std::int64_t target_size_;
  std::vector<bool> record_differs_;  // one bit per record
  std::vector<std::uint8_t> expected_;
  std::vector<std::uint32_t> owner_;  // record index + 1 of the last writer
  std::vector<int> slot_;             // window -> slot in this batch, or -1
  std::vector<Extent> extent_;        // per slot: the part records wrote
  std::vector<std::uint8_t> target_;
};

int RunCheck(const CheckOptions& opt) {
  PatchInput patch;
  std::string error;
  if (!OpenPatch(opt.patch, &patch, &error)) return Error(opt.patch, error);
  qev::ListSummary summary;
  if (!ScanPatch(patch, &summary, &error)) return Error(opt.patch, error);
  if (summary.status != qev::ListStatus::kOk) {
    return Error(opt.patch, "damaged patch: " + DamageText(summary));
  }
  if (summary.records() > kMaxRecords) {
    return Error(opt.patch, "too many records to check");
  }
  UniqueFd target = OpenForReading(opt.target, &error);
  if (!target.valid()) return Error(opt.target, error);
  struct stat st;
  if (fstat(target.get(), &st) != 0) return Error(opt.target, ErrnoText());
  if (S_ISDIR(st.st_mode)) return Error(opt.target, "is a directory");
  if (!S_ISREG(st.st_mode)) return Error(opt.target, "not a regular file");

  Tally tally;
  Checker checker(patch, target.get(), st.st_size, summary.records());
  if (!checker.Run(&tally)) {
    const std::string why = ErrnoText();
    return Error("", "cannot read " + opt.target + " or " + opt.patch + ": " + why);
  }
  if (tally.differing_bytes == 0) {
    std::printf("already applied\n");
    return kExitOk;
  }
  std::printf("not applied: %" PRIu64 " of %" PRIu64 " records and %" PRIu64
              " of %" PRIu64 " bytes differ\n",
              tally.differing_records, summary.records(), tally.differing_bytes,
              tally.covered_bytes);
  std::printf("first difference at offset %" PRId64 " (0x%" PRIx64 ")\n",
              tally.first_difference,
              static_cast<std::uint64_t>(tally.first_difference));
  if (summary.highest_end > st.st_size) {
    std::printf("target too short: %" PRId64 " bytes, the patch writes up to %" PRId64 "\n",
                static_cast<std::int64_t>(st.st_size), summary.highest_end);
  }
  return kExitNotApplied;
}

}  // namespace

void AddCheckCommand(CLI::App& app, int* status) {
  auto opt = std::make_shared<CheckOptions>();
  CLI::App* cmd = app.add_subcommand(
      "check",
      "Tell whether TARGET already holds every byte PATCH would write (reads "
      "only)");
  cmd->add_option("TARGET", opt->target,
                  "The file to compare; - for standard input when that is a "
                  "regular file (< FILE)")
      ->type_name("FILE")
      ->required();
  cmd->add_option("PATCH", opt->patch, "The QEV patch; - for standard input")
      ->type_name("FILE")
      ->required();
  cmd->footer(
      "Prints \"already applied\" and exits 0 when applying PATCH would leave "
      "TARGET as it is; otherwise says how many records and bytes differ and "
      "exits 1. Exits 2 on a damaged patch or an unreadable file.");
  cmd->callback([opt, status] { *status = RunCheck(*opt); });
}

}  // namespace qevtool

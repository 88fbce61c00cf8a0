#include "progress.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "os.h"
#include "report.h"

namespace qevtool {
namespace {

constexpr std::chrono::milliseconds kFirstDraw{1000};
constexpr std::chrono::milliseconds kRedraw{250};

// Whether a progress line is on the terminal now. One process, one line;
// read by the interrupt handler too (which on some systems runs on a thread
// of its own).
std::atomic<bool> line_shown{false};
constexpr char kErase[] = "\r\033[K";

std::string Bytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (n >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    n /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", n);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", n, kUnits[unit]);
  }
  return text;
}

}  // namespace

std::string ProgressLine(const std::string& what, std::uint64_t done,
                         std::uint64_t total, double seconds) {
  std::string line = what + ": ";
  if (total > 0) {
    const std::uint64_t shown = done < total ? done : total;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%" PRIu64 "%% ",
                  shown * 100 / total);
    line += percent + Bytes(static_cast<double>(shown)) + " of " +
            Bytes(static_cast<double>(total));
  } else {
    line += Bytes(static_cast<double>(done));
  }
  if (seconds > 0) {
    line += ", " + Bytes(static_cast<double>(done) / seconds) + "/s";
  }
  return line;
}

Progress::Progress(std::string what, std::uint64_t total)
    : what_(std::move(what)),
      total_(total),
      enabled_(!Quiet() && os::StderrIsTerminal()),
      start_(Clock::now()),
      next_draw_(start_ + kFirstDraw) {}

void Progress::Update(std::uint64_t done) {
  if (!enabled_ || done_) return;
  const Clock::time_point now = Clock::now();
  if (now < next_draw_) return;
  next_draw_ = now + kRedraw;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Back to the start of the line, the new text, the rest of the old erased.
  std::fprintf(stderr, "\r%s\033[K",
               ProgressLine(what_, done, total_, seconds).c_str());
  std::fflush(stderr);
  line_shown = true;
}

void Progress::Done() {
  if (done_) return;
  done_ = true;
  ClearProgressLine();
}

void ClearProgressLine() {
  if (!line_shown) return;
  std::fputs(kErase, stderr);
  std::fflush(stderr);
  line_shown = false;
}

void ClearProgressLineOnSignal() {
  if (!line_shown) return;
  os::WriteStderrRaw(kErase, sizeof kErase - 1);
  line_shown = false;
}

}  // namespace qevtool

#ifndef QEV_TOOLS_QEVTOOL_PROGRESS_H_
#define QEV_TOOLS_QEVTOOL_PROGRESS_H_

// A progress line on standard error for work that takes a while: what is
// being done, a percentage, the bytes done and a rate, redrawn in place a few
// times a second. It appears only when standard error is a terminal and the
// run is not quiet, and only once the work has gone on for about a second,
// so quick runs print nothing. It is erased when the work ends, and before
// any message (report.h's Error erases it first).

#include <chrono>
#include <cstdint>
#include <string>

namespace qevtool {

class Progress {
 public:
  // `total` is the number of bytes the work will take, 0 when it is not
  // known (a pipe): then no percentage is shown.
  Progress(std::string what, std::uint64_t total);
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(std::uint64_t done);
  // For work whose size is known only once it has begun.
  void SetTotal(std::uint64_t total) { total_ = total; }
  // Erases the line; call before printing the result.
  void Done();

 private:
  using Clock = std::chrono::steady_clock;
  std::string what_;
  std::uint64_t total_;
  bool enabled_;
  bool done_ = false;
  Clock::time_point start_;
  Clock::time_point next_draw_;
};

// The text of a progress line: "create: 42% 430.1 MiB of 1.0 GiB, 85.2 MiB/s",
// without a percentage or total when `total` is 0.
std::string ProgressLine(const std::string& what, std::uint64_t done,
                         std::uint64_t total, double seconds);

// Erases the progress line if one is on the terminal.
void ClearProgressLine();

// The same from a signal handler (async-signal-safe): a run ended by a
// signal leaves no half line behind for the shell's prompt.
void ClearProgressLineOnSignal();

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_PROGRESS_H_

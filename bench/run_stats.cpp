// Runs a command and reports its wall time and peak anonymous memory:
//   qev_bench_run [--data-limit-kib N] COMMAND [ARGS...]
// prints "MILLISECONDS PEAK_ANON_KIB EXIT_STATUS". The command's own output is
// discarded.
//
// Peak anonymous memory is the largest RssAnon that /proc/PID/status shows,
// sampled every 100 microseconds from exec to exit. File pages that the
// command maps (the patch, the target) are RssFile and do not count.
// --data-limit-kib sets RLIMIT_DATA for the command: it bounds all of its
// private writable memory (heap, anonymous mappings, data segments), so a run
// that succeeds under it proves the bound whatever the sampling missed.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long RssAnonKib(int status_fd) {
  char text[4096];
  const ssize_t n = pread(status_fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* line = std::strstr(text, "RssAnon:");
  return line == nullptr ? -1 : std::strtol(line + 8, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long data_limit_kib = 0;
  if (argc > 2 && std::strcmp(argv[1], "--data-limit-kib") == 0) {
    data_limit_kib = std::strtol(argv[2], nullptr, 10);
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--data-limit-kib N] COMMAND [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  // Closed by a successful exec: tells when the command itself is running.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) return 2;

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(exec_pipe[0]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (data_limit_kib > 0) {
      const rlim_t bytes = static_cast<rlim_t>(data_limit_kib) * 1024;
      const struct rlimit limit = {bytes, bytes};
      setrlimit(RLIMIT_DATA, &limit);
    }
    execvp(argv[first], argv + first);
    _exit(127);
  }
  close(exec_pipe[1]);
  char ignored;
  while (read(exec_pipe[0], &ignored, 1) > 0) {
  }
  close(exec_pipe[0]);

  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  const int status_fd = open(status_path.c_str(), O_RDONLY);
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread sampler([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const long kib = RssAnonKib(status_fd);
      if (kib > peak) peak = kib;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  done = true;
  sampler.join();
  close(status_fd);

  const double ms =
      std::chrono::duration<double, std::milli>(end - start).count();
  const int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.2f %ld %d\n", ms, peak, code);
  return 0;
}

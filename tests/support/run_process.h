#ifndef QEV_TESTS_SUPPORT_RUN_PROCESS_H_
#define QEV_TESTS_SUPPORT_RUN_PROCESS_H_

// Runs a program to its end and keeps what it printed on each stream.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qev_test {

struct RunResult {
  int status = -1;   // exit status, or -1 when a signal ended the process
  int signal = 0;    // the signal that ended it, if one did
  std::string out;   // standard output, byte for byte
  std::string err;   // standard error
};

struct RunOptions {
  std::string stdin_path = "/dev/null";
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE in bytes
  std::optional<uid_t> run_as;            // user (and group) id, when root
  std::optional<rlim_t> address_space_limit;  // RLIMIT_AS in bytes
};

inline RunResult Run(const std::vector<std::string>& argv,
                     const RunOptions& options = {}) {
  TempDir scratch;
  const std::string out_path = scratch.Path("stdout");
  const std::string err_path = scratch.Path("stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(options.stdin_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit,
                         *options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.run_as &&
        (setgid(*options.run_as) != 0 || setuid(*options.run_as) != 0)) {
      _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_RUN_PROCESS_H_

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

// In a forked child, before exec: `in` becomes standard input, the two files
// standard output and error; then the limits, then the user. Ends the child
// with 126 when any of it fails.
inline void SetUpChild(int in, const std::string& out_path,
                       const std::string& err_path,
                       std::optional<rlim_t> file_size_limit,
                       std::optional<rlim_t> address_space_limit,
                       std::optional<rlim_t> data_limit,
                       std::optional<uid_t> run_as) {
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  auto limit = [](int resource, std::optional<rlim_t> bytes) {
    if (!bytes) return;
    const rlimit l{*bytes, *bytes};
    setrlimit(resource, &l);
  };
  limit(RLIMIT_FSIZE, file_size_limit);
  limit(RLIMIT_AS, address_space_limit);
  limit(RLIMIT_DATA, data_limit);
  if (run_as && (setgid(*run_as) != 0 || setuid(*run_as) != 0)) _exit(126);
}

// In a forked child: runs `argv` (its first word a path); 127 if it cannot.
[[noreturn]] inline void ExecChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// How the child that `wstatus` describes ended, and what it printed.
inline RunResult Collect(int wstatus, const std::string& out_path,
                         const std::string& err_path) {
  RunResult result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

inline RunResult Run(const std::vector<std::string>& argv,
                     const RunOptions& options = {}) {
  TempDir scratch;
  const std::string out_path = scratch.Path("stdout");
  const std::string err_path = scratch.Path("stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    SetUpChild(open(options.stdin_path.c_str(), O_RDONLY), out_path, err_path,
               options.file_size_limit, options.address_space_limit,
               std::nullopt, options.run_as);
    ExecChild(argv);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return Collect(wstatus, out_path, err_path);
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_RUN_PROCESS_H_

#ifndef QEV_TESTS_SUPPORT_RUN_PROCESS_H_
#define QEV_TESTS_SUPPORT_RUN_PROCESS_H_

// Runs a program to its end and keeps what it printed on each stream.

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#if defined(_WIN32)

// Windows has no fork, limits or users to switch to: a program gets its
// standard input from a file, and its two output streams go to files.
struct RunOptions {
  std::string stdin_path = "NUL";
};

// `arg` quoted so that the C runtime's command-line parser gives it back
// unchanged: backslashes count only before a quote.
inline std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(ch == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(ch);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

// A program path as Windows names it. Under wine the build hands the tests
// Unix paths, which wine translates itself.
inline std::wstring ProgramPath(const std::string& path) {
  using Translate = wchar_t* (*)(const char*);
  static const auto translate = reinterpret_cast<Translate>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (path.empty() || path[0] != '/' || translate == nullptr) {
    return std::filesystem::u8path(path).wstring();
  }
  wchar_t* dos = translate(path.c_str());
  if (dos == nullptr) return std::filesystem::u8path(path).wstring();
  std::wstring out = dos;
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

inline RunResult Run(const std::vector<std::string>& argv,
                     const RunOptions& options = {}) {
  TempDir scratch;
  const std::string out_path = scratch.Path("stdout");
  const std::string err_path = scratch.Path("stderr");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  auto open = [&](const std::string& path, DWORD access, DWORD disposition) {
    return CreateFileW(std::filesystem::u8path(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE in = open(options.stdin_path, GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = open(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = open(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  RunResult result;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
      err != INVALID_HANDLE_VALUE) {
    const std::wstring program = ProgramPath(argv.at(0));
    std::wstring command_line = QuotedArgument(program);
    for (std::size_t k = 1; k < argv.size(); ++k) {
      command_line += L' ';
      command_line += QuotedArgument(std::filesystem::u8path(argv[k]).wstring());
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // Under wine a start now and then fails while the machine is loaded;
    // the program never ran then, so starting it again changes no result.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      if (attempt > 0) Sleep(200);
      started = CreateProcessW(program.c_str(), command_line.data(), nullptr,
                               nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &process) != 0;
    }
    if (started) {
      WaitForSingleObject(process.hProcess, INFINITE);
      DWORD code = 0;
      if (GetExitCodeProcess(process.hProcess, &code)) {
        result.status = static_cast<int>(code);
      }
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    } else {
      result.status = 127;
    }
  }
  for (const HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (result.status != -1) {
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
  }
  return result;
}

#else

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

#endif  // _WIN32

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_RUN_PROCESS_H_

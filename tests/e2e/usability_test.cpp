// qevtool as a person meets it: usage errors that say what was wrong, -q and
// -v, refusals that say what to do, and the progress line, shown on a
// terminal (a pseudo-terminal here) and never in a pipe.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using qev_test::ReadFile;
using qev_test::RunResult;
using qev_test::TempDir;
using qev_test::WriteFile;

#if defined(_WIN32)
constexpr char kNoInput[] = "NUL";
#else
constexpr char kNoInput[] = "/dev/null";
#endif

RunResult Qevtool(std::vector<std::string> args,
                  const std::string& in = kNoInput) {
  args.insert(args.begin(), QEVTOOL_PATH);
  qev_test::RunOptions options;
  options.stdin_path = in;
  return qev_test::Run(args, options);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

#if !defined(_WIN32)  // a pseudo-terminal, pipes and a forked child
// Runs with standard error on a terminal or a pipe, input fed slowly.

struct TerminalRun {
  int status = -1;
  int signal = 0;
  std::string terminal;  // what qevtool wrote on standard error
};

// Runs qevtool with standard error on a pseudo-terminal (or, with
// `on_terminal` false, a pipe) and standard output in a file, feeding
// `input` to its standard input in `pieces` with `pause` between them, so
// that the work takes as long as the feeding does.
TerminalRun RunFed(std::vector<std::string> args, const std::string& input,
                   int pieces, std::chrono::milliseconds pause,
                   bool on_terminal, int interrupt_after = -1) {
  args.insert(args.begin(), QEVTOOL_PATH);
  int err_read = -1, err_write = -1;
  if (on_terminal) {
    if (openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0)
      return {};
  } else {
    int fds[2];
    if (pipe(fds) != 0) return {};
    err_read = fds[0];
    err_write = fds[1];
  }
  int feed[2];
  if (pipe(feed) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    dup2(feed[0], 0);
    dup2(out, 1);
    dup2(err_write, 2);
    close(feed[1]);
    close(err_read);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(feed[0]);
  close(err_write);
  fcntl(err_read, F_SETFL, O_NONBLOCK);
  TerminalRun run;
  const auto drain = [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(err_read, buf, sizeof buf);
      if (n <= 0) return n == 0 || errno != EAGAIN;  // true at the end
      run.terminal.append(buf, static_cast<std::size_t>(n));
    }
  };
  const std::size_t step = input.size() / static_cast<std::size_t>(pieces);
  signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < pieces; ++i) {
    const std::size_t from = static_cast<std::size_t>(i) * step;
    const std::size_t len = i + 1 == pieces ? input.size() - from : step;
    for (std::size_t done = 0; done < len;) {
      const ssize_t n = write(feed[1], input.data() + from + done, len - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    drain();
    std::this_thread::sleep_for(pause);
    if (i == interrupt_after) {
      kill(pid, SIGINT);
      break;
    }
  }
  close(feed[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // The terminal reads EIO and the pipe EOF once the program is gone.
  pollfd p{err_read, POLLIN, 0};
  while (poll(&p, 1, 100) > 0 && !drain()) {
  }
  close(err_read);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  return run;
}
#endif

// --- usage errors ------------------------------------------------------

TEST(QevtoolUsage, ErrorsNameWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string
        want;  // on standard output when status is 0, else standard error
  };
  const Case kCases[] = {
      {{"crate", "a", "b", "c"},
       2,
       "qevtool: unknown subcommand 'crate'; did you mean 'create'?\n"
       "Try 'qevtool --help'.\n"},
      {{"inf", "x.qev"}, 2, "unknown subcommand 'inf'; did you mean 'info'?"},
      {{"chekc", "a", "b"}, 2, "did you mean 'check'?"},
      {{"frobnicate"},
       2,
       "unknown subcommand 'frobnicate'; the subcommands are create, info, "
       "check and apply\n"},
      {{"--bogus"},
       2,
       "qevtool: unknown option '--bogus'\nTry 'qevtool --help'.\n"},
      {{"-v"},
       2,
       "qevtool: a subcommand is required: create, info, check or apply "
       "(-v is --verbose; -V or --version prints the version)\n"},
      {{},
       2,
       "qevtool: a subcommand is required: create, info, check or apply\n"},
      {{"-V"}, 0, "qevtool 1."},
      {{"--version"}, 0, "qevtool 1."},
      {{"info", "-dash.qev"},
       2,
       "qevtool: info: unknown option '-dash.qev' (a file whose name starts "
       "with '-' can be given as ./-dash.qev, or after --)\n"
       "Try 'qevtool info --help'.\n"},
      {{"info", "--jsn", "x.qev"},
       2,
       "qevtool: info: unknown option '--jsn'; did you mean '--json'?\n"},
      {{"create", "--descripton=x", "a", "b", "c"},
       2,
       "unknown option '--descripton=x'; did you mean '--description'?"},
      {{"apply", "-x", "-o", "out", "t", "p"},
       2,
       "qevtool: apply: unknown option '-x'"},
      {{"info", "a.qev", "b.qev"},
       2,
       "qevtool: info: one argument too many: 'b.qev'\n"},
      {{"info", "--", "a.qev", "-b"},
       2,
       "qevtool: info: one argument too many: '-b'\n"},
      {{"info", "--"}, 2, "qevtool: info: PATCH is required\n"},
      {{"--"}, 2, "qevtool: a subcommand is required"},
      {{"info"},
       2,
       "qevtool: info: PATCH is required\nTry 'qevtool info --help'.\n"},
      {{"apply", "target", "patch"}, 2, "qevtool: apply: --output is required"},
      {{"info", "-q", "-v", "x.qev"}, 2, "-q and -v cannot be given together"},
      {{"-q", "info", "-v", "x.qev"}, 2, "-q and -v cannot be given together"},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("qevtool" + line);
    const RunResult r = Qevtool(c.args);
    EXPECT_EQ(c.status, r.status);
    if (c.status == 0) {
      EXPECT_TRUE(Contains(r.out, c.want)) << r.out;
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ("", r.out);
      EXPECT_TRUE(Contains(r.err, c.want)) << r.err;
    }
  }
}

// A name that looks like an option still works the ways the message offers.
TEST(QevtoolUsage, DashNamesWorkAsTheMessageSays) {
  TempDir dir;
  WriteFile(dir.Path("a"), "hello");
  WriteFile(dir.Path("b"), "jello");
  ASSERT_EQ(0, Qevtool({"create", dir.Path("a"), dir.Path("b"),
                        dir.Path("-dash.qev")})
                   .status);
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.Path("."));
  const RunResult dotted = Qevtool({"info", "./-dash.qev"});
  const RunResult after = Qevtool({"info", "--", "-dash.qev"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(0, dotted.status) << dotted.err;
  EXPECT_EQ(0, after.status) << after.err;
}

// --- what create, info, check and apply say ------------------------------

struct Files {
  TempDir dir;
  std::string original = dir.Path("original.txt");
  std::string modified = dir.Path("modified.txt");
  std::string patch = dir.Path("fix.qev");
  Files() {
    WriteFile(original, "Hello, world! Patched by nobody yet.\n");
    // A change, and three bytes well past ORIGINAL's end.
    WriteFile(modified, "Hello, there! Patched by nobody yet.\n" +
                            std::string(300, '\0') + "end");
  }
};

TEST(QevtoolUsage, CreateRefusalSaysWhichFileHasWhichSize) {
  Files f;
  const RunResult r = Qevtool({"create", f.modified, f.original, f.patch});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(
      "qevtool: " + f.original +
          ": MODIFIED is 37 bytes, shorter than ORIGINAL " + f.modified +
          " (340 bytes); a patch cannot shorten a file. Are the two names "
          "the wrong way round? (qevtool create ORIGINAL MODIFIED PATCH)\n",
      r.err);
  EXPECT_FALSE(std::filesystem::exists(f.patch));
#if !defined(_WIN32)
  // Through a pipe only how far MODIFIED went is known.
  const TerminalRun piped =
      RunFed({"create", f.modified, "-", f.patch}, ReadFile(f.original), 1,
             std::chrono::milliseconds(0), false);
  EXPECT_EQ(2, piped.status);
  EXPECT_TRUE(
      Contains(piped.terminal,
               "qevtool: standard input: MODIFIED ended after 37 bytes, "
               "before ORIGINAL " +
                   f.modified + " did;"))
      << piped.terminal;
#endif
}

TEST(QevtoolUsage, QuietPrintsOnlyErrorsAndTheStatusTells) {
  Files f;
  EXPECT_EQ("", Qevtool({"create", "-q", f.original, f.modified, f.patch}).out);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case kCases[] = {
      {{"-q", "info", f.patch}, 0},
      {{"info", "--quiet", "--json", f.patch}, 0},
      {{"check", "-q", f.original, f.patch}, 1},
      {{"check", "-q", f.modified, f.patch}, 0},
      {{"apply", "-q", "-o", f.dir.Path("out.txt"), f.original, f.patch}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = Qevtool(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_EQ(ReadFile(f.modified), ReadFile(f.dir.Path("out.txt")));
  // Errors still show.
  const RunResult missing = Qevtool({"-q", "info", f.dir.Path("none.qev")});
  EXPECT_EQ(2, missing.status);
  EXPECT_TRUE(Contains(missing.err, "none.qev")) << missing.err;
}

TEST(QevtoolUsage, VerboseExplainsMore) {
  Files f;
  const RunResult create = Qevtool(
      {"create", "-v", "--no-fingerprint", f.original, f.modified, f.patch});
  ASSERT_EQ(0, create.status) << create.err;
  // "world" -> "there" (5 bytes), "end" (3) past ORIGINAL's end.
  EXPECT_TRUE(Contains(create.out, "  ORIGINAL " + f.original + ": 37 bytes\n"))
      << create.out;
  EXPECT_TRUE(Contains(
      create.out, "  MODIFIED " + f.modified + ": 340 bytes (303 longer)\n"))
      << create.out;
  EXPECT_TRUE(Contains(create.out, "  literal records: 2, carrying 8 bytes\n"))
      << create.out;
  EXPECT_TRUE(Contains(create.out, "  fill records:    0\n")) << create.out;
  EXPECT_TRUE(Contains(create.out, "  fingerprint:     none\n")) << create.out;

  const RunResult check = Qevtool({"check", "-v", f.original, f.patch});
  EXPECT_EQ(1, check.status);
  EXPECT_TRUE(
      Contains(check.out,
               "  offset 7 (0x7): 0x77, record 0 writes 0x74; 5 of the 5 "
               "bytes it writes there differ\n"))
      << check.out;
  EXPECT_TRUE(Contains(
      check.out,
      "  offset 337 (0x151): nothing, record 1 writes 0x65; 3 of the 3 "
      "bytes it writes there differ\n"))
      << check.out;

  const RunResult apply = Qevtool(
      {"apply", "-v", "-o", f.dir.Path("out.txt"), f.original, f.patch});
  EXPECT_EQ(0, apply.status) << apply.err;
  EXPECT_TRUE(Contains(apply.out, "  " + f.patch +
                                      ": 2 records, not checked against a "
                                      "fingerprint\n"))
      << apply.out;
}

TEST(QevtoolUsage, InfoShowsTheMapsLegend) {
  Files f;
  ASSERT_EQ(0, Qevtool({"create", f.original, f.modified, f.patch}).status);
  const RunResult r = Qevtool({"info", f.patch});
  EXPECT_EQ(0, r.status);
  const std::size_t map = r.out.find("map:            |");
  ASSERT_NE(std::string::npos, map) << r.out;
  EXPECT_TRUE(
      Contains(r.out.substr(map),
               "\n                 . nothing  : under half  + half or more  # "
               "all of the column written\n"))
      << r.out;
}

// --- the progress line ---------------------------------------------------

// Linux only: the line is looked at through a pseudo-terminal, and the
// interrupt is a signal.
#if !defined(_WIN32)

// ORIGINAL comes through standard input over about two seconds; MODIFIED
// is a regular file, so the size is known and a percentage shown.
struct SlowCreate {
  TempDir dir;
  std::string modified = dir.Path("modified.bin");
  std::string original = std::string(8 << 20, 'a');
  SlowCreate() {
    std::string m = original;
    for (std::size_t i = 0; i < m.size(); i += 4096) m[i] = 'b';
    WriteFile(modified, m);
  }
  TerminalRun Run(const std::vector<std::string>& options, bool on_terminal,
                  int interrupt_after = -1) {
    std::vector<std::string> args = {"create", "-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-", modified, dir.Path("out.qev")});
    return RunFed(args, original, 16, std::chrono::milliseconds(125),
                  on_terminal, interrupt_after);
  }
};

TEST(QevtoolProgress, ShownOnATerminalRedrawnInPlaceAndCleared) {
  SlowCreate c;
  const TerminalRun r = c.Run({}, true);
  ASSERT_EQ(0, r.status) << r.terminal;
  // Drawn at the start of the line, more than once, with a percentage of
  // MODIFIED's 8 MiB and a rate.
  const std::string draw = "\rcreate: ";
  const std::size_t first = r.terminal.find(draw);
  ASSERT_NE(std::string::npos, first) << r.terminal;
  EXPECT_NE(std::string::npos, r.terminal.find(draw, first + 1)) << r.terminal;
  EXPECT_TRUE(Contains(r.terminal, "% ")) << r.terminal;
  EXPECT_TRUE(Contains(r.terminal, " of 8.0 MiB, ")) << r.terminal;
  EXPECT_TRUE(Contains(r.terminal, "/s\033[K")) << r.terminal;
  // Erased at the end: nothing follows the last erase.
  const std::string erase = "\r\033[K";
  ASSERT_GE(r.terminal.size(), erase.size());
  EXPECT_EQ(erase, r.terminal.substr(r.terminal.size() - erase.size()))
      << r.terminal;
  EXPECT_EQ(std::string::npos, r.terminal.find('\n')) << r.terminal;
}

TEST(QevtoolProgress, NeverInAPipeNorWhenQuiet) {
  SlowCreate c;
  const TerminalRun piped = c.Run({}, false);
  EXPECT_EQ(0, piped.status);
  EXPECT_EQ("", piped.terminal);
  const TerminalRun quiet = c.Run({"-q"}, true);
  EXPECT_EQ(0, quiet.status);
  EXPECT_EQ("", quiet.terminal);
}

// An error in the middle of the work first erases the line.
TEST(QevtoolProgress, ErasedBeforeAnError) {
  SlowCreate c;
  // ORIGINAL longer than MODIFIED: found only at MODIFIED's end.
  c.original += "x";
  const TerminalRun r = c.Run({}, true);
  EXPECT_EQ(2, r.status);
  const std::size_t error = r.terminal.find("qevtool: ");
  ASSERT_NE(std::string::npos, error) << r.terminal;
  ASSERT_NE(std::string::npos, r.terminal.find("\rcreate: ")) << r.terminal;
  EXPECT_EQ("\r\033[K", r.terminal.substr(error - 4, 4)) << r.terminal;
}

// Interrupted, the run ends by the signal and leaves no half line.
TEST(QevtoolProgress, ErasedWhenInterrupted) {
  SlowCreate c;
  const TerminalRun r = c.Run({}, true, 12);
  EXPECT_EQ(SIGINT, r.signal);
  ASSERT_NE(std::string::npos, r.terminal.find("\rcreate: ")) << r.terminal;
  const std::string erase = "\r\033[K";
  ASSERT_GE(r.terminal.size(), erase.size());
  EXPECT_EQ(erase, r.terminal.substr(r.terminal.size() - erase.size()))
      << r.terminal;
  EXPECT_FALSE(std::filesystem::exists(c.dir.Path("out.qev")));
}

#endif  // !defined(_WIN32)

}  // namespace

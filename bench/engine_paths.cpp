// Times the apply engine's two ways of writing a regular target on the
// system it runs on (built for Windows, it runs under wine): through a
// mapping, and by positioned writes. bench/engine_paths.sh drives it.
//
// Usage: qev_bench_engine_paths mapped|positioned TARGET PATCH
// Applies PATCH (a whole patch file, header included) to TARGET in place and
// prints the milliseconds the engine took, without the process's start.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "qev/apply.h"
#include "qev/format.h"
#include "qev/io.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "mapped") != 0 &&
                    std::strcmp(argv[1], "positioned") != 0)) {
    std::fprintf(stderr, "usage: %s mapped|positioned TARGET PATCH\n", argv[0]);
    return 2;
  }
  qev::io::SetUpProcess();
  qev::io::Result<qev::io::File> target = qev::io::File::OpenReadWrite(argv[2]);
  qev::io::Result<qev::io::File> patch = qev::io::File::OpenRead(argv[3]);
  if (!target.ok() || !patch.ok()) {
    std::fprintf(stderr, "cannot open the files\n");
    return 2;
  }
  qev::ApplyOptions options;
  options.target_access = std::strcmp(argv[1], "mapped") == 0
                              ? qev::TargetAccess::kAuto
                              : qev::TargetAccess::kPositionedWrites;
  const auto start = std::chrono::steady_clock::now();
  const qev::ApplyResult result =
      qev::ApplyRecordList(patch.value, qev::kHeaderSize, target.value, options);
  const bool closed = !target.value.Close();
  const auto end = std::chrono::steady_clock::now();
  if (!result.ok() || !closed) {
    std::fprintf(stderr, "the patch was not applied\n");
    return 1;
  }
  std::printf("%.1f\n",
              std::chrono::duration<double, std::milli>(end - start).count());
  return 0;
}

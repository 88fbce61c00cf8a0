// QEVpatch: applies a QEV patch to a file in place.

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fail.h"
#include "messages.h"
#include "qev/format.h"
#include "run_state.h"

void Fail(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
  std::exit(1);
}

void syntax() {
  std::printf("%s", kBanner);
  std::printf("%s", kCredits);
  std::fputs(kUsageLine, stdout);
  std::fputs(kOptionLine, stdout);
  std::fflush(stdout);
}

// Opens `Filename` in stream mode `mode` for the whole run; nullptr when it
// cannot be opened. The probe is the open itself: a named pipe closed after a
// probe would lose its writer, and a name taken away between a probe and a
// second open would patch another file than the one probed.
std::FILE* CheckFile(const char* Filename, const char* mode) {
  return std::fopen(Filename, mode);
}

namespace {

// True when both streams are the same file, whatever names lead to it.
bool SameFile(std::FILE* a, std::FILE* b) {
  struct stat sa;
  struct stat sb;
  return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Every buffer of the run falls back to a small one when memory is short, so
// a run under a tight memory limit still applies its patch. What is left to
// allocate is a few bytes while the patch header is read (its description);
// should even that fail, the patch could not be read, and no exception may
// end the process with an abort.
int main(int argc, char** argv) try {
  // A write past the file size limit must fail like any other write instead
  // of killing the process half-way.
  std::signal(SIGXFSZ, SIG_IGN);

  if (argc < 3) {
    syntax();
    return 1;
  }
  const char* File1 = nullptr;
  const char* File2 = nullptr;
  int mode = 0;
  for (int k = 1; k < argc; ++k) {
    const char* word = argv[k];
    if (word[0] == '-') {
      if (word[1] == 'q') {
        Quiet = 1;
        continue;
      }
      std::printf(kUnknownOption, word[1]);
      syntax();
      return 1;
    }
    if (mode == 2) {
      std::fputs(kTooMuchOptions, stdout);
      syntax();
      return 1;
    }
    (mode == 0 ? File1 : File2) = word;
    ++mode;
  }
  if (mode < 2) {
    syntax();
    return 1;
  }

  ORGFile = CheckFile(File1, "rb+");
  if (ORGFile == nullptr) return 1;
  MOKFile = CheckFile(File2, "rb");
  if (MOKFile == nullptr) return 1;
  // Unbuffered, so that the record stage finds the patch exactly where the
  // header ended even when the patch is a pipe.
  std::setvbuf(MOKFile, nullptr, _IONBF, 0);
  if (SameFile(ORGFile, MOKFile)) Fail(kSameFile);

  if (!Quiet) {
    std::printf("%s", kBanner);
    std::printf("%s", kCredits);
    std::fflush(stdout);
  }
  ReadStdHeader();
  if (!Quiet) {
    std::fputs(kProgress, stdout);
    std::fflush(stdout);
  }
  std::fseek(ORGFile, 0, SEEK_SET);
  std::fseek(MOKFile, static_cast<long>(qev::kHeaderSize), SEEK_SET);
  ReadPatch();

  const bool closed = std::fclose(ORGFile) == 0;
  ORGFile = nullptr;
  if (!closed) Fail(kWriteFailed);
  std::fclose(MOKFile);
  MOKFile = nullptr;
  return 0;
} catch (const std::bad_alloc&) {
  Fail(kReadFailed);
}

// QEVpatch: applies a QEV patch to a file in place.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fail.h"
#include "messages.h"
#include "qev/io.h"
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

// Opens `Filename` for the whole run, for reading and writing (without
// creating or truncating it) when `ForWriting`, else for reading; 1 when it
// is open, 0 when it cannot be opened. The probe is the open itself: a named
// pipe closed after a probe would lose its writer, and a name taken away
// between a probe and a second open would patch another file than the one
// probed.
int CheckFile(const char* Filename, bool ForWriting, qev::io::File* File) {
  qev::io::Result<qev::io::File> opened =
      ForWriting ? qev::io::File::OpenReadWrite(Filename)
                 : qev::io::File::OpenRead(Filename);
  if (!opened.ok()) return 0;
  *File = std::move(opened.value);
  return 1;
}

namespace {

// True when both files are the same file, whatever names lead to it.
bool SameFile(const qev::io::File& a, const qev::io::File& b) {
  const qev::io::Result<qev::io::FileInfo> ia = a.Info();
  const qev::io::Result<qev::io::FileInfo> ib = b.Info();
  return ia.ok() && ib.ok() && ia.value.id == ib.value.id;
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
  qev::io::SetUpProcess();
  // As UTF-8 (on Windows taken from the wide command line), so that a name
  // in any script opens the file it names.
  const std::vector<std::string> args = qev::io::Arguments(argc, argv);

  if (args.size() < 3) {
    syntax();
    return 1;
  }
  const char* File1 = nullptr;
  const char* File2 = nullptr;
  int mode = 0;
  for (std::size_t k = 1; k < args.size(); ++k) {
    const char* word = args[k].c_str();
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

  if (CheckFile(File1, true, &ORGFile) == 0) return 1;
  if (CheckFile(File2, false, &MOKFile) == 0) return 1;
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
  ReadPatch();

  if (ORGFile.Close()) Fail(kWriteFailed);
  MOKFile.Close();
  return 0;
} catch (const std::bad_alloc&) {
  Fail(kReadFailed);
}

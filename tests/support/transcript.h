#ifndef QEV_TESTS_SUPPORT_TRANSCRIPT_H_
#define QEV_TESTS_SUPPORT_TRANSCRIPT_H_

// A record of what each case of a table printed, so that two builds of one
// program (Linux and Windows) can be shown to print the same bytes: with
// QEV_TRANSCRIPT naming a file, every case noted appends one line to it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/run_process.h"

namespace qev_test {

// Appends "TABLE<tab>CASE<tab>STATUS<tab>OUTPUT" with OUTPUT's bytes other
// than printable ASCII written as \xNN; does nothing without QEV_TRANSCRIPT.
inline void NoteCase(const std::string& table, const std::string& name,
                     const RunResult& r) {
  const char* path = std::getenv("QEV_TRANSCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::string line =
      table + "\t" + name + "\t" + std::to_string(r.status) + "\t";
  for (const char ch : r.out) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      line.push_back(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      line += hex;
    }
  }
  line.push_back('\n');
  if (std::FILE* f = std::fopen(path, "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// Notes that a case of the table cannot run on this system.
inline void NoteSkipped(const std::string& table, const std::string& name) {
  RunResult skipped;
  skipped.status = -2;
  skipped.out = "(not run on this system)";
  NoteCase(table, name, skipped);
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_TRANSCRIPT_H_

#include <cstdint>
#include <cstdio>

#include "fail.h"
#include "messages.h"
#include "qev/format.h"
#include "run_state.h"

namespace {

void CloseBoth() {
  ORGFile.Close();
  MOKFile.Close();
}

}  // namespace

void ReadStdHeader() {
  // A short read leaves zeros behind: no magic, method 0, the description
  // ending where the file does. A failed read counts what came before it.
  std::uint8_t raw[qev::kHeaderSize] = {};
  const std::size_t got = MOKFile.Read(raw, sizeof raw).value;
  qev::Header header;
  switch (qev::ParseHeader(raw, got, &header)) {
    case qev::HeaderStatus::kOk:
      break;
    case qev::HeaderStatus::kBadMagic:
      CloseBoth();
      Fail(kNotAPatch);
    case qev::HeaderStatus::kUnknownMethod:
      CloseBoth();
      Fail(kUnknownMethod);
  }
  if (!Quiet) {
    std::printf(kDescriptionLine, header.description.c_str());
    std::fflush(stdout);
  }
}

#include <cstdio>

#include "fail.h"
#include "messages.h"
#include "qev/apply.h"
#include "run_state.h"

void ReadPatch() {
  switch (qev::ApplyRecordList(fileno(MOKFile), fileno(ORGFile))) {
    case qev::ApplyStatus::kOk:
      return;
    case qev::ApplyStatus::kTruncated:
      Fail(kPatchTruncated);
    case qev::ApplyStatus::kSeekFailed:
      Fail(kSeekFailed);
    case qev::ApplyStatus::kWriteFailed:
      Fail(kWriteFailed);
    case qev::ApplyStatus::kReadFailed:
      Fail(kReadFailed);
  }
}

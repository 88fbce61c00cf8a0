/*
 * Applies the patch's records to the target and turns each failure status into its message and
 * exit; a negative offset is reported as a failed seek.
 */
#include "fail.h"
#include "messages.h"
#include "qev/apply.h"
#include "qev/format.h"
#include "run_state.h"

void ReadPatch() {
  switch (qev::ApplyRecordList(MOKFile, qev::kHeaderSize, ORGFile).status) {
    case qev::ApplyStatus::kOk:
      return;
    case qev::ApplyStatus::kTruncated:
      Fail(kPatchTruncated);
    case qev::ApplyStatus::kNegativeOffset:
    case qev::ApplyStatus::kSeekFailed:
      Fail(kSeekFailed);
    case qev::ApplyStatus::kWriteFailed:
      Fail(kWriteFailed);
    case qev::ApplyStatus::kReadFailed:
      Fail(kReadFailed);
  }
}

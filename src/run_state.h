#ifndef QEV_SRC_RUN_STATE_H_
#define QEV_SRC_RUN_STATE_H_

// The state of one QEVpatch run, shared by the command line and the two
// patch stages.

#include <cstdio>

extern int Quiet;              // 1 once -q was given: no banner, description or progress
extern std::FILE* ORGFile;     // the target, opened "rb+"
extern std::FILE* MOKFile;     // the patch, opened "rb", unbuffered

// Checks the patch header at the start of MOKFile and shows its description.
// Returns only when the header is accepted; otherwise prints why, closes both
// files and ends the process with status 1.
void ReadStdHeader();

// Applies the record list from MOKFile's position to ORGFile. Returns once the
// list is applied to its end; otherwise prints why and ends the process with
// status 1, leaving the target as it was when the patch is refused before
// its first write.
void ReadPatch();

#endif  // QEV_SRC_RUN_STATE_H_

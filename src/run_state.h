#ifndef QEV_SRC_RUN_STATE_H_
#define QEV_SRC_RUN_STATE_H_

// The state of one QEVpatch run, shared by the command line and the two
// patch stages.

#include "qev/io.h"

extern int Quiet;  // 1 once -q was given: no banner, description or progress
// The target, open for reading and writing (never created or truncated).
extern qev::io::File ORGFile;
// The patch, open for reading.
extern qev::io::File MOKFile;

// Checks the patch header at the start of MOKFile (bytes 0 to 55, read from
// where the freshly opened file stands) and shows its description. Returns
// only when the header is accepted; otherwise prints why, closes both files
// and ends the process with status 1.
void ReadStdHeader();

// Applies the record list, from byte 56 of MOKFile, to ORGFile. A patch that
// cannot be positioned (a pipe) is read on from where the header ended.
// Returns once the list is applied to its end; otherwise prints why and ends
// the process with status 1, leaving the target as it was when the patch is
// refused before its first write.
void ReadPatch();

#endif  // QEV_SRC_RUN_STATE_H_

/*
 * Holds the single definitions behind the extern declarations; no file is opened here.
 */
#include "run_state.h"

int Quiet = 0;
qev::io::File ORGFile;
qev::io::File MOKFile;

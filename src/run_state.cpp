#include "run_state.h"

int Quiet = 0;
std::FILE* ORGFile = nullptr;
std::FILE* MOKFile = nullptr;

// The program ending.
#include "fail.h"

#include <cstdio>
#include <cstdlib>

namespace {
void (*endHook)(int) = nullptr;
}

void setEndProgramHook(void (*hook)(int)) { endHook = hook; }

void endProgram(int status)
{
    fflush(stdout);
    if (endHook != nullptr)
        endHook(status);
    exit(status);
}

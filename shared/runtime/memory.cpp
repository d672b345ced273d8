// Messages for exhausted memory.
#include "memory.h"

#include <cstdio>
#include <string>

#include "fail.h"

namespace {
// Builds the texts for failed large allocations and throws them as ProgramError with status 1,
// with sizes in GiB.
const double gib = 1024.0 * 1024.0 * 1024.0;
}  // namespace

void splineOutOfMemory(int K)
{
    // K = 20000 gives a side of 20004 and, at 8 bytes per entry, about 3.0 GiB.
    double side = double(K) + 4.0;
    throw ProgramError(formatted("Out of memory for the dense field: %d correspondences make a thin-plate-spline "
                                 "system of %.0f x %.0f doubles (%.1f GiB). Use fewer correspondences (vorlith with a "
                                 "longer non-maximum suppression, -N) or a machine with more memory. Exiting.\n",
                                 K, side, side, side * side * 8.0 / gib),
                       1);
}

void gridOutOfMemory(int m, int n, int o, int planes)
{
    // Multiplying as doubles keeps large grids from overflowing int; 256x256x256 with 16 planes
    // gives 1.0 GiB.
    double bytes = double(m) * double(n) * double(o) * double(planes) * 4.0;
    throw ProgramError(formatted("Out of memory for the %dx%dx%d grid: its %d working planes of floats take %.1f GiB. "
                                 "Use a machine with more memory. Exiting.\n",
                                 m, n, o, planes, bytes / gib),
                       1);
}

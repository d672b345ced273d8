// vorlith: large-motion correspondences between a fixed and a moving volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cli/cli.h"
#include "io/image.h"
#include "runtime/fail.h"
#include "level.h"
#include "runtime/memory.h"
#include "options.h"
#include "runtime/timer.h"

namespace {

// The run works on the fixed volume's grid; other grids would be read out of bounds.
void requireFixedGrid(Image fixed, Image other, const char* what, const char* path)
{
    if (other.m != fixed.m || other.n != fixed.n || other.o != fixed.o) {
        throw ProgramError(formatted("The %s %s is %dx%dx%d but the fixed volume is %dx%dx%d; all volumes must share "
                                     "one grid. Exiting.\n",
                                     what, path, other.m, other.n, other.o, fixed.m, fixed.n, fixed.o),
                           1);
    }
}

void printLevelParameters(const RegistrationParameters& p, int level)
{
    if (level == 1)
        printf("refinement stage: ");
    printf("alpha=%4.2f, search-radius:%d, non-max:%d,\nquant:%d, patch-radius:%d, skip:%d, sigma:%4.2f\n", p.alpha,
           p.searchRadius[level], p.nonMax[level], p.quant[level], p.patchRadius[level], p.skip[level], p.sigma);
}

int run(int argc, char** argv)
{
    RegistrationParameters p = vorlith::parseArguments(argc, argv);
    Image fixed = readImage(p.fixedPath);
    Image mask = readImage(p.maskPath);
    Image moving = readImage(p.movingPath);
    requireFixedGrid(fixed, mask, "mask", p.maskPath.c_str());
    requireFixedGrid(fixed, moving, "moving volume", p.movingPath.c_str());
    const int N = fixed.m * fixed.n * fixed.o;

    printf("=== Estimating large motion vorlith ===\n");
    // Run-long buffers: the field, the warped moving volume and the Foerstner
    // response with its working planes (the levels report their own memory).
    std::vector<float> field, warpedVoxels;
    try {
        field.assign(3 * size_t(N), 0.0f);
        warpedVoxels.assign(moving.data, moving.data + N);
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(fixed.m, fixed.n, fixed.o, 3 + 4);
    }
    Image warped = moving;
    warped.data = warpedVoxels.data();
    int lastLevel = 1;
    if (p.searchRadius[1] == 0) {
        printf("without refinement stage.\n");
        lastLevel = 0;
    }
    Image response;
    try {
        response = runPreparation(fixed, p.sigma);
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(fixed.m, fixed.n, fixed.o, 7 + 10);
    }

    timeval start = wallClock();
    bool written = true;
    Image fixedDescriptor;
    for (int level = 0; level <= lastLevel; level++) {
        printLevelParameters(p, level);
        written = registerLevel(p, level, level == lastLevel, fixed, mask, moving, warped, response, field.data(),
                                fixedDescriptor) &&
                  written;
    }
    delete[] fixedDescriptor.mind;
    printf("Total computation time %4.2f secs.\n", secondsSince(start));
    delete[] fixed.data;
    delete[] mask.data;
    delete[] moving.data;
    delete[] response.data;
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

// vorlithmask: writes a lung mask of a prepared fixed volume (values in HU).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/image.h"
#include "io/output.h"
#include "lungmask.h"
#include "maskoptions.h"
#include "runtime/timer.h"

namespace {

int run(int argc, char** argv)
{
    MaskOptions options = vorlithmask::parseArguments(argc, argv);
    const std::string& input = options.input;
    const std::string& output = options.output;
    requireWritableOutput(output, 'O', "lung mask to write");
    Image fixed = readImage(input);
    requireFiniteVoxels(fixed, "fixed volume", input);
    const Grid grid = fixed.grid();
    timeval start = wallClock();
    Image mask(grid);
    mask.geometry = fixed.geometry;  // the mask lies on the fixed volume's grid
    int64_t count = lungMask(fixed.data.data(), grid.m, grid.n, grid.o, mask.data.data());
    fixed = Image();  // released before the mask is written
    if (count == 0) {
        printf("No lung found in %s: no air-like region below %.0f HU inside the body.\n", input.c_str(),
               lungMaskThreshold);
        return 1;
    }
    printf("Lung mask of %lld voxels in %4.2f secs.\n", static_cast<long long>(count), secondsSince(start));
    return writeImage(output, mask, mask.geometry) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

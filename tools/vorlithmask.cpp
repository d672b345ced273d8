// vorlithmask: writes a lung mask of a prepared fixed volume (values in HU).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/image.h"
#include "lungmask.h"
#include "runtime/timer.h"

int main(int argc, char** argv)
{
    std::string input, output;
    const std::string rule(77, '=');
    const std::vector<std::string> usage = {rule, "Usage (required input arguments):",
                                            "./vorlithmask -F fixed.nii.gz -O mask.nii.gz", rule};
    const std::vector<CliOption> table = {
        {'F', true, true, "fixed volume in HU", [&](const char* v) { input = v; }},
        {'O', true, true, "lung mask to write", [&](const char* v) { output = v; }},
    };
    parseCommandLine(argc, argv, 4, usage, table, 2);
    Image fixed = readImage(input);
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

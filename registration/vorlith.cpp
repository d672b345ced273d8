// vorlith: large-motion correspondences between a fixed and a moving volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cli/cli.h"
#include "io/image.h"
#include "io/output.h"
#include "runtime/fail.h"
#include "spline/tps.h"
#include "level.h"
#include "runtime/memory.h"
#include "options.h"
#include "runtime/timer.h"

namespace {

// The run works on the fixed volume's grid; other grids would be read out of bounds.
void requireFixedGrid(const Image& fixed, const Image& other, const char* what, const char* path)
{
    if (other.m != fixed.m || other.n != fixed.n || other.o != fixed.o) {
        throw ProgramError(formatted("The %s %s is %dx%dx%d but the fixed volume is %dx%dx%d; all volumes must share "
                                     "one grid. Exiting.\n",
                                     what, path, other.m, other.n, other.o, fixed.m, fixed.n, fixed.o),
                           1);
    }
}

// Level 0's dense field, which the next level and vorlithwarp rely on, is a
// thin-plate spline sampled with central differences: 3 voxels per axis at least.
void requireUsableGrid(const Image& fixed, const std::string& path)
{
    if (fixed.m < 3 || fixed.n < 3 || fixed.o < 3)
        throw ProgramError(formatted("The fixed volume %s is %dx%dx%d; registration needs at least 3x3x3 voxels (the "
                                     "dense field needs 3 along each axis). Exiting.\n",
                                     path.c_str(), fixed.m, fixed.n, fixed.o),
                           1);
}

// Keypoints are taken only where the mask is 0.5 or more.
void requireMaskedVoxels(const Image& mask, const std::string& path)
{
    for (float v : mask.data)
        if (v >= 0.5f)
            return;
    throw ProgramError("The mask " + path + " is empty: no voxel is 0.5 or above, so no keypoint can be taken. Give "
                       "-m a mask that marks the region to register. Exiting.\n",
                       1);
}

void printLevelParameters(const RegistrationParameters& p, int level)
{
    if (level == 1)
        printf("refinement stage: ");
    printf("alpha=%4.2f, search-radius:%d, non-max:%d,\nquant:%d, patch-radius:%d, skip:%d, sigma:%4.2f\n", p.alpha,
           p.searchRadius[level], p.nonMax[level], p.quant[level], p.patchRadius[level], p.skip[level], p.sigma);
}

// The three volumes on one grid.
RegistrationRun readVolumes(const RegistrationParameters& p)
{
    RegistrationRun run;
    std::vector<Image> volumes = readImages({p.fixedPath, p.maskPath, p.movingPath});
    run.fixed = std::move(volumes[0]);
    run.mask = std::move(volumes[1]);
    run.moving = std::move(volumes[2]);
    requireFixedGrid(run.fixed, run.mask, "mask", p.maskPath.c_str());
    requireFixedGrid(run.fixed, run.moving, "moving volume", p.movingPath.c_str());
    requireFiniteVoxels(run.fixed, "fixed volume", p.fixedPath);
    requireFiniteVoxels(run.mask, "mask", p.maskPath);
    requireFiniteVoxels(run.moving, "moving volume", p.movingPath);
    requireUsableGrid(run.fixed, p.fixedPath);
    requireMaskedVoxels(run.mask, p.maskPath);
    if (p.accurate)
        run.regions = requireFewRegions(run.mask.data.data(), int64_t(run.mask.data.size()), p.maskPath);
    return run;
}

// Run-long buffers: the field, the warped moving volume and the Foerstner
// response with its working planes (the levels report their own memory).
void prepareRun(RegistrationRun& run, const RegistrationParameters& p)
{
    const Grid grid = run.fixed.grid();
    try {
        run.field.assign(fieldPlaneCount * size_t(grid.voxelCount()), 0.0f);
        run.warped = run.moving.copy();
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(grid.m, grid.n, grid.o, 3 + 4);
    }
    if (p.searchRadius[1] == 0)
        printf("without refinement stage.\n");
    try {
        runPreparation(run, p.sigma);
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(grid.m, grid.n, grid.o, 7 + 10);
    }
}

int run(int argc, char** argv)
{
    RegistrationParameters p = vorlith::parseArguments(argc, argv);
    requireWritableOutput(p.outputPath, 'O', "output correspondence file");
    RegistrationRun run = readVolumes(p);
    printf("=== Estimating large motion vorlith ===\n");
    prepareRun(run, p);

    const int lastLevel = p.searchRadius[1] == 0 ? 0 : 1;
    timeval start = wallClock();
    bool written = true;
    for (int level = 0; level <= lastLevel; level++) {
        printLevelParameters(p, level);
        written = registerLevel(p, level, level == lastLevel, run) && written;
    }
    printf("Total computation time %4.2f secs.\n", secondsSince(start));
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

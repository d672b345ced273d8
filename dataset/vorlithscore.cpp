// vorlithscore: the target registration error of a correspondence file on a
// lung CT case's landmarks (mean, median and maximum in mm).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "spline/correspondence.h"
#include "runtime/fail.h"
#include "geometry.h"
#include "io/image.h"
#include "landmarks.h"
#include "runtime/memory.h"
#include "scoreoptions.h"
#include "runtime/timer.h"

namespace {

[[noreturn]] void refuseInput(const std::string& message)
{
    throw ProgramError(message + " Exiting.\n", 1);
}

int run(int argc, char** argv)
{
    ScoreOptions p = vorlithscore::parseArguments(argc, argv);
    const Grid grid = readImage(p.fixedPath).grid();  // only the grid is needed
    const int m = grid.m, n = grid.n, o = grid.o;
    if (m < 3 || n < 3 || o < 3)
        refuseInput(std::string("The fixed volume ") + p.fixedPath + " is " + std::to_string(m) + "x" +
                    std::to_string(n) + "x" + std::to_string(o) + "; the dense field needs at least 3 voxels per axis.");
    CorrespondenceField dense = correspondenceField(p.correspondencePath.c_str(), grid, fieldPlaneCount);
    if (!dense.loaded)
        return 1;
    printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(dense.fitStart));
    if (!dense.solved)
        refuseInput(std::string("No dense field follows from ") + p.correspondencePath + ".");

    const int64_t N = grid.voxelCount();
    const float* field = dense.field.data();
    std::vector<float> distances(copdLandmarkCount);
    float mean = copdDistance(p.folder.c_str(), distances.data(), fieldPlane(field, fieldPlaneU, N),
                              fieldPlane(field, fieldPlaneV, N), fieldPlane(field, fieldPlaneW, N), m, n, o,
                              p.caseNumber);
    if (std::isnan(mean))
        refuseInput(std::string("No TRE for case#") + std::to_string(p.caseNumber) + ": the landmark files in " +
                    p.folder + " are incomplete.");
    std::vector<float> sorted = distances;
    std::nth_element(sorted.begin(), sorted.begin() + 150, sorted.end());
    float median = sorted[150];
    float maximum = *std::max_element(distances.begin(), distances.end());
    printf("Average TRE for case#%d: %4.3f mm, median: %4.3f mm, maximum: %4.3f mm\n", p.caseNumber, mean, median,
           maximum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

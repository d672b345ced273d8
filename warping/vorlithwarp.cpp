// vorlithwarp: warps a moving volume with the thin-plate-spline field of a
// correspondence file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "spline/correspondence.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "volume/interp.h"
#include "runtime/memory.h"
#include "runtime/timer.h"
#include "warpoptions.h"

namespace {

int run(int argc, char** argv)
{
    WarpOptions files = vorlithwarp::parseArguments(argc, argv);

    Image moving = readImage(files.movingPath);
    std::unique_ptr<float[]> movingVoxels(moving.data);  // released on every return
    int m = moving.m, n = moving.n, o = moving.o;
    std::vector<int> keypoints;
    std::vector<float> displacements;
    if (!loadCorrespondences(files.correspondencePath.c_str(), m, n, o, keypoints, displacements))
        return 1;

    size_t N = size_t(m) * n * o;
    std::vector<float> field, warped;
    try {
        field.resize(3 * N);
        warped.resize(N);
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(m, n, o, 5);  // the moving volume, the field and the warped volume
    }
    timeval start = wallClock();
    bool solved = fitCorrespondenceField(field.data(), displacements, keypoints, m, n, o);
    if (!solved)
        return 1;
    interp3(warped.data(), moving.data, field.data(), field.data() + N, field.data() + 2 * N, m, n, o, m, n, o, true);
    printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(start));

    Image output;
    output.data = warped.data();
    output.m = m, output.n = n, output.o = o;
    bool written = writeImage(files.warpedPath, output, {1.0f, 1.0f, 1.0f});
    if (!files.fieldPath.empty())
        written = writeDisplacementField(files.fieldPath, field.data(), m, n, o, readVoxelSize(files.movingPath)) &&
                  written;
    if (!files.jacobianPath.empty()) {
        // The warped volume is written; its buffer now holds the determinant.
        jacobianDeterminant(warped.data(), field.data(), m, n, o);
        printf("%s", jacobianSummaryLine(jacobianSummary(warped.data(), int64_t(N))).c_str());
        written = writeImage(files.jacobianPath, output, {1.0f, 1.0f, 1.0f}) && written;
    }
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

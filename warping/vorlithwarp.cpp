// vorlithwarp: warps a moving volume with the thin-plate-spline field of a
// correspondence file.
#include <cstdio>
#include <cstring>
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

int main(int argc, char** argv)
{
    WarpFiles files = vorlithwarp::parseArguments(argc, argv);

    Image moving = readImage(files.movingPath);
    const Grid grid = moving.grid();
    const int m = grid.m, n = grid.n, o = grid.o;
    // The moving volume, the field and the warped volume.
    const int planesHeld = 1 + fieldPlaneCount + 1;
    CorrespondenceField dense = correspondenceField(files.correspondencePath, grid, planesHeld);
    if (!dense.loaded || !dense.solved)
        return 1;
    const float* field = dense.field.data();
    const int64_t N = grid.voxelCount();
    Image warped;
    try {
        warped = Image(grid);
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(m, n, o, planesHeld);
    }
    interp3(warped.data.data(), moving.data.data(), fieldPlane(field, fieldPlaneU, N),
            fieldPlane(field, fieldPlaneV, N), fieldPlane(field, fieldPlaneW, N), m, n, o, m, n, o, true);
    printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(dense.fitStart));

    // Every output lies on the moving volume's grid and carries its header.
    bool written = writeImage(files.warpedPath, warped, moving.geometry);
    if (files.fieldPath[0] != '\0')
        written = writeDisplacementField(files.fieldPath, field, m, n, o, moving.geometry) && written;
    if (files.jacobianPath[0] != '\0') {
        // The warped volume is written; its buffer now holds the determinant.
        jacobianDeterminant(warped.data.data(), field, m, n, o);
        printf("%s", jacobianSummaryLine(jacobianSummary(warped.data.data(), N)).c_str());
        written = writeImage(files.jacobianPath, warped, moving.geometry) && written;
    }
    return written ? 0 : 1;
}

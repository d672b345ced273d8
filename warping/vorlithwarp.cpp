// vorlithwarp: warps a moving volume with the thin-plate-spline field of a
// correspondence file; given the fixed volume, its outputs lie in the fixed
// volume's physical space.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "spline/correspondence.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "io/output.h"
#include "volume/interp.h"
#include "runtime/fail.h"
#include "runtime/memory.h"
#include "runtime/timer.h"
#include "points.h"
#include "warpoptions.h"

namespace {

// Relaxation of the accurate path's spline at each keypoint, voxels: its
// keypoints are all on structure and come drawn towards their neighbours by
// how loosely each is determined, so the spline evens out only what is left.
const double accurateSmoothing = 5.0;

bool given(const std::string& name) { return !name.empty(); }

// The point options belong together and need the fixed volume's header.
PointSpace checkPointOptions(const WarpOptions& files)
{
    PointSpace space = PointSpace::world;
    if (given(files.pointSpace) && !parsePointSpace(files.pointSpace, space))
        refuseOption("Invalid point space " + std::string(files.pointSpace) + " for -x: use ras, lps or voxel.");
    if (given(files.pointsPath) != given(files.movedPointsPath))
        refuseOption("-X and -Y go together: -X names the points to read, -Y the moved points to write.");
    if (given(files.pointsPath) && !given(files.fixedPath))
        refuseOption("-X needs -F fixed.nii.gz: the points are placed by the fixed volume's header.");
    return space;
}

// Before anything is read: the point file can be read, every output can be written.
void checkFiles(const WarpOptions& files)
{
    if (given(files.pointsPath))
        requireReadableInput(files.pointsPath, 'X', "points of the fixed volume");
    requireWritableOutput(files.warpedPath, 'W', "warped volume to write");
    const std::pair<const std::string*, std::pair<char, const char*>> outputs[] = {
        {&files.fieldPath, {'D', "dense displacement field to write"}},
        {&files.jacobianPath, {'J', "Jacobian determinant volume to write"}},
        {&files.movedPointsPath, {'Y', "moved points to write"}}};
    for (const auto& output : outputs)
        if (given(*output.first))
            requireWritableOutput(*output.first, output.second.first, output.second.second);
}

// A volume read for its header or mask must lie on the moving volume's grid.
void requireGrid(const Image& volume, const Grid& grid, const char* path)
{
    if (volume.m != grid.m || volume.n != grid.n || volume.o != grid.o) {
        throw ProgramError(formatted("File error. %s has dimensions %dx%dx%d; the moving volume has %dx%dx%d. Exiting.\n",
                                     path, volume.m, volume.n, volume.o, grid.m, grid.n, grid.o),
                           1);
    }
}

// The spline settings of the field: the default one, or the accurate path's,
// which keeps to each label of a mask of several (lobes), blended over
// regionBlendMm either side of their borders with each label's own motion
// kept along them (voxelSize: the fixed grid's, where the mask and the field
// lie). lobes: the mask holds several labels. volumeFactor: what -J
// multiplies the voxel map's determinant by, so that the slide's floor holds
// for the determinant -J writes (its size: a header that flips the
// handedness flips every determinant's sign).
TpsSettings accurateField(bool accurate, const Image& mask, bool lobes, const float* voxelSize, double volumeFactor)
{
    TpsSettings settings = correspondenceFieldSettings;
    if (accurate) {
        settings.centred = true;
        settings.smoothing = accurateSmoothing;
        if (lobes) {
            slideAcrossRegions(settings, mask.data.data(), voxelSize);
            if (std::fabs(volumeFactor) > 0.0)
                settings.slideFloor /= std::fabs(volumeFactor);
        }
    }
    return settings;
}

int run(int argc, char** argv)
{
    WarpOptions files = vorlithwarp::parseArguments(argc, argv);
    const PointSpace pointSpace = checkPointOptions(files);
    const bool physical = given(files.fixedPath);
    checkFiles(files);

    // The header comes with the voxels: -W or -J may name the moving volume and replace it.
    Image moving = readImage(files.movingPath);
    requireFiniteVoxels(moving, "moving volume", files.movingPath);
    const Grid grid = moving.grid();
    const int m = grid.m, n = grid.n, o = grid.o;
    // Only the fixed volume's header is kept; the mask's voxels are.
    NiftiGeometry fixedGeometry = moving.geometry;
    if (physical) {
        Image fixed = readImage(files.fixedPath);
        requireGrid(fixed, grid, files.fixedPath.c_str());
        fixedGeometry = fixed.geometry;
    }
    Image mask;
    bool lobes = false;
    if (given(files.maskPath)) {
        mask = readImage(files.maskPath);
        requireGrid(mask, grid, files.maskPath.c_str());
        if (files.accurate)
            lobes = requireFewRegions(mask.data.data(), int64_t(mask.data.size()), files.maskPath);
    }
    // The moving volume, the field and the warped volume (and the mask).
    const int planesHeld = 1 + fieldPlaneCount + 1 + (given(files.maskPath) ? 1 : 0);
    // From the voxel map's determinant to that of fixed mm -> moving mm.
    const double volumeFactor = physical ? physicalVolumeFactor(fixedGeometry.toWorld, moving.geometry.toWorld) : 1.0;
    CorrespondenceField dense =
        correspondenceField(files.correspondencePath.c_str(), grid, planesHeld,
                            accurateField(files.accurate, mask, lobes, fixedGeometry.voxelSize, volumeFactor));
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

    // The outputs lie on the fixed grid: with -F they carry the fixed header,
    // otherwise the moving one (the two grids are then taken as one).
    bool written = writeImage(files.warpedPath, warped, fixedGeometry);
    if (given(files.fieldPath)) {
        if (physical) {
            std::vector<float> components(size_t(3 * N));
            itkDisplacement(components.data(), field, m, n, o, fixedGeometry.toWorld, moving.geometry.toWorld);
            written = writeItkDisplacementField(files.fieldPath, components.data(), m, n, o, fixedGeometry) && written;
        } else {
            written = writeDisplacementField(files.fieldPath, field, m, n, o, moving.geometry) && written;
        }
    }
    if (given(files.jacobianPath)) {
        // The warped volume is written; its buffer now holds the determinant.
        jacobianDeterminant(warped.data.data(), field, m, n, o);
        if (physical)
            for (float& det : warped.data)
                det = float(double(det) * volumeFactor);
        const bool masked = given(files.maskPath);
        const JacobianSummary summary = jacobianSummary(warped.data.data(), N, masked ? mask.data.data() : nullptr);
        if (physical || masked)
            printf("%s", jacobianMeanSummaryLine(summary, masked).c_str());
        else
            printf("%s", jacobianSummaryLine(summary).c_str());
        // A map of floats: the fastest level shrinks it as much, on every thread.
        written = writeImage(files.jacobianPath, warped, fixedGeometry, Compression::blocks) && written;
    }
    if (given(files.pointsPath))
        written = movePoints(files.pointsPath, files.movedPointsPath, pointSpace, field, grid, fixedGeometry,
                             moving.geometry) &&
                  written;
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

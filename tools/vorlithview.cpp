// vorlithview: a PNG of orthogonal slices of the fixed, moving and warped
// volumes with their differences, to check a registration at a glance.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <new>
#include <vector>

#include "cli/cli.h"
#include "spline/correspondence.h"
#include "runtime/fail.h"
#include "dataset/geometry.h"
#include "io/image.h"
#include "dataset/landmarks.h"
#include "runtime/memory.h"
#include "qaview.h"
#include "viewoptions.h"

namespace {

// Reads a volume that must lie on the fixed volume's grid.
Image readOnGrid(const std::string& path, const Image& fixed)
{
    Image image = readImage(path);
    if (image.m != fixed.m || image.n != fixed.n || image.o != fixed.o) {
        throw ProgramError(formatted("File error. %s has dimensions %dx%dx%d but the fixed volume has %dx%dx%d; the "
                                     "views need one grid. Exiting.\n",
                                     path.c_str(), image.m, image.n, image.o, fixed.m, fixed.n, fixed.o),
                           1);
    }
    return image;
}

// Landmark positions in prepared-grid voxels, in planes (i, j, k) of
// copdLandmarkCount, of which the first count are read.
struct LandmarkPlanes {
    std::vector<float> positions;
    int count = 0;
    // The read landmarks in planes of count, as the drawing takes them.
    std::vector<float> packed() const
    {
        std::vector<float> out(3 * size_t(count));
        for (int a = 0; a < 3; a++)
            for (int l = 0; l < count; l++)
                out[size_t(a) * count + l] = positions[size_t(a) * copdLandmarkCount + l];
        return out;
    }
};

// The raw landmarks of one scan; only whole landmarks count. A file without
// a single one is refused, so no picture claims an overlay it lacks.
LandmarkPlanes readScanLandmarks(const ViewOptions& opt, char letter)
{
    const int L = copdLandmarkCount;
    LandmarkPlanes raw;
    raw.positions.assign(3 * L, 0.0f);
    const std::string path = landmarkName(opt.folder.c_str(), opt.caseNumber, letter);
    raw.count = readLandmarks(path, raw.positions.data()) / 3;
    if (raw.count == 0) {
        throw ProgramError("File error. No landmarks in " + path + ". Exiting.\n", 1);
    }
    return raw;
}

// Inhale landmarks for the fixed panels and their counterparts for the moving
// panels: the inhale ones moved by the correspondences' dense field (sampled
// at the nearest voxel) when -O is given, else the exhale landmarks.
void landmarkOverlay(const ViewOptions& opt, int m, int n, int o, LandmarkPlanes& fixedMarks,
                     LandmarkPlanes& movingMarks)
{
    const int L = copdLandmarkCount;
    float inhaleTransform[16], exhaleTransform[16], inverseInhale[16];
    copdTransforms(opt.caseNumber, inhaleTransform, exhaleTransform, inverseInhale);

    LandmarkPlanes inhale = readScanLandmarks(opt, 'i');
    fixedMarks.count = inhale.count;
    fixedMarks.positions.assign(3 * L, 0.0f);
    homogMult(fixedMarks.positions.data(), inverseInhale, inhale.positions.data(), L);
    const float* p = fixedMarks.positions.data();

    movingMarks.positions.assign(3 * L, 0.0f);
    if (opt.correspondences.empty()) {
        LandmarkPlanes exhale = readScanLandmarks(opt, 'e');
        movingMarks.count = exhale.count;
        // The exhale transform is diagonal: raw = scale * position + offset.
        for (int a = 0; a < 3; a++) {
            const float scale = exhaleTransform[5 * a], offset = exhaleTransform[4 * a + 3];
            for (int l = 0; l < L; l++)
                movingMarks.positions[size_t(a) * L + l] = (exhale.positions[size_t(a) * L + l] - offset) / scale;
        }
        return;
    }

    if (m < 3 || n < 3 || o < 3) {
        throw ProgramError(
            formatted("The fixed volume is %dx%dx%d; the dense field needs at least 3 voxels per axis. Exiting.\n", m,
                      n, o),
            1);
    }
    const Grid grid{m, n, o};
    CorrespondenceField dense = correspondenceField(opt.correspondences.c_str(), grid, fieldPlaneCount);
    if (!dense.loaded)
        throw ProgramError("", 1);  // the loading printed why
    if (!dense.solved) {
        throw ProgramError("No dense field follows from " + opt.correspondences + ". Exiting.\n", 1);
    }
    const int size[3] = {m, n, o};
    movingMarks.count = inhale.count;
    for (int l = 0; l < L; l++) {
        long v[3];
        bool finite = true;
        for (int a = 0; a < 3; a++) {
            finite = finite && std::isfinite(p[size_t(a) * L + l]);
            v[a] = finite ? std::min(long(size[a] - 1), std::max(0L, std::lround(p[size_t(a) * L + l]))) : 0;
        }
        const int64_t voxel = voxelIndex(int(v[0]), int(v[1]), int(v[2]), grid);
        for (int a = 0; a < 3; a++)
            movingMarks.positions[size_t(a) * L + l] =
                p[size_t(a) * L + l] + fieldPlane(dense.field.data(), fieldPlaneOfAxis(a), grid.voxelCount())[voxel];
    }
}

int run(int argc, char** argv)
{
    ViewOptions opt = vorlithview::parseArguments(argc, argv);
    Image fixed = readImage(opt.fixed);
    Image moving = readOnGrid(opt.moving, fixed);
    Image warped;
    if (!opt.warped.empty())
        warped = readOnGrid(opt.warped, fixed);

    int point[3];
    if (opt.pointGiven) {
        const int size[3] = {fixed.m, fixed.n, fixed.o};
        for (int a = 0; a < 3; a++)
            if (opt.point[a] < 0 || opt.point[a] >= size[a])
                refuseOption("Point " + std::to_string(opt.point[0]) + "," + std::to_string(opt.point[1]) + "," +
                             std::to_string(opt.point[2]) + " given to -p lies outside the " +
                             std::to_string(fixed.m) + "x" + std::to_string(fixed.n) + "x" + std::to_string(fixed.o) +
                             " grid.");
        for (int a = 0; a < 3; a++)
            point[a] = opt.point[a];
    } else if (!opt.mask.empty()) {
        Image mask = readOnGrid(opt.mask, fixed);
        maskCentre(mask.data.data(), mask.m, mask.n, mask.o, point);
    } else {
        point[0] = fixed.m / 2, point[1] = fixed.n / 2, point[2] = fixed.o / 2;
    }

    // The overlay is read before anything is drawn or written.
    LandmarkPlanes fixedMarks, movingMarks;
    if (opt.landmarks())
        landmarkOverlay(opt, fixed.m, fixed.n, fixed.o, fixedMarks, movingMarks);

    const float* warpedVoxels = warped.data.empty() ? nullptr : warped.data.data();
    ViewLayout layout = viewLayout(fixed.m, fixed.n, fixed.o, warpedVoxels ? 5 : 3);
    std::vector<unsigned char> rgb = renderView(layout, fixed.data.data(), moving.data.data(), warpedVoxels, fixed.m,
                                                fixed.n, fixed.o, point, opt.low, opt.high, opt.checker);
    int drawnFixed = 0, drawnMoving = 0;
    if (opt.landmarks()) {
        drawnFixed = drawLandmarks(rgb, layout, 0, fixedMarks.packed().data(), fixedMarks.count, fixed.m, fixed.n,
                                   fixed.o, point);
        drawnMoving = drawLandmarks(rgb, layout, 1, movingMarks.packed().data(), movingMarks.count, fixed.m,
                                    fixed.n, fixed.o, point);
    }
    bool written = writePng(opt.output, rgb, layout.width, layout.height);
    if (!written)
        return 1;
    printf("Slices through voxel %d,%d,%d, window %.1f..%.1f.\n", point[0], point[1], point[2], opt.low, opt.high);
    if (opt.landmarks())
        printf("Landmarks of case#%d: %d inhale in the fixed panels (%d crosses), %d %s in the moving panels (%d "
               "crosses).\n",
               opt.caseNumber, fixedMarks.count, drawnFixed, movingMarks.count,
               opt.correspondences.empty() ? "exhale" : "predicted", drawnMoving);
    printf("File %s written (%dx%d pixels).\n", opt.output.c_str(), layout.width, layout.height);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

// vorlithview: a PNG of orthogonal slices of the fixed, moving and warped
// volumes with their differences, to check a registration at a glance.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <new>
#include <vector>

#include "cli/cli.h"
#include "spline/correspondence.h"
#include "runtime/fail.h"
#include "dataset/geometry.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "io/niftigeometry.h"
#include "io/output.h"
#include "dataset/landmarks.h"
#include "runtime/memory.h"
#include "qaview.h"
#include "errorfile.h"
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

// Raw exhale landmarks carried into the prepared grid. The exhale transform
// is diagonal: raw = scale * position + offset.
void exhaleOnGrid(const LandmarkPlanes& exhale, const float* exhaleTransform, LandmarkPlanes& onGrid)
{
    const int L = copdLandmarkCount;
    onGrid.count = exhale.count;
    onGrid.positions.assign(3 * L, 0.0f);
    for (int a = 0; a < 3; a++) {
        const float scale = exhaleTransform[5 * a], offset = exhaleTransform[4 * a + 3];
        for (int l = 0; l < L; l++)
            onGrid.positions[size_t(a) * L + l] = (exhale.positions[size_t(a) * L + l] - offset) / scale;
    }
}

// The field that moves the landmarks: the correspondences' dense field (-O),
// or the field file (-D) as vorlithwarp -D wrote it from them.
std::vector<float> landmarkField(const ViewOptions& opt, const Grid& grid)
{
    if (!opt.field.empty())
        return readDisplacementField(opt.field, grid, "the fixed volume " + opt.fixed);
    if (grid.m < 3 || grid.n < 3 || grid.o < 3) {
        throw ProgramError(
            formatted("The fixed volume is %dx%dx%d; the dense field needs at least 3 voxels per axis. Exiting.\n",
                      grid.m, grid.n, grid.o),
            1);
    }
    CorrespondenceField dense = correspondenceField(opt.correspondences.c_str(), grid, fieldPlaneCount);
    if (!dense.loaded)
        throw ProgramError("", 1);  // the loading printed why
    if (!dense.solved) {
        throw ProgramError("No dense field follows from " + opt.correspondences + ". Exiting.\n", 1);
    }
    return std::move(dense.field);
}

// Inhale landmarks for the fixed panels and their counterparts for the moving
// panels: the inhale ones moved by the dense field (sampled at the nearest
// voxel) when -O or -D is given, else the exhale landmarks.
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
    if (!opt.predicted()) {
        LandmarkPlanes exhale = readScanLandmarks(opt, 'e');
        exhaleOnGrid(exhale, exhaleTransform, movingMarks);
        return;
    }

    const Grid grid{m, n, o};
    const std::vector<float> field = landmarkField(opt, grid);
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
                p[size_t(a) * L + l] + fieldPlane(field.data(), fieldPlaneOfAxis(a), grid.voxelCount())[voxel];
    }
}

// The exhale landmarks beside the predicted ones (-O, -D): drawn when the case
// has them, without refusing a case that lacks them.
LandmarkPlanes trueExhale(const ViewOptions& opt)
{
    LandmarkPlanes raw, onGrid;
    raw.positions.assign(3 * copdLandmarkCount, 0.0f);
    raw.count = readLandmarks(landmarkName(opt.folder.c_str(), opt.caseNumber, 'e'), raw.positions.data()) / 3;
    float inhaleTransform[16], exhaleTransform[16], inverseInhale[16];
    copdTransforms(opt.caseNumber, inhaleTransform, exhaleTransform, inverseInhale);
    exhaleOnGrid(raw, exhaleTransform, onGrid);
    return onGrid;
}

// Per-landmark errors (mm) from a file vorlithscore -o wrote; landmarks
// without a row are NaN.
std::vector<float> readErrorFile(const std::string& path)
{
    LandmarkErrors rows;
    std::string problem;
    if (!readLandmarkErrors(path, rows, problem))
        throw ProgramError("File error. " + path + " " + problem + ". Exiting.\n", 1);
    std::vector<float> error(copdLandmarkCount, std::numeric_limits<float>::quiet_NaN());
    for (size_t r = 0; r < rows.index.size(); r++) {
        if (rows.index[r] > copdLandmarkCount)
            throw ProgramError(formatted("File error. %s names landmark %d; the case has %d. Exiting.\n", path.c_str(),
                                         rows.index[r], copdLandmarkCount),
                               1);
        error[size_t(rows.index[r] - 1)] = rows.error[r];
    }
    return error;
}

// The default point: the mask's centre of mass (else the volume centre) for
// the axial and coronal slices, the centre of one lung for the sagittal one.
void defaultPoint(const Image& fixed, const Image& mask, int point[3])
{
    if (!mask.data.empty()) {
        maskCentre(mask.data.data(), mask.m, mask.n, mask.o, point);
        point[0] = lungSliceI(mask.data.data(), true, mask.m, mask.n, mask.o);
    } else {
        point[0] = lungSliceI(fixed.data.data(), false, fixed.m, fixed.n, fixed.o);
        point[1] = fixed.n / 2, point[2] = fixed.o / 2;
    }
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ViewSettings figureSettings(const ViewOptions& opt, const int point[3])
{
    ViewSettings s;
    for (int a = 0; a < 3; a++)
        s.point[a] = point[a];
    s.low = opt.low, s.high = opt.high, s.checker = opt.checker, s.outline = opt.outline;
    readNiftiGeometry(opt.fixed, s.geometry);
    s.title = baseName(opt.fixed) + " / " + baseName(opt.moving) + (opt.warped.empty() ? "" : " / " + baseName(opt.warped));
    char text[256];
    snprintf(text, sizeof(text), "slices through voxel %d,%d,%d   window %.0f..%.0f   voxels %.2f x %.2f x %.2f mm",
             point[0], point[1], point[2], double(opt.low), double(opt.high), double(s.geometry.voxelSize[0]),
             double(s.geometry.voxelSize[1]), double(s.geometry.voxelSize[2]));
    s.subtitle = text;
    if (opt.landmarks())
        s.subtitle += "   case " + std::to_string(opt.caseNumber);
    return s;
}

// Landmark sets for the figure, each in planes of copdLandmarkCount with the
// unread ones NaN.
std::vector<float> figurePlanes(const LandmarkPlanes& planes)
{
    std::vector<float> out = planes.positions;
    for (int a = 0; a < 3; a++)
        for (int l = planes.count; l < copdLandmarkCount; l++)
            out[size_t(a) * copdLandmarkCount + l] = std::numeric_limits<float>::quiet_NaN();
    return out;
}

int run(int argc, char** argv)
{
    ViewOptions opt = vorlithview::parseArguments(argc, argv);
    requireWritableOutput(opt.output, 'P', "PNG to write");
    Image fixed = readImage(opt.fixed);
    Image moving = readOnGrid(opt.moving, fixed);
    Image warped;
    if (!opt.warped.empty())
        warped = readOnGrid(opt.warped, fixed);
    Image mask, jacobian;
    if (!opt.mask.empty())
        mask = readOnGrid(opt.mask, fixed);
    if (!opt.jacobian.empty())
        jacobian = readOnGrid(opt.jacobian, fixed);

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
    } else {
        defaultPoint(fixed, mask, point);
    }

    // The overlay is read before anything is drawn or written; the error file
    // before the dense field is solved.
    LandmarkPlanes fixedMarks, movingMarks, exhaleMarks;
    ViewLandmarks marks;
    if (opt.landmarks() && !opt.errors.empty())
        marks.error = readErrorFile(opt.errors);
    if (opt.landmarks()) {
        landmarkOverlay(opt, fixed.m, fixed.n, fixed.o, fixedMarks, movingMarks);
        marks.count = copdLandmarkCount;
        marks.inhale = figurePlanes(fixedMarks);
        if (!opt.predicted()) {
            marks.exhale = figurePlanes(movingMarks);
        } else {
            marks.predicted = figurePlanes(movingMarks);
            exhaleMarks = trueExhale(opt);
            if (exhaleMarks.count > 0)
                marks.exhale = figurePlanes(exhaleMarks);
        }
    }

    // Volumes not given are null for the drawing.
    auto voxels = [](const Image& image) { return image.data.empty() ? nullptr : image.data.data(); };
    ViewVolumes volumes;
    volumes.fixed = voxels(fixed), volumes.moving = voxels(moving), volumes.warped = voxels(warped);
    volumes.mask = voxels(mask), volumes.jacobian = voxels(jacobian);
    volumes.m = fixed.m, volumes.n = fixed.n, volumes.o = fixed.o;
    ViewMarkCounts drawn;
    const Canvas canvas = renderFigure(volumes, figureSettings(opt, point), opt.landmarks() ? &marks : nullptr, drawn);
    bool written = writePng(opt.output, canvas.rgb, canvas.width, canvas.height);
    if (!written)
        return 1;
    printf("Slices through voxel %d,%d,%d, window %.1f..%.1f.\n", point[0], point[1], point[2], opt.low, opt.high);
    if (opt.landmarks()) {
        const bool predicted = opt.predicted();
        printf("Landmarks of case#%d: %d inhale in the fixed panels (%d crosses), %d %s in the moving panels (%d "
               "crosses).\n",
               opt.caseNumber, fixedMarks.count, drawn.inhale, movingMarks.count, predicted ? "predicted" : "exhale",
               predicted ? drawn.predicted : drawn.exhale);
        if (predicted && exhaleMarks.count > 0)
            printf("Also %d exhale in the moving panels (%d crosses), joined to the predicted ones by error lines.\n",
                   exhaleMarks.count, drawn.exhale);
    }
    printf("File %s written (%dx%d pixels).\n", opt.output.c_str(), canvas.width, canvas.height);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

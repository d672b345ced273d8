// Synthetic lung CT cases: layout from the case geometry, landmarks, files.
#include "synthcase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dataset/geometry.h"
#include "io/image.h"
#include "io/rawio.h"
#include "volume/grid.h"

namespace {

// Landmarks per case, one constant for the search, the completeness check and the written tables.
// The name "_300_" in the file names of writeSynthCase is fixed text, so a new count must be
// changed there too.
const int landmarkCount = 300;

// Both ends of the box count as inside. The box holds three low limits followed by three high
// limits, in the same 1-based voxels as v, so a voxel exactly on a limit is kept.
bool insideBox(const int* v, const float* box)
{
    for (int c = 0; c < 3; c++)
        if (v[c] < box[c] || v[c] > box[3 + c])
            return false;
    return true;
}

void rawSpacing(int caseNumber, double* spacing)
{
    spacing[0] = spacing[1] = copdSpacing(caseNumber);
    spacing[2] = copdSliceSpacing;
}

// Writes text through the atomic writer so a failed run leaves nothing.
bool writeText(const std::string& path, const std::string& text)
{
    return writeFileAtomically(path, {{text.data(), text.size()}}, false);
}

}  // namespace

// The twelve crop limits are inhale low, inhale high, exhale low and exhale high, three values
// each, in 1-based voxels. Subtracting 1 before scaling puts the centre of voxel 1 at 0 mm; with a
// spacing of 0.6 mm, a limit at voxel 101 becomes 60 mm. copdSynthLandmarks uses the same
// convention, and the two must agree or landmarks drift one voxel from the anatomy.
PhantomLayout copdSynthLayout(int caseNumber)
{
    const float* b = copdCropBoxes(caseNumber);
    double s[3];
    rawSpacing(caseNumber, s);
    PhantomLayout layout;
    for (int c = 0; c < 3; c++) {
        layout.inhaleBox.lo[c] = (b[c] - 1.0) * s[c];
        layout.inhaleBox.hi[c] = (b[3 + c] - 1.0) * s[c];
        layout.exhaleBox.lo[c] = (b[6 + c] - 1.0) * s[c];
        layout.exhaleBox.hi[c] = (b[9 + c] - 1.0) * s[c];
    }
    return layout;
}

// The unsigned product wraps modulo 2^64, which is well defined, so the same seed and case number
// give the same phantom seed on each run. With seed 0 the phantom seed is just the case number.
Phantom copdSynthPhantom(int caseNumber, uint64_t seed, bool hard)
{
    // Each case draws its own anatomy and motion from the seed.
    return makePhantom(copdSynthLayout(caseNumber), seed * 0x9E3779B97F4A7C15ull + uint64_t(caseNumber), hard);
}

// Takes phantom inhale positions in mm as flat x, y, z triples. Rows are numbered from 1 in the
// order of the input, so row n belongs to line n of the landmark file written beside it. An
// incomplete triple at the end is ignored.
std::string slidingTable(const Phantom& phantom, const std::vector<double>& inhale)
{
    std::string text = "landmark,distance_mm,surface\n";
    for (size_t p = 0; p + 2 < inhale.size(); p += 3) {
        // Stays '-' in the table unless the distance call sets a surface letter.
        char which = '-';
        double d = phantomSlidingDistance(phantom, &inhale[p], &which);
        char line[80];
        snprintf(line, sizeof(line), "%d,%.3f,%c\n", int(p / 3) + 1, d, which);
        text += line;
    }
    return text;
}

// Takes the higher of the inhale and exhale upper slice limits, so that one slice count holds both
// lungs, and leaves four slices beyond it. Limits of 118 and 112 give 122 slices.
int copdSynthSlices(int caseNumber)
{
    const float* b = copdCropBoxes(caseNumber);
    return int(std::max(b[5], b[11])) + 4;
}

// Fills inhale and exhale with paired 1-based voxel triples, at most count of each. If even the
// last pass finds too few, the lists come back short without any other signal, so the caller has
// to check their size.
void copdSynthLandmarks(const Phantom& phantom, int caseNumber, int count, std::vector<int>& inhale,
                        std::vector<int>& exhale)
{
    double s[3];
    rawSpacing(caseNumber, s);
    const float* boxes = copdCropBoxes(caseNumber);
    // Prefer well spread points; relax the spacing until there are enough.
    const double spacings[] = {12, 10, 8, 6, 4, 2, 0};
    for (double spacing : spacings) {
        // Each pass starts over, because the candidates of a tighter spacing are a new list and
        // not an addition to the previous one.
        inhale.clear();
        exhale.clear();
        std::vector<double> candidates = phantomLandmarkCandidates(phantom, 4.0, spacing);
        // Created anew in each pass, so the jitter depends on the phantom seed and the position in
        // the candidate list, not on how many passes came before.
        PhantomRandom jitter(phantom.seed ^ 0x6A09E667F3BCC908ull);
        for (size_t p = 0; p + 2 < candidates.size() && int(inhale.size()) < 3 * count; p += 3) {
            int vi[3], ve[3];
            double pi[3], pe[3];
            for (int c = 0; c < 3; c++) {
                // In a hard case each coordinate moves by up to 1 mm before rounding. Three
                // numbers are drawn per candidate, also for those rejected below, so changing the
                // box test does not shift the jitter of later candidates.
                double at = candidates[p + c] + (phantom.hard ? jitter.range(-1.0, 1.0) : 0.0);
                vi[c] = int(std::lround(at / s[c])) + 1;
                // The motion starts from the centre of the rounded voxel, not from the candidate,
                // so the exhale point matches the inhale voxel that is written. At 0.6 mm spacing
                // a candidate at 30.4 mm rounds to voxel 52, whose centre is 30.6 mm. The exhale
                // side is then rounded itself, leaving up to half a voxel per axis.
                pi[c] = (vi[c] - 1) * s[c];
            }
            phantomToExhale(phantom, pi, pe);
            for (int c = 0; c < 3; c++)
                ve[c] = int(std::lround(pe[c] / s[c])) + 1;
            // Both ends of the pair must lie in their own box: the first six limits are for
            // inhale, the last six for exhale. Dropping the pair as a whole keeps the two lists
            // aligned.
            if (!insideBox(vi, boxes) || !insideBox(ve, boxes + 6))
                continue;
            inhale.insert(inhale.end(), vi, vi + 3);
            exhale.insert(exhale.end(), ve, ve + 3);
        }
        if (int(inhale.size()) >= 3 * count)
            return;
    }
}

bool writeSynthCase(const std::string& folder, int caseNumber, uint64_t seed, int threads, bool hard)
{
    Phantom phantom = copdSynthPhantom(caseNumber, seed, hard);
    std::vector<int> inhale, exhale;
    copdSynthLandmarks(phantom, caseNumber, landmarkCount, inhale, exhale);
    // Checked before rendering, so a case without enough landmarks writes no files and the tables
    // below can index all 300 points.
    if (int(inhale.size()) < 3 * landmarkCount) {
        printf("Only %d landmarks could be placed in case %d.\n", int(inhale.size() / 3), caseNumber);
        return false;
    }
    PhantomGrid grid;
    grid.m = 512, grid.n = 512, grid.o = copdSynthSlices(caseNumber);
    rawSpacing(caseNumber, grid.spacing);
    // Rendering goes in slabs of 8 slices, so the float buffer stays at 8 MiB and just the 16-bit
    // volume is held whole. The last slab may be shorter: 122 slices make 15 full slabs and one of
    // 2.
    const int slab = 8;
    std::vector<float> slices(size_t(grid.m) * grid.n * slab);
    std::vector<int16_t> raw(size_t(grid.m) * grid.n * grid.o);
    char name[400];
    for (char letter : {'i', 'e'}) {
        for (int k0 = 0; k0 < grid.o; k0 += slab) {
            int count = std::min(slab, grid.o - k0);
            renderPhantom(phantom, grid, letter == 'e', k0, count, slices.data(), threads);
            int16_t* target = raw.data() + size_t(k0) * grid.m * grid.n;
            for (size_t v = 0; v < size_t(grid.m) * grid.n * count; v++) {
                // Stored as HU + 1024; nothing below -1024 HU.
                long value = std::lround(slices[v]) + 1024;
                // -1000 HU is stored as 24, and -1500 HU as 0 instead of a negative number. The
                // upper limit keeps the cast to 16 bits from overflowing.
                target[v] = int16_t(std::min(32767L, std::max(0L, value)));
            }
        }
        snprintf(name, sizeof(name), "%s/copd%d_%cBHCT.img", folder.c_str(), caseNumber, letter);
        if (!writeOutput(raw.data(), name, int(raw.size())))
            return false;
        // Line n of the inhale and exhale tables is the same landmark, as 1-based voxels separated
        // by tabs.
        const std::vector<int>& points = letter == 'i' ? inhale : exhale;
        std::string text;
        for (int p = 0; p < landmarkCount; p++)
            text += std::to_string(points[3 * p]) + "\t" + std::to_string(points[3 * p + 1]) + "\t" +
                    std::to_string(points[3 * p + 2]) + "\n";
        snprintf(name, sizeof(name), "%s/copd%d_300_%cBH_xyz_r1.txt", folder.c_str(), caseNumber, letter);
        if (!writeText(name, text))
            return false;
    }
    if (hard) {
        // Back from 1-based voxels to mm, giving the same positions that copdSynthLandmarks moved
        // to exhale.
        std::vector<double> at;
        for (int p = 0; p < 3 * landmarkCount; p++)
            at.push_back((inhale[size_t(p)] - 1) * grid.spacing[p % 3]);
        snprintf(name, sizeof(name), "%s/copd%d_300_sliding.csv", folder.c_str(), caseNumber);
        if (!writeText(name, slidingTable(phantom, at)))
            return false;
    }
    return true;
}

// The grid covers the inhale lung box in scaled mm, and both scans of the pair are rendered on it.
// The count is rounded down and one added for the voxel at the origin, so the last voxel does not
// pass the box: 250 mm at scale 0.5 with 2 mm voxels is 62.5 steps, hence 63 voxels, the last at
// 124 mm.
PhantomGrid copdSynthPairGrid(int caseNumber, double voxelSize, double scale)
{
    PhantomLayout layout = copdSynthLayout(caseNumber);
    PhantomGrid grid;
    int* sizes[3] = {&grid.m, &grid.n, &grid.o};
    for (int c = 0; c < 3; c++) {
        grid.origin[c] = layout.inhaleBox.lo[c] * scale;
        grid.spacing[c] = voxelSize;
        *sizes[c] = int(std::floor((layout.inhaleBox.hi[c] - layout.inhaleBox.lo[c]) * scale / voxelSize)) + 1;
    }
    grid.scale = scale;
    return grid;
}

// Writes a fixed (inhale) and a moving (exhale) volume on one grid, with the true positions as
// binary floats and as text. Landmark positions here are 0-based voxels, unlike the 1-based ones
// of writeSynthCase.
bool writeSynthPair(const std::string& prefix, int caseNumber, uint64_t seed, double voxelSize, double scale,
                    int threads, bool hard)
{
    Phantom phantom = copdSynthPhantom(caseNumber, seed, hard);
    PhantomGrid grid = copdSynthPairGrid(caseNumber, voxelSize, scale);
    std::vector<double> candidates;
    for (double spacing : {12.0, 8.0, 4.0, 0.0}) {
        candidates = phantomLandmarkCandidates(phantom, 4.0, spacing);
        // This counts candidates before the test against the grid below, so the truth files can
        // end up with fewer than 300 landmarks. Their row count is the one to rely on.
        if (candidates.size() >= 3 * landmarkCount)
            break;
    }
    // Fixed positions on whole voxels of the grid, moving positions exact.
    std::vector<float> truth;
    std::vector<double> landmarks;  // inhale mm of the phantom
    std::string text;
    for (size_t p = 0; p + 2 < candidates.size() && truth.size() < 6 * size_t(landmarkCount); p += 3) {
        double fixed[3], inhale[3], exhale[3], moving[3];
        bool inside = true;
        for (int c = 0; c < 3; c++)
            fixed[c] = std::round((candidates[p + c] * scale - grid.origin[c]) / grid.spacing[c]);
        // Turns the rounded voxel back into phantom mm, so the motion is taken at the exact
        // position stored as fixed.
        phantomGridPosition(grid, fixed[0], fixed[1], fixed[2], inhale);
        phantomToExhale(phantom, inhale, exhale);
        const int sizes[3] = {grid.m, grid.n, grid.o};
        for (int c = 0; c < 3; c++) {
            // Phantom mm to grid voxels: scale first, then origin and spacing, which are in scaled
            // mm. An exhale position of 100 mm at scale 0.5, origin 20 and spacing 2 is voxel 15.
            moving[c] = (exhale[c] * scale - grid.origin[c]) / grid.spacing[c];
            inside = inside && fixed[c] >= 0 && fixed[c] <= sizes[c] - 1 && moving[c] >= 0 &&
                     moving[c] <= sizes[c] - 1;
        }
        if (!inside)
            continue;
        char line[160];
        snprintf(line, sizeof(line), "%.0f %.0f %.0f %.4f %.4f %.4f\n", fixed[0], fixed[1], fixed[2], moving[0],
                 moving[1], moving[2]);
        text += line;
        // Six floats per landmark, fixed then moving, in the row order of the text file; the loop
        // limit of 6 * landmarkCount depends on this.
        truth.insert(truth.end(), {float(fixed[0]), float(fixed[1]), float(fixed[2]), float(moving[0]),
                                   float(moving[1]), float(moving[2])});
        landmarks.insert(landmarks.end(), inhale, inhale + 3);
    }
    // One buffer serves both scans and then the lobe labels, so each has to be written before the
    // next overwrites it.
    Image image(Grid{grid.m, grid.n, grid.o});
    const std::vector<float> voxelSizes(3, float(voxelSize));
    for (bool exhale : {false, true}) {
        renderPhantom(phantom, grid, exhale, 0, grid.o, image.data.data(), threads);
        for (float& v : image.data)
            v = std::max(v, -1024.0f);
        if (!writeImage(prefix + (exhale ? "_moving.nii.gz" : "_fixed.nii.gz"), image, voxelSizes))
            return false;
    }
    if (hard) {
        // The lobes, for a mask of one label per lobe: inside the lungs only.
        for (int k = 0; k < grid.o; k++)
            for (int j = 0; j < grid.n; j++)
                for (int i = 0; i < grid.m; i++) {
                    double inhale[3];
                    phantomGridPosition(grid, i, j, k, inhale);
                    // Labels are taken at inhale positions and so belong to the fixed volume;
                    // voxels outside the lungs are 0.
                    image.data[size_t(voxelIndex(i, j, k, image.grid()))] =
                        phantomInLung(phantom, inhale, 0.0) ? float(phantomLobe(phantom, inhale)) : 0.0f;
                }
        if (!writeImage(prefix + "_lobes.nii.gz", image, voxelSizes))
            return false;
    }
    // The chain stops at the first file that fails; files written before it stay.
    return writeOutput(truth.data(), prefix + "_truth.dat", int(truth.size())) &&
           writeText(prefix + "_truth.txt", text) &&
           (!hard || writeText(prefix + "_sliding.csv", slidingTable(phantom, landmarks)));
}

namespace {

// World mm of the grid frame's zero point. The frame's second and third axes run against the
// world's, as synthUserWorld shows.
const double userWorldOffset[3] = {-160.0, 120.0, 60.0};

// One user scan: its file voxel (a, b, c) shows render voxel (gi, gj, gk) of
// an axis-aligned phantom grid, chosen by axis (file axis of each grid axis)
// and reversed (the file counts that grid axis backwards).
struct UserScanLayout {
    PhantomGrid grid;
    // Must be a permutation of 0, 1, 2; otherwise two grid axes would share a file axis and voxels
    // would overwrite each other.
    int axis[3];
    bool reversed[3];
    bool qform;  // the header states a qform only, else an sform only
};

// The header's voxel -> world map of a layout, from its grid and axes.
NiftiGeometry userScanGeometry(const UserScanLayout& layout)
{
    const int extent[3] = {layout.grid.m, layout.grid.n, layout.grid.o};
    double toWorld[12] = {};
    const double sign[3] = {1, -1, -1};  // grid frame -> world
    for (int g = 0; g < 3; g++) {
        const int a = layout.axis[g];
        const double s = layout.grid.spacing[g] * sign[g];
        // World axis g depends on grid axis g alone, so each row has a single nonzero step, in the
        // column of the file axis that carries it. Reversing the file axis flips the sign of the
        // step.
        toWorld[4 * g + a] = layout.reversed[g] ? -s : s;
        // The position of file voxel 0, which on a reversed axis is the last grid voxel. For the
        // third axis with origin -6 and 101 voxels of 2 mm, that is 194 in the grid frame and 60 -
        // 194 = -134 in the world; the next file voxel lies at -132, matching the step of +2.
        toWorld[4 * g + 3] = sign[g] * (layout.grid.origin[g] + (layout.reversed[g] ? (extent[g] - 1) * layout.grid.spacing[g] : 0.0)) +
                             userWorldOffset[g];
    }
    NiftiGeometry geometry;
    for (int g = 0; g < 3; g++)
        geometry.voxelSize[layout.axis[g]] = float(layout.grid.spacing[g]);
    // NIfTI code 2 means millimetres.
    geometry.xyztUnits = 2;
    if (!layout.qform) {
        for (int e = 0; e < 12; e++)
            geometry.srow[e] = float(toWorld[e]);
        geometry.sformCode = 1;
        return geometry;
    }
    // The layouts written with a qform are proper rotations of the axes: the
    // quaternion of the unit columns, qfac 1.
    double r[3][3];
    for (int row = 0; row < 3; row++)
        for (int c = 0; c < 3; c++)
            r[row][c] = toWorld[4 * row + c] / geometry.voxelSize[c];
    const double trace = r[0][0] + r[1][1] + r[2][2];
    double qa, qb, qc, qd;
    // The branches divide by a quaternion component that is large enough. The exhale layout has
    // the unit rows (0,1,0), (1,0,0), (0,0,-1) and trace -1, where the first formula would divide
    // by zero; the second branch gives qb = qc = 0.7071 and qa = qd = 0.
    if (trace > 0.0) {
        qa = 0.5 * std::sqrt(1.0 + trace);
        qb = (r[2][1] - r[1][2]) / (4 * qa), qc = (r[0][2] - r[2][0]) / (4 * qa), qd = (r[1][0] - r[0][1]) / (4 * qa);
    } else if (r[0][0] >= r[1][1] && r[0][0] >= r[2][2]) {
        qb = 0.5 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
        qa = (r[2][1] - r[1][2]) / (4 * qb), qc = (r[0][1] + r[1][0]) / (4 * qb), qd = (r[0][2] + r[2][0]) / (4 * qb);
    } else if (r[1][1] >= r[2][2]) {
        qc = 0.5 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
        qa = (r[0][2] - r[2][0]) / (4 * qc), qb = (r[0][1] + r[1][0]) / (4 * qc), qd = (r[1][2] + r[2][1]) / (4 * qc);
    } else {
        qd = 0.5 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
        qa = (r[1][0] - r[0][1]) / (4 * qd), qb = (r[0][2] + r[2][0]) / (4 * qd), qc = (r[1][2] + r[2][1]) / (4 * qd);
    }
    // The header stores just b, c and d, and readers rebuild a as a non-negative root. Negating
    // all four leaves the rotation unchanged and makes a fit that rule.
    if (qa < 0.0)
        qa = -qa, qb = -qb, qc = -qc, qd = -qd;
    geometry.quatern[0] = float(qb), geometry.quatern[1] = float(qc), geometry.quatern[2] = float(qd);
    for (int row = 0; row < 3; row++)
        geometry.qoffset[row] = float(toWorld[4 * row + 3]);
    geometry.pixdim0 = 1.0f;
    geometry.qformCode = 1;
    return geometry;
}

// Renders in grid order, then copies each voxel to its place in file order, so the voxels agree
// with the map from userScanGeometry.
bool writeUserScan(const std::string& path, const Phantom& phantom, const UserScanLayout& layout, bool exhale,
                   int threads)
{
    const PhantomGrid& grid = layout.grid;
    std::vector<float> hu(size_t(grid.m) * grid.n * grid.o);
    renderPhantom(phantom, grid, exhale, 0, grid.o, hu.data(), threads);
    const int extent[3] = {grid.m, grid.n, grid.o};
    int fileExtent[3];
    for (int g = 0; g < 3; g++)
        fileExtent[layout.axis[g]] = extent[g];
    std::vector<int16_t> stored(hu.size());
    for (int gk = 0; gk < grid.o; gk++)
        for (int gj = 0; gj < grid.n; gj++)
            for (int gi = 0; gi < grid.m; gi++) {
                const int g[3] = {gi, gj, gk};
                int f[3];
                // For the exhale layout, grid voxel (gi, gj, gk) goes to file voxel (n - 1 - gj,
                // gi, gk). This must use the same axis and reversed values as the header, or the
                // image would be mirrored or turned against its world map.
                for (int c = 0; c < 3; c++)
                    f[layout.axis[c]] = layout.reversed[c] ? extent[c] - 1 - g[c] : g[c];
                const long value = std::lround(hu[size_t(gi) + size_t(grid.m) * (gj + size_t(grid.n) * gk)]) + 1024;
                stored[size_t(f[0]) + size_t(fileExtent[0]) * (f[1] + size_t(fileExtent[1]) * f[2])] =
                    int16_t(std::min(32767L, std::max(0L, value)));
            }
    char header[352];
    createNiftiHeader(header, fileExtent[0], fileExtent[1], fileExtent[2], userScanGeometry(layout));
    // Fields of the NIfTI-1 header, patched after it is built: data type 4 is a signed 16-bit
    // integer, and slope 1 with intercept -1024 undoes the stored offset, so 24 reads back as
    // -1000 HU.
    const int16_t datatype = 4, bitpix = 16;
    const float slope = 1.0f, inter = -1024.0f;
    memcpy(header + 70, &datatype, 2);
    memcpy(header + 72, &bitpix, 2);
    memcpy(header + 112, &slope, 4);
    memcpy(header + 116, &inter, 4);
    if (!writeFileAtomically(path, {{header, sizeof(header)}, {stored.data(), stored.size() * sizeof(int16_t)}},
                             true))
        return false;
    printf("File %s written.\n", path.c_str());
    return true;
}

bool writePoints(const std::string& path, const std::vector<double>& world)
{
    std::string text = "x,y,z\n";
    char line[120];
    for (size_t p = 0; p + 2 < world.size(); p += 3) {
        snprintf(line, sizeof(line), "%.4f,%.4f,%.4f\n", world[p], world[p + 1], world[p + 2]);
        text += line;
    }
    return writeText(path, text);
}

}  // namespace

// Maps scaled mm of the grid frame to world mm, by the same signs and offsets as userScanGeometry;
// the two have to change together or the point files no longer fit the scans. The grid position
// (160, 120, 60) lands on world (0, 0, 0).
void synthUserWorld(const double* g, double* world)
{
    world[0] = g[0] + userWorldOffset[0];
    world[1] = userWorldOffset[1] - g[1];
    world[2] = userWorldOffset[2] - g[2];
}

// The exact inverse of synthUserWorld, apart from floating-point rounding.
void synthUserGridPosition(const double* world, double* g)
{
    g[0] = world[0] - userWorldOffset[0];
    g[1] = userWorldOffset[1] - world[1];
    g[2] = userWorldOffset[2] - world[2];
}

// Writes an inhale and an exhale scan with different spacing, extent and axis order, and the
// matching landmarks as world mm, which do not depend on either voxel grid.
bool writeSynthUserScans(const std::string& prefix, int caseNumber, uint64_t seed, double inPlane, double scale,
                         int threads)
{
    Phantom phantom = copdSynthPhantom(caseNumber, seed);
    // The raw scans' field of view, shrunk with the phantom; the exhale scan's
    // reaches a little further so that the two grids differ.
    const double a = copdSpacing(caseNumber);
    const double view[3] = {512 * a * scale, 512 * a * scale, (copdSynthSlices(caseNumber) - 1) * 2.5 * scale};
    UserScanLayout inhale, exhale;
    // With inPlane 0.7 the inhale voxels are 0.7 x 0.7 x 1.5 mm and the exhale voxels 0.8 x 0.8 x
    // 1.25 mm.
    const double inhaleSpacing[3] = {inPlane, inPlane, inPlane * 15.0 / 7.0};
    const double exhaleSpacing[3] = {inPlane * 8.0 / 7.0, inPlane * 8.0 / 7.0, inPlane * 12.5 / 7.0};
    const double exhaleMore[3] = {6.0 * scale, 4.0 * scale, 10.0 * scale};
    int* inhaleSizes[3] = {&inhale.grid.m, &inhale.grid.n, &inhale.grid.o};
    int* exhaleSizes[3] = {&exhale.grid.m, &exhale.grid.n, &exhale.grid.o};
    // Both reach above the lung apex, which the raw scans' first slice nearly touches.
    const double above[3] = {0.0, 0.0, 16.0 * scale};
    for (int c = 0; c < 3; c++) {
        inhale.grid.origin[c] = -above[c];
        inhale.grid.spacing[c] = inhaleSpacing[c];
        *inhaleSizes[c] = int(std::floor((view[c] + above[c]) / inhaleSpacing[c])) + 1;
        // Half of the extra reach goes before the origin and, as the size below counts the whole
        // of it, half past the far end. At scale 1 the third axis starts at -16 mm for inhale and
        // -21 mm for exhale.
        exhale.grid.origin[c] = -above[c] - 0.5 * exhaleMore[c];
        exhale.grid.spacing[c] = exhaleSpacing[c];
        *exhaleSizes[c] = int(std::floor((view[c] + above[c] + exhaleMore[c]) / exhaleSpacing[c])) + 1;
    }
    inhale.grid.scale = exhale.grid.scale = scale;
    // Inhale: file axes along -x, -y, +z of the world (LPS, slices from the feet up).
    inhale.axis[0] = 0, inhale.axis[1] = 1, inhale.axis[2] = 2;
    inhale.reversed[0] = true, inhale.reversed[1] = false, inhale.reversed[2] = true;
    inhale.qform = false;
    // Exhale: file axes along +y, +x, -z (the in-plane axes swapped).
    exhale.axis[0] = 1, exhale.axis[1] = 0, exhale.axis[2] = 2;
    // One swap of axes and these signs make a proper rotation, which the qform branch of
    // userScanGeometry relies on. Changing a single flag would make a reflection, which cannot be
    // written with qfac 1.
    exhale.reversed[0] = false, exhale.reversed[1] = true, exhale.reversed[2] = false;
    exhale.qform = true;

    std::vector<double> candidates;
    for (double spacing : {12.0, 8.0, 4.0, 0.0}) {
        candidates = phantomLandmarkCandidates(phantom, 4.0, spacing);
        if (candidates.size() >= 3 * landmarkCount)
            break;
    }
    std::vector<double> inhaleWorld, exhaleWorld;
    // Both lists grow together, so row n of the two point files is one landmark. Positions are
    // neither rounded nor tested against the grids, and fewer than 300 candidates simply give
    // shorter files.
    for (size_t p = 0; p + 2 < candidates.size() && inhaleWorld.size() < 3 * size_t(landmarkCount); p += 3) {
        double exhalePoint[3], g[3], world[3];
        phantomToExhale(phantom, &candidates[p], exhalePoint);
        for (int c = 0; c < 3; c++)
            g[c] = candidates[p + c] * scale;
        synthUserWorld(g, world);
        inhaleWorld.insert(inhaleWorld.end(), world, world + 3);
        for (int c = 0; c < 3; c++)
            g[c] = exhalePoint[c] * scale;
        synthUserWorld(g, world);
        exhaleWorld.insert(exhaleWorld.end(), world, world + 3);
    }
    return writeUserScan(prefix + "_inhale.nii.gz", phantom, inhale, false, threads) &&
           writeUserScan(prefix + "_exhale.nii.gz", phantom, exhale, true, threads) &&
           writePoints(prefix + "_inhale_points.csv", inhaleWorld) &&
           writePoints(prefix + "_exhale_points.csv", exhaleWorld);
}

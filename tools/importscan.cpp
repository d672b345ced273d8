// Import of a user's scan pair: reading, canonical axes, isotropic
// resampling, lung boxes, cropping and the box-to-box stretch.
#include "importscan.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <unistd.h>

#include "io/image.h"
#include "lungmask.h"
#include "runtime/fail.h"
#include "volume/filters.h"
#include "volume/interp.h"

namespace {

// Builds a fixed volume, a moving volume and a lung mask on one shared grid from two scans whose
// axes and voxel sizes may differ. importScans drives the steps: the fixed scan goes first,
// because its lung box plus margin sets the grid that the moving scan is then sampled on. Maps are
// three rows of four doubles taking output voxels to scan voxels. They are composed before use, so
// the moving result is interpolated once, straight from the scan.
const float airHU = -1024.0f;
// Voxel axes this far from perpendicular (|cosine|) are taken as sheared.
const double shearTolerance = 0.01;
// The NIfTI-1 header stores each dimension in 16 bits.
const int largestExtent = 32767;
// A plane of the lung box holds at least this share of the fullest plane's lung voxels.
const double lungPlaneShare = 0.05;

[[noreturn]] void importFailure(const std::string& message) { throw ProgramError("File error. " + message + " Exiting.\n", 1); }

// The length of column a of a voxel -> world map is the distance in the world covered by one voxel
// step along axis a.
double columnLength(const double* t, int a)
{
    return std::sqrt(t[a] * t[a] + t[4 + a] * t[4 + a] + t[8 + a] * t[8 + a]);
}

// The stored values' extra dimensions (dim[4] and beyond): one volume only.
void requireOneVolume(const std::string& path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return;  // the reader reports it
    unsigned char h[348];
    // gzread passes uncompressed files through unchanged, so .nii and .nii.gz are both handled.
    const int got = gzread(file, h, sizeof(h));
    gzclose(file);
    if (got != int(sizeof(h)))
        return;
    const NiftiKind kind = niftiKind(h);
    // The 16-bit dimensions at byte 40 belong to the NIfTI-1 layout; NIfTI-2 keeps wider ones
    // elsewhere.
    if (kind == NiftiKind::nifti2)
        return;
    const bool swap = kind == NiftiKind::nifti1BigEndian;
    auto dim = [&](int d) {
        unsigned char b[2] = {h[40 + 2 * d], h[41 + 2 * d]};
        if (swap)
            std::swap(b[0], b[1]);
        int16_t v;
        memcpy(&v, b, 2);
        return int(v);
    };
    const int dims = std::min(dim(0), 7);
    int64_t volumes = 1;
    // A 4-D file with dim[4] = 20 counts 20 volumes; zero or negative entries count as 1, so a
    // trailing dim of 0 does no harm.
    for (int d = 4; d <= dims; d++)
        volumes *= std::max(dim(d), 1);
    if (volumes > 1)
        importFailure(path + " holds " + std::to_string(volumes) +
                      " volumes (dim[4] and beyond); give a file of one 3-D scan (for example its first volume, "
                      "cut out with fslroi or nibabel).");
}

// The scan in HU with its geometry; non-finite voxels become air.
Image readScan(const std::string& path, ScanReport& report)
{
    requireOneVolume(path);
    Image scan = readScanInPhysicalUnits(path);
    // Done before any filtering, since a single NaN would spread to its neighbours through the
    // smoothing and the interpolation.
    for (float& v : scan.data)
        if (!std::isfinite(v))
            v = airHU, report.nonFinite++;
    report.grid = scan.grid();
    report.source = scan.geometry.source;
    const double* t = scan.geometry.toWorld;
    for (int a = 0; a < 3; a++) {
        report.voxelMm[a] = columnLength(t, a);
        // isotropicMap divides by these lengths; the negated test refuses NaN along with zero.
        if (!(report.voxelMm[a] > 0.0) || !std::isfinite(report.voxelMm[a]))
            importFailure(path + " has a voxel -> world map without a voxel size along axis " + std::to_string(a) +
                          ".");
    }
    const double shear = axisShear(t);
    // isotropicMap only reorders, flips and scales axes, so shear in the scan would carry over
    // into the imported grid. A cosine of 0.01 is about 0.6 degrees away from perpendicular.
    if (shear > shearTolerance)
        importFailure(formatted("%s has sheared voxel axes (|cos| %.4f between two of them, more than %.2f); "
                                "resample it onto a grid with perpendicular axes first.",
                                path.c_str(), shear, shearTolerance));
    report.order = canonicalAxes(t);
    return scan;
}

// The isotropic grid of a whole scan must fit a NIfTI-1 header and, with the
// volumes made from it (the resampled scan, its smoothed copy, the mask), memory.
void requireGrid(const Grid& grid, const std::string& what, double voxelMm)
{
    // The total is tested apart from the sides: 1300 voxels a side fit the header, yet make
    // 2,197,000,000 voxels, more than INT_MAX.
    if (grid.m > largestExtent || grid.n > largestExtent || grid.o > largestExtent || grid.voxelCount() > INT_MAX)
        importFailure(formatted("%s would be a grid of %dx%dx%d voxels of %g mm, more than a NIfTI-1 volume "
                                "holds; give a larger -r.",
                                what.c_str(), grid.m, grid.n, grid.o, voxelMm));
    // Room for four float volumes: a 400 x 400 x 400 grid needs 64 million x 16 bytes, about 0.95
    // GiB.
    const double needed = 4.0 * sizeof(float) * double(grid.voxelCount());
    const double physical = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
    if (physical > 0.0 && needed > physical)
        importFailure(formatted("%s would be a grid of %dx%dx%d voxels of %g mm, which needs %.1f GiB; this "
                                "machine has %.1f GiB. Give a larger -r.",
                                what.c_str(), grid.m, grid.n, grid.o, voxelMm, needed / 1073741824.0,
                                physical / 1073741824.0));
}

// The map from the canonical isotropic grid of a scan to its voxels, and that grid.
void isotropicMap(const ScanReport& scan, double voxelMm, double* map, Grid& grid)
{
    const int extent[3] = {scan.grid.m, scan.grid.n, scan.grid.o};
    int size[3];
    for (int e = 0; e < 12; e++)
        map[e] = 0.0;
    for (int c = 0; c < 3; c++) {
        const int a = scan.order.axis[c];
        const double step = voxelMm / scan.voxelMm[a];  // scan voxels per imported voxel
        // Each output axis c gets one non-zero entry, in the row of the scan axis it runs along.
        map[4 * a + c] = scan.order.sign[c] * step;
        // A flipped axis starts at the scan's last voxel and walks back: with 100 voxels and a
        // step of 0.4, outputs 0, 1, 2 read 99, 98.6, 98.2.
        map[4 * a + 3] = scan.order.sign[c] > 0 ? 0.0 : extent[a] - 1;
        // The last output voxel must not pass the last scan voxel: 100 voxels of 2.5 mm at 1 mm
        // give 99 / 0.4 = 247.5, so 248 voxels ending at 98.8. The 1e-6 keeps a quotient that
        // rounding left just under a whole number from losing a voxel.
        size[c] = int(std::floor((extent[a] - 1) / step + 1e-6)) + 1;
    }
    grid = {size[0], size[1], size[2]};
}

// a (4 x 4) times a map of three rows of four, as three rows of four.
void composeMap(const double* a, const double* map, double* out)
{
    // The added bottom row 0 0 0 1 carries the offsets through the product. a must hold 16 values,
    // so a three-row map has to be widened before it is passed as a.
    double full[16], product[16];
    memcpy(full, map, 12 * sizeof(double));
    full[12] = 0, full[13] = 0, full[14] = 0, full[15] = 1;
    multiply4(a, full, product);
    memcpy(out, product, 12 * sizeof(double));
}

// The header of an imported volume: voxel -> world through map into the scan.
NiftiGeometry importedGeometry(const NiftiGeometry& scan, const double* map)
{
    double toWorld[12];
    composeMap(scan.toWorld, map, toWorld);
    NiftiGeometry g;
    // toWorld is read back from the float row, so the geometry in memory equals what the header
    // can store.
    for (int e = 0; e < 12; e++) {
        g.srow[e] = float(toWorld[e]);
        g.sform[e] = g.srow[e];
        g.toWorld[e] = g.srow[e];
    }
    for (int a = 0; a < 3; a++)
        g.voxelSize[a] = float(columnLength(g.toWorld, a));
    // Keeps the scan's own coordinate code, the sform's before the qform's, and falls back to 1
    // when neither is set.
    g.sformCode = scan.sformCode > 0 ? scan.sformCode : scan.qformCode > 0 ? scan.qformCode : 1;
    // Only the sform is filled in; code 0 marks the quaternion form as unused.
    g.qformCode = 0;
    g.source = 's';
    g.xyztUnits = 2;  // mm
    return g;
}

// The lungs' box on a volume in HU: along each axis the planes that hold at
// least lungPlaneShare of the fullest plane's mask voxels, so that the trachea
// running up to the edge of the scan does not stretch the box; the mask is
// kept when asked for.
VoxelBox lungBox(const Image& hu, const std::string& path, Image* keep)
{
    Image mask(hu.grid());
    if (lungMask(hu.data.data(), hu.m, hu.n, hu.o, mask.data.data()) == 0)
        importFailure(formatted("No lungs found in %s: no air-like region below %.0f HU inside the body.",
                                path.c_str(), lungMaskThreshold));
    const int extent[3] = {hu.m, hu.n, hu.o};
    std::vector<int64_t> planes[3];
    for (int c = 0; c < 3; c++)
        planes[c].assign(size_t(extent[c]), 0);
    for (int k = 0; k < hu.o; k++)
        for (int j = 0; j < hu.n; j++)
            for (int i = 0; i < hu.m; i++)
                if (mask.data[size_t(voxelIndex(i, j, k, hu.grid()))] > 0.5f)
                    planes[0][size_t(i)]++, planes[1][size_t(j)]++, planes[2][size_t(k)]++;
    VoxelBox box;
    for (int c = 0; c < 3; c++) {
        const int64_t fullest = *std::max_element(planes[c].begin(), planes[c].end());
        const double least = lungPlaneShare * double(fullest);
        box.lo[c] = 0, box.hi[c] = extent[c] - 1;
        // Both walks end at the fullest plane at the latest, so the indices stay in range. If that
        // plane holds 2000 voxels, least is 100 and outer planes of 60 are passed over. Only the
        // ends are trimmed; a thin plane between fuller ones stays.
        while (double(planes[c][size_t(box.lo[c])]) < least)
            box.lo[c]++;
        while (double(planes[c][size_t(box.hi[c])]) < least)
            box.hi[c]--;
    }
    if (keep != nullptr)
        *keep = std::move(mask);
    return box;
}

// The voxels of box (possibly beyond volume) as a volume of their own; fill outside.
Image cropBox(const Image& volume, const VoxelBox& box, float fill)
{
    const Grid grid{box.size(0), box.size(1), box.size(2)};
    Image out(grid);
    for (int k = 0; k < grid.o; k++)
        for (int j = 0; j < grid.n; j++)
            for (int i = 0; i < grid.m; i++) {
                // box.lo can be negative when the margin reaches past the scan: with lo = -3,
                // output voxels 0 to 2 get fill.
                const int si = i + box.lo[0], sj = j + box.lo[1], sk = k + box.lo[2];
                const bool inside = si >= 0 && si < volume.m && sj >= 0 && sj < volume.n && sk >= 0 && sk < volume.o;
                out.data[size_t(voxelIndex(i, j, k, grid))] =
                    inside ? volume.data[size_t(voxelIndex(si, sj, sk, volume.grid()))] : fill;
            }
    return out;
}

// The box is deliberately not clamped to the volume: the margin stays equal on both sides, cropBox
// fills the overhang and the maps accept negative positions.
VoxelBox withMargin(const VoxelBox& lungs, int margin)
{
    VoxelBox box = lungs;
    for (int c = 0; c < 3; c++)
        box.lo[c] -= margin, box.hi[c] += margin;
    return box;
}

// Raises padding below air, such as -2000 HU around a round field of view, to -1024. It has to run
// before lungBox measures the volume.
void clampAtAir(Image& volume)
{
    for (float& v : volume.data)
        v = std::max(v, airHU);
}

std::vector<float> gaussianKernel(double sigma)
{
    // Reaches three sigma to each side, with an odd length and the centre weight at index radius.
    // sigma must be above 0, as it is a divisor.
    const int radius = std::max(1, int(std::ceil(3.0 * sigma)));
    std::vector<float> kernel(size_t(2 * radius + 1));
    double sum = 0.0;
    for (int t = -radius; t <= radius; t++)
        sum += std::exp(-0.5 * t * t / (sigma * sigma));
    // Dividing by the sum makes the weights add up to 1, so an even region keeps its HU.
    for (int t = -radius; t <= radius; t++)
        kernel[size_t(t + radius)] = float(std::exp(-0.5 * t * t / (sigma * sigma)) / sum);
    return kernel;
}

}  // namespace

// Scores all six assignments of scan axes to world x, y, z by the sum of their absolute cosines
// and keeps the best. Scoring whole permutations uses each scan axis exactly once, which picking
// the nearest axis separately would not ensure for an oblique scan.
AxisOrder canonicalAxes(const double* toWorld)
{
    // The prepared volumes run i along +x, j along -y, k along -z.
    const int wanted[3] = {1, -1, -1};
    double unit[3][3];  // unit[row][a]: world component row of scan axis a
    for (int a = 0; a < 3; a++) {
        const double length = columnLength(toWorld, a);
        for (int row = 0; row < 3; row++)
            unit[row][a] = length > 0.0 ? toWorld[4 * row + a] / length : 0.0;
    }
    const int permutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    AxisOrder best;
    double bestScore = -1.0;
    for (const auto& p : permutations) {
        const double score = std::fabs(unit[0][p[0]]) + std::fabs(unit[1][p[1]]) + std::fabs(unit[2][p[2]]);
        // The small margin lets a tie, as at a 45 degree rotation, go to the earlier permutation
        // whatever the rounding.
        if (score > bestScore + 1e-12) {
            bestScore = score;
            for (int c = 0; c < 3; c++) {
                best.axis[c] = p[c];
                // A scan axis running towards -x has a cosine of -1 against the wanted +1, so its
                // sign is -1 and it is read backwards.
                best.sign[c] = unit[c][p[c]] * wanted[c] >= 0.0 ? 1 : -1;
            }
        }
    }
    return best;
}

// Returns the largest absolute cosine over the three pairs of axes, 0 when all are perpendicular;
// pairs with a zero-length axis are left out.
double axisShear(const double* toWorld)
{
    double largest = 0.0;
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++) {
            const double la = columnLength(toWorld, a), lb = columnLength(toWorld, b);
            if (!(la > 0.0) || !(lb > 0.0))
                continue;
            double dot = 0.0;
            for (int row = 0; row < 3; row++)
                dot += toWorld[4 * row + a] * toWorld[4 * row + b];
            largest = std::max(largest, std::fabs(dot) / (la * lb));
        }
    return largest;
}

// Smooths a copy of the scan where the output is coarser, then interpolates one output slice at a
// time, which keeps the coordinate buffers to a single slice. The scan itself stays unchanged.
Image resampleScan(const Image& scan, const double* map, const Grid& grid)
{
    const int extent[3] = {scan.m, scan.n, scan.o};
    // Pre-filter along each scan axis the output samples more coarsely than the scan.
    std::vector<float> smoothed;
    for (int a = 0; a < 3; a++) {
        // Row a of map yields the scan coordinate along a, so its length tells how many scan
        // voxels one output voxel spans there.
        const double step = std::sqrt(map[4 * a] * map[4 * a] + map[4 * a + 1] * map[4 * a + 1] +
                                      map[4 * a + 2] * map[4 * a + 2]);
        // A step of 1 or less loses no detail, and an axis of one voxel has no neighbours to
        // average.
        if (!(step > 1.0 + 1e-6) || extent[a] < 2)
            continue;
        // The blur grows from nothing at step 1: a step of 2 gives sigma 0.87, hence a radius of 3
        // and 7 weights.
        const std::vector<float> kernel = gaussianKernel(0.5 * std::sqrt(step * step - 1.0));
        if (smoothed.empty())
            smoothed = scan.data;
        std::vector<float> line(smoothed.size());
        filter1(smoothed.data(), line.data(), scan.m, scan.n, scan.o, kernel.data(), int(kernel.size()), a + 1);
        // The swap makes the next axis filter this axis's result, so the blurs add up.
        smoothed.swap(line);
    }
    const float* source = smoothed.empty() ? scan.data.data() : smoothed.data();

    Image out(grid);
    const size_t slice = size_t(grid.m) * grid.n;
    std::vector<float> alongI(slice), alongJ(slice), alongK(slice);
    std::vector<uint8_t> outside(slice);
    for (int k = 0; k < grid.o; k++) {
        for (int j = 0; j < grid.n; j++)
            for (int i = 0; i < grid.m; i++) {
                const size_t x = size_t(i) + size_t(grid.m) * j;
                double q[3];
                bool outOfScan = false;
                for (int a = 0; a < 3; a++) {
                    q[a] = map[4 * a] * i + map[4 * a + 1] * j + map[4 * a + 2] * k + map[4 * a + 3];
                    // The tolerance of a thousandth of a voxel keeps edge positions that rounding
                    // moved slightly outside from turning into air.
                    outOfScan = outOfScan || !(q[a] >= -1e-3 && q[a] <= extent[a] - 1 + 1e-3);
                }
                alongI[x] = float(q[0]), alongJ[x] = float(q[1]), alongK[x] = float(q[2]);
                outside[x] = outOfScan;
            }
        float* target = out.data.data() + slice * size_t(k);
        // The coordinates go in as J, I, K; putting them in index order would transpose the
        // sampling.
        interp3(target, source, alongJ.data(), alongI.data(), alongK.data(), grid.m, grid.n, 1, scan.m, scan.n,
                scan.o, false);
        // Whatever interp3 produced for positions beyond the scan is overwritten with air.
        for (size_t x = 0; x < slice; x++)
            if (outside[x])
                target[x] = airHU;
    }
    return out;
}

ImportedPair importScans(const std::string& fixedPath, const std::string& movingPath, const ImportSettings& settings)
{
    ImportedPair pair;
    const double r = settings.voxelMm;
    // The margin is rounded to whole voxels: 10 mm at 3 mm voxels becomes 3 voxels, or 9 mm.
    const int margin = int(std::lround(settings.marginMm / r));
    try {
        // The fixed scan: isotropic, its lungs, cropped to them with the margin.
        double fixedMap[12];
        {
            // The enclosing block frees the fixed scan and its resampled copy before the moving
            // scan is read, which lowers peak memory.
            Image scan = readScan(fixedPath, pair.fixedScan);
            double isoMap[12];
            isotropicMap(pair.fixedScan, r, isoMap, pair.fixedScan.isotropic);
            // Has to come before resampleScan, which allocates this grid.
            requireGrid(pair.fixedScan.isotropic, "The fixed scan " + fixedPath, r);
            Image iso = resampleScan(scan, isoMap, pair.fixedScan.isotropic);
            clampAtAir(iso);
            Image mask;
            pair.fixedScan.lungs = lungBox(iso, fixedPath, &mask);
            pair.fixedScan.lungsMeasured = true;
            pair.fixedBox = withMargin(pair.fixedScan.lungs, margin);
            pair.fixed = cropBox(iso, pair.fixedBox, airHU);
            pair.mask = cropBox(mask, pair.fixedBox, 0.0f);
            memcpy(fixedMap, isoMap, sizeof(fixedMap));
            // Shifts the origin to the corner of the crop: with a map entry of 0.4 and lo = 50, an
            // offset of 0 becomes 20. The header then places the cropped voxels where they were in
            // the world.
            for (int a = 0; a < 3; a++)
                for (int c = 0; c < 3; c++)
                    fixedMap[4 * a + 3] += isoMap[4 * a + c] * pair.fixedBox.lo[c];
            pair.fixed.geometry = importedGeometry(scan.geometry, fixedMap);
            pair.mask.geometry = pair.fixed.geometry;
        }
        const Grid grid = pair.fixed.grid();

        // The moving scan onto the same grid: its lung box stretched onto the
        // fixed one, or the fixed volume's world positions looked up in it.
        Image scan = readScan(movingPath, pair.movingScan);
        double isoMap[12];
        isotropicMap(pair.movingScan, r, isoMap, pair.movingScan.isotropic);
        double movingMap[12];
        // Only this branch allocates the moving scan's isotropic grid, so only here is its size
        // checked; otherwise it is just reported.
        if (settings.prealign) {
            requireGrid(pair.movingScan.isotropic, "The moving scan " + movingPath, r);
            {
                // This copy serves only to find the lungs; the final volume is sampled from scan
                // itself.
                Image iso = resampleScan(scan, isoMap, pair.movingScan.isotropic);
                clampAtAir(iso);
                pair.movingScan.lungs = lungBox(iso, movingPath, nullptr);
                pair.movingScan.lungsMeasured = true;
            }
            pair.movingBox = withMargin(pair.movingScan.lungs, margin);
            const int sizes[3] = {grid.m, grid.n, grid.o};
            double stretchMap[12] = {};
            for (int c = 0; c < 3; c++) {
                // Both sizes include the margins. A moving box of 240 voxels over a fixed one of
                // 300 gives 0.8, so output voxel 0 reads lo and voxel 299 reads lo + 239.2.
                pair.stretch[c] = double(pair.movingBox.size(c)) / sizes[c];
                stretchMap[4 * c + c] = pair.stretch[c];
                stretchMap[4 * c + 3] = pair.movingBox.lo[c];
            }
            double isoFull[16];
            memcpy(isoFull, isoMap, sizeof(isoMap));
            isoFull[12] = 0, isoFull[13] = 0, isoFull[14] = 0, isoFull[15] = 1;
            // Read right to left: output voxel to moving isotropic voxel, then to moving scan
            // voxel.
            composeMap(isoFull, stretchMap, movingMap);
        } else {
            double toVoxel[16], toWorld[16];
            if (!invertAffine(scan.geometry.toWorld, toVoxel))
                importFailure("The voxel -> world map of " + movingPath + " is singular.");
            for (int e = 0; e < 16; e++)
                toWorld[e] = pair.fixed.geometry.toWorld[e];
            // Output voxel to world through the fixed header, then world to moving scan voxel.
            composeMap(toVoxel, toWorld, movingMap);
        }
        pair.moving = resampleScan(scan, movingMap, grid);
        clampAtAir(pair.moving);
        // The header records where each value came from in the moving scan's world, so after a
        // stretch its voxel sizes can differ between axes.
        pair.moving.geometry = importedGeometry(scan.geometry, movingMap);
        if (!settings.prealign)
            for (int c = 0; c < 3; c++)
                pair.stretch[c] = pair.moving.geometry.voxelSize[c] / r;
    } catch (const std::bad_alloc&) {
        // Covers allocations during the import that fail even though requireGrid accepted the
        // grid.
        importFailure(formatted("The scans at %g mm voxels do not fit in memory; give a larger -r.", r));
    }
    return pair;
}

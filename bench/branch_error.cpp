// The error (mm) of a mapping at the vessel branch points of a synthetic
// case, against the phantom's exact motion: a finer score than the 300
// landmarks, which vorlithscore rounds to the exhale scan's voxels.
// Usage:
//   branch_error CASE SEED HARD field.nii.gz mask.nii.gz
//     scores a voxel field (vorlithwarp -D without -F);
//   branch_error CASE SEED HARD --points points.txt mask.nii.gz
//     writes the branch points as fixed voxel positions "i j k", one a line,
//     for another tool to move;
//   branch_error CASE SEED HARD --moved moved.txt mask.nii.gz
//     scores those points moved: moving voxel positions "i j k", same order;
//   branch_error CASE SEED HARD --lobes lobes.nii.gz mask.nii.gz
//     writes the phantom's lobes (1 to 4) on the mask's voxels, 0 elsewhere,
//     with the mask's header: the labelled mask of --accurate;
//   branch_error CASE SEED HARD --matches file.dat mask.nii.gz
//     scores a correspondence file's own matches, split as the lattice is:
//     what the field through them starts from;
//   branch_error CASE SEED HARD --exact file.dat exact.dat mask.nii.gz
//     writes file.dat with each moving point replaced by the phantom's: the
//     field vorlithwarp makes through it shows what the keypoints' places and
//     the interpolation alone cost, with every match exact.
// The case as vorlithsynth -C, -s and -H made it; the mask names the
// prepared grid. Scoring prints one line: the mean over the branch points at
// least 4 mm inside a lung, those within 5 mm of a sliding surface and the rest.
// With --lattice before the field or the mode, the points are instead every
// fourth voxel of the grid along each axis inside a lung (up to its border),
// and the line splits the near ones by the nearest surface, chest wall or
// fissure: the field's error everywhere, next to the surfaces included.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/geometry.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "runtime/fail.h"
#include "spline/correspondence.h"
#include "tools/synthcase.h"
#include "volume/grid.h"
#include "volume/interp.h"

namespace {

struct BranchPoint {
    double fixed[3];   // fixed (prepared) voxel position
    double moving[3];  // the phantom's moving voxel position for it
    bool near;         // within 5 mm of a sliding surface
    char surface;      // the nearest: 'w' chest wall, 'f' fissure
};

const int latticeStep = 4;  // voxels

// A case's prepared grids against the phantom's mm: prepared grid -> raw
// voxels are diagonal maps (inhale, exhale), raw voxels -> mm by spacing.
struct CaseFrame {
    float inhale[16], exhale[16], inverse[16];
    double spacing[3];
    explicit CaseFrame(int c)
    {
        copdTransforms(c, inhale, exhale, inverse);
        const double a = copdSpacing(c);
        spacing[0] = spacing[1] = a;
        spacing[2] = 2.5;
    }
    // A fixed (prepared) voxel's phantom position, mm.
    void inhaleMm(const double* voxel, double* mm) const
    {
        for (int r = 0; r < 3; r++)
            mm[r] = (inhale[4 * r + r] * voxel[r] + inhale[4 * r + 3]) * spacing[r];
    }
};

// The scored point at phantom position mm (inhale), unless it lies off the grid.
bool scoredPoint(const CaseFrame& frame, const Phantom& phantom, const Grid& grid, const double* mm, BranchPoint& p)
{
    double moved[3];
    phantomToExhale(phantom, mm, moved);
    for (int r = 0; r < 3; r++) {
        p.fixed[r] = (mm[r] / frame.spacing[r] - frame.inhale[4 * r + 3]) / frame.inhale[4 * r + r];
        p.moving[r] = (moved[r] / frame.spacing[r] - frame.exhale[4 * r + 3]) / frame.exhale[4 * r + r];
    }
    const double extent[3] = {double(grid.m - 1), double(grid.n - 1), double(grid.o - 1)};
    for (int r = 0; r < 3; r++)
        if (!(p.fixed[r] >= 0 && p.fixed[r] <= extent[r]))
            return false;
    p.surface = '-';
    p.near = phantomSlidingDistance(phantom, mm, &p.surface) < 5.0;
    return true;
}

// The phantom's branch points inside the lungs and on the grid.
std::vector<BranchPoint> branchPoints(int c, const Phantom& phantom, const Grid& grid)
{
    const CaseFrame frame(c);
    std::vector<BranchPoint> points;
    for (size_t q = 0; q + 2 < phantom.branchPoints.size(); q += 3) {
        const double* mm = &phantom.branchPoints[q];
        BranchPoint p;
        if (phantomInLung(phantom, mm, 4.0) && scoredPoint(frame, phantom, grid, mm, p))
            points.push_back(p);
    }
    return points;
}

// Every latticeStep-th voxel of the grid inside a lung.
std::vector<BranchPoint> latticePoints(int c, const Phantom& phantom, const Grid& grid)
{
    const CaseFrame frame(c);
    std::vector<BranchPoint> points;
    for (int k = 0; k < grid.o; k += latticeStep)
        for (int j = 0; j < grid.n; j += latticeStep)
            for (int i = 0; i < grid.m; i += latticeStep) {
                const double voxel[3] = {double(i), double(j), double(k)};
                double mm[3];
                frame.inhaleMm(voxel, mm);
                BranchPoint p;
                if (phantomInLung(phantom, mm, 0.0) && scoredPoint(frame, phantom, grid, mm, p))
                    points.push_back(p);
            }
    return points;
}

// How score prints: branch points near / far, or lattice points and
// matches near (wall / fissure) / far.
enum class Scored { branchPoints, latticePoints, matches };

int score(int c, const std::vector<BranchPoint>& points, const std::vector<double>& moved, Scored scored)
{
    float exhaleVoxel[3];
    copdVoxelSize(c, 'e', exhaleVoxel);
    double sum[2] = {0.0, 0.0}, wall = 0.0;
    long count[2] = {0, 0}, walls = 0;
    for (size_t t = 0; t < points.size(); t++) {
        double e2 = 0.0;
        for (int r = 0; r < 3; r++) {
            const double d = (moved[3 * t + r] - points[t].moving[r]) * exhaleVoxel[r];
            e2 += d * d;
        }
        sum[points[t].near] += std::sqrt(e2);
        count[points[t].near]++;
        if (points[t].near && points[t].surface == 'w')
            wall += std::sqrt(e2), walls++;
    }
    const long all = count[0] + count[1];
    auto mean = [](double s, long n) { return n ? s / double(n) : 0.0; };
    if (scored != Scored::branchPoints) {
        printf("%s %ld: mean %.3f mm; near %ld: %.3f mm (wall %ld: %.3f, fissure %ld: %.3f); far %ld: %.3f mm\n",
               scored == Scored::matches ? "Matches" : "Lattice points", all, mean(sum[0] + sum[1], all), count[1],
               mean(sum[1], count[1]), walls, mean(wall, walls), count[1] - walls,
               mean(sum[1] - wall, count[1] - walls), count[0], mean(sum[0], count[0]));
        return 0;
    }
    printf("Branch points %ld: mean %.3f mm; near %ld: %.3f mm; far %ld: %.3f mm\n", all, mean(sum[0] + sum[1], all),
           count[1], mean(sum[1], count[1]), count[0], mean(sum[0], count[0]));
    return 0;
}

// The mask's voxels labelled by the phantom's lobe at their inhale position.
int writeLobes(int c, const Phantom& phantom, const char* lobesPath, const char* maskPath)
{
    const CaseFrame frame(c);
    Image mask = readImage(maskPath);
    const Grid grid = mask.grid();
    for (int k = 0; k < grid.o; k++)
        for (int j = 0; j < grid.n; j++)
            for (int i = 0; i < grid.m; i++) {
                float& v = mask.data[size_t(voxelIndex(i, j, k, grid))];
                if (!(v >= 0.5f)) {
                    v = 0.0f;
                    continue;
                }
                const double voxel[3] = {double(i), double(j), double(k)};
                double mm[3];
                frame.inhaleMm(voxel, mm);
                v = float(phantomLobe(phantom, mm));
            }
    return writeImage(lobesPath, mask, mask.geometry) ? 0 : 1;
}

// A correspondence file's fixed points as scored points, and where its
// matches put them (moving voxels, 3 per point); false after a message when
// the file cannot be read onto the grid.
bool matchesOf(int c, const Phantom& phantom, const Grid& grid, const char* path, std::vector<BranchPoint>& points,
               std::vector<double>& moved)
{
    std::vector<int> keypoints;
    std::vector<float> displacements;
    if (!loadCorrespondences(path, grid.m, grid.n, grid.o, keypoints, displacements))
        return false;
    const CaseFrame frame(c);
    for (size_t t = 0; t < keypoints.size(); t++) {
        const VoxelCoordinates v = voxelCoordinates(keypoints[t], grid);
        const double voxel[3] = {double(v.i), double(v.j), double(v.k)};
        double mm[3];
        frame.inhaleMm(voxel, mm);
        BranchPoint p;
        scoredPoint(frame, phantom, grid, mm, p);  // on the grid: loadCorrespondences checked it
        // The record's own voxel, not its round trip through mm.
        std::copy_n(voxel, 3, p.fixed);
        points.push_back(p);
        for (int r = 0; r < 3; r++)
            moved.push_back(voxel[r] + double(displacements[3 * t + size_t(r)]));
    }
    return true;
}

// The records of points with the phantom's moving positions (fixed i, j, k,
// moving i, j, k as little-endian floats, as vorlith writes them).
int writeExact(const std::vector<BranchPoint>& points, const char* path)
{
    FILE* out = fopen(path, "wb");
    if (!out) {
        fprintf(stderr, "Could not write %s.\n", path);
        return 1;
    }
    bool written = true;
    for (const BranchPoint& p : points) {
        const float record[6] = {float(p.fixed[0]), float(p.fixed[1]), float(p.fixed[2]),
                                 float(p.moving[0]), float(p.moving[1]), float(p.moving[2])};
        written = written && fwrite(record, sizeof(float), 6, out) == 6;
    }
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "Could not write %s.\n", path);
        return 1;
    }
    return 0;
}

int run(int argc, char** argv)
{
    // --lattice: drop it from the arguments, the rest as without it.
    std::vector<char*> args(argv, argv + argc);
    const bool lattice = argc > 4 && std::strcmp(argv[4], "--lattice") == 0;
    if (lattice)
        args.erase(args.begin() + 4);
    argc = int(args.size());
    argv = args.data();
    const bool listed = argc == 7 && (std::strcmp(argv[4], "--points") == 0 || std::strcmp(argv[4], "--moved") == 0 ||
                                      std::strcmp(argv[4], "--lobes") == 0);
    const bool matches = !lattice && argc == 7 && std::strcmp(argv[4], "--matches") == 0;
    const bool exact = !lattice && argc == 8 && std::strcmp(argv[4], "--exact") == 0;
    if (argc != 6 && !listed && !matches && !exact) {
        fprintf(stderr, "Usage: %s CASE SEED HARD [--lattice] field.nii.gz mask.nii.gz\n"
                        "       %s CASE SEED HARD [--lattice] --points points.txt mask.nii.gz\n"
                        "       %s CASE SEED HARD [--lattice] --moved moved.txt mask.nii.gz\n"
                        "       %s CASE SEED HARD --lobes lobes.nii.gz mask.nii.gz\n"
                        "       %s CASE SEED HARD --matches file.dat mask.nii.gz\n"
                        "       %s CASE SEED HARD --exact file.dat exact.dat mask.nii.gz\n",
                argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    const int c = atoi(argv[1]);
    requireCopdCase(c);
    const Phantom phantom = copdSynthPhantom(c, strtoull(argv[2], nullptr, 10), atoi(argv[3]) != 0);
    const char* maskPath = argv[argc - 1];
    if (listed && std::strcmp(argv[4], "--lobes") == 0)
        return writeLobes(c, phantom, argv[5], maskPath);
    const Grid grid = readImage(maskPath).grid();
    if (matches || exact) {
        std::vector<BranchPoint> points;
        std::vector<double> moved;
        if (!matchesOf(c, phantom, grid, argv[5], points, moved))
            return 1;
        return matches ? score(c, points, moved, Scored::matches) : writeExact(points, argv[6]);
    }
    const std::vector<BranchPoint> points =
        lattice ? latticePoints(c, phantom, grid) : branchPoints(c, phantom, grid);
    if (points.empty()) {
        fprintf(stderr, "No %s point of case %d lies on the grid of %s.\n", lattice ? "lattice" : "branch", c,
                maskPath);
        return 1;
    }
    std::vector<double> moved(3 * points.size());
    if (listed && std::strcmp(argv[4], "--points") == 0) {
        FILE* out = fopen(argv[5], "w");
        if (!out) {
            fprintf(stderr, "Could not write %s.\n", argv[5]);
            return 1;
        }
        for (const BranchPoint& p : points)
            fprintf(out, "%.6f %.6f %.6f\n", p.fixed[0], p.fixed[1], p.fixed[2]);
        return fclose(out) == 0 ? 0 : 1;
    }
    if (listed) {
        FILE* in = fopen(argv[5], "r");
        if (!in) {
            fprintf(stderr, "Could not read %s.\n", argv[5]);
            return 1;
        }
        for (size_t v = 0; v < moved.size(); v++)
            if (fscanf(in, "%lf", &moved[v]) != 1) {
                fclose(in);
                fprintf(stderr, "%s holds fewer than the %zu points of the case.\n", argv[5], points.size());
                return 1;
            }
        fclose(in);
        return score(c, points, moved, lattice ? Scored::latticePoints : Scored::branchPoints);
    }
    const std::vector<float> field = readDisplacementField(argv[4], grid, maskPath);
    const int64_t N = grid.voxelCount();
    for (size_t t = 0; t < points.size(); t++)
        for (int r = 0; r < 3; r++) {
            const float* plane = fieldPlane(field.data(), fieldPlaneOfAxis(r), N);
            const double* f = points[t].fixed;
            moved[3 * t + r] = f[r] + sampleTrilinear(plane, grid.m, grid.n, grid.o, f[0], f[1], f[2]);
        }
    return score(c, points, moved, lattice ? Scored::latticePoints : Scored::branchPoints);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const ProgramError& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    }
}

// vorlithimport: a marked point stays where it is in the world whatever the
// scan's geometry, what it refuses, and the phantom stored as a user's own
// scans registers as well through the import as through the prepared pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "io/image.h"
#include "testutil.h"
#include "tools/importscan.h"
#include "tools/phantom.h"
#include "tools/synthcase.h"

namespace {

std::string importCommand(const std::string& fixed, const std::string& moving, const std::string& folder,
                          const std::string& extra = "")
{
    return std::string(VORLITHIMPORT_EXE) + " -F " + fixed + " -M " + moving + " -O " + folder + extra;
}

// A small chest in world mm: body, two lungs and a bright marker in the left lung.
const double markerWorld[3] = {-24.0, 6.0, 9.0};

double chestHU(const double* w)
{
    const double bx = w[0] / 62.0, by = w[1] / 46.0;
    if (bx * bx + by * by > 1.0)
        return -1000.0;
    double hu = 40.0;
    for (double side : {-1.0, 1.0}) {
        const double lx = (w[0] - 26.0 * side) / 19.0, ly = w[1] / 30.0, lz = w[2] / 42.0;
        if (lx * lx + ly * ly + lz * lz < 1.0)
            hu = -850.0;
    }
    double d2 = 0.0;
    for (int a = 0; a < 3; a++)
        d2 += (w[a] - markerWorld[a]) * (w[a] - markerWorld[a]);
    return hu + 1600.0 * std::exp(-d2 / (2.0 * 2.5 * 2.5));
}

struct GeometryCase {
    std::string name;
    float spacing[3];
    int worldAxis[3];    // the world axis file axis a runs along
    int direction[3];    // +1 or -1 along it
    char header;         // 's' sform only, 'q' qform only, 'b' both (the qform wrong), 'p' pixdim alone
    int datatype;
    float slope, inter;  // stored = (HU - inter) / slope
};

void put16(unsigned char* h, int offset, int16_t v) { memcpy(h + offset, &v, 2); }
void put32f(unsigned char* h, int offset, float v) { memcpy(h + offset, &v, 4); }

// Writes the chest as a file of one geometry case, centred on its field of
// view; returns the world position of the marker as the reader will place it.
void writeChest(const std::string& path, const GeometryCase& c, double* marker)
{
    double toWorld[16];
    const double fov[3] = {150.0, 120.0, 110.0};
    int extent[3];
    for (int e = 0; e < 16; e++)
        toWorld[e] = e == 15 ? 1.0 : 0.0;
    for (int a = 0; a < 3; a++) {
        const int w = c.worldAxis[a];
        extent[a] = int(fov[w] / c.spacing[a]) + 1;
        toWorld[4 * w + a] = c.direction[a] * c.spacing[a];
        // Centre the field of view on the world origin.
        toWorld[4 * w + 3] = -c.direction[a] * c.spacing[a] * 0.5 * (extent[a] - 1);
    }
    // With pixdim alone the world starts at the first voxel: the chest moves to the middle.
    double centre[3] = {0, 0, 0};
    if (c.header == 'p')
        for (int a = 0; a < 3; a++) {
            for (int r = 0; r < 3; r++)
                toWorld[4 * r + a] = r == a ? c.spacing[a] : 0.0, toWorld[4 * r + 3] = 0.0;
            centre[a] = 0.5 * (extent[a] - 1) * c.spacing[a];
        }
    for (int a = 0; a < 3; a++)
        marker[a] = markerWorld[a] + centre[a];
    const size_t count = size_t(extent[0]) * extent[1] * extent[2];
    const int width = c.datatype == 2 || c.datatype == 256 ? 1 : c.datatype == 4 || c.datatype == 512 ? 2
                      : c.datatype == 64                   ? 8
                                                           : 4;
    std::vector<unsigned char> bytes(count * size_t(width));
    for (int k = 0; k < extent[2]; k++)
        for (int j = 0; j < extent[1]; j++)
            for (int i = 0; i < extent[0]; i++) {
                const double v[3] = {double(i), double(j), double(k)};
                double w[3];
                applyAffine(toWorld, v, w);
                for (int a = 0; a < 3; a++)
                    w[a] -= centre[a];
                const double stored = (chestHU(w) - c.inter) / c.slope;
                unsigned char* at = &bytes[(size_t(i) + size_t(extent[0]) * (j + size_t(extent[1]) * k)) * width];
                const long whole = std::lround(stored);
                switch (c.datatype) {
                case 2: *at = uint8_t(whole); break;
                case 256: *reinterpret_cast<int8_t*>(at) = int8_t(whole); break;
                case 4: { const int16_t s = int16_t(whole); memcpy(at, &s, 2); } break;
                case 512: { const uint16_t s = uint16_t(whole); memcpy(at, &s, 2); } break;
                case 8: { const int32_t s = int32_t(whole); memcpy(at, &s, 4); } break;
                case 16: { const float s = float(stored); memcpy(at, &s, 4); } break;
                case 64: memcpy(at, &stored, 8); break;
                }
            }
    writeNiftiFixture(path, extent[0], extent[1], extent[2], c.datatype, bytes.data(), bytes.size(), true, 3, 1,
                      352.0f, [&](unsigned char* h) {
                          put16(h, 72, int16_t(8 * width));
                          for (int a = 0; a < 3; a++)
                              put32f(h, 80 + 4 * a, c.spacing[a]);
                          put32f(h, 112, c.slope);
                          put32f(h, 116, c.inter);
                          if (c.header == 's' || c.header == 'b') {
                              put16(h, 254, 1);
                              for (int e = 0; e < 12; e++)
                                  put32f(h, 280 + 4 * e, float(toWorld[e]));
                          }
                          if (c.header == 'b') {  // a qform that the sform must win over
                              put16(h, 252, 1);
                              put32f(h, 268, 500.0f);
                          }
                          if (c.header == 'q') {
                              // Only the LPS case with reversed k is written this way: a half
                              // turn about z (quatern_d 1) and qfac -1.
                              put16(h, 252, 1);
                              put32f(h, 76, -1.0f);
                              put32f(h, 264, 1.0f);
                              for (int r = 0; r < 3; r++)
                                  put32f(h, 268 + 4 * r, float(toWorld[4 * r + 3]));
                          }
                      });
}

// The world position of the marker in an imported volume: the centroid of its
// brightness above the lung around the brightest voxel.
void markerPosition(const Image& volume, double* world)
{
    size_t brightest = 0;
    for (size_t x = 0; x < volume.data.size(); x++)
        if (volume.data[x] > volume.data[brightest])
            brightest = x;
    const VoxelCoordinates b = voxelCoordinates(int64_t(brightest), volume.grid());
    double sum = 0.0, at[3] = {0, 0, 0};
    const int reach = 5;
    for (int k = std::max(0, b.k - reach); k <= std::min(volume.o - 1, b.k + reach); k++)
        for (int j = std::max(0, b.j - reach); j <= std::min(volume.n - 1, b.j + reach); j++)
            for (int i = std::max(0, b.i - reach); i <= std::min(volume.m - 1, b.i + reach); i++) {
                const double weight = std::max(0.0, double(volume.data[size_t(voxelIndex(i, j, k, volume.grid()))]) + 850.0);
                sum += weight, at[0] += weight * i, at[1] += weight * j, at[2] += weight * k;
            }
    for (double& c : at)
        c /= sum;
    applyAffine(volume.geometry.toWorld, at, world);
}

double distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

// The marker's world position survives the import within half an imported
// voxel, in the fixed and the moving volume, for every way a scan is stored.
TEST(Import, MarkedPointKeepsItsWorldPositionWhateverTheGeometry)
{
    const std::string dir = makeTempDir();
    const std::vector<GeometryCase> cases = {
        {"RAS", {1.25f, 1.25f, 1.25f}, {0, 1, 2}, {1, 1, 1}, 's', 16, 1.0f, 0.0f},
        {"LPS", {1.25f, 1.25f, 1.25f}, {0, 1, 2}, {-1, -1, 1}, 's', 4, 1.0f, 0.0f},
        {"reversed k", {1.25f, 1.25f, 1.5f}, {0, 1, 2}, {1, -1, -1}, 's', 64, 1.0f, 0.0f},
        {"permuted axes", {1.5f, 1.25f, 1.0f}, {2, 0, 1}, {1, -1, 1}, 's', 16, 1.0f, 0.0f},
        {"anisotropic", {0.7f, 0.7f, 2.5f}, {0, 1, 2}, {-1, -1, 1}, 's', 4, 1.0f, 0.0f},
        {"qform only (LPS, reversed k)", {1.25f, 1.25f, 1.5f}, {0, 1, 2}, {-1, -1, -1}, 'q', 8, 1.0f, 0.0f},
        {"sform over a wrong qform", {1.25f, 1.25f, 1.25f}, {1, 0, 2}, {1, 1, -1}, 'b', 16, 1.0f, 0.0f},
        {"pixdim alone", {1.25f, 1.25f, 1.5f}, {0, 1, 2}, {1, 1, 1}, 'p', 16, 1.0f, 0.0f},
        {"uint16 with scl_inter -1024", {1.25f, 1.25f, 1.25f}, {0, 1, 2}, {-1, -1, 1}, 's', 512, 1.0f, -1024.0f},
        {"int8 scaled by 20", {1.25f, 1.25f, 1.25f}, {0, 1, 2}, {1, -1, -1}, 's', 256, 20.0f, -1024.0f},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scan = dir + "/scan.nii.gz", out = dir + "/out";
        double expected[3];
        writeChest(scan, c, expected);
        const RunResult run = runCommand(importCommand(scan, scan, out, " -r 2"));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* name : {"/fixed.nii.gz", "/moving.nii.gz"}) {
            testing::internal::CaptureStdout();
            const Image imported = readImage(out + name);
            testing::internal::GetCapturedStdout();
            double found[3];
            markerPosition(imported, found);
            fprintf(stderr, "%s, %s: marker %.3f mm from its place\n", c.name.c_str(), name + 1, distance(found, expected));
            EXPECT_LT(distance(found, expected), 1.0)
                << name << " marker at " << found[0] << ", " << found[1] << ", " << found[2];
            // The canonical axes of the prepared volumes: i along +x, j along -y, k along -z.
            const double* t = imported.geometry.toWorld;
            EXPECT_GT(t[0], 1.9);
            EXPECT_LT(t[5], -1.9);
            EXPECT_LT(t[10], -1.9);
        }
    }
    removeTree(dir);
}

// Input it cannot handle is refused with status 1 and a message naming it.
TEST(Import, RefusesWhatItCannotHandle)
{
    const std::string dir = makeTempDir();
    const std::string good = dir + "/good.nii.gz";
    double marker[3];
    writeChest(good, {"RAS", {2.5f, 2.5f, 2.5f}, {0, 1, 2}, {1, 1, 1}, 's', 16, 1.0f, 0.0f}, marker);
    std::vector<float> voxels(8 * 8 * 8 * 2, -1000.0f);
    const std::string series = dir + "/series.nii.gz", sheared = dir + "/sheared.nii.gz", air = dir + "/air.nii.gz";
    writeNiftiFixture(series, 8, 8, 8, 16, voxels.data(), voxels.size() * 4, true, 4, 2);
    writeNiftiFixture(sheared, 8, 8, 8, 16, voxels.data(), 8 * 8 * 8 * 4, true, 3, 1, 352.0f, [](unsigned char* h) {
        const float rows[12] = {1, 0.3f, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        put16(h, 254, 1);
        for (int e = 0; e < 12; e++)
            put32f(h, 280 + 4 * e, rows[e]);
    });
    writeNiftiFixture(air, 8, 8, 8, 16, voxels.data(), 8 * 8 * 8 * 4);
    const std::string wide = dir + "/wide.nii.gz";  // 700 mm along each axis
    writeNiftiFixture(wide, 8, 8, 8, 16, voxels.data(), 8 * 8 * 8 * 4, true, 3, 1, 352.0f, [](unsigned char* h) {
        for (int a = 0; a < 3; a++)
            put32f(h, 80 + 4 * a, 100.0f);
    });
    struct Refusal {
        std::string command, message;
    };
    const std::vector<Refusal> refusals = {
        {importCommand(series, good, dir + "/o"), "holds 2 volumes (dim[4] and beyond)"},
        {importCommand(good, sheared, dir + "/o"), "has sheared voxel axes (|cos| 0.2873"},
        {importCommand(air, good, dir + "/o"), "No lungs found in " + air},
        {importCommand(wide, good, dir + "/o", " -r 0.1"), "7001x7001x7001 voxels of 0.1 mm, more than a NIfTI-1 volume holds; give a larger -r"},
        {importCommand(dir + "/missing.nii.gz", good, dir + "/o"), "Did not find file"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.command);
        const RunResult run = runCommand(r.command);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(r.message), std::string::npos) << run.out;
    }
    EXPECT_EQ(runCommand(importCommand(good, good, dir + "/o", " -A 2")).status, 255);
    EXPECT_EQ(runCommand(importCommand(good, good, dir + "/o", " -r 0")).status, 255);
    removeTree(dir);
}

namespace {

double meanDistance(const std::vector<double>& a, const std::vector<double>& b, double scale)
{
    double sum = 0.0;
    for (size_t p = 0; p < a.size(); p += 3)
        sum += distance(&a[p], &b[p]) * scale;
    return sum / double(a.size() / 3);
}

// The mean of "mean X" in the Jacobian line vorlithwarp prints.
double printedJacobianMean(const std::string& out)
{
    const size_t at = out.find(", mean ");
    return at == std::string::npos ? 0.0 : std::stod(out.substr(at + 7));
}

// The true mean Jacobian of fixed mm -> moving mm over a mask: the phantom's
// motion maps exhale to inhale, so the fixed-to-moving determinant at inhale
// point p is 1 / det(toInhale) at p's exhale position. toPhantom gives the
// phantom's inhale mm of a mask voxel.
template <typename ToPhantom>
double trueJacobianMean(const Phantom& phantom, const Image& mask, ToPhantom toPhantom)
{
    double sum = 0.0;
    int64_t count = 0;
    for (int k = 0; k < mask.o; k++)
        for (int j = 0; j < mask.n; j++)
            for (int i = 0; i < mask.m; i++) {
                if (mask.data[size_t(voxelIndex(i, j, k, mask.grid()))] < 0.5f)
                    continue;
                double inhale[3], exhale[3];
                toPhantom(i, j, k, inhale);
                phantomToExhale(phantom, inhale, exhale);
                sum += 1.0 / phantomJacobian(phantom, exhale);
                count++;
            }
    return sum / double(count);
}

Image quietRead(const std::string& path)
{
    testing::internal::CaptureStdout();
    Image image = readImage(path);
    testing::internal::GetCapturedStdout();
    return image;
}

struct RouteResult {
    double before = 0, after = 0;      // mean landmark error, mm
    double jacobian = 0, truth = 0;    // mean Jacobian inside the mask: printed and true
};

void runOk(const std::string& command)
{
    const RunResult run = runCommand(command);
    ASSERT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
}

}  // namespace

// The phantom at half size: stored as a user's own scans, imported and
// registered, it is placed as well as the prepared pair of the same phantom
// (which the synthetic tool renders straight onto the 2 mm grid), and on both
// routes the mean Jacobian inside the lungs is the true volume ratio.
TEST(Import, UserScansRegisterAsWellAsThePreparedPair)
{
    const std::string dir = makeTempDir();
    const double scale = 0.5, voxel = 2.0;
    const Phantom phantom = copdSynthPhantom(1, 1);
    RouteResult user, pair;

    // User scans -> vorlithimport -> vorlith -> vorlithwarp -F -X.
    const std::string u = dir + "/user", in = dir + "/imported";
    runOk(std::string(VORLITHSYNTH_EXE) + " -U " + u + " -C 1 -s 1 -S 0.5 -Z 1.2");
    runOk(importCommand(u + "_inhale.nii.gz", u + "_exhale.nii.gz", in, " -r 2"));
    runOk(std::string(VORLITH_EXE) + " -F " + in + "/fixed.nii.gz -M " + in + "/moving.nii.gz -m " + in +
          "/mask.nii.gz -O " + in + "/c.dat");
    RunResult warp = runCommand(std::string(VORLITHWARP_EXE) + " -F " + in + "/fixed.nii.gz -M " + in +
                                "/moving.nii.gz -O " + in + "/c.dat -W " + in + "/warped.nii.gz -J " + in +
                                "/jacobian.nii.gz -m " + in + "/mask.nii.gz -X " + u + "_inhale_points.csv -Y " + in +
                                "/moved.csv");
    ASSERT_EQ(warp.status, 0) << warp.out;
    const std::vector<double> inhale = readPoints(u + "_inhale_points.csv"), exhale = readPoints(u + "_exhale_points.csv"),
                              moved = readPoints(in + "/moved.csv");
    ASSERT_EQ(inhale.size(), 900u);
    ASSERT_EQ(moved.size(), inhale.size());
    user.before = meanDistance(inhale, exhale, 1.0);
    user.after = meanDistance(moved, exhale, 1.0);
    user.jacobian = printedJacobianMean(warp.out);
    const Image userMask = quietRead(in + "/mask.nii.gz");
    user.truth = trueJacobianMean(phantom, userMask, [&](int i, int j, int k, double* p) {
        const double v[3] = {double(i), double(j), double(k)};
        double world[3], g[3];
        applyAffine(userMask.geometry.toWorld, v, world);
        synthUserGridPosition(world, g);
        for (int a = 0; a < 3; a++)
            p[a] = g[a] / scale;
    });

    // The prepared pair of the same phantom on its 2 mm grid, points as fixed voxels.
    const std::string p = dir + "/pair";
    runOk(std::string(VORLITHSYNTH_EXE) + " -P " + p + " -C 1 -s 1 -S 0.5 -Z 2");
    runOk(std::string(VORLITHMASK_EXE) + " -F " + p + "_fixed.nii.gz -O " + p + "_mask.nii.gz");
    runOk(std::string(VORLITH_EXE) + " -F " + p + "_fixed.nii.gz -M " + p + "_moving.nii.gz -m " + p +
          "_mask.nii.gz -O " + p + ".dat");
    std::vector<double> fixedVoxels, movingVoxels;
    {
        std::ifstream truth(p + "_truth.txt");
        std::ofstream points(p + "_points.csv");
        double r[6];
        while (truth >> r[0] >> r[1] >> r[2] >> r[3] >> r[4] >> r[5]) {
            points << r[0] << "," << r[1] << "," << r[2] << "\n";
            fixedVoxels.insert(fixedVoxels.end(), r, r + 3);
            movingVoxels.insert(movingVoxels.end(), r + 3, r + 6);
        }
    }
    warp = runCommand(std::string(VORLITHWARP_EXE) + " -F " + p + "_fixed.nii.gz -M " + p + "_moving.nii.gz -O " + p +
                      ".dat -W " + p + "_warped.nii.gz -J " + p + "_jacobian.nii.gz -m " + p + "_mask.nii.gz -X " + p +
                      "_points.csv -Y " + p + "_moved.csv -x voxel");
    ASSERT_EQ(warp.status, 0) << warp.out;
    const std::vector<double> pairMoved = readPoints(p + "_moved.csv");
    ASSERT_EQ(pairMoved.size(), movingVoxels.size());
    pair.before = meanDistance(fixedVoxels, movingVoxels, voxel);
    pair.after = meanDistance(pairMoved, movingVoxels, voxel);
    pair.jacobian = printedJacobianMean(warp.out);
    const Image pairMask = quietRead(p + "_mask.nii.gz");
    const PhantomGrid grid = copdSynthPairGrid(1, voxel, scale);
    pair.truth = trueJacobianMean(phantom, pairMask, [&](int i, int j, int k, double* q) {
        const int v[3] = {i, j, k};
        for (int a = 0; a < 3; a++)
            q[a] = (grid.origin[a] + v[a] * grid.spacing[a]) / scale;
    });

    fprintf(stderr,
            "user scans: %.3f mm before, %.3f mm after; Jacobian %.4f (true %.4f)\n"
            "prepared pair: %.3f mm before, %.3f mm after; Jacobian %.4f (true %.4f)\n",
            user.before, user.after, user.jacobian, user.truth, pair.before, pair.after, pair.jacobian, pair.truth);
    EXPECT_GT(user.before, 5.0);
    EXPECT_LT(user.after, pair.after + 0.25);
    // At half size the lungs are about 60 voxels across and the field near
    // their boundary is extrapolated from few keypoints: both routes come out
    // a little more compressed than the truth (about 2 and 3.5 %).
    for (const RouteResult* r : {&user, &pair})
        EXPECT_NEAR(r->jacobian / r->truth, 1.0, 0.04);
    removeTree(dir);
}

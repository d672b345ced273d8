// Intensity alignment of patches: recovery of a known sub-voxel shift, how
// well a patch pins its shift down, and the patches it must leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "descriptors/patchalign.h"
#include "runtime/parallel.h"
#include "volume/grid.h"

namespace {

const int m = 36, n = 34, o = 32;
const double truth[3] = {0.4, -0.7, 0.3};  // fixed voxel x matches moving x + truth

// Smooth blobs evaluated at exact positions, so the moving volume is the
// fixed one shifted by truth without resampling, plus a constant offset the
// alignment must ignore; with a shear, the shift along k grows by shearK per
// voxel along i from i = 0 (the moving volume then is the fixed one carried
// by that sheared motion, still without resampling).
Image blobs(const double shift[3], float offset, double widthK = 2.0, double shearK = 0.0)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> at(2.0, 30.0), height(-400.0, 800.0);
    std::vector<std::array<double, 4>> centres(60);
    for (auto& c : centres)
        c = {at(rng), at(rng), at(rng), height(rng)};
    Image image(Grid{m, n, o});
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                double sum = offset;
                for (const auto& c : centres) {
                    const double fromI = i - shift[0];
                    const double di = fromI - c[0], dj = j - shift[1] - c[1], dk = k - shift[2] - shearK * fromI - c[2];
                    sum += c[3] * std::exp(-(di * di + dj * dj) / (2.0 * 2.0 * 2.0) - dk * dk / (2.0 * widthK * widthK));
                }
                image.data[size_t(voxelIndex(i, j, k, image.grid()))] = float(sum);
            }
    return image;
}

class PatchAlign : public ::testing::Test {
protected:
    void SetUp() override
    {
        const double none[3] = {0.0, 0.0, 0.0};
        fixed = blobs(none, 0.0f);
        moving = blobs(truth, 150.0f);
        mask = Image(fixed.grid());
        std::fill(mask.data.begin(), mask.data.end(), 1.0f);
        prior.assign(fieldPlaneCount * size_t(fixed.grid().voxelCount()), 0.0f);
        for (int k = 10; k <= 22; k += 6)
            for (int j = 10; j <= 22; j += 6)
                for (int i = 10; i <= 24; i += 7)
                    points.push_back(int(voxelIndex(i, j, k, fixed.grid())));
    }
    // Every point (of count) started at the whole-voxel shift nearest the truth.
    std::vector<float> start(size_t count) const
    {
        std::vector<float> d;
        for (size_t t = 0; t < count; t++)
            for (double s : truth)
                d.push_back(float(std::round(s)));
        return d;
    }
    std::vector<float> start() const { return start(points.size()); }
    Image fixed, moving, mask;
    std::vector<float> prior;
    std::vector<int> points;
};

TEST_F(PatchAlign, RecoversASubVoxelShiftWithAnyPriorAndWorkerCount)
{
    std::vector<float> first = start();
    setWorkerCount(1);
    const PatchShifts shifts = alignPatches(first, points, fixed, mask, moving, prior.data());
    for (size_t t = 0; t < points.size(); t++) {
        EXPECT_TRUE(shifts.shifted[t]) << t;
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(first[3 * t + a], truth[a], 0.05) << t << " axis " << a;
    }
    // A uniform prior moves the patch as the displacement does: the same answer.
    const int64_t N = fixed.grid().voxelCount();
    std::vector<float> uniform(prior.size());
    for (FieldPlane plane : {fieldPlaneU, fieldPlaneV, fieldPlaneW})
        std::fill(fieldPlane(uniform.data(), plane, N), fieldPlane(uniform.data(), plane, N) + N, 0.5f);
    std::vector<float> second = start();
    setWorkerCount(4);
    alignPatches(second, points, fixed, mask, moving, uniform.data());
    setWorkerCount(0);
    for (size_t q = 0; q < first.size(); q++)
        EXPECT_NEAR(second[q], first[q], 1e-4) << q;
    std::vector<float> again = start();
    setWorkerCount(3);
    alignPatches(again, points, fixed, mask, moving, prior.data());
    setWorkerCount(0);
    EXPECT_EQ(again, first);
}

TEST_F(PatchAlign, LeavesAloneWhatItCannotPlace)
{
    struct Case {
        const char* what;
        float maskValue;   // the mask everywhere
        bool flatMoving;   // the moving volume constant
        double limit;
    };
    const Case cases[] = {
        {"masked out", 0.0f, false, 1.0},
        {"no texture", 1.0f, true, 1.0},
        {"shift beyond the limit", 1.0f, false, 0.3},
    };
    for (const Case& c : cases) {
        Image cut(fixed.grid());
        std::fill(cut.data.begin(), cut.data.end(), c.maskValue);
        Image flat(fixed.grid());
        std::fill(flat.data.begin(), flat.data.end(), 40.0f);
        PatchAlignment settings;
        settings.limit = c.limit;
        std::vector<float> d = start();
        const std::vector<float> before = d;
        const PatchShifts shifts =
            alignPatches(d, points, fixed, cut, c.flatMoving ? flat : moving, prior.data(), settings);
        EXPECT_EQ(d, before) << c.what;
        for (size_t t = 0; t < points.size(); t++) {
            EXPECT_FALSE(shifts.shifted[t]) << c.what;
            for (int a = 0; a < 3; a++)
                EXPECT_EQ(shifts.variance[3 * t + a], 0.0) << c.what;
        }
    }
}

// A patch cut by the mask's border sees only the motion on its inner side;
// where the motion shears across the border the shift is moved back to the
// point, and without the correction it keeps the inner side's motion.
TEST_F(PatchAlign, OneSidedPatchTakesTheMotionAtItsPoint)
{
    const double shear = 0.08, border = 14, at = 15;  // the points one voxel inside the border
    // Along k the shift is truth[2] at the points and changes by shear per voxel along i.
    const double shift[3] = {truth[0], truth[1], truth[2] - shear * at};
    const Image sheared = blobs(shift, 150.0f, 2.0, shear);
    Image cut(fixed.grid());
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++)
                cut.data[size_t(voxelIndex(i, j, k, cut.grid()))] = i >= border ? 1.0f : 0.0f;
    std::vector<int> edge;
    for (int k = 10; k <= 22; k += 6)
        for (int j = 10; j <= 22; j += 6)
            edge.push_back(int(voxelIndex(int(at), j, k, fixed.grid())));
    auto align = [&](double shearRadius, int workers) {
        PatchAlignment settings;
        settings.shearRadius = shearRadius;
        std::vector<float> d = start(edge.size());
        setWorkerCount(workers);
        const PatchShifts shifts = alignPatches(d, edge, fixed, cut, sheared, prior.data(), settings);
        setWorkerCount(0);
        for (size_t t = 0; t < edge.size(); t++)
            EXPECT_TRUE(shifts.shifted[t]) << t;
        return d;
    };
    const std::vector<float> corrected = align(40.0, 1), plain = align(0.0, 1);
    double correctedError = 0.0, plainError = 0.0;
    for (size_t t = 0; t < edge.size(); t++) {
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(corrected[3 * t + a], truth[a], 0.06) << t << " axis " << a;
        // The inner side's motion: its texture lies one to three voxels inwards.
        EXPECT_GT(plain[3 * t + 2] - truth[2], 0.08) << t;
        correctedError += std::fabs(corrected[3 * t + 2] - truth[2]);
        plainError += plain[3 * t + 2] - truth[2];
    }
    EXPECT_LT(correctedError, 0.25 * plainError);
    EXPECT_EQ(align(40.0, 4), corrected);
}

// Two labels sliding apart across k = 16 (lobes): a patch of the lower label
// three slices from the border reaches into the upper one, whose texture
// moves by another 1.5 voxels along i. Kept to its own label it has its own
// label's shift; over the whole mask it is pulled towards the other's.
TEST_F(PatchAlign, APatchKeepsToItsOwnLabel)
{
    const double other[3] = {truth[0] + 1.5, truth[1], truth[2]};
    const Image upper = blobs(other, 150.0f);
    Image sliding = moving.copy(), lobes(fixed.grid());
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                const size_t x = size_t(voxelIndex(i, j, k, fixed.grid()));
                lobes.data[x] = k < 16 ? 1.0f : 2.0f;
                if (k >= 16)
                    sliding.data[x] = upper.data[x];
            }
    std::vector<int> near;
    for (int j = 10; j <= 22; j += 6)
        for (int i = 10; i <= 24; i += 7)
            near.push_back(int(voxelIndex(i, j, 13, fixed.grid())));
    auto error = [&](bool ownLabel) {
        PatchAlignment settings;
        settings.ownLabel = ownLabel;
        std::vector<float> d = start(near.size());
        const PatchShifts shifts = alignPatches(d, near, fixed, lobes, sliding, prior.data(), settings);
        double sum = 0.0;
        for (size_t t = 0; t < near.size(); t++) {
            EXPECT_TRUE(shifts.shifted[t]) << t;
            for (int a = 0; a < 3; a++)
                sum += std::fabs(d[3 * t + size_t(a)] - truth[a]);
        }
        return sum / double(near.size());
    };
    const double own = error(true), whole = error(false);
    EXPECT_LT(own, 0.2);  // summed over the three axes
    EXPECT_GT(whole, 3.0 * own);
}

}  // namespace

// The estimated variance grows with the noise on the moving volume, is the
// larger along an axis the pattern varies less along, and does not depend on
// the volumes' contrast: what the spline relaxes the loose matches by.
TEST_F(PatchAlign, VarianceFollowsTheNoiseAndTheTexture)
{
    // The mean variance along each axis over the points.
    auto meanVariance = [&](const Image& from, const Image& target, float contrast) {
        Image scaledFixed = from.copy(), scaledMoving = target.copy();
        for (float& v : scaledFixed.data)
            v *= contrast;
        for (float& v : scaledMoving.data)
            v *= contrast;
        std::vector<float> d = start();
        const PatchShifts shifts = alignPatches(d, points, scaledFixed, mask, scaledMoving, prior.data());
        std::array<double, 3> sum = {0.0, 0.0, 0.0};
        for (size_t t = 0; t < points.size(); t++) {
            EXPECT_TRUE(shifts.shifted[t]) << t;
            for (int a = 0; a < 3; a++) {
                const double v = shifts.variance[3 * t + a];
                EXPECT_TRUE(std::isfinite(v) && v > 0.0) << t << " axis " << a;
                sum[a] += v / double(points.size());
            }
        }
        return sum;
    };
    auto withNoise = [](const Image& image, float sigma) {
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, sigma);
        Image noisy = image.copy();
        for (float& v : noisy.data)
            v += noise(rng);
        return noisy;
    };
    const std::array<double, 3> quiet = meanVariance(fixed, withNoise(moving, 20.0f), 1.0f),
                                loud = meanVariance(fixed, withNoise(moving, 80.0f), 1.0f),
                                bright = meanVariance(fixed, withNoise(moving, 20.0f), 3.0f);
    for (int a = 0; a < 3; a++) {
        EXPECT_GT(loud[a], 4.0 * quiet[a]) << a;
        EXPECT_NEAR(bright[a], quiet[a], 1e-6 * quiet[a]) << a;
    }
    // Blobs twice as long along k pin the shift down less along k.
    const double none[3] = {0.0, 0.0, 0.0};
    const std::array<double, 3> stretched =
        meanVariance(blobs(none, 0.0f, 4.0), withNoise(blobs(truth, 150.0f, 4.0), 20.0f), 1.0f);
    EXPECT_GT(stretched[2], 1.5 * std::max(stretched[0], stretched[1]));
}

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
// alignment must ignore.
Image blobs(const double shift[3], float offset)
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
                    const double di = i - shift[0] - c[0], dj = j - shift[1] - c[1], dk = k - shift[2] - c[2];
                    sum += c[3] * std::exp(-(di * di + dj * dj + dk * dk) / (2.0 * 2.0 * 2.0));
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
    // Every point started at the whole-voxel shift nearest the truth.
    std::vector<float> start() const
    {
        std::vector<float> d;
        for (size_t t = 0; t < points.size(); t++)
            for (double s : truth)
                d.push_back(float(std::round(s)));
        return d;
    }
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
            EXPECT_EQ(shifts.variance[t], 0.0) << c.what;
        }
    }
}

}  // namespace

// The estimated variance grows with the noise on the moving volume and
// shrinks with the patch's texture: what the spline relaxes the loose matches by.
TEST_F(PatchAlign, VarianceFollowsTheNoiseAndTheTexture)
{
    auto meanVariance = [&](const Image& target, float contrast) {
        Image scaledFixed = fixed.copy(), scaledMoving = target.copy();
        for (float& v : scaledFixed.data)
            v *= contrast;
        for (float& v : scaledMoving.data)
            v *= contrast;
        std::vector<float> d = start();
        const PatchShifts shifts = alignPatches(d, points, scaledFixed, mask, scaledMoving, prior.data());
        double sum = 0.0;
        for (size_t t = 0; t < points.size(); t++) {
            EXPECT_TRUE(shifts.shifted[t]) << t;
            EXPECT_TRUE(std::isfinite(shifts.variance[t]) && shifts.variance[t] > 0.0) << t;
            sum += shifts.variance[t];
        }
        return sum / double(points.size());
    };
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 20.0f);
    Image noisy = moving.copy(), noisier = moving.copy();
    for (size_t x = 0; x < moving.data.size(); x++) {
        const float e = noise(rng);
        noisy.data[x] += e;
        noisier.data[x] += 4.0f * e;
    }
    const double clean = meanVariance(noisy, 1.0f), loud = meanVariance(noisier, 1.0f);
    EXPECT_GT(loud, 4.0 * clean);
    // Scaling both volumes alike changes nothing the shift depends on.
    EXPECT_NEAR(meanVariance(noisy, 3.0f), clean, 1e-6 * clean);
}

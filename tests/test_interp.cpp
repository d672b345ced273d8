// Trilinear sampling, warping and upsampling.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "interp.h"

namespace {

std::vector<float> randomVolume(size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::vector<float> v(count);
    for (float& x : v)
        x = value(rng);
    return v;
}

TEST(Interp3, ZeroFieldReproducesTheInput)
{
    int m = 5, n = 4, o = 3;
    std::vector<float> in = randomVolume(m * n * o, 1), out(m * n * o), zero(m * n * o, 0.0f);
    interp3(out.data(), in.data(), zero.data(), zero.data(), zero.data(), m, n, o, m, n, o, true);
    EXPECT_EQ(out, in);
}

TEST(Interp3, AbsolutePositionsIntegerHalfwayAndOutside)
{
    int mi = 4, ni = 3, oi = 2;
    std::vector<float> in = randomVolume(mi * ni * oi, 2);
    auto at = [&](int i, int j, int k) { return in[i + mi * (j + ni * k)]; };
    struct Case {
        float v, u, w;  // positions along i, j, k
        float expected;
    };
    std::vector<Case> cases = {
        {2.0f, 1.0f, 1.0f, at(2, 1, 1)},
        {0.0f, 2.0f, 0.0f, at(0, 2, 0)},
        {1.5f, 0.0f, 0.0f, float((double(at(1, 0, 0)) + at(2, 0, 0)) * 0.5)},
        {0.0f, 0.0f, 0.5f, float((double(at(0, 0, 0)) + at(0, 0, 1)) * 0.5)},
        {-3.7f, 1.0f, 0.0f, at(0, 1, 0)},
        {9.25f, 7.0f, -1.0f, at(3, 2, 0)},
    };
    for (const Case& c : cases) {
        float out;
        interp3(&out, in.data(), &c.u, &c.v, &c.w, 1, 1, 1, mi, ni, oi, false);
        EXPECT_FLOAT_EQ(out, c.expected) << c.v << " " << c.u << " " << c.w;
    }
    float u = 1.0f, v = 2.0f, w = 1.0f, out;
    interp3(&out, in.data(), &u, &v, &w, 1, 1, 1, mi, ni, oi, false);
    EXPECT_EQ(out, at(2, 1, 1));  // exact, not merely close
}

TEST(Interp3, WarpingAddsTheVoxelPositionPerPlane)
{
    // Plane v moves along i, u along j, w along k.
    int m = 4, n = 3, o = 2;
    std::vector<float> in = randomVolume(m * n * o, 3), out(m * n * o);
    std::vector<float> u(m * n * o, 1.0f), v(m * n * o, -1.0f), w(m * n * o, 0.0f);
    interp3(out.data(), in.data(), u.data(), v.data(), w.data(), m, n, o, m, n, o, true);
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                int si = std::max(i - 1, 0), sj = std::min(j + 1, n - 1);
                EXPECT_EQ(out[i + m * (j + n * k)], in[si + m * (sj + n * k)]);
            }
}

TEST(Upsample, EqualGridsCopyTheField)
{
    int m = 4, n = 5, o = 3;
    std::vector<float> in = randomVolume(3 * m * n * o, 4), out(3 * m * n * o);
    upsampleDeformations2(out.data(), in.data(), m, n, o, m, n, o);
    EXPECT_EQ(out, in);
}

TEST(Upsample, LastFineVoxelsTakeTheLastCoarseValue)
{
    // 256 fine voxels over 85 coarse points along i; one voxel along j and k.
    int m = 256, mc = 85;
    std::vector<float> coarse(3 * mc), fine(3 * m);
    for (int p = 0; p < 3; p++)
        for (int a = 0; a < mc; a++)
            coarse[p * mc + a] = float(p * 1000 + a * a);
    upsampleDeformations2(fine.data(), coarse.data(), m, 1, 1, mc, 1, 1);
    float ratio = 256.0f / 85.0f;
    for (int p = 0; p < 3; p++) {
        EXPECT_EQ(fine[p * m], coarse[p * mc]);
        for (int i = 0; i < m; i++) {
            float x = float(i) / ratio;
            if (x >= mc - 1) {
                EXPECT_EQ(fine[p * m + i], coarse[p * mc + mc - 1]) << i;
            }
        }
        // 255 / (256/85) lies beyond coarse point 84
        EXPECT_EQ(fine[p * m + m - 1], coarse[p * mc + mc - 1]);
        // In between, the value lies between the two neighbouring coarse values.
        float x = 100.0f / ratio;
        int a = int(x);
        EXPECT_GE(fine[p * m + 100], coarse[p * mc + a]);
        EXPECT_LE(fine[p * m + 100], coarse[p * mc + a + 1]);
    }
}

}  // namespace

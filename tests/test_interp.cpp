// Trilinear sampling, warping and upsampling.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "volume/interp.h"
#include "runtime/parallel.h"

namespace {

// Checks interp3 and upsampleDeformations2 on seeded random or formula-built volumes whose right
// answers can be worked out by hand or by a second route. The first tests pin down interp3 itself:
// its last argument chooses between displacements added to each voxel's position (true) and
// absolute positions (false), and outside positions take the border value. The upsampling tests
// then lean on that, using interp3 with absolute positions as the reference. The last test runs
// both functions under several worker counts and demands identical bits.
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
    // Index i runs fastest, then j, then k, the layout shared by all volumes here.
    auto at = [&](int i, int j, int k) { return in[i + mi * (j + ni * k)]; };
    struct Case {
        float v, u, w;  // positions along i, j, k
        float expected;
    };
    // Rows list positions in i, j, k order, but the call below passes u (along j) before v (along
    // i). The last two rows lie outside the 4 x 3 x 2 volume and clamp per axis: (9.25, 7, -1)
    // reads voxel (3, 2, 0).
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
        // The halfway rows average two voxels, so a few units of float rounding are tolerated
        // here.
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
                // With v = -1 and u = +1, voxel (0, 2, k) asks for (-1, 3, k), which clamps to (0,
                // 2, k).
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

TEST(Upsample, EqualsSamplingAtWholeVolumePositionPlanes)
{
    // The ratios 3.5, 3.25 and 11/3 differ per axis, so swapped axes would show. Along i, fine
    // voxel 7 lands on coarse 2, while 13 gives 3.71, past the last coarse point 3.
    int m = 14, n = 13, o = 11, mc = 4, nc = 4, oc = 3;
    size_t fine = size_t(m) * n * o, coarse = size_t(mc) * nc * oc;
    std::vector<float> in = randomVolume(3 * coarse, 5), out(3 * fine), expected(3 * fine);
    std::vector<float> pu(fine), pv(fine), pw(fine);
    float sx = float(m) / float(mc), sy = float(n) / float(nc), sz = float(o) / float(oc);
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                size_t x = i + size_t(m) * (j + size_t(n) * k);
                // Dividing by the float ratio matters: the results are compared exactly, and
                // another way of computing the position could round differently.
                pu[x] = float(j) / sy, pv[x] = float(i) / sx, pw[x] = float(k) / sz;
            }
    // The three field components lie one after another, each a whole volume long.
    for (int p = 0; p < 3; p++)
        interp3(expected.data() + p * fine, in.data() + p * coarse, pu.data(), pv.data(), pw.data(), m, n, o, mc, nc,
                oc, false);
    upsampleDeformations2(out.data(), in.data(), m, n, o, mc, nc, oc);
    EXPECT_EQ(out, expected);
}

TEST(Upsample, LastFineVoxelsTakeTheLastCoarseValue)
{
    // 256 fine voxels over 85 coarse points along i; one voxel along j and k.
    int m = 256, mc = 85;
    std::vector<float> coarse(3 * mc), fine(3 * m);
    for (int p = 0; p < 3; p++)
        for (int a = 0; a < mc; a++)
            coarse[p * mc + a] = float(p * 1000 + a * a);
    // Squares rise along i, which makes the bracketing check below valid, and the offset of 1000
    // per component exposes mixed-up planes.
    upsampleDeformations2(fine.data(), coarse.data(), m, 1, 1, mc, 1, 1);
    float ratio = 256.0f / 85.0f;
    for (int p = 0; p < 3; p++) {
        EXPECT_EQ(fine[p * m], coarse[p * mc]);
        for (int i = 0; i < m; i++) {
            float x = float(i) / ratio;
            // Holds for i = 253 to 255: 253 / 3.0118 is about 84.004, while 252 gives 83.67.
            if (x >= mc - 1) {
                EXPECT_EQ(fine[p * m + i], coarse[p * mc + mc - 1]) << i;
            }
        }
        // 255 / (256/85) lies beyond coarse point 84
        EXPECT_EQ(fine[p * m + m - 1], coarse[p * mc + mc - 1]);
        // In between, the value lies between the two neighbouring coarse values.
        float x = 100.0f / ratio;
        // 100 / 3.0118 is about 33.2, so in plane 0 the value must lie between 33 * 33 = 1089 and
        // 34 * 34 = 1156.
        int a = int(x);
        EXPECT_GE(fine[p * m + 100], coarse[p * mc + a]);
        EXPECT_LE(fine[p * m + 100], coarse[p * mc + a + 1]);
    }
}

TEST(Interp3AndUpsample, SameBitsForAnyWorkerCount)
{
    // Displacements of several voxels send corners across the border too.
    int m = 23, n = 17, o = 19, mc = 7, nc = 5, oc = 6;
    size_t N = size_t(m) * n * o;
    std::vector<float> in = randomVolume(N, 4), u = randomVolume(N, 5), v = randomVolume(N, 6), w = randomVolume(N, 7);
    // Scales the range from 100 down to 5 voxels either way.
    for (size_t x = 0; x < N; x++)
        u[x] *= 0.05f, v[x] *= 0.05f, w[x] *= 0.05f;
    std::vector<float> coarse = randomVolume(3 * size_t(mc) * nc * oc, 8);
    std::vector<float> warped1, sampled1, upsampled1;
    // One worker must come first, since its results are the reference for the others. Neither 2
    // nor 7 divides the 19 slices evenly.
    for (int workers : {1, 2, 7}) {
        setWorkerCount(workers);
        std::vector<float> warped(N), sampled(N), upsampled(3 * N);
        interp3(warped.data(), in.data(), u.data(), v.data(), w.data(), m, n, o, m, n, o, true);
        interp3(sampled.data(), in.data(), u.data(), v.data(), w.data(), m, n, o, m, n, o, false);
        upsampleDeformations2(upsampled.data(), coarse.data(), m, n, o, mc, nc, oc);
        if (workers == 1) {
            warped1 = warped, sampled1 = sampled, upsampled1 = upsampled;
            continue;
        }
        // memcmp compares bits, so even 0.0 against -0.0 would fail, which a float comparison lets
        // pass.
        EXPECT_EQ(0, memcmp(warped.data(), warped1.data(), N * sizeof(float))) << workers;
        EXPECT_EQ(0, memcmp(sampled.data(), sampled1.data(), N * sizeof(float))) << workers;
        EXPECT_EQ(0, memcmp(upsampled.data(), upsampled1.data(), 3 * N * sizeof(float))) << workers;
    }
    setWorkerCount(0);
}

}  // namespace

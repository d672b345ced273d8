// Min-convolution transforms: known cubes, ties, the ±1e10 bounds, and
// brute-force minima over every position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "graph/transforms.h"

namespace {

// The first coordinate runs fastest, then the second, then the third: with D = 5, (1, 3, 2) maps
// to 1 + 5 * (3 + 5 * 2) = 66.
size_t cubeIndex(int D, int li, int lj, int lk) { return size_t(li) + size_t(D) * (lj + size_t(D) * lk); }

// The one-line transform written out step by step on the strided line, for
// comparing the library's line kernel bit for bit.
void referenceLine(float* f, int* idx, int n, float x, int stride)
{
    if (n <= 0)
        return;
    std::vector<int> positions(n);
    std::vector<float> boundaries(n + 1);
    std::vector<float> values(n);
    std::vector<int> indices(n);
    // Abscissa where the parabolas centred at v and p cross. The difference is rounded to float
    // before the division runs in double; another order of rounding could change the last bit, and
    // the results are compared by their bytes. With costs 4 at position 0 and 0 at position 1 it
    // gives (1 - 4) / 2 = -1.5.
    auto z = [&](int v, int p) {
        float d = (float(v * v) + f[v * stride]) - (float(p * p) + f[p * stride]);
        return float(double(d) / double(2 * (v - p)));
    };
    int h = 0;
    positions[0] = 0;
    boundaries[0] = -1e10f;
    boundaries[1] = 1e10f;
    for (int v = 1; v < n; v++) {
        float s = z(v, positions[h]);
        // A parabola whose range would be empty is dropped, also on equality: costs 0, 1, 0 put
        // both crossings at 1, so the middle one goes and position 2 is matched against 0 again.
        // The caller's costs of 0 to 30 keep s far above boundaries[0], which ends the loop.
        while (boundaries[h] >= s) {
            h--;
            s = z(v, positions[h]);
        }
        h++;
        positions[h] = v;
        boundaries[h] = s;
        boundaries[h + 1] = 1e10f;
    }
    // The last pass writes f and idx in place while later elements may still need the cost of an
    // earlier position, so both are copied first.
    for (int p = 0; p < n; p++) {
        values[p] = f[p * stride];
        indices[p] = idx[p * stride];
    }
    h = 0;
    for (int j = 0; j < n; j++) {
        float t = j - x;
        // t grows with j, so h only moves forward. The strict comparison leaves a t lying exactly
        // on a boundary with the left parabola, the smaller position.
        while (boundaries[h + 1] < t)
            h++;
        int p = positions[h];
        f[j * stride] = (t - p) * (t - p) + values[p];
        idx[j * stride] = indices[p];
    }
}

void runLine(std::vector<float>& f, std::vector<int>& idx, float x, int stride)
{
    int n = int(f.size()) / stride;
    std::vector<int> positions(n);
    std::vector<float> boundaries(n + 1);
    std::vector<float> valueCopy(n);
    std::vector<int> indexCopy(n);
    dt1sq(f.data(), idx.data(), n, x, stride, positions.data(), boundaries.data(), valueCopy.data(),
          indexCopy.data());
}

}  // namespace

TEST(Dt1sq, MatchesTheStepByStepTransformBitForBit)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> small(0, 6);
    std::uniform_real_distribution<float> real(0.0f, 30.0f);
    std::uniform_real_distribution<float> shift(-3.0f, 3.0f);
    for (int trial = 0; trial < 400; trial++) {
        // 17, 3 and 2 share no factor, so 102 consecutive trials pair each length with each stride
        // and both kinds of input.
        int n = 1 + trial % 17;
        int stride = 1 + trial % 3;
        // Integer values and half-integer offsets make ties and exact boundaries common.
        bool integral = trial % 2 == 0;
        float x = integral ? 0.5f * float(int(2 * shift(rng))) : shift(rng);
        std::vector<float> f(size_t(n) * stride);
        std::vector<int> idx(f.size());
        for (size_t e = 0; e < f.size(); e++) {
            f[e] = integral ? float(small(rng)) : real(rng);
            idx[e] = int(e) * 7 + 1;
        }
        std::vector<float> g = f;
        std::vector<int> gi = idx;
        runLine(f, idx, x, stride);
        referenceLine(g.data(), gi.data(), n, x, stride);
        // The whole buffer is compared, so elements between the strides must come through
        // untouched as well.
        ASSERT_EQ(0, std::memcmp(f.data(), g.data(), f.size() * sizeof(float))) << "trial " << trial;
        ASSERT_EQ(gi, idx) << "trial " << trial;
    }
}

TEST(Dt1sq, SingleElementAddsTheOffsetSquared)
{
    std::vector<float> f{4.0f};
    std::vector<int> idx{9};
    runLine(f, idx, 1.5f, 1);
    EXPECT_EQ(4.0f + 2.25f, f[0]);
    EXPECT_EQ(9, idx[0]);
}

TEST(Dt1sq, CostsNearTheInfinityBoundsStayInsideTheEnvelope)
{
    // The third parabola's intersection with the first lies below -1e10:
    // the first parabola must stay the bottom of the envelope.
    std::vector<float> f{5e10f, 4e10f, 0.0f};
    std::vector<int> idx{0, 1, 2};
    // The first two cross at about -5e9. The third crosses the second at -2e10, which removes it,
    // and the first at -1.25e10; at t = 0, 1, 2 the third then wins with 4, 1, 0.
    runLine(f, idx, 0.0f, 1);
    EXPECT_EQ((std::vector<float>{4.0f, 1.0f, 0.0f}), f);
    EXPECT_EQ((std::vector<int>{2, 2, 2}), idx);

    // Huge negative costs at the far end and a huge leftward centre.
    std::vector<float> g{0.0f, -3e10f, -6e10f, -9e10f};
    std::vector<int> gi{0, 1, 2, 3};
    runLine(g, gi, 0.0f, 1);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(3, gi[j]);
        EXPECT_EQ(float(3 - j) * float(3 - j) + -9e10f, g[j]);
    }

    // A centre beyond +1e10 is served by the last parabola.
    std::vector<float> h{0.0f, 0.0f, 0.0f};
    std::vector<int> hi{0, 1, 2};
    // t is about 2e10, past the last boundary of 1e10, so the scan has to stop at the last
    // parabola instead of stepping beyond it.
    runLine(h, hi, -2e10f, 1);
    for (int j = 0; j < 3; j++) {
        float t = float(j) + 2e10f;
        EXPECT_EQ(2, hi[j]);
        EXPECT_EQ((t - 2.0f) * (t - 2.0f), h[j]);
    }
}

TEST(Dt3x, SingleZeroGivesSquaredDistancesAndItsIndex)
{
    const int D = 5;
    std::vector<float> cube(D * D * D, 1e10f);
    std::vector<int> idx(cube.size(), -1);
    size_t zero = cubeIndex(D, 1, 3, 2);
    cube[zero] = 0.0f;
    dt3x(cube.data(), idx.data(), D, 0.0f, 0.0f, 0.0f);
    for (int lk = 0; lk < D; lk++)
        for (int lj = 0; lj < D; lj++)
            for (int li = 0; li < D; li++) {
                size_t l = cubeIndex(D, li, lj, lk);
                // The zero's own cost is the cube's minimum, so subtracting the minimum changes
                // nothing here. Cell (0, 0, 0) gets 1 + 9 + 4 = 14.
                float d2 = float((li - 1) * (li - 1) + (lj - 3) * (lj - 3) + (lk - 2) * (lk - 2));
                EXPECT_EQ(d2, cube[l]) << l;
                EXPECT_EQ(int(zero), idx[l]) << l;
            }
}

TEST(Dt3x, ConstantCubeBecomesZeroWithOwnIndices)
{
    const int D = 4;
    std::vector<float> cube(D * D * D, 3.5f);
    std::vector<int> idx(cube.size(), -1);
    // Staying put costs 3.5 and a step away adds at least 1, so cells keep their own index; zeros
    // are left once the minimum 3.5 is subtracted.
    dt3x(cube.data(), idx.data(), D, 0.0f, 0.0f, 0.0f);
    for (size_t l = 0; l < cube.size(); l++) {
        EXPECT_EQ(0.0f, cube[l]);
        EXPECT_EQ(int(l), idx[l]);
    }
}

TEST(Dt3x, OffsetsBelongToSecondFirstThirdCoordinates)
{
    const int D = 5;
    struct Case {
        float a, b, c;
        int li, lj, lk;  // where the zero lands
    } cases[] = {{0, 1, 0, 2, 0, 0}, {1, 0, 0, 3, 0, 0}, {0, 0, 1, 3, 0, 0}};
    for (const Case& k : cases) {
        std::vector<float> cube(D * D * D, 1000.0f);
        std::vector<int> idx(cube.size());
        size_t source = cubeIndex(D, 3, 1, 1);
        cube[source] = 0.0f;
        dt3x(cube.data(), idx.data(), D, k.a, k.b, k.c);
        // The zero at (3,1,1) moves by minus the offset of its coordinate.
        int li = 3 - int(k.b), lj = 1 - int(k.a), lk = 1 - int(k.c);
        // The penalty on the first coordinate is (li + b - pi)^2, so with b = 1 the source at 3
        // costs nothing at li = 2: the target is index 32, the source 33.
        size_t target = cubeIndex(D, li, lj, lk);
        EXPECT_EQ(0.0f, cube[target]);
        EXPECT_EQ(int(source), idx[target]);
        for (size_t l = 0; l < cube.size(); l++)
            if (l != target) {
                EXPECT_GT(cube[l], 0.0f) << l;
            }
    }
}

TEST(Dt3x, BoundaryTieGoesToTheSmallerPosition)
{
    const int D = 5;
    std::vector<float> cube(D * D * D, 1000.0f);
    std::vector<int> idx(cube.size());
    cube[cubeIndex(D, 2, 0, 0)] = 0.0f;
    cube[cubeIndex(D, 3, 0, 0)] = 0.0f;
    // Cell 2 looks up 2.5, midway between the zeros, where both cost 0.25; cell 3 looks up 3.5 and
    // has 3 nearest. The minimum 0.25 is subtracted, hence the exact 0.
    dt3x(cube.data(), idx.data(), D, 0.0f, 0.5f, 0.0f);
    EXPECT_EQ(0.0f, cube[cubeIndex(D, 2, 0, 0)]);
    EXPECT_EQ(int(cubeIndex(D, 2, 0, 0)), idx[cubeIndex(D, 2, 0, 0)]);
    EXPECT_EQ(int(cubeIndex(D, 3, 0, 0)), idx[cubeIndex(D, 3, 0, 0)]);
}

TEST(Dt3x, SideOneIsZero)
{
    float cube = 5.0f;
    int idx = -1;
    dt3x(&cube, &idx, 1, 0.3f, 1.0f, -2.0f);
    EXPECT_EQ(0.0f, cube);
    EXPECT_EQ(0, idx);
}

TEST(Dt3x, MatchesBruteForceMinimumOverAllPositions)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 40.0f);
    std::uniform_real_distribution<float> shift(-2.0f, 2.0f);
    for (int D : {2, 3, 4, 5}) {
        for (int trial = 0; trial < 10; trial++) {
            const size_t J = size_t(D) * D * D;
            std::vector<float> input(J);
            for (float& v : input)
                v = value(rng);
            float a = shift(rng), b = shift(rng), c = shift(rng);
            std::vector<float> cube = input;
            std::vector<int> idx(J);
            dt3x(cube.data(), idx.data(), D, a, b, c);

            // Double-precision cost of serving cell l from position p, with b on the first
            // coordinate and a on the second, as in the offset test above.
            auto penalty = [&](size_t l, size_t p) {
                int li = int(l % D), lj = int(l / D % D), lk = int(l / D / D);
                int pi = int(p % D), pj = int(p / D % D), pk = int(p / D / D);
                double di = li + double(b) - pi, dj = lj + double(a) - pj, dk = lk + double(c) - pk;
                return double(input[p]) + di * di + dj * dj + dk * dk;
            };
            std::vector<double> best(J, 1e300);
            double overall = 1e300;
            for (size_t l = 0; l < J; l++) {
                for (size_t p = 0; p < J; p++)
                    best[l] = std::min(best[l], penalty(l, p));
                // dt3x returns costs relative to the cube's minimum, so the oracle needs its own
                // minimum to subtract.
                overall = std::min(overall, best[l]);
            }
            float smallest = 1e30f;
            for (size_t l = 0; l < J; l++) {
                smallest = std::min(smallest, cube[l]);
                EXPECT_NEAR(best[l] - overall, cube[l], 1e-3) << "D " << D << " l " << l;
                // The index names a position attaining the minimum.
                EXPECT_NEAR(best[l], penalty(l, size_t(idx[l])), 1e-3) << "D " << D << " l " << l;
            }
            // Exact, because the smallest cost is subtracted from itself; the other costs carry
            // float rounding and get a tolerance.
            EXPECT_EQ(0.0f, smallest);
        }
    }
}

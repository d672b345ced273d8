// Patch similarity cost: label numbering, sampling, borders, and the fast
// arrangements against the plain clamped loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "costcases.h"
#include "descriptors/cost.h"

namespace {

// Descriptor words of m x n x o voxels, all equal to word.
Descriptor wordVolume(int m, int n, int o, uint64_t word)
{
    Descriptor v;
    // The cast comes first so that the whole product is formed in size_t and not in int.
    v.words = AlignedBuffer<uint64_t>(size_t(m) * n * o, word);
    v.m = m, v.n = n, v.o = o;
    return v;
}

// Repeatable: one seed gives the same words on every run. The mask keeps the low 60 bits, so two
// words differ in at most 60 places.
Descriptor randomWords(int m, int n, int o, unsigned seed)
{
    Descriptor v = wordVolume(m, n, o, 0);
    std::mt19937_64 rng(seed);
    for (uint64_t& w : v.words)
        w = rng() & ((uint64_t(1) << 60) - 1);
    return v;
}

// Direct oracle: explicit sample offsets per axis, integer sums.
std::vector<float> oracle(const Descriptor& fixed, const Descriptor& moving, const std::vector<int>& keypoints,
                          const std::vector<int>& offsets, int r, int q, float alpha)
{
    // D displacements per axis give D * D * D labels for each keypoint.
    int m = fixed.m, n = fixed.n, o = fixed.o, D = 2 * r + 1;
    int P = int(offsets.size() * offsets.size() * offsets.size());
    // The order of the divisions matters, since results are compared bit by bit and another order
    // could round differently. With alpha 4, one sample and q = 2 the scale is 4 / 1 / 2 / 2 = 1.
    float E = ((alpha / float(P)) / float(q)) / float(q);
    auto clampTo = [](int x, int e) { return std::min(std::max(x, 0), e - 1); };
    std::vector<float> cost;
    for (int p : keypoints) {
        // Undoes p = i + m * (j + n * k). On the 13 x 11 x 9 grid, 643 gives i = 643 % 13 = 6, j =
        // 49 % 11 = 5 and k = 643 / 143 = 4.
        int i = p % m, j = (p / m) % n, k = p / (m * n);
        // li runs fastest, so the values are appended in the order l = li + D * (lj + D * lk).
        for (int lk = 0; lk < D; lk++)
            for (int lj = 0; lj < D; lj++)
                for (int li = 0; li < D; li++) {
                    // Summing in integers leaves just the conversion and one multiplication to
                    // round, so the order of the samples cannot affect the result.
                    long sum = 0;
                    for (int ok : offsets)
                        for (int oj : offsets)
                            for (int oi : offsets) {
                                // Clamping happens twice: the sample is clamped first and the
                                // displacement is added to the clamped position. At i = 0 with
                                // offset -2 and displacement 1 this gives a = 0 and x = 1, whereas
                                // clamping only the total of -1 would give 0.
                                int a = clampTo(i + oi, m), b = clampTo(j + oj, n), c = clampTo(k + ok, o);
                                int x = clampTo(a + (li - r) * q, m), y = clampTo(b + (lj - r) * q, n),
                                    z = clampTo(c + (lk - r) * q, o);
                                sum += __builtin_popcountll(fixed.words[a + m * (b + n * c)] ^
                                                            moving.words[x + m * (y + n * z)]);
                            }
                    cost.push_back(float(sum) * E);
                }
    }
    return cost;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // The sizes are compared first, so memcmp stays within both arrays. Unlike ==, it tells 0 from
    // -0.
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(LabelCount, CubeOfTheSide)
{
    EXPECT_EQ(labelCount(0), 1);
    EXPECT_EQ(labelCount(1), 27);
    EXPECT_EQ(labelCount(8), 17 * 17 * 17);
    EXPECT_EQ(labelCount(16), 33 * 33 * 33);
}

TEST(SimilarityCost, LabelOrderRunsAlongIFirst)
{
    // Moving word with popcount i/2 + 3(j/2) + 9(k/2) on a 5^3 grid: from the
    // centre with r = 1, q = 2 every label l lands where that count is l.
    Descriptor fixed = wordVolume(5, 5, 5, 0);
    Descriptor moving = wordVolume(5, 5, 5, 0);
    for (int k = 0; k < 5; k++)
        for (int j = 0; j < 5; j++)
            for (int i = 0; i < 5; i++) {
                // Ranges from 0 to 2 + 6 + 18 = 26. Voxel (4, 2, 0) gets 2 + 3 + 0 = 5, and label
                // 5 is the displacement (2, 0, -2) that leads there from the centre.
                int bits = i / 2 + 3 * (j / 2) + 9 * (k / 2);
                // Sets the lowest bits ones. The fixed words are 0, so the XOR with them has
                // exactly that popcount.
                moving.words[i + 5 * (j + 5 * k)] = (uint64_t(1) << bits) - 1;
            }
    // Room for the 27 labels of one keypoint: 62 = 2 + 5 * (2 + 5 * 2) is the centre (2, 2, 2),
    // from which steps of 2 stay on the grid.
    std::vector<float> cost(27);
    // alpha = q^2 makes the scale exactly 1. So label 1 is (0,-2,-2), 3 is
    // (-2,0,-2), 9 is (-2,-2,0), 13 is (0,0,0) and 26 is (2,2,2).
    similarityCost(cost.data(), fixed, moving, {62}, 0, 1, 2, 1, 4.0f);
    for (int l = 0; l < 27; l++)
        EXPECT_EQ(cost[l], float(l)) << "label " << l;
}

TEST(SimilarityCost, IdenticalDescriptorsCostNothingAtZeroDisplacement)
{
    Descriptor v = randomWords(30, 28, 26, 5);
    // The first voxel, the centre, the last voxel and one near a face, so the property is checked
    // with and without clamping.
    std::vector<int> keypoints = {0, 15 + 30 * (14 + 28 * 13), 30 * 28 * 26 - 1, 7 + 30 * (3 + 28 * 20)};
    int J = labelCount(4);
    std::vector<float> cost(keypoints.size() * J);
    similarityCost(cost.data(), v, v, keypoints, 2, 4, 1, 1, 1.5f);
    for (size_t t = 0; t < keypoints.size(); t++) {
        const float* row = &cost[t * J];
        // The middle label is the zero displacement: for r = 4, J = 729 and label 364 = 4 + 9 * (4
        // + 9 * 4).
        EXPECT_EQ(row[(J - 1) / 2], 0.0f);
        // Costs are bit counts times a positive scale, so none may fall below the 0 of the middle
        // label.
        EXPECT_EQ(*std::min_element(row, row + J), 0.0f);
    }
}

TEST(SimilarityCost, SamplingAndRadiiMatchTheDirectSum)
{
    // offsets is written out by hand as the expected sampling: from -R in steps of S, up to R at
    // most. R = 2 and S = 3 give -2 and 1, since 4 would lie beyond the patch.
    const struct {
        int R, S;
        std::vector<int> offsets;
        int r, q;
    } cases[] = {
        {0, 1, {0}, 2, 1},               // single sample at the keypoint
        {1, 3, {-1}, 1, 2},              // skip beyond the patch: the corner only
        {4, 9, {-4}, 1, 1},
        {2, 3, {-2, 1}, 2, 1},           // asymmetric offsets, P = 8
        {3, 2, {-3, -1, 1, 3}, 1, 2},    // level-0 sampling
        {2, 1, {-2, -1, 0, 1, 2}, 0, 1}, // r = 0: one label
        {1, 1, {-1, 0, 1}, 0, 3},
    };
    // The grid is small enough for the larger patches to reach over its border from many voxels.
    Descriptor fixed = randomWords(13, 11, 9, 6), moving = randomWords(13, 11, 9, 7);
    // Interior, every corner region and a face.
    std::vector<int> keypoints = {6 + 13 * (5 + 11 * 4), 0, 12, 13 * 11 * 9 - 1, 13 * 10, 3 + 13 * (10 + 11 * 8)};
    for (const auto& c : cases) {
        int J = labelCount(c.r);
        std::vector<float> cost(keypoints.size() * J);
        similarityCost(cost.data(), fixed, moving, keypoints, c.R, c.r, c.q, c.S, 2.5f);
        EXPECT_TRUE(sameBits(cost, oracle(fixed, moving, keypoints, c.offsets, c.r, c.q, 2.5f)))
            << "R " << c.R << " S " << c.S << " r " << c.r << " q " << c.q;
    }
}

TEST(SimilarityCost, FastArrangementsEqualTheClampedLoop)
{
    // Counts on through all cases, so each volume and each keypoint list is drawn from a seed of
    // its own.
    unsigned seed = 10;
    for (const CostCase& c : costCases()) {
        Descriptor fixed = randomWords(c.m, c.n, c.o, seed++), moving = randomWords(c.m, c.n, c.o, seed++);
        std::mt19937 rng(seed++);
        std::vector<int> keypoints;
        int N = c.m * c.n * c.o;
        // Taking the remainder keeps the keypoints the same with every standard library, which the
        // standard distributions do not promise. Duplicates may occur and must simply give equal
        // rows.
        for (int t = 0; t < 25; t++)
            keypoints.push_back(int(rng() % unsigned(N)));
        // Corners and the centre: fully clamped and fully inside search ranges.
        keypoints.push_back(0);
        keypoints.push_back(N - 1);
        keypoints.push_back(c.m / 2 + c.m * (c.n / 2 + c.n * (c.o / 2)));
        int J = labelCount(c.r);
        std::vector<float> plain(keypoints.size() * J), fast(plain.size());
        // The plain loop serves as the reference here, while the test above holds similarityCost
        // to the independent sum. Both calls get the same arguments, so a difference can only come
        // from the arrangement.
        similarityCostClamped(plain.data(), fixed, moving, keypoints, c.R, c.r, c.q, c.S, 0.7f);
        similarityCost(fast.data(), fixed, moving, keypoints, c.R, c.r, c.q, c.S, 0.7f);
        EXPECT_TRUE(sameBits(fast, plain)) << c.m << "x" << c.n << "x" << c.o << " r " << c.r << " q " << c.q;
    }
}

TEST(SimilarityCost, EmptyKeypointListWritesNothing)
{
    Descriptor v = randomWords(4, 4, 4, 1);
    // A single float is enough as the output, because no keypoints means no rows. One keypoint
    // with r = 1 would need 27 values.
    float sentinel = -1.0f;
    similarityCost(&sentinel, v, v, {}, 1, 1, 1, 1, 1.0f);
    EXPECT_EQ(sentinel, -1.0f);
}

}  // namespace

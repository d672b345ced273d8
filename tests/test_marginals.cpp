// Parabola refinement of min-marginals and matched voxels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph/marginals.h"

namespace {

int labelOf(int li, int lj, int lk, int r)
{
    int D = 2 * r + 1;
    return li + D * (lj + D * lk);
}

// A row of J = D^3 values, all 10 except where set.
std::vector<float> rowOf(int r, float fill = 10.0f) { return std::vector<float>(size_t(pow(2 * r + 1, 3)), fill); }

TEST(SubMin, InteriorMinimumFollowsTheParabola)
{
    int r = 2;
    std::vector<float> row = rowOf(r);
    int centre = labelOf(2, 2, 2, r);
    row[centre] = 0.0f;
    row[labelOf(1, 2, 2, r)] = 1.0f;
    row[labelOf(3, 2, 2, r)] = 3.0f;
    float s[3];
    subMin(row.data(), s, r, centre);
    EXPECT_EQ(s[0], -0.25f);
    EXPECT_EQ(s[1], 0.0f);  // equal neighbours 10 and 10
    EXPECT_EQ(s[2], 0.0f);
}

TEST(SubMin, LowerFaceGivesMinusHalf)
{
    int r = 2;
    std::vector<float> row = rowOf(r);
    int l = labelOf(0, 2, 2, r);
    row[l] = 1.0f;
    float s[3];
    subMin(row.data(), s, r, l);
    EXPECT_EQ(s[0], -0.5f - r);
}

TEST(SubMin, NearlyEqualNeighboursGiveNoInfiniteVertex)
{
    // -lo - hi rounds to -2, so A is 0 while the bracket is 2^-23.
    int r = 1;
    std::vector<float> row = rowOf(r, 1.0f);
    int centre = labelOf(1, 1, 1, r);
    row[labelOf(0, 1, 1, r)] = 1.0f + std::ldexp(1.0f, -23);
    float s[3];
    subMin(row.data(), s, r, centre);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2], 0.0f);
}

TEST(SubMinimum, FlatRowTakesLabelZeroAndAddsTheField)
{
    int r = 2, q = 3, N = 8;
    std::vector<float> marginals = rowOf(r, 5.0f);
    std::vector<float> field(3 * N);
    for (int x = 0; x < 3 * N; x++)
        field[x] = 0.5f * x;
    int p = 5;
    float d[3];
    subMinimum(d, marginals.data(), field.data(), {p}, r, q, N);
    EXPECT_EQ(d[0], -r * q + field[N + p]);
    EXPECT_EQ(d[1], -r * q + field[p]);
    EXPECT_EQ(d[2], -r * q + field[2 * N + p]);
}

TEST(SubMinimum, ZeroRadiusGivesTheFieldAlone)
{
    int N = 4;
    std::vector<float> field = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    std::vector<float> marginals = {7.0f, 3.0f};  // one label per keypoint
    float d[6];
    subMinimum(d, marginals.data(), field.data(), {2, 3}, 0, 4, N);
    EXPECT_EQ(std::vector<float>(d, d + 6), (std::vector<float>{12, 2, 22, 13, 3, 23}));
}

TEST(SubMinimum, ZeroFieldGivesRefinedLabelsAndFirstMinimumWins)
{
    int r = 1, q = 2, N = 2, J = 27;
    std::vector<float> marginals(2 * J, 4.0f);
    // Keypoint 0: minimum at (2, 0, 1) with a later equal value ignored.
    marginals[labelOf(2, 0, 1, r)] = 1.0f;
    marginals[labelOf(2, 2, 2, r)] = 1.0f;
    marginals[labelOf(1, 0, 1, r)] = 2.0f;  // lower neighbour along i; the upper is missing
    // Keypoint 1: minimum at the centre with neighbours 1 and 3 along k.
    marginals[J + 13] = 0.0f;
    marginals[J + labelOf(1, 1, 0, r)] = 1.0f;
    marginals[J + labelOf(1, 1, 2, r)] = 3.0f;
    std::vector<float> field(3 * N, 0.0f);
    float d[6];
    subMinimum(d, marginals.data(), field.data(), {0, 1}, r, q, N);
    EXPECT_EQ(d[0], (1 + 0.5f) * q);
    EXPECT_EQ(d[1], (-1 - 0.5f) * q);  // neighbour above is 4, below clamps to itself
    EXPECT_EQ(d[2], 0.0f);
    EXPECT_EQ(d[3], 0.0f);
    EXPECT_EQ(d[4], 0.0f);
    EXPECT_EQ(d[5], -0.25f * q);
}

TEST(CorrespondencePoints, CentreLabelKeepsTheKeypointAndBordersClamp)
{
    int m = 5, n = 4, o = 3, r = 2, q = 2;
    int J = 125;
    std::vector<int> keypoints = {1 + m * (2 + n * 1), 0 + m * (1 + n * 2), 4 + m * (3 + n * 0)};
    std::vector<int> labels = {(J - 1) / 2, labelOf(0, 2, 4, r), labelOf(4, 4, 0, r)};
    std::vector<int> matched = correspondencePoints(keypoints, labels.data(), r, q, m, n, o);
    ASSERT_EQ(matched.size(), 3u);
    EXPECT_EQ(matched[0], keypoints[0]);
    EXPECT_EQ(matched[1], 0 + m * (1 + n * 2));  // i -4 clamps to 0; k +4 clamps to 2
    EXPECT_EQ(matched[2], 4 + m * (3 + n * 0));  // i, j beyond the top, k below 0
}

}  // namespace

// Lung masks: air regions inside the body, made solid; outside air and
// small or missing regions refused.
#include <gtest/gtest.h>

#include <vector>

#include "io/image.h"
#include "tools/lungmask.h"
#include "testutil.h"

namespace {

const int M = 40, N = 36, O = 12;

struct Slab {
    std::vector<float> hu = std::vector<float>(size_t(M) * N * O, -1000.0f);
    float& at(int i, int j, int k) { return hu[size_t(i + M * (j + N * k))]; }
    void fill(int i0, int i1, int j0, int j1, int k0, int k1, float value)
    {
        for (int k = k0; k <= k1; k++)
            for (int j = j0; j <= j1; j++)
                for (int i = i0; i <= i1; i++)
                    at(i, j, k) = value;
    }
};

// A body of soft tissue with air around it (ilo..ihi across the first axis)
// holding two lung blobs 5 voxels apart, each with a vessel inside.
Slab twoLungs(int bodyI0, int bodyI1, int lungK0, int lungK1)
{
    Slab s;
    s.fill(bodyI0, bodyI1, 4, 31, 0, O - 1, 40.0f);
    s.fill(8, 16, 8, 27, lungK0, lungK1, -850.0f);
    s.fill(22, 31, 8, 27, lungK0, lungK1, -850.0f);
    s.fill(12, 12, 17, 18, lungK0, lungK1, 40.0f);
    s.fill(26, 27, 12, 12, lungK0 + 1, lungK1 - 1, 60.0f);
    return s;
}

std::vector<float> expectedBlobs(int k0, int k1)
{
    Slab e;
    e.fill(0, M - 1, 0, N - 1, 0, O - 1, 0.0f);
    e.fill(8, 16, 8, 27, k0, k1, 1.0f);
    e.fill(22, 31, 8, 27, k0, k1, 1.0f);
    return e.hu;
}

}  // namespace

TEST(LungMask, TwoSolidBlobsWithoutTheOutsideAir)
{
    // The blobs may end inside the volume or run through its first and last slices.
    const int ranges[][2] = {{2, 9}, {0, O - 1}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(range[0]);
        Slab s = twoLungs(4, 35, range[0], range[1]);
        std::vector<float> mask(s.hu.size(), -1.0f);
        int64_t count = lungMask(s.hu.data(), M, N, O, mask.data());
        std::vector<float> expected = expectedBlobs(range[0], range[1]);
        EXPECT_EQ(count, (9 + 10) * 20 * (range[1] - range[0] + 1));
        EXPECT_EQ(mask, expected);
    }
}

TEST(LungMask, BodyCutByTheSideFacesAndSmallRegions)
{
    // The body runs through both i faces; a lung touching one face over a
    // small patch stays, a tiny air pocket in the wall does not.
    Slab s = twoLungs(0, M - 1, 2, 9);
    s.fill(0, 7, 14, 14, 5, 5, -850.0f);
    s.fill(36, 37, 20, 21, 3, 4, -900.0f);
    std::vector<float> mask(s.hu.size());
    lungMask(s.hu.data(), M, N, O, mask.data());
    std::vector<float> expected = expectedBlobs(2, 9);
    for (int i = 0; i < 8; i++)
        expected[size_t(i + M * (14 + N * 5))] = 1.0f;
    EXPECT_EQ(mask, expected);
}

TEST(LungMask, SecondRegionNeedsATenthOfTheFirst)
{
    Slab s;
    s.fill(4, 35, 4, 31, 0, O - 1, 40.0f);
    s.fill(8, 25, 8, 27, 1, 10, -850.0f);  // 3600 voxels
    s.fill(30, 32, 8, 17, 2, 9, -850.0f);  // 240 voxels: kept only alone
    std::vector<float> mask(s.hu.size());
    EXPECT_EQ(lungMask(s.hu.data(), M, N, O, mask.data()), 3600);
    s.fill(8, 25, 8, 27, 1, 10, 40.0f);
    EXPECT_EQ(lungMask(s.hu.data(), M, N, O, mask.data()), 240);
    s.fill(30, 32, 8, 17, 2, 9, 40.0f);
    EXPECT_EQ(lungMask(s.hu.data(), M, N, O, mask.data()), 0);
    EXPECT_EQ(mask, std::vector<float>(mask.size(), 0.0f));
}

TEST(Vorlithmask, WritesTheMaskOrSaysNoLung)
{
    std::string dir = makeTempDir();
    Slab s = twoLungs(4, 35, 2, 9);
    writeFloatVolume(dir + "/fixed.nii.gz", s.hu, M, N, O);
    RunResult run = runCommand(std::string(VORLITHMASK_EXE) + " -O " + dir + "/mask.nii.gz -F " + dir +
                               "/fixed.nii.gz");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Lung mask of 3040 voxels"), std::string::npos) << run.out;
    Image mask = readImage(dir + "/mask.nii.gz");
    ASSERT_EQ(mask.m * mask.n * mask.o, M * N * O);
    EXPECT_EQ(mask.data, expectedBlobs(2, 9));

    Slab solid;
    solid.fill(0, M - 1, 0, N - 1, 0, O - 1, 40.0f);
    writeFloatVolume(dir + "/solid.nii.gz", solid.hu, M, N, O);
    RunResult none = runCommand(std::string(VORLITHMASK_EXE) + " -F " + dir + "/solid.nii.gz -O " + dir +
                                "/none.nii.gz");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("No lung found in " + dir + "/solid.nii.gz"), std::string::npos) << none.out;
    EXPECT_NE(runCommand("test -e " + dir + "/none.nii.gz").status, 0);

    EXPECT_EQ(runCommand(std::string(VORLITHMASK_EXE) + " -F " + dir + "/fixed.nii.gz").status, 255);
    RunResult unwritable = runCommand(std::string(VORLITHMASK_EXE) + " -F " + dir + "/fixed.nii.gz -O " + dir +
                                      "/missing/mask.nii.gz");
    EXPECT_NE(unwritable.status, 0);
    removeTree(dir);
}

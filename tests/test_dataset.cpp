// Dataset geometry: prepared grids, transforms, raw-scan resampling and point transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dataset/geometry.h"
#include "testutil.h"

namespace {

void writeRaw(const std::string& path, const std::vector<int16_t>& samples)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(samples.data(), sizeof(int16_t), samples.size(), file);
    fclose(file);
}

const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

TEST(DatasetGeometry, PreparedGridOfEveryCase)
{
    const int expected[copdCases][3] = {{250, 214, 303}, {285, 215, 240}, {287, 208, 295}, {257, 183, 285},
                                        {269, 220, 293}, {256, 172, 258}, {266, 181, 268}, {255, 183, 275},
                                        {290, 205, 265}, {321, 227, 265}};
    for (int c = 1; c <= copdCases; c++) {
        int X, Y, Z;
        copdPreparedGrid(c, X, Y, Z);
        EXPECT_EQ(X, expected[c - 1][0]) << "case " << c;
        EXPECT_EQ(Y, expected[c - 1][1]) << "case " << c;
        EXPECT_EQ(Z, expected[c - 1][2]) << "case " << c;
    }
    EXPECT_FALSE(copdCaseValid(0));
    EXPECT_TRUE(copdCaseValid(1));
    EXPECT_TRUE(copdCaseValid(10));
    EXPECT_FALSE(copdCaseValid(11));
}

TEST(DatasetGeometry, TransformsMapTheCropBoxes)
{
    float inhale[16], exhale[16], inverse[16];
    // Case 1: prepared voxel (0, 0, 0) lies on the inhale box's first raw voxel.
    copdTransforms(1, inhale, exhale, inverse);
    const float origin[3] = {0, 0, 0};
    float raw[3];
    homogMult(raw, inhale, origin, 1);
    EXPECT_EQ(raw[0], 54.0f);
    EXPECT_EQ(raw[1], 102.0f);
    EXPECT_EQ(raw[2], 0.0f);

    // The inverse inhale transform, built from the tables, undoes the inhale transform.
    const float points[6] = {0, 249, 0, 213, 0, 302};  // planar: (0, 0, 0) and (249, 213, 302)
    float there[6], back[6];
    homogMult(there, inhale, points, 2);
    homogMult(back, inverse, there, 2);
    for (int e = 0; e < 6; e++)
        EXPECT_NEAR(back[e], points[e], 1e-3) << e;

    // Case 7: the exhale box of 411 x 278 x 99 raw voxels is stretched onto 266 x 181 x 268.
    copdTransforms(7, inhale, exhale, inverse);
    EXPECT_NEAR(exhale[0], 411.0 / 266.0, 1e-6);
    EXPECT_NEAR(exhale[5], 278.0 / 181.0, 1e-6);
    EXPECT_NEAR(exhale[10], 99.0 / 268.0, 1e-6);
    EXPECT_EQ(exhale[3], 55.0f);
    EXPECT_EQ(exhale[7], 126.0f);
    EXPECT_EQ(exhale[11], 2.0f);
    const float last[3] = {266, 181, 268};  // one past the grid's last voxel: the box's far end
    homogMult(raw, exhale, last, 1);
    EXPECT_NEAR(raw[0], 466.0, 1e-3);
    EXPECT_NEAR(raw[1], 404.0, 1e-3);
    EXPECT_NEAR(raw[2], 101.0, 1e-3);
}

TEST(DatasetGeometry, HomogMultIdentityAndEmpty)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-500.0f, 500.0f);
    std::vector<float> in(3 * 5), out(3 * 5, 0.0f);
    for (float& v : in)
        v = value(random);
    homogMult(out.data(), identity, in.data(), 5);
    EXPECT_EQ(out, in);

    float untouched[3] = {7, 8, 9};
    homogMult(untouched, identity, in.data(), 0);
    EXPECT_EQ(untouched[0], 7.0f);
    EXPECT_EQ(untouched[1], 8.0f);
    EXPECT_EQ(untouched[2], 9.0f);
}

TEST(DatasetGeometry, WarpAffineInsideTestAndBackground)
{
    const int mi = 5, ni = 4, oi = 3;
    std::mt19937 random(3);
    std::uniform_int_distribution<int> sample(-200, 3000);
    std::vector<int16_t> in(mi * ni * oi);
    for (int16_t& v : in)
        v = static_cast<int16_t>(sample(random));
    in[mi * ni * oi - 1] = -900;  // the smallest sample sits on the last voxel, outside every inside test
    auto at = [&](int i, int j, int k) { return float(in[i + mi * (j + ni * k)]); };

    // Identity: inside voxels copied exactly; the last voxel of any axis takes the background.
    std::vector<float> out(mi * ni * oi);
    warpAffine(out.data(), in.data(), identity, mi, ni, oi, mi, ni, oi);
    for (int k = 0; k < oi; k++)
        for (int j = 0; j < ni; j++)
            for (int i = 0; i < mi; i++) {
                bool inside = i < mi - 1 && j < ni - 1 && k < oi - 1;
                EXPECT_EQ(out[i + mi * (j + ni * k)], inside ? at(i, j, k) : -900.0f) << i << " " << j << " " << k;
            }

    // Half a voxel along each axis: the mean of the eight neighbours; below 0 is background.
    const float shifted[16] = {1, 0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 0.5f, 0, 0, 0, 1};
    std::vector<float> half(2);
    warpAffine(half.data(), in.data(), shifted, 2, 1, 1, mi, ni, oi);
    double mean = 0;
    for (int c = 0; c < 8; c++)
        mean += at(c & 1, (c >> 1) & 1, c >> 2);
    EXPECT_FLOAT_EQ(half[0], float(mean / 8));
    const float below[16] = {1, 0, 0, -0.25f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    warpAffine(half.data(), in.data(), below, 2, 1, 1, mi, ni, oi);
    EXPECT_EQ(half[0], -900.0f);
    EXPECT_FLOAT_EQ(half[1], float(at(0, 0, 0) * 0.25 + at(1, 0, 0) * 0.75));
}

TEST(DatasetGeometry, CaseOneInhaleOriginSamplesRawVoxel)
{
    // Output voxel (0, 0, 0) of case 1 samples raw (54, 102, 0) with full weight.
    std::vector<int16_t> raw(2 * copdSliceSamples, 10);
    raw[54 + 512 * 102] = 1234;
    float inhale[16], exhale[16], inverse[16];
    copdTransforms(1, inhale, exhale, inverse);
    float out = 0;
    warpAffine(&out, raw.data(), inhale, 1, 1, 1, 512, 512, 2);
    EXPECT_EQ(out, 1234.0f);
}

TEST(DatasetGeometry, CopdAffineCaseSevenExhale)
{
    // Four whole slices and a partial fifth; the samples are a linear function of
    // the raw position, which trilinear interpolation reproduces.
    std::string dir = makeTempDir();
    const int slices = 4;
    std::vector<int16_t> raw(slices * copdSliceSamples + 1000, 9999);
    for (int k = 0; k < slices; k++)
        for (int j = 0; j < 512; j++)
            for (int i = 0; i < 512; i++)
                raw[i + 512 * (j + 512 * k)] = static_cast<int16_t>(i + j + 100 * k);
    raw[0] = -3000;  // smallest sample: the background converts to -1024, not -4024
    writeRaw(dir + "/copd7_eBHCT.img", raw);

    testing::internal::CaptureStdout();
    Image scan = copdAffine(dir.c_str(), 7, 'e');
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "reading binary volume from: " + dir + "/copd7_eBHCT.img\n" +
                       "size (1049576) of raw scan is 512 x 512 x 4\n" +
                       "new size of (cropped) affine scan is 266 x 181 x 268\n");
    ASSERT_EQ(scan.m, 266);
    ASSERT_EQ(scan.n, 181);
    ASSERT_EQ(scan.o, 268);
    auto value = [&](int i, int j, int k) { return scan.data[i + 266 * (j + 181 * k)]; };
    // Prepared position -> exhale raw position, from the box alone.
    auto expected = [](int i, int j, int k) {
        double x = 55 + i * 411.0 / 266, y = 126 + j * 278.0 / 181, z = 2 + k * 99.0 / 268;
        return x + y + 100 * z - 1024;
    };
    for (int i : {0, 100, 265})
        for (int j : {0, 90, 180})
            for (int k : {0, 1, 2})  // raw z = 2 .. 2.74: between slices 2 and 3
                EXPECT_NEAR(value(i, j, k), expected(i, j, k), 2e-3) << i << " " << j << " " << k;
    // From k = 3 on the raw position is on the last whole slice or in the partial one.
    for (int k : {3, 100, 267})
        EXPECT_EQ(value(100, 90, k), -1024.0f) << k;
    removeTree(dir);
}

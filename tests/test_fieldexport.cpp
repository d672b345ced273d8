// Displacement-field export: Jacobian determinants against analytic values,
// the folding summary, the vector NIfTI read back byte by byte, and the field
// read back into its voxel planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "io/fieldexport.h"
#include "testutil.h"

namespace {

// A field whose planes u (along j), v (along i), w (along k) come from f.
std::vector<float> makeField(int m, int n, int o, const std::function<void(int, int, int, float&, float&, float&)>& f)
{
    int64_t count = int64_t(m) * n * o;
    std::vector<float> field(size_t(3 * count));
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                int64_t x = i + int64_t(m) * (j + int64_t(n) * k);
                f(i, j, k, field[size_t(x)], field[size_t(count + x)], field[size_t(2 * count + x)]);
            }
    return field;
}

std::vector<float> determinants(const std::vector<float>& field, int m, int n, int o)
{
    std::vector<float> det(size_t(m) * n * o, -99.0f);
    jacobianDeterminant(det.data(), field.data(), m, n, o);
    return det;
}

template <typename T>
T at(const std::vector<unsigned char>& bytes, size_t offset)
{
    T v;
    memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

}  // namespace

TEST(Jacobian, TranslationIsExactlyOne)
{
    for (auto dims : {std::vector<int>{5, 4, 3}, std::vector<int>{6, 1, 4}, std::vector<int>{1, 1, 1}}) {
        int m = dims[0], n = dims[1], o = dims[2];
        auto field = makeField(m, n, o, [](int, int, int, float& u, float& v, float& w) {
            u = 2.75f;
            v = -13.5f;
            w = 0.3f;
        });
        for (float d : determinants(field, m, n, o))
            ASSERT_EQ(d, 1.0f);
        JacobianSummary s = jacobianSummary(determinants(field, m, n, o).data(), int64_t(m) * n * o);
        EXPECT_EQ(jacobianSummaryLine(s),
                  "Jacobian determinant: min 1.0000, max 1.0000, std of log 0.0000, folding 0.000% of voxels\n");
    }
}

TEST(Jacobian, LinearFieldGivesAnalyticDeterminantAtFacesToo)
{
    // Along i (plane v) 0.5*i, along j (plane u) -0.25*j, along k 2*k plus a
    // shear of k by i: det = 1.5 * 0.75 * 3, the shear adds nothing.
    const int m = 5, n = 4, o = 6;
    auto field = makeField(m, n, o, [](int i, int j, int k, float& u, float& v, float& w) {
        v = 0.5f * float(i);
        u = -0.25f * float(j);
        w = 2.0f * float(k) + 0.125f * float(i);
    });
    for (float d : determinants(field, m, n, o))
        ASSERT_EQ(d, 1.5f * 0.75f * 3.0f);

    // Only the j displacement depends on i: a pure shear keeps volume.
    auto shear = makeField(m, n, o, [](int i, int, int, float& u, float& v, float& w) {
        u = 0.75f * float(i);
        v = 0.0f;
        w = 0.0f;
    });
    for (float d : determinants(shear, m, n, o))
        ASSERT_EQ(d, 1.0f);

    // Plane order matters: a field along j alone, scaled in j, changes det.
    auto alongJ = makeField(m, n, o, [](int, int j, int, float& u, float&, float&) { u = 0.5f * float(j); });
    for (float d : determinants(alongJ, m, n, o))
        ASSERT_EQ(d, 1.5f);
}

TEST(Jacobian, QuadraticFieldUsesCentralAndOneSidedDifferences)
{
    // v = i^2 along i on 5 voxels: central (i+1)^2-(i-1)^2 over 2 = 2i inside,
    // one-sided 1 at i = 0 and 16-9 = 7 at i = 4.
    const int m = 5, n = 2, o = 1;
    auto field = makeField(m, n, o, [](int i, int, int, float&, float& v, float&) { v = float(i * i); });
    auto det = determinants(field, m, n, o);
    const float expected[5] = {2.0f, 3.0f, 5.0f, 7.0f, 8.0f};
    for (int j = 0; j < n; j++)
        for (int i = 0; i < m; i++)
            EXPECT_EQ(det[size_t(i + m * j)], expected[i]) << i << "," << j;
}

TEST(Jacobian, FoldedRegionIsReported)
{
    // d along i = -2*i for i < 4, 1 beyond: det -1 at i = 0, 1, 2; the step
    // from -6 to 1 stretches i = 3 and 4 ((1 + 4)/2 and (1 + 6)/2 added to 1).
    const int m = 10, n = 3, o = 2;
    auto field = makeField(m, n, o, [](int i, int, int, float&, float& v, float&) {
        v = i < 4 ? -2.0f * float(i) : 1.0f;
    });
    auto det = determinants(field, m, n, o);
    const float expected[m] = {-1.0f, -1.0f, -1.0f, 3.5f, 4.5f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++)
                ASSERT_EQ(det[size_t(i + m * (j + n * k))], expected[i]) << i;
    JacobianSummary s = jacobianSummary(det.data(), int64_t(det.size()));
    EXPECT_EQ(s.minimum, -1.0);
    EXPECT_EQ(s.maximum, 4.5);
    EXPECT_NEAR(s.foldingPercent, 30.0, 1e-9);  // i = 0, 1, 2 of 10
    EXPECT_GT(s.stdLog, 0.0);
    EXPECT_EQ(jacobianSummaryLine(s).rfind("Jacobian determinant: min -1.0000, max 4.5000, std of log ", 0), 0u);
    EXPECT_NE(jacobianSummaryLine(s).find(", folding 30.000% of voxels\n"), std::string::npos);
}

TEST(Jacobian, SummaryStatistics)
{
    // log det of {e, 1/e, 1, 1} has mean 0 and population std sqrt(1/2);
    // zero and NaN count as folding and NaN stays out of min and max.
    const float e = std::exp(1.0f);
    std::vector<float> det = {e, 1.0f / e, 1.0f, 1.0f, 0.0f, std::nanf("")};
    JacobianSummary s = jacobianSummary(det.data(), int64_t(det.size()));
    EXPECT_EQ(s.minimum, 0.0);
    EXPECT_EQ(s.maximum, double(e));
    EXPECT_NEAR(s.stdLog, std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(s.foldingPercent, 100.0 * 2.0 / 6.0, 1e-9);

    std::vector<float> allFolded = {-1.0f, 0.0f};
    s = jacobianSummary(allFolded.data(), 2);
    EXPECT_EQ(jacobianSummaryLine(s),
              "Jacobian determinant: min -1.0000, max 0.0000, std of log 0.0000, folding 100.000% of voxels\n");
}

TEST(FieldExport, VectorNiftiReadsBackByteExact)
{
    const int m = 4, n = 3, o = 2;
    const int64_t count = m * n * o;
    auto field = makeField(m, n, o, [](int i, int j, int k, float& u, float& v, float& w) {
        u = 0.5f * float(i) - float(j);  // along j
        v = 0.25f * float(j + 10 * k);   // along i
        w = -1.5f * float(k) + 0.125f;   // along k
    });
    std::string dir = makeTempDir();
    std::string path = dir + "/field.nii.gz";
    const std::vector<float> voxelSize = {0.5f, 2.0f, 2.5f};
    testing::internal::CaptureStdout();
    bool ok = writeDisplacementField(path, field.data(), m, n, o, voxelSize);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "File " + path + " written.\n");

    auto raw = readAllBytes(path);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[0], 0x1f);  // gzip
    EXPECT_EQ(raw[1], 0x8b);
    auto bytes = readAllBytes(path, true);
    ASSERT_EQ(bytes.size(), 352u + size_t(3 * count) * 4);
    EXPECT_EQ(at<int32_t>(bytes, 0), 348);
    const int16_t dims[8] = {5, m, n, o, 1, 3, 1, 1};
    for (int d = 0; d < 8; d++)
        EXPECT_EQ(at<int16_t>(bytes, 40 + 2 * d), dims[d]) << "dim " << d;
    EXPECT_EQ(at<int16_t>(bytes, 68), 1007);
    EXPECT_EQ(at<int16_t>(bytes, 70), 16);
    EXPECT_EQ(at<int16_t>(bytes, 72), 32);
    EXPECT_EQ(at<float>(bytes, 80), 0.5f);
    EXPECT_EQ(at<float>(bytes, 84), 2.0f);
    EXPECT_EQ(at<float>(bytes, 88), 2.5f);
    EXPECT_EQ(at<float>(bytes, 108), 352.0f);
    EXPECT_EQ(bytes[123], 2);  // millimetres
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 148),
              "fixed voxel x maps to moving position x + d(x), mm, (i,j,k)");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 344), "n+1");

    // Components in axis order (i, j, k), each scaled by its voxel size.
    for (int64_t x = 0; x < count; x++) {
        ASSERT_EQ(at<float>(bytes, 352 + 4 * size_t(x)), field[size_t(count + x)] * 0.5f) << x;
        ASSERT_EQ(at<float>(bytes, 352 + 4 * size_t(count + x)), field[size_t(x)] * 2.0f) << x;
        ASSERT_EQ(at<float>(bytes, 352 + 4 * size_t(2 * count + x)), field[size_t(2 * count + x)] * 2.5f) << x;
    }

    // A folder that does not exist is reported and leaves nothing behind.
    testing::internal::CaptureStdout();
    ok = writeDisplacementField(dir + "/missing/field.nii.gz", field.data(), m, n, o, voxelSize);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("File error. Could not write file", 0), 0u) << out;
    removeTree(dir);
}

TEST(FieldImport, ReadsBackThePlanesTheWriterWasGiven)
{
    // Random voxel values through the writer's product and back: every value
    // recovered gives the stored product again and lies within one unit in the
    // last place of the one written; exactly it for powers of two.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-40.0f, 40.0f);
    for (float size : {1.0f, 0.5f, 2.0f, 0.125f, 0.93f, 0.858645f, 1.3f, 2.5f, 0.7f}) {
        int exponent = 0;
        const bool exact = std::frexp(size, &exponent) == 0.5f;
        int off = 0;
        for (int t = 0; t < 20000; t++) {
            const float v = value(random), stored = v * size, back = voxelComponent(stored, size);
            ASSERT_EQ(back * size, stored) << size << " " << v;
            if (back != v) {
                ASSERT_FALSE(exact) << size << " " << v;
                ASSERT_TRUE(back == std::nextafter(v, back)) << size << " " << v;
                off++;
            }
        }
        EXPECT_LT(off, 20000 / 4) << size;
    }

    // Through a file: each component comes back into its plane.
    const int m = 4, n = 3, o = 2;
    auto field = makeField(m, n, o, [](int i, int j, int k, float& u, float& v, float& w) {
        u = 0.3f * float(i) - float(j);
        v = 0.7f * float(j + 10 * k) + 0.1f;
        w = -1.9f * float(k) + 0.125f * float(i);
    });
    std::string dir = makeTempDir();
    const std::string path = dir + "/field.nii.gz";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(writeDisplacementField(path, field.data(), m, n, o, std::vector<float>{0.5f, 2.0f, 4.0f}));
    std::vector<float> back = readDisplacementField(path, Grid{m, n, o}, "the fixed volume");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "File " + path + " written.\nRead displacement field with dimensions 4x3x2\n");
    EXPECT_TRUE(back == field);
    removeTree(dir);
}

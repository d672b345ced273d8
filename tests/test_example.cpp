// The built-in example, reduced: a synthetic chest CT pair with known
// breathing motion on a 2 mm grid goes through the mask, registration and
// warping programs; registration must remove most of the misalignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "spline/correspondence.h"
#include "io/rawio.h"
#include "testutil.h"
#include "spline/tps.h"

TEST(Example, RegistrationRemovesMostOfTheBreathingMotion)
{
    std::string dir = makeTempDir();
    std::string p = dir + "/case";
    RunResult synth = runCommand(std::string(VORLITHSYNTH_EXE) + " -P " + p + " -C 1 -s 1");
    ASSERT_EQ(synth.status, 0) << synth.out;
    RunResult mask = runCommand(std::string(VORLITHMASK_EXE) + " -F " + p + "_fixed.nii.gz -O " + p + "_mask.nii.gz");
    ASSERT_EQ(mask.status, 0) << mask.out;
    RunResult reg = runCommand(std::string(VORLITH_EXE) + " -F " + p + "_fixed.nii.gz -M " + p + "_moving.nii.gz -m " +
                               p + "_mask.nii.gz -O " + p + ".dat");
    ASSERT_EQ(reg.status, 0) << reg.out;
    RunResult warp = runCommand(std::string(VORLITHWARP_EXE) + " -M " + p + "_moving.nii.gz -O " + p + ".dat -W " + p +
                                "_warped.nii.gz");
    ASSERT_EQ(warp.status, 0) << warp.out;

    // The prepared grid's size, from the fixed volume's header.
    auto header = readAllBytes(p + "_fixed.nii.gz", true);
    ASSERT_GE(header.size(), 352u);
    int16_t dims[3];
    memcpy(dims, &header[42], 6);
    const int m = dims[0], n = dims[1], o = dims[2];
    const size_t N = size_t(m) * n * o;
    float voxel;
    memcpy(&voxel, &header[80], 4);

    std::vector<int> keypoints;
    std::vector<float> displacements;
    testing::internal::CaptureStdout();
    bool loaded = loadCorrespondences((p + ".dat").c_str(), m, n, o, keypoints, displacements);
    std::vector<float> field(3 * N);
    bool fitted = loaded && tpsDenseField(field.data(), displacements.data(), keypoints, m, n, o);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fitted) << printed;

    // Ground truth: each landmark's fixed voxel and its exact moving position.
    std::vector<float> truth = readFile<float>((p + "_truth.dat").c_str());
    ASSERT_GE(truth.size(), 6u * 100);
    double before = 0, after = 0;
    size_t count = truth.size() / 6;
    for (size_t t = 0; t < count; t++) {
        const float* r = &truth[6 * t];
        size_t x = size_t(r[0]) + m * (size_t(r[1]) + n * size_t(r[2]));
        // Plane 1 holds the displacement along i, plane 0 along j, plane 2 along k.
        double predicted[3] = {r[0] + field[N + x], r[1] + field[x], r[2] + field[2 * N + x]};
        double e0 = 0, e1 = 0;
        for (int a = 0; a < 3; a++) {
            e0 += (r[3 + a] - r[a]) * (r[3 + a] - r[a]);
            e1 += (r[3 + a] - predicted[a]) * (r[3 + a] - predicted[a]);
        }
        before += std::sqrt(e0) * voxel;
        after += std::sqrt(e1) * voxel;
    }
    before /= count;
    after /= count;
    fprintf(stderr, "mean landmark error: %.2f mm before, %.2f mm after registration\n", before, after);
    EXPECT_GT(before, 8.0);
    EXPECT_LT(after, before / 3.0);
    removeTree(dir);
}

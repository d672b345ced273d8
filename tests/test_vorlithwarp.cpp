// The warping program as a user runs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const int S = 12;  // fixture volumes are S^3

class VorlithWarp : public testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir();
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> value(0.0f, 100.0f);
        volume.resize(S * S * S);
        for (float& v : volume)
            v = value(rng);
        // Moving volume with no voxel size in its header.
        writeNiftiFixture(dir + "/moving.nii.gz", S, S, S, 16, volume.data(), volume.size() * sizeof(float));
        std::uniform_int_distribution<int> coordinate(0, S - 1);
        std::set<std::vector<int>> chosen;
        while (chosen.size() < 30)
            chosen.insert({coordinate(rng), coordinate(rng), coordinate(rng)});
        fixed.assign(chosen.begin(), chosen.end());
    }
    void TearDown() override { removeTree(dir); }

    // Records of the fixture positions moved by shift, plus extra trailing floats.
    void writeRecords(const std::string& name, std::vector<float> shift, int extraFloats = 0)
    {
        std::vector<float> values;
        for (const std::vector<int>& p : fixed)
            for (int half = 0; half < 2; half++)
                for (int c = 0; c < 3; c++)
                    values.push_back(float(p[c]) + (half ? shift[c] : 0.0f));
        values.insert(values.end(), extraFloats, 5.0f);
        writeFloats(name, values);
    }
    void writeFloats(const std::string& name, const std::vector<float>& values)
    {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
    }
    RunResult warp(const std::string& correspondences, const std::string& extra = "")
    {
        return runCommand(std::string(VORLITHWARP_EXE) + " -M " + dir + "/moving.nii.gz -O " + dir + "/" +
                          correspondences + " -W " + dir + "/warped.nii.gz" + extra);
    }
    std::vector<float> warpedVoxels(std::vector<unsigned char>* header = nullptr)
    {
        std::vector<unsigned char> bytes = readAllBytes(dir + "/warped.nii.gz", true);
        EXPECT_EQ(bytes.size(), 352 + volume.size() * sizeof(float));
        std::vector<float> voxels(volume.size());
        if (bytes.size() == 352 + volume.size() * sizeof(float))
            memcpy(voxels.data(), bytes.data() + 352, volume.size() * sizeof(float));
        if (header)
            header->assign(bytes.begin(), bytes.begin() + std::min<size_t>(352, bytes.size()));
        return voxels;
    }
    bool warpedExists() { return access((dir + "/warped.nii.gz").c_str(), F_OK) == 0; }

    std::string dir;
    std::vector<float> volume;
    std::vector<std::vector<int>> fixed;
};

TEST_F(VorlithWarp, IdentityReproducesTheVolumeIgnoringAPartialRecord)
{
    writeRecords("identity.dat", {0, 0, 0}, 4);
    RunResult run = warp("identity.dat");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Time for dense TPS interpolation "), std::string::npos) << run.out;
    std::vector<unsigned char> header;
    std::vector<float> out = warpedVoxels(&header);
    for (size_t x = 0; x < volume.size(); x++)
        ASSERT_NEAR(out[x], volume[x], 0.01) << x;
    float pixdim[3];
    memcpy(pixdim, header.data() + 80, sizeof(pixdim));
    EXPECT_EQ(pixdim[0], 1.0f);
    EXPECT_EQ(pixdim[1], 1.0f);
    EXPECT_EQ(pixdim[2], 1.0f);
}

TEST_F(VorlithWarp, WholeVoxelShiftMovesTheVolumeAndRepeatsTheBorder)
{
    int si = 2, sj = -1, sk = 3;  // moving positions may leave the grid
    writeRecords("shift.dat", {float(si), float(sj), float(sk)});
    RunResult run = warp("shift.dat");
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<float> out = warpedVoxels();
    auto clampS = [](int v) { return std::min(std::max(v, 0), S - 1); };
    for (int k = 0; k < S; k++)
        for (int j = 0; j < S; j++)
            for (int i = 0; i < S; i++) {
                float expected = volume[clampS(i + si) + S * (clampS(j + sj) + S * clampS(k + sk))];
                ASSERT_NEAR(out[i + S * (j + S * k)], expected, 0.05) << i << " " << j << " " << k;
            }
}

// A translation exported as a field in millimetres of the moving grid, and its
// Jacobian: 1 everywhere, no folding.
TEST_F(VorlithWarp, TranslationExportsItsFieldInMillimetresAndAUnitJacobian)
{
    const float size[3] = {2.0f, 1.5f, 0.5f};
    writeNiftiFixture(dir + "/moving.nii.gz", S, S, S, 16, volume.data(), volume.size() * sizeof(float), true, 3, 1,
                      352.0f, [&](unsigned char* h) { memcpy(h + 80, size, sizeof(size)); });
    const float shift[3] = {1.5f, -2.0f, 0.75f};
    writeRecords("shift.dat", {shift[0], shift[1], shift[2]});
    RunResult run = warp("shift.dat", " -D " + dir + "/field.nii.gz -J " + dir + "/jacobian.nii.gz");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Jacobian determinant: min 1.0000, max 1.0000, std of log 0.0000, folding 0.000% of "
                           "voxels\n"),
              std::string::npos)
        << run.out;

    std::vector<unsigned char> field = readAllBytes(dir + "/field.nii.gz", true);
    const size_t N = volume.size();
    ASSERT_EQ(field.size(), 352 + 3 * N * sizeof(float));
    int16_t dims[8];
    memcpy(dims, field.data() + 40, sizeof(dims));
    EXPECT_EQ(dims[0], 5);
    EXPECT_EQ(dims[5], 3);
    std::vector<float> values(3 * N);
    memcpy(values.data(), field.data() + 352, values.size() * sizeof(float));
    for (int c = 0; c < 3; c++)
        for (size_t x = 0; x < N; x++)
            ASSERT_NEAR(values[c * N + x], shift[c] * size[c], 1e-3) << "component " << c << " voxel " << x;

    std::vector<unsigned char> jacobian = readAllBytes(dir + "/jacobian.nii.gz", true);
    ASSERT_EQ(jacobian.size(), 352 + N * sizeof(float));
    for (size_t x = 0; x < N; x++) {
        float det;
        memcpy(&det, jacobian.data() + 352 + 4 * x, 4);
        ASSERT_NEAR(det, 1.0f, 1e-4) << x;
    }
}

TEST_F(VorlithWarp, UsageAndOptions)
{
    const std::string rule(77, '=');
    const std::string usage = rule + "\nUsage (required input arguments):\n"
                                     "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz\n" + rule + "\n";
    for (std::string args : {" -h -M a -O b -W c", "", " -M a"}) {
        RunResult run = runCommand(std::string(VORLITHWARP_EXE) + args);
        EXPECT_EQ(run.status, 255) << args;
        EXPECT_EQ(run.out, usage) << args;
    }
    RunResult missing = runCommand(std::string(VORLITHWARP_EXE) + " -M a -O b -X c");
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "Invalid option: -X use -h for help\nMissing argmuents (only 2 provided) use -h for help.\n");

    writeRecords("identity.dat", {0, 0, 0});
    RunResult run = warp("identity.dat", " -X");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.rfind("Invalid option: -X use -h for help\n", 0), 0u) << run.out;
    EXPECT_TRUE(warpedExists());
}

TEST_F(VorlithWarp, BadCorrespondenceFilesAreRefusedWithoutOutput)
{
    writeFloats("empty.dat", {});
    writeFloats("three.dat", std::vector<float>(18 + 5, 1.0f));
    writeRecords("nan.dat", {0, 0, 0});
    {
        std::fstream f(dir + "/nan.dat", std::ios::binary | std::ios::in | std::ios::out);
        float bad = std::nanf("");
        f.seekp(6 * 4 * 7 + 4 * 4);
        f.write(reinterpret_cast<const char*>(&bad), sizeof(bad));
    }
    std::vector<float> outside;
    for (int p = 0; p < 5; p++)
        outside.insert(outside.end(), {float(p), float(p % 2), float(S - p), 0, 0, 0});  // p = 0 has k = S
    writeFloats("outside.dat", outside);
    std::vector<float> coplanar;
    for (int p = 0; p < 6; p++)
        coplanar.insert(coplanar.end(), {float(p), float(p * p % S), 4, float(p), float(p * p % S), 5});
    writeFloats("coplanar.dat", coplanar);
    struct Case {
        std::string name, message;
    };
    for (const Case& c : std::vector<Case>{{"absent.dat", "could not be opened"},
                                           {"empty.dat", "holds 0 correspondences"},
                                           {"three.dat", "holds 3 correspondences"},
                                           {"nan.dat", "record 7 holds a value that is not a finite number"},
                                           {"outside.dat", "record 0 has fixed position (0, 0, 12), outside"},
                                           {"coplanar.dat", "lie in one plane"}}) {
        RunResult run = warp(c.name);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.name << ": " << run.out;
        if (c.name != "coplanar.dat") {
            EXPECT_NE(run.out.find(dir + "/" + c.name), std::string::npos) << run.out;
        }
        EXPECT_FALSE(warpedExists()) << c.name;
    }
}

TEST_F(VorlithWarp, UnwritableOutputEndsWithFailure)
{
    writeRecords("identity.dat", {0, 0, 0});
    RunResult run = runCommand(std::string(VORLITHWARP_EXE) + " -M " + dir + "/moving.nii.gz -O " + dir +
                               "/identity.dat -W " + dir + "/no/such/folder/warped.nii.gz");
    EXPECT_NE(run.status, 0) << run.out;
}

}  // namespace

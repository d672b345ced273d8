// vorlithprep as a user runs it: options, the volumes written, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "testutil.h"

namespace {

// Samples in one raw slice, 262144. A raw file's length is counted in these, so its slice count
// follows from its size alone.
const int sliceSamples = 512 * 512;

// Writes the samples as bare 16-bit values in the machine's byte order, with no header. It returns
// void because ASSERT_NE needs that; a failed open ends only this helper, not the calling test.
void writeRaw(const std::string& path, const std::vector<int16_t>& samples)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(samples.data(), sizeof(int16_t), samples.size(), file);
    fclose(file);
}

// Two-slice raw scan whose samples are base + sign * (i + j) + 100 * k.
std::vector<int16_t> rampScan(int base, int sign)
{
    std::vector<int16_t> raw(2 * sliceSamples);
    for (int k = 0; k < 2; k++)
        for (int j = 0; j < 512; j++)
            for (int i = 0; i < 512; i++)
                raw[i + 512 * (j + 512 * k)] = static_cast<int16_t>(base + sign * (i + j) + 100 * k);
    return raw;
}

bool exists(const std::string& path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0;
}

std::string prep(const std::string& args) { return std::string(VORLITHPREP_EXE) + " " + args; }

const std::string rule(77, '=');

template <typename T>
T at(const std::vector<unsigned char>& bytes, size_t offset)
{
    T v;
    memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

}  // namespace

TEST(VorlithPrep, UsageBlock)
{
    const std::string usage = rule + "\nUsage (required input arguments):\n" +
                              "./vorlithprep -f copd_img_folder -C casenum -F fixed.nii.gz -M moving.nii.gz\n" + rule +
                              "\n";
    // Help alone, help among enough arguments for a full run, and an option lacking its value must
    // all end the same way. Comparing the whole output also rules out any extra message.
    for (const char* args : {"-h", "-h a b c d e", "-f x -C"}) {
        RunResult r = runCommand(prep(args));
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.out, usage) << args;
    }
}

// One full case-1 run: -f given twice and no -C (the case stays 1), -M before -F.
TEST(VorlithPrep, CaseOneWithoutCaseOption)
{
    std::string dir = makeTempDir();
    writeRaw(dir + "/copd1_iBHCT.img", rampScan(24, 1));     // smallest sample 24: background -1000
    writeRaw(dir + "/copd1_eBHCT.img", rampScan(3000, -1));  // smallest sample 1978: background 954
    std::string fixed = dir + "/fixed.nii.gz", moving = dir + "/moving.nii.gz";
    RunResult r = runCommand(prep("-f " + dir + " -M " + moving + " -f " + dir + " -F " + fixed));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The size is in samples, not bytes: 2 * 512 * 512 = 524288. Both scans have the same shape,
    // so one text serves for both.
    const std::string sizes = "size (524288) of raw scan is 512 x 512 x 2\n"
                              "new size of (cropped) affine scan is 250 x 214 x 303\n"
                              "Writing image with dimensions 250x214x303\n";
    // The exact match also fixes the order: inhale is read and written before exhale, although -M
    // came first on the command line.
    EXPECT_EQ(r.out, "reading binary volume from: " + dir + "/copd1_iBHCT.img\n" + sizes + "File " + fixed +
                         " written.\n" + "reading binary volume from: " + dir + "/copd1_eBHCT.img\n" + sizes +
                         "File " + moving + " written.\n");

    struct Expect {
        std::string path;
        float origin;      // prepared voxel (0, 0, 0)
        float background;  // a voxel beyond the raw scan's last whole slice pair
        std::vector<double> voxelSize;  // mm: the exhale box's extent in raw mm over the grid's extent
    };
    // Inhale (0,0,0) samples raw (54, 102, 0); exhale (0,0,0) samples raw (68, 155, 0).
    const std::vector<double> exhaleSize = {372 * 0.625 / 250, 294 * 0.625 / 214, 112 * 2.5 / 303};
    // Stored values are the raw ones minus 1024. Inhale voxel (0, 0, 0) gives 24 + 54 + 102 - 1024
    // = -844, exhale 3000 - 68 - 155 - 1024 = 1753; both lie in slice 0, so the 100 * k term adds
    // nothing.
    for (const Expect& e : {Expect{fixed, 24 + 54 + 102 - 1024.0f, -1000.0f, {1, 1, 1}},
                            Expect{moving, 3000 - 68 - 155 - 1024.0f, 954.0f, exhaleSize}}) {
        std::vector<unsigned char> bytes = readAllBytes(e.path, true);
        // The data start at byte 352 and hold one 4-byte float per voxel. This must stop the test
        // on a mismatch, since the reads below rely on the length.
        ASSERT_EQ(bytes.size(), 352 + 4u * 250 * 214 * 303) << e.path;
        EXPECT_EQ(at<int16_t>(bytes, 42), 250);
        EXPECT_EQ(at<int16_t>(bytes, 44), 214);
        EXPECT_EQ(at<int16_t>(bytes, 46), 303);
        for (int d = 0; d < 3; d++) {
            // The NIfTI header keeps the voxel sizes as floats from byte 80. For exhale along i
            // that is 372 * 0.625 / 250 = 0.93 mm.
            EXPECT_NEAR(at<float>(bytes, 80 + 4 * d), e.voxelSize[d], 1e-6) << e.path;
            // The sform's diagonal (i, -j, -k) states the same size.
            EXPECT_EQ(std::fabs(at<float>(bytes, 280 + 20 * d)), at<float>(bytes, 80 + 4 * d)) << e.path;
        }
        EXPECT_EQ(at<float>(bytes, 352), e.origin) << e.path;
        // The index 250 * 214 * 200 is voxel (0, 0, 200), far past what two raw slices cover.
        EXPECT_EQ(at<float>(bytes, 352 + 4 * size_t(250 * 214 * 200)), e.background) << e.path;
    }
    removeTree(dir);
}

TEST(VorlithPrep, RefusesCaseOutsideDataset)
{
    std::string dir = makeTempDir();
    for (const char* value : {"0", "11", "-3", "abc"}) {
        RunResult r = runCommand(prep("-f " + dir + " -C " + value + " -F " + dir + "/f.nii.gz -M " + dir +
                                      "/m.nii.gz"));
        EXPECT_EQ(r.status, 255) << value;
        EXPECT_NE(r.out.find("1 to 10"), std::string::npos) << r.out;
        // The folder holds no scans, so this shows that the case number is rejected before either
        // one is looked for.
        EXPECT_EQ(r.out.find("reading binary volume"), std::string::npos) << r.out;
    }
    removeTree(dir);
}

// A missing or too short raw scan, inhale or exhale, leaves no volume behind.
TEST(VorlithPrep, RefusesUnusableRawScan)
{
    struct Case {
        size_t inhaleSamples, exhaleSamples;  // 0: file absent
        const char* named;
    };
    // The third case is one sample short of a single slice. The second has a usable inhale scan,
    // so it shows that a bad exhale scan alone is enough to refuse the run.
    for (const Case& c : {Case{0, sliceSamples, "copd3_iBHCT.img"}, Case{sliceSamples, 0, "copd3_eBHCT.img"},
                          Case{sliceSamples - 1, sliceSamples, "copd3_iBHCT.img"}}) {
        // A fresh folder for each case keeps one case's scans or volumes from affecting the next
        // one's checks.
        std::string dir = makeTempDir();
        if (c.inhaleSamples)
            writeRaw(dir + "/copd3_iBHCT.img", std::vector<int16_t>(c.inhaleSamples, 0));
        if (c.exhaleSamples)
            writeRaw(dir + "/copd3_eBHCT.img", std::vector<int16_t>(c.exhaleSamples, 0));
        RunResult r = runCommand(prep("-C 3 -f " + dir + " -F " + dir + "/f.nii.gz -M " + dir + "/m.nii.gz"));
        EXPECT_EQ(r.status, 1) << c.named;
        EXPECT_NE(r.out.find(dir + "/" + c.named), std::string::npos) << r.out;
        // Matters most when only the exhale scan is absent: the fixed volume must not remain even
        // though its own scan was usable.
        EXPECT_FALSE(exists(dir + "/f.nii.gz")) << c.named;
        EXPECT_FALSE(exists(dir + "/m.nii.gz")) << c.named;
        removeTree(dir);
    }
}

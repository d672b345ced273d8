// NIfTI reading and writing: stored types, header bytes, round trips and
// damaged files as the programs report them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "io/image.h"
#include "runtime/fail.h"
#include "testutil.h"

namespace {

// Each test runs in its own new directory: gtest builds a new fixture per test, SetUp fills dir,
// and TearDown removes the tree even after a failed ASSERT has left the test body early. Fixed
// file names such as good.nii.gz can therefore recur across tests without clashing.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

// Each element is computed from start in double and cast once, so rounding does not build up along
// the vector. Integer types truncate toward zero, and the last value must fit T:
// ramp<int16_t>(120, -300, 7) ends at -300 + 7 * 119 = 533.
template <typename T>
std::vector<T> ramp(int count, double start, double step)
{
    std::vector<T> v(count);
    for (int x = 0; x < count; x++)
        v[x] = static_cast<T>(start + step * x);
    return v;
}

// Captures stdout around the read and hands the text over only when printed is not null. gtest
// allows one stdout capture at a time, so callers must not hold their own while calling this.
Image readQuietly(const std::string& path, std::string* printed = nullptr)
{
    testing::internal::CaptureStdout();
    Image image = readImage(path);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return image;
}

}  // namespace

TEST_F(ImageFiles, ReadsEveryStoredTypeCompressedOrNot)
{
    // Three different extents, so a reader that swaps two axes fails the dimension checks.
    const int m = 4, n = 5, o = 6, count = m * n * o;
    auto u8 = ramp<uint8_t>(count, 100, 1);     // reaches 219: above the signed 8-bit range
    auto i16 = ramp<int16_t>(count, -300, 7);
    auto i32 = ramp<int32_t>(count, 16777217, 1);  // odd values above 2^24 round to the nearest float
    auto f32 = ramp<float>(count, -1.5, 0.1);
    // The step of 1e-9 is finer than the float spacing near 0.1 (about 7.5e-9), so runs of
    // neighbouring doubles must collapse to the same float, exactly as the cast in expected does.
    auto f64 = ramp<double>(count, 0.1, 1e-9);
    // voxels and expected only refer to the vectors above, which must outlive the cases and not be
    // resized.
    struct Case {
        int datatype;
        const void* voxels;
        size_t bytes;
        std::function<float(int)> expected;
    };
    std::vector<Case> cases = {
        {2, u8.data(), u8.size(), [&](int x) { return float(u8[x]); }},
        {4, i16.data(), i16.size() * 2, [&](int x) { return float(i16[x]); }},
        {8, i32.data(), i32.size() * 4, [&](int x) { return float(i32[x]); }},
        {16, f32.data(), f32.size() * 4, [&](int x) { return f32[x]; }},
        {64, f64.data(), f64.size() * 8, [&](int x) { return float(f64[x]); }},
    };
    for (const Case& c : cases)
        for (bool gzip : {true, false}) {
            std::string path = dir + "/v" + std::to_string(c.datatype) + (gzip ? ".nii.gz" : ".nii");
            writeNiftiFixture(path, m, n, o, c.datatype, c.voxels, c.bytes, gzip);
            std::string printed;
            Image image = readQuietly(path, &printed);
            ASSERT_EQ(image.m, m);
            ASSERT_EQ(image.n, n);
            ASSERT_EQ(image.o, o);
            // Fatal on purpose: the loop below indexes data up to count.
            ASSERT_EQ(image.data.size(), size_t(count));
            EXPECT_EQ(printed, "Read image with dimensions 4x5x6 of datatype " + std::to_string(c.datatype) + "\n");
            for (int x = 0; x < count; x++)
                ASSERT_EQ(image.data[x], c.expected(x)) << "datatype " << c.datatype << " voxel " << x;
        }
    // These two check the ramps rather than the reader: 200 would come out as -56 if the byte were
    // taken as signed, so the unsigned case does exercise that range.
    EXPECT_EQ(float(u8[100]), 200.0f);
    EXPECT_EQ(float(i16[0]), -300.0f);
}

TEST_F(ImageFiles, IgnoresScalingAndReadsTheFirstVolumeOfFourDimensions)
{
    // The first volume holds 0 to 7 and the second 1008 to 1015, so a voxel taken from the wrong
    // volume cannot pass for a right one.
    std::vector<int16_t> two(2 * 8);
    for (int x = 0; x < 16; x++)
        two[x] = int16_t(x < 8 ? x : 1000 + x);
    std::string path = dir + "/four.nii.gz";
    writeNiftiFixture(path, 2, 2, 2, 4, two.data(), two.size() * 2, true, 4, 2, 352.0f, [](unsigned char* h) {
        // Stored as scl_slope and scl_inter. A reader that applied them would turn voxel 3 into 3
        // * 2 + 5 = 11, while the test expects the stored 3.
        float slope = 2.0f, inter = 5.0f;
        memcpy(h + 112, &slope, 4);
        memcpy(h + 116, &inter, 4);
    });
    Image image = readQuietly(path);
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(image.data[x], float(x));
}

TEST_F(ImageFiles, TakesVoxelsFromVoxOffsetWhenTheHeaderHasExtensions)
{
    std::vector<float> voxels = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string path = dir + "/ext.nii";
    // Without extensions the voxels would start at 352. Reading from there would begin 48 bytes,
    // or 12 floats, too early and miss the whole 8-voxel volume.
    writeNiftiFixture(path, 2, 2, 2, 16, voxels.data(), 32, false, 3, 1, 400.0f);
    Image image = readQuietly(path);
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(image.data[x], voxels[x]);
}

TEST_F(ImageFiles, WritesTheMinimalFloatHeader)
{
    // dim0 is the number of dimensions the header must state: a single slice counts as
    // two-dimensional, two or more slices as three.
    struct Case {
        int o;
        int16_t dim0;
    };
    for (Case c : {Case{1, 2}, Case{2, 3}, Case{3, 3}}) {
        std::vector<float> voxels(3 * 4 * c.o, 1.0f);
        std::string path = dir + "/w.nii";  // compressed whatever the name says
        testing::internal::CaptureStdout();
        const Image image(voxels, {3, 4, c.o});
        ASSERT_TRUE(writeImage(path, image, {0.5f, 2.0f, 2.5f}));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, "Writing image with dimensions 3x4x" + std::to_string(c.o) + "\nFile " + path + " written.\n");

        auto raw = readAllBytes(path);
        ASSERT_GE(raw.size(), 2u);
        EXPECT_EQ(raw[0], 0x1f);  // gzip magic
        EXPECT_EQ(raw[1], 0x8b);
        // The second argument asks for the unpacked content, so the offsets below are NIfTI header
        // offsets and not positions in the gzip stream.
        auto bytes = readAllBytes(path, true);
        // Header and extension flag take 352 bytes and each voxel 4, so 3x4x1 gives 352 + 48 =
        // 400. It is fatal because the lambdas index bytes unchecked.
        ASSERT_EQ(bytes.size(), 352 + 4 * voxels.size());
        auto i16 = [&](int at) { int16_t v; memcpy(&v, &bytes[at], 2); return v; };
        auto i32 = [&](int at) { int32_t v; memcpy(&v, &bytes[at], 4); return v; };
        auto f32 = [&](int at) { float v; memcpy(&v, &bytes[at], 4); return v; };
        EXPECT_EQ(i32(0), 348);
        EXPECT_EQ(i16(40), c.dim0);
        EXPECT_EQ(i16(42), 3);
        EXPECT_EQ(i16(44), 4);
        EXPECT_EQ(i16(46), c.o);
        for (int d = 4; d <= 7; d++)
            EXPECT_EQ(i16(40 + 2 * d), 1);
        EXPECT_EQ(i16(70), 16);
        EXPECT_EQ(i16(72), 32);
        EXPECT_EQ(f32(76), 0.0f);
        EXPECT_EQ(f32(80), 0.5f);
        EXPECT_EQ(f32(84), 2.0f);
        EXPECT_EQ(f32(88), 2.5f);
        for (int d = 4; d <= 7; d++)
            EXPECT_EQ(f32(76 + 4 * d), 1.0f);
        EXPECT_EQ(f32(108), 352.0f);
        EXPECT_EQ(i16(254), 1);
        // The sform states the voxel size pixdim states; signs and the origin (1, 1, 1) fixed.
        const float srow[12] = {0.5f, 0, 0, 1, 0, -2.0f, 0, 1, 0, 0, -2.5f, 1};
        // The rows lie one after another: e = 5 is the y scale in the second row, at byte 300, and
        // must be -2.0 for a voxel size of 2.0.
        for (int e = 0; e < 12; e++)
            EXPECT_EQ(f32(280 + 4 * e), srow[e]);
        EXPECT_EQ(memcmp(&bytes[344], "n+1\0", 4), 0);
        // Everything else stays zero (qform, scaling, units, description, extension).
        std::vector<std::pair<int, int>> set = {{0, 4}, {40, 16}, {70, 4}, {76, 36}, {254, 2}, {280, 48}, {344, 4}};
        // Each pair in set is an offset and a length: {76, 36} covers bytes 76 to 111, which are
        // pixdim and vox_offset. A field newly written by writeImage needs its range added there,
        // or this loop stops at its first nonzero byte.
        for (int at = 0; at < 352; at++) {
            bool inSet = false;
            for (auto r : set)
                inSet = inSet || (at >= r.first && at < r.first + r.second);
            if (!inSet) {
                ASSERT_EQ(bytes[at], 0) << "byte " << at;
            }
        }
    }
}

TEST_F(ImageFiles, RoundTripIsBitIdentical)
{
    const int m = 7, n = 3, o = 5;
    std::vector<float> voxels(m * n * o);
    for (size_t x = 0; x < voxels.size(); x++)
        voxels[x] = std::sin(float(x)) * 1e6f;
    // Negative zero equals zero and NaN differs from itself under ==, so these two voxels are why
    // the final check compares bytes with memcmp.
    voxels[3] = -0.0f;
    voxels[4] = std::nanf("");
    std::string path = dir + "/round.nii.gz";
    writeFloatVolume(path, voxels, m, n, o);
    Image image = readQuietly(path);
    ASSERT_EQ(image.m, m);
    ASSERT_EQ(image.n, n);
    ASSERT_EQ(image.o, o);
    EXPECT_EQ(memcmp(image.data.data(), voxels.data(), voxels.size() * 4), 0);
}

TEST_F(ImageFiles, UnwritableFolderIsReportedAndLeavesNothing)
{
    std::vector<float> voxels(8, 0.0f);
    const Image image(voxels, {2, 2, 2});
    testing::internal::CaptureStdout();
    // The subfolder was never created, so opening the file must fail. writeImage reports this
    // through its return value and a printed message, not by ending the program.
    EXPECT_FALSE(writeImage(dir + "/missing/out.nii.gz", image, {1, 1, 1}));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("File error. Could not write file.\n"), std::string::npos) << printed;
}

TEST_F(ImageFiles, WrittenFileSatisfiesAnOutsideReader)
{
    // The shell's command -v returns nonzero when the tool is absent; the test is then skipped,
    // not failed.
    if (system("command -v nifti_tool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nifti_tool (Debian package nifti-bin) is not installed";
    std::vector<float> voxels(4 * 4 * 4, 3.0f);
    std::string path = dir + "/check.nii.gz";
    writeFloatVolume(path, voxels, 4, 4, 4);
    RunResult r = runCommand("nifti_tool -check_hdr -check_nim -infiles '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("INVALID"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("INVALID"), std::string::npos) << r.err;
}

// Damaged inputs, as a user of vorlith sees them: one message, status 1.
TEST_F(ImageFiles, DamagedVolumesEndTheProgramWithStatusOne)
{
    std::vector<float> voxels(27, 1.0f);
    std::string good = dir + "/good.nii.gz";
    writeFloatVolume(good, voxels, 3, 3, 3);
    // make puts the damaged file at the path it is given, or does nothing for the missing one.
    // message need only occur somewhere in the program's output.
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string message;
    };
    // The 27 float voxels take 108 bytes. The short file holds 100 of them, while the tiny-big
    // header claims 1000 * 1000 * 1000 voxels, about 4 GB, over the same 108 bytes. The huge case
    // uses 32767, the largest extent a 16-bit dim field can hold.
    std::vector<Case> cases = {
        {"missing.nii.gz", [](const std::string&) {}, "File error. Did not find file. Exiting.\n"},
        {"u16.nii.gz",
         [&](const std::string& p) { writeNiftiFixture(p, 3, 3, 3, 512, voxels.data(), 54); },
         "Datatype 512 not supported. Exiting.\n"},
        {"short.nii.gz", [&](const std::string& p) { writeNiftiFixture(p, 3, 3, 3, 16, voxels.data(), 100); },
         "is truncated"},
        {"header.nii", [&](const std::string& p) { FILE* f = fopen(p.c_str(), "wb"); fputs("nifti", f); fclose(f); },
         "header is incomplete"},
        {"zero.nii.gz", [&](const std::string& p) { writeNiftiFixture(p, 3, 0, 3, 16, voxels.data(), 0); },
         "every dimension must be at least 1"},
        {"huge.nii.gz", [&](const std::string& p) { writeNiftiFixture(p, 32767, 32767, 32767, 16, voxels.data(), 108); },
         "more than this system can index"},
        {"tiny-big.nii.gz", [&](const std::string& p) { writeNiftiFixture(p, 1000, 1000, 1000, 16, voxels.data(), 108); },
         "is truncated"},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        c.make(path);
        // Only -F names the damaged file; moving image and mask are the good one, so the failure
        // can come from nowhere else.
        RunResult r = runCommand(std::string(VORLITH_EXE) + " -F '" + path + "' -M '" + good + "' -m '" + good +
                                 "' -O '" + dir + "/out.dat'");
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
        // The damage has to be found before the program gets as far as printing this word.
        EXPECT_EQ(r.out.find("Estimating"), std::string::npos) << c.name;
    }
}

// Read side by side, reported in order: the volumes before the first failure
// print their lines, the failure is the first one along the list, and later
// volumes (good or damaged) say nothing.
TEST_F(ImageFiles, VolumesReadSideBySideReportInTheirOrder)
{
    std::string good = dir + "/good.nii.gz", other = dir + "/other.nii.gz";
    writeFloatVolume(good, ramp<float>(27, 0.0, 1.0), 3, 3, 3);
    // Extents and values differ from good, so results stored in the wrong slot would show.
    writeFloatVolume(other, ramp<float>(60, 5.0, 0.5), 5, 4, 3);
    const std::string missing = dir + "/missing.nii.gz", truncated = dir + "/short.nii.gz";
    std::vector<float> voxels(27, 1.0f);
    writeNiftiFixture(truncated, 3, 3, 3, 16, voxels.data(), 100);

    testing::internal::CaptureStdout();
    // The same path is listed twice on purpose: each entry must yield its own full image and its
    // own printed line.
    std::vector<Image> images = readImages({good, other, good});
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[1].m, 5);
    EXPECT_EQ(images[1].data, ramp<float>(60, 5.0, 0.5));
    EXPECT_EQ(images[2].data, images[0].data);
    EXPECT_EQ(printed, "Read image with dimensions 3x3x3 of datatype 16\nRead image with dimensions 5x4x3 of datatype "
                       "16\nRead image with dimensions 3x3x3 of datatype 16\n");

    testing::internal::CaptureStdout();
    try {
        // Two entries are bad, and the error must belong to missing, the earlier one, even if the
        // truncated file fails sooner.
        readImages({good, missing, truncated});
        ADD_FAILURE() << "a missing volume was read";
    } catch (const ProgramError& e) {
        EXPECT_STREQ(e.what(), "File error. Did not find file. Exiting.\n");
    }
    // Read after the try block, so the capture is closed whether or not the expected error came.
    // The line for good must survive the throw.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read image with dimensions 3x3x3 of datatype 16\n");
}

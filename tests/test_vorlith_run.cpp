// vorlith end to end on a small smooth volume and a shifted copy: printed
// lines, the correspondence file, recovery of the shift, thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <regex>
#include <set>

#include "volume/filters.h"
#include "io/rawio.h"
#include "testutil.h"

namespace {

const int m = 56, n = 48, o = 40;
const int shift[3] = {3, -2, 2};  // fixed voxel x matches moving voxel x + shift

// Within 6 voxels of the lobes' border (between slices o/2 - 1 and o/2).
bool nextToLobesBorder(double k) { return std::abs(2 * k - (o - 1)) < 12; }

// The mask below leaves 6 voxels outside on each side.
int fromMaskBorderAlongI(int i) { return std::min(i - 6, m - 7 - i); }

// The slide pair's shift along k: shift[2] in the middle, one voxel more at
// the mask's border along i, fading over 16 voxels inwards.
double slideAlongK(int i)
{
    return shift[2] + std::min(1.0, std::max(0.0, 1.0 - fromMaskBorderAlongI(i) / 16.0));
}

class VorlithRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = makeTempDir();
        const int pad = 8, bm = m + 2 * pad, bn = n + 2 * pad, bo = o + 2 * pad;
        std::vector<float> base(size_t(bm) * bn * bo);
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (float& v : base)
            v = noise(rng);
        volfilter(base.data(), bm, bn, bo, 2.0f);
        // faint: the texture a quarter as strong within 6 voxels of the lobes' border below.
        auto crop = [&](int di, int dj, int dk, bool faint) {
            std::vector<float> v(size_t(m) * n * o);
            for (int k = 0; k < o; k++)
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < m; i++) {
                        const float scale = faint && nextToLobesBorder(k - dk) ? 750.0f : 3000.0f;
                        v[i + m * (j + n * k)] =
                            scale * base[(i + pad - di) + bm * ((j + pad - dj) + size_t(bn) * (k + pad - dk))];
                    }
            return v;
        };
        writeFloatVolume(dir + "/fixed.nii.gz", crop(0, 0, 0, false), m, n, o);
        writeFloatVolume(dir + "/moving.nii.gz", crop(shift[0], shift[1], shift[2], false), m, n, o);
        writeFloatVolume(dir + "/faint_fixed.nii.gz", crop(0, 0, 0, true), m, n, o);
        writeFloatVolume(dir + "/faint_moving.nii.gz", crop(shift[0], shift[1], shift[2], true), m, n, o);
        // slide: the moving texture shifted along k by slideAlongK of the fixed voxel's i (i - shift[0]).
        std::vector<float> slide(size_t(m) * n * o);
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++) {
                    const double at = k + pad - slideAlongK(i - shift[0]);
                    const int below = int(std::floor(at));
                    const double t = at - below;
                    auto texture = [&](int kk) {
                        return base[(i + pad - shift[0]) + bm * ((j + pad - shift[1]) + size_t(bn) * kk)];
                    };
                    slide[i + m * (j + n * k)] = float(3000.0 * ((1.0 - t) * texture(below) + t * texture(below + 1)));
                }
        writeFloatVolume(dir + "/slide_fixed.nii.gz", crop(0, 0, 0, false), m, n, o);
        writeFloatVolume(dir + "/slide_moving.nii.gz", slide, m, n, o);
        std::vector<float> mask(size_t(m) * n * o, 0.0f), empty(mask.size(), 0.0f);
        for (int k = 6; k < o - 6; k++)
            for (int j = 6; j < n - 6; j++)
                for (int i = 6; i < m - 6; i++)
                    mask[i + m * (j + n * k)] = 1.0f;
        writeFloatVolume(dir + "/mask.nii.gz", mask, m, n, o);
        writeFloatVolume(dir + "/empty.nii.gz", empty, m, n, o);
        // The same voxels as two lobes, split across k.
        std::vector<float> lobes = mask;
        for (size_t x = size_t(m) * n * (o / 2); x < lobes.size(); x++)
            lobes[x] *= 2.0f;
        writeFloatVolume(dir + "/lobes.nii.gz", lobes, m, n, o);
    }
    static void TearDownTestSuite() { removeTree(dir); }

    static RunResult run(const std::string& options, const std::string& output, const std::string& mask = "mask",
                         const std::string& pair = "")
    {
        return runCommand(std::string(VORLITH_EXE) + " -F " + dir + "/" + pair + "fixed.nii.gz -M " + dir + "/" +
                          pair + "moving.nii.gz -m " + dir + "/" + mask + ".nii.gz -O " + dir + "/" + output + options);
    }
    static std::vector<float> records(const std::string& output)
    {
        return readFile<float>((dir + "/" + output).c_str());
    }
    static std::string dir;
};

std::string VorlithRun::dir;

// Lines with their numbers replaced, so the shape of the output can be compared.
std::string shapeOf(const std::string& out)
{
    return std::regex_replace(out, std::regex("[0-9]+(\\.[0-9]+)?"), "#");
}

// Mean distance of the recovered displacements from the true shift, voxels.
double meanError(const std::vector<float>& rec)
{
    double sum = 0;
    size_t K = rec.size() / 6;
    for (size_t p = 0; p < K; p++) {
        double e = 0;
        for (int a = 0; a < 3; a++) {
            double d = rec[6 * p + 3 + a] - rec[6 * p + a] - shift[a];
            e += d * d;
        }
        sum += std::sqrt(e);
    }
    return sum / K;
}

void expectWellFormed(const std::vector<float>& rec)
{
    ASSERT_EQ(rec.size() % 6, 0u);
    ASSERT_GE(rec.size(), 6u * 4);
    long previous = -1;
    for (size_t p = 0; p < rec.size() / 6; p++) {
        for (int a = 0; a < 3; a++)
            ASSERT_EQ(rec[6 * p + a], std::floor(rec[6 * p + a]));
        long index = long(rec[6 * p]) + m * (long(rec[6 * p + 1]) + n * long(rec[6 * p + 2]));
        ASSERT_GT(index, previous) << "records ascend by linear index";
        previous = index;
    }
}

}  // namespace

TEST_F(VorlithRun, TwoLevelsRecoverTheShiftWhateverTheWorkerCount)
{
    RunResult one = run(" -T 1", "one.dat");
    ASSERT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(shapeOf(one.out),
              "Read image with dimensions #x#x# of datatype #\n"
              "Read image with dimensions #x#x# of datatype #\n"
              "Read image with dimensions #x#x# of datatype #\n"
              "=== Estimating large motion vorlith ===\n"
              "alpha=#, search-radius:#, non-max:#,\nquant:#, patch-radius:#, skip:#, sigma:#\n"
              "# keypoint features found in # secs.\n"
              "MIND-SSC descriptors extracted in # secs.\n"
              "Similarity of SSC-based correspondences # secs.\n"
              "Probabilistic MST-inference # secs.\n"
              "Backward matching symmetric marginals # secs.\n"
              "Time for dense TPS interpolation # secs.\n"
              "refinement stage: alpha=#, search-radius:#, non-max:#,\nquant:#, patch-radius:#, skip:#, sigma:#\n"
              "# keypoint features found in # secs.\n"
              "MIND-SSC descriptors extracted in # secs.\n"
              "Similarity of SSC-based correspondences # secs.\n"
              "Probabilistic MST-inference # secs.\n"
              "Backward matching symmetric marginals # secs.\n"
              "Total computation time # secs.\n");
    EXPECT_NE(one.out.find("alpha=1.00, search-radius:16, non-max:6,\nquant:2, patch-radius:3, skip:2, sigma:1.40\n"),
              std::string::npos);
    EXPECT_NE(one.out.find("refinement stage: alpha=1.00, search-radius:8, non-max:3,\nquant:1, patch-radius:2, "
                           "skip:1, sigma:1.40\n"),
              std::string::npos);
    std::vector<float> rec = records("one.dat");
    expectWellFormed(rec);
    EXPECT_LT(meanError(rec), 0.5);
    auto bytes = readAllBytes(dir + "/one.dat");
    for (int workers : {2, 7}) {
        std::string name = "t" + std::to_string(workers) + ".dat";
        RunResult r = run(" -T " + std::to_string(workers), name);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(readAllBytes(dir + "/" + name), bytes) << workers << " workers";
        EXPECT_EQ(shapeOf(r.out), shapeOf(one.out));
    }
}

TEST_F(VorlithRun, WithoutRefinementLevelZeroWritesTheFile)
{
    RunResult r = run(" -L 16x0", "zero.dat");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("=== Estimating large motion vorlith ===\nwithout refinement stage.\nalpha="),
              std::string::npos);
    EXPECT_EQ(r.out.find("refinement stage: "), std::string::npos);
    EXPECT_NE(r.out.find("Time for dense TPS interpolation"), std::string::npos);
    std::vector<float> level0 = records("zero.dat");
    expectWellFormed(level0);
    EXPECT_LT(meanError(level0), 0.5);

    // Level 1 selects from the same response with a shorter window: a superset.
    RunResult both = run("", "both.dat");
    ASSERT_EQ(both.status, 0);
    std::vector<float> level1 = records("both.dat");
    std::set<std::vector<float>> fixed1;
    for (size_t p = 0; p < level1.size() / 6; p++)
        fixed1.insert({level1[6 * p], level1[6 * p + 1], level1[6 * p + 2]});
    EXPECT_GE(level1.size(), level0.size());
    for (size_t p = 0; p < level0.size() / 6; p++)
        EXPECT_TRUE(fixed1.count({level0[6 * p], level0[6 * p + 1], level0[6 * p + 2]})) << "keypoint " << p;
}

TEST_F(VorlithRun, AnEmptyMaskStopsBeforeAnyOutput)
{
    RunResult r = run("", "none.dat", "empty");
    EXPECT_EQ(r.status, 1);
    // Said before any work: no keypoints are looked for.
    EXPECT_NE(r.out.find("is empty: no voxel is 0.5 or above, so no keypoint can be taken."), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Estimating"), std::string::npos) << r.out;
    EXPECT_TRUE(readAllBytes(dir + "/none.dat").empty());
}

// A scan given as the mask would make a region of each of its values.
TEST_F(VorlithRun, WithAccurateAScanAsTheMaskIsRefusedBeforeAnyOutput)
{
    RunResult r = run(" --accurate", "scan.dat", "fixed");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The mask " + dir + "/fixed.nii.gz holds more than 64 labels"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Estimating"), std::string::npos) << r.out;
    EXPECT_TRUE(readAllBytes(dir + "/scan.dat").empty());
}

// The output's folder is checked before the volumes are read: no run is wasted.
TEST_F(VorlithRun, AnUnwritableOutputIsReportedWithAFailingStatus)
{
    RunResult r = run(" -L 16x0", "missing-folder/out.dat");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Could not write file " + dir + "/missing-folder/out.dat"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Read image"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Total computation time"), std::string::npos) << r.out;
}

TEST_F(VorlithRun, AccurateKeepsTheShiftAndTheWorkerCountOutOfTheResult)
{
    RunResult plain = run(" -T 2", "plain.dat");
    RunResult one = run(" --accurate -T 1", "accurate1.dat");
    RunResult three = run(" -T 3 --accurate", "accurate3.dat");
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_EQ(three.status, 0) << three.out;
    // One line more after each level's matching: the patch alignment.
    std::string shape = shapeOf(plain.out);
    const std::string matched = "Backward matching symmetric marginals # secs.\n";
    for (size_t at = shape.find(matched); at != std::string::npos; at = shape.find(matched, at + 1)) {
        at += matched.size();
        shape.insert(at, "Patch alignment of correspondences, # added, # secs.\n");
    }
    EXPECT_EQ(shapeOf(one.out), shape);
    EXPECT_EQ(one.out.find("Invalid option"), std::string::npos) << one.out;
    std::vector<float> rec = records("accurate1.dat");
    expectWellFormed(rec);
    EXPECT_LT(meanError(rec), 0.1);
    EXPECT_LE(meanError(rec), meanError(records("plain.dat")));
    EXPECT_EQ(readAllBytes(dir + "/accurate1.dat"), readAllBytes(dir + "/accurate3.dat"));

    // A mask of two lobes: each keeps to its own matches, and the shift stays.
    RunResult lobes = run(" --accurate -T 3", "lobes.dat", "lobes");
    ASSERT_EQ(lobes.status, 0) << lobes.out;
    std::vector<float> perLobe = records("lobes.dat");
    expectWellFormed(perLobe);
    EXPECT_LT(meanError(perLobe), 0.1);
    EXPECT_NE(readAllBytes(dir + "/lobes.dat"), readAllBytes(dir + "/accurate3.dat"));
    // Its field between the levels slides along the lobes' border, the same on any worker count.
    ASSERT_EQ(run(" --accurate -T 1", "lobes1.dat", "lobes").status, 0);
    EXPECT_EQ(readAllBytes(dir + "/lobes1.dat"), readAllBytes(dir + "/lobes.dat"));
}

TEST_F(VorlithRun, AccurateTakesFainterStructureNextToAnotherLabel)
{
    // The texture is a quarter as strong within 6 voxels of the lobes' border: one label's structure test
    // drops most of it, two labels' points next to their border take it, and match it as well.
    ASSERT_EQ(run(" --accurate -T 2", "faint_one.dat", "mask", "faint_").status, 0);
    RunResult lobes = run(" --accurate -T 2", "faint_lobes.dat", "lobes", "faint_");
    ASSERT_EQ(lobes.status, 0) << lobes.out;
    auto nextToBorder = [](const std::vector<float>& rec) {
        long count = 0;
        for (size_t p = 0; p < rec.size() / 6; p++)
            count += nextToLobesBorder(rec[6 * p + 2]);
        return count;
    };
    const std::vector<float> one = records("faint_one.dat"), perLobe = records("faint_lobes.dat");
    expectWellFormed(perLobe);
    EXPECT_GE(nextToBorder(perLobe), nextToBorder(one) + 10);
    EXPECT_LT(meanError(perLobe), 0.1);
}

TEST_F(VorlithRun, AccurateWithLabelsFollowsTheSlideAtTheMaskBorder)
{
    // The texture moves one voxel further along k at the mask's border than inside; with labels the
    // matches next to the outside keep that rather than take their inner neighbours' motion.
    RunResult lobes = run(" --accurate -T 2", "slide_lobes.dat", "lobes", "slide_");
    ASSERT_EQ(lobes.status, 0) << lobes.out;
    const std::vector<float> rec = records("slide_lobes.dat");
    expectWellFormed(rec);
    double border = 0.0, inner = 0.0;
    long borders = 0, inners = 0;
    for (size_t p = 0; p < rec.size() / 6; p++) {
        const int i = int(rec[6 * p]);
        const double error = std::abs(rec[6 * p + 5] - rec[6 * p + 2] - slideAlongK(i));
        if (fromMaskBorderAlongI(i) <= 2)
            border += error, borders++;
        else
            inner += error, inners++;
    }
    ASSERT_GE(borders, 10);
    // Relaxed as much as elsewhere along k they are off by twice that.
    EXPECT_LT(border / borders, 0.12);
    EXPECT_LT(inner / inners, 0.1);
}

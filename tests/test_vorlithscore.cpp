// Landmark evaluation: copdDistance against a double-precision oracle, and
// vorlithscore as a user runs it, from correspondences or from a field file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dataset/geometry.h"
#include "dataset/landmarks.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "io/rawio.h"
#include "testutil.h"

namespace {

const int L = copdLandmarkCount;

struct Point {
    double x, y, z;
};

// Landmarks counted from 1, one per line; extra text is appended as given.
void writeLandmarks(const std::string& path, const std::vector<Point>& points, const std::string& extra = "")
{
    std::ofstream file(path);
    for (const Point& p : points)
        file << p.x << " " << p.y << "\t" << p.z << "\n";
    file << extra;
}

// Inhale landmark p (from 1) predicted into the exhale scan's raw voxels, before
// rounding, with a constant field (dv, du, dw) along (i, j, k).
Point predicted(int caseNumber, Point p, Point d)
{
    const float* b = copdCropBoxes(caseNumber);
    double a = copdSpacing(caseNumber);
    int X, Y, Z;
    copdPreparedGrid(caseNumber, X, Y, Z);
    double qx = (p.x - b[0]) * a + d.x, qy = (p.y - b[1]) * a + d.y, qz = (p.z - b[2]) * 2.5 + d.z;
    return {b[6] - 1 + qx * (b[9] - b[6] + 1) / X, b[7] - 1 + qy * (b[10] - b[7] + 1) / Y,
            b[8] - 1 + qz * (b[11] - b[8] + 1) / Z};
}

// Distance of case 1 landmarks that sit at prepared position (100, 100, 100): with a
// zero field their exhale prediction rounds to raw (217, 292, 37), i.e. (218, 293, 38)
// counted from 1; exhale landmark j is moved steps[j] slices away from it.
void writeCaseOne(const std::string& dir, const std::vector<int>& steps, int inhaleCount = L)
{
    std::vector<Point> inhale(inhaleCount, Point{215, 263, 41}), exhale;
    for (int s : steps)
        exhale.push_back({218, 293, 38.0 + s});
    writeLandmarks(dir + "/copd1_300_iBH_xyz_r1.txt", inhale);
    writeLandmarks(dir + "/copd1_300_eBH_xyz_r1.txt", exhale);
}

// 150 exact landmarks (0 mm), 149 two slices off (5 mm) and one four slices off
// (10 mm), spread over the list: median 5, mean 755 / 300, maximum 10.
std::vector<int> medianSteps()
{
    std::vector<int> steps(L);
    for (int j = 0; j < L; j++) {
        int rank = (j * 7) % L;
        steps[j] = rank < 150 ? 0 : rank < 299 ? 2 : -4;
    }
    return steps;
}

// A displacement field over a small m x n x o grid; u, v, w give each plane's
// value at voxel (i, j, k).
struct Field {
    int m, n, o;
    std::vector<float> planes;
    template <typename U, typename V, typename W>
    Field(int size, U u, V v, W w) : m(size), n(size), o(size), planes(3 * size_t(size * size * size))
    {
        const size_t N = size_t(m) * n * o;
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++) {
                    size_t x = i + size_t(m) * (j + size_t(n) * k);
                    planes[x] = u(i, j, k);
                    planes[N + x] = v(i, j, k);
                    planes[2 * N + x] = w(i, j, k);
                }
    }
    float distance(const std::string& dir, float* distances, int caseNumber)
    {
        const size_t N = size_t(m) * n * o;
        testing::internal::CaptureStdout();
        float mean = copdDistance(dir.c_str(), distances, planes.data(), planes.data() + N, planes.data() + 2 * N, m,
                                  n, o, caseNumber);
        printed = testing::internal::GetCapturedStdout();
        return mean;
    }
    std::string printed;
};

Field zeroField()
{
    auto zero = [](int, int, int) { return 0.0f; };
    return Field(4, zero, zero, zero);
}

}  // namespace

TEST(CopdDistance, MatchesDoublePrecisionGeometry)
{
    // Case 4, landmarks near the inhale box's first corner so that a 20^3 field
    // covers them; each plane is linear, so trilinear sampling is exact.
    const int c = 4;
    auto dv = [](double i, double j, double) { return 0.5 * i + 0.1 * j; };    // along i
    auto du = [](double, double j, double k) { return 0.3 * j - 0.2 * k; };    // along j
    auto dw = [](double i, double, double k) { return 0.25 * k + 0.05 * i; };  // along k
    Field field(
        20, [&](int i, int j, int k) { return float(du(i, j, k)); }, [&](int i, int j, int k) { return float(dv(i, j, k)); },
        [&](int i, int j, int k) { return float(dw(i, j, k)); });

    std::string dir = makeTempDir();
    std::mt19937 random(11);
    std::uniform_int_distribution<int> x(35, 60), y(99, 125), z(4, 10), off(-6, 6);
    const double a = copdSpacing(c);
    std::vector<Point> inhale, exhale, rounded;
    while (int(inhale.size()) < L) {
        Point p{double(x(random)), double(y(random)), double(z(random))};
        double px = (p.x - 34) * a, py = (p.y - 98) * a, pz = (p.z - 3) * 2.5;  // prepared position
        Point e = predicted(c, p, {dv(px, py, pz), du(px, py, pz), dw(px, py, pz)});
        // Skip predictions too close to a rounding tie for the oracle to decide.
        auto nearTie = [](double v) { return std::fabs(v - std::floor(v) - 0.5) < 1e-3; };
        if (nearTie(e.x) || nearTie(e.y) || nearTie(e.z))
            continue;
        inhale.push_back(p);
        rounded.push_back({std::round(e.x), std::round(e.y), std::round(e.z)});
        exhale.push_back({rounded.back().x + 1 + off(random), rounded.back().y + 1 + off(random),
                          rounded.back().z + 1 + off(random)});
    }
    writeLandmarks(dir + "/copd4_300_iBH_xyz_r1.txt", inhale);
    writeLandmarks(dir + "/copd4_300_eBH_xyz_r1.txt", exhale);

    std::vector<float> distances(L);
    float mean = field.distance(dir, distances.data(), c);
    EXPECT_EQ(field.printed, "");
    double sum = 0;
    for (int j = 0; j < L; j++) {
        double ex = (rounded[j].x - (exhale[j].x - 1)) * a, ey = (rounded[j].y - (exhale[j].y - 1)) * a,
               ez = (rounded[j].z - (exhale[j].z - 1)) * 2.5;
        double expected = std::sqrt(ex * ex + ey * ey + ez * ez);
        EXPECT_NEAR(distances[j], expected, 1e-4) << "landmark " << j;
        sum += distances[j];
    }
    EXPECT_NEAR(mean, sum / L, 1e-4);
    removeTree(dir);
}

TEST(CopdDistance, ExactPredictionIsZeroAndExtraNumbersIgnored)
{
    std::string dir = makeTempDir();
    std::vector<int> steps = medianSteps();
    writeCaseOne(dir, steps);
    // A 301st landmark and trailing text change nothing.
    std::ofstream(dir + "/copd1_300_eBH_xyz_r1.txt", std::ios::app) << "1 2 3\nend\n";
    float planes[900];
    EXPECT_EQ(readLandmarks(dir + "/copd1_300_eBH_xyz_r1.txt", planes), 900);
    EXPECT_EQ(planes[0], 217.0f);
    EXPECT_EQ(planes[300], 292.0f);
    EXPECT_EQ(planes[600], 37.0f + steps[0]);

    std::vector<float> distances(L);
    Field zero = zeroField();
    float mean = zero.distance(dir, distances.data(), 1);
    for (int j = 0; j < L; j++)
        EXPECT_EQ(distances[j], 2.5f * std::abs(steps[j])) << j;
    EXPECT_FLOAT_EQ(mean, 755.0f / 300);
    removeTree(dir);
}

TEST(CopdDistance, ShortLandmarkFileReportsCounts)
{
    std::string dir = makeTempDir();
    writeCaseOne(dir, std::vector<int>(L, 0), L - 1);
    std::vector<float> distances(L);
    Field zero = zeroField();
    float mean = zero.distance(dir, distances.data(), 1);
    EXPECT_EQ(zero.printed, "Error in landmark file, only 299+300 locations founds\n");
    EXPECT_TRUE(std::isnan(mean));
    EXPECT_EQ(distances[0], 0.0f);
    EXPECT_TRUE(std::isnan(distances[L - 1]));
    removeTree(dir);
}

namespace {

std::string score(const std::string& args) { return std::string(VORLITHSCORE_EXE) + " " + args; }

// A 12^3 fixed volume and nine correspondences with the given displacement (i, j, k).
struct ScoreFixture {
    std::string dir = makeTempDir();
    std::string fixed = dir + "/fixed.nii.gz", pairs = dir + "/pairs.dat";
    explicit ScoreFixture(Point d = {0, 0, 0})
    {
        writeFloatVolume(fixed, std::vector<float>(12 * 12 * 12, 0.0f), 12, 12, 12);
        std::vector<float> records;
        for (Point p : {Point{1, 1, 1}, Point{10, 1, 1}, Point{1, 10, 1}, Point{1, 1, 10}, Point{10, 10, 1},
                        Point{10, 1, 10}, Point{1, 10, 10}, Point{10, 10, 10}, Point{5, 6, 7}})
            for (double v : {p.x, p.y, p.z, p.x + d.x, p.y + d.y, p.z + d.z})
                records.push_back(float(v));
        writeOutput(records.data(), pairs, int(records.size()));
    }
    ~ScoreFixture() { removeTree(dir); }
    RunResult run(const std::string& caseOption = "-C 1")
    {
        return runCommand(score("-f " + dir + " " + caseOption + " -F " + fixed + " -O " + pairs));
    }
};

}  // namespace

TEST(VorlithScore, UsageBlock)
{
    const std::string rule(77, '=');
    const std::string usage = rule + "\nUsage (required input arguments):\n" +
                              "./vorlithscore -f landmark_folder -C casenum -F fixed.nii.gz -O output.dat\n" + rule +
                              "\n";
    for (const char* args : {"-h", "-h a b c d e", "-f x -C"}) {
        RunResult r = runCommand(score(args));
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.out, usage) << args;
    }
}

TEST(VorlithScore, MedianIsTheHundredFiftyFirstSmallest)
{
    ScoreFixture f;
    writeCaseOne(f.dir, medianSteps());
    RunResult r = f.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Time for dense TPS interpolation "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAverage TRE for case#1: 2.517 mm, median: 5.000 mm, maximum: 10.000 mm\n"),
              std::string::npos)
        << r.out;
}

TEST(VorlithScore, FieldCarriesLandmarks)
{
    // A translation of 10 voxels along i: landmarks at prepared (100, 100, 100) land on
    // raw x 68 + 110 * 372 / 250 = 231.68 -> 232, i.e. 233 counted from 1.
    ScoreFixture f({10, 0, 0});
    std::vector<Point> inhale(L, Point{215, 263, 41}), exhale(L, Point{233, 293, 38});
    exhale[5] = {231, 293, 38};  // two voxels short: 1.25 mm
    writeLandmarks(f.dir + "/copd1_300_iBH_xyz_r1.txt", inhale);
    writeLandmarks(f.dir + "/copd1_300_eBH_xyz_r1.txt", exhale);
    RunResult r = f.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nAverage TRE for case#1: 0.004 mm, median: 0.000 mm, maximum: 1.250 mm\n"),
              std::string::npos)
        << r.out;
}

TEST(VorlithScore, IncompleteLandmarksGiveNoTre)
{
    struct Case {
        int inhaleCount;
        bool exhalePresent;
        const char* message;
    };
    for (const Case& c : {Case{L - 1, true, "Error in landmark file, only 299+300 locations founds\n"},
                          Case{L, false, "Error in landmark file, only 300+0 locations founds\n"}}) {
        ScoreFixture f;
        writeCaseOne(f.dir, std::vector<int>(L, 0), c.inhaleCount);
        if (!c.exhalePresent)
            std::remove((f.dir + "/copd1_300_eBH_xyz_r1.txt").c_str());
        RunResult r = f.run();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Average TRE"), std::string::npos) << r.out;
    }
}

TEST(VorlithScore, RefusesCaseOutsideDataset)
{
    ScoreFixture f;
    for (const char* value : {"0", "11", "abc"}) {
        RunResult r = f.run(std::string("-C ") + value);
        EXPECT_EQ(r.status, 255) << value;
        EXPECT_NE(r.out.find("1 to 10"), std::string::npos) << r.out;
    }
}

TEST(VorlithScore, RefusesUnusableCorrespondences)
{
    struct Case {
        const char* what;
        std::vector<float> records;  // written as the correspondence file; absent when empty and missing
        bool missing;
    };
    std::vector<float> three = {1, 1, 1, 1, 1, 1, 10, 1, 1, 10, 1, 1, 1, 10, 1, 1, 10, 1};
    std::vector<float> nonFinite = three;
    nonFinite.insert(nonFinite.end(), {1, 1, 10, 1, 1, std::numeric_limits<float>::quiet_NaN()});
    std::vector<float> outside = three;
    outside.insert(outside.end(), {1, 1, 12, 1, 1, 12});
    std::vector<float> onePlane = three;  // every fixed k is 1: the spline system is singular
    onePlane.insert(onePlane.end(), {10, 10, 1, 11, 10, 1});
    for (const Case& c : {Case{"missing", {}, true}, Case{"empty", {}, false}, Case{"three records", three, false},
                          Case{"not finite", nonFinite, false}, Case{"outside the grid", outside, false},
                          Case{"one plane", onePlane, false}}) {
        ScoreFixture f;
        writeCaseOne(f.dir, std::vector<int>(L, 0));
        std::remove(f.pairs.c_str());
        if (!c.missing)
            writeOutput(c.records.data(), f.pairs, int(c.records.size()));
        RunResult r = f.run();
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.out.find(f.pairs), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("Average TRE"), std::string::npos) << c.what;
    }
}

TEST(VorlithScore, RefusesFixedVolumeTooSmallForTheField)
{
    ScoreFixture f;
    writeCaseOne(f.dir, std::vector<int>(L, 0));
    writeFloatVolume(f.fixed, std::vector<float>(2 * 12 * 12, 0.0f), 2, 12, 12);
    RunResult r = f.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(f.fixed + " is 2x12x12"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Average TRE"), std::string::npos);
}

TEST(VorlithScore, ErrorFileHasOneRowPerLandmark)
{
    // The 10-voxel shift carries every inhale landmark onto raw (233, 293, 38);
    // exhale landmarks scattered around it give errors of several sizes.
    ScoreFixture f({10, 0, 0});
    std::vector<Point> inhale(L, Point{215, 263, 41}), exhale;
    for (int j = 0; j < L; j++)
        exhale.push_back({233.0 + j % 5 - 2, 293.0 + j % 3 - 1, 38.0 + j % 4 - 1});
    writeLandmarks(f.dir + "/copd1_300_iBH_xyz_r1.txt", inhale);
    writeLandmarks(f.dir + "/copd1_300_eBH_xyz_r1.txt", exhale);
    const std::string csv = f.dir + "/tre.csv";
    RunResult plain = f.run();
    RunResult r = runCommand(score("-f " + f.dir + " -C 1 -F " + f.fixed + " -O " + f.pairs + " -o " + csv));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Standard output is the same with and without the file.
    const auto untimed = [](const std::string& out) { return out.substr(out.find("Average TRE")); };
    EXPECT_EQ(untimed(r.out), untimed(plain.out));
    float printedMean = 0.0f;
    ASSERT_EQ(sscanf(r.out.c_str() + r.out.find("Average TRE"), "Average TRE for case#1: %f", &printedMean), 1);

    std::ifstream file(csv);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "index,inhale_i,inhale_j,inhale_k,exhale_i,exhale_j,exhale_k,predicted_i,predicted_j,"
                    "predicted_k,error_mm");
    const double a = copdSpacing(1);
    double sum = 0.0;
    int rows = 0;
    while (std::getline(file, line)) {
        double v[11];
        ASSERT_EQ(sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3],
                         &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]),
                  11)
            << line;
        EXPECT_EQ(v[0], rows + 1);
        EXPECT_EQ(v[1], 215);
        EXPECT_EQ(v[4], exhale[size_t(rows)].x);
        EXPECT_EQ(v[7], 233);  // the predicted voxel, counted from 1 as the files count
        EXPECT_EQ(v[8], 293);
        EXPECT_EQ(v[9], 38);
        // The error is the distance of the predicted voxel to the exhale landmark.
        const double dx = (v[7] - v[4]) * a, dy = (v[8] - v[5]) * a, dz = (v[9] - v[6]) * 2.5;
        EXPECT_NEAR(v[10], std::sqrt(dx * dx + dy * dy + dz * dz), 1e-5) << line;
        sum += v[10];
        rows++;
    }
    EXPECT_EQ(rows, L);
    EXPECT_NEAR(sum / rows, printedMean, 0.0005 + 1e-6);

    // A file that cannot be written fails the run and prints no result.
    r = runCommand(score("-f " + f.dir + " -C 1 -F " + f.fixed + " -O " + f.pairs + " -o " + f.dir + "/no/tre.csv"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("File error. Could not write file " + f.dir + "/no/tre.csv"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Average TRE"), std::string::npos);
}

namespace {

// Case 1 landmarks for a 12^3 grid: inhale ones at prepared positions spread
// over the grid (raw = (position - offset) / scale of the inverse inhale
// transform), exhale ones a few voxels off their zero-field prediction.
void writeSpreadLandmarks(const std::string& dir)
{
    float inhaleT[16], exhaleT[16], inverseInhale[16];
    copdTransforms(1, inhaleT, exhaleT, inverseInhale);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> position(0.5f, 10.5f);
    std::uniform_int_distribution<int> off(-3, 3);
    std::vector<Point> inhale, exhale;
    for (int j = 0; j < L; j++) {
        double raw[3], moved[3];
        for (int a = 0; a < 3; a++) {
            const float p = position(random);
            raw[a] = std::round((p - inverseInhale[4 * a + 3]) / inverseInhale[5 * a]);
            moved[a] = std::round(exhaleT[5 * a] * p + exhaleT[4 * a + 3]) + off(random);
        }
        inhale.push_back({raw[0] + 1, raw[1] + 1, raw[2] + 1});
        exhale.push_back({moved[0] + 1, moved[1] + 1, moved[2] + 1});
    }
    writeLandmarks(dir + "/copd1_300_iBH_xyz_r1.txt", inhale);
    writeLandmarks(dir + "/copd1_300_eBH_xyz_r1.txt", exhale);
}

// Writes a volume of zeros with the given voxel size, quietly.
void writeVolumeWithVoxelSize(const std::string& path, int m, int n, int o, const std::vector<float>& voxelSize)
{
    testing::internal::CaptureStdout();
    writeImage(path, Image(Grid{m, n, o}), voxelSize);
    testing::internal::GetCapturedStdout();
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string treLine(const std::string& out)
{
    const size_t at = out.find("Average TRE");
    return at == std::string::npos ? "" : out.substr(at);
}

}  // namespace

TEST(VorlithScore, FieldFileScoresAsItsCorrespondences)
{
    // The field vorlithwarp -D writes in mm of the moving volume's voxel size
    // gives the same TRE line and landmark file as the correspondences: for
    // the stretched exhale voxel size of case 1, another size that does not
    // divide back exactly, and the powers of two that do.
    float exhaleSize[3];
    copdVoxelSize(1, 'e', exhaleSize);
    const std::vector<std::vector<float>> voxelSizes = {
        {exhaleSize[0], exhaleSize[1], exhaleSize[2]}, {0.7f, 1.3f, 2.5f}, {1.0f, 0.5f, 2.0f}};
    ScoreFixture f;
    writeSpreadLandmarks(f.dir);
    std::vector<float> records;  // a smooth, uneven motion: every plane differs
    std::mt19937 random(9);
    std::uniform_int_distribution<int> at(0, 11);
    for (int p = 0; p < 40; p++) {
        const float i = float(at(random)), j = float(at(random)), k = float(at(random));
        records.insert(records.end(), {i, j, k, i + 0.37f * j - 1.1f, j + 0.21f * k + 0.6f, k - 0.45f * i + 0.3f});
    }
    writeOutput(records.data(), f.pairs, int(records.size()));
    RunResult fromPairs = runCommand(score("-f " + f.dir + " -C 1 -F " + f.fixed + " -O " + f.pairs + " -o " +
                                           f.dir + "/pairs.csv"));
    ASSERT_EQ(fromPairs.status, 0) << fromPairs.out << fromPairs.err;
    ASSERT_NE(treLine(fromPairs.out), "");
    for (const std::vector<float>& size : voxelSizes) {
        const std::string moving = f.dir + "/moving.nii.gz", field = f.dir + "/field.nii.gz";
        writeVolumeWithVoxelSize(moving, 12, 12, 12, size);
        RunResult warp = runCommand(std::string(VORLITHWARP_EXE) + " -M " + moving + " -O " + f.pairs + " -W " +
                                    f.dir + "/warped.nii.gz -D " + field);
        ASSERT_EQ(warp.status, 0) << warp.out;
        RunResult fromField = runCommand(score("-D " + field + " -f " + f.dir + " -C 1 -F " + f.fixed + " -o " +
                                               f.dir + "/field.csv"));
        ASSERT_EQ(fromField.status, 0) << fromField.out << fromField.err;
        EXPECT_EQ(fromField.out.find("Time for dense TPS"), std::string::npos) << fromField.out;
        EXPECT_NE(fromField.out.find("Read displacement field with dimensions 12x12x12\n"), std::string::npos);
        EXPECT_EQ(treLine(fromField.out), treLine(fromPairs.out)) << size[0];
        EXPECT_EQ(fileText(f.dir + "/field.csv"), fileText(f.dir + "/pairs.csv")) << size[0];
    }
}

TEST(VorlithScore, RefusesFieldsItCannotScore)
{
    ScoreFixture f;
    writeCaseOne(f.dir, std::vector<int>(L, 0));
    const std::vector<float> zeros(3 * 10 * 12 * 12, 0.0f);
    const std::string other = f.dir + "/other.nii.gz", itk = f.dir + "/itk.nii.gz", cut = f.dir + "/cut.nii";
    testing::internal::CaptureStdout();
    writeDisplacementField(other, zeros.data(), 10, 12, 12, std::vector<float>{1.0f, 1.0f, 1.0f});
    writeItkDisplacementField(itk, zeros.data(), 12, 10, 12, NiftiGeometry());
    writeDisplacementField(cut, zeros.data(), 12, 10, 12, std::vector<float>{1.0f, 1.0f, 1.0f});
    testing::internal::GetCapturedStdout();
    std::vector<unsigned char> bytes = readAllBytes(cut, true);  // stored uncompressed, without its last voxel
    bytes.resize(bytes.size() - 4);
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string cube = f.dir + "/cube.nii.gz";  // the grid of the ITK and the cut field
    writeFloatVolume(cube, std::vector<float>(10 * 12 * 12, 0.0f), 12, 10, 12);
    const std::string base = "-f " + f.dir + " -C 1 -F ";
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    for (const Case& c : {
             Case{base + f.fixed + " -D " + other, 1,
                  other + " holds a field of 10x12x12 voxels but the fixed volume " + f.fixed + " has 12x12x12"},
             Case{base + cube + " -D " + itk, 1, itk + " holds a field in ITK's convention"},
             Case{base + cube + " -D " + cube, 1, cube + " is not a displacement field"},
             Case{base + f.fixed + " -D " + f.dir + "/none.nii.gz", 1, "Could not open the displacement field"},
             Case{base + cube + " -D " + cut, 1, cut + " is truncated"},
             Case{base + f.fixed + " -D " + other + " -O " + f.pairs, 255,
                  "-O and -D both name the field to score; give one of them.\n"},
             Case{"-f " + f.dir + " -C 1 -D " + other, 255, "Missing argmuents (only 3 provided)"},
         }) {
        RunResult r = runCommand(score(c.arguments));
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
        EXPECT_EQ(r.out.find("Average TRE"), std::string::npos) << c.arguments;
    }
}

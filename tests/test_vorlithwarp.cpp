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

#include "io/image.h"
#include "testutil.h"

namespace {

// Some tests spell out numbers that follow from this size, such as the position (0, 0, 12) in an
// error message and the 1728 voxels (12 * 12 * 12) inside a mask. Changing S means changing those
// strings too.
const int S = 12;  // fixture volumes are S^3

// Gives each test its own temporary folder holding a random moving volume and a list of fixed
// positions. A test writes a correspondence file with writeRecords or writeFloats, runs the
// program through warp, and reads the result back with warpedVoxels. The names moving.nii.gz and
// warped.nii.gz are shared by these helpers, so a test that needs another moving volume overwrites
// the first file before calling warp, and each run must be checked before the next one replaces
// its output.
class VorlithWarp : public testing::Test {
protected:
    void SetUp() override
    {
        // The generator has a fixed seed, so voxel values and positions come out the same for
        // every test and a failure can be repeated.
        dir = makeTempDir();
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> value(0.0f, 100.0f);
        volume.resize(S * S * S);
        for (float& v : volume)
            v = value(rng);
        // Moving volume with no voxel size in its header.
        writeNiftiFixture(dir + "/moving.nii.gz", S, S, S, 16, volume.data(), volume.size() * sizeof(float));
        std::uniform_int_distribution<int> coordinate(0, S - 1);
        // The set drops repeated positions, so the loop runs until 30 distinct ones exist. It also
        // sorts them, which makes the record order independent of the order in which they were
        // drawn.
        std::set<std::vector<int>> chosen;
        while (chosen.size() < 30)
            chosen.insert({coordinate(rng), coordinate(rng), coordinate(rng)});
        fixed.assign(chosen.begin(), chosen.end());
    }
    void TearDown() override { removeTree(dir); }

    // Records of the fixture positions moved by shift, plus extra trailing floats.
    void writeRecords(const std::string& name, std::vector<float> shift, int extraFloats = 0)
    {
        // Each record is six floats: the fixed position i, j, k, then the moving position, which
        // is the fixed one plus shift. With shift {2, -1, 3}, position (4, 5, 6) gives 4 5 6 6 4
        // 9. The shift must hold three values, since it is indexed without a check.
        std::vector<float> values;
        for (const std::vector<int>& p : fixed)
            for (int half = 0; half < 2; half++)
                for (int c = 0; c < 3; c++)
                    values.push_back(float(p[c]) + (half ? shift[c] : 0.0f));
        // Fewer than six extra floats leave an incomplete record at the end of the file.
        values.insert(values.end(), extraFloats, 5.0f);
        writeFloats(name, values);
    }
    void writeFloats(const std::string& name, const std::vector<float>& values)
    {
        // The stream closes when the function returns, so the data is on disk before a test starts
        // the program. An empty vector gives an empty file.
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
    }
    RunResult warp(const std::string& correspondences, const std::string& extra = "")
    {
        // The extra options are appended as they are, so they must begin with a space or they
        // would run into the output file name.
        return runCommand(std::string(VORLITHWARP_EXE) + " -M " + dir + "/moving.nii.gz -O " + dir + "/" +
                          correspondences + " -W " + dir + "/warped.nii.gz" + extra);
    }
    std::vector<float> warpedVoxels(std::vector<unsigned char>* header = nullptr)
    {
        // The voxels are expected as floats from byte 352, after the 348-byte NIfTI-1 header and
        // its 4 extension bytes. A wrong size is recorded as a failure without stopping the test,
        // and the voxels then stay zero because copying would read past the end of the buffer.
        std::vector<unsigned char> bytes = readAllBytes(dir + "/warped.nii.gz", true);
        EXPECT_EQ(bytes.size(), 352 + volume.size() * sizeof(float));
        std::vector<float> voxels(volume.size());
        if (bytes.size() == 352 + volume.size() * sizeof(float))
            memcpy(voxels.data(), bytes.data() + 352, volume.size() * sizeof(float));
        // Clipped to what was read, so a short file gives a short header instead of an
        // out-of-range copy.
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
    // The file holds 30 * 6 + 4 = 184 floats. The last four are too few for a record and must not
    // disturb the result.
    writeRecords("identity.dat", {0, 0, 0}, 4);
    RunResult run = warp("identity.dat");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Time for dense TPS interpolation "), std::string::npos) << run.out;
    std::vector<unsigned char> header;
    std::vector<float> out = warpedVoxels(&header);
    for (size_t x = 0; x < volume.size(); x++)
        ASSERT_NEAR(out[x], volume[x], 0.01) << x;
    // Bytes 80 to 91 of the header are the voxel sizes along i, j and k. The moving file gave
    // none, so the output is expected to state 1 for each.
    float pixdim[3];
    memcpy(pixdim, header.data() + 80, sizeof(pixdim));
    EXPECT_EQ(pixdim[0], 1.0f);
    EXPECT_EQ(pixdim[1], 1.0f);
    EXPECT_EQ(pixdim[2], 1.0f);
}

TEST_F(VorlithWarp, WholeVoxelShiftMovesTheVolumeAndRepeatsTheBorder)
{
    // The three shifts differ in size and sign, so swapped axes or a reversed direction would show
    // up in the comparison.
    int si = 2, sj = -1, sk = 3;  // moving positions may leave the grid
    writeRecords("shift.dat", {float(si), float(sj), float(sk)});
    RunResult run = warp("shift.dat");
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<float> out = warpedVoxels();
    // A sampling position beyond the grid takes the nearest border voxel. Output voxel (11, 0, 10)
    // maps to (13, -1, 13), which clamps to (11, 0, 11).
    auto clampS = [](int v) { return std::min(std::max(v, 0), S - 1); };
    for (int k = 0; k < S; k++)
        for (int j = 0; j < S; j++)
            for (int i = 0; i < S; i++) {
                float expected = volume[clampS(i + si) + S * (clampS(j + sj) + S * clampS(k + sk))];
                ASSERT_NEAR(out[i + S * (j + S * k)], expected, 0.05) << i << " " << j << " " << k;
            }
}

// With --accurate, a mask of two lobes: each lobe moves by its own matches
// (one voxel along i either way), blended over 3 mm either side of the
// border; without the labels the one spline mixes the two.
TEST_F(VorlithWarp, AccurateWithALobeMaskMovesEachLobeByItsOwnMatches)
{
    // Label 1 fills slices 0 to 5 and label 2 slices 6 to 11, so the border lies at k = 5.5.
    std::vector<float> lobes(volume.size()), records;
    for (int k = 0; k < S; k++)
        for (int j = 0; j < S; j++)
            for (int i = 0; i < S; i++) {
                lobes[size_t(i + S * (j + S * k))] = k < S / 2 ? 1.0f : 2.0f;
                // Picks about one voxel in seven, spread over the whole grid, so both lobes get
                // plenty of matches that do not lie in one plane.
                if ((i + 2 * j + 3 * k) % 7 == 0) {
                    const float shift = k < S / 2 ? 1.0f : -1.0f;
                    records.insert(records.end(), {float(i), float(j), float(k), float(i) + shift, float(j), float(k)});
                }
            }
    writeFloats("lobes.dat", records);
    writeNiftiFixture(dir + "/lobes.nii.gz", S, S, S, 16, lobes.data(), lobes.size() * sizeof(float));
    // Reads the warped file of the latest run, so it must be called before the next warp. With
    // shifted true every compared voxel must match its own lobe's shift; with false at least one
    // must miss it, which shows that the labels made the difference.
    auto expectLobesShifted = [&](bool shifted) {
        std::vector<float> out = warpedVoxels();
        int wrong = 0;
        // Only slices clear of the blend are compared: k = 2 is 3.5 mm from the border at 5.5,
        // while k = 3 is 2.5 mm away and may be mixed. Leaving out i = 0 and i = 11 keeps the
        // source voxel one step away inside the grid.
        for (int k : {0, 1, 2, S - 3, S - 2, S - 1})
            for (int j = 0; j < S; j++)
                for (int i = 1; i < S - 1; i++) {
                    const int from = k < S / 2 ? i + 1 : i - 1;
                    const float expected = volume[size_t(from + S * (j + S * k))];
                    wrong += std::fabs(out[size_t(i + S * (j + S * k))] - expected) > 0.05f;
                }
        EXPECT_EQ(wrong == 0, shifted) << wrong;
    };
    RunResult labelled = warp("lobes.dat", " --accurate -m " + dir + "/lobes.nii.gz -J " + dir + "/jacobian.nii.gz");
    ASSERT_EQ(labelled.status, 0) << labelled.out << labelled.err;
    expectLobesShifted(true);
    EXPECT_NE(labelled.out.find("folding 0.000%"), std::string::npos) << labelled.out;

    // The same matches with a mask of a single label, so nothing tells the program where one lobe
    // ends and the other begins.
    std::vector<float> binary(volume.size(), 1.0f);
    writeNiftiFixture(dir + "/lungs.nii.gz", S, S, S, 16, binary.data(), binary.size() * sizeof(float));
    RunResult plain = warp("lobes.dat", " --accurate -m " + dir + "/lungs.nii.gz");
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    expectLobesShifted(false);

    // A scan (values 0 to 100) given as the mask is no lobe mask.
    RunResult scan = warp("lobes.dat", " --accurate -m " + dir + "/moving.nii.gz");
    // The refusal has to come before any interpolation, hence the check that the timing text is
    // absent. The warped file cannot serve as evidence here, because the earlier runs have already
    // written it.
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.out.find("holds more than 64 labels"), std::string::npos) << scan.out << scan.err;
    EXPECT_EQ(scan.out.find("dense TPS"), std::string::npos) << scan.out;
}

// Two lobes sliding apart along an oblique border, far enough for the
// sharpest slide to fold: the Jacobian determinant -J reports stays at 0.25
// or above, in the voxel map and, with -F, in mm (the fixed voxels here hold
// twice the moving ones' volume, which halves every determinant).
TEST_F(VorlithWarp, AccurateSlideKeepsTheJacobianItReportsAtItsFloor)
{
    const int m = 12, n = 24, o = 24;
    std::vector<float> scan(size_t(m) * n * o), lobes(scan.size()), records;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    // A unit vector lying in the border plane j + 2k = 35, whose normal is (0, 1, 2): 2 * 1 - 1 *
    // 2 = 0. Movement along it is pure sliding, with no gap or overlap between the lobes.
    const float tangent[3] = {0.0f, 2.0f / std::sqrt(5.0f), -1.0f / std::sqrt(5.0f)};
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                const size_t x = size_t(i) + size_t(m) * (size_t(j) + size_t(n) * size_t(k));
                scan[x] = value(rng);
                lobes[x] = j + 2 * k < 35 ? 1.0f : 2.0f;
                if ((i + 2 * j + 3 * k) % 5 == 0) {
                    // The lobes move 3.5 voxels in opposite directions, so points facing each
                    // other across the border part by 7 voxels.
                    const float slide = lobes[x] == 1.0f ? 3.5f : -3.5f;
                    records.insert(records.end(), {float(i), float(j), float(k), float(i) + slide * tangent[0],
                                                   float(j) + slide * tangent[1], float(k) + slide * tangent[2]});
                }
            }
    writeFloats("slide.dat", records);
    const size_t bytes = scan.size() * sizeof(float);
    // Replaces the cubic moving volume from SetUp, because warp passes this file name. The result
    // no longer has the size warpedVoxels expects, so this test reads only the printed report.
    writeNiftiFixture(dir + "/moving.nii.gz", m, n, o, 16, scan.data(), bytes);
    writeNiftiFixture(dir + "/lobes.nii.gz", m, n, o, 16, lobes.data(), bytes);
    writeNiftiFixture(dir + "/fixed.nii.gz", m, n, o, 16, scan.data(), bytes, true, 3, 1, 352.0f,
                      [](unsigned char* h) {
                          // Slices 2 mm apart double the volume of a fixed voxel. A determinant of
                          // 0.5 between voxels becomes 0.25 in mm, so a floor held only in voxel
                          // units would be missed by the second run.
                          const float pixdim[3] = {1, 1, 2};
                          memcpy(h + 80, pixdim, sizeof(pixdim));
                      });
    auto lowest = [&](const std::string& extra) {
        RunResult run = warp("slide.dat", " --accurate -m " + dir + "/lobes.nii.gz -J " + dir + "/jacobian.nii.gz" + extra);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The search text fits the report both with and without the part about the mask, and is
        // six characters long, so the number starts at at + 6. If it is missing, the very low
        // return value makes the floor checks fail.
        const size_t at = run.out.find(": min ");
        return at == std::string::npos ? -1e9 : std::atof(run.out.c_str() + at + 6);
    };
    const double voxels = lowest(""), physical = lowest(" -F " + dir + "/fixed.nii.gz");
    EXPECT_GE(voxels, 0.25);
    EXPECT_GE(physical, 0.25);
}

// A translation exported as a field in millimetres of the moving grid, and its
// Jacobian: 1 everywhere, no folding.
TEST_F(VorlithWarp, TranslationExportsItsFieldInMillimetresAndAUnitJacobian)
{
    // Unequal voxel sizes make a field left in voxels, or scaled by the wrong axis, differ from
    // the expected one. The shift {1.5, -2, 0.75} becomes {3, -3, 0.375} mm.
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
    // The dimensions start at byte 40. A NIfTI vector field has five dimensions, with the number
    // of components in the fifth.
    int16_t dims[8];
    memcpy(dims, field.data() + 40, sizeof(dims));
    EXPECT_EQ(dims[0], 5);
    EXPECT_EQ(dims[5], 3);
    std::vector<float> values(3 * N);
    memcpy(values.data(), field.data() + 352, values.size() * sizeof(float));
    // The components are stored one whole volume after another, so component c of voxel x is at c
    // * N + x, not beside the other two.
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
    // Help wins even when all three required arguments are present, and it ends with the same
    // status and text as a call with too few arguments.
    for (std::string args : {" -h -M a -O b -W c", "", " -M a"}) {
        RunResult run = runCommand(std::string(VORLITHWARP_EXE) + args);
        EXPECT_EQ(run.status, 255) << args;
        EXPECT_EQ(run.out, usage) << args;
    }
    // -Q is no option (-X carries points).
    RunResult missing = runCommand(std::string(VORLITHWARP_EXE) + " -M a -O b -Q c");
    // The unknown option is reported and parsing goes on, so the count of missing arguments
    // follows. The whole output is compared, which ties this test to the exact wording and
    // spelling of both messages.
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "Invalid option: -Q use -h for help\nMissing argmuents (only 2 provided) use -h for help.\n");

    writeRecords("identity.dat", {0, 0, 0});
    // Once the required arguments are there, an unknown option is only a warning and the volume is
    // still written. Calling rfind with position 0 matches at the very start of the output and
    // nowhere else.
    RunResult run = warp("identity.dat", " -Q");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.rfind("Invalid option: -Q use -h for help\n", 0), 0u) << run.out;
    EXPECT_TRUE(warpedExists());
}

TEST_F(VorlithWarp, BadCorrespondenceFilesAreRefusedWithoutOutput)
{
    writeFloats("empty.dat", {});
    // 23 floats make three whole records and five left over, so the count in the message shows
    // that the remainder is not counted.
    writeFloats("three.dat", std::vector<float>(18 + 5, 1.0f));
    writeRecords("nan.dat", {0, 0, 0});
    {
        // The inner block closes the file, so the changed bytes are written before the program
        // reads them.
        std::fstream f(dir + "/nan.dat", std::ios::binary | std::ios::in | std::ios::out);
        float bad = std::nanf("");
        // A record takes 6 * 4 = 24 bytes, so record 7 starts at byte 168, and the fifth float in
        // it is at 184. That is the j value of the moving position, so the second half of a record
        // is checked as well.
        f.seekp(6 * 4 * 7 + 4 * 4);
        f.write(reinterpret_cast<const char*>(&bad), sizeof(bad));
    }
    std::vector<float> outside;
    for (int p = 0; p < 5; p++)
        outside.insert(outside.end(), {float(p), float(p % 2), float(S - p), 0, 0, 0});  // p = 0 has k = S
    writeFloats("outside.dat", outside);
    // Six different fixed positions, all with k = 4. A thin-plate spline in three dimensions
    // cannot determine its linear part along k from such points.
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
        // The message about the plane is not required to name the file; the others are.
        if (c.name != "coplanar.dat") {
            EXPECT_NE(run.out.find(dir + "/" + c.name), std::string::npos) << run.out;
        }
        // Meaningful for every case because the folder starts without a warped file, so one left
        // by an earlier case would fail here too.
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

namespace {

// A header's voxel -> world map the way nibabel chooses it: the sform when its
// code is above 0, else the qform from the quaternion, else the voxel size.
std::vector<double> affineAsNibabelReads(const std::vector<unsigned char>& h)
{
    // The fields are copied out of the byte buffer by their offsets in the NIfTI-1 header, which
    // avoids reading them through a misaligned pointer. The buffer must reach at least byte 328,
    // the end of the sform rows.
    auto f32 = [&](int at) { float v; memcpy(&v, &h[at], 4); return double(v); };
    auto i16 = [&](int at) { int16_t v; memcpy(&v, &h[at], 2); return v; };
    // The result is a 4 x 4 matrix stored row by row; only its first three rows are replaced
    // below.
    std::vector<double> t = {f32(80), 0, 0, 0, 0, f32(84), 0, 0, 0, 0, f32(88), 0, 0, 0, 0, 1};
    if (i16(254) > 0) {
        for (int e = 0; e < 12; e++)
            t[e] = f32(280 + 4 * e);
    } else if (i16(252) > 0) {
        // The header stores three parts of a unit quaternion and the fourth is derived. Rounding
        // can push the difference slightly below zero, so it is cut off there before the square
        // root.
        double b = f32(256), c = f32(260), d = f32(264), a = std::sqrt(std::max(0.0, 1 - b * b - c * c - d * d));
        const double r[9] = {a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c),
                             2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b),
                             2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b};
        // A negative value at byte 76 flips the third axis, which is how a qform expresses a
        // left-handed grid, since a quaternion holds only a rotation.
        const double scale[3] = {f32(80), f32(84), f32(88) * (f32(76) < 0 ? -1 : 1)};
        for (int row = 0; row < 3; row++) {
            for (int col = 0; col < 3; col++)
                t[4 * row + col] = r[3 * row + col] * scale[col];
            t[4 * row + 3] = f32(268 + 4 * row);
        }
    }
    return t;
}

// Fixed: 1 mm, sform code 1 with an origin; moving: 2 mm voxels placed by a
// qform alone (a quarter turn about z) and shifted, as a scanner might write.
void writeGeometryFixtures(const std::string& dir, const std::vector<float>& volume)
{
    // Fixed voxel (i, j, k) lies at (i - 5, j + 3, k + 7) mm.
    writeNiftiFixture(dir + "/fixed.nii.gz", S, S, S, 16, volume.data(), volume.size() * sizeof(float), true, 3, 1,
                      352.0f, [](unsigned char* h) {
                          const float pixdim[3] = {1, 1, 1};
                          memcpy(h + 80, pixdim, sizeof(pixdim));
                          const int16_t code = 1;
                          memcpy(h + 254, &code, 2);
                          const float rows[12] = {1, 0, 0, -5, 0, 1, 0, 3, 0, 0, 1, 7};
                          memcpy(h + 280, rows, sizeof(rows));
                      });
    // Overwrites the file from SetUp, so this must run before warp. Both volumes share their voxel
    // data and differ in their headers.
    writeNiftiFixture(dir + "/moving.nii.gz", S, S, S, 16, volume.data(), volume.size() * sizeof(float), true, 3, 1,
                      352.0f, [](unsigned char* h) {
                          const float pixdim[4] = {1, 2, 2, 2};
                          memcpy(h + 76, pixdim, sizeof(pixdim));
                          const int16_t code = 2;
                          memcpy(h + 252, &code, 2);
                          // The six floats fill the quaternion parts b, c, d and the three offsets
                          // that follow them. With d = sqrt(0.5) the derived a is also sqrt(0.5),
                          // a turn of 90 degrees.
                          const float quatern[6] = {0, 0, float(std::sqrt(0.5)), 10, 20, 30};
                          memcpy(h + 256, quatern, sizeof(quatern));
                      });
}

}  // namespace

// Every volume written carries its reference's header: the moving volume's
// without -F, the fixed volume's with it; read back as nibabel reads it.
TEST_F(VorlithWarp, OutputsCarryTheirReferenceHeader)
{
    writeGeometryFixtures(dir, volume);
    writeRecords("shift.dat", {1.0f, 0.0f, 0.0f});
    // The expected maps are taken from the input files by the same reader as the outputs, so both
    // sides go through identical arithmetic.
    const std::vector<double> fixedAffine = affineAsNibabelReads(readAllBytes(dir + "/fixed.nii.gz", true));
    const std::vector<double> movingAffine = affineAsNibabelReads(readAllBytes(dir + "/moving.nii.gz", true));
    for (bool physical : {false, true}) {
        const std::string outputs = " -D " + dir + "/field.nii.gz -J " + dir + "/jacobian.nii.gz";
        RunResult run = warp("shift.dat", outputs + (physical ? " -F " + dir + "/fixed.nii.gz" : ""));
        ASSERT_EQ(run.status, 0) << run.out;
        for (const char* name : {"warped", "field", "jacobian"}) {
            const std::vector<unsigned char> bytes = readAllBytes(dir + "/" + name + ".nii.gz", true);
            ASSERT_GE(bytes.size(), 352u);
            const std::vector<double> got = affineAsNibabelReads(bytes);
            const std::vector<double>& want = physical ? fixedAffine : movingAffine;
            for (int e = 0; e < 16; e++)
                EXPECT_NEAR(got[e], want[e], 1e-5) << name << (physical ? " with -F" : "") << " element " << e;
        }
        // An optional cross-check that runs only where Python can import nibabel; without it the
        // test still passes on its own reader.
        if (system("python3 -c 'import nibabel' >/dev/null 2>&1") == 0) {
            // The outside reader agrees with the one above.
            RunResult nib = runCommand("python3 -c \"import nibabel, numpy; a = nibabel.load('" + dir +
                                       "/warped.nii.gz').affine; b = nibabel.load('" + dir + "/" +
                                       (physical ? "fixed" : "moving") +
                                       ".nii.gz').affine; print(numpy.abs(a - b).max() < 1e-5)\"");
            EXPECT_EQ(nib.out, "True\n") << nib.err;
        }
    }
}

// With -F the field is ITK's: for fixed point p, moving point minus p in LPS
// mm; the Jacobian is that of fixed mm -> moving mm.
TEST_F(VorlithWarp, PhysicalFieldJacobianAndPoints)
{
    writeGeometryFixtures(dir, volume);
    writeRecords("shift.dat", {1.0f, 0.0f, 0.0f});  // one voxel along i
    std::vector<float> ones(volume.size(), 1.0f);
    // The mask covers the whole grid, so the count in the report must be all 1728 voxels.
    writeFloatVolume(dir + "/mask.nii.gz", ones, S, S, S);
    {
        std::ofstream points(dir + "/points.csv");
        points << "x,y,z\n-5,3,7\n0.5, 4.25, 9\n100,0,0\n";
    }
    RunResult run = warp("shift.dat", " -F " + dir + "/fixed.nii.gz -m " + dir + "/mask.nii.gz -D " + dir +
                                          "/field.nii.gz -J " + dir + "/jacobian.nii.gz -X " + dir +
                                          "/points.csv -Y " + dir + "/moved.csv");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Moving voxel (i, j, k) lies at (10 - 2j, 20 + 2i, 30 + 2k): volumes grow by 8.
    EXPECT_NE(run.out.find("Jacobian determinant inside the mask (1728 voxels): min 8.0000, max 8.0000, mean "
                           "8.0000, std of log 0.0000, folding 0.000% of voxels\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("line 4 of " + dir + "/points.csv lies outside"), std::string::npos) << run.err;

    const std::vector<unsigned char> field = readAllBytes(dir + "/field.nii.gz", true);
    const size_t N = volume.size();
    ASSERT_EQ(field.size(), 352 + 3 * N * sizeof(float));
    // The intent code at byte 68; 1007 is the NIfTI code for a vector at each voxel.
    int16_t intent;
    memcpy(&intent, field.data() + 68, 2);
    EXPECT_EQ(intent, 1007);
    for (int k = 0; k < S; k += 5)
        for (int j = 0; j < S; j += 3)
            for (int i = 0; i < S; i += 4) {
                const double from[3] = {i - 5.0, j + 3.0, k + 7.0};
                const double to[3] = {10.0 - 2 * j, 20.0 + 2 * (i + 1), 30.0 + 2 * k};
                // NIfTI world axes point right, anterior and superior, while LPS reverses the
                // first two. Voxel (0, 0, 0) goes from (-5, 3, 7) to (10, 22, 30), a step of (15,
                // 19, 23), stored as (-15, -19, 23).
                const double lps[3] = {-(to[0] - from[0]), -(to[1] - from[1]), to[2] - from[2]};
                for (int c = 0; c < 3; c++) {
                    float got;
                    memcpy(&got, field.data() + 352 + 4 * (c * N + i + S * (j + S * k)), 4);
                    ASSERT_NEAR(got, lps[c], 1e-3) << "component " << c << " voxel " << i << " " << j << " " << k;
                }
            }

    // (-5, 3, 7) is fixed voxel (0, 0, 0), moved to moving voxel (1, 0, 0);
    // (0.5, 4.25, 9) is voxel (5.5, 1.25, 2), moved to (6.5, 1.25, 2).
    std::ifstream moved(dir + "/moved.csv");
    std::string text((std::istreambuf_iterator<char>(moved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "x,y,z\n10.0000,22.0000,30.0000\n7.5000,33.0000,34.0000\nNaN,NaN,NaN\n");

    // The same points given in ITK's LPS signs, and as fixed voxels.
    {
        // These files have no heading, and neither has the expected output. They also use spaces
        // and semicolons as separators where the first file used commas.
        std::ofstream lps(dir + "/lps.csv"), voxels(dir + "/voxels.csv");
        lps << "5 -3 7\n";
        voxels << "5.5;1.25;2\n";
    }
    for (const std::string& c : {std::string(" -x lps -X ") + dir + "/lps.csv", " -x voxel -X " + dir + "/voxels.csv"}) {
        run = warp("shift.dat", " -F " + dir + "/fixed.nii.gz" + c + " -Y " + dir + "/moved.csv");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::ifstream again(dir + "/moved.csv");
        std::string row((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        // Results come back in the space the points were given in: LPS signs for lps, and moving
        // voxel coordinates for voxel.
        EXPECT_EQ(row, c.find("lps") != std::string::npos ? "-10.0000,-22.0000,30.0000\n" : "6.5000,1.2500,2.0000\n");
    }

    // Points need the fixed header, come in pairs and name a known space.
    for (const std::string& bad : {" -X " + dir + "/points.csv -Y " + dir + "/m.csv",
                                   " -F " + dir + "/fixed.nii.gz -X " + dir + "/points.csv",
                                   " -F " + dir + "/fixed.nii.gz -x mm -X " + dir + "/points.csv -Y " + dir + "/m.csv"}) {
        run = warp("shift.dat", bad);
        // These mistakes in the command line give 255, unlike the bad data files, which end with
        // status 1.
        EXPECT_EQ(run.status, 255) << bad << ": " << run.out;
    }
}

// An ITK-based tool reads the -F field as we mean it: plastimatch resamples
// the moving volume with it as -W does, through a rotated, coarser moving grid.
TEST_F(VorlithWarp, PlastimatchWarpsWithTheFieldAsWeDo)
{
    if (system("command -v plastimatch >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "plastimatch (a test tool) is not installed";
    // A smooth volume: trilinear sampling of it differs little between tools.
    for (int k = 0; k < S; k++)
        for (int j = 0; j < S; j++)
            for (int i = 0; i < S; i++)
                volume[i + S * (j + S * k)] = float(100.0 * std::sin(0.4 * i) * std::cos(0.3 * j) + 10.0 * k);
    // Written after the volume has been replaced, so that both tools warp the smooth data and not
    // the random values from SetUp.
    writeGeometryFixtures(dir, volume);
    // Fractions of a voxel make both tools interpolate, so the comparison covers more than copied
    // voxels.
    const float shift[3] = {1.25f, -0.5f, 0.75f};
    writeRecords("shift.dat", {shift[0], shift[1], shift[2]});
    RunResult run = warp("shift.dat", " -F " + dir + "/fixed.nii.gz -D " + dir + "/field.nii.gz");
    ASSERT_EQ(run.status, 0) << run.out;
    RunResult pm = runCommand("plastimatch warp --input " + dir + "/moving.nii.gz --xf " + dir +
                              "/field.nii.gz --fixed " + dir + "/fixed.nii.gz --output-img " + dir + "/pm.nii");
    ASSERT_EQ(pm.status, 0) << pm.out << pm.err;
    // Keeps anything the readers print out of the test's own output.
    testing::internal::CaptureStdout();
    const Image ours = readImage(dir + "/warped.nii.gz");
    const Image theirs = readImageInPhysicalUnits(dir + "/pm.nii");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(theirs.grid().voxelCount(), ours.grid().voxelCount());
    // Voxels whose moving position lies inside the moving grid (outside it
    // the tools fill differently).
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < S; k++)
        for (int j = 0; j < S; j++)
            for (int i = 0; i < S; i++) {
                // Records hold voxel indices, so this is the position in the moving grid where
                // output voxel (i, j, k) is sampled.
                const double p[3] = {i + shift[0], j + shift[1], k + shift[2]};
                if (p[0] < 0 || p[1] < 0 || p[2] < 0 || p[0] > S - 1 || p[1] > S - 1 || p[2] > S - 1)
                    continue;
                const int at = i + S * (j + S * k);
                sum += std::fabs(double(ours.data[at]) - double(theirs.data[at]));
                count++;
            }
    // The shift leaves 10 * 11 * 11 = 1210 voxels to compare. The check also guards the division
    // below and a mean taken over too few voxels.
    ASSERT_GT(count, 500);
    // The volume spans about 300 between its extremes.
    EXPECT_LT(sum / count, 0.5) << "mean absolute difference over " << count << " voxels";
}

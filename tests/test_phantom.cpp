// The synthetic chest phantom: determinism, tissue values, motion and landmarks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <vector>

#include "dataset/geometry.h"
#include "io/image.h"
#include "tools/phantom.h"
#include "io/rawio.h"
#include "tools/synthcase.h"
#include "volume/grid.h"
#include "testutil.h"

namespace {

// A 32 x 32 x 4 patch of raw case-1 voxels through the middle of the right lung.
PhantomGrid lungPatch(const Phantom& ph)
{
    PhantomGrid grid;
    grid.m = 32, grid.n = 32, grid.o = 4;
    double a = copdSpacing(1);
    grid.spacing[0] = grid.spacing[1] = a;
    grid.spacing[2] = 2.5;
    // The origin is the centre of voxel 0, so the patch starts at the lung's middle and runs on
    // from there rather than being centred on it. Rounding to a whole multiple of the spacing
    // keeps the voxels on the raw scan's lattice: a z of 101.3 mm is 40.52 slices, rounds to 41
    // and gives 102.5 mm.
    grid.origin[0] = std::round((ph.cx - 0.5 * ph.lungX) / a) * a;
    grid.origin[1] = std::round(ph.lungCy / a) * a;
    grid.origin[2] = std::round(0.5 * (ph.apexZ + ph.bottomZ) / 2.5) * 2.5;
    return grid;
}

// Renders all slices of the grid in one call: the 0 and grid.o passed on are the first slice and
// the number of slices. The buffer must hold m * n * o floats, x running fastest.
std::vector<float> render(const Phantom& ph, const PhantomGrid& grid, bool exhale, int threads)
{
    std::vector<float> out(size_t(grid.m) * grid.n * grid.o);
    renderPhantom(ph, grid, exhale, 0, grid.o, out.data(), threads);
    return out;
}

// Hashes the bytes rather than the values, so two renderings agree here when they are bit for bit
// the same: a difference in the last bit of one float shows, and 0.0 and -0.0 count as different.
// The multiplication wraps modulo 2^64, which is well defined for unsigned integers.
uint64_t hashOf(const std::vector<float>& values)
{
    uint64_t h = 1469598103934665603ull;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (size_t b = 0; b < values.size() * sizeof(float); b++)
        h = (h ^ bytes[b]) * 1099511628211ull;
    return h;
}

}  // namespace

TEST(Phantom, SameSeedSameScansWhateverTheThreads)
{
    // a and b share case and seed and must give identical voxels, although b is rendered with
    // three threads below; c differs from them in the seed alone.
    Phantom a = copdSynthPhantom(1, 7), b = copdSynthPhantom(1, 7), c = copdSynthPhantom(1, 8);
    PhantomGrid grid = lungPatch(a);
    for (bool exhale : {false, true}) {
        uint64_t one = hashOf(render(a, grid, exhale, 1));
        EXPECT_EQ(one, hashOf(render(b, grid, exhale, 3)));
        // c is rendered on a's grid, not on a patch of its own, so a difference comes from the
        // phantom and not from where the patch lies.
        EXPECT_NE(one, hashOf(render(c, grid, exhale, 1)));
    }
    // Slices rendered one slab at a time match the whole patch.
    std::vector<float> whole = render(a, grid, true, 2), part(size_t(grid.m) * grid.n);
    // Renders one slice starting at slice 2. A slice has 32 * 32 = 1024 voxels, so part[v] must
    // equal whole[2048 + v].
    renderPhantom(a, grid, true, 2, 1, part.data(), 2);
    for (size_t v = 0; v < part.size(); v++)
        ASSERT_EQ(part[v], whole[2 * part.size() + v]);
}

TEST(Phantom, TissueValuesLookLikeChestCT)
{
    Phantom ph = copdSynthPhantom(1, 1);
    EXPECT_GT(ph.segments.size(), 2000u);
    // A point 2 mm from the scan's edges in x and y lies in the air around the body, which must be
    // exactly -1000: the count of body voxels below tells air from tissue by that value.
    double outside[3] = {2, 2, 150};
    EXPECT_EQ(phantomHU(ph, outside, 1.0), -1000.0f);
    // Sample a coarse lattice of the inhale box.
    PhantomLayout layout = copdSynthLayout(1);
    int lung = 0, parenchyma = 0, bone = 0, soft = 0, body = 0;
    float lowest = 1e9f, highest = -1e9f;
    for (double z = layout.inhaleBox.lo[2]; z <= layout.inhaleBox.hi[2]; z += 5)
        for (double y = layout.inhaleBox.lo[1]; y <= layout.inhaleBox.hi[1]; y += 3)
            for (double x = layout.inhaleBox.lo[0]; x <= layout.inhaleBox.hi[0]; x += 3) {
                double p[3] = {x, y, z};
                float hu = phantomHU(ph, p, 1.0);
                lowest = std::min(lowest, hu), highest = std::max(highest, hu);
                if (phantomInLung(ph, p, 0)) {
                    lung++;
                    // Each comparison yields 0 or 1 and is added as a count. Both ends of the
                    // range are excluded, and up to a fifth of the lung samples may fall outside
                    // it.
                    parenchyma += hu > -900 && hu < -790;
                } else if (hu > -1000) {
                    body++;
                    bone += hu >= 600;
                    soft += hu > 0 && hu < 100;
                }
            }
    EXPECT_GE(lowest, -1000.0f);
    EXPECT_LE(highest, 800.0f);
    EXPECT_GT(lung, 10000);
    // The limits are shares of the samples counted, so they keep their meaning if the lattice step
    // changes; the absolute count of lung samples above keeps this check from passing on an empty
    // lung.
    EXPECT_GT(parenchyma, 0.8 * lung);
    EXPECT_GT(bone, 0.01 * body);
    EXPECT_GT(soft, 0.5 * body);
    // Exhale parenchyma is denser where the lung is compressed.
    double p[3] = {ph.cx - 0.6 * ph.lungX, ph.lungCy, ph.bottomZ - 50}, e[3];
    phantomToExhale(ph, p, e);
    // The Jacobian is taken at the exhale position, so p has to be carried over to e first. A
    // value above 1 means that tissue fills less volume at exhale than at inhale: 1.05 is five
    // percent more volume at inhale.
    double compression = phantomJacobian(ph, e);
    EXPECT_GT(compression, 1.05);
    // Both calls use the same inhale point, so the tissue is the same and the difference comes
    // from the compression alone.
    EXPECT_GT(phantomHU(ph, p, compression) - phantomHU(ph, p, 1.0), 5.0f);
}

TEST(Phantom, MotionIsSmoothInvertibleAndLargestAtTheDiaphragm)
{
    Phantom ph = copdSynthPhantom(4, 3);
    double a = copdSpacing(4);
    double smallest = 1e9, largest = 0;
    // The lattice spans the full 512 x 512 slice and 312.5 mm in z, so the body wall and the air
    // are tested as well as the lungs. The round trip starts at exhale; the hard-mode tests below
    // start at inhale.
    for (double z = 0; z <= 125 * 2.5; z += 7.5)
        for (double y = 0; y < 512 * a; y += 8)
            for (double x = 0; x < 512 * a; x += 8) {
                double e[3] = {x, y, z}, i[3], back[3];
                double J = phantomJacobian(ph, e);
                smallest = std::min(smallest, J), largest = std::max(largest, J);
                phantomToInhale(ph, e, i);
                phantomToExhale(ph, i, back);
                for (int c = 0; c < 3; c++)
                    ASSERT_NEAR(back[c], e[c], 1e-6);
            }
    // A Jacobian that stays above zero means the motion folds nowhere, which an inverse needs; the
    // two bounds also keep local volume change to about threefold either way.
    EXPECT_GT(smallest, 0.3);
    EXPECT_LT(largest, 3.0);
    // Cranio-caudal motion grows from the apex to the diaphragm; lungs move
    // more than the body wall.
    auto dz = [&](double x, double y, double z) {
        // Takes an exhale point and returns how far along z its inhale position lies from it. z
        // grows from the apex to the diaphragm, so a positive result is a move towards the
        // diaphragm on breathing in.
        double e[3] = {x, y, z}, i[3];
        phantomToInhale(ph, e, i);
        return i[2] - z;
    };
    double base = dz(ph.cx - 0.5 * ph.lungX, ph.lungCy, ph.bottomZ - 30);
    EXPECT_GT(base, 15.0);
    EXPECT_LT(base, 30.0);
    // The limits are relative to the motion near the diaphragm: with a base of 20 mm, the point 10
    // mm below the apex must move less than 12 mm, and the one 2 mm inside the body wall less than
    // 16 mm.
    EXPECT_LT(dz(ph.cx - 0.5 * ph.lungX, ph.lungCy, ph.apexZ + 10), 0.6 * base);
    EXPECT_LT(dz(ph.cx - ph.bodyX + 2, ph.cy, ph.bottomZ - 30), 0.8 * base);
}

TEST(Phantom, LandmarksAreExactImagesInsideLungsAndBoxes)
{
    for (int caseNumber : {1, 4, 10}) {
        SCOPED_TRACE(caseNumber);
        Phantom ph = copdSynthPhantom(caseNumber, 1);
        std::vector<int> inhale, exhale;
        // Asks for 300 landmarks; each list holds them as x, y, z triples, hence the 900 integers.
        copdSynthLandmarks(ph, caseNumber, 300, inhale, exhale);
        ASSERT_EQ(inhale.size(), 900u);
        ASSERT_EQ(exhale.size(), 900u);
        const double s[3] = {copdSpacing(caseNumber), copdSpacing(caseNumber), 2.5};
        // Twelve numbers: the inhale box's lower and upper corners, then the exhale box's, in the
        // same voxel numbering as the landmarks.
        const float* box = copdCropBoxes(caseNumber);
        double sum = 0;
        for (int p = 0; p < 300; p++) {
            // Landmark voxels are numbered from 1, so voxel 1 lies at 0 mm and slice 41 at 40 *
            // 2.5 = 100 mm. The way back adds the 1 again: an exhale z of 103.9 mm is 41.56
            // slices, rounds to 42 and becomes number 43.
            double pi[3], pe[3];
            for (int c = 0; c < 3; c++)
                pi[c] = (inhale[3 * p + c] - 1) * s[c];
            EXPECT_TRUE(phantomInLung(ph, pi, 0));
            phantomToExhale(ph, pi, pe);
            double d2 = 0;
            for (int c = 0; c < 3; c++) {
                EXPECT_EQ(exhale[3 * p + c], int(std::lround(pe[c] / s[c])) + 1);
                EXPECT_GE(inhale[3 * p + c], box[c]);
                EXPECT_LE(inhale[3 * p + c], box[3 + c]);
                EXPECT_GE(exhale[3 * p + c], box[6 + c]);
                EXPECT_LE(exhale[3 * p + c], box[9 + c]);
                // Measured between the rounded voxels, so the mean displacement tested below
                // includes the rounding of the exhale position.
                double d = (exhale[3 * p + c] - inhale[3 * p + c]) * s[c];
                d2 += d * d;
            }
            sum += std::sqrt(d2);
        }
        EXPECT_GT(sum / 300, 10.0);
        EXPECT_LT(sum / 300, 25.0);
    }
}

TEST(Phantom, LungsFitBothCropBoxes)
{
    for (int caseNumber = 1; caseNumber <= copdCases; caseNumber++) {
        SCOPED_TRACE(caseNumber);
        Phantom ph = copdSynthPhantom(caseNumber, 1);
        PhantomLayout layout = copdSynthLayout(caseNumber);
        // Walks the box around both lungs in 6 mm steps. Points between or beside the lungs are
        // skipped; every lung point must lie in the inhale box and its image in the exhale box.
        for (double z = ph.apexZ; z <= ph.bottomZ; z += 6)
            for (double y = ph.lungCy - ph.lungY; y <= ph.lungCy + ph.lungY; y += 6)
                for (double x = ph.cx - ph.lungX; x <= ph.cx + ph.lungX; x += 6) {
                    double p[3] = {x, y, z}, e[3];
                    if (!phantomInLung(ph, p, 0))
                        continue;
                    phantomToExhale(ph, p, e);
                    for (int c = 0; c < 3; c++) {
                        ASSERT_GE(p[c], layout.inhaleBox.lo[c]);
                        ASSERT_LE(p[c], layout.inhaleBox.hi[c]);
                        ASSERT_GE(e[c], layout.exhaleBox.lo[c]);
                        ASSERT_LE(e[c], layout.exhaleBox.hi[c]);
                    }
                }
    }
}

TEST(Vorlithsynth, PreparedPairAndRefusedInput)
{
    std::string dir = makeTempDir();
    RunResult run = runCommand(std::string(VORLITHSYNTH_EXE) + " -P " + dir + "/small -C 1 -Z 6 -s 2");
    ASSERT_EQ(run.status, 0) << run.out;
    // Rebuilds the grid and, below, the phantom from the case, spacing and seed given on the
    // command line, so the program's files are checked against the motion itself.
    PhantomGrid grid = copdSynthPairGrid(1, 6.0, 1.0);
    std::vector<float> truth = readFile<float>((dir + "/small_truth.dat").c_str());
    // 300 landmarks of six floats: the fixed voxel, then the moving one. These count from 0,
    // unlike the raw scans' landmarks, so a position is origin + index * spacing. The fixed voxel
    // is whole, while the moving one keeps its fraction.
    ASSERT_EQ(truth.size(), 1800u);
    Phantom ph = copdSynthPhantom(1, 2);
    for (size_t p = 0; p < truth.size(); p += 6) {
        double fixed[3], exhale[3];
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(truth[p + c], std::round(truth[p + c]));
            fixed[c] = grid.origin[c] + truth[p + c] * grid.spacing[c];
        }
        phantomToExhale(ph, fixed, exhale);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(truth[p + 3 + c], (exhale[c] - grid.origin[c]) / grid.spacing[c], 1e-3);
    }
    for (const char* which : {"/small_fixed.nii.gz", "/small_moving.nii.gz"}) {
        // test -s succeeds when the file exists and is not empty.
        RunResult size = runCommand("test -s " + dir + which);
        EXPECT_EQ(size.status, 0) << which;
    }
    struct Refusal {
        std::string arguments;
        std::string message;
    };
    const Refusal refusals[] = {
        {" -f " + dir + " -C 11", "Case number 11 is not valid"},
        {" -f " + dir + " -C x", "Invalid value x for -C (case number): give a whole number from 1 to 10."},
        {" -f " + dir + " -P " + dir + "/p -C 1", "Give either -f folder"},
        {" -f " + dir + " -C 1 -s seven", "The seed must be a whole number"},
        {" -P " + dir + "/p -C 1 -Z 0", "The value of -Z must be a positive number"},
    };
    for (const Refusal& refusal : refusals) {
        RunResult r = runCommand(std::string(VORLITHSYNTH_EXE) + refusal.arguments);
        EXPECT_EQ(r.status, 255) << refusal.arguments;
        EXPECT_NE(r.out.find(refusal.message), std::string::npos) << r.out;
    }
    // The refused runs were given this folder for their scans and must have written none. grep -c
    // prints 0 but exits with 1 when nothing matches, so the output is compared rather than the
    // status.
    RunResult none = runCommand(std::string("ls ") + dir + " | grep -c copd");
    EXPECT_EQ(none.out, "0\n");
    removeTree(dir);
}

TEST(Phantom, HardModeSlidesExactlyAndStaysInvertible)
{
    Phantom easy = copdSynthPhantom(2, 5), hard = copdSynthPhantom(2, 5, true), again = copdSynthPhantom(2, 5, true);
    ASSERT_TRUE(hard.hard);
    PhantomGrid grid = lungPatch(hard);
    EXPECT_EQ(hashOf(render(hard, grid, true, 1)), hashOf(render(again, grid, true, 3)));
    // Same case and seed on the same grid: only the hard mode can make the difference.
    EXPECT_NE(hashOf(render(hard, grid, true, 1)), hashOf(render(easy, grid, true, 1)));
    // The motion's inverse holds everywhere in the lungs, next to the sliding
    // surfaces too, so the landmarks' truth follows the motion exactly.
    int near = 0;
    // branchPoints holds x, y, z triples at inhale, so the pointer moves on by three, and the
    // round trip goes to exhale first.
    for (const double* p = hard.branchPoints.data(); p < hard.branchPoints.data() + hard.branchPoints.size(); p += 3) {
        double exhale[3], back[3];
        phantomToExhale(hard, p, exhale);
        phantomToInhale(hard, exhale, back);
        for (int c = 0; c < 3; c++)
            ASSERT_NEAR(back[c], p[c], 1e-6);
        char which = 0;
        near += phantomSlidingDistance(hard, p, &which) < 5.0;
    }
    // Without enough points within 5 mm of a sliding surface, the round trips above would say
    // nothing about the motion there.
    EXPECT_GT(near, 10);
    // Across the costal surface the motion jumps along z only: stepping
    // outwards by 0.2 mm, x and y stay continuous where z jumps.
    double jump = 0, across = 0;
    for (double x = hard.cx + 0.5 * hard.lungX; x < hard.cx + hard.lungX + 20; x += 0.2) {
        double e0[3] = {x, hard.lungCy, 0.8 * hard.bottomZ + 0.2 * hard.apexZ}, e1[3] = {x + 0.2, e0[1], e0[2]};
        double a[3], b[3];
        phantomToInhale(hard, e0, a);
        phantomToInhale(hard, e1, b);
        // Keeps the step with the largest change in z, and the sideways change of that same step.
        // The 0.2 taken off x is the step itself: x going from 100.00 to 100.23 leaves 0.03. More
        // than 5 mm of z within 0.2 mm is a slide, not a steep but smooth motion.
        if (std::fabs(b[2] - a[2]) > jump)
            jump = std::fabs(b[2] - a[2]), across = std::max(std::fabs(b[0] - a[0] - 0.2), std::fabs(b[1] - a[1]));
    }
    EXPECT_GT(jump, 5.0);
    EXPECT_LT(across, 0.05);
}

// Where an emphysematous region's small motion meets its neighbours' large
// one, the motion stretches more than twofold and a plain fixed-point
// inverse overshoots; the truth must hold there too.
TEST(Phantom, HardInverseHoldsWhereTheMotionStretches)
{
    const Phantom ph = copdSynthPhantom(9, 202, true);
    int points = 0;
    double worst = 0;
    for (double z = ph.apexZ; z <= ph.bottomZ; z += 4)
        for (double y = ph.lungCy - ph.lungY; y <= ph.lungCy + ph.lungY; y += 4)
            for (double x = ph.cx - ph.lungX; x <= ph.cx + ph.lungX; x += 4) {
                const double p[3] = {x, y, z};
                if (!phantomInLung(ph, p, 0.0))
                    continue;
                double exhale[3], back[3];
                phantomToExhale(ph, p, exhale);
                phantomToInhale(ph, exhale, back);
                for (int c = 0; c < 3; c++)
                    worst = std::max(worst, std::fabs(back[c] - p[c]));
                points++;
            }
    // Guards against a pass with few or no lung points, since worst starts at 0.
    EXPECT_GT(points, 50000);
    EXPECT_LT(worst, 1e-6);
}

TEST(Vorlithsynth, HardPairHasItsTruthAndSlidingDistances)
{
    std::string dir = makeTempDir();
    RunResult run = runCommand(std::string(VORLITHSYNTH_EXE) + " -P " + dir + "/hard -C 6 -Z 6 -s 3 -H 1");
    ASSERT_EQ(run.status, 0) << run.out;
    RunResult easy = runCommand(std::string(VORLITHSYNTH_EXE) + " -P " + dir + "/easy -C 6 -Z 6 -s 3");
    ASSERT_EQ(easy.status, 0) << easy.out;
    // Same case, grid and seed, so -H 1 must be what changes the moving scan.
    EXPECT_NE(readFile<char>((dir + "/hard_moving.nii.gz").c_str()),
              readFile<char>((dir + "/easy_moving.nii.gz").c_str()));
    PhantomGrid grid = copdSynthPairGrid(6, 6.0, 1.0);
    std::vector<float> truth = readFile<float>((dir + "/hard_truth.dat").c_str());
    ASSERT_EQ(truth.size(), 1800u);
    Phantom ph = copdSynthPhantom(6, 3, true);
    for (size_t p = 0; p < truth.size(); p += 6) {
        double fixed[3], moving[3], inhale[3];
        for (int c = 0; c < 3; c++) {
            fixed[c] = grid.origin[c] + truth[p + c] * grid.spacing[c];
            moving[c] = grid.origin[c] + truth[p + 3 + c] * grid.spacing[c];
        }
        // Checks the pair from the moving side, against the inverse motion and in millimetres; the
        // easy pair's test goes from fixed to moving and compares voxels.
        phantomToInhale(ph, moving, inhale);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(inhale[c], fixed[c], 0.01);
    }
    std::ifstream table(dir + "/hard_sliding.csv");
    std::string line;
    int rows = 0;
    std::getline(table, line);
    EXPECT_EQ(line, "landmark,distance_mm,surface");
    while (std::getline(table, line))
        rows++;
    // One row per landmark after the header read above.
    EXPECT_EQ(rows, 300);
    // test -e fails when the file is absent: a pair made without -H 1 gets no sliding table, and
    // no lobes below.
    EXPECT_NE(runCommand("test -e " + dir + "/easy_sliding.csv").status, 0);
    // The lobes: each landmark's voxel carries its lobe, outside the lungs 0.
    Image lobes = readImage(dir + "/hard_lobes.nii.gz");
    ASSERT_EQ(lobes.grid().voxelCount(), int64_t(grid.m) * grid.n * grid.o);
    std::set<float> labels(lobes.data.begin(), lobes.data.end());
    // The set drops repeats, so this asks both that no other label occurs and that each of the
    // four lobes is present.
    EXPECT_EQ(labels, (std::set<float>{0, 1, 2, 3, 4}));
    EXPECT_EQ(lobes.data[0], 0.0f);
    for (size_t p = 0; p < truth.size(); p += 6) {
        double inhale[3];
        for (int c = 0; c < 3; c++)
            inhale[c] = grid.origin[c] + truth[p + c] * grid.spacing[c];
        // The casts to int rely on the fixed coordinates being whole voxels. The lobes are laid
        // out on the fixed scan, which is the inhale one, so the lobe is looked up at the inhale
        // position.
        ASSERT_EQ(lobes.data[size_t(voxelIndex(int(truth[p]), int(truth[p + 1]), int(truth[p + 2]), lobes.grid()))],
                  float(phantomLobe(ph, inhale)))
            << "landmark " << p / 6;
    }
    EXPECT_NE(runCommand("test -e " + dir + "/easy_lobes.nii.gz").status, 0);
    RunResult refused = runCommand(std::string(VORLITHSYNTH_EXE) + " -P " + dir + "/x -C 1 -H 2");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.out.find("The value of -H must be 0 or 1"), std::string::npos) << refused.out;
    removeTree(dir);
}

// Thin-plate-spline dense field: against a plain reference, on exact cases,
// and on systems it must refuse.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "io/fieldexport.h"
#include "volume/grid.h"
#include "volume/interp.h"
#include "runtime/parallel.h"
#include "spline/correspondence.h"
#include "spline/tps.h"

namespace {

struct Grid {
    int m, n, o;
    int index(int i, int j, int k) const { return i + m * (j + n * k); }
    size_t voxels() const { return size_t(m) * n * o; }
};

// The routine written out plainly: a copied factorisation and one point at a time.
std::vector<float> referenceField(const std::vector<float>& d, const std::vector<int>& keys, Grid g)
{
    int K = int(keys.size()), t = K + 4;
    std::vector<int> pi(K), pj(K), pk(K);
    for (int p = 0; p < K; p++) {
        pk[p] = keys[p] / (g.m * g.n);
        int r = keys[p] - pk[p] * g.m * g.n;
        pj[p] = r / g.m;
        pi[p] = r - pj[p] * g.m;
    }
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(t, t), B = Eigen::MatrixXd::Zero(t, 3);
    for (int p = 0; p < K; p++) {
        for (int q = 0; q < K; q++) {
            int d2 = (pi[p] - pi[q]) * (pi[p] - pi[q]) + (pj[p] - pj[q]) * (pj[p] - pj[q]) +
                     (pk[p] - pk[q]) * (pk[p] - pk[q]);
            A(p, q) = std::sqrt(std::max(double(d2), 1e-20));
        }
        A(p, K) = A(K, p) = 1;
        A(p, K + 1) = A(K + 1, p) = pi[p];
        A(p, K + 2) = A(K + 2, p) = pj[p];
        A(p, K + 3) = A(K + 3, p) = pk[p];
        B(p, 0) = pi[p] + double(d[3 * p]);
        B(p, 1) = pj[p] + double(d[3 * p + 1]);
        B(p, 2) = pk[p] + double(d[3 * p + 2]);
    }
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(A);
    Eigen::MatrixXf W = Eigen::MatrixXd(qr.solve(B)).cast<float>();
    int mc = g.m / 3, nc = g.n / 3, oc = g.o / 3, pc = mc * nc * oc;
    std::vector<float> coarse(3 * pc);
    for (int c = 0; c < oc; c++)
        for (int b = 0; b < nc; b++)
            for (int a = 0; a < mc; a++) {
                float x = float(3 * a + 1), y = float(3 * b + 1), z = float(3 * c + 1);
                float f[3];
                for (int s = 0; s < 3; s++) {
                    float sum = 0.0f;
                    for (int p = 0; p < K; p++) {
                        float dx = x - float(pi[p]), dy = y - float(pj[p]), dz = z - float(pk[p]);
                        sum += W(p, s) * sqrtf(dx * dx + dy * dy + dz * dz);
                    }
                    f[s] = sum + W(K, s) + W(K + 1, s) * x + W(K + 2, s) * y + W(K + 3, s) * z;
                }
                int idx = a + mc * (b + nc * c);
                coarse[idx] = f[1] - y;
                coarse[pc + idx] = f[0] - x;
                coarse[2 * pc + idx] = f[2] - z;
            }
    std::vector<float> field(3 * g.voxels());
    upsampleDeformations2(field.data(), coarse.data(), g.m, g.n, g.o, mc, nc, oc);
    return field;
}

std::vector<int> randomKeypoints(Grid g, int K, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> voxel(0, int(g.voxels()) - 1);
    std::set<int> keys;
    while (int(keys.size()) < K)
        keys.insert(voxel(rng));
    return std::vector<int>(keys.begin(), keys.end());
}

// A label for every voxel: labelOf(i, j, k).
template <class LabelOf>
std::vector<float> labelVolume(Grid g, const LabelOf& labelOf)
{
    std::vector<float> labels(g.voxels());
    for (int k = 0; k < g.o; k++)
        for (int j = 0; j < g.n; j++)
            for (int i = 0; i < g.m; i++)
                labels[size_t(g.index(i, j, k))] = labelOf(i, j, k);
    return labels;
}

std::vector<float> randomDisplacements(int K, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<float> d(3 * K);
    for (float& x : d)
        x = value(rng);
    return d;
}

TEST(TpsDenseField, PlainPathEqualsTheSolveAndEvaluationWrittenOutBitForBit)
{
    // Coarse rows of 4, 9 and 20 points: tails only, one block of eight with a
    // tail, one block of sixteen with a tail.
    for (Grid g : {Grid{14, 13, 11}, Grid{27, 7, 6}, Grid{60, 7, 6}}) {
        std::vector<int> keys = randomKeypoints(g, 40, 7);
        std::vector<float> d = randomDisplacements(40, 8);
        std::vector<float> field(3 * g.voxels(), 99.0f);
        ASSERT_TRUE(tpsDenseFieldPlain(field.data(), d.data(), keys, g.m, g.n, g.o));
        std::vector<float> expected = referenceField(d, keys, g);
        EXPECT_EQ(0, memcmp(field.data(), expected.data(), field.size() * sizeof(float))) << g.m;
    }
}

bool blockedFactorisationBuilt()
{
    double one = 1.0;
    return tpsFactoriseBlocked(&one, 1);
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = 0.0f;
    for (size_t x = 0; x < a.size(); x++)
        worst = std::max(worst, std::fabs(a[x] - b[x]));
    return worst;
}

TEST(TpsDenseField, BlockedFactorisationMovesTheFieldByAtMostAMillionthOfAVoxel)
{
    if (!blockedFactorisationBuilt())
        GTEST_SKIP() << "only the plain factorisation is built";
    // 44 unknowns fit one panel; 304 and 604 take several panels, a partial
    // last one and partial column blocks.
    Grid g{36, 33, 30};
    for (int K : {40, 300, 600}) {
        std::vector<int> keys = randomKeypoints(g, K, 20 + K);
        std::vector<float> d = randomDisplacements(K, 21 + K);
        std::vector<float> fast(3 * g.voxels()), plain(3 * g.voxels());
        ASSERT_TRUE(tpsDenseField(fast.data(), d.data(), keys, g.m, g.n, g.o));
        ASSERT_TRUE(tpsDenseFieldPlain(plain.data(), d.data(), keys, g.m, g.n, g.o));
        EXPECT_LE(maxDifference(fast, plain), 1e-6f) << K;
    }
}

// Many column blocks updated side by side by many workers: a BLAS that is not
// safe to call from several threads at once corrupts exactly this case.
TEST(TpsDenseField, ManyBlocksOnManyWorkersAgreeWithThePlainSolve)
{
    if (!blockedFactorisationBuilt())
        GTEST_SKIP() << "only the plain factorisation is built";
    Grid g{60, 54, 48};
    const int K = 2500;
    std::vector<int> keys = randomKeypoints(g, K, 77);
    std::vector<float> d = randomDisplacements(K, 78);
    std::vector<float> fast(3 * g.voxels()), plain(3 * g.voxels());
    setWorkerCount(12);
    ASSERT_TRUE(tpsDenseField(fast.data(), d.data(), keys, g.m, g.n, g.o));
    setWorkerCount(0);
    ASSERT_TRUE(tpsDenseFieldPlain(plain.data(), d.data(), keys, g.m, g.n, g.o));
    EXPECT_LE(maxDifference(fast, plain), 1e-4f);
}

TEST(TpsDenseField, SameBitsForAnyWorkerCount)
{
    Grid g{36, 33, 30};
    int K = 600;
    std::vector<int> keys = randomKeypoints(g, K, 31);
    std::vector<float> d = randomDisplacements(K, 32);
    std::vector<float> first;
    for (int workers : {1, 2, 7}) {
        setWorkerCount(workers);
        std::vector<float> field(3 * g.voxels()), plain(3 * g.voxels());
        ASSERT_TRUE(tpsDenseField(field.data(), d.data(), keys, g.m, g.n, g.o));
        // The plain path shares the parallel assembly and evaluation.
        ASSERT_TRUE(tpsDenseFieldPlain(plain.data(), d.data(), keys, g.m, g.n, g.o));
        EXPECT_EQ(0, memcmp(plain.data(), referenceField(d, keys, g).data(), plain.size() * sizeof(float))) << workers;
        if (workers == 1)
            first = field;
        else
            EXPECT_EQ(0, memcmp(field.data(), first.data(), field.size() * sizeof(float))) << workers;
    }
    setWorkerCount(0);
}

TEST(TpsFactoriseBlocked, GivesEigensTriangleUpToRowSigns)
{
    if (!blockedFactorisationBuilt())
        GTEST_SKIP() << "only the plain factorisation is built";
    // A random square matrix of 300: R is unique up to the sign of each row.
    int t = 300;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> value(-1, 1);
    Eigen::MatrixXd A(t, t);
    for (int c = 0; c < t; c++)
        for (int r = 0; r < t; r++)
            A(r, c) = value(rng);
    Eigen::MatrixXd R = Eigen::HouseholderQR<Eigen::MatrixXd>(A).matrixQR().triangularView<Eigen::Upper>();
    ASSERT_TRUE(tpsFactoriseBlocked(A.data(), t));
    Eigen::MatrixXd blocked = A.triangularView<Eigen::Upper>();
    for (int r = 0; r < t; r++) {
        double sign = (R(r, r) < 0) == (blocked(r, r) < 0) ? 1.0 : -1.0;
        EXPECT_LE((R.row(r) - sign * blocked.row(r)).cwiseAbs().maxCoeff(), 1e-12) << r;
    }
}

TEST(TpsDenseField, InPlaceFactorisationEqualsTheCopiedOneBitForBit)
{
    // The routine factorises its system in place to halve its memory; the
    // solution must not change. 150 unknowns take Eigen's blocked path.
    Grid g{20, 18, 16};
    int K = 146, t = K + 4;
    std::vector<int> keys = randomKeypoints(g, K, 5);
    std::vector<float> d = randomDisplacements(K, 6);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(t, t), B = Eigen::MatrixXd::Zero(t, 3);
    for (int p = 0; p < K; p++) {
        int pk = keys[p] / (g.m * g.n), r = keys[p] - pk * g.m * g.n, pj = r / g.m, pi = r - pj * g.m;
        for (int q = 0; q < K; q++) {
            int qk = keys[q] / (g.m * g.n), rq = keys[q] - qk * g.m * g.n, qj = rq / g.m, qi = rq - qj * g.m;
            int d2 = (pi - qi) * (pi - qi) + (pj - qj) * (pj - qj) + (pk - qk) * (pk - qk);
            A(p, q) = std::sqrt(std::max(double(d2), 1e-20));
        }
        A(p, K) = A(K, p) = 1;
        A(p, K + 1) = A(K + 1, p) = pi;
        A(p, K + 2) = A(K + 2, p) = pj;
        A(p, K + 3) = A(K + 3, p) = pk;
        B(p, 0) = pi + double(d[3 * p]);
        B(p, 1) = pj + double(d[3 * p + 1]);
        B(p, 2) = pk + double(d[3 * p + 2]);
    }
    Eigen::MatrixXd copied = Eigen::HouseholderQR<Eigen::MatrixXd>(A).solve(B);
    Eigen::MatrixXd inPlace = Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>>(A).solve(B);
    EXPECT_EQ(0, memcmp(copied.data(), inPlace.data(), sizeof(double) * t * 3));
}

// Keypoint sets for the symmetric solve: spread at random, most in one small
// cluster, all but two in one plane, and the fewest keypoints, which leave the
// projected kernel block empty or of one entry.
struct PointSet {
    const char* what;
    Grid grid;
    std::vector<int> keys;
};

std::vector<PointSet> symmetricCases()
{
    std::vector<PointSet> cases;
    Grid g{36, 33, 30};
    cases.push_back({"random", g, randomKeypoints(g, 400, 41)});
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> near(0, 5), far(0, 29);
    std::set<int> cluster;
    while (cluster.size() < 150)
        cluster.insert(g.index(14 + near(rng), 12 + near(rng), 10 + near(rng)));
    while (cluster.size() < 170)
        cluster.insert(g.index(far(rng), far(rng), far(rng)));
    cases.push_back({"clustered", g, std::vector<int>(cluster.begin(), cluster.end())});
    std::set<int> flat;
    while (flat.size() < 250)
        flat.insert(g.index(far(rng), far(rng), 12));
    flat.insert(g.index(3, 4, 13));
    flat.insert(g.index(20, 25, 13));
    cases.push_back({"nearly coplanar", g, std::vector<int>(flat.begin(), flat.end())});
    std::vector<int> few = {g.index(2, 3, 4), g.index(30, 5, 7), g.index(6, 28, 9), g.index(8, 9, 25)};
    cases.push_back({"four", g, few});
    few.push_back(g.index(17, 16, 15));
    cases.push_back({"five", g, few});
    return cases;
}

// The solves agree in double precision. The fields are then the same to a
// millionth of a voxel when the weights round to the same floats; a weight
// one float apart changes the rounding of the single-precision sums after it,
// each up to an ulp of sums of hundreds, so then only to 1e-4.
TEST(TpsDenseFieldSymmetric, GivesTheQrWeightsAndFieldToAMillionthOfAVoxel)
{
    std::optional<SplineSolver> before = splineSolverOverride();
    setSplineSolverOverride(SplineSolver::qr);
    for (const PointSet& c : symmetricCases()) {
        Grid g = c.grid;
        int K = int(c.keys.size());
        std::vector<float> d = randomDisplacements(K, 43);
        std::vector<double> wq, ws;
        ASSERT_TRUE(tpsSplineWeights(wq, d.data(), c.keys, g.m, g.n, SplineSolver::qr));
        ASSERT_TRUE(tpsSplineWeights(ws, d.data(), c.keys, g.m, g.n, SplineSolver::symmetric));
        double largest = 0, worst = 0;
        bool sameFloats = true;
        for (size_t x = 0; x < wq.size(); x++) {
            largest = std::max(largest, std::fabs(wq[x])), worst = std::max(worst, std::fabs(wq[x] - ws[x]));
            sameFloats = sameFloats && float(wq[x]) == float(ws[x]);
        }
        EXPECT_LE(worst, 1e-9 * largest) << c.what;

        std::vector<float> symmetric(3 * g.voxels()), qr(3 * g.voxels());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(tpsDenseFieldSymmetric(symmetric.data(), d.data(), c.keys, g.m, g.n, g.o)) << c.what;
        std::string notes = testing::internal::GetCapturedStderr();
        EXPECT_EQ(notes.find("by QR"), std::string::npos) << c.what << ": " << notes;
        ASSERT_TRUE(tpsDenseField(qr.data(), d.data(), c.keys, g.m, g.n, g.o));
        EXPECT_LE(maxDifference(symmetric, qr), sameFloats ? 1e-6f : 1e-4f) << c.what;
    }
    setSplineSolverOverride(before);
}

TEST(TpsDenseFieldSymmetric, SameBitsForAnyWorkerCount)
{
    // 1200 unknowns in the projected block: several tiles, a partial last one.
    Grid g{40, 36, 30};
    int K = 1204;
    std::vector<int> keys = randomKeypoints(g, K, 51);
    std::vector<float> d = randomDisplacements(K, 52);
    std::vector<float> first;
    for (int workers : {1, 3, 8}) {
        setWorkerCount(workers);
        std::vector<float> field(3 * g.voxels());
        ASSERT_TRUE(tpsDenseFieldSymmetric(field.data(), d.data(), keys, g.m, g.n, g.o));
        if (workers == 1)
            first = field;
        else
            EXPECT_EQ(0, memcmp(field.data(), first.data(), field.size() * sizeof(float))) << workers;
    }
    setWorkerCount(0);
}

TEST(TpsDenseFieldSymmetric, OverTheConditionLimitFallsBackToTheQrSolve)
{
    PointSet c = symmetricCases()[1];
    Grid g = c.grid;
    std::vector<float> d = randomDisplacements(int(c.keys.size()), 44);
    std::vector<float> fallback(3 * g.voxels()), qr(3 * g.voxels());
    setSplineConditionLimit(1.0);
    testing::internal::CaptureStderr();
    bool ok = tpsDenseFieldSymmetric(fallback.data(), d.data(), c.keys, g.m, g.n, g.o);
    std::string notes = testing::internal::GetCapturedStderr();
    setSplineConditionLimit(1e8);
    ASSERT_TRUE(ok);
    EXPECT_NE(notes.find("condition estimate"), std::string::npos) << notes;
    EXPECT_NE(notes.find("solving it by QR"), std::string::npos) << notes;
    std::optional<SplineSolver> before = splineSolverOverride();
    setSplineSolverOverride(SplineSolver::qr);
    ASSERT_TRUE(tpsDenseField(qr.data(), d.data(), c.keys, g.m, g.n, g.o));
    setSplineSolverOverride(before);
    EXPECT_EQ(0, memcmp(fallback.data(), qr.data(), qr.size() * sizeof(float)));
}

// Between vorlith's levels the QR, for a correspondence file's field the
// symmetric solve; the override wins over both. Under a condition limit of 1
// the symmetric solve gives up with a note, which shows which one ran.
TEST(TpsDenseFieldSymmetric, EachCallerHasItsSolveAndTheOverrideWins)
{
    PointSet c = symmetricCases()[0];
    Grid g = c.grid;
    std::vector<float> d = randomDisplacements(int(c.keys.size()), 45);
    std::vector<float> field(3 * g.voxels());
    auto between = [&] { return tpsDenseField(field.data(), d.data(), c.keys, g.m, g.n, g.o); };
    auto fromFile = [&] { return fitCorrespondenceField(field.data(), d, c.keys, g.m, g.n, g.o); };
    struct Case {
        std::optional<SplineSolver> override;
        bool fromFile, symmetric;
    } cases[] = {{std::nullopt, false, false},        {std::nullopt, true, true},
                 {SplineSolver::qr, true, false},      {SplineSolver::symmetric, false, true},
                 {SplineSolver::qr, false, false},     {SplineSolver::symmetric, true, true}};
    std::optional<SplineSolver> before = splineSolverOverride();
    setSplineConditionLimit(1.0);
    for (const Case& k : cases) {
        setSplineSolverOverride(k.override);
        testing::internal::CaptureStderr();
        bool ok = k.fromFile ? fromFile() : between();
        std::string notes = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok);
        EXPECT_EQ(notes.find("solving it by QR") != std::string::npos, k.symmetric)
            << (k.fromFile ? "from a file" : "between levels") << ", override " << int(k.override.has_value());
    }
    setSplineConditionLimit(1e8);
    setSplineSolverOverride(before);
}

TEST(TpsDenseField, TranslationAndZeroDisplacementsReachEveryVoxel)
{
    Grid g{13, 12, 10};
    std::vector<int> keys = randomKeypoints(g, 25, 3);
    for (std::vector<float> shift : {std::vector<float>{1.5f, -2.25f, 3.0f}, std::vector<float>{0, 0, 0}}) {
        std::vector<float> d;
        for (size_t p = 0; p < keys.size(); p++)
            d.insert(d.end(), shift.begin(), shift.end());
        std::vector<float> field(3 * g.voxels());
        ASSERT_TRUE(tpsDenseField(field.data(), d.data(), keys, g.m, g.n, g.o));
        size_t N = g.voxels();
        for (size_t x = 0; x < N; x++) {
            ASSERT_NEAR(field[x], shift[1], 1e-3) << x;  // u: along j
            ASSERT_NEAR(field[N + x], shift[0], 1e-3) << x;  // v: along i
            ASSERT_NEAR(field[2 * N + x], shift[2], 1e-3) << x;  // w: along k
        }
    }
}

TEST(TpsDenseField, CoarsePointKeypointGivesItsVoxelTheDisplacement)
{
    Grid g{12, 12, 12};
    std::vector<int> keys = randomKeypoints(g, 20, 11);
    int a = 2, b = 1, c = 3;
    int special = g.index(3 * a + 1, 3 * b + 1, 3 * c + 1);
    if (std::find(keys.begin(), keys.end(), special) == keys.end()) {
        keys.push_back(special);
        std::sort(keys.begin(), keys.end());
    }
    std::vector<float> d = randomDisplacements(int(keys.size()), 12);
    int p = int(std::find(keys.begin(), keys.end(), special) - keys.begin());
    std::vector<float> field(3 * g.voxels());
    ASSERT_TRUE(tpsDenseField(field.data(), d.data(), keys, g.m, g.n, g.o));
    size_t N = g.voxels(), x = size_t(g.index(3 * a, 3 * b, 3 * c));
    EXPECT_NEAR(field[x], d[3 * p + 1], 1e-3);
    EXPECT_NEAR(field[N + x], d[3 * p], 1e-3);
    EXPECT_NEAR(field[2 * N + x], d[3 * p + 2], 1e-3);
}

TEST(TpsDenseFieldWith, DefaultSettingsAreTheDefaultFieldAndCentringPutsSamplesAtTheirVoxels)
{
    Grid g{14, 13, 11};
    std::vector<int> keys = randomKeypoints(g, 30, 21);
    // A keypoint on a coarse sample's voxel (3a + 1, 3b + 1, 3c + 1).
    int special = g.index(4, 7, 4);
    if (std::find(keys.begin(), keys.end(), special) == keys.end()) {
        keys.push_back(special);
        std::sort(keys.begin(), keys.end());
    }
    int p = int(std::find(keys.begin(), keys.end(), special) - keys.begin());
    std::vector<float> d = randomDisplacements(int(keys.size()), 5);
    size_t N = g.voxels();
    std::vector<float> plain(3 * N), with(3 * N);
    ASSERT_TRUE(tpsDenseField(plain.data(), d.data(), keys, g.m, g.n, g.o));
    ASSERT_TRUE(tpsDenseFieldWith(with.data(), d.data(), keys, g.m, g.n, g.o, TpsSettings()));
    EXPECT_EQ(0, memcmp(plain.data(), with.data(), sizeof(float) * plain.size()));

    TpsSettings centred;
    centred.centred = true;
    ASSERT_TRUE(tpsDenseFieldWith(with.data(), d.data(), keys, g.m, g.n, g.o, centred));
    size_t x = size_t(special);
    EXPECT_NEAR(with[x], d[3 * p + 1], 1e-3);
    EXPECT_NEAR(with[N + x], d[3 * p], 1e-3);
    EXPECT_NEAR(with[2 * N + x], d[3 * p + 2], 1e-3);

    // Smoothing lets the keypoint go, but an affine motion stays exact.
    TpsSettings smooth = centred;
    smooth.smoothing = 3.0;
    ASSERT_TRUE(tpsDenseFieldWith(with.data(), d.data(), keys, g.m, g.n, g.o, smooth));
    EXPECT_GT(std::fabs(with[N + x] - d[3 * p]) + std::fabs(with[x] - d[3 * p + 1]), 1e-3);
    std::vector<float> shift;
    for (size_t q = 0; q < keys.size(); q++)
        shift.insert(shift.end(), {1.5f, -0.75f, 2.0f});
    ASSERT_TRUE(tpsDenseFieldWith(with.data(), shift.data(), keys, g.m, g.n, g.o, smooth));
    for (size_t v = 0; v < N; v++) {
        ASSERT_NEAR(with[v], -0.75f, 1e-3);
        ASSERT_NEAR(with[N + v], 1.5f, 1e-3);
        ASSERT_NEAR(with[2 * N + v], 2.0f, 1e-3);
    }
}

// Two lobes sliding apart along i across k = 12, a slab of no label (i = 0)
// and a label with too few keypoints for its own spline (i = m - 1).
TEST(TpsRegions, EachLabelGetsItsOwnSplineBlendedAcrossItsBorder)
{
    Grid g{18, 15, 24};
    const size_t N = g.voxels();
    const std::vector<float> labels = labelVolume(
        g, [&](int i, int, int k) { return i == 0 ? 0.0f : i == g.m - 1 ? 3.0f : k < 12 ? 1.0f : 2.0f; });
    std::vector<int> keys = randomKeypoints(g, 120, 5);
    std::vector<float> d;
    for (int key : keys) {
        const float label = labels[size_t(key)];
        d.insert(d.end(), {label == 1.0f ? 1.5f : label == 2.0f ? -1.5f : 0.0f, 0.0f, 0.0f});
    }
    // The reading check tells a lobe mask from a 0/1 mask or one label.
    const std::vector<float> binary = {0.0f, 1.0f, 1.0f, 0.0f}, oneLabel = {0.0f, 2.0f, 2.2f};
    EXPECT_TRUE(requireFewRegions(labels.data(), int64_t(N), "lobes"));
    EXPECT_FALSE(requireFewRegions(binary.data(), 4, "binary"));
    EXPECT_FALSE(requireFewRegions(oneLabel.data(), 3, "one"));

    TpsSettings all;
    all.centred = true;
    TpsSettings cut = all;
    cut.regions = labels.data();
    TpsSettings blended = cut;
    blended.regionBlend[0] = blended.regionBlend[1] = 1;
    blended.regionBlend[2] = 2;
    std::vector<float> through(3 * N), own(3 * N), smooth(3 * N);
    ASSERT_TRUE(tpsDenseFieldWith(through.data(), d.data(), keys, g.m, g.n, g.o, all));
    ASSERT_TRUE(tpsDenseFieldWith(own.data(), d.data(), keys, g.m, g.n, g.o, cut));
    ASSERT_TRUE(tpsDenseFieldWith(smooth.data(), d.data(), keys, g.m, g.n, g.o, blended));
    float largestStep = 0.0f;
    for (int k = 0; k < g.o; k++)
        for (int j = 0; j < g.n; j++)
            for (int i = 0; i < g.m; i++) {
                const size_t x = size_t(g.index(i, j, k));
                const float label = labels[x];
                if (label == 1.0f || label == 2.0f) {
                    const float expected = label == 1.0f ? 1.5f : -1.5f;
                    ASSERT_NEAR(own[N + x], expected, 1e-3) << i << " " << j << " " << k;
                    ASSERT_NEAR(own[x], 0.0f, 1e-3);
                    if (i >= 3 && i <= g.m - 4 && std::abs(k - 12) >= 3 && std::abs(k - 11) >= 3) {
                        ASSERT_NEAR(smooth[N + x], expected, 1e-3) << i << " " << j << " " << k;
                    }
                } else {
                    ASSERT_EQ(own[N + x], through[N + x]) << i << " " << j << " " << k;
                }
                if (k > 0 && i > 0 && i < g.m - 1)
                    largestStep = std::max(largestStep, std::fabs(smooth[N + x] - smooth[N + x - size_t(g.m * g.n)]));
            }
    // The cut jumps by 3 voxels at the border; the blend spreads it.
    EXPECT_LT(largestStep, 1.0f);

    // The same split at points, and no regions is the spline through all.
    const std::vector<int> points = {g.index(5, 5, 3), g.index(9, 2, 20), g.index(0, 4, 12), g.index(g.m - 1, 7, 5)};
    std::vector<float> at, byRegion, plain;
    ASSERT_TRUE(tpsDisplacementsAt(at, d.data(), keys, points, g.m, g.n, SplineSolver::symmetric));
    ASSERT_TRUE(
        tpsDisplacementsByRegion(plain, d.data(), keys, points, g.m, g.n, SplineSolver::symmetric, {}, nullptr));
    EXPECT_EQ(at, plain);
    ASSERT_TRUE(tpsDisplacementsByRegion(byRegion, d.data(), keys, points, g.m, g.n, SplineSolver::symmetric, {},
                                         labels.data()));
    EXPECT_NEAR(byRegion[0], 1.5f, 1e-3);
    EXPECT_NEAR(byRegion[3], -1.5f, 1e-3);
    for (size_t c = 6; c < 12; c++)
        EXPECT_EQ(byRegion[c], at[c]) << c;
}

// Two lobes sliding apart along i across an oblique border in j and k, both
// moving alike across it: with slide the blend keeps each lobe's own motion
// along the border and the common motion across it, without folding.
TEST(TpsRegions, SlideKeepsEachLabelsMotionAlongTheBorder)
{
    Grid g{16, 20, 24};
    const size_t N = g.voxels();
    const float voxelSize[3] = {1.0f, 1.0f, 1.5f};
    auto side = [](int j, int k) { return 0.5 * j + 1.5 * k - 22.0; };  // mm-space plane through the middle
    const std::vector<float> labels = labelVolume(g, [&](int, int j, int k) { return side(j, k) < 0 ? 1.0f : 2.0f; });
    std::vector<int> keys = randomKeypoints(g, 160, 9);
    // Along i: +-1.5 voxels; across the border: 0.6 mm along its normal (0, 0.5, 1.5) / |.|, the same on both sides.
    const double length = std::sqrt(0.25 + 2.25), across[3] = {0.0, 0.6 * 0.5 / length, 0.6 * 1.5 / length / 1.5};
    std::vector<float> d;
    for (int key : keys) {
        const float along = labels[size_t(key)] == 1.0f ? 1.5f : -1.5f;
        d.insert(d.end(), {along, float(across[1]), float(across[2])});
    }
    TpsSettings blended;
    blended.centred = true;
    blended.regions = labels.data();
    blended.regionBlend[0] = blended.regionBlend[1] = 3;
    blended.regionBlend[2] = 2;
    TpsSettings sliding = blended;
    sliding.slide = true;
    std::copy(voxelSize, voxelSize + 3, sliding.voxelSize);
    std::vector<float> smooth(3 * N), slid(3 * N);
    ASSERT_TRUE(tpsDenseFieldWith(smooth.data(), d.data(), keys, g.m, g.n, g.o, blended));
    ASSERT_TRUE(tpsDenseFieldWith(slid.data(), d.data(), keys, g.m, g.n, g.o, sliding));
    const float* plane[3] = {&slid[size_t(fieldPlaneOfAxis(0)) * N], &slid[size_t(fieldPlaneOfAxis(1)) * N],
                             &slid[size_t(fieldPlaneOfAxis(2)) * N]};
    const float* smoothAlong = &smooth[size_t(fieldPlaneOfAxis(0)) * N];
    double blendError = 0, slideError = 0, smallestDeterminant = 1e9;
    for (int k = 1; k < g.o - 1; k++)
        for (int j = 1; j < g.n - 1; j++)
            for (int i = 1; i < g.m - 1; i++) {
                const size_t x = size_t(g.index(i, j, k));
                const float along = labels[x] == 1.0f ? 1.5f : -1.5f;
                slideError += std::fabs(plane[0][x] - along);
                blendError += std::fabs(smoothAlong[x] - along);
                // Across the border the common motion stays.
                ASSERT_NEAR(plane[1][x], across[1], 2e-3) << i << " " << j << " " << k;
                ASSERT_NEAR(plane[2][x], across[2], 2e-3) << i << " " << j << " " << k;
                // Central differences of the deformation x + u(x), per voxel.
                const size_t step[3] = {1, size_t(g.m), size_t(g.m) * size_t(g.n)};
                double jac[3][3];
                for (int a = 0; a < 3; a++)
                    for (int b = 0; b < 3; b++)
                        jac[a][b] = (a == b) + 0.5 * (double(plane[a][x + step[b]]) - double(plane[a][x - step[b]]));
                const double det = jac[0][0] * (jac[1][1] * jac[2][2] - jac[1][2] * jac[2][1]) -
                                   jac[0][1] * (jac[1][0] * jac[2][2] - jac[1][2] * jac[2][0]) +
                                   jac[0][2] * (jac[1][0] * jac[2][1] - jac[1][1] * jac[2][0]);
                smallestDeterminant = std::min(smallestDeterminant, det);
            }
    // The slide takes a third of the blend's error along the border away
    // (its share fades from the whole at the border to none, as the weight
    // rises); the field stays continuous, so nothing folds.
    EXPECT_LT(slideError, 0.75 * blendError);
    EXPECT_GT(smallestDeterminant, 0.2);
    // Far from the border both are each lobe's own field.
    const size_t far = size_t(g.index(8, 2, 2));
    EXPECT_EQ(slid[far], smooth[far]);
}

// Two lobes sliding apart along an oblique border, the slide in the plane
// of the border's staircase (along j and k): at the sharpest fade the field's
// central differences across the staircase fold; the fade eases there until
// the Jacobian determinant stays at the floor, and no further.
TEST(TpsRegions, SlideEasesItsFadeOnlyWhereTheSharpestWouldFold)
{
    Grid g{12, 30, 30};
    const size_t N = g.voxels();
    const std::vector<float> labels = labelVolume(g, [](int, int j, int k) { return j + 2 * k < 44 ? 1.0f : 2.0f; });
    std::vector<int> keys = randomKeypoints(g, 300, 17);
    // +-3.5 voxels along the border's tangent (0, 2, -1) / sqrt(5).
    const double tangent[3] = {0.0, 2.0 / std::sqrt(5.0), -1.0 / std::sqrt(5.0)};
    auto slideOf = [&](size_t x) { return labels[x] == 1.0f ? 3.5 : -3.5; };
    std::vector<float> d;
    for (int key : keys)
        for (int a = 0; a < 3; a++)
            d.push_back(float(slideOf(size_t(key)) * tangent[a]));
    TpsSettings sliding;
    sliding.centred = true;
    sliding.regions = labels.data();
    sliding.regionBlend[0] = sliding.regionBlend[1] = sliding.regionBlend[2] = 3;
    sliding.slide = true;
    auto fieldWith = [&](double floor, int workers) {
        setWorkerCount(workers);
        TpsSettings settings = sliding;
        settings.slideFloor = floor;
        std::vector<float> field(3 * N);
        EXPECT_TRUE(tpsDenseFieldWith(field.data(), d.data(), keys, g.m, g.n, g.o, settings));
        setWorkerCount(0);
        return field;
    };
    auto lowest = [&](const std::vector<float>& field) {
        std::vector<float> det(N);
        jacobianDeterminant(det.data(), field.data(), g.m, g.n, g.o);
        return *std::min_element(det.begin(), det.end());
    };
    // The error along the tangent, summed over the voxels.
    auto slideError = [&](const std::vector<float>& field) {
        double error = 0;
        for (size_t x = 0; x < N; x++) {
            double along = 0;
            for (int a = 0; a < 3; a++)
                along += tangent[a] * field[size_t(fieldPlaneOfAxis(a)) * N + x];
            error += std::fabs(along - slideOf(x));
        }
        return error;
    };
    const std::vector<float> sharpest = fieldWith(-INFINITY, 1);  // never eased
    const std::vector<float> gentlest = fieldWith(INFINITY, 1);   // eased everywhere
    const std::vector<float> guarded = fieldWith(sliding.slideFloor, 1);
    ASSERT_LT(lowest(sharpest), 0.0f);
    ASSERT_GT(lowest(gentlest), 0.25f);
    EXPECT_GE(lowest(guarded), 0.25f);
    // Most of the sharper slide stays.
    const double sharp = slideError(sharpest), gentle = slideError(gentlest), kept = slideError(guarded);
    EXPECT_LT(sharp, 0.8 * gentle);
    EXPECT_LT(kept - sharp, 0.5 * (gentle - sharp));
    EXPECT_EQ(guarded, fieldWith(sliding.slideFloor, 4));
}

TEST(TpsDenseField, RefusesSingularSystemsAndTinyGrids)
{
    Grid g{8, 7, 6};
    struct Case {
        const char* what;
        std::vector<int> keys;
        Grid grid;
    };
    std::vector<Case> cases = {
        {"none", {}, g},
        {"three", {g.index(1, 1, 1), g.index(5, 2, 1), g.index(2, 6, 4)}, g},
        {"one plane", {g.index(0, 0, 2), g.index(7, 0, 2), g.index(0, 6, 2), g.index(5, 5, 2), g.index(3, 1, 2)}, g},
        {"one line", {g.index(1, 1, 1), g.index(2, 2, 2), g.index(3, 3, 3), g.index(4, 4, 4)}, g},
        {"twice", {g.index(1, 1, 1), g.index(5, 2, 1), g.index(2, 6, 4), g.index(7, 0, 5), g.index(5, 2, 1)}, g},
        {"tiny grid", {0, 1, 2, 3}, Grid{8, 2, 6}},
    };
    for (const Case& c : cases) {
        std::vector<float> d(3 * c.keys.size(), 1.0f), field(3 * c.grid.voxels(), 7.0f);
        testing::internal::CaptureStdout();
        bool ok = tpsDenseField(field.data(), d.data(), c.keys, c.grid.m, c.grid.n, c.grid.o);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(out.find("Dense field not computed"), std::string::npos) << c.what;
        EXPECT_TRUE(std::all_of(field.begin(), field.end(), [](float v) { return v == 0.0f; })) << c.what;
    }
}

// The spline at single points: it passes through the keypoints, reproduces
// an affine displacement anywhere, and refuses what the dense field refuses.
TEST(TpsDisplacementsAt, InterpolatesOrRelaxesKeypointsAndReproducesAffineMotion)
{
    Grid g{20, 18, 16};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> ci(0, g.m - 1), cj(0, g.n - 1), ck(0, g.o - 1);
    std::set<int> unique;
    while (unique.size() < 40)
        unique.insert(g.index(ci(rng), cj(rng), ck(rng)));
    std::vector<int> keys(unique.begin(), unique.end()), points;
    for (int t = 0; t < 30; t++)
        points.push_back(g.index(ci(rng), cj(rng), ck(rng)));
    auto coordinates = [&](int x) { return std::array<double, 3>{double(x % g.m), double((x / g.m) % g.n), double(x / (g.m * g.n))}; };
    auto affine = [](const std::array<double, 3>& c, int a) {
        const double A[3][4] = {{0.5, 0.02, -0.01, 0.03}, {-1.5, 0.01, 0.04, 0.0}, {2.0, -0.03, 0.0, 0.05}};
        return A[a][0] + A[a][1] * c[0] + A[a][2] * c[1] + A[a][3] * c[2];
    };
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::vector<float> randomMotion(3 * keys.size()), affineMotion(3 * keys.size()), out;
    for (size_t p = 0; p < keys.size(); p++)
        for (int a = 0; a < 3; a++) {
            randomMotion[3 * p + a] = value(rng);
            affineMotion[3 * p + a] = float(affine(coordinates(keys[p]), a));
        }
    for (SplineSolver solver : {SplineSolver::qr, SplineSolver::symmetric}) {
        ASSERT_TRUE(tpsDisplacementsAt(out, randomMotion.data(), keys, keys, g.m, g.n, solver));
        for (size_t q = 0; q < 3 * keys.size(); q++)
            EXPECT_NEAR(out[q], randomMotion[q], 1e-4) << q;
        ASSERT_TRUE(tpsDisplacementsAt(out, affineMotion.data(), keys, points, g.m, g.n, solver));
        for (size_t q = 0; q < points.size(); q++)
            for (int a = 0; a < 3; a++)
                EXPECT_NEAR(out[3 * q + a], affine(coordinates(points[q]), a), 1e-4) << q;
    }
    std::vector<int> flat = {g.index(1, 1, 2), g.index(5, 1, 2), g.index(1, 7, 2), g.index(6, 6, 2)};
    EXPECT_FALSE(tpsDisplacementsAt(out, randomMotion.data(), flat, points, g.m, g.n, SplineSolver::symmetric));
    EXPECT_TRUE(out.empty());

    // Relaxed one keypoint at a time: affine motion stays exact (the spline's
    // affine part is not relaxed), a keypoint relaxed alone among
    // interpolated ones is pulled towards its neighbours and the rest hold.
    std::vector<double> relaxation(keys.size(), 0.0);
    relaxation[7] = 500.0;
    ASSERT_TRUE(tpsDisplacementsAt(out, affineMotion.data(), keys, points, g.m, g.n, SplineSolver::qr, relaxation));
    for (size_t q = 0; q < points.size(); q++)
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(out[3 * q + a], affine(coordinates(points[q]), a), 1e-4) << q;
    std::vector<float> outlier = affineMotion;
    outlier[3 * 7] += 5.0f;
    ASSERT_TRUE(tpsDisplacementsAt(out, outlier.data(), keys, keys, g.m, g.n, SplineSolver::symmetric, relaxation));
    EXPECT_LT(std::fabs(out[3 * 7] - affineMotion[3 * 7]), 1.0f);
    for (size_t p = 0; p < keys.size(); p++) {
        if (p != 7) {
            EXPECT_NEAR(out[3 * p], outlier[3 * p], 1e-3) << p;
        }
    }
    // Both solvers take a relaxed system alike.
    std::vector<double> varied(keys.size());
    for (size_t p = 0; p < keys.size(); p++)
        varied[p] = double(p % 5) * 40.0;
    std::vector<float> byQr, bySymmetric;
    ASSERT_TRUE(tpsDisplacementsAt(byQr, randomMotion.data(), keys, points, g.m, g.n, SplineSolver::qr, varied));
    ASSERT_TRUE(
        tpsDisplacementsAt(bySymmetric, randomMotion.data(), keys, points, g.m, g.n, SplineSolver::symmetric, varied));
    for (size_t q = 0; q < byQr.size(); q++)
        EXPECT_NEAR(bySymmetric[q], byQr[q], 1e-4) << q;
    relaxation.pop_back();
    EXPECT_FALSE(tpsDisplacementsAt(out, outlier.data(), keys, keys, g.m, g.n, SplineSolver::qr, relaxation));
    EXPECT_TRUE(out.empty());
}

}  // namespace

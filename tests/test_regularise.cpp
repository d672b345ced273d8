// Tree message passing: degenerate trees, a sharp child cost, coupling
// strength, label ties, and min-marginals against brute-force minimisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <cstring>

#include "runtime/parallel.h"
#include "graph/regularise.h"
#include "graph/transforms.h"
#include "graph/tree.h"

namespace {

// Checks min-sum message passing over a tree of keypoints, each of which takes one of J = D * D *
// D labels with D = 2r + 1. Small trees are held against hand-worked costs and exhaustive
// minimisation, larger ones against a plain sweep or a tree built by another route. Costs and
// marginals are stored keypoint by keypoint, offsets as three blocks of K, one per axis. Parents
// and edge weights are indexed by keypoint, not by place in the order. The worker count is shared
// state, so tests that change it finish by setting it to 0.
struct Result {
    std::vector<float> marginals;
    std::vector<int> labels;
};

// Allocates the outputs and takes K from the length of order. Both outputs start at -1, which is
// no valid label, so a label left unwritten cannot pass for a result.
Result regularise(const std::vector<float>& costs, const std::vector<int>& order, const std::vector<int>& parents,
                  const std::vector<float>& edgeWeights, const std::vector<float>& offsets, int r, int q)
{
    int K = int(order.size());
    Result result{std::vector<float>(costs.size(), -1.0f), std::vector<int>(K, -1)};
    regularisation(result.marginals.data(), result.labels.data(), costs.data(), order.data(), parents.data(),
                   edgeWeights.data(), offsets.data(), r, q, K);
    return result;
}

// The first axis runs fastest. With D = 5, (1, 4, 2) becomes 1 + 5 * (4 + 5 * 2) = 71.
int labelOf(int D, int li, int lj, int lk) { return li + D * (lj + D * lk); }

// Undoes labelOf for both labels and measures in label steps, not multiplied by q. For D = 5,
// label 71 splits into 71 % 5 = 1, 14 % 5 = 4 and 71 / 25 = 2.
float squaredLabelDistance(int D, int l, int m)
{
    int di = l % D - m % D, dj = l / D % D - m / D % D, dk = l / (D * D) - m / (D * D);
    return float(di * di + dj * dj + dk * dk);
}

}  // namespace

// A lone root receives no message, so its marginals are its costs bit for bit. Labels 5, 9 and 20
// tie at 1, and the lowest index has to win.
TEST(Regularisation, SingleKeypointKeepsCostsAndTakesTheFirstMinimum)
{
    const int r = 1, J = 27;
    std::vector<float> costs(J, 4.0f);
    costs[5] = 1.0f;
    costs[9] = 1.0f;
    costs[20] = 1.0f;
    Result result = regularise(costs, {0}, {-1}, {0.0f}, {0.0f, 0.0f, 0.0f}, r, 1);
    EXPECT_EQ(costs, result.marginals);
    EXPECT_EQ(5, result.labels[0]);
}

// With r = 0 a message has a single entry, and normalising takes its minimum away, leaving zero.
// Offsets and edge weights therefore cannot alter a cost, even a negative one.
TEST(Regularisation, OneLabelLeavesCostsUntouched)
{
    std::vector<float> costs{3.0f, -1.0f, 7.5f};
    std::vector<float> offsets{0.5f, 2.0f, -1.0f, 0.0f, 3.0f, 1.0f, 2.0f, 2.0f, 2.0f};
    Result result = regularise(costs, {0, 2, 1}, {-1, 2, 0}, {0.0f, 1.5f, 0.1f}, offsets, 0, 2);
    EXPECT_EQ(costs, result.marginals);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), result.labels);
}

TEST(Regularisation, SharpChildCostGivesTheRootItsDistancePenalty)
{
    const int r = 2, D = 5, J = D * D * D;
    const float w = 2.0f;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> value(0.0f, 10.0f);
    std::vector<float> costs(2 * J);
    for (int l = 0; l < J; l++)
        costs[l] = value(rng);
    const int sharp = labelOf(D, 1, 4, 2);
    // Moving away from the sharp label costs 1e6, while the largest squared distance in this cube
    // is 3 * 4 * 4 = 48. The minimum for each root label is thus reached at the sharp label, and
    // the message is the pure distance over w.
    for (int l = 0; l < J; l++)
        costs[J + l] = l == sharp ? 0.0f : 1e6f;
    Result result = regularise(costs, {0, 1}, {-1, 0}, {0.0f, w}, std::vector<float>(6, 0.0f), r, 1);

    // Exact equality holds because the squared distances are small integers and 1 / w = 0.5 is a
    // power of two, so the message itself has no rounding.
    for (int l = 0; l < J; l++)
        EXPECT_EQ(costs[l] + squaredLabelDistance(D, l, sharp) * (1.0f / w), result.marginals[l]) << l;
    // The root's message can add at most 10 + 48 / 2 = 34 at the sharp label, far below the 1e6 of
    // the other labels.
    EXPECT_EQ(sharp, result.labels[1]);

    // The child hears the root's cost alone, min-convolved and normalised.
    std::vector<double> message(J, 1e300);
    double smallest = 1e300;
    for (int l = 0; l < J; l++) {
        for (int m = 0; m < J; m++)
            message[l] = std::min(message[l], double(costs[m]) * w + squaredLabelDistance(D, l, m));
        smallest = std::min(smallest, message[l]);
    }
    for (int l = 0; l < J; l++) {
        // Near 1e6 neighbouring floats are 0.0625 apart, so the tolerance has to grow with the
        // value; there it is about 0.101.
        double expected = costs[J + l] + (message[l] - smallest) / w;
        // The 1e6 rows carry one float rounding at their magnitude.
        EXPECT_NEAR(expected, result.marginals[J + l], 1e-3 + 1e-7 * expected) << l;
    }
}

TEST(Regularisation, EdgeWeightSetsTheCouplingStrength)
{
    const int r = 1, D = 3, J = 27;
    const int rootLabel = labelOf(D, 1, 1, 1), childLabel = labelOf(D, 2, 1, 1);
    std::vector<float> costs(2 * J, 5.0f);
    costs[rootLabel] = 0.0f;
    costs[J + childLabel] = 0.0f;
    // With one step costing 10, keeping both favourite labels totals 10 and moving the root to the
    // child's label totals 5. Moving the child to the root's label totals 3, so this entry decides
    // the tight case.
    costs[J + rootLabel] = 3.0f;
    std::vector<float> offsets(6, 0.0f);

    // Far apart in the graph: the message is nearly flat.
    Result loose = regularise(costs, {0, 1}, {-1, 0}, {0.0f, 1e6f}, offsets, r, 1);
    EXPECT_EQ((std::vector<int>{rootLabel, childLabel}), loose.labels);
    // The largest squared distance is 3 * 2 * 2 = 12, which over a weight of 1e6 adds only
    // 0.000012, well inside the tolerance.
    for (int x = 0; x < 2 * J; x++)
        EXPECT_NEAR(costs[x], loose.marginals[x], 1e-4);

    // Coinciding keypoints: one label step costs 10, so the child follows the root.
    Result tight = regularise(costs, {0, 1}, {-1, 0}, {0.0f, 0.1f}, offsets, r, 1);
    EXPECT_EQ((std::vector<int>{rootLabel, rootLabel}), tight.labels);
}

TEST(Regularisation, OffsetOfOneStepShiftsThePreferredLabel)
{
    // The child sits one q further along i: its label li - 1 matches the root's li.
    const int r = 2, D = 5, J = D * D * D, q = 3;
    std::vector<float> costs(2 * J, 0.0f);
    const int rootLabel = labelOf(D, 2, 2, 2);
    for (int l = 0; l < J; l++)
        costs[l] = l == rootLabel ? 0.0f : 100.0f;
    // Entry 1 is keypoint 1 on the first axis. The child's displacement (li - 2) * 3 + 3 equals
    // the root's 0 at li = 1, and its own costs are all zero, so the message alone picks the
    // label.
    std::vector<float> offsets{0.0f, float(q), 0.0f, 0.0f, 0.0f, 0.0f};
    Result result = regularise(costs, {0, 1}, {-1, 0}, {0.0f, 1.0f}, offsets, r, q);
    EXPECT_EQ(labelOf(D, 1, 2, 2), result.labels[1]);
}

TEST(Regularisation, MinMarginalsMatchBruteForceOnAThreeNodeTree)
{
    // Tree 0 - 2 - 1, so the passes run in an order other than keypoint order.
    const int r = 1, D = 3, J = 27, q = 2, K = 3;
    // Keypoint 1 hangs from 2, and 2 from 0. The weight 0.7 therefore belongs to edge 1 - 2 and
    // 1.9 to edge 2 - 0; the root's entry belongs to no edge.
    const std::vector<int> order{0, 2, 1}, parents{-1, 2, 0};
    const std::vector<float> edgeWeights{0.0f, 0.7f, 1.9f};
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(0.0f, 3.0f);
    std::uniform_real_distribution<float> shift(-2.5f, 2.5f);
    for (int trial = 0; trial < 4; trial++) {
        std::vector<float> costs(K * J);
        for (float& c : costs)
            c = value(rng);
        std::vector<float> offsets(3 * K);
        // The first trial has no offsets, which separates an error in the plain transform from one
        // in the shifts.
        for (float& o : offsets)
            o = trial == 0 ? 0.0f : shift(rng);
        Result result = regularise(costs, order, parents, edgeWeights, offsets, r, q);

        // Turns a label coordinate into a displacement: with r = 1 and q = 2 the coordinates 0, 1,
        // 2 give -2, 0, 2, plus the keypoint's offset on that axis.
        auto displacement = [&](int t, int l, int axis) {
            int coordinate = axis == 0 ? l % D : axis == 1 ? l / D % D : l / (D * D);
            return double((coordinate - r) * q) + offsets[axis * K + t];
        };
        auto coupling = [&](int t, int lt, int p, int lp) {
            double sum = 0.0;
            for (int axis = 0; axis < 3; axis++) {
                double d = displacement(p, lp, axis) - displacement(t, lt, axis);
                sum += d * d;
            }
            // Dividing by q * q measures the distance in label steps. One step on edge 2 - 0
            // without offsets gives 4 / (4 * 1.9), about 0.526.
            return sum / (double(q) * q * edgeWeights[t]);
        };
        std::vector<double> best(K * J, 1e300);
        for (int l0 = 0; l0 < J; l0++)
            for (int l1 = 0; l1 < J; l1++)
                for (int l2 = 0; l2 < J; l2++) {
                    double energy = double(costs[l0]) + costs[J + l1] + costs[2 * J + l2] + coupling(2, l2, 0, l0) +
                                    coupling(1, l1, 2, l2);
                    // Each of the 27 * 27 * 27 labellings bids for one entry in each row, so an
                    // entry ends as the least energy of any labelling that holds that label fixed.
                    best[l0] = std::min(best[l0], energy);
                    best[J + l1] = std::min(best[J + l1], energy);
                    best[2 * J + l2] = std::min(best[2 * J + l2], energy);
                }
        for (int t = 0; t < K; t++) {
            // Rows equal the true min-marginals up to a constant per row.
            double constant = best[t * J] - result.marginals[t * J];
            int argmin = 0;
            for (int l = 0; l < J; l++) {
                EXPECT_NEAR(best[t * J + l] - constant, result.marginals[t * J + l], 1e-4)
                    << "trial " << trial << " keypoint " << t << " label " << l;
                if (best[t * J + l] < best[t * J + argmin])
                    argmin = l;
            }
            EXPECT_EQ(argmin, result.labels[t]) << "trial " << trial << " keypoint " << t;
        }
    }
}

TEST(RegularisationMST, BuildsTheGraphAndTreeOfTheKeypoints)
{
    const int m = 12, n = 10, o = 8, r = 1, J = 27, q = 2;
    std::mt19937 rng(23);
    std::vector<float> volume(size_t(m) * n * o);
    for (float& v : volume)
        v = float(rng() % 500);
    const Image image(volume, {m, n, o});
    std::vector<int> keypoints;
    for (int t = 0; t < 15; t++)
        keypoints.push_back(int(rng() % volume.size()));
    std::sort(keypoints.begin(), keypoints.end());
    const int K = int(keypoints.size());
    std::vector<float> costs(size_t(K) * J), offsets(3 * K);
    std::uniform_real_distribution<float> value(0.0f, 4.0f);
    for (float& c : costs)
        c = value(rng);
    for (float& v : offsets)
        v = value(rng) - 2.0f;

    std::vector<float> marginals(costs.size());
    std::vector<int> labels(K);
    // The keypoints go in with the image and no tree; the same tree is then built step by step
    // through edgeGraph and primsMST, and both results must agree exactly.
    regularisationMST(marginals.data(), labels.data(), costs.data(), keypoints, offsets.data(), r, q, image);

    std::vector<float> weights(size_t(K) * K);
    std::vector<int> order(K), parents(K);
    std::vector<float> edgeWeights(K);
    edgeGraph(weights.data(), keypoints, image);
    primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);
    Result direct = regularise(costs, order, parents, edgeWeights, offsets, r, q);
    EXPECT_EQ(direct.marginals, marginals);
    EXPECT_EQ(direct.labels, labels);
}

namespace {

// The plain leaves-to-root and root-to-leaves sweeps, one keypoint at a time.
Result sweepOneByOne(const std::vector<float>& costs, const std::vector<int>& order, const std::vector<int>& parents,
                     const std::vector<float>& edgeWeights, const std::vector<float>& offsets, int r, int q)
{
    const int K = int(order.size());
    const int D = 2 * r + 1;
    const size_t J = size_t(D) * D * D;
    const float step = float(q);
    // The marginals start as a copy of the costs and gather the children's messages on the way up.
    Result out{costs, std::vector<int>(K)};
    float* marginals = out.marginals.data();
    // The root's message is never written. It has to be zero because both the downward pass and
    // the final sum read it.
    std::vector<float> messages(K * J, 0.0f), cube(J);
    std::vector<int> index(J);
    // Parents come before their children in order, so going backwards a keypoint has heard all its
    // children before it sends. Stopping at 1 leaves out the root, whose parent is -1.
    for (int s = K - 1; s >= 1; s--) {
        int t = order[s], p = parents[t];
        float w = edgeWeights[t];
        for (size_t l = 0; l < J; l++)
            cube[l] = marginals[t * J + l] * w;
        // dt3x takes the second axis first, then the first, then the third. The shifts are parent
        // minus child in label steps; the downward pass swaps the sign.
        dt3x(cube.data(), index.data(), D, (offsets[K + p] - offsets[K + t]) / step, (offsets[p] - offsets[t]) / step,
             (offsets[2 * K + p] - offsets[2 * K + t]) / step);
        float v = 1.0f / w;
        for (size_t l = 0; l < J; l++) {
            // The upward message is kept because the downward pass must take it out of the
            // parent's sum. Multiplying by 1 / w can round differently from dividing by w, which
            // matters where results are compared bit for bit.
            messages[t * J + l] = cube[l] * v;
            marginals[p * J + l] = marginals[p * J + l] + cube[l] * v;
        }
    }
    for (int s = 1; s < K; s++) {
        int t = order[s], p = parents[t];
        float w = edgeWeights[t];
        // What the parent tells t is its own cost, its other children's messages and what came
        // from above. Here messages[t] is still the upward message, while messages[p] is already
        // the downward one, since p was handled earlier; for the root it is zero.
        for (size_t l = 0; l < J; l++)
            cube[l] = ((marginals[p * J + l] - messages[t * J + l]) + messages[p * J + l]) * w;
        dt3x(cube.data(), index.data(), D, (offsets[K + t] - offsets[K + p]) / step, (offsets[t] - offsets[p]) / step,
             (offsets[2 * K + t] - offsets[2 * K + p]) / step);
        for (size_t l = 0; l < J; l++)
            messages[t * J + l] = cube[l] * (1.0f / w);
    }
    // This waits until the downward pass is over. That pass adds messages[p] to marginals[p]
    // itself, so an earlier sum would count the message twice.
    for (size_t x = 0; x < K * J; x++)
        marginals[x] = marginals[x] + messages[x];
    for (int t = 0; t < K; t++)
        out.labels[t] = int(std::min_element(marginals + t * J, marginals + (t + 1) * J) - (marginals + t * J));
    return out;
}

}  // namespace

// Keypoints of one tree depth are transformed side by side; the result must
// not depend on that, nor on the number of workers.
TEST(Regularisation, DepthByDepthEqualsTheOneByOneSweepForAnyWorkerCount)
{
    std::mt19937 rng(11);
    const int m = 20, n = 18, o = 16, K = 150, r = 2, q = 2;
    std::vector<float> volume(m * n * o);
    for (float& x : volume)
        x = float(rng() % 400);
    std::vector<int> keypoints(K);
    for (int& p : keypoints)
        p = int(rng() % (m * n * o));
    std::sort(keypoints.begin(), keypoints.end());
    const Image image(volume, {m, n, o});
    std::vector<float> weights(K * K);
    // edgeGraph prints a message when keypoints coincide, which these random draws allow;
    // capturing it keeps it out of the test output.
    testing::internal::CaptureStdout();
    edgeGraph(weights.data(), keypoints, image);
    testing::internal::GetCapturedStdout();
    std::vector<int> order(K), parents(K);
    std::vector<float> edgeWeights(K);
    primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);

    const int J = (2 * r + 1) * (2 * r + 1) * (2 * r + 1);
    std::vector<float> costs(K * J), offsets(3 * K);
    std::uniform_real_distribution<float> value(0.0f, 5.0f), shift(-3.0f, 3.0f);
    for (float& c : costs)
        c = value(rng);
    for (float& x : offsets)
        x = shift(rng);
    Result plain = sweepOneByOne(costs, order, parents, edgeWeights, offsets, r, q);
    for (int workers : {1, 2, 7}) {
        setWorkerCount(workers);
        Result threaded = regularise(costs, order, parents, edgeWeights, offsets, r, q);
        EXPECT_EQ(threaded.labels, plain.labels) << workers;
        // Comparing bytes is stricter than ==, which treats 0 and -0 as equal.
        ASSERT_EQ(memcmp(threaded.marginals.data(), plain.marginals.data(), costs.size() * 4), 0) << workers;
    }
    setWorkerCount(0);
}

// The matrix-free tree inside regularisationMST: the same marginals, labels
// and duplicate message as edgeGraph and primsMST give, with and without
// coinciding keypoints (which leave the choice to the heap).
TEST(RegularisationMST, MatchesTheMatrixRouteForAnyWorkerCount)
{
    const int m = 24, n = 20, o = 18, r = 1, J = 27, q = 2, K = 400;
    std::mt19937 rng(29);
    std::vector<float> volume(size_t(m) * n * o);
    std::uniform_real_distribution<float> hu(-1000.0f, 400.0f);
    for (float& v : volume)
        v = hu(rng);
    const Image image(volume, {m, n, o});
    std::vector<int> all(volume.size());
    for (size_t p = 0; p < all.size(); p++)
        all[p] = int(p);
    std::shuffle(all.begin(), all.end(), rng);
    // The first 400 entries of a shuffled list of all 8640 voxels are distinct without further
    // checking.
    std::vector<int> distinct(all.begin(), all.begin() + K);
    std::vector<int> repeats = distinct;
    for (int t = 0; t < 5; t++)
        repeats[rng() % K] = repeats[rng() % K];

    std::vector<float> costs(size_t(K) * J), offsets(3 * K);
    std::uniform_real_distribution<float> value(0.0f, 4.0f);
    for (float& c : costs)
        c = value(rng);
    for (float& v : offsets)
        v = value(rng) - 2.0f;
    for (const std::vector<int>& keypoints : {distinct, repeats}) {
        std::vector<float> weights(size_t(K) * K);
        std::vector<int> order(K), parents(K);
        std::vector<float> edgeWeights(K);
        testing::internal::CaptureStdout();
        edgeGraph(weights.data(), keypoints, image);
        std::string expectedMessage = testing::internal::GetCapturedStdout();
        // Ties the message to its cause: it is printed for the list with repeats and not for the
        // distinct one.
        EXPECT_EQ(keypoints == distinct, expectedMessage.empty());
        primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);
        Result direct = regularise(costs, order, parents, edgeWeights, offsets, r, q);
        for (int workers : {1, 2, 7}) {
            setWorkerCount(workers);
            std::vector<float> marginals(costs.size());
            std::vector<int> labels(K);
            testing::internal::CaptureStdout();
            regularisationMST(marginals.data(), labels.data(), costs.data(), keypoints, offsets.data(), r, q, image);
            EXPECT_EQ(expectedMessage, testing::internal::GetCapturedStdout()) << workers;
            EXPECT_EQ(direct.labels, labels) << workers;
            EXPECT_EQ(0, memcmp(direct.marginals.data(), marginals.data(), costs.size() * sizeof(float))) << workers;
        }
    }
    setWorkerCount(0);
}

// With a tree per region, each region's marginals and labels are those of
// its keypoints regularised alone: nothing passes across a region's border.
TEST(Regularisation, ATreePerRegionKeepsTheRegionsApart)
{
    const int m = 14, n = 12, o = 10, r = 1, J = 27, q = 2;
    std::mt19937 rng(41);
    std::vector<float> volume(size_t(m) * n * o);
    for (float& v : volume)
        v = float(rng() % 500);
    const Image image(volume, {m, n, o});
    std::vector<int> keypoints;
    for (int t = 0; t < 40; t++)
        keypoints.push_back(int(rng() % volume.size()));
    std::sort(keypoints.begin(), keypoints.end());
    // unique drops only neighbouring repeats, so the sort must come first.
    keypoints.erase(std::unique(keypoints.begin(), keypoints.end()), keypoints.end());
    const int K = int(keypoints.size());
    std::vector<long> regions;
    for (int x : keypoints)
        regions.push_back(x % m < m / 2 ? 2 : x / (m * n) < o / 2 ? 5 : 7);
    std::vector<float> costs(size_t(K) * J), offsets(3 * size_t(K));
    std::uniform_real_distribution<float> value(0.0f, 4.0f);
    for (float& c : costs)
        c = value(rng);
    for (float& v : offsets)
        v = value(rng) - 2.0f;

    const KeypointTree tree = keypointTreeByRegion(keypoints, image, regions);
    int cuts = 0;
    for (int t = 0; t < K; t++) {
        const int p = tree.parents[size_t(t)];
        if (p < 0)
            continue;
        cuts += tree.cut[size_t(t)];
        EXPECT_EQ(tree.cut[size_t(t)] != 0, regions[size_t(p)] != regions[size_t(t)]) << t;
    }
    // Three regions in one tree need at least two crossing edges. Exactly two means that each
    // region's keypoints form one connected subtree.
    EXPECT_EQ(2, cuts);
    std::vector<int> position(K);
    for (int s = 0; s < K; s++)
        position[size_t(tree.order[size_t(s)])] = s;
    for (int t = 0; t < K; t++) {
        if (tree.parents[size_t(t)] >= 0) {
            // The sweeps rely on this order: a parent stands before its children.
            EXPECT_LT(position[size_t(tree.parents[size_t(t)])], position[size_t(t)]);
        }
    }

    Result joint{std::vector<float>(costs.size()), std::vector<int>(K)};
    regularisation(joint.marginals.data(), joint.labels.data(), costs.data(), tree, offsets.data(), r, q, K);
    for (long label : {2L, 5L, 7L}) {
        std::vector<int> own, points;
        for (int t = 0; t < K; t++)
            if (regions[size_t(t)] == label)
                own.push_back(t), points.push_back(keypoints[size_t(t)]);
        const int k = int(own.size());
        std::vector<float> partCosts, partOffsets(3 * size_t(k));
        for (int s = 0; s < k; s++) {
            partCosts.insert(partCosts.end(), &costs[size_t(own[size_t(s)]) * J], &costs[size_t(own[size_t(s)] + 1) * J]);
            // The blocks per axis shrink from K to k entries, so each offset is placed anew: a * K
            // + t becomes a * k + s.
            for (int a = 0; a < 3; a++)
                partOffsets[size_t(a * k + s)] = offsets[size_t(a * K + own[size_t(s)])];
        }
        std::vector<float> marginals(partCosts.size());
        std::vector<int> labels(k);
        // Builds a tree from this region's keypoints only. Its results can equal the joint ones
        // only if the cut edges carry no message.
        regularisationMST(marginals.data(), labels.data(), partCosts.data(), points, partOffsets.data(), r, q, image);
        for (int s = 0; s < k; s++) {
            const int t = own[size_t(s)];
            EXPECT_EQ(labels[size_t(s)], joint.labels[size_t(t)]) << label << " " << t;
            for (int l = 0; l < J; l++)
                ASSERT_EQ(marginals[size_t(s) * J + l], joint.marginals[size_t(t) * J + l]) << label << " " << t;
        }
    }

    // One region, or none, is the tree through all.
    const KeypointTree plain = keypointTree(keypoints, image);
    for (const KeypointTree& same :
         {keypointTreeByRegion(keypoints, image, {}), keypointTreeByRegion(keypoints, image, std::vector<long>(K, 3))}) {
        EXPECT_EQ(plain.order, same.order);
        EXPECT_EQ(plain.parents, same.parents);
        EXPECT_EQ(plain.edgeWeights, same.edgeWeights);
        // Without a border cut is empty, not K zeros, so code must check that before indexing it
        // by keypoint.
        EXPECT_TRUE(same.cut.empty());
    }
}

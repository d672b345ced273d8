// Keypoint graph weights and Prim's tree: exact weights, duplicates, heap
// tie order, and tree weight against a brute-force spanning tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "volume/filters.h"
#include "runtime/parallel.h"
#include "graph/edgeheap.h"
#include "graph/tree.h"

namespace {

// Holds the intensities behind an image, with i fastest, then j, then k. In an 8 x 7 x 6 volume
// at(3, 3, 3) is 3 + 8 * (3 + 7 * 3) = 195.
struct Volume {
    int m, n, o;
    std::vector<float> data;
    Image image() const { return Image(data, {m, n, o}); }
    int at(int i, int j, int k) const { return i + m * (j + n * k); }
};

Volume constantVolume(int m, int n, int o, float value) { return {m, n, o, std::vector<float>(size_t(m) * n * o, value)}; }

// Builds the K x K weights with edgeGraph and captures what it prints, so tests can check the
// duplicate message. The filler -7 can't be a weight, since a weight is a positive distance plus
// an absolute difference; an entry left unwritten stands out. Entry a + b * K joins keypoints a
// and b.
std::vector<float> graph(Volume& volume, const std::vector<int>& keypoints, std::string* printed = nullptr)
{
    std::vector<float> weights(keypoints.size() * keypoints.size(), -7.0f);
    testing::internal::CaptureStdout();
    edgeGraph(weights.data(), keypoints, volume.image());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return weights;
}

// order[s] is the keypoint at place s of the breadth-first order; parents[t] and edgeWeights[t]
// belong to keypoint t and describe the edge to its parent. The root, keypoint 0, has parent -1
// and no edge weight.
struct Tree {
    std::vector<int> order, parents;
    std::vector<float> edgeWeights;
};

// The filler -9 shows which entries primsMST leaves alone: the tests expect the root's edge weight
// still to be -9 afterwards.
Tree prim(const std::vector<float>& weights, int K)
{
    Tree tree{std::vector<int>(K, -9), std::vector<int>(K, -9), std::vector<float>(K, -9.0f)};
    primsMST(tree.order.data(), tree.parents.data(), tree.edgeWeights.data(), weights.data(), K);
    return tree;
}

// With 2 on each edge, weight can't decide anything and the heap's tie order alone shapes the
// tree. The diagonal holds 1e15, the value the tests expect from edgeGraph, so a keypoint doesn't
// win as its own neighbour.
std::vector<float> uniformGraph(int K)
{
    std::vector<float> weights(size_t(K) * K, 2.0f);
    for (int a = 0; a < K; a++)
        weights[a + size_t(a) * K] = 1e15f;
    return weights;
}

}  // namespace

TEST(EdgeGraph, ExactDistancesInAConstantVolume)
{
    // Equal intensities give equal averages, so the weights are bare distances: 1 from (3, 3, 3)
    // to its axis neighbours, the root of 2 between (4, 3, 3) and (3, 4, 3), the root of 3 from
    // (3, 3, 3) to (4, 4, 4).
    Volume volume = constantVolume(8, 7, 6, 100.0f);
    std::vector<int> keypoints{volume.at(3, 3, 3), volume.at(4, 3, 3), volume.at(3, 4, 3), volume.at(3, 3, 4),
                               volume.at(4, 4, 4)};
    std::string printed;
    std::vector<float> w = graph(volume, keypoints, &printed);
    const int K = 5;
    EXPECT_EQ("", printed);
    for (int a = 0; a < K; a++)
        EXPECT_EQ(1e15f, w[a + a * K]);
    for (int b = 1; b <= 3; b++)
        EXPECT_EQ(1.0f, w[0 + b * K]);
    EXPECT_EQ(float(std::sqrt(3.0)), w[0 + 4 * K]);
    EXPECT_EQ(float(std::sqrt(2.0)), w[1 + 2 * K]);
}

TEST(EdgeGraph, FewFarKeypointsTakeTheSquareRootDirectly)
{
    // Squared distances far beyond K^2, up to and past 2^24.
    for (int m : {4096, 4097}) {
        // The ends are m - 1 apart: 4095^2 = 16,769,025 stays below 2^24 = 16,777,216, and 4096^2
        // equals it.
        Volume volume = constantVolume(m, 1, 1, 10.0f);
        std::vector<int> keypoints{0, 3, 1000, m - 1};
        std::vector<float> w = graph(volume, keypoints);
        for (int a = 0; a < 4; a++)
            for (int b = 0; b < 4; b++)
                if (a != b) {
                    int d = keypoints[a] - keypoints[b];
                    EXPECT_EQ(float(std::sqrt(double(d * d))), w[a + b * 4]) << m << " " << a << " " << b;
                }
    }
}

TEST(EdgeGraph, EmptyAndSingleKeypoint)
{
    Volume volume = constantVolume(4, 4, 4, 1.0f);
    std::string printed;
    std::vector<float> none = graph(volume, {}, &printed);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ("", printed);
    std::vector<float> one = graph(volume, {17}, &printed);
    EXPECT_EQ(std::vector<float>{1e15f}, one);
    EXPECT_EQ("", printed);
}

TEST(EdgeGraph, CoincidingKeypointsWeighPointOneAndAreCountedInPairs)
{
    Volume volume = constantVolume(6, 6, 6, 0.0f);
    std::mt19937 rng(3);
    for (float& v : volume.data)
        v = float(rng() % 1000);
    // Pairs are counted, not extra keypoints: three on one voxel make three pairs, two and two
    // make 1 + 1 = 2.
    struct Case {
        std::vector<int> keypoints;
        std::string message;
    } cases[] = {
        {{10, 10, 40}, "1 duplicated keypoints!\n"},
        {{10, 10, 10, 40}, "3 duplicated keypoints!\n"},
        {{10, 10, 40, 40}, "2 duplicated keypoints!\n"},
        {{10, 11, 40}, ""},
    };
    for (const Case& c : cases) {
        std::string printed;
        std::vector<float> w = graph(volume, c.keypoints, &printed);
        EXPECT_EQ(c.message, printed);
        const int K = int(c.keypoints.size());
        for (int a = 0; a < K; a++)
            for (int b = 0; b < K; b++)
                if (a != b && c.keypoints[a] == c.keypoints[b]) {
                    // Both ends read the same average, so the intensity term is zero even in a
                    // random volume and the distance 0.1 used for coinciding voxels is left
                    // exactly.
                    EXPECT_EQ(0.1f, w[a + b * K]);
                }
    }
}

TEST(EdgeGraph, SymmetricAndMatchingTheBoxAverageWithRepeatedEdges)
{
    Volume volume = constantVolume(9, 7, 8, 0.0f);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> intensity(-1000.0f, 1000.0f);
    for (float& v : volume.data)
        v = intensity(rng);
    // Corners and edges as well as interior voxels.
    std::vector<int> keypoints{0, volume.at(8, 6, 7), volume.at(0, 6, 3), volume.at(4, 3, 4), volume.at(1, 0, 7)};
    for (int t = 0; t < 40; t++)
        keypoints.push_back(int(rng() % volume.data.size()));
    const int K = int(keypoints.size());
    std::vector<float> w = graph(volume, keypoints);

    for (int a = 0; a < K; a++)
        for (int b = 0; b < K; b++)
            ASSERT_EQ(0, std::memcmp(&w[a + b * K], &w[b + a * K], sizeof(float))) << a << " " << b;

    // Coordinates outside the volume repeat the border voxel. At a corner the offsets -2, -1 and 0
    // along each axis land on it, so it enters the sum 3 * 3 * 3 = 27 times.
    auto clamp = [](int c, int extent) { return std::min(std::max(c, 0), extent - 1); };
    auto boxAverage = [&](int p) {
        int k = p / (volume.m * volume.n), j = p / volume.m % volume.n, i = p % volume.m;
        double sum = 0.0;
        for (int dk = -2; dk <= 2; dk++)
            for (int dj = -2; dj <= 2; dj++)
                for (int di = -2; di <= 2; di++)
                    sum += volume.data[volume.at(clamp(i + di, volume.m), clamp(j + dj, volume.n),
                                                 clamp(k + dk, volume.o))];
        return sum / 125.0;
    };
    for (int a = 0; a < K; a++)
        for (int b = 0; b < K; b++) {
            if (a == b)
                continue;
            int pa = keypoints[a], pb = keypoints[b];
            int di = pa % volume.m - pb % volume.m;
            int dj = pa / volume.m % volume.n - pb / volume.m % volume.n;
            int dk = pa / (volume.m * volume.n) - pb / (volume.m * volume.n);
            double distance = pa == pb ? 0.1 : std::sqrt(double(di * di + dj * dj + dk * dk));
            // The intensity term is the difference of the two averages over 150: voxels 2 apart
            // whose averages differ by 300 weigh 2 + 2 = 4. Coinciding voxels count as 0.1 apart.
            double expected = distance + std::fabs(boxAverage(pa) - boxAverage(pb)) / 150.0;
            EXPECT_NEAR(expected, w[a + b * K], 1e-4 * expected) << a << " " << b;
        }
}

TEST(PrimsMST, OneAndTwoKeypoints)
{
    Tree one = prim({1e15f}, 1);
    EXPECT_EQ(std::vector<int>{0}, one.order);
    EXPECT_EQ(std::vector<int>{-1}, one.parents);
    EXPECT_EQ(-9.0f, one.edgeWeights[0]);

    Tree two = prim({1e15f, 2.5f, 2.5f, 1e15f}, 2);
    EXPECT_EQ((std::vector<int>{0, 1}), two.order);
    EXPECT_EQ((std::vector<int>{-1, 0}), two.parents);
    EXPECT_EQ(2.5f, two.edgeWeights[1]);
}

TEST(PrimsMST, EqualWeightsFollowTheHeapOrder)
{
    Tree four = prim(uniformGraph(4), 4);
    EXPECT_EQ((std::vector<int>{-1, 0, 0, 1}), four.parents);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), four.order);

    // Parent 2 puts keypoint 3 at depth 2, behind keypoint 4 at depth 1, so the breadth-first
    // order ends in 4, 3. With four keypoints depth and number agree and the order is 0 to 3.
    Tree five = prim(uniformGraph(5), 5);
    EXPECT_EQ((std::vector<int>{-1, 0, 0, 2, 0}), five.parents);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 3}), five.order);
}

TEST(PrimsMST, KeypointsOnALineFormAChain)
{
    // Neighbours on the line are 2 apart and the next ones 4, so each keypoint hangs from the one
    // before it.
    Volume volume = constantVolume(12, 3, 3, 50.0f);
    std::vector<int> keypoints;
    for (int i = 0; i < 12; i += 2)
        keypoints.push_back(volume.at(i, 1, 1));
    const int K = int(keypoints.size());
    Tree tree = prim(graph(volume, keypoints), K);
    for (int t = 0; t < K; t++) {
        EXPECT_EQ(t - 1, tree.parents[t]);
        EXPECT_EQ(t, tree.order[t]);
        if (t > 0) {
            EXPECT_EQ(2.0f, tree.edgeWeights[t]);
        }
    }
}

TEST(PrimsMST, CoincidingKeypointsAreJoinedDirectly)
{
    Volume volume = constantVolume(10, 10, 10, 0.0f);
    std::mt19937 rng(21);
    for (float& v : volume.data)
        v = float(rng() % 300);
    std::vector<int> keypoints{5, 222, 431, 222, 777, 902};
    Tree tree = prim(graph(volume, keypoints), 6);
    // Keypoints 1 and 3 share voxel 222. Their edge of 0.1 is lighter than an edge between
    // different voxels, which is at least 1, so it belongs to the tree; which end is the parent
    // depends on the one reached first.
    bool joined = tree.parents[3] == 1 || tree.parents[1] == 3;
    EXPECT_TRUE(joined);
    EXPECT_EQ(0.1f, tree.parents[3] == 1 ? tree.edgeWeights[3] : tree.edgeWeights[1]);
}

TEST(PrimsMST, TreeWeightMatchesBruteForceAndOrderIsBreadthFirst)
{
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> size(3, 60);
    // Coarse weights give many ties, which must not change the tree's weight.
    for (int trial = 0; trial < 30; trial++) {
        const int K = size(rng);
        // Five levels tie often, 100000 rarely. The weights are whole numbers, so their sums in
        // double are exact and the total doesn't depend on the order of adding.
        const int levelsOfWeight = trial % 2 == 0 ? 5 : 100000;
        std::vector<float> weights(size_t(K) * K);
        for (int a = 0; a < K; a++) {
            weights[a + size_t(a) * K] = 1e15f;
            for (int b = a + 1; b < K; b++)
                weights[a + size_t(b) * K] = weights[b + size_t(a) * K] = 1.0f + float(rng() % levelsOfWeight);
        }
        Tree tree = prim(weights, K);

        // Array-based Prim as the oracle for the total weight.
        std::vector<double> best(K, 1e300);
        std::vector<char> done(K, 0);
        best[0] = 0.0;
        double oracle = 0.0;
        for (int step = 0; step < K; step++) {
            int pick = -1;
            for (int v = 0; v < K; v++)
                if (!done[v] && (pick < 0 || best[v] < best[pick]))
                    pick = v;
            done[pick] = 1;
            oracle += best[pick];
            for (int v = 0; v < K; v++)
                if (!done[v])
                    best[v] = std::min(best[v], double(weights[pick + size_t(v) * K]));
        }

        double total = 0.0;
        // A depth of -1 marks a keypoint not yet met in the order, so a child listed before its
        // parent is caught before its depth is computed.
        std::vector<int> depth(K, -1);
        ASSERT_EQ(0, tree.order[0]);
        ASSERT_EQ(-1, tree.parents[0]);
        depth[0] = 0;
        for (int s = 1; s < K; s++) {
            int t = tree.order[s], p = tree.parents[t];
            ASSERT_GE(p, 0);
            ASSERT_GE(depth[p], 0) << "parent after child";
            EXPECT_EQ(weights[p + size_t(t) * K], tree.edgeWeights[t]);
            depth[t] = depth[p] + 1;
            int previous = tree.order[s - 1];
            // Both comparisons are strict, so a keypoint listed twice fails here as well as one
            // out of order.
            EXPECT_TRUE(depth[previous] < depth[t] || (depth[previous] == depth[t] && previous < t));
            total += tree.edgeWeights[t];
        }
        EXPECT_DOUBLE_EQ(oracle, total) << "trial " << trial;
    }
}

namespace {

// Prim's loop as plainly as it reads: columns of the matrix into a standard
// priority queue. Both library paths (contiguous rows for a symmetric
// matrix, columns otherwise) must give its tree exactly.
Tree plainPrim(const std::vector<float>& weights, int K)
{
    Tree tree{std::vector<int>(K), std::vector<int>(K), std::vector<float>(K, -9.0f)};
    std::vector<char> in(K, 0);
    std::vector<std::pair<int, int>> levels(K, {0, 0});
    // std::priority_queue puts the greatest element by Edge's operator< on top, so that operator
    // decides both which weight comes first and how ties fall.
    std::priority_queue<Edge> queue;
    in[0] = 1;
    tree.parents[0] = -1;
    int a = 0;
    for (int step = 1; step < K; step++) {
        // All K edges of the newest keypoint go in, including its own diagonal and edges to
        // keypoints already joined, which are thrown away when popped. An edge to each open
        // keypoint is pushed too, so the queue can't run dry before an acceptable one appears.
        for (int j = 0; j < K; j++)
            queue.push(Edge{weights[a + size_t(j) * K], a, j});
        Edge e = queue.top();
        queue.pop();
        while (!(in[e.parent] && !in[e.child])) {
            e = queue.top();
            queue.pop();
        }
        in[e.child] = 1;
        tree.edgeWeights[e.child] = e.weight;
        tree.parents[e.child] = e.parent;
        // Pairs of depth and number sort into the breadth-first order: the initial (0, 0) is right
        // for the root, and the others get their parent's depth plus one.
        levels[e.child] = {levels[e.parent].first + 1, e.child};
        a = e.child;
    }
    std::sort(levels.begin(), levels.end());
    for (int s = 0; s < K; s++)
        tree.order[s] = levels[s].second;
    return tree;
}

}  // namespace

// Pushes and pops interleaved, most weights tied (NaN among them): the edge
// heap hands out the same edges in the same order as a standard priority
// queue over Edge, with either width of ends.
template <class Ends>
void expectHeapOrderOfStandardQueue(int largestEnd)
{
    std::mt19937 rng(17);
    EdgeHeap<Ends> heap(20000);
    std::priority_queue<Edge> queue;
    for (int round = 0; round < 20000; round++) {
        if (queue.empty() || rng() % 3 != 0) {
            float weight = rng() % 50 == 0 ? std::nanf("") : float(rng() % 6);
            int parent = int(rng() % unsigned(largestEnd + 1)), child = int(rng() % unsigned(largestEnd + 1));
            heap.push(weight, parent, child);
            queue.push(Edge{weight, parent, child});
        } else {
            const Edge e = queue.top();
            ASSERT_EQ(e.parent, heap.topParent()) << round;
            ASSERT_EQ(e.child, heap.topChild()) << round;
            // NaN differs from itself, so the weights are compared by being NaN or not; the two
            // ends identify the edge.
            ASSERT_EQ(std::isnan(e.weight), std::isnan(heap.topWeight())) << round;
            queue.pop();
            heap.pop();
        }
        ASSERT_EQ(queue.size(), heap.size());
    }
}

TEST(EdgeHeap, PopsEqualWeightsInTheOrderOfAStandardQueue)
{
    // Two ends up to 65535 fit in 32 bits together; 3000000 needs 22 bits per end and therefore
    // the wider type.
    expectHeapOrderOfStandardQueue<uint32_t>(65535);
    expectHeapOrderOfStandardQueue<uint64_t>(3000000);
}

// Prim's use: batches pushed, then pops while the top is at most the bound;
// weights from a few levels so that most entries tie. The bounded heap must
// hand out the very entries the whole heap does, through the growth of its
// table and the deletions that move its runs.
TEST(BoundedEdgeHeap, HandsOutTheLightEntriesInTheOrderOfTheWholeHeap)
{
    for (unsigned seed = 0; seed < 40; seed++) {
        std::mt19937 rng(seed);
        // Weights run from 0 to 11 and the bound from 0 to 7, so between one and eight of the
        // twelve levels are light; the heavier entries are pushed but stay unpopped.
        const float bound = float(rng() % 8);
        // 2500 rounds of at most 60 pushes make 150000 entries at most, below the 200000 given
        // here.
        EdgeHeap<uint32_t> whole(200000);
        BoundedEdgeHeap light(bound);
        int popped = 0;
        for (int round = 0; round < 2500; round++) {
            const int batch = 1 + int(rng() % 60);
            for (int t = 0; t < batch; t++) {
                const float weight = float(rng() % 12);
                const int parent = int(rng() % 65536), child = int(rng() % 65536);
                whole.push(weight, parent, child);
                light.push(weight, parent, child);
            }
            const int pops = int(rng() % 60);
            for (int t = 0; t < pops && !whole.empty() && whole.topWeight() <= bound; t++, popped++) {
                ASSERT_TRUE(light.topKnown()) << seed << " " << round;
                ASSERT_EQ(whole.topWeight(), light.topWeight()) << seed << " " << round;
                ASSERT_EQ(whole.topParent(), light.topParent()) << seed << " " << round;
                ASSERT_EQ(whole.topChild(), light.topChild()) << seed << " " << round;
                whole.pop();
                light.pop();
            }
            // The bounded heap has to count the heavy entries too, though none of them is popped:
            // its size is compared with that of a heap holding them all.
            ASSERT_EQ(whole.size(), light.size());
        }
        // Makes sure the seed really exercised the pops, since the checks inside the loop run only
        // when a light entry is on top.
        EXPECT_GT(popped, 1000) << seed;
    }
}

TEST(PrimsMST, SymmetricAndGeneralMatricesMatchThePlainLoop)
{
    std::mt19937 rng(31);
    for (int trial = 0; trial < 20; trial++) {
        const int K = 2 + int(rng() % 70);
        const bool symmetric = trial % 2 == 0;
        std::vector<float> weights(size_t(K) * K);
        for (int a = 0; a < K; a++)
            for (int b = 0; b < K; b++) {
                // Entries with a > b copy their mirror, which exists already because the outer
                // loop handled the smaller index first. Odd trials draw both halves separately, so
                // the direction of an edge matters there.
                if (a == b)
                    weights[a + size_t(b) * K] = 1e15f;
                else if (!symmetric || a < b)
                    weights[a + size_t(b) * K] = 1.0f + float(rng() % 4);
                else
                    weights[a + size_t(b) * K] = weights[b + size_t(a) * K];
            }
        Tree expected = plainPrim(weights, K);
        Tree tree = prim(weights, K);
        EXPECT_EQ(expected.order, tree.order) << "trial " << trial;
        EXPECT_EQ(expected.parents, tree.parents) << "trial " << trial;
        for (int t = 1; t < K; t++)
            EXPECT_EQ(expected.edgeWeights[t], tree.edgeWeights[t]) << "trial " << trial;
    }
}

namespace {

// The whole-volume route of edgeGraph: three filter1 passes.
std::vector<float> filteredVolume(Volume& volume)
{
    // The result of each pass feeds the next, a and b taking turns as target. The direction order
    // 1, 2, 3 matters for the rounding, and the comparison is bit for bit.
    const float kernel[5] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    std::vector<float> a(volume.data.size()), b(volume.data.size());
    filter1(volume.data.data(), a.data(), volume.m, volume.n, volume.o, kernel, 5, 1);
    filter1(a.data(), b.data(), volume.m, volume.n, volume.o, kernel, 5, 2);
    filter1(b.data(), a.data(), volume.m, volume.n, volume.o, kernel, 5, 3);
    return a;
}

Tree matrixFreeTree(Volume& volume, const std::vector<int>& keypoints, std::string* printed = nullptr)
{
    // spanningTree takes the keypoints and the image where primsMST takes a finished matrix; the
    // filler and the capture are those of prim and graph, so the results compare directly.
    const int K = int(keypoints.size());
    Tree tree{std::vector<int>(K, -9), std::vector<int>(K, -9), std::vector<float>(K, -9.0f)};
    testing::internal::CaptureStdout();
    spanningTree(tree.order.data(), tree.parents.data(), tree.edgeWeights.data(), keypoints, volume.image());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return tree;
}

// spanningTree against primsMST on edgeGraph's matrix: same message, same
// tree bit for bit, for several worker counts.
void expectSameTreeAsTheHeap(Volume& volume, const std::vector<int>& keypoints, const std::string& label)
{
    const int K = int(keypoints.size());
    std::string expectedMessage;
    Tree expected = prim(graph(volume, keypoints, &expectedMessage), K);
    for (int workers : {1, 2, 7}) {
        setWorkerCount(workers);
        std::string message;
        Tree tree = matrixFreeTree(volume, keypoints, &message);
        EXPECT_EQ(expectedMessage, message) << label << " workers " << workers;
        EXPECT_EQ(expected.order, tree.order) << label << " workers " << workers;
        EXPECT_EQ(expected.parents, tree.parents) << label << " workers " << workers;
        // Bits are compared because a weight may be NaN when intensities are not finite, and an
        // equality check would then fail on identical values. Counting starts at 1 as the root has
        // no edge.
        for (int t = 1; t < K; t++)
            ASSERT_EQ(0, std::memcmp(&expected.edgeWeights[t], &tree.edgeWeights[t], sizeof(float)))
                << label << " workers " << workers << " keypoint " << t;
    }
    // Goes back to 0 so that later tests don't run with the 7 workers of the last pass.
    setWorkerCount(0);
}

std::vector<int> randomKeypoints(std::mt19937& rng, const Volume& volume, int K)
{
    std::vector<int> keypoints(K);
    for (int& p : keypoints)
        p = int(rng() % volume.data.size());
    return keypoints;
}

// K different voxels in random order (coinciding keypoints always tie).
std::vector<int> distinctKeypoints(std::mt19937& rng, const Volume& volume, int K)
{
    // Shuffles all voxels and keeps the first K, which rules out repeats. K must not exceed the
    // number of voxels, or resize would append zeros.
    std::vector<int> all(volume.data.size());
    for (size_t p = 0; p < all.size(); p++)
        all[p] = int(p);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(size_t(K));
    return all;
}

// A volume of intensities drawn uniformly from lung to soft tissue.
Volume noisyVolume(std::mt19937& rng, int m, int n, int o)
{
    Volume volume = constantVolume(m, n, o, 0.0f);
    std::uniform_real_distribution<float> intensity(-1000.0f, 400.0f);
    for (float& v : volume.data)
        v = intensity(rng);
    return volume;
}

// count of the keypoints repeated (keypoints that meet on one voxel), all shuffled.
void addRepeats(std::mt19937& rng, std::vector<int>& keypoints, int count)
{
    // Draws from the growing list, so one voxel can end up there three times or more.
    for (int t = 0; t < count; t++)
        keypoints.push_back(keypoints[rng() % keypoints.size()]);
    std::shuffle(keypoints.begin(), keypoints.end(), rng);
}

}  // namespace

TEST(KeypointBoxAverage, EqualsTheThreeWholeVolumePassesBitForBit)
{
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> intensity(-1000.0f, 1000.0f);
    // Extents below the kernel's reach clamp on both sides at once.
    const int extents[][3] = {{9, 7, 8}, {1, 1, 1}, {2, 3, 1}, {4, 1, 6}, {13, 5, 2}};
    for (const auto& e : extents) {
        Volume volume = constantVolume(e[0], e[1], e[2], 0.0f);
        for (float& v : volume.data)
            v = intensity(rng);
        // memcmp tells -0 from 0. In the 1 x 1 x 1 volume this is the sole intensity, so both
        // routes must treat the sign of zero alike.
        volume.data[0] = -0.0f;
        // Each voxel is a keypoint in voxel order, so entry p of both results belongs to voxel p.
        std::vector<int> keypoints(volume.data.size());
        for (size_t p = 0; p < keypoints.size(); p++)
            keypoints[p] = int(p);
        std::vector<float> whole = filteredVolume(volume);
        std::vector<float> atKeypoints = keypointBoxAverage(keypoints, volume.image());
        ASSERT_EQ(whole.size(), atKeypoints.size());
        EXPECT_EQ(0, std::memcmp(whole.data(), atKeypoints.data(), whole.size() * sizeof(float)))
            << e[0] << "x" << e[1] << "x" << e[2];
    }
}

TEST(SpanningTree, OneAndTwoKeypoints)
{
    Volume volume = constantVolume(5, 5, 5, 3.0f);
    std::string printed;
    Tree one = matrixFreeTree(volume, {62}, &printed);
    EXPECT_EQ(std::vector<int>{0}, one.order);
    EXPECT_EQ(std::vector<int>{-1}, one.parents);
    EXPECT_EQ(-9.0f, one.edgeWeights[0]);
    EXPECT_EQ("", printed);
    Tree two = matrixFreeTree(volume, {62, 63}, &printed);
    EXPECT_EQ((std::vector<int>{0, 1}), two.order);
    EXPECT_EQ((std::vector<int>{-1, 0}), two.parents);
    EXPECT_EQ(1.0f, two.edgeWeights[1]);
    EXPECT_EQ("", printed);
}

TEST(SpanningTree, AllEdgesEqualFollowTheHeapOrder)
{
    // Four corners of a regular tetrahedron, and five keypoints on one voxel.
    Volume volume = constantVolume(4, 4, 4, 7.0f);
    std::string printed;
    // Each pair of these corners differs in two coordinates, so all six edges weigh the root of 2
    // and the expected tree is the one primsMST gives for uniformGraph(4).
    Tree four = matrixFreeTree(volume, {volume.at(0, 0, 0), volume.at(1, 1, 0), volume.at(1, 0, 1), volume.at(0, 1, 1)},
                               &printed);
    EXPECT_EQ((std::vector<int>{-1, 0, 0, 1}), four.parents);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), four.order);
    EXPECT_EQ("", printed);
    EXPECT_EQ(float(std::sqrt(2.0)), four.edgeWeights[3]);

    // Five keypoints on one voxel form 5 * 4 / 2 = 10 pairs, each weighing 0.1; the expected
    // parents equal those of uniformGraph(5).
    Tree five = matrixFreeTree(volume, std::vector<int>(5, 21), &printed);
    EXPECT_EQ((std::vector<int>{-1, 0, 0, 2, 0}), five.parents);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 3}), five.order);
    EXPECT_EQ("10 duplicated keypoints!\n", printed);
    EXPECT_EQ(0.1f, five.edgeWeights[4]);
}

TEST(SpanningTree, MatchesTheHeapOnRandomVolumes)
{
    // Continuous intensities rarely tie; a few integer levels tie often.
    std::mt19937 rng(57);
    struct Case {
        int levels;  // 0: continuous
        int K;
    } cases[] = {{0, 2}, {0, 3}, {0, 40}, {0, 250}, {0, 2600}, {3, 30}, {3, 200}, {40, 500}, {1000, 2600}};
    for (const Case& c : cases) {
        Volume volume = constantVolume(30, 26, 22, 0.0f);
        std::uniform_real_distribution<float> intensity(-1000.0f, 400.0f);
        // With levels = 3 the intensities are -1000, -963 and -926. The volume has 30 * 26 * 22 =
        // 17160 voxels, enough for 2600 distinct keypoints.
        for (float& v : volume.data)
            v = c.levels == 0 ? intensity(rng) : float(int(rng() % c.levels) * 37 - 1000);
        expectSameTreeAsTheHeap(volume, distinctKeypoints(rng, volume, c.K),
                                "levels " + std::to_string(c.levels) + " K " + std::to_string(c.K));
    }
}

TEST(SpanningTree, MatchesTheHeapOnLatticesAndDuplicates)
{
    std::mt19937 rng(60);
    // A constant volume: every weight is a lattice distance.
    Volume flat = constantVolume(20, 20, 20, -1000.0f);
    std::vector<int> lattice;
    for (int k = 1; k < 20; k += 3)
        for (int j = 2; j < 20; j += 4)
            for (int i = 0; i < 20; i += 2)
                lattice.push_back(flat.at(i, j, k));
    // 7 * 5 * 10 = 350 keypoints, spaced 2, 4 and 3 along i, j and k. Shuffling separates a
    // keypoint's number from its place, so ties are not settled in lattice order.
    std::shuffle(lattice.begin(), lattice.end(), rng);
    expectSameTreeAsTheHeap(flat, lattice, "lattice");

    // A lattice over a gradient along i: ties only between mirror images.
    Volume ramp = constantVolume(20, 20, 20, 0.0f);
    // Away from the borders the average equals the centre's 15 * i, so a step of 2 along i weighs
    // 2 + 30 / 150 = 2.2, while steps along j and k keep their bare 4 and 3.
    for (int k = 0; k < 20; k++)
        for (int j = 0; j < 20; j++)
            for (int i = 0; i < 20; i++)
                ramp.data[ramp.at(i, j, k)] = float(i * 15);
    expectSameTreeAsTheHeap(ramp, lattice, "ramp");

    // Random keypoints with repeats, in a random volume.
    Volume noisy = constantVolume(12, 11, 10, 0.0f);
    for (float& v : noisy.data)
        v = float(rng() % 2000);
    std::vector<int> repeated = randomKeypoints(rng, noisy, 60);
    addRepeats(rng, repeated, 20);
    expectSameTreeAsTheHeap(noisy, repeated, "repeats");

    // Sparse keypoints on a large lattice, one tie late in the tree.
    std::vector<int> line;
    for (int i = 0; i < 20; i += 3)
        line.push_back(noisy.at(i % 12, i / 12, 5));
    expectSameTreeAsTheHeap(noisy, line, "line");
}

TEST(SpanningTree, MatchesTheHeapWhereSparseKeypointsTie)
{
    // Registration's case: keypoints sparse in a large volume, a few of them
    // on one voxel (matches that meet), so only the queue's order decides.
    std::mt19937 rng(66);
    Volume noisy = noisyVolume(rng, 80, 70, 60);
    std::vector<int> meeting = distinctKeypoints(rng, noisy, 2000);
    addRepeats(rng, meeting, 40);
    expectSameTreeAsTheHeap(noisy, meeting, "meeting");

    // A lattice in a constant volume, with repeats: ties at every step.
    Volume flat = constantVolume(40, 40, 34, -1000.0f);
    std::vector<int> lattice;
    // 12 * 13 * 13 = 2028 keypoints at spacing 3 along each axis; the 10 repeats add edges of 0.1
    // among the many of weight 3.
    for (int k = 0; k < 34; k += 3)
        for (int j = 1; j < 40; j += 3)
            for (int i = 2; i < 40; i += 3)
                lattice.push_back(flat.at(i, j, k));
    addRepeats(rng, lattice, 10);
    expectSameTreeAsTheHeap(flat, lattice, "flat lattice");
}

TEST(SpanningTree, NonFiniteIntensitiesLeaveTheChoiceToTheHeap)
{
    std::mt19937 rng(62);
    Volume volume = constantVolume(15, 15, 15, 0.0f);
    for (float& v : volume.data)
        v = float(rng() % 500);
    // The box average spreads each value over its reach of 2: 125 voxels around (7, 7, 7) and, cut
    // by the border, 4 * 5 * 5 = 100 around (1, 2, 3). On average 120 * 225 / 3375 = 8 keypoints
    // are hit, and two infinite averages subtract to NaN.
    volume.data[volume.at(7, 7, 7)] = std::nanf("");
    volume.data[volume.at(1, 2, 3)] = INFINITY;
    expectSameTreeAsTheHeap(volume, randomKeypoints(rng, volume, 120), "non-finite");
}

TEST(SpanningTree, SinglePrecisionRootsOfSmallSquaresEqualTheRoundedDoubleRoots)
{
    // The four-wide update takes sqrtf of exact squared distances below 2^24.
    int mismatches = 0;
    for (int d2 = 0; d2 < (1 << 24); d2++) {
        // Whole numbers below 2^24 are exact in float, so the two roots can differ by rounding
        // alone. The loop tries all 16,777,216 of them and counts mismatches, giving one failure
        // instead of a flood.
        float single = std::sqrt(float(d2)), fromDouble = float(std::sqrt(double(d2)));
        mismatches += std::memcmp(&single, &fromDouble, sizeof(float)) != 0;
    }
    EXPECT_EQ(0, mismatches);
}

TEST(SpanningTree, MatchesTheHeapWhenDistancesExceedTheFourWideRange)
{
    std::mt19937 rng(64);
    Volume line = noisyVolume(rng, 6000, 1, 1);
    std::vector<int> keypoints = distinctKeypoints(rng, line, 50);
    keypoints[0] = 0;
    // 5999^2 = 35,988,001 against 2^24 = 16,777,216. Pairs at most 4095 apart stay below that
    // limit, so one run can mix both ranges.
    keypoints[1] = 5999;  // squared distance above 2^24
    expectSameTreeAsTheHeap(line, keypoints, "long line");
}

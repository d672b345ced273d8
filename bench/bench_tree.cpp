// Keypoint graph plus spanning tree, the cube transform, and tree message
// passing at registration sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "runtime/parallel.h"
#include "graph/regularise.h"
#include "graph/transforms.h"
#include "graph/tree.h"

namespace {

// Times the steps that lead from keypoints to regularised costs: the edge weights, the spanning
// tree, the cube transform and the message passing along the tree. The tree is built in two ways,
// through a full K x K weight matrix or directly from the keypoints and the image, and timeAndPeak
// reports time and memory for both so that they can be compared. The benchmarks that need an image
// share one random volume, built on first use.
const int volumeM = 192, volumeN = 160, volumeO = 160;

std::vector<float>& chestLikeVolume()
{
    static std::vector<float> volume = [] {
        std::vector<float> v(size_t(volumeM) * volumeN * volumeO);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> hu(-1000.0f, 400.0f);
        for (float& x : v)
            x = hu(rng);
        return v;
    }();
    return volume;
}

const Image& volumeImage()
{
    static const Image image(chestLikeVolume(), {volumeM, volumeN, volumeO});
    return image;
}

// Returns K sorted voxel indices. Duplicates are possible, as the draws are independent, so
// callers that need distinct ones use distinctKeypoints.
std::vector<int> randomKeypoints(int K, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<int> keypoints(K);
    for (int& p : keypoints)
        p = int(rng() % chestLikeVolume().size());
    std::sort(keypoints.begin(), keypoints.end());
    return keypoints;
}

void BM_EdgeGraph(benchmark::State& state)
{
    const int K = int(state.range(0));
    std::vector<int> keypoints = randomKeypoints(K, 2);
    // One float per ordered pair of keypoints, so memory grows with the square of K: 64 MB at K =
    // 4000.
    std::vector<float> weights(size_t(K) * K);
    for (auto _ : state) {
        edgeGraph(weights.data(), keypoints, volumeImage());
        benchmark::DoNotOptimize(weights.data());
    }
}
BENCHMARK(BM_EdgeGraph)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_PrimsMST(benchmark::State& state)
{
    const int K = int(state.range(0));
    std::vector<int> keypoints = randomKeypoints(K, 2);
    std::vector<float> weights(size_t(K) * K);
    // The weights are prepared before the loop, so only the tree construction is timed.
    edgeGraph(weights.data(), keypoints, volumeImage());
    std::vector<int> order(K), parents(K);
    std::vector<float> edgeWeights(K);
    for (auto _ : state) {
        primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);
        benchmark::DoNotOptimize(order.data());
    }
}
BENCHMARK(BM_PrimsMST)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Distinct keypoints: nothing ties, the matrix-free tree stays dense.
std::vector<int> distinctKeypoints(int K, unsigned seed)
{
    // Twice as many draws as needed, so that K are left once duplicates are gone. If fewer were
    // left, resize would fill up with index 0. std::unique removes only neighbouring duplicates
    // and relies on randomKeypoints returning a sorted list.
    std::vector<int> keypoints = randomKeypoints(2 * K, seed);
    keypoints.erase(std::unique(keypoints.begin(), keypoints.end()), keypoints.end());
    // The list is sorted here, so cutting it without a shuffle would keep only the lowest indices
    // and crowd the keypoints into the first slices of the volume.
    std::shuffle(keypoints.begin(), keypoints.end(), std::mt19937(seed));
    keypoints.resize(size_t(K));
    std::sort(keypoints.begin(), keypoints.end());
    return keypoints;
}

// Resident memory in kB from /proc/self/status (VmRSS, VmHWM).
long statusKilobytes(const char* field)
{
    // The field name must include its colon, because the number is parsed from what follows it:
    // stol skips the blanks and stops before the unit. The result is -1 if no line starts with the
    // name.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Runs job once per iteration and reports the resident peak above the
// level before the first run, in MB (the kernel's peak is reset first).
template <class Job>
void timeAndPeak(benchmark::State& state, const Job& job)
{
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Read after the reset and before the first run, so buffers the caller has already filled are
    // not counted. Only what the job adds shows up in the peak.
    const long before = statusKilobytes("VmRSS:");
    for (auto _ : state)
        job();
    state.counters["peak_MB"] = double(statusKilobytes("VmHWM:") - before) / 1024.0;
}

// The former route of regularisationMST: the K x K matrix, then the heap.
void BM_TreeMatrixAndHeap(benchmark::State& state)
{
    const int K = int(state.range(0));
    std::vector<int> keypoints = distinctKeypoints(K, 6);
    std::vector<int> order(K), parents(K);
    std::vector<float> edgeWeights(K);
    timeAndPeak(state, [&] {
        // Allocated inside the job so that it counts towards the peak: 324 million bytes at K =
        // 9000.
        std::vector<float> weights(size_t(K) * K);
        edgeGraph(weights.data(), keypoints, volumeImage());
        primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);
        benchmark::DoNotOptimize(order.data());
    });
}
BENCHMARK(BM_TreeMatrixAndHeap)->Arg(4300)->Arg(9000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The matrix-free tree; range(1) workers, range(2) = 1 puts coinciding
// keypoints in (a tie: the heap's order decides, through its light entries).
void BM_SpanningTree(benchmark::State& state)
{
    const int K = int(state.range(0));
    std::vector<int> keypoints = distinctKeypoints(K, 6);
    // Makes two keypoints coincide. For K = 4300, entry 2150 becomes a copy of entry 1433, and the
    // list is then no longer in ascending order.
    if (state.range(2))
        keypoints[K / 2] = keypoints[K / 3];
    std::vector<int> order(K), parents(K);
    std::vector<float> edgeWeights(K);
    setWorkerCount(int(state.range(1)));
    timeAndPeak(state, [&] {
        spanningTree(order.data(), parents.data(), edgeWeights.data(), keypoints, volumeImage());
        benchmark::DoNotOptimize(order.data());
    });
    setWorkerCount(0);
}
BENCHMARK(BM_SpanningTree)
    ->ArgNames({"K", "workers", "tie"})
    ->Args({4300, 1, 0})
    ->Args({4300, 4, 0})
    ->Args({9000, 1, 0})
    ->Args({9000, 2, 0})
    ->Args({9000, 4, 0})
    ->Args({9000, 8, 0})
    ->Args({4300, 4, 1})
    ->Args({9000, 4, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Dt3x(benchmark::State& state)
{
    const int D = int(state.range(0));
    const size_t J = size_t(D) * D * D;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(0.0f, 50.0f);
    std::vector<float> input(J), cube(J);
    std::vector<int> indices(J);
    for (float& v : input)
        v = value(rng);
    for (auto _ : state) {
        // dt3x overwrites the cube, so the input is restored before each call. This copy is part
        // of the measured time.
        cube = input;
        dt3x(cube.data(), indices.data(), D, 0.3f, -0.7f, 1.2f);
        benchmark::DoNotOptimize(cube.data());
    }
}
BENCHMARK(BM_Dt3x)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);

void BM_Regularisation(benchmark::State& state)
{
    const int K = int(state.range(0));
    const int r = int(state.range(1));
    const int D = 2 * r + 1;
    // Number of labels per keypoint, one for each displacement in a cube of side D: r = 16 gives D
    // = 33 and J = 35937.
    const size_t J = size_t(D) * D * D;
    std::vector<int> keypoints = randomKeypoints(K, 4);
    std::vector<float> weights(size_t(K) * K);
    edgeGraph(weights.data(), keypoints, volumeImage());
    std::vector<int> order(K), parents(K), labels(K);
    std::vector<float> edgeWeights(K);
    primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);
    // Swapping with an empty vector really frees the K x K matrix, which clear() would not do. The
    // tree arrays hold what the loop needs from it.
    std::vector<float>().swap(weights);
    // Costs and marginals hold J floats for each keypoint, about 137 MiB apiece for K = 1000 and r
    // = 16.
    std::vector<float> costs(size_t(K) * J), marginals(costs.size()), offsets(3 * size_t(K), 0.0f);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 30.0f);
    for (float& c : costs)
        c = value(rng);
    for (auto _ : state) {
        regularisation(marginals.data(), labels.data(), costs.data(), order.data(), parents.data(),
                       edgeWeights.data(), offsets.data(), r, 3, K);
        benchmark::DoNotOptimize(marginals.data());
    }
}
BENCHMARK(BM_Regularisation)->Args({1000, 16})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// Patch similarity cost at both levels' default parameters (level 1 also on each
// instruction-set path), the packed descriptor and the patch alignment, on a 192 x 160 x 160 volume
// with a fixed seed. -T N sets the worker count of the descriptor (the cost
// runs on the calling thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "descriptors/cost.h"
#include "descriptors/mind.h"
#include "descriptors/patchalign.h"
#include "runtime/parallel.h"
#include "runtime/simd.h"
#include "workermain.h"

namespace {

const int M = 192, N = 160, O = 160;

// Random words with the 60 descriptor bits, shared by all cost benchmarks.
const Descriptor& randomWords(int seed)
{
    static Descriptor words[2];
    Descriptor& w = words[seed & 1];
    if (w.words.empty()) {
        std::mt19937_64 rng(seed);
        w.words = AlignedBuffer<uint64_t>(size_t(M) * N * O);
        w.m = M, w.n = N, w.o = O;
        for (uint64_t& x : w.words)
            x = rng() & ((uint64_t(1) << 60) - 1);
    }
    return w;
}

// Random voxels at least margin voxels from every face.
std::vector<int> randomKeypoints(int count, int margin)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pi(margin, M - 1 - margin), pj(margin, N - 1 - margin),
        pk(margin, O - 1 - margin);
    std::vector<int> keypoints(count);
    for (int& x : keypoints) {
        int i = pi(rng), j = pj(rng), k = pk(rng);
        x = i + M * (j + N * k);
    }
    return keypoints;
}

void costBenchmark(benchmark::State& state, int R, int r, int q, int S, int margin = 0)
{
    const Descriptor& fixed = randomWords(1);
    const Descriptor& moving = randomWords(2);
    std::vector<int> keypoints = randomKeypoints(1000, margin);
    int J = labelCount(r);
    int perAxis = (2 * R + 1 + S - 1) / S;
    double P = double(perAxis) * perAxis * perAxis;
    std::vector<float> cost(keypoints.size() * size_t(J));
    for (auto _ : state) {
        similarityCost(cost.data(), fixed, moving, keypoints, R, r, q, S, 1.0f);
        benchmark::DoNotOptimize(cost.data());
        benchmark::ClobberMemory();
    }
    double comparisons = double(keypoints.size()) * P * J;
    state.counters["comparisons/s"] =
        benchmark::Counter(comparisons, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_similarityCostLevel0(benchmark::State& state)
{
    costBenchmark(state, 3, 16, 2, 2);
}

// Keypoints whose whole search range lies inside the grid.
void BM_similarityCostLevel0Interior(benchmark::State& state)
{
    costBenchmark(state, 3, 16, 2, 2, 3 + 16 * 2);
}

void BM_similarityCostLevel1(benchmark::State& state)
{
    costBenchmark(state, 2, 8, 1, 1);
}

// Level 1 on each instruction-set path (argument: plain, sse2, popcnt, avx2).
void BM_similarityCostLevel1Path(benchmark::State& state)
{
    const SimdPath path = SimdPath(state.range(0));
    if (!simdPathSupported(path)) {
        state.SkipWithError("path not supported here");
        return;
    }
    state.SetLabel(simdPathName(path));
    setSimdPath(path);
    costBenchmark(state, 2, 8, 1, 1);
    resetSimdPath();
}

// A smooth pattern with noise, so the channels are not all equal.
const std::vector<float>& patternVolume(unsigned seed)
{
    static std::vector<float> volumes[2];
    std::vector<float>& volume = volumes[seed & 1];
    if (volume.empty()) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> noise(0.0f, 100.0f);
        volume.resize(size_t(M) * N * O);
        for (int k = 0; k < O; k++)
            for (int j = 0; j < N; j++)
                for (int i = 0; i < M; i++)
                    volume[i + size_t(M) * (j + size_t(N) * k)] =
                        float((i * 7 + j * 3 + k * 5) % 97) * 10.0f + noise(rng);
    }
    return volume;
}

const Image& patternImage(unsigned seed)
{
    static Image images[2];
    Image& image = images[seed & 1];
    if (image.data.empty())
        image = Image(patternVolume(seed), {M, N, O});
    return image;
}

void BM_quantisedMIND(benchmark::State& state)
{
    const Image& image = patternImage(3);
    for (auto _ : state) {
        Descriptor packed = quantisedMIND(image, 1, 0.8f);
        benchmark::DoNotOptimize(packed.words.data());
    }
}

// The registration level's two descriptors: two calls side by side on two
// threads (each then splitting its own work again), or one after the other
// with all workers each.
void BM_twoDescriptorsSideBySide(benchmark::State& state)
{
    const Image* images[2] = {&patternImage(3), &patternImage(4)};
    for (auto _ : state) {
        Descriptor packed[2];
        parallelFor(2, [&](int64_t from, int64_t to) {
            for (int64_t which = from; which < to; which++)
                packed[which] = quantisedMIND(*images[which], 1, 0.8f);
        });
        for (Descriptor& p : packed)
            benchmark::DoNotOptimize(p.words.data());
    }
}

void BM_twoDescriptorsInTurn(benchmark::State& state)
{
    const Image* images[2] = {&patternImage(3), &patternImage(4)};
    for (auto _ : state) {
        for (const Image* image : images) {
            Descriptor packed = quantisedMIND(*image, 1, 0.8f);
            benchmark::DoNotOptimize(packed.words.data());
        }
    }
}

}  // namespace

BENCHMARK(BM_similarityCostLevel0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_similarityCostLevel0Interior)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_similarityCostLevel1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_similarityCostLevel1Path)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(int(SimdPath::plain))
    ->Arg(int(SimdPath::popcnt))
    ->Arg(int(SimdPath::avx2));
// The accurate path's patch alignment of 4,000 matches (the size of a lung's
// last level) between two pattern volumes, prior field zero.
void BM_alignPatches(benchmark::State& state)
{
    const Image& fixed = patternImage(3);
    const Image& moving = patternImage(4);
    Image mask(fixed.grid());
    std::fill(mask.data.begin(), mask.data.end(), 1.0f);
    const std::vector<float> prior(fieldPlaneCount * size_t(fixed.grid().voxelCount()), 0.0f);
    const std::vector<int> points = randomKeypoints(4000, 8);
    for (auto _ : state) {
        std::vector<float> displacements(3 * points.size(), 0.0f);
        benchmark::DoNotOptimize(alignPatches(displacements, points, fixed, mask, moving, prior.data()).shifted.data());
    }
}

BENCHMARK(BM_alignPatches)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_quantisedMIND)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_twoDescriptorsSideBySide)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_twoDescriptorsInTurn)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) { return runBenchmarksWithWorkers(argc, argv); }

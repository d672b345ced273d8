// The label-cube min-convolution at both levels' cube sides, portable path
// against the vector path (with and without the index cube), on random costs
// and on a smooth bowl with noise (closer to real similarity costs: few drops
// from the envelope). perRegularisation is the implied transform time of one
// regularisation call: 2 (K - 1) transforms, K about 4300 at level 0 (D = 33)
// and about 9000 at level 1 (D = 17).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "graph/transforms.h"
#include "runtime/simd.h"

namespace {

std::vector<float> costCube(int D, bool smooth)
{
    const size_t J = size_t(D) * D * D;
    std::vector<float> cube(J);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(0.0f, smooth ? 2.0f : 50.0f);
    const float centre = 0.4f * float(D);
    for (size_t l = 0; l < J; l++) {
        float bowl = 0.0f;
        if (smooth) {
            float i = float(l % D) - centre, j = float(l / D % D) - centre, k = float(l / D / D) - centre;
            bowl = 0.3f * (i * i + j * j + k * k);
        }
        cube[l] = bowl + noise(rng);
    }
    return cube;
}

void runDt3x(benchmark::State& state, SimdPath path, bool smooth, bool withIndices = true)
{
    if (!simdPathSupported(path)) {
        state.SkipWithError("no such path on this processor");
        return;
    }
    setSimdPath(path);
    const int D = int(state.range(0));
    const size_t J = size_t(D) * D * D;
    const std::vector<float> input = costCube(D, smooth);
    std::vector<float> cube(J);
    std::vector<int> indices(J);
    for (auto _ : state) {
        cube = input;
        if (withIndices)
            dt3x(cube.data(), indices.data(), D, 0.3f, -0.7f, 1.2f);
        else
            dt3xValues(cube.data(), D, 0.3f, -0.7f, 1.2f);
        benchmark::DoNotOptimize(cube.data());
        benchmark::DoNotOptimize(indices.data());
    }
    // Seconds per element and pass (three passes per call).
    state.counters["perElementPass"] =
        benchmark::Counter(double(3 * J), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    const double transforms = D == 33 ? 2.0 * 4300 : 2.0 * 9000;
    state.counters["perRegularisation"] = benchmark::Counter(
        1.0 / transforms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    resetSimdPath();
}

void BM_Dt3xPortable(benchmark::State& state) { runDt3x(state, SimdPath::plain, false); }
void BM_Dt3xAvx2(benchmark::State& state) { runDt3x(state, SimdPath::avx2, false); }
void BM_Dt3xPortableSmooth(benchmark::State& state) { runDt3x(state, SimdPath::plain, true); }
void BM_Dt3xAvx2Smooth(benchmark::State& state) { runDt3x(state, SimdPath::avx2, true); }
void BM_Dt3xValuesAvx2(benchmark::State& state) { runDt3x(state, SimdPath::avx2, false, false); }
void BM_Dt3xValuesAvx2Smooth(benchmark::State& state) { runDt3x(state, SimdPath::avx2, true, false); }

}  // namespace

BENCHMARK(BM_Dt3xPortable)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dt3xAvx2)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dt3xPortableSmooth)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dt3xAvx2Smooth)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dt3xValuesAvx2)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dt3xValuesAvx2Smooth)->Arg(17)->Arg(33)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Trilinear warping and Gaussian smoothing of a lung-sized volume
// (250 x 214 x 303), the per-voxel kernels of every level and of vorlithwarp.
// The argument is the worker count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "volume/filters.h"
#include "volume/interp.h"
#include "runtime/parallel.h"

namespace {

// Times interp3 and volfilter on one shared random volume, which is built on first use and then
// kept for the life of the process. Both benchmarks take their worker count from an argument and
// set it back to 0 at the end, so that one run's setting does not reach the next.
const int m = 250, n = 214, o = 303;
const size_t N = size_t(m) * n * o;

const std::vector<float>& volume()
{
    static std::vector<float> v = [] {
        std::vector<float> x(N);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> value(-1000.0f, 200.0f);
        for (float& y : x)
            y = value(rng);
        return x;
    }();
    return v;
}

void BM_interp3Warp(benchmark::State& state)
{
    setWorkerCount(int(state.range(0)));
    std::vector<float> field(3 * N), out(N);
    // The three planes of N values hold slow waves that shift by at most 3, 2.5 and 7 voxels, so
    // neighbouring voxels read from nearby places.
    for (size_t x = 0; x < N; x++) {
        field[x] = 3.0f * std::sin(x * 1e-5f);
        field[N + x] = 2.5f * std::cos(x * 2e-5f);
        field[2 * N + x] = 7.0f * std::sin(x * 3e-6f);
    }
    for (auto _ : state) {
        interp3(out.data(), volume().data(), field.data(), field.data() + N, field.data() + 2 * N, m, n, o, m, n, o,
                true);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["voxels/s"] = benchmark::Counter(double(N), benchmark::Counter::kIsIterationInvariantRate);
    setWorkerCount(0);
}
BENCHMARK(BM_interp3Warp)->Arg(1)->Arg(2)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_volfilter(benchmark::State& state)
{
    setWorkerCount(int(state.range(1)));
    // Benchmark arguments are integers, so sigma is passed in tenths: 8 gives 0.8 and 14 gives
    // 1.4.
    const float sigma = state.range(0) / 10.0f;
    // A private copy, because volfilter works in place: later iterations smooth the result of
    // earlier ones, and the shared volume stays unsmoothed.
    std::vector<float> v(volume());
    for (auto _ : state) {
        volfilter(v.data(), m, n, o, sigma);
        benchmark::DoNotOptimize(v.data());
    }
    setWorkerCount(0);
}
BENCHMARK(BM_volfilter)
    ->Args({8, 1})
    ->Args({8, 2})
    ->Args({8, 15})
    ->Args({14, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

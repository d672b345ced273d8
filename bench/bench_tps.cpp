// Thin-plate-spline dense field on a lung-sized grid. Each size is slow; run
// one size per process (--benchmark_filter) to read its own peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "tps.h"

namespace {

const int M = 250, N = 214, O = 303;

void BM_TpsDenseField(benchmark::State& state)
{
    int K = static_cast<int>(state.range(0));
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> voxel(0, M * N * O - 1);
    std::set<int> unique;
    while (static_cast<int>(unique.size()) < K)
        unique.insert(voxel(rng));
    std::vector<int> keypoints(unique.begin(), unique.end());
    std::uniform_real_distribution<float> shift(-8.0f, 8.0f);
    std::vector<float> displacements(3 * size_t(K));
    for (float& d : displacements)
        d = shift(rng);
    std::vector<float> field(3 * size_t(M) * N * O);
    for (auto _ : state) {
        bool ok = tpsDenseField(field.data(), displacements.data(), keypoints, M, N, O);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

BENCHMARK(BM_TpsDenseField)->Arg(1000)->Arg(3000)->Arg(6000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

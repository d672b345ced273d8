// Thin-plate-spline dense field on a lung-sized grid, its solve by QR and by
// the null-space method, and the rate of its factorisation against the same
// library's matrix multiply. Each size is slow; run one size per process
// (--benchmark_filter) to read its own peak memory. Arguments: keypoints (or
// unknowns), workers.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "runtime/parallel.h"
#include "spline/tps.h"

#ifdef VORLITH_HAVE_OPENBLAS
extern "C" {
// Measures the spline code from the whole dense field down to its parts: the weights alone, the
// factorisation alone, and a plain matrix multiply as the yardstick for the factorisation's rate.
// The inputs come from generators with fixed seeds, so benchmarks given the same K work on the
// same keypoints and, where they use them, the same displacements. That is what makes the solvers
// comparable and lets BM_FieldDifference subtract one field from the other.
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, size_t, size_t);
void openblas_set_num_threads(int);
}
#endif

namespace {

// The product is 16,210,500 voxels, so a linear voxel index fits in an int.
const int M = 250, N = 214, O = 303;

// Draws K distinct voxel indices, returned in ascending order because the set is sorted.
// Distinctness matters to the spline system: two equal keypoints would give it two equal rows and
// make it singular. K must not exceed the voxel count, or the loop would never end.
std::vector<int> keypointsOf(int K)
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> voxel(0, M * N * O - 1);
    std::set<int> unique;
    while (static_cast<int>(unique.size()) < K)
        unique.insert(voxel(rng));
    return std::vector<int>(unique.begin(), unique.end());
}

void peakMemory(benchmark::State& state)
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kB. It is the high-water mark of the whole process and never falls,
    // so a small size run after a large one reports the large one's peak.
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

template <bool plain>
void BM_TpsDenseField(benchmark::State& state)
{
    int K = static_cast<int>(state.range(0));
    setWorkerCount(static_cast<int>(state.range(1)));
    std::vector<int> keypoints = keypointsOf(K);
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> shift(-8.0f, 8.0f);
    std::vector<float> displacements(3 * size_t(K));
    for (float& d : displacements)
        d = shift(rng);
    // Three floats per voxel, about 186 MiB, which is part of the reported peak whatever K is.
    std::vector<float> field(3 * size_t(M) * N * O);
    for (auto _ : state) {
        bool ok = plain ? tpsDenseFieldPlain(field.data(), displacements.data(), keypoints, M, N, O)
                        : tpsDenseField(field.data(), displacements.data(), keypoints, M, N, O);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    peakMemory(state);
}

// Not a timing: the largest change of the field the blocked factorisation
// makes against the plain one, in voxels.
void BM_FieldDifference(benchmark::State& state)
{
    int K = static_cast<int>(state.range(0));
    setWorkerCount(0);
    // Both solvers get these same keypoints and displacements, so a difference between the fields
    // comes from the solving alone.
    std::vector<int> keypoints = keypointsOf(K);
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> shift(-8.0f, 8.0f);
    std::vector<float> displacements(3 * size_t(K));
    for (float& d : displacements)
        d = shift(rng);
    std::vector<float> fast(3 * size_t(M) * N * O), plain(fast.size());
    // The maximum runs over the single components of the displacements, not over vector lengths.
    double worst = 0;
    for (auto _ : state) {
        tpsDenseField(fast.data(), displacements.data(), keypoints, M, N, O);
        tpsDenseFieldPlain(plain.data(), displacements.data(), keypoints, M, N, O);
        for (size_t x = 0; x < fast.size(); x++)
            worst = std::max(worst, double(std::fabs(fast[x] - plain[x])));
    }
    state.counters["max_diff_voxels"] = worst;
}

// The spline system's solve alone, by QR or by the null-space method.
// Arguments: keypoints, workers.
template <SplineSolver solver>
void BM_SplineSolve(benchmark::State& state)
{
    int K = static_cast<int>(state.range(0));
    setWorkerCount(static_cast<int>(state.range(1)));
    std::vector<int> keypoints = keypointsOf(K);
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> shift(-8.0f, 8.0f);
    std::vector<float> displacements(3 * size_t(K));
    for (float& d : displacements)
        d = shift(rng);
    std::vector<double> weights;
    for (auto _ : state) {
        // Only the weights are computed and no field is evaluated. The grid's depth is not needed,
        // since M and N are enough to split a voxel index into coordinates.
        bool ok = tpsSplineWeights(weights, displacements.data(), keypoints, M, N, solver);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    peakMemory(state);
}

// The kernel block of a spline system of K keypoints with its affine border.
void splineSystem(std::vector<double>& a, int K)
{
    std::vector<int> keys = keypointsOf(K);
    // Four extra rows and columns for the affine part: one constant and three coordinates.
    int t = K + 4;
    a.assign(size_t(t) * t, 0.0);
    // Coordinate c of keypoint p, taken from its linear index. With M * N = 53500, index 53753
    // gives k = 1 and r = 253, hence 3 on axis 0, 1 on axis 1 and 1 on axis 2.
    auto coord = [&](int p, int c) {
        int k = keys[p] / (M * N), r = keys[p] - k * M * N;
        return c == 0 ? r % M : c == 1 ? r / M : k;
    };
    for (int q = 0; q < K; q++) {
        for (int p = 0; p < K; p++) {
            double d2 = 0;
            for (int c = 0; c < 3; c++)
                d2 += double(coord(p, c) - coord(q, c)) * double(coord(p, c) - coord(q, c));
            // The kernel is the distance between the two keypoints. The floor of 1e-20 makes the
            // diagonal 1e-10 instead of zero. The matrix is symmetric, so it reads the same by
            // rows or by columns.
            a[size_t(q) * t + p] = std::sqrt(std::max(d2, 1e-20));
        }
        // Writes the border into the rows and the columns at once. The 4 x 4 corner where they
        // meet keeps the zeros from assign.
        for (int c = 0; c < 4; c++)
            a[size_t(K + c) * t + q] = a[size_t(q) * t + K + c] = c == 0 ? 1.0 : coord(q, c - 1);
    }
}

// Householder QR flops: 2 n^2 (n - n/3).
void BM_Factorise(benchmark::State& state)
{
    int K = static_cast<int>(state.range(0)), t = K + 4;
    setWorkerCount(static_cast<int>(state.range(1)));
    std::vector<double> a;
    for (auto _ : state) {
        // The factorisation is handed the matrix itself as its working array, so a fresh one is
        // built for each iteration, with the clock stopped because filling t * t entries is slow
        // too.
        state.PauseTiming();
        splineSystem(a, K);
        state.ResumeTiming();
        if (!tpsFactoriseBlocked(a.data(), t)) {
            state.SkipWithError("the blocked factorisation is not built");
            break;
        }
        benchmark::ClobberMemory();
    }
    double n = t;
    // The flop count is multiplied by the iterations and kIsRate divides it by the elapsed time.
    // For K = 3000, n is 3004 and one factorisation counts as about 36.1e9 flops.
    state.counters["GFLOPs"] =
        benchmark::Counter(2 * n * n * (n - n / 3) * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

#ifdef VORLITH_HAVE_OPENBLAS
// The library's own threaded dgemm on the same worker count: the machine's rate.
void BM_Dgemm(benchmark::State& state)
{
    // The same + 4 as in BM_Factorise, so equal arguments compare matrices of equal size.
    int n = static_cast<int>(state.range(0)) + 4;
    // The library has its own thread count, separate from setWorkerCount. It is put back to 1
    // after the loop.
    openblas_set_num_threads(static_cast<int>(state.range(1)));
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> value(-1, 1);
    std::vector<double> a(size_t(n) * n), b(size_t(n) * n), c(size_t(n) * n);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = value(rng), b[i] = value(rng);
    double one = 1.0, zero = 0.0;
    for (auto _ : state) {
        // The Fortran interface takes its arguments by pointer. The two trailing ones are the
        // lengths of the "N" strings. With beta zero the old content of c does not enter the
        // result.
        dgemm_("N", "N", &n, &n, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n, 1, 1);
        benchmark::ClobberMemory();
    }
    openblas_set_num_threads(1);
    double d = n;
    // A product of n x n matrices takes n^3 multiplications and as many additions, hence the
    // factor 2.
    state.counters["GFLOPs"] = benchmark::Counter(2 * d * d * d * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dgemm)->ArgsProduct({{3000, 6000, 9000}, {2, 15}})->UseRealTime()->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK(BM_Factorise)->ArgsProduct({{3000, 6000, 9000}, {2, 15}})->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TpsDenseField<false>)
    ->ArgsProduct({{1000, 3000, 6000, 9000}, {2, 15}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FieldDifference)->Arg(1000)->Arg(3000)->Arg(9000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SplineSolve<SplineSolver::qr>)
    ->ArgsProduct({{2000, 4000, 9000}, {2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SplineSolve<SplineSolver::symmetric>)
    ->ArgsProduct({{2000, 4000, 9000}, {2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_TpsDenseField<true>)->Args({1000, 15})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

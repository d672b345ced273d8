// Writing a lung-sized displacement field (3 x 250 x 214 x 303 floats) as
// gzip: zlib's writer at its default level against the blocks at the
// fastest level on the worker team. The argument is the worker count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/output.h"
#include "runtime/parallel.h"

namespace {

const size_t N = size_t(250) * 214 * 303;

// A smooth field with sub-voxel noise, as a spline's field is: floats whose
// low bits vary from voxel to voxel.
const std::vector<float>& field()
{
    static std::vector<float> f = [] {
        std::vector<float> x(3 * N);
        unsigned state = 5;
        for (size_t v = 0; v < x.size(); v++) {
            state = state * 1103515245u + 12345u;
            x[v] = 4.0f * std::sin(float(v % N) * 1e-5f) + float(state >> 8) * 1e-8f;
        }
        return x;
    }();
    return f;
}

void writeField(benchmark::State& state, Compression compression)
{
    setWorkerCount(int(state.range(0)));
    const std::string path = "/tmp/vorlith_bench_field_" + std::to_string(getpid()) + ".nii.gz";
    const char header[352] = {};
    for (auto _ : state) {
        const bool ok = writeFileAtomically(path, {{header, sizeof(header)}, {field().data(), field().size() * 4}},
                                            compression);
        benchmark::DoNotOptimize(ok);
    }
    unlink(path.c_str());
    setWorkerCount(0);
}

void BM_WriteFieldGzip(benchmark::State& state) { writeField(state, Compression::gzip); }
void BM_WriteFieldBlocks(benchmark::State& state) { writeField(state, Compression::blocks); }

BENCHMARK(BM_WriteFieldGzip)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteFieldBlocks)->Arg(1)->Arg(2)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

// Foerstner response and keypoint selection on a 256^3 smooth random volume
// with a ball mask, the size of a cropped lung CT scan. -T N sets the worker
// count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "volume/filters.h"
#include "keypoints/foerstner.h"
#include "runtime/parallel.h"
#include "workermain.h"

namespace {

const int side = 256;

struct Fixture {
    std::vector<float> volume, mask, response;
    Fixture()
    {
        size_t N = size_t(side) * side * side;
        volume.resize(N);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> value(0.0f, 1000.0f);
        for (float& x : volume)
            x = value(rng);
        volfilter(volume.data(), side, side, side, 2.0f);
        mask.resize(N);
        float c = (side - 1) * 0.5f, radius = side * 0.45f;
        for (int k = 0; k < side; k++)
            for (int j = 0; j < side; j++)
                for (int i = 0; i < side; i++) {
                    float di = i - c, dj = j - c, dk = k - c;
                    mask[i + size_t(side) * (j + size_t(side) * k)] =
                        di * di + dj * dj + dk * dk <= radius * radius ? 1.0f : 0.0f;
                }
        Image r = foerstnerOperator(image(volume), 1.4f);
        response.assign(r.data, r.data + N);
        delete[] r.data;
    }
    static Image image(std::vector<float>& v)
    {
        Image im;
        im.data = v.data();
        im.m = im.n = im.o = side;
        return im;
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_foerstnerOperator(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        Image r = foerstnerOperator(Fixture::image(f.volume), 1.4f);
        benchmark::DoNotOptimize(r.data);
        delete[] r.data;
    }
}
BENCHMARK(BM_foerstnerOperator)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_foerstnerKeypoints(benchmark::State& state)
{
    Fixture& f = fixture();
    int length = int(state.range(0));
    size_t count = 0;
    for (auto _ : state) {
        std::vector<int> keypoints =
            foerstnerKeypoints(Fixture::image(f.response), Fixture::image(f.mask), length, 1e-25f);
        count = keypoints.size();
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["keypoints"] = double(count);
}
BENCHMARK(BM_foerstnerKeypoints)->Arg(6)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithWorkers(argc, argv); }

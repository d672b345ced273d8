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

// Times the two stages of keypoint detection separately on one shared fixture. The fixture is
// built once, at the first call of fixture(), and holds the smoothed volume, the ball mask and a
// response computed in advance. The first benchmark recomputes the response from the volume, while
// the second starts from the stored one, so its time covers the selection alone.
const int side = 256;

struct Fixture {
    Image volume, mask, response;
    Fixture() : volume(Grid{side, side, side}), mask(Grid{side, side, side})
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> value(0.0f, 1000.0f);
        for (float& x : volume.data)
            x = value(rng);
        volfilter(volume.data.data(), side, side, side, 2.0f);
        // The centre is 127.5 and the radius 115.2, so along an axis through the middle the ball
        // covers voxels 13 to 242 and stays clear of the faces.
        float c = (side - 1) * 0.5f, radius = side * 0.45f;
        for (int k = 0; k < side; k++)
            for (int j = 0; j < side; j++)
                for (int i = 0; i < side; i++) {
                    float di = i - c, dj = j - c, dk = k - c;
                    mask.data[voxelIndex(i, j, k, mask.grid())] =
                        di * di + dj * dj + dk * dk <= radius * radius ? 1.0f : 0.0f;
                }
        // This has to follow the smoothing above, which changes volume in place.
        response = foerstnerOperator(volume, 1.4f);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_foerstnerOperator(benchmark::State& state)
{
    // Fetched before the loop so that building the fixture is not timed.
    Fixture& f = fixture();
    for (auto _ : state) {
        Image r = foerstnerOperator(f.volume, 1.4f);
        benchmark::DoNotOptimize(r.data.data());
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
            foerstnerKeypoints(f.response, f.mask, length, 1e-25f);
        count = keypoints.size();
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["keypoints"] = double(count);
}
BENCHMARK(BM_foerstnerKeypoints)->Arg(6)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithWorkers(argc, argv); }

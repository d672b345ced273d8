// Instruction-set dispatch: every registered kernel, on every path this
// processor runs, gives its plain path's bits on small random inputs; and the
// choice of path (names, forcing, the environment).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "costcases.h"
#include "descriptors/cost.h"
#include "descriptors/mind.h"
#include "graph/regularise.h"
#include "graph/transforms.h"
#include "graph/tree.h"
#include "runtime/parallel.h"
#include "runtime/simd.h"
#include "spline/tps.h"
#include "volume/interp.h"

namespace {

using Bytes = std::vector<unsigned char>;

template <class T>
void append(Bytes& out, const std::vector<T>& values)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(values.data());
    out.insert(out.end(), p, p + values.size() * sizeof(T));
}

// The patch cost on random descriptor words, over search ranges below one
// vector of labels to many, sample counts from 1 to 343, label cubes split
// into tiles, with corner and centre keypoints (fully clamped and fully
// inside).
Bytes runCost(unsigned seed)
{
    std::mt19937_64 rng(seed);
    Bytes out;
    for (const CostCase& c : costCases()) {
        const size_t N = size_t(c.m) * c.n * c.o;
        Descriptor fixed, moving;
        fixed.words = AlignedBuffer<uint64_t>(N);
        moving.words = AlignedBuffer<uint64_t>(N);
        for (size_t v = 0; v < N; v++) {
            fixed.words[v] = rng() & ((uint64_t(1) << 60) - 1);
            moving.words[v] = rng() & ((uint64_t(1) << 60) - 1);
        }
        fixed.m = moving.m = c.m;
        fixed.n = moving.n = c.n;
        fixed.o = moving.o = c.o;
        std::vector<int> keypoints = {0, int(N) - 1, c.m / 2 + c.m * (c.n / 2 + c.n * (c.o / 2))};
        for (int t = 0; t < 12; t++)
            keypoints.push_back(int(rng() % N));
        std::vector<float> cost(keypoints.size() * size_t(labelCount(c.r)), -1.0f);
        similarityCost(cost.data(), fixed, moving, keypoints, c.R, c.r, c.q, c.S, 0.7f);
        append(out, cost);
    }
    return out;
}

// Label cubes of several sides: random costs, integer ties, costs near the
// +-1e10 envelope bounds, huge offsets, a smooth bowl, costs of every
// magnitude (the intersections' quotients then round everywhere), and
// infinities/NaN.
std::vector<std::pair<std::vector<float>, std::vector<float>>> transformCases(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> real(0.0f, 50.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> small(0, 4);
    std::uniform_int_distribution<int> exponent(-140, 120);
    enum Kind { randomCosts, integerTies, hugeCosts, hugeOffsets, smoothBowl, mixedMagnitudes, nonFinite };
    std::vector<std::pair<std::vector<float>, std::vector<float>>> cases;
    for (int D : {1, 2, 5, 8, 9, 17, 33})
        for (Kind kind : {randomCosts, integerTies, hugeCosts, hugeOffsets, smoothBowl, mixedMagnitudes, nonFinite}) {
            const size_t J = size_t(D) * D * D;
            std::vector<float> cube(J), offsets(3);
            for (float& o : offsets)
                o = 3.0f * unit(rng);
            const bool high = small(rng) < 2;
            for (size_t l = 0; l < J; l++) {
                const float i = float(l % D), j = float(l / D % D), k = float(l / D / D);
                switch (kind) {
                case randomCosts:
                case hugeOffsets:
                    cube[l] = real(rng);
                    break;
                case integerTies:
                    cube[l] = float(small(rng));
                    break;
                case hugeCosts:
                    cube[l] = (high ? 9.9e9f : -9.9e9f) * (unit(rng) > 0.0f ? 1.0f : 0.25f) + float(small(rng));
                    break;
                case smoothBowl:
                    cube[l] = 0.3f * ((i - 3.3f) * (i - 3.3f) + (j - 1.7f) * (j - 1.7f) + k * k) +
                              0.5f * real(rng) / 50.0f;
                    break;
                case mixedMagnitudes:
                    cube[l] = std::ldexp(unit(rng), exponent(rng));
                    break;
                case nonFinite:
                    cube[l] = real(rng);
                    if (small(rng) == 0)
                        cube[l] = small(rng) < 2 ? HUGE_VALF : std::nanf("");
                    break;
                }
            }
            if (kind == integerTies)
                for (float& o : offsets)
                    o = 0.5f * float(int(4.0f * o));
            if (kind == hugeOffsets)
                offsets[small(rng) % 3] = (unit(rng) > 0.0f ? 1.0f : -1.0f) * (1e10f + float(small(rng)) * 1e9f);
            if (kind == nonFinite && D == 5)
                offsets[1] = std::nanf("");
            cases.push_back({cube, offsets});
        }
    return cases;
}

Bytes runDt3x(unsigned seed)
{
    Bytes out;
    for (auto& c : transformCases(seed)) {
        const int D = int(std::lround(std::cbrt(double(c.first.size()))));
        std::vector<int> index(c.first.size(), -1);
        dt3x(c.first.data(), index.data(), D, c.second[0], c.second[1], c.second[2]);
        append(out, c.first);
        append(out, index);
    }
    return out;
}

// Without the index cube: must equal dt3x's values on the plain path too.
Bytes runDt3xValues(unsigned seed)
{
    Bytes out;
    for (auto& c : transformCases(seed)) {
        const int D = int(std::lround(std::cbrt(double(c.first.size()))));
        dt3xValues(c.first.data(), D, c.second[0], c.second[1], c.second[2]);
        append(out, c.first);
    }
    return out;
}

// A smooth random volume (some keypoints at one voxel: a tie for the heap)
// and the matrix-free tree on one and on three workers.
Bytes runTree(unsigned seed)
{
    const int m = 40, n = 36, o = 30;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1000.0f, 400.0f);
    std::vector<float> voxels(size_t(m) * n * o);
    for (float& v : voxels)
        v = value(rng);
    Image image(voxels, Grid{m, n, o});
    Bytes out;
    for (int K : {5, 3000}) {
        std::vector<int> keypoints(K);
        for (int& p : keypoints)
            p = int(rng() % voxels.size());
        for (int workers : {1, 3}) {
            setWorkerCount(workers);
            std::vector<int> order(K), parents(K);
            std::vector<float> weights(K);
            spanningTree(order.data(), parents.data(), weights.data(), keypoints, image);
            append(out, order);
            append(out, parents);
            append(out, weights);
        }
    }
    setWorkerCount(0);
    return out;
}

// Dense fields on grids whose coarse rows are not whole groups of lanes.
Bytes runSplineRows(unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    for (int m : {12, 29, 61}) {
        const int n = 14, o = 13;
        std::vector<int> keypoints;
        std::vector<float> displacements;
        std::set<int> distinct;
        while (distinct.size() < 24)
            distinct.insert(int(rng() % unsigned(m * n * o)));
        for (int p : distinct) {
            keypoints.push_back(p);
            for (int c = 0; c < 3; c++)
                displacements.push_back(float(int(rng() % 2001) - 1000) / 250.0f);
        }
        std::vector<float> field(3 * size_t(m) * n * o);
        EXPECT_TRUE(tpsDenseFieldPlain(field.data(), displacements.data(), keypoints, m, n, o));
        append(out, field);
    }
    return out;
}

// Packed words of rows that are not whole groups of lanes, with channel
// values around each level's edge (where expf itself has to decide), zero
// variances and values that are not numbers.
Bytes runPack(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Bytes out;
    for (int m : {5, 8, 13, 37}) {
        std::vector<float> channels(12 * size_t(m)), mn(static_cast<size_t>(m)), clamped(static_cast<size_t>(m));
        for (int i = 0; i < m; i++) {
            mn[size_t(i)] = unit(rng);
            clamped[size_t(i)] = i % 11 == 10 ? 0.0f : 0.25f + unit(rng);
        }
        for (int c = 0; c < 12; c++)
            for (int i = 0; i < m; i++) {
                float& value = channels[size_t(c) * m + i];
                const int kind = int(rng() % 4);
                if (kind == 0) {
                    value = mn[size_t(i)] + 3.0f * unit(rng);
                } else {
                    // expf(-x) near (k + 0.5) / 6 for a level k: x within a few millionths.
                    const int k = 1 + int(rng() % 5);
                    const double x = -std::log((k + 0.5) / 6.0) + (unit(rng) - 0.5) * 4e-6;
                    value = mn[size_t(i)] + float(x) * clamped[size_t(i)];
                }
                if (rng() % 40 == 0)
                    value = std::nanf("");
            }
        std::vector<uint64_t> words(static_cast<size_t>(m));
        packDescriptorRow(words.data(), channels.data(), mn.data(), clamped.data(), m);
        append(out, words);
    }
    return out;
}

// Upsampled fields of rows that are not whole groups of lanes, with coarse
// grids that do and do not divide the fine one.
Bytes runUpsample(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-20.0f, 20.0f);
    Bytes out;
    const struct {
        int m, n, o, mc, nc, oc;
    } grids[] = {{13, 6, 5, 4, 2, 2}, {24, 9, 7, 8, 3, 3}, {31, 8, 6, 10, 3, 2}};
    for (const auto& g : grids) {
        std::vector<float> coarse(3 * size_t(g.mc) * g.nc * g.oc), fine(3 * size_t(g.m) * g.n * g.o);
        for (float& v : coarse)
            v = value(rng);
        upsampleDeformations2(fine.data(), coarse.data(), g.m, g.n, g.o, g.mc, g.nc, g.oc);
        append(out, fine);
    }
    return out;
}

// The chosen label of rows full of ties, with values that are not numbers
// (at label 0 too), both zeros and infinities, of lengths that are and are
// not whole groups of lanes.
Bytes runFirstSmallest(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<int> chosen;
    for (size_t J : {size_t(3), size_t(16), size_t(17), size_t(33), size_t(125), size_t(4913)})
        for (int trial = 0; trial < 40; trial++) {
            std::vector<float> row(J);
            for (float& v : row) {
                const unsigned kind = rng() % 20;
                v = kind == 0 ? std::nanf("") : kind == 1 ? -0.0f : kind == 2 ? INFINITY : float(int(rng() % 7) - 3);
            }
            if (trial % 10 == 0)
                row[0] = std::nanf("");
            if (trial % 10 == 1)
                std::fill(row.begin() + 1, row.end(), std::nanf(""));
            chosen.push_back(int(firstSmallestLabel(row.data(), J)));
        }
    Bytes out;
    append(out, chosen);
    return out;
}

// One check per registered kernel: its output bytes on the active path.
const std::map<std::string, std::function<Bytes(unsigned)>>& checks()
{
    static const std::map<std::string, std::function<Bytes(unsigned)>> table = {
        {"descriptors.cost", runCost},
        {"descriptors.pack", runPack},
        {"graph.dt3x", runDt3x},
        {"graph.firstSmallest", runFirstSmallest},
        {"graph.dt3xValues", runDt3xValues},
        {"graph.relax", runTree},
        {"spline.row", runSplineRows},
        {"volume.upsample", runUpsample},
    };
    return table;
}

TEST(SimdKernels, EachRegisteredKernelHasACheck)
{
    std::set<std::string> registered;
    for (const SimdKernelInfo& kernel : simdKernels()) {
        EXPECT_TRUE(registered.insert(kernel.name).second) << kernel.name << " registered twice";
        EXPECT_TRUE(kernel.hasPath[int(SimdPath::plain)]) << kernel.name;
    }
    std::set<std::string> checked;
    for (const auto& c : checks())
        checked.insert(c.first);
    EXPECT_EQ(registered, checked);
}

TEST(SimdKernels, EveryPathGivesThePlainPathsBits)
{
    for (const SimdKernelInfo& kernel : simdKernels()) {
        auto check = checks().find(kernel.name);
        ASSERT_NE(check, checks().end()) << kernel.name;
        for (unsigned seed : {1u, 2u}) {
            setSimdPath(SimdPath::plain);
            const Bytes plain = check->second(seed);
            ASSERT_FALSE(plain.empty()) << kernel.name;
            for (int p = 1; p < simdPathCount; p++) {
                if (!kernel.hasPath[p] || !simdPathSupported(SimdPath(p)))
                    continue;
                setSimdPath(SimdPath(p));
                EXPECT_TRUE(check->second(seed) == plain)
                    << kernel.name << " on " << simdPathName(SimdPath(p)) << ", seed " << seed;
            }
        }
    }
    resetSimdPath();
}

TEST(SimdPaths, NamesForcingAndTheEnvironment)
{
    for (int p = 0; p < simdPathCount; p++) {
        SimdPath read = SimdPath::avx2;
        ASSERT_TRUE(simdPathFromName(simdPathName(SimdPath(p)), &read));
        EXPECT_EQ(int(read), p);
    }
    SimdPath unchanged = SimdPath::sse2;
    for (const char* bad : {"", "AVX2", "avx512", "plain "})
        EXPECT_FALSE(simdPathFromName(bad, &unchanged)) << bad;
    EXPECT_EQ(unchanged, SimdPath::sse2);

    const SimdPath best = bestSimdPath();
    EXPECT_TRUE(simdPathSupported(best));
    EXPECT_TRUE(simdPathSupported(SimdPath::plain));
    if (int(best) + 1 < simdPathCount) {
        EXPECT_FALSE(simdPathSupported(SimdPath(int(best) + 1)));
    }
#ifdef VORLITH_X86_SIMD
    EXPECT_NE(best, SimdPath::plain);  // every x86 processor has SSE2
#else
    EXPECT_EQ(best, SimdPath::plain);
#endif

    // Forcing a path above the best one stays on the best.
    setSimdPath(SimdPath::avx2);
    EXPECT_EQ(activeSimdPath(), best);
    setSimdPath(SimdPath::plain);
    EXPECT_EQ(activeSimdPath(), SimdPath::plain);

    // VORLITH_SIMD lowers the starting path; unknown names are ignored.
    const char* saved = std::getenv("VORLITH_SIMD");
    const std::string before = saved ? saved : "";
    setenv("VORLITH_SIMD", "plain", 1);
    resetSimdPath();
    EXPECT_EQ(activeSimdPath(), SimdPath::plain);
    setenv("VORLITH_SIMD", "avx2", 1);
    resetSimdPath();
    EXPECT_EQ(activeSimdPath(), best);
    setenv("VORLITH_SIMD", "fastest", 1);
    resetSimdPath();
    EXPECT_EQ(activeSimdPath(), best);
    if (saved)
        setenv("VORLITH_SIMD", before.c_str(), 1);
    else
        unsetenv("VORLITH_SIMD");
    resetSimdPath();
}

}  // namespace

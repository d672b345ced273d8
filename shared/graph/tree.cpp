// The complete keypoint graph and its minimum spanning tree (Prim's algorithm
// over a binary heap, breadth-first visiting order).
#include "tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "edgeheap.h"
#include "volume/filters.h"
#include "volume/grid.h"
#include "runtime/parallel.h"
#include "runtime/simd.h"

#ifdef VORLITH_X86_SIMD
#include <emmintrin.h>
#endif

namespace {

// 5x5x5 box average with repeated edge voxels, one axis at a time.
std::vector<float> boxAverage(const Image& image)
{
    const float kernel[5] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    size_t total = size_t(image.m) * size_t(image.n) * size_t(image.o);
    std::vector<float> smoothed(total);
    std::vector<float> scratch(total);
    filter1(image.data.data(), smoothed.data(), image.m, image.n, image.o, kernel, 5, 1);
    filter1(smoothed.data(), scratch.data(), image.m, image.n, image.o, kernel, 5, 2);
    filter1(scratch.data(), smoothed.data(), image.m, image.n, image.o, kernel, 5, 3);
    return smoothed;
}

// True when weights[a + b*K] and weights[b + a*K] hold the same bits for all
// pairs; checked tile by tile so both halves are read through the cache.
bool bitwiseSymmetric(const float* weights, int K)
{
    const int tile = 64;
    for (int a0 = 0; a0 < K; a0 += tile)
        for (int b0 = a0; b0 < K; b0 += tile) {
            int a1 = std::min(a0 + tile, K), b1 = std::min(b0 + tile, K);
            for (int b = b0; b < b1; b++)
                for (int a = a0; a < a1; a++)
                    if (std::memcmp(&weights[a + size_t(b) * K], &weights[b + size_t(a) * K], sizeof(float)) != 0)
                        return false;
        }
    return true;
}

}  // namespace

void edgeGraph(float* weights, std::vector<int> keypoints, const Image& image)
{
    const int K = int(keypoints.size());
    if (K == 0)
        return;
    std::vector<float> smoothed = boxAverage(image);

    std::vector<VoxelCoordinates> coords(K);
    std::vector<float> intensity(K);
    for (int a = 0; a < K; a++) {
        coords[a] = voxelCoordinates(keypoints[a], image.grid());
        intensity[a] = smoothed[size_t(keypoints[a])];
    }

    // sqrt(double(d2)) rounded to float depends on d2 alone, and d2 is
    // bounded by the keypoints' bounding box: a table of those roots replaces
    // the K^2 square roots when it is the smaller job.
    VoxelCoordinates low = coords[0], high = coords[0];
    for (const VoxelCoordinates& c : coords) {
        low = {std::min(low.i, c.i), std::min(low.j, c.j), std::min(low.k, c.k)};
        high = {std::max(high.i, c.i), std::max(high.j, c.j), std::max(high.k, c.k)};
    }
    int64_t maxSquared = int64_t(high.i - low.i) * (high.i - low.i) + int64_t(high.j - low.j) * (high.j - low.j) +
                         int64_t(high.k - low.k) * (high.k - low.k);
    std::vector<float> distanceOf;
    if (maxSquared < (int64_t(1) << 24) && maxSquared <= int64_t(K) * K) {
        distanceOf.resize(size_t(maxSquared) + 1);
        distanceOf[0] = 0.1f;
        for (int64_t d2 = 1; d2 <= maxSquared; d2++)
            distanceOf[size_t(d2)] = float(std::sqrt(double(d2)));
    }

    // The weight of (a, b) equals that of (b, a) bit for bit (same integer
    // distance, same absolute difference), so each row a is written as
    // column a: contiguous stores instead of a stride of K.
    long duplicates = 0;
    for (int a = 0; a < K; a++) {
        const VoxelCoordinates ca = coords[a];
        const float sa = intensity[a];
        float* row = weights + size_t(a) * size_t(K);
        for (int b = 0; b < K; b++) {
            const VoxelCoordinates cb = coords[b];
            int dj = ca.j - cb.j;
            int di = ca.i - cb.i;
            int dk = ca.k - cb.k;
            int d2 = dj * dj + di * di + dk * dk;
            float distance;
            if (d2 == 0) {
                distance = 0.1f;
                duplicates += (b != a);
            } else if (!distanceOf.empty()) {
                distance = distanceOf[size_t(d2)];
            } else {
                distance = float(std::sqrt(double(d2)));
            }
            float weight = distance + std::fabs(sa - intensity[b]) / 150.0f;
            row[b] = b == a ? 1e15f : weight;
        }
    }
    if (duplicates != 0)
        printf("%d duplicated keypoints!\n", int(duplicates / 2));
}

namespace {

// The visiting order: by depth, then keypoint index.
void breadthFirstOrder(int* order, std::vector<std::pair<int, int>>& levels)
{
    std::sort(levels.begin(), levels.end());
    for (size_t s = 0; s < levels.size(); s++)
        order[s] = levels[s].second;
}

// Prim's loop over a queue of edges: offer(a) queues the edges of the
// keypoint just added (false: give up), then edges are popped until one
// leads out of the tree. False when offer gives up or the queue cannot tell
// its top.
template <class Queue, class Offer>
bool primLoop(int* order, int* parents, float* edgeWeights, int K, Queue& queue, const Offer& offer)
{
    std::vector<char> inTree(K, 0);
    // (depth, keypoint); depth is 32-bit so that a chain of any length sorts.
    std::vector<std::pair<int, int>> levels(K, {0, 0});

    inTree[0] = 1;
    parents[0] = -1;
    int a = 0;
    for (int step = 1; step < K; step++) {
        if (!offer(a))
            return false;
        int parent = 0, child = 0;
        float weight = 0.0f;
        while (true) {
            if (queue.empty() || !queue.topKnown())
                return false;
            weight = queue.topWeight(), parent = queue.topParent(), child = queue.topChild();
            queue.pop();
            if (inTree[parent] && !inTree[child])
                break;
        }
        inTree[child] = 1;
        edgeWeights[child] = weight;
        parents[child] = parent;
        levels[child] = {levels[parent].first + 1, child};
        a = child;
    }
    breadthFirstOrder(order, levels);
    return true;
}

// Prim's loop over the edge heap. edgesOf(a) returns the K weights of a's
// edges (to keypoints 0 ... K-1), valid until the next call.
template <class Ends, class EdgesOf>
void heapTreeWith(int* order, int* parents, float* edgeWeights, int K, const EdgesOf& edgesOf)
{
    // Every pushed edge stays until popped: room for all K(K-1) pushes.
    EdgeHeap<Ends> queue(K > 1 ? size_t(K) * size_t(K - 1) : 0);
    primLoop(order, parents, edgeWeights, K, queue, [&](int a) {
        const float* row = edgesOf(a);
        for (int j = 0; j < K; j++)
            queue.push(row[j], a, j);
        return true;
    });
}

// With 16-bit ends when the keypoints allow: two thirds of the queue's bytes.
template <class EdgesOf>
void heapTree(int* order, int* parents, float* edgeWeights, int K, const EdgesOf& edgesOf)
{
    if (K <= 65536)
        heapTreeWith<uint32_t>(order, parents, edgeWeights, K, edgesOf);
    else
        heapTreeWith<uint64_t>(order, parents, edgeWeights, K, edgesOf);
}

}  // namespace

void primsMST(int* order, int* parents, float* edgeWeights, const float* weights, int K)
{
    if (K < 1)
        return;
    // The edges of a are the column a + j*K; in a symmetric matrix (as
    // edgeGraph writes it) the same bits lie contiguously in row a.
    const bool symmetric = K > 1 && bitwiseSymmetric(weights, K);
    std::vector<float> column(symmetric ? 0 : K);
    heapTree(order, parents, edgeWeights, K, [&](int a) -> const float* {
        if (symmetric)
            return weights + size_t(a) * K;
        for (int j = 0; j < K; j++)
            column[j] = weights[a + size_t(j) * K];
        return column.data();
    });
}

namespace {

// Three 5-tap passes of 0.2 at one voxel: the 25 lines along i, then the 5
// along j, then the one along k, each sum from 0 in tap order with the
// coordinate clamped, as the whole-volume passes compute them.
float boxAverageAt(const Image& image, int p)
{
    const float tap = 0.2f;
    const VoxelCoordinates c = voxelCoordinates(p, image.grid());
    float alongJ[5];
    for (int t = 0; t < 5; t++) {
        const int k = clampIndex(c.k + t - 2, image.o);
        float alongI[5];
        for (int u = 0; u < 5; u++) {
            const int j = clampIndex(c.j + u - 2, image.n);
            const float* line = image.data.data() + voxelIndex(0, j, k, image.grid());
            float sum = 0.0f;
            for (int v = 0; v < 5; v++)
                sum += tap * line[clampIndex(c.i + v - 2, image.m)];
            alongI[u] = sum;
        }
        float sum = 0.0f;
        for (int u = 0; u < 5; u++)
            sum += tap * alongI[u];
        alongJ[t] = sum;
    }
    float sum = 0.0f;
    for (int t = 0; t < 5; t++)
        sum += tap * alongJ[t];
    return sum;
}

// edgeGraph's weight between two keypoints that are not the same entry.
inline float pairWeight(int di, int dj, int dk, float sa, float sb)
{
    int d2 = dj * dj + di * di + dk * dk;
    float distance = d2 == 0 ? 0.1f : float(std::sqrt(double(d2)));
    return distance + std::fabs(sa - sb) / 150.0f;
}

// Keypoints not yet in the tree, packed (any order) with the lightest edge
// from the tree to each: its weight, the tree end, and whether another tree
// keypoint offers the same weight.
struct Outside {
    std::vector<int> index, i, j, k, from;
    std::vector<float> s, best;
    std::vector<int> tied;
    int count = 0;

    void remove(int x)
    {
        const int last = --count;
        index[x] = index[last];
        i[x] = i[last];
        j[x] = j[last];
        k[x] = k[last];
        from[x] = from[last];
        s[x] = s[last];
        best[x] = best[last];
        tied[x] = tied[last];
    }
};

// The lightest candidate of a range and how many entries carry its weight
// (count 0 for an empty range).
struct RangeMinimum {
    float weight = 0.0f;
    int position = -1;
    int count = 0;
};

struct Added {
    int index, i, j, k;
    float s;
};

#ifdef VORLITH_X86_SIMD
// The update of relax for four entries at a time, for squared distances
// below 2^24: the coordinates' differences, their squares and sums are then
// exact in single precision, and the single-precision root of an exact
// float equals the double root rounded to float (53 >= 2*24 + 2 bits, so
// the double rounding is harmless). Every other step is the scalar one.
// Returns the first entry left to the scalar loop.
__attribute__((target("sse2"))) int relaxFour(Outside& out, int begin, int end, const Added& a)
{
    const __m128i ai = _mm_set1_epi32(a.i), aj = _mm_set1_epi32(a.j), ak = _mm_set1_epi32(a.k);
    const __m128i from = _mm_set1_epi32(a.index), one = _mm_set1_epi32(1);
    const __m128 as = _mm_set1_ps(a.s), sign = _mm_set1_ps(-0.0f), scale = _mm_set1_ps(150.0f);
    const __m128 shared = _mm_set1_ps(0.1f), zero = _mm_setzero_ps();
    int x = begin;
    for (; x + 4 <= end; x += 4) {
        __m128 di = _mm_cvtepi32_ps(_mm_sub_epi32(ai, _mm_loadu_si128((const __m128i*)(out.i.data() + x))));
        __m128 dj = _mm_cvtepi32_ps(_mm_sub_epi32(aj, _mm_loadu_si128((const __m128i*)(out.j.data() + x))));
        __m128 dk = _mm_cvtepi32_ps(_mm_sub_epi32(ak, _mm_loadu_si128((const __m128i*)(out.k.data() + x))));
        __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dj, dj), _mm_mul_ps(di, di)), _mm_mul_ps(dk, dk));
        __m128 same = _mm_cmpeq_ps(d2, zero);
        __m128 distance = _mm_or_ps(_mm_and_ps(same, shared), _mm_andnot_ps(same, _mm_sqrt_ps(d2)));
        __m128 difference = _mm_andnot_ps(sign, _mm_sub_ps(as, _mm_loadu_ps(out.s.data() + x)));
        __m128 w = _mm_add_ps(distance, _mm_div_ps(difference, scale));
        __m128 b = _mm_loadu_ps(out.best.data() + x);
        __m128i lighter = _mm_castps_si128(_mm_cmplt_ps(w, b));
        __m128i equal = _mm_castps_si128(_mm_cmpeq_ps(w, b));
        __m128i* tied = (__m128i*)(out.tied.data() + x);
        __m128i t = _mm_or_si128(_mm_andnot_si128(equal, _mm_loadu_si128(tied)), _mm_and_si128(equal, one));
        _mm_storeu_si128(tied, _mm_andnot_si128(lighter, t));
        __m128i* parent = (__m128i*)(out.from.data() + x);
        __m128i kept = _mm_andnot_si128(lighter, _mm_loadu_si128(parent));
        _mm_storeu_si128(parent, _mm_or_si128(_mm_and_si128(lighter, from), kept));
        __m128 l = _mm_castsi128_ps(lighter);
        _mm_storeu_ps(out.best.data() + x, _mm_or_ps(_mm_and_ps(l, w), _mm_andnot_ps(l, b)));
    }
    return x;
}
#endif

// The plain path leaves every entry to the scalar loop.
int relaxNone(Outside&, int begin, int, const Added&) { return begin; }

using RelaxEntries = int (*)(Outside&, int, int, const Added&);
const SimdKernel<RelaxEntries> relaxKernel("graph.relax", relaxNone, VORLITH_FAST_BODIES({SimdPath::sse2, relaxFour}));

// Offers the edges of the keypoint just added to the outside entries
// [begin, end) and finds their lightest candidate; relaxAhead takes a first
// share of them (after the first step).
RangeMinimum relax(Outside& out, int begin, int end, const Added& a, bool first, RelaxEntries relaxAhead)
{
    RangeMinimum result;
    if (begin >= end)
        return result;
    int* __restrict oi = out.i.data();
    int* __restrict oj = out.j.data();
    int* __restrict ok = out.k.data();
    int* __restrict from = out.from.data();
    float* __restrict os = out.s.data();
    float* __restrict best = out.best.data();
    int* __restrict tied = out.tied.data();
    if (first) {
        for (int x = begin; x < end; x++) {
            best[x] = pairWeight(a.i - oi[x], a.j - oj[x], a.k - ok[x], a.s, os[x]);
            from[x] = a.index;
            tied[x] = 0;
        }
    } else {
        int x = relaxAhead(out, begin, end, a);
        for (; x < end; x++) {
            float w = pairWeight(a.i - oi[x], a.j - oj[x], a.k - ok[x], a.s, os[x]);
            float b = best[x];
            bool lighter = w < b;
            tied[x] = lighter ? 0 : (w == b ? 1 : tied[x]);
            from[x] = lighter ? a.index : from[x];
            best[x] = lighter ? w : b;
        }
    }
    float lowest = best[begin];
    for (int x = begin + 1; x < end; x++)
        lowest = best[x] < lowest ? best[x] : lowest;
    int count = 0;
    for (int x = begin; x < end; x++)
        count += best[x] == lowest;
    result.weight = lowest;
    result.count = count;
    for (int x = begin; x < end; x++)
        if (best[x] == lowest) {
            result.position = x;
            break;
        }
    return result;
}

// Outside entries per worker below which a step is not worth splitting.
const int entriesPerPart = 1024;

// Prim with the lightest edge to every outside keypoint kept up to date. A
// step whose lightest crossing edge is unique adds the edge the heap would
// accept (every lighter queued edge leads into the tree and is discarded).
// When two crossing edges share the lightest weight only the heap's order
// can decide: tied is set and one of them is taken, so the outputs are still
// a minimum spanning tree (every one has the same edge weights), but not
// necessarily the heap's.
void denseTree(int* order, int* parents, float* edgeWeights, const std::vector<VoxelCoordinates>& coords,
               const std::vector<float>& intensity, bool& tied)
{
    const int K = int(coords.size());
    Outside out;
    out.count = K - 1;
    for (std::vector<int>* v : {&out.index, &out.i, &out.j, &out.k, &out.from})
        v->resize(size_t(K));
    out.s.resize(size_t(K));
    out.best.resize(size_t(K));
    out.tied.resize(size_t(K));
    for (int c = 1; c < K; c++) {
        out.index[c - 1] = c;
        out.i[c - 1] = coords[c].i;
        out.j[c - 1] = coords[c].j;
        out.k[c - 1] = coords[c].k;
        out.s[c - 1] = intensity[c];
    }
    std::vector<std::pair<int, int>> levels(K, {0, 0});
    parents[0] = -1;

    VoxelCoordinates low = coords[0], high = coords[0];
    for (const VoxelCoordinates& c : coords) {
        low = {std::min(low.i, c.i), std::min(low.j, c.j), std::min(low.k, c.k)};
        high = {std::max(high.i, c.i), std::max(high.j, c.j), std::max(high.k, c.k)};
    }
    const int64_t maxSquared = int64_t(high.i - low.i) * (high.i - low.i) +
                               int64_t(high.j - low.j) * (high.j - low.j) + int64_t(high.k - low.k) * (high.k - low.k);
    // The vector update holds for squared distances below 2^24 only.
    const RelaxEntries relaxAhead = maxSquared < (int64_t(1) << 24) ? relaxKernel.select() : relaxNone;

    Added added{0, coords[0].i, coords[0].j, coords[0].k, intensity[0]};
    bool first = true;
    // Each part takes a contiguous share of the entries; the minimum, its
    // count and its position do not depend on where the shares are cut.
    std::vector<RangeMinimum> found;
    auto step = [&](int parts, auto&& runParts) {
        found.assign(size_t(parts), RangeMinimum{});
        runParts();
        RangeMinimum lightest;
        for (const RangeMinimum& r : found) {
            if (r.count == 0)
                continue;
            if (lightest.count == 0 || r.weight < lightest.weight)
                lightest = r;
            else if (r.weight == lightest.weight)
                lightest.count += r.count;
        }
        first = false;
        if (lightest.count != 1 || out.tied[lightest.position])
            tied = true;
        const int x = lightest.position;
        const int child = out.index[x];
        parents[child] = out.from[x];
        edgeWeights[child] = lightest.weight;
        levels[child] = {levels[out.from[x]].first + 1, child};
        added = {child, out.i[x], out.j[x], out.k[x], out.s[x]};
        out.remove(x);
    };
    auto share = [&](int part, int parts) {
        const int64_t n = out.count;
        found[part] = relax(out, int(n * part / parts), int(n * (part + 1) / parts), added, first, relaxAhead);
    };

    const int wanted = std::min(workerCount(), out.count / entriesPerPart);
    if (wanted > 1) {
        int teamParts = 0;
        StepTeam team(wanted, [&](int part) { share(part, teamParts); });
        teamParts = team.parts();
        while (out.count >= teamParts * entriesPerPart)
            step(teamParts, [&] { team.run(); });
    }
    while (out.count > 0)
        step(1, [&] { share(0, 1); });
    breadthFirstOrder(order, levels);
}

// The heap's tree where equal weights tie, through the queue's entries of
// weight at most bound (the heaviest edge of a minimum spanning tree: no
// heavier entry is ever popped). An edge whose squared distance exceeds
// (bound + 1)^2 is heavier than bound whatever the intensities, so most
// edges are only counted, never weighed. Returns false, with the outputs
// partly written, when so many edges are light that the whole heap is the
// smaller job.
bool boundedHeapTree(int* order, int* parents, float* edgeWeights, const std::vector<VoxelCoordinates>& coords,
                     const std::vector<float>& intensity, float bound)
{
    const int K = int(coords.size());
    // Beyond reach the distance alone exceeds bound + 1. Squared distances up
    // to it are exact in single precision, and a larger one cannot round
    // down to it.
    const double reachSquared = std::floor((double(bound) + 1.0) * (double(bound) + 1.0));
    if (K > 65536 || !(reachSquared < double(1 << 23)))
        return false;
    const float reach = float(reachSquared);
    std::vector<float> ci(coords.size()), cj(coords.size()), ck(coords.size());
    for (size_t b = 0; b < coords.size(); b++) {
        ci[b] = float(coords[b].i);
        cj[b] = float(coords[b].j);
        ck[b] = float(coords[b].k);
    }
    std::vector<int> near(coords.size());
    const size_t most = size_t(K) * size_t(K - 1) / 8;

    BoundedEdgeHeap queue(bound);
    // The whole heap is the smaller job once too many edges are light; the
    // top is unknown only if bound was not a bound after all.
    return primLoop(order, parents, edgeWeights, K, queue, [&](int a) {
        const VoxelCoordinates ca = coords[size_t(a)];
        const float ai = ci[size_t(a)], aj = cj[size_t(a)], ak = ck[size_t(a)];
        for (int j = 0; j < K; j++) {
            const float di = ai - ci[size_t(j)], dj = aj - cj[size_t(j)], dk = ak - ck[size_t(j)];
            near[size_t(j)] = dj * dj + di * di + dk * dk <= reach;
        }
        near[size_t(a)] = 0;
        int next = 0;
        for (int j = 0; j < K; j++)
            if (near[size_t(j)]) {
                queue.skip(size_t(j - next));
                queue.push(pairWeight(ca.i - coords[size_t(j)].i, ca.j - coords[size_t(j)].j,
                                      ca.k - coords[size_t(j)].k, intensity[size_t(a)], intensity[size_t(j)]),
                           a, j);
                next = j + 1;
            }
        queue.skip(size_t(K - next));
        return queue.held() <= most;
    });
}

}  // namespace

std::vector<float> keypointBoxAverage(const std::vector<int>& keypoints, const Image& image)
{
    std::vector<float> smoothed(keypoints.size());
    parallelFor(
        int64_t(keypoints.size()),
        [&](int64_t begin, int64_t end) {
            for (int64_t a = begin; a < end; a++)
                smoothed[size_t(a)] = boxAverageAt(image, keypoints[size_t(a)]);
        },
        4096);
    return smoothed;
}

void spanningTree(int* order, int* parents, float* edgeWeights, const std::vector<int>& keypoints, const Image& image)
{
    const int K = int(keypoints.size());
    if (K < 1)
        return;
    // Coinciding keypoints, as edgeGraph counts them: ordered pairs, halved.
    std::vector<int> sorted = keypoints;
    std::sort(sorted.begin(), sorted.end());
    long duplicates = 0;
    for (size_t run = 0; run < sorted.size();) {
        size_t end = run;
        while (end < sorted.size() && sorted[end] == sorted[run])
            end++;
        duplicates += long(end - run) * long(end - run - 1);
        run = end;
    }
    if (duplicates != 0)
        printf("%d duplicated keypoints!\n", int(duplicates / 2));

    std::vector<VoxelCoordinates> coords(K);
    for (int a = 0; a < K; a++)
        coords[a] = voxelCoordinates(keypoints[a], image.grid());
    std::vector<float> intensity = keypointBoxAverage(keypoints, image);

    // A NaN weight orders nothing: leave such input to the heap as well.
    bool finite = std::all_of(intensity.begin(), intensity.end(), [](float s) { return std::isfinite(s); });
    if (finite) {
        bool tied = false;
        denseTree(order, parents, edgeWeights, coords, intensity, tied);
        if (!tied)
            return;
        const float bound = *std::max_element(edgeWeights + 1, edgeWeights + K);
        if (boundedHeapTree(order, parents, edgeWeights, coords, intensity, bound))
            return;
    }

    std::vector<float> row(K);
    auto edgesOf = [&](int a) -> const float* {
        const VoxelCoordinates ca = coords[a];
        for (int b = 0; b < K; b++)
            row[b] = b == a ? 1e15f
                            : pairWeight(ca.i - coords[b].i, ca.j - coords[b].j, ca.k - coords[b].k, intensity[a],
                                         intensity[b]);
        return row.data();
    };
    heapTree(order, parents, edgeWeights, K, edgesOf);
}

KeypointTree keypointTree(const std::vector<int>& keypoints, const Image& image)
{
    KeypointTree tree;
    tree.order.resize(keypoints.size());
    tree.parents.resize(keypoints.size());
    tree.edgeWeights.resize(keypoints.size());
    spanningTree(tree.order.data(), tree.parents.data(), tree.edgeWeights.data(), keypoints, image);
    return tree;
}

KeypointTree keypointTreeByRegion(const std::vector<int>& keypoints, const Image& image,
                                  const std::vector<long>& regions)
{
    std::map<long, std::vector<int>> members;  // each region's keypoints, ascending
    for (size_t t = 0; t < regions.size(); t++)
        members[regions[t]].push_back(int(t));
    if (members.size() < 2)
        return keypointTree(keypoints, image);
    const size_t K = keypoints.size();
    KeypointTree tree;
    tree.order.resize(K);
    tree.parents.resize(K);
    tree.edgeWeights.resize(K);
    tree.cut.assign(K, 0);
    std::vector<std::pair<int, int>> levels(K, {0, 0});  // (depth, keypoint), as breadthFirstOrder takes them
    int root = -1;
    for (const auto& region : members) {
        const std::vector<int>& own = region.second;
        std::vector<int> points(own.size());
        for (size_t s = 0; s < own.size(); s++)
            points[s] = keypoints[size_t(own[s])];
        const KeypointTree part = keypointTree(points, image);
        const int offset = root < 0 ? 0 : 1;
        std::vector<int> depth(own.size(), 0);
        for (size_t s = 0; s < own.size(); s++) {
            const int u = part.order[s], t = own[size_t(u)], p = part.parents[size_t(u)];
            depth[size_t(u)] = p < 0 ? 0 : depth[size_t(p)] + 1;
            levels[size_t(t)] = {depth[size_t(u)] + offset, t};
            tree.edgeWeights[size_t(t)] = part.edgeWeights[size_t(u)];
            tree.parents[size_t(t)] = p < 0 ? root : own[size_t(p)];
            if (p < 0 && root >= 0) {
                tree.cut[size_t(t)] = 1;
                tree.edgeWeights[size_t(t)] = 1.0f;
            }
        }
        if (root < 0)
            root = own[size_t(part.order[0])];
    }
    breadthFirstOrder(tree.order.data(), levels);
    return tree;
}

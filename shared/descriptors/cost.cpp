// Patch similarity cost over the label cube. The per-label sums are integers
// well below 2^24, so they are kept in integer accumulators and may be added
// in any order: the result has the same bits as the label-by-label float loop
// in similarityCostClamped.
#include "cost.h"

#include "runtime/simd.h"

#ifdef VORLITH_X86_SIMD
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Patch sample offsets along one axis: -R, -R + S, ... while below R + 1.
std::vector<int> sampleOffsets(int R, int S)
{
    std::vector<int> offsets;
    for (int t = 0; t < 2 * R + 1; t += S)
        offsets.push_back(t - R);
    return offsets;
}

float costScale(float alpha, int P, int q)
{
    return ((alpha / float(P)) / float(q)) / float(q);
}

}  // namespace

void similarityCostClamped(float* cost, const Descriptor& fixed, const Descriptor& moving, std::vector<int> keypoints,
                           int R, int r, int q, int S, float alpha)
{
    const int m = fixed.m, n = fixed.n, o = fixed.o;
    std::vector<int> offsets = sampleOffsets(R, S);
    int P = int(offsets.size() * offsets.size() * offsets.size());
    const int J = labelCount(r);
    std::vector<int> di(J), dj(J), dk(J);
    for (int l = 0; l < J; l++) {
        const VoxelCoordinates d = labelDisplacement(l, r, q);
        di[l] = d.i, dj[l] = d.j, dk[l] = d.k;
    }
    const float E = costScale(alpha, P, q);
    std::vector<float> accumulator(J);
    for (size_t t = 0; t < keypoints.size(); t++) {
        const auto [i, j, k] = voxelCoordinates(keypoints[t], fixed.grid());
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        for (int ok : offsets)
            for (int oj : offsets)
                for (int oi : offsets) {
                    int si = clampIndex(i + oi, m), sj = clampIndex(j + oj, n), sk = clampIndex(k + ok, o);
                    uint64_t F = fixed.words[voxelIndex(si, sj, sk, fixed.grid())];
                    for (int l = 0; l < J; l++) {
                        int64_t x = clampIndex(si + di[l], m) +
                                    int64_t(m) * (clampIndex(sj + dj[l], n) + int64_t(n) * clampIndex(sk + dk[l], o));
                        accumulator[l] += float(__builtin_popcountll(F ^ moving.words[x]));
                    }
                }
        for (int l = 0; l < J; l++)
            cost[t * J + l] = accumulator[l] * E;
    }
}

namespace {

inline uint64_t popcountPortable(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
}

// The moving words that one keypoint's labels read, gathered with every clamp
// already applied: for the labels of a tile (lj in j0 .. j0 + tj - 1, lk in
// k0 .. k0 + tk - 1), label (li, lj, lk) of sample (a, b, c) is
// words[start[a] + li + width * (row[b*tj + lj - j0] + rows * plane[c*tk + lk - k0])].
// Each sample's labels along i are side by side, so the counting loops read
// plain rows; consecutive samples share the entries of one run.
struct LabelBlock {
    std::vector<int> along;           // moving i of each entry of a gathered row
    std::vector<int> start;           // per sample offset a: entry of its label li = 0
    std::vector<int> rowAt, planeAt;  // moving j of each gathered row, k of each plane
    std::vector<int> row, plane;      // gathered row (plane) of sample b (c) and label lj (lk)
    int width = 0;
    std::vector<uint64_t> words;
    std::vector<int> sampleI, sampleJ, sampleK;  // clamped sample positions per offset
    std::vector<uint64_t> fixedWord;             // per sample, a fastest
    std::vector<const uint64_t*> sampleRow;      // per sample: its label row in the block
    std::vector<size_t> rowOffset, planeOffset;  // words to row[t], plane[t] of the tile
    std::vector<size_t> startOffset;             // start, padded to a multiple of four entries
    std::vector<int> order, run;                 // layRuns' scratch
};

// Gathered blocks stay about this many words (the size of a core's L2 cache)
// by splitting the label cube into tiles.
const size_t blockWords = size_t(1) << 16;

void clampedSamples(std::vector<int>& samples, int centre, const std::vector<int>& offsets, int extent)
{
    samples.clear();
    for (int d : offsets)
        samples.push_back(clampIndex(centre + d, extent));
}

// Lays the label runs of every sample along one row. Samples are taken by
// residue modulo q, so a run that continues the previous one a step q
// further shares all but its last entry; repeated runs (clamped samples)
// share all of them.
void layRuns(LabelBlock& block, const std::vector<int>& samples, int r, int q, int extent)
{
    const int D = 2 * r + 1;
    const int A = int(samples.size());
    std::vector<int>& order = block.order;
    std::vector<int>& run = block.run;
    order.resize(A);
    for (int a = 0; a < A; a++)
        order[a] = a;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return std::make_pair(samples[x] % q, samples[x]) < std::make_pair(samples[y] % q, samples[y]);
    });
    block.along.clear();
    block.start.assign(A, 0);
    run.resize(D);
    for (int a : order) {
        for (int l = 0; l < D; l++)
            run[l] = clampIndex(samples[a] + (l - r) * q, extent);
        const int length = int(block.along.size());
        int x = 0;
        while (x < length && !std::equal(run.begin(), run.begin() + std::min(D, length - x), block.along.begin() + x))
            x++;
        block.start[a] = x;
        if (x + D > length)
            block.along.insert(block.along.end(), run.begin() + (length - x), run.end());
    }
}

// The distinct positions (increasing) that labels l0 .. l0 + t - 1 of the
// samples reach along one axis, and index[a*t + l - l0], the position of
// sample a and label l among them.
void distinctPositions(std::vector<int>& at, std::vector<int>& index, const std::vector<int>& samples, int l0, int t,
                       int r, int q, int extent)
{
    at.clear();
    for (int c : samples)
        for (int l = l0; l < l0 + t; l++)
            at.push_back(clampIndex(c + (l - r) * q, extent));
    index.assign(at.begin(), at.end());
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (int& x : index)
        x = int(std::lower_bound(at.begin(), at.end(), x) - at.begin());
}

// Positions that labels of a tile t labels long reach along one axis before
// clamping: the same for every tile, and no fewer than after clamping.
size_t unclampedPositions(const std::vector<int>& offsets, int t, int q)
{
    std::vector<int> at;
    for (int d : offsets)
        for (int l = 0; l < t; l++)
            at.push_back(d + l * q);
    std::sort(at.begin(), at.end());
    return size_t(std::unique(at.begin(), at.end()) - at.begin());
}

// Gathers the tile's words and each sample row's and plane's offset into them.
void gatherTile(LabelBlock& block, const Descriptor& moving, int j0, int tj, int k0, int tk, int r, int q)
{
    const int m = moving.m, n = moving.n, o = moving.o;
    distinctPositions(block.rowAt, block.row, block.sampleJ, j0, tj, r, q, n);
    distinctPositions(block.planeAt, block.plane, block.sampleK, k0, tk, r, q, o);
    const size_t width = block.along.size(), rows = block.rowAt.size(), planes = block.planeAt.size();
    block.width = int(width);
    block.rowOffset.resize(block.row.size());
    for (size_t t = 0; t < block.row.size(); t++)
        block.rowOffset[t] = width * size_t(block.row[t]);
    block.planeOffset.resize(block.plane.size());
    for (size_t t = 0; t < block.plane.size(); t++)
        block.planeOffset[t] = width * rows * size_t(block.plane[t]);
    block.words.resize(width * rows * planes);
    // The lines a gathered row reads, fetched a few rows ahead.
    const int first = *std::min_element(block.along.begin(), block.along.end());
    const int last = *std::max_element(block.along.begin(), block.along.end());
    const size_t ahead = 8;
    auto source = [&](size_t y) {
        const size_t z = y / rows;
        return moving.words.data() + int64_t(m) * (block.rowAt[y - z * rows] + int64_t(n) * block.planeAt[z]);
    };
    uint64_t* to = block.words.data();
    for (size_t y = 0; y < rows * planes; y++) {
        if (y + ahead < rows * planes) {
            const uint64_t* next = source(y + ahead);
            for (int x = first; x <= last; x += 8)
                __builtin_prefetch(next + x);
            __builtin_prefetch(next + last);
        }
        const uint64_t* from = source(y);
        for (size_t x = 0; x < width; x++)
            *to++ = from[block.along[x]];
    }
}

// Fills the sample tables of keypoint p and lays its i runs; returns the
// tile sides (tj, tk) that keep the block near blockWords.
std::pair<int, int> planBlock(LabelBlock& block, const Descriptor& fixed, int p, const std::vector<int>& offsets,
                              int r, int q)
{
    const auto [i, j, k] = voxelCoordinates(p, fixed.grid());
    clampedSamples(block.sampleI, i, offsets, fixed.m);
    clampedSamples(block.sampleJ, j, offsets, fixed.n);
    clampedSamples(block.sampleK, k, offsets, fixed.o);
    const size_t A = offsets.size();
    block.fixedWord.resize(A * A * A);
    size_t s = 0;
    for (int c : block.sampleK)
        for (int b : block.sampleJ)
            for (int a : block.sampleI)
                block.fixedWord[s++] = fixed.words[voxelIndex(a, b, c, fixed.grid())];
    layRuns(block, block.sampleI, r, q, fixed.m);
    block.startOffset.assign((A + 3) / 4 * 4, 0);
    std::copy(block.start.begin(), block.start.end(), block.startOffset.begin());
    const int D = 2 * r + 1;
    int tj = D, tk = D;
    const size_t width = block.along.size();
    while (width * unclampedPositions(offsets, tj, q) * unclampedPositions(offsets, tk, q) > blockWords &&
           (tj > 1 || tk > 1)) {
        if (tk > 1)
            tk = (tk + 1) / 2;
        else
            tj = (tj + 1) / 2;
    }
    return {tj, tk};
}

// Points sampleRow at every sample's labels of row (lj, lk) of the tile.
// Four samples of a run of a are written at once; the writes past a run's
// end are overwritten by the next run.
void pointSampleRows(LabelBlock& block, int lj, int tj, int lk, int tk)
{
    const size_t A = block.sampleI.size();
    const size_t samples = block.fixedWord.size();
    const uint64_t* words = block.words.data();
    block.sampleRow.resize(samples + 3);
    const uint64_t** to = block.sampleRow.data();
    const size_t* start = block.startOffset.data();
    for (size_t c = 0; c < A; c++) {
        const uint64_t* plane = words + block.planeOffset[c * tk + lk];
        for (size_t b = 0; b < A; b++) {
            const uint64_t* base = plane + block.rowOffset[b * tj + lj];
            for (size_t a = 0; a < A; a += 4) {
                to[a] = base + start[a];
                to[a + 1] = base + start[a + 1];
                to[a + 2] = base + start[a + 2];
                to[a + 3] = base + start[a + 3];
            }
            to += A;
        }
    }
}

// Whether every sample's row (plane) moves by the same number of words from
// label ref to label l of a tile axis t labels long; that number in shift.
bool uniformStep(const std::vector<size_t>& offset, size_t A, int t, int ref, int l, int64_t& shift)
{
    shift = int64_t(offset[l]) - int64_t(offset[ref]);
    for (size_t b = 1; b < A; b++)
        if (int64_t(offset[b * t + l]) - int64_t(offset[b * t + ref]) != shift)
            return false;
    return true;
}

// Runs count(a, sampleRows, shift, fixedWords, samples) over every label row
// of the cube, tile by tile: a is the row's first sum, the row's labels of
// sample e start at sampleRows[e] + shift. The sample rows are pointed anew
// only where the rows do not all move alike (clamped samples); inside the
// grid one pointing serves a whole tile.
template <class Count>
__attribute__((always_inline)) inline void accumulateBlock(uint32_t* acc, const Descriptor& fixed,
                                                           const Descriptor& moving, int p,
                                                           const std::vector<int>& offsets, int r, int q,
                                                           LabelBlock& block, Count count)
{
    const int D = 2 * r + 1;
    const auto [tj, tk] = planBlock(block, fixed, p, offsets, r, q);
    const size_t samples = block.fixedWord.size();
    const size_t A = offsets.size();
    for (int k0 = 0; k0 < D; k0 += tk)
        for (int j0 = 0; j0 < D; j0 += tj) {
            const int sj = std::min(tj, D - j0), sk = std::min(tk, D - k0);
            gatherTile(block, moving, j0, sj, k0, sk, r, q);
            int refJ = -1, refK = -1;
            for (int lk = 0; lk < sk; lk++)
                for (int lj = 0; lj < sj; lj++) {
                    int64_t alongJ = 0, alongK = 0;
                    if (refJ < 0 || !uniformStep(block.rowOffset, A, sj, refJ, lj, alongJ) ||
                        !uniformStep(block.planeOffset, A, sk, refK, lk, alongK)) {
                        pointSampleRows(block, lj, sj, lk, sk);
                        refJ = lj, refK = lk;
                        alongJ = alongK = 0;
                    }
                    count(acc + size_t(D) * (j0 + lj + size_t(D) * (k0 + lk)), block.sampleRow.data(),
                          alongJ + alongK, block.fixedWord.data(), samples);
                }
        }
}

// The cost's inputs other than the keypoint.
struct CostInput {
    const Descriptor& fixed;
    const Descriptor& moving;
    const std::vector<int>& offsets;
    int r, q;
};

template <bool Hardware>
__attribute__((always_inline)) inline uint32_t popcount(uint64_t x)
{
    if (Hardware)
        return uint32_t(__builtin_popcountll(x));
    return uint32_t(popcountPortable(x));
}

// One row of D labels, four samples at a time.
template <bool Hardware>
__attribute__((always_inline)) inline void countRow(uint32_t* a, const uint64_t* const* rows, int64_t shift,
                                                    const uint64_t* words, size_t samples, int D)
{
    size_t e = 0;
    for (; e + 4 <= samples; e += 4) {
        const uint64_t *row0 = rows[e] + shift, *row1 = rows[e + 1] + shift;
        const uint64_t *row2 = rows[e + 2] + shift, *row3 = rows[e + 3] + shift;
        const uint64_t F0 = words[e], F1 = words[e + 1], F2 = words[e + 2], F3 = words[e + 3];
        for (int li = 0; li < D; li++)
            a[li] += (popcount<Hardware>(F0 ^ row0[li]) + popcount<Hardware>(F1 ^ row1[li])) +
                     (popcount<Hardware>(F2 ^ row2[li]) + popcount<Hardware>(F3 ^ row3[li]));
    }
    for (; e < samples; e++) {
        const uint64_t* row0 = rows[e] + shift;
        const uint64_t F0 = words[e];
        for (int li = 0; li < D; li++)
            a[li] += popcount<Hardware>(F0 ^ row0[li]);
    }
}

void accumulatePortable(uint32_t* acc, const CostInput& in, int p, LabelBlock& block)
{
    const int D = 2 * in.r + 1;
    accumulateBlock(acc, in.fixed, in.moving, p, in.offsets, in.r, in.q, block,
                    [D](uint32_t* a, const uint64_t* const* rows, int64_t shift, const uint64_t* words,
                        size_t samples) { countRow<false>(a, rows, shift, words, samples, D); });
}

#ifdef VORLITH_X86_SIMD

__attribute__((target("popcnt"))) void accumulatePopcnt(uint32_t* acc, const CostInput& in, int p,
                                                        LabelBlock& block)
{
    const int D = 2 * in.r + 1;
    accumulateBlock(acc, in.fixed, in.moving, p, in.offsets, in.r, in.q, block,
                    [D](uint32_t* a, const uint64_t* const* rows, int64_t shift, const uint64_t* words,
                        size_t samples) { countRow<true>(a, rows, shift, words, samples, D); });
}

// Per-byte population counts of four words: two nibble look-ups.
__attribute__((target("avx2"), always_inline)) inline __m256i byteCounts(__m256i x)
{
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    __m256i lo = _mm256_and_si256(x, low);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

// Carry-save adder over bit planes: low, high = the sum bit and the carry of
// a + b + c, bit by bit.
__attribute__((target("avx2"), always_inline)) inline void carrySave(__m256i& high, __m256i& low, __m256i a,
                                                                     __m256i b, __m256i c)
{
    const __m256i u = _mm256_xor_si256(a, b);
    high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    low = _mm256_xor_si256(u, c);
}

// Adds eight words into the bit planes of weight 1, 2 and 4 and the byte
// counts of the weight-8 carry into bytes. The planes enter each adder last,
// so that from one eight to the next they wait one instruction, not a chain.
__attribute__((target("avx2"), always_inline)) inline void addEight(__m256i& ones, __m256i& twos, __m256i& fours,
                                                                    __m256i& bytes, const __m256i* x)
{
    __m256i onesA, onesB, onesC, twosA, twosB, twosC, twosD, twosE, foursA, foursB, carry;
    carrySave(twosA, onesA, x[0], x[1], x[2]);
    carrySave(twosB, onesB, x[3], x[4], x[5]);
    carrySave(twosC, onesC, x[6], x[7], ones);
    carrySave(twosD, ones, onesA, onesB, onesC);
    carrySave(foursA, twosE, twosA, twosB, twosC);
    carrySave(foursB, twos, twosE, twosD, twos);
    carrySave(carry, fours, foursA, foursB, fours);
    bytes = _mm256_add_epi8(bytes, byteCounts(carry));
}

// Fixed word against four labels of sample e, and against the Extra labels
// after them into extra.
template <int Extra>
__attribute__((target("avx2,popcnt"), always_inline)) inline __m256i distances(const uint64_t* const* rows,
                                                                               int64_t first, const uint64_t* words, size_t e,
                                                                               uint32_t* extra)
{
    const __m256i F = _mm256_set1_epi64x(static_cast<long long>(words[e]));
    const __m256i M = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[e] + first));
    for (int u = 0; u < Extra; u++)
        extra[u] += uint32_t(__builtin_popcountll(words[e] ^ rows[e][first + 4 + u]));
    return _mm256_xor_si256(F, M);
}

// Adds the Hamming distances of labels first .. first + 3 of one row over
// all samples into a (the labels of sample e from rows[e] + first), and
// those of the Extra labels after them with popcnt, which runs beside the
// vector instructions. Eight samples at a time go through carry-save adders
// into bit planes of weight 1, 2 and 4 per label (a last partial eight
// padded with zeros); the carries of weight 8 are counted by nibble
// look-ups, whose byte counts grow by at most 8 per eight samples and so are
// widened every 248.
template <int Extra>
__attribute__((target("avx2,popcnt"), always_inline)) inline void countLanes(uint32_t* a, const uint64_t* const* rows,
                                                                             int64_t first, const uint64_t* words,
                                                                             size_t samples)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i ones = zero, twos = zero, fours = zero, eights = zero;
    uint32_t extra[Extra > 0 ? Extra : 1] = {};
    const size_t whole = samples / 8 * 8;
    size_t e = 0;
    while (e < whole) {
        const size_t end = std::min(whole, e + 248);
        __m256i bytes = zero;
        for (; e < end; e += 8) {
            __m256i x[8];
            for (int t = 0; t < 8; t++)
                x[t] = distances<Extra>(rows, first, words, e + t, extra);
            addEight(ones, twos, fours, bytes, x);
        }
        eights = _mm256_add_epi64(eights, _mm256_sad_epu8(bytes, zero));
    }
    if (e < samples) {
        __m256i x[8], bytes = zero;
        for (int t = 0; t < 8; t++)
            x[t] = e + t < samples ? distances<Extra>(rows, first, words, e + t, extra) : zero;
        addEight(ones, twos, fours, bytes, x);
        eights = _mm256_add_epi64(eights, _mm256_sad_epu8(bytes, zero));
    }
    // The planes of weight 1, 2 and 4 hold at most 7 per bit, 56 per byte.
    __m256i low = _mm256_add_epi8(_mm256_slli_epi16(byteCounts(fours), 2), _mm256_slli_epi16(byteCounts(twos), 1));
    low = _mm256_add_epi8(low, byteCounts(ones));
    const __m256i sum = _mm256_add_epi64(_mm256_slli_epi64(eights, 3), _mm256_sad_epu8(low, zero));
    alignas(32) uint64_t out[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), sum);
    for (int t = 0; t < 4; t++)
        a[t] += uint32_t(out[t]);
    for (int u = 0; u < Extra; u++)
        a[4 + u] += extra[u];
}

// One row of D labels: four at a time in vectors, the last D % 4 beside the
// last four.
__attribute__((target("avx2,popcnt"))) void countRowAvx2(uint32_t* a, const uint64_t* const* rows, int64_t shift,
                                                         const uint64_t* words, size_t samples, int D)
{
    if (D < 4) {
        for (int li = 0; li < D; li++) {
            uint32_t sum = 0;
            for (size_t e = 0; e < samples; e++)
                sum += uint32_t(__builtin_popcountll(words[e] ^ rows[e][shift + li]));
            a[li] += sum;
        }
        return;
    }
    const int last = D / 4 * 4 - 4;
    for (int li = 0; li < last; li += 4)
        countLanes<0>(a + li, rows, shift + li, words, samples);
    switch (D % 4) {
    case 0: countLanes<0>(a + last, rows, shift + last, words, samples); break;
    case 1: countLanes<1>(a + last, rows, shift + last, words, samples); break;
    case 2: countLanes<2>(a + last, rows, shift + last, words, samples); break;
    default: countLanes<3>(a + last, rows, shift + last, words, samples); break;
    }
}

__attribute__((target("avx2,popcnt"))) void accumulateAvx2(uint32_t* acc, const CostInput& in, int p,
                                                           LabelBlock& block)
{
    const int D = 2 * in.r + 1;
    accumulateBlock(acc, in.fixed, in.moving, p, in.offsets, in.r, in.q, block,
                    [D](uint32_t* a, const uint64_t* const* rows, int64_t shift, const uint64_t* words,
                        size_t samples) { countRowAvx2(a, rows, shift, words, samples, D); });
}

#endif

using Accumulate = void (*)(uint32_t*, const CostInput&, int, LabelBlock&);

// Portable bit arithmetic, the processor's popcnt instruction, or AVX2
// nibble look-ups over four labels at a time.
const SimdKernel<Accumulate> accumulateKernel("descriptors.cost", accumulatePortable,
                                              VORLITH_FAST_BODIES({SimdPath::popcnt, accumulatePopcnt},
                                                                  {SimdPath::avx2, accumulateAvx2}));

void similarityCostWith(Accumulate accumulate, float* cost, const Descriptor& fixed, const Descriptor& moving,
                        const std::vector<int>& keypoints, int R, int r, int q, int S, float alpha)
{
    std::vector<int> offsets = sampleOffsets(R, S);
    int P = int(offsets.size() * offsets.size() * offsets.size());
    const int J = labelCount(r);
    const float E = costScale(alpha, P, q);
    const CostInput in{fixed, moving, offsets, r, q};
    std::vector<uint32_t> acc(J);
    LabelBlock block;
    for (size_t t = 0; t < keypoints.size(); t++) {
        std::fill(acc.begin(), acc.end(), 0u);
        accumulate(acc.data(), in, keypoints[t], block);
        float* row = cost + t * J;
        for (int l = 0; l < J; l++)
            row[l] = float(acc[l]) * E;
    }
}

}  // namespace

void similarityCost(float* cost, const Descriptor& fixed, const Descriptor& moving, std::vector<int> keypoints, int R,
                    int r, int q, int S, float alpha)
{
    similarityCostWith(accumulateKernel.select(), cost, fixed, moving, keypoints, R, r, q, S, alpha);
}

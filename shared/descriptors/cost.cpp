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

// Per-keypoint tables of its patch samples. Clamping is separable per axis, so
// a label's moving word sits at rowJ[lj] + rowK[lk] plus its position along i:
// iStart + li*q for samples whose whole i range lies inside the grid. For the
// others the labels split into a run clamped to i = 0, a strided run inside
// the grid and a run clamped to i = m - 1.
struct SamplePlan {
    int D = 0;
    std::vector<uint64_t> word;    // fixed word per sample
    std::vector<int64_t> rowJ;     // [sample*D + lj] = m * clamped j
    std::vector<int64_t> rowK;     // [sample*D + lk] = m*n * clamped k
    std::vector<int> strided;      // samples with an unclamped i range
    std::vector<int64_t> iStart;   // their first i, one per entry of strided
    std::vector<int> tabled;       // samples whose i range needs clamping
    struct ClampedRun {
        int inside0, inside1;  // labels inside0 .. inside1 - 1 lie in the grid
        int64_t first;         // i of label inside0
        int64_t last;          // m - 1
    };
    std::vector<ClampedRun> runs;  // one per entry of tabled
    std::vector<const uint64_t*> rows;  // vector path: current row start per strided sample
    std::vector<uint64_t> stridedWord;  // vector path: fixed word per strided sample
    // Vector path, per entry of tabled: labels coverLo .. coverHi - 1 of the
    // inside run fill whole groups of eight and are counted with the strided
    // samples; runRows holds the current row's word of label inside0.
    std::vector<int> coverLo, coverHi;
    std::vector<const uint64_t*> runRows;
    // Vector path: the tabled entries covering group g are
    // groupMember[groupStart[g] .. groupStart[g + 1]), their words beside them.
    std::vector<int> groupStart, groupMember;
    std::vector<uint64_t> memberWord;
    std::vector<const uint64_t*> memberRows;
};

void planSamples(SamplePlan& plan, const Descriptor& fixed, int p, const std::vector<int>& offsets, int r, int q)
{
    const int m = fixed.m, n = fixed.n, o = fixed.o;
    const int D = 2 * r + 1;
    const int reach = r * q;
    const auto [i, j, k] = voxelCoordinates(p, fixed.grid());
    plan.D = D;
    plan.word.clear();
    plan.rowJ.clear();
    plan.rowK.clear();
    plan.strided.clear();
    plan.iStart.clear();
    plan.tabled.clear();
    plan.runs.clear();
    int s = 0;
    for (int ok : offsets)
        for (int oj : offsets)
            for (int oi : offsets) {
                int si = clampIndex(i + oi, m), sj = clampIndex(j + oj, n), sk = clampIndex(k + ok, o);
                plan.word.push_back(fixed.words[voxelIndex(si, sj, sk, fixed.grid())]);
                for (int l = 0; l < D; l++)
                    plan.rowJ.push_back(int64_t(m) * clampIndex(sj + (l - r) * q, n));
                for (int l = 0; l < D; l++)
                    plan.rowK.push_back(int64_t(m) * n * clampIndex(sk + (l - r) * q, o));
                if (si - reach >= 0 && si + reach < m) {
                    plan.strided.push_back(s);
                    plan.iStart.push_back(si - reach);
                } else {
                    plan.tabled.push_back(s);
                    SamplePlan::ClampedRun run{0, 0, 0, m - 1};
                    while (run.inside0 < D && si + (run.inside0 - r) * q < 0)
                        run.inside0++;
                    run.inside1 = run.inside0;
                    while (run.inside1 < D && si + (run.inside1 - r) * q < m)
                        run.inside1++;
                    run.first = si + (run.inside0 - r) * q;
                    plan.runs.push_back(run);
                }
                s++;
            }
}

// First moving word of row (lj, lk) for the e-th sample with an unclamped i range.
inline const uint64_t* stridedRow(const SamplePlan& plan, size_t e, int lj, int lk, const uint64_t* moving)
{
    size_t s = size_t(plan.strided[e]) * plan.D;
    return moving + plan.iStart[e] + plan.rowJ[s + lj] + plan.rowK[s + lk];
}

template <bool Hardware>
__attribute__((always_inline)) inline uint32_t popcount(uint64_t x)
{
    if (Hardware)
        return uint32_t(__builtin_popcountll(x));
    return uint32_t(popcountPortable(x));
}

// The labels of the t-th clamped sample in row (lj, lk): the clamped ends
// share one word each, the inside run is strided.
template <bool Hardware>
__attribute__((always_inline)) inline void addClampedRun(uint32_t* a, const uint64_t* moving, const SamplePlan& plan,
                                                         size_t t, int lj, int lk, int q)
{
    const int D = plan.D;
    const int s0 = plan.tabled[t];
    const SamplePlan::ClampedRun& run = plan.runs[t];
    const uint64_t* row = moving + plan.rowJ[size_t(s0) * D + lj] + plan.rowK[size_t(s0) * D + lk];
    const uint64_t F0 = plan.word[s0];
    if (run.inside0 > 0) {
        uint32_t edge = popcount<Hardware>(F0 ^ row[0]);
        for (int li = 0; li < run.inside0; li++)
            a[li] += edge;
    }
    const uint64_t* inside = row + run.first;
    for (int li = run.inside0; li < run.inside1; li++)
        a[li] += popcount<Hardware>(F0 ^ inside[(li - run.inside0) * q]);
    if (run.inside1 < D) {
        uint32_t edge = popcount<Hardware>(F0 ^ row[run.last]);
        for (int li = run.inside1; li < D; li++)
            a[li] += edge;
    }
}

// Adds every sample's Hamming distances into acc (J entries, zeroed by the
// caller). Rows (lj, lk) are outermost so that the moving words of
// neighbouring rows stay in cache across samples. Q > 0 fixes the step at
// compile time; Q == 0 reads it from q.
template <bool Hardware, int Q>
__attribute__((always_inline)) inline void accumulateLabels(uint32_t* acc, const uint64_t* moving,
                                                            const SamplePlan& plan, int qRun)
{
    const int D = plan.D;
    const int q = Q > 0 ? Q : qRun;
    const size_t strided = plan.strided.size();
    const size_t tabled = plan.tabled.size();
    for (int lk = 0; lk < D; lk++)
        for (int lj = 0; lj < D; lj++) {
            uint32_t* a = acc + size_t(D) * (lj + size_t(D) * lk);
            size_t e = 0;
            for (; e + 4 <= strided; e += 4) {
                const uint64_t* row0 = stridedRow(plan, e, lj, lk, moving);
                const uint64_t* row1 = stridedRow(plan, e + 1, lj, lk, moving);
                const uint64_t* row2 = stridedRow(plan, e + 2, lj, lk, moving);
                const uint64_t* row3 = stridedRow(plan, e + 3, lj, lk, moving);
                const uint64_t F0 = plan.word[plan.strided[e]], F1 = plan.word[plan.strided[e + 1]];
                const uint64_t F2 = plan.word[plan.strided[e + 2]], F3 = plan.word[plan.strided[e + 3]];
                for (int li = 0; li < D; li++)
                    a[li] += (popcount<Hardware>(F0 ^ row0[li * q]) + popcount<Hardware>(F1 ^ row1[li * q])) +
                             (popcount<Hardware>(F2 ^ row2[li * q]) + popcount<Hardware>(F3 ^ row3[li * q]));
            }
            for (; e < strided; e++) {
                const uint64_t* row0 = stridedRow(plan, e, lj, lk, moving);
                const uint64_t F0 = plan.word[plan.strided[e]];
                for (int li = 0; li < D; li++)
                    a[li] += popcount<Hardware>(F0 ^ row0[li * q]);
            }
            for (size_t t = 0; t < tabled; t++)
                addClampedRun<Hardware>(a, moving, plan, t, lj, lk, q);
        }
}

template <bool Hardware>
__attribute__((always_inline)) inline void accumulateAny(uint32_t* acc, const uint64_t* moving,
                                                         const SamplePlan& plan, int q)
{
    if (q == 1)
        accumulateLabels<Hardware, 1>(acc, moving, plan, q);
    else if (q == 2)
        accumulateLabels<Hardware, 2>(acc, moving, plan, q);
    else
        accumulateLabels<Hardware, 0>(acc, moving, plan, q);
}

void accumulatePortable(uint32_t* acc, const uint64_t* moving, SamplePlan& plan, int q)
{
    accumulateAny<false>(acc, moving, plan, q);
}

#ifdef VORLITH_X86_SIMD

__attribute__((target("popcnt"))) void accumulatePopcnt(uint32_t* acc, const uint64_t* moving, SamplePlan& plan,
                                                        int q)
{
    accumulateAny<true>(acc, moving, plan, q);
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

// Words of labels c0 .. c0+3 at step Q from p. For Q = 2 the lanes hold labels
// c0, c0+2, c0+1, c0+3 (the blend of two overlapping loads reads no word past
// the last label's).
template <int Q>
__attribute__((target("avx2"), always_inline)) inline __m256i labelWords(const uint64_t* p)
{
    if (Q == 1)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
    return _mm256_blend_epi32(a, b, 0xcc);
}

// Adds the Hamming distances of labels c0 .. c0+7 over count samples, the
// words of sample e from rows[e] + offset, into sum0 (labels c0 .. c0+3 in
// labelWords order) and sum1 (c0+4 .. c0+7). Byte counts grow by at most 8
// per sample, so they are widened every 31 samples.
template <int Q>
__attribute__((target("avx2"), always_inline)) inline void countGroup(const uint64_t* const* rows,
                                                                      const uint64_t* words, size_t count,
                                                                      int64_t offset, __m256i& sum0, __m256i& sum1)
{
    const __m256i zero = _mm256_setzero_si256();
    for (size_t e = 0; e < count;) {
        size_t end = std::min(count, e + 31);
        __m256i bytes0 = zero, bytes1 = zero;
        for (; e < end; e++) {
            const __m256i F = _mm256_set1_epi64x(static_cast<long long>(words[e]));
            const uint64_t* p = rows[e] + offset;
            bytes0 = _mm256_add_epi8(bytes0, byteCounts(_mm256_xor_si256(F, labelWords<Q>(p))));
            bytes1 = _mm256_add_epi8(bytes1, byteCounts(_mm256_xor_si256(F, labelWords<Q>(p + 4 * Q))));
        }
        sum0 = _mm256_add_epi64(sum0, _mm256_sad_epu8(bytes0, zero));
        sum1 = _mm256_add_epi64(sum1, _mm256_sad_epu8(bytes1, zero));
    }
}

// The labels of the t-th clamped sample in row (lj, lk) that the groups of
// eight leave: the shared edge words and the inside run outside coverLo ..
// coverHi - 1.
__attribute__((target("popcnt"))) void addTabledRest(uint32_t* a, const uint64_t* moving, const SamplePlan& plan,
                                                     int lj, int lk, int q)
{
    const int D = plan.D;
    for (size_t t = 0; t < plan.tabled.size(); t++) {
        const int s0 = plan.tabled[t];
        const SamplePlan::ClampedRun& run = plan.runs[t];
        const uint64_t* row = moving + plan.rowJ[size_t(s0) * D + lj] + plan.rowK[size_t(s0) * D + lk];
        const uint64_t F0 = plan.word[s0];
        if (run.inside0 > 0) {
            uint32_t edge = popcount<true>(F0 ^ row[0]);
            for (int li = 0; li < run.inside0; li++)
                a[li] += edge;
        }
        const uint64_t* inside = row + run.first;
        for (int li = run.inside0; li < plan.coverLo[t]; li++)
            a[li] += popcount<true>(F0 ^ inside[(li - run.inside0) * q]);
        for (int li = plan.coverHi[t]; li < run.inside1; li++)
            a[li] += popcount<true>(F0 ^ inside[(li - run.inside0) * q]);
        if (run.inside1 < D) {
            uint32_t edge = popcount<true>(F0 ^ row[run.last]);
            for (int li = run.inside1; li < D; li++)
                a[li] += edge;
        }
    }
}

// Rows outermost as in accumulateLabels; within a row, eight labels at a time
// keep their sums in registers across all strided samples and the inside
// runs of the clamped samples that hold all eight.
template <int Q>
__attribute__((target("avx2,popcnt"))) void accumulateVector(uint32_t* acc, const uint64_t* moving,
                                                             SamplePlan& plan)
{
    const int D = plan.D;
    const size_t strided = plan.strided.size();
    const size_t tabled = plan.tabled.size();
    const int whole = D / 8 * 8;
    const int groups = whole / 8;
    std::vector<const uint64_t*>& rows = plan.rows;
    std::vector<uint64_t>& words = plan.stridedWord;
    rows.resize(strided);
    words.resize(strided);
    for (size_t e = 0; e < strided; e++)
        words[e] = plan.word[plan.strided[e]];
    plan.coverLo.resize(tabled);
    plan.coverHi.resize(tabled);
    plan.runRows.resize(tabled);
    for (size_t t = 0; t < tabled; t++) {
        const SamplePlan::ClampedRun& run = plan.runs[t];
        int lo = (run.inside0 + 7) / 8 * 8, hi = std::min(run.inside1 / 8 * 8, whole);
        if (hi <= lo)
            lo = hi = run.inside0;  // no whole group: the run stays scalar
        plan.coverLo[t] = lo;
        plan.coverHi[t] = hi;
    }
    plan.groupStart.assign(size_t(groups) + 1, 0);
    plan.groupMember.clear();
    plan.memberWord.clear();
    for (int g = 0; g < groups; g++) {
        plan.groupStart[g] = int(plan.groupMember.size());
        for (size_t t = 0; t < tabled; t++)
            if (plan.coverLo[t] <= 8 * g && 8 * g < plan.coverHi[t]) {
                plan.groupMember.push_back(int(t));
                plan.memberWord.push_back(plan.word[plan.tabled[t]]);
            }
    }
    plan.groupStart[groups] = int(plan.groupMember.size());
    plan.memberRows.resize(plan.groupMember.size());
    for (int lk = 0; lk < D; lk++)
        for (int lj = 0; lj < D; lj++) {
            uint32_t* a = acc + size_t(D) * (lj + size_t(D) * lk);
            for (size_t e = 0; e < strided; e++)
                rows[e] = stridedRow(plan, e, lj, lk, moving);
            for (size_t t = 0; t < tabled; t++) {
                const int s0 = plan.tabled[t];
                plan.runRows[t] =
                    moving + plan.rowJ[size_t(s0) * D + lj] + plan.rowK[size_t(s0) * D + lk] + plan.runs[t].first;
            }
            for (int g = 0; g < groups; g++) {
                const int c0 = 8 * g;
                __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
                countGroup<Q>(rows.data(), words.data(), strided, int64_t(c0) * Q, sum0, sum1);
                const size_t first = size_t(plan.groupStart[g]), members = size_t(plan.groupStart[g + 1]) - first;
                for (size_t u = 0; u < members; u++) {
                    int t = plan.groupMember[first + u];
                    plan.memberRows[first + u] = plan.runRows[t] + (c0 - plan.runs[t].inside0) * Q;
                }
                countGroup<Q>(plan.memberRows.data() + first, plan.memberWord.data() + first, members, 0, sum0,
                              sum1);
                alignas(32) uint64_t out[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(out), sum0);
                _mm256_store_si256(reinterpret_cast<__m256i*>(out + 4), sum1);
                if (Q == 1) {
                    for (int t = 0; t < 8; t++)
                        a[c0 + t] += uint32_t(out[t]);
                } else {
                    const int order[8] = {0, 2, 1, 3, 4, 6, 5, 7};
                    for (int t = 0; t < 8; t++)
                        a[c0 + order[t]] += uint32_t(out[t]);
                }
            }
            for (int li = whole; li < D; li++) {
                uint32_t sum = 0;
                for (size_t e = 0; e < strided; e++)
                    sum += popcount<true>(words[e] ^ rows[e][li * Q]);
                a[li] += sum;
            }
            addTabledRest(a, moving, plan, lj, lk, Q);
        }
}

__attribute__((target("avx2,popcnt"))) void accumulateAvx2(uint32_t* acc, const uint64_t* moving,
                                                           SamplePlan& plan, int q)
{
    if (q == 1)
        accumulateVector<1>(acc, moving, plan);
    else if (q == 2)
        accumulateVector<2>(acc, moving, plan);
    else
        accumulateAny<true>(acc, moving, plan, q);
}

#endif

using Accumulate = void (*)(uint32_t*, const uint64_t*, SamplePlan&, int);

// Portable bit arithmetic, the processor's popcnt instruction, or AVX2
// nibble look-ups over label rows.
const SimdKernel<Accumulate> accumulateKernel("descriptors.cost", accumulatePortable,
#ifdef VORLITH_X86_SIMD
                                              {{SimdPath::popcnt, accumulatePopcnt}, {SimdPath::avx2, accumulateAvx2}}
#else
                                              {}
#endif
);

void similarityCostWith(Accumulate accumulate, float* cost, const Descriptor& fixed, const Descriptor& moving,
                        const std::vector<int>& keypoints, int R, int r, int q, int S, float alpha)
{
    std::vector<int> offsets = sampleOffsets(R, S);
    int P = int(offsets.size() * offsets.size() * offsets.size());
    const int J = labelCount(r);
    const float E = costScale(alpha, P, q);
    std::vector<uint32_t> acc(J);
    SamplePlan plan;
    for (size_t t = 0; t < keypoints.size(); t++) {
        planSamples(plan, fixed, keypoints[t], offsets, r, q);
        std::fill(acc.begin(), acc.end(), 0u);
        accumulate(acc.data(), moving.words.data(), plan, q);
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

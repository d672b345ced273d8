// Min-convolution with a shifted squared-distance penalty: the lower envelope
// of parabolas along one line, applied along the three axes of a label cube.
#include "transforms.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/simd.h"

#ifdef VORLITH_X86_SIMD
#include <immintrin.h>
#endif

namespace {

const float minusInfinity = -1e10f;
const float plusInfinity = 1e10f;

// Intersection of the parabolas rooted at v and p (p < v) over the line's
// values f: single-precision sums, double-precision division.
inline float intersection(const float* f, int v, int p)
{
    float difference = (float(v * v) + f[v]) - (float(p * p) + f[p]);
    return float(double(difference) / double(2 * (v - p)));
}

// One line whose values and indices already sit contiguously in valueCopy and
// indexCopy; results go to the strided line.
void transformLine(float* values, int* indices, int n, float offset, int stride, int* positions, float* boundaries,
                   const float* valueCopy, const int* indexCopy)
{
    int h = 0;
    positions[0] = 0;
    boundaries[0] = minusInfinity;
    boundaries[1] = plusInfinity;
    for (int v = 1; v < n; v++) {
        float z = intersection(valueCopy, v, positions[h]);
        // boundaries[0] stands for minus infinity: the first parabola is never
        // dropped, even when z lies at or below -1e10 (huge costs).
        while (h > 0 && boundaries[h] >= z) {
            h--;
            z = intersection(valueCopy, v, positions[h]);
        }
        h++;
        positions[h] = v;
        boundaries[h] = z;
        boundaries[h + 1] = plusInfinity;
    }

    const int last = h;
    h = 0;
    for (int j = 0; j < n; j++) {
        float t = float(j) - offset;
        // The bound on h keeps evaluation inside the envelope when t passes +1e10.
        while (h < last && boundaries[h + 1] < t)
            h++;
        int p = positions[h];
        float d = t - float(p);
        values[size_t(j) * stride] = d * d + valueCopy[p];
        indices[size_t(j) * stride] = indexCopy[p];
    }
}

}  // namespace

void dt1sq(float* values, int* indices, int n, float offset, int stride, int* positions, float* boundaries,
           float* valueCopy, int* indexCopy)
{
    if (n <= 0)
        return;
    // The envelope is built from the copy: the line is unchanged until the
    // evaluation writes it, so this is the same arithmetic on contiguous data.
    for (int p = 0; p < n; p++) {
        valueCopy[p] = values[size_t(p) * stride];
        indexCopy[p] = indices[size_t(p) * stride];
    }
    transformLine(values, indices, n, offset, stride, positions, boundaries, valueCopy, indexCopy);
}

namespace {

// The scalar transform, line after line: the portable path and the reference
// the vector path is tested against.
void dt3xPortable(float* cube, int* indexCube, int D, float a, float b, float c)
{
    if (D <= 0)
        return;
    const size_t D2 = size_t(D) * D;
    const size_t J = D2 * D;
    for (size_t l = 0; l < J; l++)
        indexCube[l] = int(l);

    std::vector<int> positions(D);
    std::vector<float> boundaries(size_t(D) + 1);
    std::vector<float> valueCopy(D);
    std::vector<int> indexCopy(D);
    auto line = [&](size_t start, float offset, int stride) {
        dt1sq(cube + start, indexCube + start, D, offset, stride, positions.data(), boundaries.data(),
              valueCopy.data(), indexCopy.data());
    };

    for (int lk = 0; lk < D; lk++)
        for (int li = 0; li < D; li++)
            line(size_t(li) + D2 * lk, -a, D);
    for (int lk = 0; lk < D; lk++)
        for (int lj = 0; lj < D; lj++)
            line(size_t(D) * lj + D2 * lk, -b, 1);
    for (int lj = 0; lj < D; lj++)
        for (int li = 0; li < D; li++)
            line(size_t(li) + size_t(D) * lj, -c, int(D2));

    float smallest = cube[0];
    for (size_t l = 1; l < J; l++)
        if (cube[l] < smallest)
            smallest = cube[l];
    for (size_t l = 0; l < J; l++)
        cube[l] = cube[l] - smallest;
}

#ifdef VORLITH_X86_SIMD

// Start of line m (0 <= m < D^2) of each pass, with m running over the two
// other coordinates, the first of them fastest.
size_t lineStart(int pass, int D, int m)
{
    const size_t D2 = size_t(D) * D;
    if (pass == 0)  // along the second coordinate: m = li + D lk
        return size_t(m % D) + D2 * size_t(m / D);
    if (pass == 1)  // along the first: m = lj + D lk
        return size_t(D) * m;
    return size_t(m);  // along the third: m = li + D lj
}

const int lanes = 8;

// Scratch of eight lines side by side: row p holds element p of the eight
// lines (lane l at p * 8 + l). The envelope is a linked stack: the parabola
// rooted at v remembers the one below it (position, boundary, sum), so a push
// is a plain row store at v. The two top entries stay in registers: a pop
// promotes the second and refills it by a gather that is off the path of the
// next intersection.
struct LaneWork {
    std::vector<float> values, sums, belowBoundary, belowSum, boundary, markValue, outValues;
    std::vector<int> indices, below, height, markPosition, markIndex, outIndices;
    explicit LaneWork(int n)
        : values(size_t(n) * lanes), sums(values.size()), belowBoundary(values.size()), belowSum(values.size()),
          boundary(values.size()), markValue(values.size() + lanes), outValues(values.size()),
          indices(values.size()), below(values.size()), height(values.size()), markPosition(markValue.size()),
          markIndex(markValue.size()), outIndices(values.size())
    {
    }
};

// The scalar intersection divides in double and rounds to float. Both
// roundings land on the float nearest the exact quotient: the divisor's odd
// part is below 2^28, so a float difference over it lies at least 2^-25/odd
// of its size from any midpoint between floats (or on one exactly, which
// double holds), far beyond double's error. One single-precision division
// rounds the exact quotient once to the same float.
__attribute__((target("avx2"))) inline __m256 intersectionLanes(__m256 sumV, __m256 sumP, __m256i v, __m256i p)
{
    const __m256 difference = _mm256_sub_ps(sumV, sumP);
    const __m256i twice = _mm256_slli_epi32(_mm256_sub_epi32(v, p), 1);
    return _mm256_div_ps(difference, _mm256_cvtepi32_ps(twice));
}

// t = j - offset for the positions j of a row of lanes, as the scalar loop
// forms it.
__attribute__((target("avx2"))) inline __m256 centres(__m256i j, __m256 offset)
{
    return _mm256_sub_ps(_mm256_cvtepi32_ps(j), offset);
}

// Eight lines of length n in lockstep, each lane with its own envelope built
// with the arithmetic and tie rules of transformLine; results go to rows of
// outValues / outIndices (row j at j * outStep).
//
// The scalar evaluation moves to the next parabola while its boundary is
// below t. The boundaries above the first parabola are strictly increasing
// (each push follows a strict compare), so position j takes the highest
// surviving parabola v whose boundary lies below t_j: v is marked at the
// first j past its boundary, and one sweep over j carries the highest mark.
// A parabola survives when no later one is pushed at its height or lower.
// That reasoning fails only for NaN boundaries: then nothing is written and
// the result is false.
template <bool withIndices>
__attribute__((target("avx2"))) bool transformLanes(LaneWork& w, int n, float offset, float* outValues,
                                                    int* outIndices, size_t outStep)
{
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const float* values = w.values.data();
    const int* indices = w.indices.data();
    float* sums = w.sums.data();
    int* below = w.below.data();
    float* belowBoundary = w.belowBoundary.data();
    float* belowSum = w.belowSum.data();
    float* boundary = w.boundary.data();
    int* height = w.height.data();
    for (int p = 0; p < n; p++) {
        const size_t at = size_t(p) * lanes;
        _mm256_storeu_ps(sums + at, _mm256_add_ps(_mm256_set1_ps(float(p * p)), _mm256_loadu_ps(values + at)));
    }

    // Top and second entry of each lane's envelope: position, boundary, sum.
    // Below the first parabola sits a copy of itself, never promoted.
    __m256i top = zero, second = zero;
    __m256 topBoundary = _mm256_set1_ps(minusInfinity), secondBoundary = topBoundary;
    __m256 topSum = _mm256_loadu_ps(sums), secondSum = topSum;
    __m256i topHeight = zero;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(below), zero);
    _mm256_storeu_ps(belowBoundary, topBoundary);
    _mm256_storeu_ps(belowSum, topSum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(height), zero);
    __m256 unordered = _mm256_setzero_ps();
    for (int v = 1; v < n; v++) {
        const size_t at = size_t(v) * lanes;
        const __m256i vv = _mm256_set1_epi32(v);
        const __m256 sumV = _mm256_loadu_ps(sums + at);
        __m256 z = intersectionLanes(sumV, topSum, vv, top);
        for (;;) {
            // The first parabola (position 0) is never dropped.
            const __m256i pop = _mm256_and_si256(_mm256_cmpgt_epi32(top, zero),
                                                 _mm256_castps_si256(_mm256_cmp_ps(topBoundary, z, _CMP_GE_OQ)));
            if (_mm256_testz_si256(pop, pop))
                break;
            const __m256 popF = _mm256_castsi256_ps(pop);
            top = _mm256_blendv_epi8(top, second, pop);
            topBoundary = _mm256_blendv_ps(topBoundary, secondBoundary, popF);
            topSum = _mm256_blendv_ps(topSum, secondSum, popF);
            topHeight = _mm256_add_epi32(topHeight, pop);  // pop lanes are -1
            // Lanes that did not pop recompute the same z.
            z = intersectionLanes(sumV, topSum, vv, top);
            const __m256i from = _mm256_add_epi32(_mm256_slli_epi32(second, 3), lane);
            second = _mm256_mask_i32gather_epi32(second, below, from, pop, 4);
            secondBoundary = _mm256_mask_i32gather_ps(secondBoundary, belowBoundary, from, popF, 4);
            secondSum = _mm256_mask_i32gather_ps(secondSum, belowSum, from, popF, 4);
        }
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(z, z, _CMP_UNORD_Q));
        topHeight = _mm256_add_epi32(topHeight, one);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(below + at), top);
        _mm256_storeu_ps(belowBoundary + at, topBoundary);
        _mm256_storeu_ps(belowSum + at, topSum);
        _mm256_storeu_ps(boundary + at, z);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(height + at), topHeight);
        second = top;
        secondBoundary = topBoundary;
        secondSum = topSum;
        top = vv;
        topBoundary = z;
        topSum = sumV;
    }
    if (_mm256_movemask_ps(unordered) != 0)
        return false;

    // Marks: row j holds the highest surviving parabola first used at j (-1
    // for none), with its value and index; row n takes the dropped ones and
    // those whose boundary no t passes.
    int* markPosition = w.markPosition.data();
    float* markValue = w.markValue.data();
    int* markIndex = w.markIndex.data();
    const __m256i none = _mm256_set1_epi32(-1);
    for (int j = 0; j <= n; j++)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(markPosition + size_t(j) * lanes), none);
    const __m256 offsets = _mm256_set1_ps(offset);
    const __m256i ns = _mm256_set1_epi32(n);
    const __m256i lastJ = _mm256_set1_epi32(n - 1);
    // Lowest height pushed after v, from the last row down; the rows of
    // height then say whether v was dropped (-1) or survives (0).
    __m256i lowestLater = _mm256_set1_epi32(n);
    for (int v = n - 1; v >= 1; v--) {
        __m256i* at = reinterpret_cast<__m256i*>(height + size_t(v) * lanes);
        const __m256i pushedAt = _mm256_loadu_si256(at);
        _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_cmpgt_epi32(lowestLater, pushedAt), _mm256_set1_epi32(-1)));
        lowestLater = _mm256_min_epi32(lowestLater, pushedAt);
    }
    for (int v = 1; v < n; v++) {
        const size_t at = size_t(v) * lanes;
        const __m256 z = _mm256_loadu_ps(boundary + at);
        const __m256i gone = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(height + at));
        // A guess at the first j with t_j > z, then exact steps on t_j itself.
        __m256 guess = _mm256_ceil_ps(_mm256_add_ps(z, offsets));
        guess = _mm256_max_ps(_mm256_min_ps(guess, _mm256_set1_ps(float(n))), _mm256_setzero_ps());
        __m256i first = _mm256_cvttps_epi32(guess);
        for (;;) {
            const __m256i back = _mm256_sub_epi32(first, one);
            const __m256i down = _mm256_and_si256(
                _mm256_cmpgt_epi32(first, zero),
                _mm256_castps_si256(_mm256_cmp_ps(centres(back, offsets), z, _CMP_GT_OQ)));
            if (_mm256_testz_si256(down, down))
                break;
            first = _mm256_add_epi32(first, down);
        }
        for (;;) {
            const __m256i up = _mm256_andnot_si256(
                _mm256_cmpgt_epi32(first, lastJ),
                _mm256_castps_si256(_mm256_cmp_ps(centres(first, offsets), z, _CMP_LE_OQ)));
            if (_mm256_testz_si256(up, up))
                break;
            first = _mm256_sub_epi32(first, up);
        }
        first = _mm256_blendv_epi8(first, ns, gone);
        alignas(32) int row[lanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), first);
        // Rows in increasing v: a later mark at the same j is the higher one.
        for (int l = 0; l < lanes; l++) {
            const size_t m = size_t(row[l]) * lanes + l;
            markPosition[m] = v;
            markValue[m] = values[at + l];
            if (withIndices)
                markIndex[m] = indices[at + l];
        }
    }

    __m256i position = zero;
    __m256 value = _mm256_loadu_ps(values);
    __m256i index = withIndices ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices)) : zero;
    for (int j = 0; j < n; j++) {
        const size_t at = size_t(j) * lanes;
        const __m256i marked = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(markPosition + at));
        const __m256i higher = _mm256_cmpgt_epi32(marked, position);
        position = _mm256_blendv_epi8(position, marked, higher);
        value = _mm256_blendv_ps(value, _mm256_loadu_ps(markValue + at), _mm256_castsi256_ps(higher));
        if (withIndices)
            index = _mm256_blendv_epi8(
                index, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(markIndex + at)), higher);
        const __m256 t = _mm256_set1_ps(float(j) - offset);
        const __m256 d = _mm256_sub_ps(t, _mm256_cvtepi32_ps(position));
        _mm256_storeu_ps(outValues + size_t(j) * outStep, _mm256_add_ps(_mm256_mul_ps(d, d), value));
        if (withIndices)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(outIndices + size_t(j) * outStep), index);
    }
    return true;
}

// Transposes eight rows of eight lanes in place (bits move unchanged).
__attribute__((target("avx2"))) inline void transpose8(__m256* r)
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight lines laid out in memory: each lane's elements at starts[l] + p *
// stride. The lanes' starts run consecutively (one run), or in two runs
// split at lane split, or the lines lie along memory (stride 1); any other
// layout is copied element by element. A cube's floats and ints move alike.
template <typename T>
struct LineRows {
    T* base;
    const size_t* starts;
    int count, split;
    size_t stride;
    enum Layout { oneRun, twoRuns, alongMemory, scattered } layout;
};

template <typename T>
LineRows<T> lineRows(T* base, const size_t* starts, int count, size_t stride)
{
    LineRows<T> rows{base, starts, count, 0, stride, LineRows<T>::scattered};
    if (stride == 1) {
        rows.layout = LineRows<T>::alongMemory;
        return rows;
    }
    if (count < lanes)
        return rows;
    int splits = 0;
    for (int l = 1; l < lanes; l++)
        if (starts[l] != starts[l - 1] + 1) {
            splits++;
            rows.split = l;
        }
    // In two runs the second starts higher than the first would continue, so
    // loading eight from either run's start stays inside the cube.
    if (splits == 0)
        rows.layout = LineRows<T>::oneRun;
    else if (splits == 1 && starts[rows.split] > starts[rows.split - 1])
        rows.layout = LineRows<T>::twoRuns;
    return rows;
}

__attribute__((target("avx2"))) inline __m256i lanesFrom(int split)
{
    return _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(split - 1));
}

// Copies the n elements of the lines into rows (row p at p * 8).
template <typename T>
__attribute__((target("avx2"))) void loadRows(const LineRows<T>& r, int n, T* rows)
{
    float* out = reinterpret_cast<float*>(rows);
    const float* in = reinterpret_cast<const float*>(r.base);
    if (r.layout == LineRows<T>::oneRun) {
        for (int p = 0; p < n; p++)
            _mm256_storeu_ps(out + size_t(p) * lanes, _mm256_loadu_ps(in + r.starts[0] + p * r.stride));
        return;
    }
    if (r.layout == LineRows<T>::twoRuns) {
        const __m256 high = _mm256_castsi256_ps(lanesFrom(r.split));
        const size_t second = r.starts[r.split] - size_t(r.split);
        for (int p = 0; p < n; p++) {
            const __m256 a = _mm256_loadu_ps(in + r.starts[0] + p * r.stride);
            const __m256 b = _mm256_loadu_ps(in + second + p * r.stride);
            _mm256_storeu_ps(out + size_t(p) * lanes, _mm256_blendv_ps(a, b, high));
        }
        return;
    }
    int p0 = 0;
    if (r.layout == LineRows<T>::alongMemory) {
        for (; p0 + lanes <= n; p0 += lanes) {
            __m256 block[lanes];
            for (int l = 0; l < lanes; l++)
                block[l] = _mm256_loadu_ps(in + r.starts[l] + p0);
            transpose8(block);
            for (int c = 0; c < lanes; c++)
                _mm256_storeu_ps(out + size_t(p0 + c) * lanes, block[c]);
        }
    }
    for (int l = 0; l < lanes; l++)
        for (int p = p0; p < n; p++)
            rows[size_t(p) * lanes + l] = r.base[r.starts[l] + p * r.stride];
}

// Copies rows back into the first count lines.
template <typename T>
__attribute__((target("avx2"))) void storeRows(const LineRows<T>& r, int n, const T* rows)
{
    const float* in = reinterpret_cast<const float*>(rows);
    float* out = reinterpret_cast<float*>(r.base);
    if (r.layout == LineRows<T>::oneRun || r.layout == LineRows<T>::twoRuns) {
        const __m256i high = lanesFrom(r.layout == LineRows<T>::twoRuns ? r.split : lanes);
        const __m256i low = _mm256_xor_si256(high, _mm256_set1_epi32(-1));
        const size_t second = r.starts[r.split] - size_t(r.split);
        for (int p = 0; p < n; p++) {
            const __m256 row = _mm256_loadu_ps(in + size_t(p) * lanes);
            _mm256_maskstore_ps(out + r.starts[0] + p * r.stride, low, row);
            if (r.layout == LineRows<T>::twoRuns)
                _mm256_maskstore_ps(out + second + p * r.stride, high, row);
        }
        return;
    }
    int p0 = 0;
    if (r.layout == LineRows<T>::alongMemory) {
        for (; p0 + lanes <= n; p0 += lanes) {
            __m256 block[lanes];
            for (int c = 0; c < lanes; c++)
                block[c] = _mm256_loadu_ps(in + size_t(p0 + c) * lanes);
            transpose8(block);
            for (int l = 0; l < r.count; l++)
                _mm256_storeu_ps(out + r.starts[l] + p0, block[l]);
        }
    }
    for (int l = 0; l < r.count; l++)
        for (int p = p0; p < n; p++)
            r.base[r.starts[l] + p * r.stride] = rows[size_t(p) * lanes + l];
}

// One pass over all D^2 lines, eight at a time; a short last group repeats
// its last line in the spare lanes and writes back only the real ones.
// Without indices (indexCube null) the index rows are left out.
template <bool withIndices>
__attribute__((target("avx2"))) void passLanes(float* cube, int* indexCube, int D, int pass, float offset,
                                               LaneWork& w, std::vector<int>& positions,
                                               std::vector<float>& boundaries, std::vector<float>& valueCopy,
                                               std::vector<int>& indexCopy)
{
    const int lines = D * D;
    const size_t stride = pass == 0 ? size_t(D) : pass == 1 ? 1 : size_t(D) * D;
    for (int m0 = 0; m0 < lines; m0 += lanes) {
        const int count = std::min(lanes, lines - m0);
        size_t starts[lanes];
        for (int l = 0; l < lanes; l++)
            starts[l] = lineStart(pass, D, std::min(m0 + l, lines - 1));
        const LineRows<float> valueRows = lineRows(cube, starts, count, stride);
        const LineRows<int> indexRows = lineRows(indexCube, starts, count, stride);  // unused without indices
        loadRows(valueRows, D, w.values.data());
        if (withIndices)
            loadRows(indexRows, D, w.indices.data());
        // One run is written in place: the lines are already in the rows.
        const bool inPlace = valueRows.layout == LineRows<float>::oneRun;
        float* outValues = inPlace ? cube + starts[0] : w.outValues.data();
        int* outIndices = inPlace && withIndices ? indexCube + starts[0] : w.outIndices.data();
        if (!transformLanes<withIndices>(w, D, offset, outValues, outIndices, inPlace ? stride : size_t(lanes))) {
            // Non-finite costs: the scalar transform, with throwaway indices
            // when the caller keeps none.
            std::vector<int> unused(withIndices ? 0 : (size_t(D) - 1) * stride + 1);
            for (int l = 0; l < count; l++)
                dt1sq(cube + starts[l], withIndices ? indexCube + starts[l] : unused.data(), D, offset, int(stride),
                      positions.data(), boundaries.data(), valueCopy.data(), indexCopy.data());
            continue;
        }
        if (!inPlace) {
            storeRows(valueRows, D, w.outValues.data());
            if (withIndices)
                storeRows(indexRows, D, w.outIndices.data());
        }
    }
}

// The cube's smallest value scanned from element 0 and subtracted. Without
// NaN the smallest value is the same in any order (the passes never produce
// -0), so eight running minima give it; with NaN the scalar scan decides.
__attribute__((target("avx2"))) void subtractMinimum(float* cube, size_t J)
{
    size_t l = 0;
    float smallest = cube[0];
    if (J >= size_t(lanes)) {
        __m256 minima = _mm256_loadu_ps(cube);
        __m256 unordered = _mm256_cmp_ps(minima, minima, _CMP_UNORD_Q);
        for (l = lanes; l + lanes <= J; l += lanes) {
            const __m256 x = _mm256_loadu_ps(cube + l);
            minima = _mm256_min_ps(minima, x);
            unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        }
        if (_mm256_movemask_ps(unordered) != 0) {
            l = 1;
        } else {
            alignas(32) float m[lanes];
            _mm256_store_ps(m, minima);
            for (float x : m)
                if (x < smallest)
                    smallest = x;
        }
    } else {
        l = 1;
    }
    for (; l < J; l++)
        if (cube[l] < smallest)
            smallest = cube[l];
    const __m256 s = _mm256_set1_ps(smallest);
    for (l = 0; l + lanes <= J; l += lanes)
        _mm256_storeu_ps(cube + l, _mm256_sub_ps(_mm256_loadu_ps(cube + l), s));
    for (; l < J; l++)
        cube[l] = cube[l] - smallest;
}

template <bool withIndices>
__attribute__((target("avx2"))) void dt3xAvx2(float* cube, int* indexCube, int D, float a, float b, float c)
{
    const size_t J = size_t(D) * D * D;
    if (withIndices)
        for (size_t l = 0; l < J; l++)
            indexCube[l] = int(l);
    LaneWork w(D);
    std::vector<int> positions(D);
    std::vector<float> boundaries(size_t(D) + 1);
    std::vector<float> valueCopy(D);
    std::vector<int> indexCopy(D);
    passLanes<withIndices>(cube, indexCube, D, 0, -a, w, positions, boundaries, valueCopy, indexCopy);
    passLanes<withIndices>(cube, indexCube, D, 1, -b, w, positions, boundaries, valueCopy, indexCopy);
    passLanes<withIndices>(cube, indexCube, D, 2, -c, w, positions, boundaries, valueCopy, indexCopy);
    subtractMinimum(cube, J);
}

#endif

}  // namespace

namespace {

void dt3xValuesPortable(float* cube, int D, float a, float b, float c)
{
    if (D <= 0)
        return;
    std::vector<int> indexCube(size_t(D) * D * D);
    dt3xPortable(cube, indexCube.data(), D, a, b, c);
}

#ifdef VORLITH_X86_SIMD
// With a NaN offset no t passes any boundary, which the marks of the vector
// evaluation cannot express: the portable transform takes it.
// Lines shorter than 2^27 keep the intersections' divisors below 2^28, where
// the single-precision division gives the scalar bits.
bool vectorFits(int D, float a, float b, float c)
{
    return D > 0 && D < (1 << 27) && !std::isnan(a) && !std::isnan(b) && !std::isnan(c);
}

void dt3xVector(float* cube, int* indexCube, int D, float a, float b, float c)
{
    if (vectorFits(D, a, b, c))
        dt3xAvx2<true>(cube, indexCube, D, a, b, c);
    else
        dt3xPortable(cube, indexCube, D, a, b, c);
}

void dt3xValuesVector(float* cube, int D, float a, float b, float c)
{
    if (vectorFits(D, a, b, c))
        dt3xAvx2<false>(cube, nullptr, D, a, b, c);
    else
        dt3xValuesPortable(cube, D, a, b, c);
}
#endif

using Transform = void (*)(float*, int*, int, float, float, float);
using TransformValues = void (*)(float*, int, float, float, float);

const SimdKernel<Transform> transformKernel("graph.dt3x", dt3xPortable,
                                            VORLITH_FAST_BODIES({SimdPath::avx2, dt3xVector}));
const SimdKernel<TransformValues> transformValuesKernel("graph.dt3xValues", dt3xValuesPortable,
                                                        VORLITH_FAST_BODIES({SimdPath::avx2, dt3xValuesVector}));

}  // namespace

void dt3x(float* cube, int* indexCube, int D, float a, float b, float c)
{
    transformKernel.select()(cube, indexCube, D, a, b, c);
}

void dt3xValues(float* cube, int D, float a, float b, float c)
{
    transformValuesKernel.select()(cube, D, a, b, c);
}

// MIND-SSC: six smoothed squared differences of shifted copies, spread over
// twelve channels by a second shift, normalised by the local variance; and
// their packing into thermometer-coded 64-bit words.
#include "mind.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/buffer.h"
#include "volume/filters.h"
#include "runtime/parallel.h"
#include "runtime/simd.h"

#ifdef VORLITH_X86_SIMD
#include <immintrin.h>
#endif

namespace {

// Voxels per chunk of a per-voxel step on the workers.
const int64_t voxelsPerChunk = 1 << 15;

// Runs body(begin, end) over voxel ranges of [0, count) on the workers.
template <typename Body>
void forVoxels(int64_t count, Body body)
{
    parallelFor(count, [&](int64_t begin, int64_t end) { body(begin, end); }, voxelsPerChunk);
}

}  // namespace

void imshift(const float* in, float* out, int sj, int si, int sk, int m, int n, int o)
{
    // The valid range of i for this shift; outside it every voxel keeps its own value.
    int iLow = std::max(0, -si);
    int iHigh = std::min(m, m - si);
    parallelFor(
        int64_t(n) * o,
        [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; r++) {
                int j = int(r % n), k = int(r / n);
                int64_t row = int64_t(m) * r;
                bool inside = k + sk >= 0 && k + sk < o && j + sj >= 0 && j + sj < n && iLow < iHigh;
                if (!inside) {
                    memcpy(out + row, in + row, sizeof(float) * size_t(m));
                    continue;
                }
                int64_t from = int64_t(m) * ((j + sj) + int64_t(n) * (k + sk)) + si;
                for (int i = 0; i < iLow; i++)
                    out[row + i] = in[row + i];
                for (int i = iLow; i < iHigh; i++)
                    out[row + i] = in[from + i];
                for (int i = iHigh; i < m; i++)
                    out[row + i] = in[row + i];
            }
        },
        std::max<int64_t>(1, voxelsPerChunk / std::max(m, 1)));
}

namespace {

// Difference shifts s_e as (axis 1, axis 2, axis 3).
void differenceShifts(int q, int shifts[6][3])
{
    const int table[6][3] = {{q, q, 0}, {-q, q, 0}, {0, -q, q}, {-q, 0, q}, {0, q, q}, {q, 0, q}};
    memcpy(shifts, table, sizeof(table));
}

// Channel c reads D_e(c) shifted by t_c (axis 1, axis 2, axis 3).
const int channelSource[12] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
void channelShifts(int q, int shifts[12][3])
{
    const int table[12][3] = {{0, -q, 0}, {-q, 0, 0}, {0, -q, 0}, {q, 0, 0},  {0, 0, -q}, {0, q, 0},
                              {0, 0, -q}, {q, 0, 0},  {0, 0, -q}, {0, -q, 0}, {0, 0, -q}, {-q, 0, 0}};
    memcpy(shifts, table, sizeof(table));
}

// Row r = j + n*k of imshift(in, ..., sj, si, sk, ...) into dst: the same
// copies, one row at a time.
void shiftedRow(float* dst, const float* in, int64_t r, int sj, int si, int sk, int m, int n, int o)
{
    int iLow = std::max(0, -si);
    int iHigh = std::min(m, m - si);
    int j = int(r % n), k = int(r / n);
    int64_t row = int64_t(m) * r;
    bool inside = k + sk >= 0 && k + sk < o && j + sj >= 0 && j + sj < n && iLow < iHigh;
    if (!inside) {
        memcpy(dst, in + row, sizeof(float) * size_t(m));
        return;
    }
    int64_t from = int64_t(m) * ((j + sj) + int64_t(n) * (k + sk)) + si;
    for (int i = 0; i < iLow; i++)
        dst[i] = in[row + i];
    for (int i = iLow; i < iHigh; i++)
        dst[i] = in[from + i];
    for (int i = iHigh; i < m; i++)
        dst[i] = in[row + i];
}

// The six smoothed squared differences D_e, plane e at e*N: each plane's
// shifted copy and squared difference are formed row by row in one pass,
// then smoothed.
AlignedBuffer<float> differencePlanes(const float* in, int m, int n, int o, int q, float sigma, float* scratch)
{
    const size_t N = size_t(int64_t(m) * n * o);
    int diffShift[6][3];
    differenceShifts(q, diffShift);
    AlignedBuffer<float> distances(6 * N);
    for (int e = 0; e < 6; e++) {
        float* plane = distances.data() + e * N;
        parallelFor(
            int64_t(n) * o,
            [&](int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; r++) {
                    float* out = plane + int64_t(m) * r;
                    const float* own = in + int64_t(m) * r;
                    shiftedRow(out, in, r, diffShift[e][1], diffShift[e][0], diffShift[e][2], m, n, o);
                    for (int i = 0; i < m; i++) {
                        float d = out[i] - own[i];
                        out[i] = d * d;
                    }
                }
            },
            std::max<int64_t>(1, voxelsPerChunk / std::max(m, 1)));
        volfilter(plane, m, n, o, sigma, scratch);
    }
    return distances;
}

// Per voxel of a row of m: the smallest of the twelve channel rows.
void rowMinimum(const float* __restrict channels, int m, float* __restrict mn)
{
    for (int i = 0; i < m; i++)
        mn[i] = 1e20f;
    for (int c = 0; c < 12; c++) {
        const float* plane = channels + c * m;
        for (int i = 0; i < m; i++)
            mn[i] = plane[i] < mn[i] ? plane[i] : mn[i];
    }
}

// The clamp range of the variances: a thousandth to a thousand times their
// mean, taken as one sum in voxel order (its rounding depends on that order).
// A NaN variance fails both comparisons and stays as it is.
struct VarianceBounds {
    float low, high;
    // v raised to low, then lowered to high (a NaN stays).
    float clamp(float v) const
    {
        if (low > v)
            v = low;
        if (high < v)
            v = high;
        return v;
    }
};

VarianceBounds varianceBounds(const float* variance, size_t N)
{
    float total = 0.0f;
    for (size_t p = 0; p < N; p++)
        total += variance[p];
    float mean = total / float(N);
    return {0.001f * mean, 1000.0f * mean};
}

// The variance of the channels less their minimum: a sum from 0 in channel
// order, over 12.
void rowVariance(const float* __restrict channels, int m, const float* __restrict mn, float* __restrict variance)
{
    for (int i = 0; i < m; i++)
        variance[i] = 0.0f;
    for (int c = 0; c < 12; c++) {
        const float* plane = channels + c * m;
        for (int i = 0; i < m; i++)
            variance[i] += plane[i] - mn[i];
    }
    for (int i = 0; i < m; i++)
        variance[i] = variance[i] / 12.0f;
}

}  // namespace

void descriptor(float* out, const float* in, int m, int n, int o, int q, float sigma)
{
    const size_t N = size_t(int64_t(m) * n * o);
    if (N == 0)
        return;
    int channelShift[12][3];
    channelShifts(q, channelShift);

    AlignedBuffer<float> scratch(N);
    AlignedBuffer<float> distances = differencePlanes(in, m, n, o, q, sigma, scratch.data());
    for (int c = 0; c < 12; c++)
        imshift(distances.data() + channelSource[c] * N, out + c * N, channelShift[c][1], channelShift[c][0],
                channelShift[c][2], m, n, o);
    distances = AlignedBuffer<float>();

    // Per voxel: subtract the smallest channel, then the variance of the reduced channels.
    float* variance = scratch.data();
    forVoxels(int64_t(N), [&](int64_t begin, int64_t end) {
        int64_t p = begin;
        // Blocks of eight voxels side by side let the compiler use vector
        // registers; each voxel's steps and their order are unchanged.
        for (; p + 8 <= end; p += 8) {
            float mn[8], sum[8];
            for (int l = 0; l < 8; l++)
                mn[l] = 1e20f;
            for (int c = 0; c < 12; c++) {
                const float* plane = out + c * N + p;
                for (int l = 0; l < 8; l++)
                    mn[l] = plane[l] < mn[l] ? plane[l] : mn[l];
            }
            for (int l = 0; l < 8; l++)
                sum[l] = 0.0f;
            for (int c = 0; c < 12; c++) {
                float* plane = out + c * N + p;
                for (int l = 0; l < 8; l++) {
                    float reduced = plane[l] - mn[l];
                    plane[l] = reduced;
                    sum[l] += reduced;
                }
            }
            for (int l = 0; l < 8; l++)
                variance[p + l] = sum[l] / 12.0f;
        }
        for (; p < end; p++) {
            float mn = 1e20f;
            for (int c = 0; c < 12; c++)
                if (out[c * N + p] < mn)
                    mn = out[c * N + p];
            float sum = 0.0f;
            for (int c = 0; c < 12; c++) {
                float reduced = out[c * N + p] - mn;
                out[c * N + p] = reduced;
                sum += reduced;
            }
            variance[p] = sum / 12.0f;
        }
    });
    const VarianceBounds bounds = varianceBounds(variance, N);
    forVoxels(int64_t(N), [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; p++)
            variance[p] = bounds.clamp(variance[p]);
        for (int c = 0; c < 12; c++) {
            float* plane = out + c * N;
            for (int64_t p = begin; p < end; p++)
                plane[p] = expf(-plane[p] / variance[p]);
        }
    });
}

int quantiseLevel(float v)
{
    float scaled = 6.0f * v;
    double shifted = double(scaled) - 0.5;
    if (!(shifted >= 0.0))  // negative or not a number
        return 0;
    if (shifted >= 6.0)
        return 5;
    return int(shifted);
}

namespace {

// One row's words from its twelve channel rows (channel c at channels + c*m),
// their minimum mn and clamped variance: each channel's level as a
// thermometer code in bits 5c..5c+4.
using PackRow = void (*)(uint64_t* words, const float* channels, const float* mn, const float* clamped, int m);

// Columns [begin, m) of the row.
void packColumns(uint64_t* words, const float* channels, const float* mn, const float* clamped, int begin, int m)
{
    for (int i = begin; i < m; i++)
        words[i] = 0;
    for (int c = 0; c < 12; c++) {
        const float* plane = channels + c * m;
        for (int i = begin; i < m; i++) {
            float reduced = plane[i] - mn[i];
            float value = expf(-reduced / clamped[i]);
            uint64_t code = (uint64_t(1) << quantiseLevel(value)) - 1;
            words[i] |= code << (5 * c);
        }
    }
}

void packRowPlain(uint64_t* words, const float* channels, const float* mn, const float* clamped, int m)
{
    packColumns(words, channels, mn, clamped, 0, m);
}

#ifdef VORLITH_X86_SIMD

// The level counts the thresholds expf(x) reaches: level k needs
// expf(x) >= the smallest float v whose 6v rounds to k + 0.5 or more. expf
// is within one unit in the last place of e^x, so below low[k] it stays
// under that v and above high[k] it reaches it, low and high lying a
// millionth of x's scale around log(v); between them expf itself decides.
struct LevelEdges {
    float low[5], high[5];
    LevelEdges()
    {
        for (int k = 1; k <= 5; k++) {
            float v = (float(k) + 0.5f) / 6.0f;
            while (6.0f * v >= float(k) + 0.5f)
                v = std::nextafter(v, 0.0f);
            while (!(6.0f * v >= float(k) + 0.5f))
                v = std::nextafter(v, 1.0f);
            const double edge = std::log(double(v));
            low[k - 1] = std::nextafter(float(edge - 1e-6), -INFINITY);
            high[k - 1] = std::nextafter(float(edge + 1e-6), INFINITY);
        }
    }
};

const LevelEdges& levelEdges()
{
    static const LevelEdges edges;
    return edges;
}

__attribute__((target("avx2"))) void packRowAvx2(uint64_t* words, const float* channels, const float* mn,
                                                 const float* clamped, int m)
{
    const LevelEdges& edges = levelEdges();
    __m256 low[5], high[5];
    for (int k = 0; k < 5; k++) {
        low[k] = _mm256_set1_ps(edges.low[k]);
        high[k] = _mm256_set1_ps(edges.high[k]);
    }
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        const __m256 mnV = _mm256_loadu_ps(mn + i), clampedV = _mm256_loadu_ps(clamped + i);
        __m256i wordsLow = _mm256_setzero_si256(), wordsHigh = _mm256_setzero_si256();
        for (int c = 0; c < 12; c++) {
            const float* plane = channels + c * m + i;
            const __m256 reduced = _mm256_sub_ps(_mm256_loadu_ps(plane), mnV);
            const __m256 x = _mm256_div_ps(_mm256_xor_ps(reduced, sign), clampedV);
            __m256i code = _mm256_setzero_si256();
            __m256 undecided = _mm256_setzero_ps();
            for (int k = 0; k < 5; k++) {
                const __m256 above = _mm256_cmp_ps(x, high[k], _CMP_GT_OQ);
                undecided = _mm256_or_ps(undecided, _mm256_and_ps(_mm256_cmp_ps(x, low[k], _CMP_GE_OQ),
                                                                  _mm256_cmp_ps(x, high[k], _CMP_LE_OQ)));
                code = _mm256_or_si256(code, _mm256_and_si256(_mm256_castps_si256(above), _mm256_set1_epi32(1 << k)));
            }
            if (_mm256_movemask_ps(undecided) != 0) {
                alignas(32) int codes[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(codes), code);
                const int lanes = _mm256_movemask_ps(undecided);
                for (int l = 0; l < 8; l++)
                    if (lanes & (1 << l)) {
                        float reduced1 = plane[l] - mn[i + l];
                        codes[l] = (1 << quantiseLevel(expf(-reduced1 / clamped[i + l]))) - 1;
                    }
                code = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes));
            }
            const __m128i shift = _mm_cvtsi32_si128(5 * c);
            wordsLow = _mm256_or_si256(wordsLow, _mm256_sll_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(code)), shift));
            wordsHigh = _mm256_or_si256(wordsHigh,
                                        _mm256_sll_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(code, 1)), shift));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), wordsLow);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i + 4), wordsHigh);
    }
    // The row's last voxels.
    packColumns(words, channels, mn, clamped, i, m);
}

#endif

const SimdKernel<PackRow> packKernel("descriptors.pack", packRowPlain,
                                     VORLITH_FAST_BODIES({SimdPath::avx2, packRowAvx2}));

}  // namespace

void packDescriptorRow(uint64_t* words, const float* channels, const float* mn, const float* clamped, int m)
{
    packKernel.select()(words, channels, mn, clamped, m);
}

Descriptor quantisedMIND(const Image& image, int q, float sigma)
{
    Descriptor result;
    result.m = image.m;
    result.n = image.n;
    result.o = image.o;
    const int m = image.m, n = image.n, o = image.o;
    const size_t N = size_t(image.grid().voxelCount());
    result.words = AlignedBuffer<uint64_t>(N);
    if (N == 0)
        return result;
    // descriptor's steps with its twelve shifted channel volumes left out:
    // each row's channels are gathered from the six planes when needed (once
    // for the variance, once more for the values), so every value goes
    // through the same operations and is quantised as soon as it is formed.
    int channelShift[12][3];
    channelShifts(q, channelShift);
    AlignedBuffer<float> variance(N);
    AlignedBuffer<float> distances = differencePlanes(image.data.data(), m, n, o, q, sigma, variance.data());
    const int64_t rows = int64_t(n) * o;
    const int64_t rowChunk = std::max<int64_t>(1, voxelsPerChunk / std::max(m, 1));
    auto gather = [&](float* channels, int64_t r) {
        for (int c = 0; c < 12; c++)
            shiftedRow(channels + c * m, distances.data() + channelSource[c] * N, r, channelShift[c][1],
                       channelShift[c][0], channelShift[c][2], m, n, o);
    };
    parallelFor(
        rows,
        [&](int64_t begin, int64_t end) {
            std::vector<float> channels(12 * static_cast<size_t>(m)), mn(static_cast<size_t>(m));
            for (int64_t r = begin; r < end; r++) {
                gather(channels.data(), r);
                rowMinimum(channels.data(), m, mn.data());
                rowVariance(channels.data(), m, mn.data(), variance.data() + int64_t(m) * r);
            }
        },
        rowChunk);
    const VarianceBounds bounds = varianceBounds(variance.data(), N);
    uint64_t* mind = result.words.data();
    const PackRow pack = packKernel.select();
    parallelFor(
        rows,
        [&](int64_t begin, int64_t end) {
            std::vector<float> channels(12 * static_cast<size_t>(m)), mn(static_cast<size_t>(m));
            std::vector<float> clamped(static_cast<size_t>(m));
            for (int64_t r = begin; r < end; r++) {
                gather(channels.data(), r);
                rowMinimum(channels.data(), m, mn.data());
                const float* rowVariance = variance.data() + int64_t(m) * r;
                for (int i = 0; i < m; i++)
                    clamped[i] = bounds.clamp(rowVariance[i]);
                pack(mind + int64_t(m) * r, channels.data(), mn.data(), clamped.data(), m);
            }
        },
        rowChunk);
    return result;
}

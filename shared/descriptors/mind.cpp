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

void descriptor(float* out, const float* in, int m, int n, int o, int q, float sigma)
{
    const size_t N = size_t(int64_t(m) * n * o);
    if (N == 0)
        return;
    // Difference shifts s_e as (axis 1, axis 2, axis 3).
    const int diffShift[6][3] = {{q, q, 0}, {-q, q, 0}, {0, -q, q}, {-q, 0, q}, {0, q, q}, {q, 0, q}};
    // Channel c reads D_e(c) shifted by t_c (axis 1, axis 2, axis 3).
    const int channelSource[12] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    const int channelShift[12][3] = {{0, -q, 0}, {-q, 0, 0}, {0, -q, 0}, {q, 0, 0},  {0, 0, -q}, {0, q, 0},
                                     {0, 0, -q}, {q, 0, 0},  {0, 0, -q}, {0, -q, 0}, {0, 0, -q}, {-q, 0, 0}};

    // Each D_e is built in its own plane: shift, square the difference, smooth.
    AlignedBuffer<float> distances(6 * N);
    AlignedBuffer<float> scratch(N);
    for (int e = 0; e < 6; e++) {
        float* plane = distances.data() + e * N;
        imshift(in, plane, diffShift[e][1], diffShift[e][0], diffShift[e][2], m, n, o);
        forVoxels(int64_t(N), [&](int64_t begin, int64_t end) {
            for (int64_t p = begin; p < end; p++) {
                float d = plane[p] - in[p];
                plane[p] = d * d;
            }
        });
        volfilter(plane, m, n, o, sigma, scratch.data());
    }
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
    // One sum in voxel order: its rounding depends on that order.
    float total = 0.0f;
    for (size_t p = 0; p < N; p++)
        total += variance[p];
    float mean = total / float(N);
    // A NaN variance fails both comparisons and stays as it is.
    float low = 0.001f * mean;
    float high = 1000.0f * mean;
    forVoxels(int64_t(N), [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; p++) {
            float v = variance[p];
            if (low > v)
                v = low;
            if (high < v)
                v = high;
            variance[p] = v;
        }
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

Descriptor quantisedMIND(const Image& image, int q, float sigma)
{
    Descriptor result;
    result.m = image.m;
    result.n = image.n;
    result.o = image.o;
    const size_t N = size_t(image.grid().voxelCount());
    result.words = AlignedBuffer<uint64_t>(N);
    AlignedBuffer<float> values(12 * N);
    descriptor(values.data(), image.data.data(), image.m, image.n, image.o, q, sigma);
    const float* v = values.data();
    uint64_t* mind = result.words.data();
    forVoxels(int64_t(N), [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; p++) {
            uint64_t word = 0;
            for (int c = 0; c < 12; c++) {
                uint64_t code = (uint64_t(1) << quantiseLevel(v[c * N + p])) - 1;
                word |= code << (5 * c);
            }
            mind[p] = word;
        }
    });
    return result;
}

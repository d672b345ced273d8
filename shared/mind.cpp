// MIND-SSC: six smoothed squared differences of shifted copies, spread over
// twelve channels by a second shift, normalised by the local variance; and
// their packing into thermometer-coded 64-bit words.
#include "mind.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filters.h"

void imshift(const float* in, float* out, int sj, int si, int sk, int m, int n, int o)
{
    // The valid range of i for this shift; outside it every voxel keeps its own value.
    int iLow = std::max(0, -si);
    int iHigh = std::min(m, m - si);
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++) {
            int64_t row = int64_t(m) * (j + int64_t(n) * k);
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

    std::vector<float> distances(6 * N);
    std::vector<float> working(N);
    for (int e = 0; e < 6; e++) {
        imshift(in, working.data(), diffShift[e][1], diffShift[e][0], diffShift[e][2], m, n, o);
        for (size_t p = 0; p < N; p++) {
            float d = working[p] - in[p];
            working[p] = d * d;
        }
        volfilter(working.data(), m, n, o, sigma);
        std::copy(working.begin(), working.end(), distances.begin() + e * N);
    }
    for (int c = 0; c < 12; c++)
        imshift(distances.data() + channelSource[c] * N, out + c * N, channelShift[c][1], channelShift[c][0],
                channelShift[c][2], m, n, o);
    std::vector<float>().swap(distances);

    // Per voxel: subtract the smallest channel, then the variance of the reduced channels.
    std::vector<float> variance(N);
    for (size_t p = 0; p < N; p++) {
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
    float total = 0.0f;
    for (size_t p = 0; p < N; p++)
        total += variance[p];
    float mean = total / float(N);
    // A NaN variance fails both comparisons and stays as it is.
    float low = 0.001f * mean;
    float high = 1000.0f * mean;
    for (size_t p = 0; p < N; p++) {
        float v = variance[p];
        if (low > v)
            v = low;
        if (high < v)
            v = high;
        variance[p] = v;
    }
    for (int c = 0; c < 12; c++) {
        float* plane = out + c * N;
        for (size_t p = 0; p < N; p++)
            plane[p] = expf(-plane[p] / variance[p]);
    }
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

Image quantisedMIND(Image image, int q, float sigma)
{
    Image result;
    result.m = image.m;
    result.n = image.n;
    result.o = image.o;
    const size_t N = size_t(int64_t(image.m) * image.n * image.o);
    result.mind = new uint64_t[N];
    std::vector<float> values(12 * N);
    descriptor(values.data(), image.data, image.m, image.n, image.o, q, sigma);
    for (size_t p = 0; p < N; p++) {
        uint64_t word = 0;
        for (int c = 0; c < 12; c++) {
            uint64_t code = (uint64_t(1) << quantiseLevel(values[c * N + p])) - 1;
            word |= code << (5 * c);
        }
        result.mind[p] = word;
    }
    return result;
}

// Separable filters. Every sum runs in tap order from a zero start, so the
// line-wise arrangement here gives the same bits as a direct per-voxel loop.
#include "filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Clamped source coordinate of each (output coordinate, tap) pair along one axis.
std::vector<int> clampedTaps(int extent, int length)
{
    int h = (length - 1) / 2;
    std::vector<int> taps(size_t(extent) * length);
    for (int c = 0; c < extent; c++)
        for (int t = 0; t < length; t++)
            taps[size_t(c) * length + t] = std::min(std::max(c + t - h, 0), extent - 1);
    return taps;
}

// Geometry of one axis in an m x n x o volume: its extent, the stride between
// neighbours along it, and the two remaining loops.
struct AxisWalk {
    int extent;
    int64_t stride;
};

AxisWalk axisWalk(int m, int n, int o, int axis)
{
    if (axis == 1)
        return {m, 1};
    if (axis == 2)
        return {n, m};
    return {o, int64_t(m) * n};
}

}  // namespace

void filter1(const float* in, float* out, int m, int n, int o, const float* kernel, int length, int axis)
{
    int64_t total = int64_t(m) * n * o;
    std::fill(out, out + total, 0.0f);
    if (axis < 1 || axis > 3 || total == 0)
        return;
    AxisWalk walk = axisWalk(m, n, o, axis);
    std::vector<int> taps = clampedTaps(walk.extent, length);
    const int h = (length - 1) / 2;
    // Voxels along i whose taps all fall inside the row.
    const int innerBegin = std::min(h, m), innerEnd = std::max(innerBegin, m - (length - 1 - h));
    std::vector<float> line(static_cast<size_t>(m));
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++) {
            const int64_t row = int64_t(m) * (j + int64_t(n) * k);
            // Each voxel's sum still runs over the taps in order from zero; the
            // loops only visit the voxels of a row side by side.
            std::fill(line.begin(), line.end(), 0.0f);
            if (axis == 1) {
                const float* src = in + row;
                for (int i = 0; i < m; i++) {
                    if (i >= innerBegin && i < innerEnd)
                        continue;
                    const int* tap = &taps[size_t(i) * length];
                    for (int t = 0; t < length; t++)
                        line[i] += kernel[t] * src[tap[t]];
                }
                for (int t = 0; t < length; t++) {
                    const float weight = kernel[t];
                    const float* shifted = src + (t - h);
                    for (int i = innerBegin; i < innerEnd; i++)
                        line[i] += weight * shifted[i];
                }
            } else {
                const int c = axis == 2 ? j : k;
                const int64_t base = row - int64_t(c) * walk.stride;
                const int* tap = &taps[size_t(c) * length];
                for (int t = 0; t < length; t++) {
                    const float weight = kernel[t];
                    const float* src = in + base + tap[t] * walk.stride;
                    for (int i = 0; i < m; i++)
                        line[i] += weight * src[i];
                }
            }
            memcpy(out + row, line.data(), sizeof(float) * size_t(m));
        }
}

void volfilter(float* volume, int m, int n, int o, float sigma)
{
    double s = sigma;
    int r = static_cast<int>(std::ceil((s * 3.0) * 0.5));
    int length = 2 * r + 1;
    std::vector<float> kernel(static_cast<size_t>(length));
    float sum = 0.0f;
    for (int t = 0; t < length; t++) {
        double d = t - r;
        kernel[t] = static_cast<float>(std::exp(-(d * d) / (2.0 * s * s)));
        sum += kernel[t];
    }
    for (int t = 0; t < length; t++)
        kernel[t] /= sum;
    int64_t total = int64_t(m) * n * o;
    std::vector<float> scratch(volume, volume + total);
    filter1(scratch.data(), volume, m, n, o, kernel.data(), length, 1);
    filter1(volume, scratch.data(), m, n, o, kernel.data(), length, 2);
    filter1(scratch.data(), volume, m, n, o, kernel.data(), length, 3);
}

namespace {

// One pass of the maximum filter: the window is gathered afresh per voxel and
// its maximum taken from the first slot on, replacing only on a greater value.
void maxPass(float* out, const float* in, int m, int n, int o, int length, int axis)
{
    AxisWalk walk = axisWalk(m, n, o, axis);
    std::vector<int> taps = clampedTaps(walk.extent, length);
    // clampedTaps centres at (length-1)/2, which is the window's start offset too.
    std::vector<float> window(static_cast<size_t>(length));
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                int c = axis == 1 ? i : (axis == 2 ? j : k);
                int64_t x = i + int64_t(m) * (j + int64_t(n) * k);
                int64_t lineStart = x - int64_t(c) * walk.stride;
                const int* tap = &taps[size_t(c) * length];
                for (int t = 0; t < length; t++)
                    window[t] = in[lineStart + tap[t] * walk.stride];
                float best = window[0];
                for (int t = 1; t < length; t++)
                    if (window[t] > best)
                        best = window[t];
                out[x] = best;
            }
}

}  // namespace

void maxfilt(float* out, const float* in, int m, int n, int o, int length)
{
    std::vector<float> scratch(size_t(int64_t(m) * n * o));
    maxPass(out, in, m, n, o, length, 1);
    maxPass(scratch.data(), out, m, n, o, length, 2);
    maxPass(out, scratch.data(), m, n, o, length, 3);
}

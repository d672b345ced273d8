// Separable filters. Every output voxel's sum runs in tap order from a zero
// start and every maximum walks its window from the first slot, exactly as a
// direct per-voxel loop would; the loops here are only arranged tap by tap
// over whole lines so that the inner loops run over contiguous memory, and
// rows run side by side on the workers (each row's values are its own).
#include "filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "grid.h"
#include "runtime/buffer.h"
#include "runtime/parallel.h"

namespace {

// Voxels i of a row of m whose tap t (offset t - h) stays inside the row for
// every tap: [low, high). Outside it the source coordinate is clamped.
struct Interior {
    int low, high;
};

Interior rowInterior(int m, int length)
{
    int h = (length - 1) / 2;
    int low = std::min(h, m);
    int high = std::max(low, m - (length - 1 - h));
    return {low, high};
}

// acc[i] += weight * src[i] for i < count. Blocks of eight with no aliasing
// let the compiler use vector registers; each element is still one rounded
// product and one rounded sum.
void addScaled(float* __restrict acc, const float* __restrict src, int count, float weight)
{
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int l = 0; l < 8; l++)
            acc[i + l] += weight * src[i + l];
    for (; i < count; i++)
        acc[i] += weight * src[i];
}

// best[i] takes src[i] only where src[i] compares greater (NaN never does).
void raiseTo(float* __restrict best, const float* __restrict src, int count)
{
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int l = 0; l < 8; l++) {
            float x = src[i + l];
            best[i + l] = x > best[i + l] ? x : best[i + l];
        }
    for (; i < count; i++) {
        float x = src[i];
        best[i] = x > best[i] ? x : best[i];
    }
}

// acc[i] += weight * src[clamp(i + offset)] over a row of m: the border
// voxels through the clamp, the interior directly.
void accumulateRow(float* acc, const float* src, int m, Interior in, int offset, float weight)
{
    for (int i = 0; i < in.low; i++)
        acc[i] += weight * src[clampIndex(i + offset, m)];
    addScaled(acc + in.low, src + in.low + offset, in.high - in.low, weight);
    for (int i = in.high; i < m; i++)
        acc[i] += weight * src[clampIndex(i + offset, m)];
}

// best[i] = src[clamp(i + offset)] where it compares greater, the same split.
void maximumRow(float* best, const float* src, int m, Interior in, int offset)
{
    for (int i = 0; i < in.low; i++) {
        float x = src[clampIndex(i + offset, m)];
        best[i] = x > best[i] ? x : best[i];
    }
    raiseTo(best + in.low, src + in.low + offset, in.high - in.low);
    for (int i = in.high; i < m; i++) {
        float x = src[clampIndex(i + offset, m)];
        best[i] = x > best[i] ? x : best[i];
    }
}

void copyRow(float* best, const float* src, int m, int offset)
{
    for (int i = 0; i < m; i++)
        best[i] = src[clampIndex(i + offset, m)];
}

// Stride between neighbours along an axis and the row's coordinate on it.
int64_t axisStride(int m, int n, int axis) { return axis == 1 ? 1 : axis == 2 ? m : int64_t(m) * n; }

// Rows (j, k) per chunk of a parallel pass: enough voxels that starting a
// worker pays off. Rows are independent, so the split never changes a value.
int64_t rowsPerChunk(int m) { return std::max<int64_t>(1, 16384 / std::max(m, 1)); }

// Volume scratch that is written before it is read: no zero fill.
AlignedBuffer<float> uninitialised(int64_t count) { return AlignedBuffer<float>(size_t(count)); }

// filter1 on every axis, with rows side by side. Each row goes through its
// own line buffer and is written only when complete, so along axis 1 out may
// be in (a row reads nothing but itself).
void filterRows(const float* in, float* out, int m, int n, int o, const float* kernel, int length, int axis)
{
    int h = (length - 1) / 2;
    int64_t stride = axisStride(m, n, axis);
    int extent = axis == 1 ? m : axis == 2 ? n : o;
    Interior interior = rowInterior(m, length);
    parallelFor(
        int64_t(n) * o,
        [&](int64_t begin, int64_t end) {
            // Each voxel of the line starts at 0 and adds its taps in order.
            std::vector<float> line(static_cast<size_t>(m));
            for (int64_t r = begin; r < end; r++) {
                int j = int(r % n), k = int(r / n);
                int64_t row = int64_t(m) * r;
                std::fill(line.begin(), line.end(), 0.0f);
                if (axis == 1) {
                    for (int t = 0; t < length; t++)
                        accumulateRow(line.data(), in + row, m, interior, t - h, kernel[t]);
                } else {
                    int c = axis == 2 ? j : k;
                    const float* base = in + row - int64_t(c) * stride;
                    for (int t = 0; t < length; t++)
                        addScaled(line.data(), base + clampIndex(c + t - h, extent) * stride, m, kernel[t]);
                }
                memcpy(out + row, line.data(), sizeof(float) * size_t(m));
            }
        },
        rowsPerChunk(m));
}

// The normalised Gaussian taps of radius ceil(1.5 sigma).
std::vector<float> gaussianKernel(float sigma)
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
    return kernel;
}

}  // namespace

void filter1(const float* in, float* out, int m, int n, int o, const float* kernel, int length, int axis)
{
    int64_t total = int64_t(m) * n * o;
    // Every voxel is written below; only an unknown axis leaves zeros.
    if (axis < 1 || axis > 3) {
        std::fill(out, out + total, 0.0f);
        return;
    }
    if (total == 0)
        return;
    filterRows(in, out, m, n, o, kernel, length, axis);
}

void volfilter(float* volume, int m, int n, int o, float sigma, float* scratch)
{
    if (int64_t(m) * n * o == 0)
        return;
    std::vector<float> kernel = gaussianKernel(sigma);
    int length = int(kernel.size());
    // The first pass reads each row before it overwrites it, so it can run in
    // place; the volume's values then go through scratch and back.
    filterRows(volume, volume, m, n, o, kernel.data(), length, 1);
    filterRows(volume, scratch, m, n, o, kernel.data(), length, 2);
    filterRows(scratch, volume, m, n, o, kernel.data(), length, 3);
}

void volfilter(float* volume, int m, int n, int o, float sigma)
{
    AlignedBuffer<float> scratch = uninitialised(int64_t(m) * n * o);
    volfilter(volume, m, n, o, sigma, scratch.data());
}

namespace {

// One pass of the maximum filter over rows side by side: each voxel's window
// starts at its first slot and takes a later slot only when it compares
// greater (so a NaN in the first slot stays, later ones are passed over).
void maxPass(float* out, const float* in, int m, int n, int o, int length, int axis)
{
    int h = (length - 1) / 2;
    int64_t stride = axisStride(m, n, axis);
    int extent = axis == 1 ? m : axis == 2 ? n : o;
    Interior interior = rowInterior(m, length);
    parallelFor(
        int64_t(n) * o,
        [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; r++) {
                int j = int(r % n), k = int(r / n);
                int64_t row = int64_t(m) * r;
                float* best = out + row;
                if (axis == 1) {
                    copyRow(best, in + row, m, -h);
                    for (int t = 1; t < length; t++)
                        maximumRow(best, in + row, m, interior, t - h);
                } else {
                    int c = axis == 2 ? j : k;
                    const float* base = in + row - int64_t(c) * stride;
                    memcpy(best, base + clampIndex(c - h, extent) * stride, sizeof(float) * size_t(m));
                    for (int t = 1; t < length; t++)
                        raiseTo(best, base + clampIndex(c + t - h, extent) * stride, m);
                }
            }
        },
        rowsPerChunk(m));
}

}  // namespace

void maxfilt(float* out, const float* in, int m, int n, int o, int length)
{
    int64_t total = int64_t(m) * n * o;
    if (total == 0)
        return;
    AlignedBuffer<float> scratch = uninitialised(total);
    maxPass(out, in, m, n, o, length, 1);
    maxPass(scratch.data(), out, m, n, o, length, 2);
    maxPass(out, scratch.data(), m, n, o, length, 3);
}

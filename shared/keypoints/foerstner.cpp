// The Foerstner interest operator (inverse trace of the smoothed structure
// tensor), the squared Euclidean distance transform of a volume, and keypoint
// selection: local maxima of the response more than one voxel inside a mask.
#include "foerstner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "runtime/buffer.h"
#include "volume/filters.h"
#include "runtime/parallel.h"

namespace {

// Voxels per chunk of a per-voxel step on the workers.
const int64_t voxelsPerChunk = 1 << 15;

// Fourth-order central difference f(c-2) - 8 f(c-1) + 8 f(c+1) - f(c+2), over 12.
const float derivativeKernel[5] = {0.0833333358f, -0.666666687f, 0.0f, 0.666666687f, -0.0833333358f};

// The six gradient products of voxels [begin, end), written over the gradient
// planes gi, gj, gk (which become Sii, Sjj, Skk) and into Sij, Sik, Sjk.
// Blocks of eight let the compiler use vector registers without changing
// any rounding.
void products(float* gi, float* gj, float* gk, float* __restrict Sij, float* __restrict Sik,
              float* __restrict Sjk, int64_t begin, int64_t end)
{
    int64_t p = begin;
    for (; p + 8 <= end; p += 8) {
        float a[8], b[8], c[8];
        for (int l = 0; l < 8; l++) {
            a[l] = gi[p + l];
            b[l] = gj[p + l];
            c[l] = gk[p + l];
        }
        for (int l = 0; l < 8; l++) {
            Sij[p + l] = b[l] * a[l];
            Sik[p + l] = c[l] * a[l];
            Sjk[p + l] = c[l] * b[l];
            gi[p + l] = a[l] * a[l];
            gj[p + l] = b[l] * b[l];
            gk[p + l] = c[l] * c[l];
        }
    }
    for (; p < end; p++) {
        float a = gi[p], b = gj[p], c = gk[p];
        Sij[p] = b * a;
        Sik[p] = c * a;
        Sjk[p] = c * b;
        gi[p] = a * a;
        gj[p] = b * b;
        gk[p] = c * c;
    }
}

// 1 / trace(T^-1) of one tensor: Sarrus determinant in its fixed grouping and
// the inverse's diagonal by Cramer's rule with the unit vectors. No guard for
// singular tensors: det 0 gives inf cofactors and a NaN or 0 response.
inline float responseOf(float Sii, float Sij, float Sik, float Sjj, float Sjk, float Skk)
{
    float det = Sjk * (Sik * Sij) + (Skk * (Sjj * Sii) + Sik * (Sij * Sjk)) - Sik * (Sjj * Sik) -
                Skk * (Sij * Sij) - Sjk * (Sjk * Sii);
    float V = 1.0f / det;
    float inv00 = (Sjj * Skk - Sjk * Sjk) * V;
    float inv11 = (Sii * Skk - Sik * Sik) * V;
    float inv22 = (Sii * Sjj - Sij * Sij) * V;
    return 1.0f / (inv22 + (inv11 + inv00));
}

}  // namespace

Image foerstnerOperator(const Image& image, float sigma)
{
    int m = image.m, n = image.n, o = image.o;
    int64_t N = int64_t(m) * n * o;

    // Six planes: the gradients gi, gj, gk first, which the products then
    // replace by Sii, Sjj, Skk. The response's own array is the scratch of
    // the six smoothings until the response is written into it, so the peak
    // is the input and seven planes. The tensor is not zero-filled: its pages
    // are first touched by the workers that fill them.
    AlignedBuffer<float> tensor(size_t(6 * N));
    float* Sii = tensor.data();
    float* Sjj = Sii + N;
    float* Skk = Sjj + N;
    float* Sij = Skk + N;
    float* Sik = Sij + N;
    float* Sjk = Sik + N;
    const float* voxels = image.data.data();
    filter1(voxels, Sii, m, n, o, derivativeKernel, 5, 1);
    filter1(voxels, Sjj, m, n, o, derivativeKernel, 5, 2);
    filter1(voxels, Skk, m, n, o, derivativeKernel, 5, 3);
    parallelFor(
        N, [&](int64_t begin, int64_t end) { products(Sii, Sjj, Skk, Sij, Sik, Sjk, begin, end); },
        voxelsPerChunk);

    Image result(image.grid());
    for (float* plane : {Sii, Sij, Sik, Sjj, Sjk, Skk})
        volfilter(plane, m, n, o, sigma, result.data.data());

    float* __restrict out = result.data.data();
    parallelFor(
        N,
        [&](int64_t begin, int64_t end) {
            int64_t p = begin;
            for (; p + 8 <= end; p += 8)
                for (int l = 0; l < 8; l++)
                    out[p + l] =
                        responseOf(Sii[p + l], Sij[p + l], Sik[p + l], Sjj[p + l], Sjk[p + l], Skk[p + l]);
            for (; p < end; p++)
                out[p] = responseOf(Sii[p], Sij[p], Sik[p], Sjj[p], Sjk[p], Skk[p]);
        },
        voxelsPerChunk);
    return result;
}

void dt1sqi(float* line, int length, int stride, int* v, float* d, float* z)
{
    // An empty line has no scratch to write the envelope bounds into.
    if (length <= 0)
        return;
    z[0] = -1e15f;
    z[1] = 1e15f;
    v[0] = 0;
    int e = 0;
    auto f = [line, stride](int q) { return line[int64_t(q) * stride]; };
    // Intersection of the parabolas rooted at q and r: the numerator in single
    // precision, the division by 2 (q - r) in double.
    auto intersection = [&f](int q, int r) {
        float num = (float(int64_t(q) * q) + f(q)) - (float(int64_t(r) * r) + f(r));
        return float(double(num) / double(2 * (q - r)));
    };
    for (int q = 1; q < length; q++) {
        float s = intersection(q, v[e]);
        // The -1e15 bound stops this for any input the transform is meant
        // for; the check on e only keeps extreme inputs inside the scratch.
        while (s <= z[e]) {
            e--;
            if (e < 0)
                break;
            s = intersection(q, v[e]);
        }
        e++;
        v[e] = q;
        z[e] = s;
        z[e + 1] = 1e15f;
    }
    for (int q = 0; q < length; q++)
        d[q] = f(q);
    e = 0;
    for (int q = 0; q < length; q++) {
        while (z[e + 1] < float(q))
            e++;
        int64_t offset = q - v[e];
        line[int64_t(q) * stride] = float(offset * offset) + d[v[e]];
    }
}

namespace {

// Scratch for dt1sqi on lines of one length, reused for every line of a pass.
struct LineScratch {
    std::vector<int> v;
    std::vector<float> d, z;
    explicit LineScratch(int length) : v(size_t(length)), d(size_t(length)), z(size_t(length) + 1) {}
    void run(float* line, int length, int stride) { dt1sqi(line, length, stride, v.data(), d.data(), z.data()); }
};

}  // namespace

// The three passes of lines side by side; each chunk of lines has its own
// scratch, and every line's arithmetic is its own.
void dt3x(float* volume, int m, int n, int o)
{
    int64_t mn = int64_t(m) * n;
    // Axis 2: the lines of one slice k share its memory.
    parallelFor(o, [&](int64_t begin, int64_t end) {
        LineScratch scratch(n);
        for (int64_t k = begin; k < end; k++)
            for (int i = 0; i < m; i++)
                scratch.run(volume + i + mn * k, n, m);
    });
    parallelFor(
        int64_t(n) * o,
        [&](int64_t begin, int64_t end) {
            LineScratch scratch(m);
            for (int64_t row = begin; row < end; row++)
                scratch.run(volume + int64_t(m) * row, m, 1);
        },
        std::max<int64_t>(1, 4096 / std::max(m, 1)));
    // Lines along axis 3 are m*n apart: a plane of them (every i for one j)
    // is gathered into contiguous lines and scattered back, so memory is
    // walked row by row. Each line's values and arithmetic are unchanged.
    parallelFor(n, [&](int64_t begin, int64_t end) {
        LineScratch scratch(o);
        std::vector<float> lines(size_t(m) * size_t(o));
        for (int64_t j = begin; j < end; j++) {
            float* plane = volume + int64_t(m) * j;
            for (int k = 0; k < o; k++)
                for (int i = 0; i < m; i++)
                    lines[size_t(i) * o + k] = plane[i + mn * k];
            for (int i = 0; i < m; i++)
                scratch.run(lines.data() + size_t(i) * o, o, 1);
            for (int k = 0; k < o; k++)
                for (int i = 0; i < m; i++)
                    plane[i + mn * k] = lines[size_t(i) * o + k];
        }
    });
}

std::vector<int> foerstnerKeypoints(const Image& response, const Image& mask, int length, float threshold)
{
    int m = response.m, n = response.n, o = response.o;
    int64_t N = int64_t(m) * n * o;
    int64_t mn = int64_t(m) * n;

    // Squared distance in voxels to the nearest outside voxel (about 1e10 without one).
    AlignedBuffer<float> distance{size_t(N)};
    float* d = distance.data();
    parallelFor(
        N,
        [&](int64_t begin, int64_t end) {
            for (int64_t p = begin; p < end; p++)
                d[p] = mask.data[p] < 0.5f ? 0.0f : 1e10f;
        },
        voxelsPerChunk);
    dt3x(d, m, n, o);

    AlignedBuffer<float> maximum{size_t(N)};
    maxfilt(maximum.data(), response.data.data(), m, n, o, length);

    // Equality with the window maximum keeps whole plateaus and drops NaN.
    // Each slice collects its own voxels; slices are joined in order.
    std::vector<std::vector<int>> slices(static_cast<size_t>(o));
    parallelFor(o, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; k++)
            for (int64_t p = mn * k; p < mn * (k + 1); p++)
                if (std::sqrt(d[p]) > 1.0f && response.data[p] == maximum[p] && response.data[p] > threshold)
                    slices[size_t(k)].push_back(int(p));
    });
    std::vector<int> keypoints;
    for (const std::vector<int>& slice : slices)
        keypoints.insert(keypoints.end(), slice.begin(), slice.end());
    return keypoints;
}

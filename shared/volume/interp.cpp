// Trilinear sampling, warping and upsampling of float volumes.
#include "interp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "grid.h"
#include "runtime/parallel.h"
#include "runtime/simd.h"

#ifdef VORLITH_X86_SIMD
#include <immintrin.h>
#endif

namespace {

// The floor as an int; positions beyond +-1e9 (or not a number) are pinned
// there first so the conversion stays defined. They clamp to the border anyway.
inline int floorToInt(float floored) { return static_cast<int>(fminf(fmaxf(floored, -1e9f), 1e9f)); }

// Output rows [rowBegin, rowEnd) of interp3, a row being (j, k) = r % n, r / n.
void interpRows(float* out, const float* in, const float* u, const float* v, const float* w, int m, int n, int mi,
                int ni, int oi, bool warp, int64_t rowBegin, int64_t rowEnd)
{
    const int64_t rowIn = mi, sliceIn = int64_t(mi) * ni;
    for (int64_t r = rowBegin; r < rowEnd; r++) {
        int j = static_cast<int>(r % n), k = static_cast<int>(r / n);
        int64_t base = int64_t(m) * r;
        for (int i = 0; i < m; i++) {
            int64_t idx = base + i;
            float flx = std::floor(v[idx]), fly = std::floor(u[idx]), flz = std::floor(w[idx]);
            float dx = v[idx] - flx;
            float dy = u[idx] - fly;
            float dz = w[idx] - flz;
            int x0 = floorToInt(flx), y0 = floorToInt(fly), z0 = floorToInt(flz);
            if (warp) {
                x0 += i;
                y0 += j;
                z0 += k;
            }
            // Corners clamp on their own; the fractions stay, so outside
            // the grid the border voxel is repeated.
            int64_t xa = clampIndex(x0, mi), xb = clampIndex(x0 + 1, mi);
            int64_t ya = clampIndex(y0, ni) * rowIn, yb = clampIndex(y0 + 1, ni) * rowIn;
            int64_t za = clampIndex(z0, oi) * sliceIn, zb = clampIndex(z0 + 1, oi) * sliceIn;
            double wx1 = dx, wx0 = 1.0 - wx1;
            double wy1 = dy, wy0 = 1.0 - wy1;
            double wz1 = dz, wz0 = 1.0 - wz1;
            double sum = 0.0;
            sum += wx0 * wy0 * wz0 * in[xa + ya + za];
            sum += wx1 * wy0 * wz0 * in[xb + ya + za];
            sum += wx0 * wy1 * wz0 * in[xa + yb + za];
            sum += wx1 * wy1 * wz0 * in[xb + yb + za];
            sum += wx0 * wy0 * wz1 * in[xa + ya + zb];
            sum += wx1 * wy0 * wz1 * in[xb + ya + zb];
            sum += wx0 * wy1 * wz1 * in[xa + yb + zb];
            sum += wx1 * wy1 * wz1 * in[xb + yb + zb];
            out[idx] = static_cast<float>(sum);
        }
    }
}

}  // namespace

TrilinearCorners trilinearCorners(int m, int n, int o, double i, double j, double k)
{
    const double fi = std::floor(i), fj = std::floor(j), fk = std::floor(k);
    const double di = i - fi, dj = j - fj, dk = k - fk;
    auto index = [](double floored) { return int(std::min(std::max(floored, -1e9), 1e9)); };
    const int i0 = index(fi), j0 = index(fj), k0 = index(fk);
    const int64_t row = m, slice = int64_t(m) * n;
    const int64_t xa = clampIndex(i0, m), xb = clampIndex(i0 + 1, m);
    const int64_t ya = clampIndex(j0, n) * row, yb = clampIndex(j0 + 1, n) * row;
    const int64_t za = clampIndex(k0, o) * slice, zb = clampIndex(k0 + 1, o) * slice;
    const double wx0 = 1.0 - di, wy0 = 1.0 - dj, wz0 = 1.0 - dk;
    return TrilinearCorners{{xa + ya + za, xb + ya + za, xa + yb + za, xb + yb + za, xa + ya + zb, xb + ya + zb,
                             xa + yb + zb, xb + yb + zb},
                            {wx0 * wy0 * wz0, di * wy0 * wz0, wx0 * dj * wz0, di * dj * wz0, wx0 * wy0 * dk,
                             di * wy0 * dk, wx0 * dj * dk, di * dj * dk}};
}

// Every output voxel is computed on its own, so rows can go to any worker.
void interp3(float* out, const float* in, const float* u, const float* v, const float* w, int m, int n, int o, int mi,
             int ni, int oi, bool warp)
{
    parallelFor(int64_t(n) * o, [&](int64_t begin, int64_t end) {
        interpRows(out, in, u, v, w, m, n, mi, ni, oi, warp, begin, end);
    }, std::max<int64_t>(1, 4096 / std::max(m, 1)));
}

namespace {

// One axis of the upsampling: for fine coordinate x, the position x / scale
// on the coarse axis gives the two clamped corners and their weights, as
// interpRows forms them.
struct AxisSamples {
    std::vector<int> a, b;
    std::vector<double> w0, w1;
};

AxisSamples axisSamples(int count, float scale, int coarseCount)
{
    AxisSamples s{std::vector<int>(count), std::vector<int>(count), std::vector<double>(count),
                  std::vector<double>(count)};
    for (int x = 0; x < count; x++) {
        const float position = static_cast<float>(x) / scale;
        const float floored = std::floor(position);
        const int x0 = floorToInt(floored);
        s.a[x] = clampIndex(x0, coarseCount);
        s.b[x] = clampIndex(x0 + 1, coarseCount);
        s.w1[x] = double(position - floored);
        s.w0[x] = 1.0 - s.w1[x];
    }
    return s;
}

// A fine row: the four coarse rows around it (corners[0..3]: (y0, z0),
// (y1, z0), (y0, z1), (y1, z1)) and their weights, the columns from x.
struct UpsampleRow {
    const float* corners[4];
    double wy0, wy1, wz0, wz1;
};

using UpsampleRowFn = void (*)(float* out, const UpsampleRow& row, const AxisSamples& x, int m);

// Each voxel's eight terms in interpRows' order, summed in double; columns
// [begin, m).
void upsampleColumns(float* out, const UpsampleRow& row, const AxisSamples& x, int begin, int m)
{
    const float *c00 = row.corners[0], *c10 = row.corners[1], *c01 = row.corners[2], *c11 = row.corners[3];
    for (int i = begin; i < m; i++) {
        const int xa = x.a[i], xb = x.b[i];
        const double wx0 = x.w0[i], wx1 = x.w1[i];
        double sum = 0.0;
        sum += wx0 * row.wy0 * row.wz0 * c00[xa];
        sum += wx1 * row.wy0 * row.wz0 * c00[xb];
        sum += wx0 * row.wy1 * row.wz0 * c10[xa];
        sum += wx1 * row.wy1 * row.wz0 * c10[xb];
        sum += wx0 * row.wy0 * row.wz1 * c01[xa];
        sum += wx1 * row.wy0 * row.wz1 * c01[xb];
        sum += wx0 * row.wy1 * row.wz1 * c11[xa];
        sum += wx1 * row.wy1 * row.wz1 * c11[xb];
        out[i] = static_cast<float>(sum);
    }
}

void upsampleRowPlain(float* out, const UpsampleRow& row, const AxisSamples& x, int m)
{
    upsampleColumns(out, row, x, 0, m);
}

#ifdef VORLITH_X86_SIMD

__attribute__((target("avx2"))) inline __m256d cornerTerm(__m256d wx, double wy, double wz, const float* corner,
                                                          __m128i columns)
{
    const __m256d weight = _mm256_mul_pd(_mm256_mul_pd(wx, _mm256_set1_pd(wy)), _mm256_set1_pd(wz));
    return _mm256_mul_pd(weight, _mm256_cvtps_pd(_mm_i32gather_ps(corner, columns, 4)));
}

// Four voxels at a time, each lane the plain body's operations.
__attribute__((target("avx2"))) void upsampleRowAvx2(float* out, const UpsampleRow& row, const AxisSamples& x, int m)
{
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m128i xa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.a.data() + i));
        const __m128i xb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.b.data() + i));
        const __m256d wx0 = _mm256_loadu_pd(x.w0.data() + i), wx1 = _mm256_loadu_pd(x.w1.data() + i);
        __m256d sum = _mm256_setzero_pd();
        sum = _mm256_add_pd(sum, cornerTerm(wx0, row.wy0, row.wz0, row.corners[0], xa));
        sum = _mm256_add_pd(sum, cornerTerm(wx1, row.wy0, row.wz0, row.corners[0], xb));
        sum = _mm256_add_pd(sum, cornerTerm(wx0, row.wy1, row.wz0, row.corners[1], xa));
        sum = _mm256_add_pd(sum, cornerTerm(wx1, row.wy1, row.wz0, row.corners[1], xb));
        sum = _mm256_add_pd(sum, cornerTerm(wx0, row.wy0, row.wz1, row.corners[2], xa));
        sum = _mm256_add_pd(sum, cornerTerm(wx1, row.wy0, row.wz1, row.corners[2], xb));
        sum = _mm256_add_pd(sum, cornerTerm(wx0, row.wy1, row.wz1, row.corners[3], xa));
        sum = _mm256_add_pd(sum, cornerTerm(wx1, row.wy1, row.wz1, row.corners[3], xb));
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(sum));
    }
    upsampleColumns(out, row, x, i, m);
}

#endif

const SimdKernel<UpsampleRowFn> upsampleKernel("volume.upsample", upsampleRowPlain,
                                               VORLITH_FAST_BODIES({SimdPath::avx2, upsampleRowAvx2}));

}  // namespace

// The positions j / sy, i / sx, k / sz of interp3's absolute sampling are
// regular: each axis's corners and weights are made once, and each fine row
// reads four coarse rows. The same terms in the same order as interp3 with
// those position planes, so the same bits.
void upsampleDeformations2(float* out, const float* in, int m, int n, int o, int mc, int nc, int oc)
{
    float sx = static_cast<float>(m) / static_cast<float>(mc);
    float sy = static_cast<float>(n) / static_cast<float>(nc);
    float sz = static_cast<float>(o) / static_cast<float>(oc);
    const size_t fine = size_t(int64_t(m) * n * o), coarse = size_t(int64_t(mc) * nc * oc);
    const AxisSamples x = axisSamples(m, sx, mc), y = axisSamples(n, sy, nc), z = axisSamples(o, sz, oc);
    const UpsampleRowFn upsampleRow = upsampleKernel.select();
    parallelFor(int64_t(n) * o, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++) {
            const int j = static_cast<int>(r % n), k = static_cast<int>(r / n);
            for (int plane = 0; plane < 3; plane++) {
                const float* p = in + plane * coarse;
                auto rowAt = [&](int yc, int zc) { return p + int64_t(mc) * (yc + int64_t(nc) * zc); };
                const UpsampleRow row{{rowAt(y.a[j], z.a[k]), rowAt(y.b[j], z.a[k]), rowAt(y.a[j], z.b[k]),
                                       rowAt(y.b[j], z.b[k])},
                                      y.w0[j], y.w1[j], z.w0[k], z.w1[k]};
                upsampleRow(out + plane * fine + int64_t(m) * r, row, x, m);
            }
        }
    }, std::max<int64_t>(1, 4096 / std::max(m, 1)));
}

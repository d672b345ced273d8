// Trilinear sampling, warping and upsampling of float volumes.
#include "interp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "grid.h"
#include "runtime/parallel.h"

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

// Every output voxel is computed on its own, so rows can go to any worker.
void interp3(float* out, const float* in, const float* u, const float* v, const float* w, int m, int n, int o, int mi,
             int ni, int oi, bool warp)
{
    parallelFor(int64_t(n) * o, [&](int64_t begin, int64_t end) {
        interpRows(out, in, u, v, w, m, n, mi, ni, oi, warp, begin, end);
    }, std::max<int64_t>(1, 4096 / std::max(m, 1)));
}

void upsampleDeformations2(float* out, const float* in, int m, int n, int o, int mc, int nc, int oc)
{
    float sx = static_cast<float>(m) / static_cast<float>(mc);
    float sy = static_cast<float>(n) / static_cast<float>(nc);
    float sz = static_cast<float>(o) / static_cast<float>(oc);
    const size_t fine = size_t(int64_t(m) * n * o), coarse = size_t(int64_t(mc) * nc * oc);
    const size_t slice = size_t(int64_t(m) * n);
    // Absolute sampling reads only the position at each voxel, so the position
    // planes are built one slice at a time: the same samples as whole-volume
    // planes without three volumes of scratch. Slices go to the workers, each
    // with its own plane along k.
    std::vector<float> pu(slice), pv(slice);
    for (int j = 0; j < n; j++)
        for (int i = 0; i < m; i++) {
            pu[i + size_t(m) * j] = static_cast<float>(j) / sy;
            pv[i + size_t(m) * j] = static_cast<float>(i) / sx;
        }
    parallelFor(o, [&](int64_t begin, int64_t end) {
        std::vector<float> pw(slice);
        for (int64_t k = begin; k < end; k++) {
            std::fill(pw.begin(), pw.end(), static_cast<float>(k) / sz);
            for (int plane = 0; plane < 3; plane++)
                interpRows(out + plane * fine + k * slice, in + plane * coarse, pu.data(), pv.data(), pw.data(), m,
                           n, mc, nc, oc, false, 0, n);
        }
    });
}

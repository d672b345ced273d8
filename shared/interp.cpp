// Trilinear sampling, warping and upsampling of float volumes.
#include "interp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// The 64-bit result keeps the stride products in interp3 from overflowing an int. The size must be
// at least 1; for size 4, a value of -2 gives 0 and 5 gives 3.
inline int64_t clampTo(int value, int size) { return std::min(std::max(value, 0), size - 1); }

// The floor as an int; positions beyond +-1e9 (or not a number) are pinned
// there first so the conversion stays defined. They clamp to the border anyway.
inline int floorToInt(float floored) { return static_cast<int>(fminf(fmaxf(floored, -1e9f), 1e9f)); }

}  // namespace

// u runs along j, v along i and w along k, with one value per output voxel. With warp they are
// offsets from the output voxel's own index, otherwise absolute positions in the input grid. out
// must not overlap in, which is still being read after the first results are stored.
void interp3(float* out, const float* in, const float* u, const float* v, const float* w, int m, int n, int o, int mi,
             int ni, int oi, bool warp)
{
    const int64_t rowIn = mi, sliceIn = int64_t(mi) * ni;
    for (int k = 0; k < o; k++) {
        for (int j = 0; j < n; j++) {
            int64_t base = int64_t(m) * (j + int64_t(n) * k);
            for (int i = 0; i < m; i++) {
                int64_t idx = base + i;
                float flx = std::floor(v[idx]), fly = std::floor(u[idx]), flz = std::floor(w[idx]);
                // The fraction is taken from the floor before pinning, so -0.25 splits into index
                // -1 and fraction 0.75. A NaN position stays NaN here and makes the output voxel
                // NaN.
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
                int64_t xa = clampTo(x0, mi), xb = clampTo(x0 + 1, mi);
                // Row and slice offsets are scaled here, so the index of a corner is a plain sum
                // of three terms.
                int64_t ya = clampTo(y0, ni) * rowIn, yb = clampTo(y0 + 1, ni) * rowIn;
                int64_t za = clampTo(z0, oi) * sliceIn, zb = clampTo(z0 + 1, oi) * sliceIn;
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
}

// The three planes are interpolated one by one; their values are not rescaled by the size ratio.
void upsampleDeformations2(float* out, const float* in, int m, int n, int o, int mc, int nc, int oc)
{
    float sx = static_cast<float>(m) / static_cast<float>(mc);
    float sy = static_cast<float>(n) / static_cast<float>(nc);
    float sz = static_cast<float>(o) / static_cast<float>(oc);
    const size_t fine = size_t(int64_t(m) * n * o), coarse = size_t(int64_t(mc) * nc * oc);
    // Positions in coarse voxels, shared by the three planes.
    std::vector<float> pu(fine), pv(fine), pw(fine);
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                size_t idx = size_t(i + int64_t(m) * (j + int64_t(n) * k));
                pu[idx] = static_cast<float>(j) / sy;
                // With m = 8 and mc = 4, sx is 2: i = 5 lands at 2.5, midway between coarse voxels
                // 2 and 3, and i = 7 lands at 3.5, where both neighbours clamp to 3.
                pv[idx] = static_cast<float>(i) / sx;
                pw[idx] = static_cast<float>(k) / sz;
            }
    for (int plane = 0; plane < 3; plane++)
        interp3(out + plane * fine, in + plane * coarse, pu.data(), pv.data(), pw.data(), m, n, o, mc, nc, oc, false);
}

// Trilinear sampling, warping and upsampling of float volumes.
#pragma once
#include <cstdint>

// out (m x n x o) = in (mi x ni x oi) sampled trilinearly at (v, u, w) along
// (i, j, k); in warping mode the voxel's own position is added. Corners are
// clamped to the input grid; the sum is formed in double.
void interp3(float* out, const float* in, const float* u, const float* v, const float* w, int m, int n, int o, int mi,
             int ni, int oi, bool warp);

// The eight corners of a trilinear sample at the position (i, j, k), voxels,
// on an m x n x o grid with interp3's clamping (outside the grid the border
// voxel is repeated), and their weights, in interp3's order of summation.
struct TrilinearCorners {
    int64_t index[8];
    double weight[8];
    float of(const float* in) const
    {
        double sum = 0.0;
        for (int c = 0; c < 8; c++)
            sum += weight[c] * in[index[c]];
        return static_cast<float>(sum);
    }
};
TrilinearCorners trilinearCorners(int m, int n, int o, double i, double j, double k);

// in (m x n x o) sampled trilinearly at (i, j, k).
inline float sampleTrilinear(const float* in, int m, int n, int o, double i, double j, double k)
{
    return trilinearCorners(m, n, o, i, j, k).of(in);
}

// Upsamples each of the three planes of a coarse field (mc x nc x oc) to the
// fine grid (m x n x o); values are not rescaled.
void upsampleDeformations2(float* out, const float* in, int m, int n, int o, int mc, int nc, int oc);

// Trilinear sampling, warping and upsampling of float volumes.
#pragma once

// out (m x n x o) = in (mi x ni x oi) sampled trilinearly at (v, u, w) along
// (i, j, k); in warping mode the voxel's own position is added. Corners are
// clamped to the input grid; the sum is formed in double.
void interp3(float* out, const float* in, const float* u, const float* v, const float* w, int m, int n, int o, int mi,
             int ni, int oi, bool warp);

// Upsamples each of the three planes of a coarse field (mc x nc x oc) to the
// fine grid (m x n x o); values are not rescaled.
void upsampleDeformations2(float* out, const float* in, int m, int n, int o, int mc, int nc, int oc);

// One-axis correlation, separable Gaussian smoothing and the maximum filter
// over bare float volumes of m x n x o voxels (i fastest). Borders repeat the
// edge voxel. Rows run on workerCount() threads; results never depend on it.
#pragma once

// out = in correlated with kernel (length taps, tap t at offset t - (length-1)/2)
// along axis 1 (i), 2 (j) or 3 (k). out must not alias in; any other axis
// leaves out zero.
void filter1(const float* in, float* out, int m, int n, int o, const float* kernel, int length, int axis);

// Smooths volume in place with a Gaussian of sigma voxels (radius ceil(1.5 sigma)).
void volfilter(float* volume, int m, int n, int o, float sigma);

// The same smoothing with the caller's scratch of m*n*o floats (any contents,
// overwritten), for callers that smooth several volumes in a row.
void volfilter(float* volume, int m, int n, int o, float sigma, float* scratch);

// out = maximum of in over the cube of side length around each voxel; the
// window along an axis is c - (length-1)/2 ... c - (length-1)/2 + length - 1.
void maxfilt(float* out, const float* in, int m, int n, int o, int length);

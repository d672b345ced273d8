// The Foerstner interest operator and keypoint selection inside a mask.
// Voxels and lines run on workerCount() threads; results never depend on it.
#pragma once
#include <vector>

#include "volume/volume.h"

// Response 1 / trace(T^-1) of the Gaussian-smoothed (sigma voxels) structure
// tensor at every voxel, in (intensity per voxel)^2, as a new volume on
// image's grid; singular tensors give inf or NaN.
Image foerstnerOperator(const Image& image, float sigma);

// Linear indices, ascending, of voxels whose response equals the maximum of
// its length-cube, exceeds threshold, and lies more than one voxel inside the
// mask (mask >= 0.5).
std::vector<int> foerstnerKeypoints(const Image& response, const Image& mask, int length, float threshold);

// Squared Euclidean distance transform of a volume in place: passes along
// axis 2, then 1, then 3.
void dt3x(float* volume, int m, int n, int o);

// One-dimensional squared distance transform of a strided line in place.
// v: length ints, d: length floats, z: length + 1 floats of scratch.
void dt1sqi(float* line, int length, int stride, int* v, float* d, float* z);

// Thin-plate-spline interpolation of keypoint displacements to a dense field.
#pragma once
#include <vector>

// field: 3 planes of m*n*o (u along j, v along i, w along k), written.
// displacements: 3 per keypoint (along i, j, k), in voxels. Returns false,
// after reporting, when the spline system has no finite solution (fewer than
// four keypoints, all in one plane); the field is then left zero.
bool tpsDenseField(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o);

// How the accurate path fits and places the spline: smoothing (voxels, at
// least 0) relaxes the interpolation of each keypoint (the kernel block's
// diagonal becomes -smoothing, which keeps it conditionally negative
// definite), centred puts each coarse sample of the field at the voxel it
// was evaluated at (3c + 1) instead of stretching the coarse grid over the
// volume.
struct TpsSettings {
    double smoothing = 0.0;
    bool centred = false;
};

// tpsDenseField with settings; the default settings give tpsDenseField's field.
bool tpsDenseFieldWith(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o,
                       const TpsSettings& settings);

// The same field with the spline system solved by Eigen's single-threaded
// Householder QR: the reference for the blocked factorisation, and what
// tpsDenseField falls back to when that is not built.
bool tpsDenseFieldPlain(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o);

// The blocked, multithreaded Householder QR of a column-major t x t matrix in
// place (R above the diagonal, reflectors below). Exposed for benchmarks;
// returns false, leaving a untouched, when only the plain path is built.
bool tpsFactoriseBlocked(double* a, int t);

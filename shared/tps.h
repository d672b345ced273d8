// Thin-plate-spline interpolation of keypoint displacements to a dense field.
#pragma once
#include <vector>

// field: 3 planes of m*n*o (u along j, v along i, w along k), written.
// displacements: 3 per keypoint (along i, j, k), in voxels. Returns false,
// after reporting, when the spline system has no finite solution (fewer than
// four keypoints, all in one plane); the field is then left zero.
bool tpsDenseField(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o);

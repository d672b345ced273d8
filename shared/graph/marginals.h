// From min-marginals to sub-voxel displacements and matched voxels.
#pragma once
#include <vector>

// displacements[3t..3t+2] (along i, j, k, voxels) = the parabola-refined best
// label of row t times q, plus the field (planes u along j, v along i, w along
// k, each of N voxels) at keypoint t.
void subMinimum(float* displacements, const float* marginals, const float* field, std::vector<int> keypoints, int r,
                int q, int N);

// Sub-label position (along i, j, k, in label steps from the cube's centre) of
// label l in row, refined by a parabola through its neighbours on each axis.
void subMin(const float* row, float* subLabel, int r, int l);

// Each keypoint moved by its label's displacement, each coordinate clamped to
// the m x n x o grid.
std::vector<int> correspondencePoints(std::vector<int> keypoints, const int* labels, int r, int q, int m, int n,
                                      int o);

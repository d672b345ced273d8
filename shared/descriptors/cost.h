// The displacement set over the label cube and the patch similarity cost.
#pragma once
#include <vector>

#include "descriptor.h"
#include "volume/grid.h"

// cost[t*J + l] (J = labelCount(r)) = alpha / q^2 times the mean Hamming
// distance over the patch samples of keypoint t between fixed's word at the
// sample and moving's word at the sample displaced by label l (labelDisplacement).
// Positions are clamped to the grid of fixed. Requires R >= 0, r >= 0, q >= 1, S >= 1.
// The population counts run on the active instruction-set path
// ("descriptors.cost"); every path gives the same bits.
void similarityCost(float* cost, const Descriptor& fixed, const Descriptor& moving, std::vector<int> keypoints, int R,
                    int r, int q, int S, float alpha);

// The same cost computed label by label with every position clamped and float
// accumulators: the plain arrangement that the fast one must reproduce.
void similarityCostClamped(float* cost, const Descriptor& fixed, const Descriptor& moving, std::vector<int> keypoints,
                           int R, int r, int q, int S, float alpha);

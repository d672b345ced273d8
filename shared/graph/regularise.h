// Min-sum message passing over the keypoints' minimum spanning tree.
#pragma once
#include <cstddef>
#include <vector>

#include "volume/volume.h"

// Builds the graph (image supplies the intensities) and tree of keypoints and
// runs regularisation. marginals: K*J out, labels: K out, costs: K*J in,
// offsets: 3 planes of K (along i, j, k) in voxels. marginals may be costs
// itself (the costs are then overwritten), which saves one K*J array.
void regularisationMST(float* marginals, int* labels, const float* costs, std::vector<int> keypoints,
                       const float* offsets, int r, int q, const Image& image);

// Min-marginals of costs plus the tree's quadratic coupling, by one upward and
// one downward pass; labels[t] is the first smallest marginal of row t.
// marginals may be costs itself. Where cut[t] is set (cut may be null), t
// and its parent pass each other nothing.
void regularisation(float* marginals, int* labels, const float* costs, const int* order, const int* parents,
                    const float* edgeWeights, const float* offsets, int r, int q, int K, const char* cut = nullptr);

// regularisation over a tree's own arrays.
struct KeypointTree;
void regularisation(float* marginals, int* labels, const float* costs, const KeypointTree& tree,
                    const float* offsets, int r, int q, int K);

// The first label of row (J values) that no later one undercuts (a value
// that is not a number is never taken, but at label 0): the label a row of
// marginals chooses.
size_t firstSmallestLabel(const float* row, size_t J);

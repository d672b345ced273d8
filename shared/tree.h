// The complete keypoint graph and its minimum spanning tree.
#pragma once
#include <vector>

#include "image.h"

// An edge offered to Prim's queue; ordered so that a standard priority queue
// keeps the smallest weight on top.
struct Edge {
    float weight;
    int parent;
    int child;
    bool operator<(const Edge& other) const { return weight > other.weight; }
};

// weights[a + b*K] = voxel distance (0.1 for a shared voxel) + |S(a) - S(b)| / 150
// with S the 5x5x5 box average of image.data; the diagonal holds 1e15.
void edgeGraph(float* weights, std::vector<int> keypoints, Image image);

// Prim's tree rooted at keypoint 0: parents (-1 for the root), the weight of
// each keypoint's edge to its parent, and a breadth-first visiting order.
void primsMST(int* order, int* parents, float* edgeWeights, const float* weights, int K);

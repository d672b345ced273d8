// The complete keypoint graph and its minimum spanning tree.
#pragma once
#include <vector>

#include "volume/volume.h"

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
void edgeGraph(float* weights, std::vector<int> keypoints, const Image& image);

// Prim's tree rooted at keypoint 0: parents (-1 for the root), the weight of
// each keypoint's edge to its parent, and a breadth-first visiting order.
void primsMST(int* order, int* parents, float* edgeWeights, const float* weights, int K);

// S at each keypoint: the 5x5x5 box average of image.data exactly as
// edgeGraph's three passes (along i, then j, then k) give it, bit for bit,
// from the 125 voxels around the keypoint alone.
std::vector<float> keypointBoxAverage(const std::vector<int>& keypoints, const Image& image);

// The tree primsMST builds on edgeGraph's weights (same parents, order and
// edge weights, equal-weight choices included), without the K x K matrix:
// weights are computed when needed. Prints edgeGraph's duplicate message.
// Runs in O(K) memory. When two candidate edges tie for the lightest at some
// step, the heap's order decides, as in primsMST: its entries no heavier
// than the tree's heaviest edge are followed exactly (the others never reach
// the top and move none of those), and the whole K^2 queue only when most
// edges are that light.
void spanningTree(int* order, int* parents, float* edgeWeights, const std::vector<int>& keypoints,
                  const Image& image);

// spanningTree's three arrays, K entries each; cut[t] (empty: none) marks an
// edge to the parent that couples nothing.
struct KeypointTree {
    std::vector<int> order, parents;
    std::vector<float> edgeWeights;
    std::vector<char> cut;
};
KeypointTree keypointTree(const std::vector<int>& keypoints, const Image& image);

// The tree of each region's keypoints alone (regions[t]: keypoint t's label),
// every other region's root hung from the first region's root by a cut edge:
// the matches of one region do not pull on another's (lobes sliding along
// their fissures). One region, or none given, gives keypointTree's tree.
KeypointTree keypointTreeByRegion(const std::vector<int>& keypoints, const Image& image,
                                  const std::vector<long>& regions);

// The complete keypoint graph and its minimum spanning tree (Prim's algorithm
// over a binary heap, breadth-first visiting order).
#include "tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <queue>
#include <utility>
#include <vector>

#include "filters.h"

namespace {

struct VoxelCoordinates {
    int i;
    int j;
    int k;
};

VoxelCoordinates decode(int p, int m, int n)
{
    int k = p / (m * n);
    int r = p - k * m * n;
    int j = r / m;
    return {r - j * m, j, k};
}

// 5x5x5 box average with repeated edge voxels, one axis at a time.
std::vector<float> boxAverage(Image image)
{
    const float kernel[5] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    size_t total = size_t(image.m) * size_t(image.n) * size_t(image.o);
    std::vector<float> smoothed(total);
    std::vector<float> scratch(total);
    filter1(image.data, smoothed.data(), image.m, image.n, image.o, kernel, 5, 1);
    filter1(smoothed.data(), scratch.data(), image.m, image.n, image.o, kernel, 5, 2);
    filter1(scratch.data(), smoothed.data(), image.m, image.n, image.o, kernel, 5, 3);
    return smoothed;
}

// True when weights[a + b*K] and weights[b + a*K] hold the same bits for all
// pairs; checked tile by tile so both halves are read through the cache.
bool bitwiseSymmetric(const float* weights, int K)
{
    const int tile = 64;
    for (int a0 = 0; a0 < K; a0 += tile)
        for (int b0 = a0; b0 < K; b0 += tile) {
            int a1 = std::min(a0 + tile, K), b1 = std::min(b0 + tile, K);
            for (int b = b0; b < b1; b++)
                for (int a = a0; a < a1; a++)
                    if (std::memcmp(&weights[a + size_t(b) * K], &weights[b + size_t(a) * K], sizeof(float)) != 0)
                        return false;
        }
    return true;
}

}  // namespace

void edgeGraph(float* weights, std::vector<int> keypoints, Image image)
{
    const int K = int(keypoints.size());
    if (K == 0)
        return;
    std::vector<float> smoothed = boxAverage(image);

    std::vector<VoxelCoordinates> coords(K);
    std::vector<float> intensity(K);
    for (int a = 0; a < K; a++) {
        coords[a] = decode(keypoints[a], image.m, image.n);
        intensity[a] = smoothed[size_t(keypoints[a])];
    }

    // sqrt(double(d2)) rounded to float depends on d2 alone, and d2 is
    // bounded by the keypoints' bounding box: a table of those roots replaces
    // the K^2 square roots when it is the smaller job.
    VoxelCoordinates low = coords[0], high = coords[0];
    for (const VoxelCoordinates& c : coords) {
        low = {std::min(low.i, c.i), std::min(low.j, c.j), std::min(low.k, c.k)};
        high = {std::max(high.i, c.i), std::max(high.j, c.j), std::max(high.k, c.k)};
    }
    int64_t maxSquared = int64_t(high.i - low.i) * (high.i - low.i) + int64_t(high.j - low.j) * (high.j - low.j) +
                         int64_t(high.k - low.k) * (high.k - low.k);
    std::vector<float> distanceOf;
    if (maxSquared < (int64_t(1) << 24) && maxSquared <= int64_t(K) * K) {
        distanceOf.resize(size_t(maxSquared) + 1);
        distanceOf[0] = 0.1f;
        for (int64_t d2 = 1; d2 <= maxSquared; d2++)
            distanceOf[size_t(d2)] = float(std::sqrt(double(d2)));
    }

    // The weight of (a, b) equals that of (b, a) bit for bit (same integer
    // distance, same absolute difference), so each row a is written as
    // column a: contiguous stores instead of a stride of K.
    long duplicates = 0;
    for (int a = 0; a < K; a++) {
        const VoxelCoordinates ca = coords[a];
        const float sa = intensity[a];
        float* row = weights + size_t(a) * size_t(K);
        for (int b = 0; b < K; b++) {
            const VoxelCoordinates cb = coords[b];
            int dj = ca.j - cb.j;
            int di = ca.i - cb.i;
            int dk = ca.k - cb.k;
            int d2 = dj * dj + di * di + dk * dk;
            float distance;
            if (d2 == 0) {
                distance = 0.1f;
                duplicates += (b != a);
            } else if (!distanceOf.empty()) {
                distance = distanceOf[size_t(d2)];
            } else {
                distance = float(std::sqrt(double(d2)));
            }
            float weight = distance + std::fabs(sa - intensity[b]) / 150.0f;
            row[b] = b == a ? 1e15f : weight;
        }
    }
    if (duplicates != 0)
        printf("%d duplicated keypoints!\n", int(duplicates / 2));
}

void primsMST(int* order, int* parents, float* edgeWeights, const float* weights, int K)
{
    if (K < 1)
        return;
    std::vector<char> inTree(K, 0);
    // (depth, keypoint); depth is 32-bit so that a chain of any length sorts.
    std::vector<std::pair<int, int>> levels(K, {0, 0});

    inTree[0] = 1;
    parents[0] = -1;
    // Every pushed edge stays until popped; reserving all K(K-1) pushes up
    // front avoids the doubled peak of a growing vector.
    std::vector<Edge> storage;
    if (K > 1)
        storage.reserve(size_t(K) * size_t(K - 1));
    std::priority_queue<Edge> queue(std::less<Edge>(), std::move(storage));

    // The edges of a are the column a + j*K; in a symmetric matrix (as
    // edgeGraph writes it) the same bits lie contiguously in row a.
    const bool symmetric = K > 1 && bitwiseSymmetric(weights, K);
    int a = 0;
    for (int step = 1; step < K; step++) {
        if (symmetric) {
            const float* row = weights + size_t(a) * K;
            for (int j = 0; j < K; j++)
                queue.push(Edge{row[j], a, j});
        } else {
            for (int j = 0; j < K; j++)
                queue.push(Edge{weights[a + size_t(j) * K], a, j});
        }
        Edge accepted{};
        while (true) {
            accepted = queue.top();
            queue.pop();
            if (inTree[accepted.parent] && !inTree[accepted.child])
                break;
        }
        int child = accepted.child;
        inTree[child] = 1;
        edgeWeights[child] = accepted.weight;
        parents[child] = accepted.parent;
        levels[child] = {levels[accepted.parent].first + 1, child};
        a = child;
    }

    std::sort(levels.begin(), levels.end());
    for (int s = 0; s < K; s++)
        order[s] = levels[s].second;
}

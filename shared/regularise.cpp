// Min-sum message passing over the keypoints' minimum spanning tree: one
// upward pass (leaves to root) and one downward pass (root to leaves).
#include "regularise.h"

#include <algorithm>
#include <vector>

#include "transforms.h"
#include "tree.h"

// Turns per-keypoint label costs into min-sum marginals and picks the cheapest label of each
// keypoint. regularisationMST builds the tree and hands its order, parents and edge weights to
// regularisation, which sends messages up and then down through dt3x. Both passes need order[0] to
// be the root and a parent to stand before its children in order. Between the passes marginals
// holds costs plus child messages; the messages from above are added only at the end.
void regularisationMST(float* marginals, int* labels, const float* costs, std::vector<int> keypoints,
                       const float* offsets, int r, int q, Image image)
{
    const int K = int(keypoints.size());
    if (K < 1)
        return;
    std::vector<float> weights(size_t(K) * size_t(K));
    std::vector<int> order(K);
    std::vector<int> parents(K);
    std::vector<float> edgeWeights(K);
    edgeGraph(weights.data(), keypoints, image);
    primsMST(order.data(), parents.data(), edgeWeights.data(), weights.data(), K);
    // Frees the K x K matrix before regularisation allocates its K x J messages, so the two are
    // never held together.
    std::vector<float>().swap(weights);
    regularisation(marginals, labels, costs, order.data(), parents.data(), edgeWeights.data(), offsets, r, q, K);
}

void regularisation(float* marginals, int* labels, const float* costs, const int* order, const int* parents,
                    const float* edgeWeights, const float* offsets, int r, int q, int K)
{
    if (K < 1)
        return;
    // r = 2 gives D = 5 and J = 125, so keypoint t owns entries 125t to 125t + 124 of marginals.
    const int D = 2 * r + 1;
    const size_t J = size_t(D) * D * D;
    const float step = float(q);
    std::vector<float> messages(size_t(K) * J, 0.0f);
    std::vector<float> cube(J);
    std::vector<int> indexCube(J);
    std::copy(costs, costs + size_t(K) * J, marginals);

    // Walking order backwards means a keypoint has collected its children's messages before its
    // own is formed.
    for (int s = K - 1; s >= 1; s--) {
        const int t = order[s];
        const int p = parents[t];
        const float w = edgeWeights[t];
        const float* own = marginals + size_t(t) * J;
        for (size_t l = 0; l < J; l++)
            cube[l] = own[l] * w;
        float a = (offsets[K + p] - offsets[K + t]) / step;
        float b = (offsets[p] - offsets[t]) / step;
        float c = (offsets[2 * K + p] - offsets[2 * K + t]) / step;
        dt3x(cube.data(), indexCube.data(), D, a, b, c);
        const float v = 1.0f / w;
        float* message = messages.data() + size_t(t) * J;
        float* parent = marginals + size_t(p) * J;
        for (size_t l = 0; l < J; l++) {
            float scaled = cube[l] * v;
            message[l] = scaled;
            parent[l] = parent[l] + scaled;
        }
    }

    for (int s = 1; s < K; s++) {
        const int t = order[s];
        const int p = parents[t];
        const float w = edgeWeights[t];
        const float* parentMarginal = marginals + size_t(p) * J;
        const float* intoParent = messages.data() + size_t(p) * J;
        float* message = messages.data() + size_t(t) * J;
        // Takes the child's own upward message back out of the parent, so its costs do not return
        // to it, and adds what the parent got from above. That part is zero for the root, whose
        // messages are never written.
        for (size_t l = 0; l < J; l++)
            cube[l] = ((parentMarginal[l] - message[l]) + intoParent[l]) * w;
        float a = (offsets[K + t] - offsets[K + p]) / step;
        float b = (offsets[t] - offsets[p]) / step;
        float c = (offsets[2 * K + t] - offsets[2 * K + p]) / step;
        dt3x(cube.data(), indexCube.data(), D, a, b, c);
        const float v = 1.0f / w;
        for (size_t l = 0; l < J; l++)
            message[l] = cube[l] * v;
    }

    const size_t total = size_t(K) * J;
    for (size_t x = 0; x < total; x++)
        marginals[x] = marginals[x] + messages[x];

    for (int t = 0; t < K; t++) {
        const float* row = marginals + size_t(t) * J;
        size_t best = 0;
        // The strict comparison keeps the lowest index among equal marginals.
        for (size_t l = 1; l < J; l++)
            if (row[l] < row[best])
                best = l;
        labels[t] = int(best);
    }
}

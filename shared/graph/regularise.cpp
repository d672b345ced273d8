// Min-sum message passing over the keypoints' minimum spanning tree: one
// upward pass (leaves to root) and one downward pass (root to leaves).
#include "regularise.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/buffer.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "transforms.h"
#include "tree.h"
#include "runtime/simd.h"
#include "volume/grid.h"

#ifdef VORLITH_X86_SIMD
#include <immintrin.h>
#endif

namespace {

using FirstSmallest = size_t (*)(const float* row, size_t J);

// The first label whose value no later one undercuts: a value that is not a
// number is never taken, except at label 0, which then stays.
size_t firstSmallestPlain(const float* row, size_t J)
{
    size_t best = 0;
    for (size_t l = 1; l < J; l++)
        if (row[l] < row[best])
            best = l;
    return best;
}

#ifdef VORLITH_X86_SIMD

// The smallest number in the row (label 0 a number: the plain scan ends on a
// value equal to it), then the first label equal to it; +0 and -0 compare
// equal both ways, as in the scan.
__attribute__((target("avx2"))) size_t firstSmallestAvx2(const float* row, size_t J)
{
    if (std::isnan(row[0]) || J < 16)
        return firstSmallestPlain(row, J);
    __m256 smallest = _mm256_set1_ps(row[0]);
    size_t l = 0;
    for (; l + 8 <= J; l += 8)
        smallest = _mm256_min_ps(_mm256_loadu_ps(row + l), smallest);  // a NaN keeps the second operand
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, smallest);
    float m = lanes[0];
    for (float x : lanes)
        if (x < m)
            m = x;
    for (; l < J; l++)
        if (row[l] < m)
            m = row[l];
    const __m256 target = _mm256_set1_ps(m);
    for (l = 0; l + 8 <= J; l += 8) {
        const int equal = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + l), target, _CMP_EQ_OQ));
        if (equal != 0)
            return l + size_t(__builtin_ctz(unsigned(equal)));
    }
    for (; l < J; l++)
        if (row[l] == m)
            return l;
    return 0;
}

#endif

const SimdKernel<FirstSmallest> firstSmallestKernel("graph.firstSmallest", firstSmallestPlain,
                                                    VORLITH_FAST_BODIES({SimdPath::avx2, firstSmallestAvx2}));

}  // namespace

size_t firstSmallestLabel(const float* row, size_t J) { return firstSmallestKernel.select()(row, J); }

void regularisationMST(float* marginals, int* labels, const float* costs, std::vector<int> keypoints,
                       const float* offsets, int r, int q, const Image& image)
{
    const int K = int(keypoints.size());
    if (K < 1)
        return;
    // The same tree as edgeGraph then primsMST, without the K x K matrix.
    const KeypointTree tree = keypointTree(keypoints, image);
    regularisation(marginals, labels, costs, tree.order.data(), tree.parents.data(), tree.edgeWeights.data(), offsets,
                   r, q, K);
}

void regularisation(float* marginals, int* labels, const float* costs, const KeypointTree& tree,
                    const float* offsets, int r, int q, int K)
{
    regularisation(marginals, labels, costs, tree.order.data(), tree.parents.data(), tree.edgeWeights.data(), offsets,
                   r, q, K, tree.cut.empty() ? nullptr : tree.cut.data());
}

void regularisation(float* marginals, int* labels, const float* costs, const int* order, const int* parents,
                    const float* edgeWeights, const float* offsets, int r, int q, int K, const char* cut)
{
    if (K < 1)
        return;
    const int D = labelSide(r);
    const size_t J = size_t(labelCount(r));
    const float step = float(q);
    // Every keypoint but the root sends a message upward before any is read;
    // the root's row stays zero. The other rows are first touched when written.
    AlignedBuffer<float> messages(size_t(K) * J);
    std::fill(messages.data() + size_t(order[0]) * J, messages.data() + size_t(order[0] + 1) * J, 0.0f);
    if (marginals != costs)
        std::copy(costs, costs + size_t(K) * J, marginals);

    // order is breadth-first, so each tree depth is one contiguous range of it.
    // Keypoints of one depth depend only on deeper (upward) or shallower
    // (downward) ones, so a depth's transforms run side by side.
    std::vector<int> depth(K, 0);
    std::vector<int> levelStart = {0, 1};
    for (int s = 1; s < K; s++) {
        int t = order[s];
        depth[t] = depth[parents[t]] + 1;
        if (depth[t] != depth[order[s - 1]])
            levelStart.push_back(s);
    }
    levelStart.push_back(K);
    const int levels = int(levelStart.size()) - 1;  // level 0 is the root alone

    // Runs edge(t, cube) for the keypoints order[begin..end).
    auto acrossLevel = [&](int begin, int end, const auto& edge) {
        parallelFor(
            end - begin,
            [&](int64_t from, int64_t to) {
                std::vector<float> cube(J);
                for (int64_t s = begin + from; s < begin + to; s++)
                    edge(order[s], cube.data());
            },
            1);
    };

    progressStart("tree message passing", 2 * int64_t(K - 1));
    // Upward: each keypoint's message to its parent from its own row (cost
    // plus the messages of its children).
    for (int level = levels - 1; level >= 1; level--) {
        const int begin = levelStart[level], end = levelStart[level + 1];
        acrossLevel(begin, end, [&](int t, float* cube) {
            const int p = parents[t];
            const float w = edgeWeights[t];
            if (cut && cut[t]) {
                std::fill(messages.data() + size_t(t) * J, messages.data() + size_t(t + 1) * J, 0.0f);
                return;
            }
            const float* own = marginals + size_t(t) * J;
            for (size_t l = 0; l < J; l++)
                cube[l] = own[l] * w;
            float a = (offsets[K + p] - offsets[K + t]) / step;
            float b = (offsets[p] - offsets[t]) / step;
            float c = (offsets[2 * K + p] - offsets[2 * K + t]) / step;
            dt3xValues(cube, D, a, b, c);
            const float v = 1.0f / w;
            float* message = messages.data() + size_t(t) * J;
            for (size_t l = 0; l < J; l++)
                message[l] = cube[l] * v;
        });
        // Parents receive their children's messages in the order of a plain
        // leaves-to-root sweep.
        for (int s = end - 1; s >= begin; s--) {
            const int t = order[s];
            const float* message = messages.data() + size_t(t) * J;
            float* parent = marginals + size_t(parents[t]) * J;
            for (size_t l = 0; l < J; l++)
                parent[l] = parent[l] + message[l];
        }
        progressAdvance(end - begin);
    }

    // Downward: everything the parent knows except what came from this child.
    for (int level = 1; level < levels; level++) {
        acrossLevel(levelStart[level], levelStart[level + 1], [&](int t, float* cube) {
            const int p = parents[t];
            const float w = edgeWeights[t];
            float* message = messages.data() + size_t(t) * J;
            if (cut && cut[t]) {
                std::fill(message, message + J, 0.0f);
                return;
            }
            const float* parentMarginal = marginals + size_t(p) * J;
            const float* intoParent = messages.data() + size_t(p) * J;
            for (size_t l = 0; l < J; l++)
                cube[l] = ((parentMarginal[l] - message[l]) + intoParent[l]) * w;
            float a = (offsets[K + t] - offsets[K + p]) / step;
            float b = (offsets[t] - offsets[p]) / step;
            float c = (offsets[2 * K + t] - offsets[2 * K + p]) / step;
            dt3xValues(cube, D, a, b, c);
            const float v = 1.0f / w;
            for (size_t l = 0; l < J; l++)
                message[l] = cube[l] * v;
        });
        progressAdvance(levelStart[level + 1] - levelStart[level]);
    }
    progressEnd();

    const FirstSmallest firstSmallest = firstSmallestKernel.select();
    parallelFor(K, [&](int64_t from, int64_t to) {
        for (int64_t t = from; t < to; t++) {
            float* row = marginals + size_t(t) * J;
            const float* message = messages.data() + size_t(t) * J;
            for (size_t l = 0; l < J; l++)
                row[l] = row[l] + message[l];
            labels[t] = int(firstSmallest(row, J));
        }
    });
}

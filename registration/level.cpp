// The three stages of a registration level, in the order they print.
#include "level.h"
#include "runtime/fail.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "descriptors/cost.h"
#include "keypoints/foerstner.h"
#include "volume/interp.h"
#include "graph/marginals.h"
#include "descriptors/mind.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "io/rawio.h"
#include "graph/regularise.h"
#include "runtime/timer.h"
#include "spline/tps.h"

namespace {

// The level's parameters as taken from the options.
struct LevelSetting {
    int r, nonMax, q, patchRadius, skip, J;
};

// Costs of a keypoint list, rows in list order, computed in chunks of
// keypoints side by side; each row depends on its keypoint alone.
void costsOfKeypoints(float* costs, Image first, Image second, const std::vector<int>& keypoints,
                      const LevelSetting& s, float alpha, const char* label)
{
    progressStart(label, int64_t(keypoints.size()));
    parallelFor(
        int64_t(keypoints.size()),
        [&](int64_t from, int64_t to) {
            std::vector<int> part(keypoints.begin() + from, keypoints.begin() + to);
            similarityCost(costs + size_t(from) * size_t(s.J), first, second, part, s.patchRadius, s.r, s.q, s.skip,
                           alpha);
            progressAdvance(to - from);
        },
        4);
    progressEnd();
}

// What the level's largest buffers take, for the message when memory runs out.
[[noreturn]] void outOfMemory(int level, int K, int J)
{
    double rows = double(K) * double(J) * 4.0;
    double gib = (4.0 * rows + 16.0 * double(K) * double(K)) / (1024.0 * 1024.0 * 1024.0);
    throw ProgramError(formatted("Out of memory on level %d: %d keypoints with %d labels each need about %.1f GiB "
                                 "(costs, marginals and messages of %.1f GiB each, and the keypoint graph). Use a "
                                 "smaller search radius (-L) or a longer non-maximum suppression (-N) for fewer "
                                 "keypoints. Exiting.\n",
                                 level, K, J, gib, rows / (1024.0 * 1024.0 * 1024.0)),
                       1);
}

}  // namespace

Image runPreparation(Image fixed, float sigma) { return foerstnerOperator(fixed, sigma); }

namespace {

bool runLevel(const RegistrationParameters& p, int level, bool lastLevel, Image fixed, Image mask, Image moving,
              Image warped, Image response, float* field, Image& fixedMind, int& keypointCount)
{
    const int m = fixed.m, n = fixed.n, o = fixed.o;
    const int N = m * n * o;
    LevelSetting s{p.searchRadius[level], p.nonMax[level], p.quant[level], p.patchRadius[level], p.skip[level], 0};
    s.J = labelCount(s.r);
    const float* u = field;
    const float* v = field + N;
    const float* w = field + 2 * size_t(N);

    // Keypoints.
    timeval start = wallClock();
    std::vector<int> keypoints = foerstnerKeypoints(response, mask, s.nonMax, 1e-25f);
    const int K = static_cast<int>(keypoints.size());
    keypointCount = K;
    printf("%d keypoint features found in %4.2f secs.\n", K, secondsSince(start));
    if (K == 0) {
        throw ProgramError(formatted("No keypoints found inside the mask on level %d: check that the mask marks the "
                                     "region to register (values of 0.5 and above) and that the fixed volume is not "
                                     "constant there. Exiting.\n",
                                     level),
                           1);
    }

    // Forward matching.
    std::vector<float> offsets(3 * size_t(K));
    for (int t = 0; t < K; t++) {
        int x = keypoints[t];
        offsets[t] = -v[x];
        offsets[K + t] = -u[x];
        offsets[2 * K + t] = -w[x];
    }
    start = wallClock();
    // Each descriptor uses all workers itself; computing them in turn keeps
    // the worker count a real limit.
    // The fixed volume's descriptor is the same on every level: made once.
    if (fixedMind.mind == nullptr)
        fixedMind = quantisedMIND(fixed, 1, 0.8f);
    Image movingMind = quantisedMIND(warped, 1, 0.8f);
    printf("MIND-SSC descriptors extracted in %4.2f secs.\n", secondsSince(start));

    const size_t rows = size_t(K) * size_t(s.J);
    std::vector<float> costs(rows);
    std::vector<float> displacements(3 * size_t(K));
    std::vector<int> labels(K);
    std::vector<float> marginals(rows);
    std::vector<float> backwardMarginals(rows);

    start = wallClock();
    costsOfKeypoints(costs.data(), fixedMind, movingMind, keypoints, s, p.alpha, "similarity (forward)");
    printf("Similarity of SSC-based correspondences %4.2f secs.\n", secondsSince(start));

    start = wallClock();
    regularisationMST(marginals.data(), labels.data(), costs.data(), keypoints, offsets.data(), s.r, s.q, fixed);
    printf("Probabilistic MST-inference %4.2f secs.\n", secondsSince(start));

    // Backward matching and symmetric marginals.
    start = wallClock();
    std::vector<int> matched = correspondencePoints(keypoints, labels.data(), s.r, s.q, m, n, o);
    for (int t = 0; t < K; t++) {
        int y = matched[t];
        offsets[t] = v[y];
        offsets[K + t] = u[y];
        offsets[2 * K + t] = w[y];
    }
    costsOfKeypoints(costs.data(), movingMind, fixedMind, matched, s, p.alpha, "similarity (backward)");
    regularisationMST(backwardMarginals.data(), labels.data(), costs.data(), matched, offsets.data(), s.r, s.q,
                      fixed);
    for (int t = 0; t < K; t++) {
        float* row = &marginals[size_t(t) * s.J];
        const float* back = &backwardMarginals[size_t(t) * s.J];
        for (int l = 0; l < s.J; l++)
            row[l] = row[l] + back[s.J - 1 - l];
    }
    subMinimum(displacements.data(), marginals.data(), field, keypoints, s.r, s.q, N);
    printf("Backward matching symmetric marginals %4.2f secs.\n", secondsSince(start));
    delete[] movingMind.mind;
    std::vector<float>().swap(costs);
    std::vector<float>().swap(marginals);
    std::vector<float>().swap(backwardMarginals);

    bool written = true;
    if (lastLevel) {
        std::vector<float> records(6 * size_t(K));
        for (int t = 0; t < K; t++) {
            int x = keypoints[t];
            int k = x / (m * n);
            int j = (x - k * m * n) / m;
            int i = x - k * m * n - j * m;
            float* rec = &records[6 * size_t(t)];
            rec[0] = float(i);
            rec[1] = float(j);
            rec[2] = float(k);
            rec[3] = float(i) + displacements[3 * t];
            rec[4] = float(j) + displacements[3 * t + 1];
            rec[5] = float(k) + displacements[3 * t + 2];
        }
        written = writeOutput(records.data(), p.outputPath, 6 * K);
    }

    if (level == 0) {
        start = wallClock();
        if (!tpsDenseField(field, displacements.data(), keypoints, m, n, o))
            throw ProgramError("", 1);  // tpsDenseField printed why
        interp3(warped.data, moving.data, field, field + N, field + 2 * size_t(N), m, n, o, m, n, o, true);
        printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(start));
    }
    return written;
}

}  // namespace

bool registerLevel(const RegistrationParameters& p, int level, bool lastLevel, Image fixed, Image mask, Image moving,
                   Image warped, Image response, float* field, Image& fixedDescriptor)
{
    int K = 0;
    try {
        return runLevel(p, level, lastLevel, fixed, mask, moving, warped, response, field, fixedDescriptor, K);
    } catch (const std::bad_alloc&) {
        outOfMemory(level, K, labelCount(p.searchRadius[level]));
    }
}

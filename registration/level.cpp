// The steps of a registration level, in the order they print.
#include "level.h"
#include "runtime/fail.h"
#include "runtime/memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "descriptors/cost.h"
#include "descriptors/patchalign.h"
#include "keypoints/foerstner.h"
#include "volume/interp.h"
#include "graph/marginals.h"
#include "descriptors/mind.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "io/rawio.h"
#include "graph/regularise.h"
#include "graph/tree.h"
#include "runtime/timer.h"
#include "spline/tps.h"
#include "volume/filters.h"
#include "volume/grid.h"

namespace {

// Accurate path: how far (voxels) the forward and the mirrored backward best
// labels of a kept keypoint may lie apart, per level (one quantisation step
// on level 0, one voxel on level 1).
const float agreementLimit[2] = {2.0f, 1.0f};

// Accurate path: the keypoints' structure test (keepStructure).
const double structureQuantile = 0.95;
const float structureFraction = 0.1f;

// Accurate path: the suppression length of the structure points added on
// each level, and the cube radius (voxels) each keeps free around it.
const int structureCandidateLength = 2;
const int structureSpacing = 4;

// Accurate path, mask of several labels: within fillReach voxels of another
// label, structure points are taken down to fillFraction (in place of
// structureFraction) of the structureQuantile-th response. Each label's
// spline there has only its own side's matches, and vessels are as sparse
// next to a fissure as anywhere: the fainter structure fills the gaps.
// Faint texture has false minima the alignment can run to: a fill point
// whose alignment moves it more than fillShiftMost voxels from the spline's
// start is left out (on lobes drawn 2 mm off the fissures of a smooth case,
// a few such points put the field 3 mm off around them).
const float fillFraction = 0.01f;
const int fillReach = 8;
const double fillShiftMost = 1.5;

// Accurate path: each aligned correspondence is relaxed, along each axis, in
// proportion to the cube of its shift's estimated variance over the median
// one (a match the patch pins down twice as loosely gets eight times the
// relaxation), up to the most; a keypoint its patch could not place gets the
// most.
const double relaxationAtMedian = 10.0;
const double relaxationPower = 3.0;
const double relaxationMost = 500.0;

// Accurate path, mask of several labels: a match within borderReach voxels
// of the mask's outside across the slices (and a slice along k) gets only
// borderRelaxationK of its relaxation along k. The motion along the slice
// axis changes fastest at the lung's border, where the lung slides along
// the chest wall, and a border match's neighbours all lie inwards: relaxed
// as much as elsewhere, it takes their motion (on the tuning cases the
// field within 2 mm of the wall fell 0.2-0.5 mm short along k).
const int borderReach = 2;
const double borderRelaxationK = 0.1;

// Accurate path: the alignment compares both scans smoothed alike by a
// Gaussian of this sigma (voxels). The patches' values and, more, the
// moving volume's gradients carry the scans' noise; the same blur on both
// sides keeps the best shift where it was.
const float alignmentSigma = 0.5f;

// Accurate path: the field between the levels, each coarse sample at the
// voxel it was evaluated at and relaxed at each match by this much (voxels):
// the next level's search and patches start from it. With a mask of several
// labels (lobes) it keeps to each label and slides along their borders, as
// vorlithwarp --accurate's field does.
const TpsSettings accurateLevelField{2.0, true, SplineSolver::symmetric};

// The level's parameters as taken from the options.
struct LevelSetting {
    int r, nonMax, q, patchRadius, skip, J;
};

// Costs of a keypoint list, rows in list order, computed in chunks of
// keypoints side by side; each row depends on its keypoint alone.
void costsOfKeypoints(float* costs, const Descriptor& first, const Descriptor& second,
                      const std::vector<int>& keypoints, const LevelSetting& s, float alpha, const char* label)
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

// What the level's largest buffers take, for the message when memory runs out:
// three K x J arrays at once (the forward marginals in the costs' place, the
// backward costs, the messages), and the keypoint tree's heap of K^2 edges of
// 8 bytes when equal weights tie.
[[noreturn]] void outOfMemory(int level, int K, int J)
{
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const double rows = double(K) * double(J) * 4.0, tree = 8.0 * double(K) * double(K);
    throw ProgramError(formatted("Out of memory on level %d: %d keypoints with %d labels each need about %.1f GiB "
                                 "(costs, marginals and messages in three arrays of %.1f GiB), and up to %.1f GiB "
                                 "more for the keypoint tree. Use a smaller search radius (-L) or a longer "
                                 "non-maximum suppression (-N) for fewer keypoints. Exiting.\n",
                                 level, K, J, 3.0 * rows / gib, rows / gib, tree / gib),
                       1);
}

// The structureQuantile-th response among the points (not empty).
float quantileResponse(const std::vector<int>& points, const Image& response)
{
    std::vector<float> values;
    values.reserve(points.size());
    for (int x : points)
        values.push_back(response.data[size_t(x)]);
    const size_t at = size_t(double(values.size() - 1) * structureQuantile);
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

// Keeps the points whose response reaches threshold, unless fewer than four
// would remain (or the threshold is not finite: a flat volume's singular
// tensors give an infinite response); returns whether it dropped any.
bool keepReaching(std::vector<int>& points, const Image& response, float threshold)
{
    if (!std::isfinite(threshold))
        return false;
    std::vector<int> kept;
    for (int x : points)
        if (response.data[size_t(x)] >= threshold)
            kept.push_back(x);
    if (kept.size() < 4 || kept.size() == points.size())
        return false;
    points.swap(kept);
    return true;
}

// Accurate path: the Foerstner response of keypoints on real structure
// (vessels, airway walls, the lung's border) lies orders of magnitude above
// that of maxima of the scan's noise in the parenchyma, whose matches are
// mostly wrong. Keeps the keypoints whose response reaches structureFraction
// of the structureQuantile-th response among them (all of them when fewer than
// four would remain).
void keepStructure(std::vector<int>& keypoints, const Image& response)
{
    if (!keypoints.empty())
        keepReaching(keypoints, response, structureFraction * quantileResponse(keypoints, response));
}

// Whether test holds for the mask's value at a voxel of the box around x,
// reach voxels along i and j and reachK along k, every step-th voxel.
template <typename Test>
bool anyAround(int x, const Image& mask, int reach, int reachK, int step, Test test)
{
    const Grid grid = mask.grid();
    const VoxelCoordinates c = voxelCoordinates(x, grid);
    for (int k = std::max(c.k - reachK, 0); k <= std::min(c.k + reachK, grid.o - 1); k += step)
        for (int j = std::max(c.j - reach, 0); j <= std::min(c.j + reach, grid.n - 1); j += step)
            for (int i = std::max(c.i - reach, 0); i <= std::min(c.i + reach, grid.m - 1); i += step)
                if (test(mask.data[size_t(voxelIndex(i, j, k, grid))]))
                    return true;
    return false;
}

// Whether a voxel of another label than x's (not outside the mask) lies in
// the cube of reach voxels around x. Labels come in regions wider than a
// voxel, so looking at every other voxel along each axis finds them.
bool nextToAnotherLabel(int x, const Image& labels, int reach)
{
    const long own = std::lround(labels.data[size_t(x)]);
    return anyAround(x, labels, reach, reach, 2,
                     [own](float label) { return label >= 0.5f && std::lround(label) != own; });
}

// Whether voxel x lies within reach voxels of the mask's outside along i
// and j, one slice along k.
bool nextToOutside(int x, const Image& mask, int reach)
{
    return anyAround(x, mask, reach, 1, 1, [](float value) { return !(value >= 0.5f); });
}

// The candidates that pass the structure test, and with a mask of several
// labels also those next to another label that reach fillFraction; returns
// the response below which a kept candidate is such a fill point (0: none).
float keepStructureOrFill(std::vector<int>& candidates, const RegistrationRun& run)
{
    if (!run.regions || candidates.empty()) {
        keepStructure(candidates, run.response);
        return 0.0f;
    }
    const float quantile = quantileResponse(candidates, run.response);
    const float structure = structureFraction * quantile, fill = fillFraction * quantile;
    std::vector<int> faint;
    if (std::isfinite(fill))
        for (int x : candidates) {
            const float value = run.response.data[size_t(x)];
            if (value >= fill && value < structure && nextToAnotherLabel(x, run.mask, fillReach))
                faint.push_back(x);
        }
    // When too few pass, all are kept, the faint ones among them, and none fills.
    if (!keepReaching(candidates, run.response, structure))
        return 0.0f;
    candidates.insert(candidates.end(), faint.begin(), faint.end());
    return structure;
}

}  // namespace

void runPreparation(RegistrationRun& run, float sigma) { run.response = foerstnerOperator(run.fixed, sigma); }

namespace {

// One level's settings, keypoints and work arrays, filled step by step.
struct LevelWork {
    const RegistrationParameters& p;
    RegistrationRun& run;
    int level;
    LevelSetting s;
    std::vector<int> keypoints;
    Descriptor movingDescriptor;  // of the warped moving volume
    std::vector<float> offsets;   // 3 planes of K (along i, j, k): the field at the keypoints, voxels
    std::vector<float> costs, marginals;  // K rows of J labels; the marginals are made in the costs' array
    std::vector<int> labels;
    std::vector<float> displacements;  // 3 per keypoint (along i, j, k), voxels
    std::vector<float> disagreement;   // accurate path: forward against mirrored backward best label, voxels

    LevelWork(const RegistrationParameters& parameters, RegistrationRun& registration, int levelNumber)
        : p(parameters), run(registration), level(levelNumber),
          s{p.searchRadius[level], p.nonMax[level], p.quant[level], p.patchRadius[level], p.skip[level], 0}
    {
        s.J = labelCount(s.r);
    }
    int K() const { return int(keypoints.size()); }
    int64_t N() const { return run.fixed.grid().voxelCount(); }
    const float* plane(FieldPlane which) const { return fieldPlane(run.field.data(), which, N()); }
    // offsets[t + K*a] = the field along axis a (i, j, k) at points[t], negated when asked.
    void fieldAt(const std::vector<int>& points, bool negated)
    {
        const float *u = plane(fieldPlaneU), *v = plane(fieldPlaneV), *w = plane(fieldPlaneW);
        for (int t = 0; t < K(); t++) {
            int x = points[t];
            offsets[t] = negated ? -v[x] : v[x];
            offsets[K() + t] = negated ? -u[x] : u[x];
            offsets[2 * K() + t] = negated ? -w[x] : w[x];
        }
    }
};

void findKeypoints(LevelWork& work)
{
    timeval start = wallClock();
    work.keypoints = foerstnerKeypoints(work.run.response, work.run.mask, work.s.nonMax, 1e-25f);
    if (work.p.accurate)
        keepStructure(work.keypoints, work.run.response);
    const int K = work.K();
    printf("%d keypoint features found in %4.2f secs.\n", K, secondsSince(start));
    if (K == 0) {
        throw ProgramError(formatted("No keypoints found inside the mask on level %d: check that the mask marks the "
                                     "region to register (values of 0.5 and above) and that the fixed volume is not "
                                     "constant there. Exiting.\n",
                                     work.level),
                           1);
    }
    // Level 0's dense field is a thin-plate spline through the keypoints:
    // with fewer than four the matching would be wasted.
    if (work.level == 0 && K < 4) {
        throw ProgramError(formatted("Only %d keypoints found inside the mask on level 0; its dense field needs at "
                                     "least four, not all in one plane. Use a shorter non-maximum suppression (-N), a "
                                     "larger mask or a larger volume. Exiting.\n",
                                     K),
                           1);
    }
}

void describeVolumes(LevelWork& work)
{
    timeval start = wallClock();
    // Each descriptor uses all workers itself; computing them in turn keeps
    // the worker count a real limit.
    // The fixed volume's descriptor is the same on every level: made once.
    if (work.run.fixedDescriptor.words.empty())
        work.run.fixedDescriptor = quantisedMIND(work.run.fixed, 1, 0.8f);
    work.movingDescriptor = quantisedMIND(work.run.warped, 1, 0.8f);
    // The warped volume is not read again until the next one replaces it.
    work.run.warped = Image();
    printf("MIND-SSC descriptors extracted in %4.2f secs.\n", secondsSince(start));
}

// Accurate path with a mask of several labels (lobes): each keypoint's label,
// so that each label's matches get a tree of their own. Empty otherwise.
std::vector<long> keypointRegions(const LevelWork& work)
{
    std::vector<long> regions;
    if (work.run.regions)
        for (int x : work.keypoints)
            regions.push_back(regionLabel(work.run.mask.data[size_t(x)]));
    return regions;
}

void matchForward(LevelWork& work)
{
    const size_t rows = size_t(work.K()) * size_t(work.s.J);
    work.costs.resize(rows);
    work.displacements.resize(3 * size_t(work.K()));
    work.labels.resize(work.K());

    timeval start = wallClock();
    costsOfKeypoints(work.costs.data(), work.run.fixedDescriptor, work.movingDescriptor, work.keypoints, work.s,
                     work.p.alpha, "similarity (forward)");
    printf("Similarity of SSC-based correspondences %4.2f secs.\n", secondsSince(start));

    start = wallClock();
    // The marginals take the costs' place: one K x J array fewer.
    regularisation(work.costs.data(), work.labels.data(), work.costs.data(),
                   keypointTreeByRegion(work.keypoints, work.run.fixed, keypointRegions(work)), work.offsets.data(),
                   work.s.r, work.s.q, work.K());
    work.marginals = std::move(work.costs);
    printf("Probabilistic MST-inference %4.2f secs.\n", secondsSince(start));
}

// How far each keypoint's forward best label lies from its mirrored
// backward best label, in voxels: a match the two directions do not agree on
// is likely a wrong one.
void measureDisagreement(LevelWork& work, const float* backwardMarginals)
{
    const LevelSetting& s = work.s;
    work.disagreement.assign(size_t(work.K()), 0.0f);
    for (int t = 0; t < work.K(); t++) {
        const float* row = &work.marginals[size_t(t) * s.J];
        const float* back = &backwardMarginals[size_t(t) * s.J];
        int forward = int(std::min_element(row, row + s.J) - row);
        int backward = s.J - 1 - int(std::min_element(back, back + s.J) - back);
        VoxelCoordinates a = labelDisplacement(forward, s.r, s.q), b = labelDisplacement(backward, s.r, s.q);
        float di = float(a.i - b.i), dj = float(a.j - b.j), dk = float(a.k - b.k);
        work.disagreement[size_t(t)] = std::sqrt(di * di + dj * dj + dk * dk);
    }
}

// Accurate path: keeps the keypoints whose two directions agree within
// limit voxels (all of them when fewer than a quarter would remain).
void keepConsistent(LevelWork& work, float limit)
{
    std::vector<int> keypoints;
    std::vector<float> displacements;
    for (int t = 0; t < work.K(); t++)
        if (work.disagreement[size_t(t)] <= limit) {
            keypoints.push_back(work.keypoints[size_t(t)]);
            displacements.insert(displacements.end(), &work.displacements[3 * size_t(t)],
                                 &work.displacements[3 * size_t(t)] + 3);
        }
    if (4 * keypoints.size() < work.keypoints.size())
        return;
    work.keypoints.swap(keypoints);
    work.displacements.swap(displacements);
}

// The moving volume matched back to the fixed one from the forward labels'
// voxels; its marginals, label-mirrored, are added to the forward ones.
void matchBackward(LevelWork& work)
{
    const Image& fixed = work.run.fixed;
    const LevelSetting& s = work.s;
    std::vector<int> matched = correspondencePoints(work.keypoints, work.labels.data(), s.r, s.q, fixed.m, fixed.n,
                                                    fixed.o);
    // The backward matching starts from the moving side, where the prior
    // displacement points the other way (the accurate path's sign).
    work.fieldAt(matched, work.p.accurate);
    // The costs and backward marginals share one array, and the moving
    // descriptor is dead once the costs are made.
    std::vector<float> backward(size_t(work.K()) * size_t(s.J));
    // The tree of the matched voxels needs no costs: it is built beside them,
    // and its serial part (the queue's order, when equal weights tie) hides behind them.
    KeypointTree tree;
    const std::vector<long> regions = keypointRegions(work);
    runBeside([&] { tree = keypointTreeByRegion(matched, fixed, regions); },
              [&] {
                  costsOfKeypoints(backward.data(), work.movingDescriptor, work.run.fixedDescriptor, matched, s,
                                   work.p.alpha, "similarity (backward)");
              });
    work.movingDescriptor = Descriptor();
    regularisation(backward.data(), work.labels.data(), backward.data(), tree, work.offsets.data(), s.r, s.q,
                   work.K());
    if (work.p.accurate)
        measureDisagreement(work, backward.data());
    parallelFor(work.K(), [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; t++) {
            float* row = &work.marginals[size_t(t) * s.J];
            const float* back = &backward[size_t(t) * s.J];
            for (int l = 0; l < s.J; l++)
                row[l] = row[l] + back[s.J - 1 - l];
        }
    });
}

// Sub-voxel displacements from the symmetric marginals; the matching's
// arrays are released before the level's results are made.
void subVoxelResult(LevelWork& work)
{
    subMinimum(work.displacements.data(), work.marginals.data(), work.run.field.data(), work.keypoints, work.s.r,
               work.s.q, int(work.N()));
    std::vector<float>().swap(work.marginals);
}

// One record per keypoint: fixed voxel (i, j, k), then that voxel plus its displacement.
bool writeRecords(const LevelWork& work)
{
    const Grid grid = work.run.fixed.grid();
    const int K = work.K();
    std::vector<float> records(6 * size_t(K));
    for (int t = 0; t < K; t++) {
        const VoxelCoordinates c = voxelCoordinates(work.keypoints[t], grid);
        const float* d = &work.displacements[3 * size_t(t)];
        float* rec = &records[6 * size_t(t)];
        rec[0] = float(c.i);
        rec[1] = float(c.j);
        rec[2] = float(c.k);
        rec[3] = float(c.i) + d[0];
        rec[4] = float(c.j) + d[1];
        rec[5] = float(c.k) + d[2];
    }
    return writeOutput(records.data(), work.p.outputPath, 6 * K);
}

// The level's dense field, and the moving volume warped by it for the next level.
void denseFieldBetweenLevels(LevelWork& work)
{
    RegistrationRun& run = work.run;
    const int m = run.fixed.m, n = run.fixed.n, o = run.fixed.o;
    timeval start = wallClock();
    TpsSettings levelField = accurateLevelField;
    if (run.regions)
        slideAcrossRegions(levelField, run.mask.data.data(), run.fixed.geometry.voxelSize);
    const bool solved = work.p.accurate ? tpsDenseFieldWith(run.field.data(), work.displacements.data(),
                                                            work.keypoints, m, n, o, levelField)
                                        : tpsDenseField(run.field.data(), work.displacements.data(), work.keypoints,
                                                        m, n, o);
    if (!solved)
        throw ProgramError("", 1);  // the spline printed why
    run.warped = run.moving.copy();
    interp3(run.warped.data.data(), run.moving.data.data(), work.plane(fieldPlaneU), work.plane(fieldPlaneV),
            work.plane(fieldPlaneW), m, n, o, m, n, o, true);
    printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(start));
}

// Structure points, and which of them fill in next to another label.
struct StructurePoints {
    std::vector<int> points;
    std::vector<char> fill;
};

// Points on structure between the level's keypoints: Foerstner maxima of
// a short suppression that pass the structure test (or fill next to another
// label), strongest first, each keeping a cube of structureSpacing voxels
// around it free of others.
StructurePoints structurePoints(const LevelWork& work)
{
    const RegistrationRun& run = work.run;
    const Grid grid = run.fixed.grid();
    std::vector<int> candidates = foerstnerKeypoints(run.response, run.mask, structureCandidateLength, 1e-25f);
    const float fillBelow = keepStructureOrFill(candidates, run);
    std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) {
        return run.response.data[size_t(a)] > run.response.data[size_t(b)];
    });
    std::vector<char> taken(size_t(grid.voxelCount()), 0);
    auto take = [&](int x) {
        const VoxelCoordinates c = voxelCoordinates(x, grid);
        const int s = structureSpacing;
        for (int k = std::max(c.k - s, 0); k <= std::min(c.k + s, grid.o - 1); k++)
            for (int j = std::max(c.j - s, 0); j <= std::min(c.j + s, grid.n - 1); j++)
                for (int i = std::max(c.i - s, 0); i <= std::min(c.i + s, grid.m - 1); i++)
                    taken[size_t(voxelIndex(i, j, k, grid))] = 1;
    };
    for (int x : work.keypoints)
        take(x);
    StructurePoints structure;
    for (int x : candidates)
        if (!taken[size_t(x)]) {
            structure.points.push_back(x);
            structure.fill.push_back(run.response.data[size_t(x)] < fillBelow);
            take(x);
        }
    return structure;
}

// Records ascend by voxel index, as the keypoints do.
void sortByVoxel(LevelWork& work)
{
    std::vector<int> order(work.keypoints.size());
    for (size_t t = 0; t < order.size(); t++)
        order[t] = int(t);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return work.keypoints[size_t(a)] < work.keypoints[size_t(b)]; });
    std::vector<int> keypoints(order.size());
    std::vector<float> sorted(3 * order.size());
    for (size_t t = 0; t < order.size(); t++) {
        keypoints[t] = work.keypoints[size_t(order[t])];
        std::copy_n(&work.displacements[3 * size_t(order[t])], 3, &sorted[3 * t]);
    }
    work.keypoints.swap(keypoints);
    work.displacements.swap(sorted);
}

// Each correspondence's relaxation along axis from its shift's estimated
// variance there (where shifts.shifted), relative to the median one.
std::vector<double> relaxationByVariance(const PatchShifts& shifts, int axis)
{
    std::vector<double> placed;
    for (size_t q = 0; q < shifts.shifted.size(); q++)
        if (shifts.shifted[q])
            placed.push_back(shifts.variance[3 * q + size_t(axis)]);
    std::vector<double> relaxation(shifts.shifted.size(), relaxationMost);
    if (placed.empty())
        return relaxation;
    std::nth_element(placed.begin(), placed.begin() + placed.size() / 2, placed.end());
    const double median = placed[placed.size() / 2];
    for (size_t q = 0; q < relaxation.size(); q++) {
        if (!shifts.shifted[q])
            continue;
        const double variance = shifts.variance[3 * q + size_t(axis)];
        // Most patches fitting exactly (scans without noise): those keep their
        // matches, the others are infinitely looser.
        if (!(median > 0.0))
            relaxation[q] = variance > 0.0 ? relaxationMost : 0.0;
        else
            relaxation[q] = std::min(relaxationMost, relaxationAtMedian * std::pow(variance / median, relaxationPower));
    }
    return relaxation;
}

// Each axis of every displacement replaced by the spline through all of them
// (through those of its own label, with regions) relaxed by the matches'
// variances along that axis; with regions, less along k next to the outside.
void relaxByVariance(LevelWork& work, const PatchShifts& shifts, const float* regions)
{
    const Image& fixed = work.run.fixed;
    std::vector<float> relaxed = work.displacements, spline;
    for (int a = 0; a < 3; a++) {
        std::vector<double> relaxation = relaxationByVariance(shifts, a);
        if (regions && a == 2)
            for (size_t q = 0; q < work.keypoints.size(); q++)
                if (nextToOutside(work.keypoints[q], work.run.mask, borderReach))
                    relaxation[q] *= borderRelaxationK;
        if (tpsDisplacementsByRegion(spline, work.displacements.data(), work.keypoints, work.keypoints, fixed.m,
                                     fixed.n, SplineSolver::symmetric, relaxation, regions))
            for (size_t q = 0; q < work.keypoints.size(); q++)
                relaxed[3 * q + size_t(a)] = spline[3 * q + size_t(a)];
    }
    work.displacements.swap(relaxed);
}

// A copy of volume smoothed for the alignment.
Image smoothedForAlignment(const Image& volume)
{
    Image smoothed = volume.copy();
    volfilter(smoothed.data.data(), smoothed.m, smoothed.n, smoothed.o, alignmentSigma);
    return smoothed;
}

// The matches aligned, then the structure points between them that the
// alignment can place; then every displacement replaced by the spline that
// relaxes each by how loosely its patch pins it down along each axis, so the
// matches the scans determine poorly follow their neighbours. Returns how
// many were added.
int alignAndAdd(LevelWork& work)
{
    RegistrationRun& run = work.run;
    const Image fixed = smoothedForAlignment(run.fixed), movingVolume = smoothedForAlignment(run.moving);
    const AlignmentTarget moving = alignmentTarget(movingVolume);
    // A mask of several labels (lobes): the patches and the splines keep to each label.
    PatchAlignment patches;
    patches.ownLabel = run.regions;
    // A keypoint its patch cannot place keeps its match.
    PatchShifts shifts =
        alignPatches(work.displacements, work.keypoints, fixed, run.mask, moving, run.field.data(), patches);
    const StructurePoints structure = structurePoints(work);
    const std::vector<int>& points = structure.points;
    const float* regions = run.regions ? run.mask.data.data() : nullptr;
    std::vector<float> displacements;
    int added = 0;
    if (!points.empty() && tpsDisplacementsByRegion(displacements, work.displacements.data(), work.keypoints, points,
                                                    run.fixed.m, run.fixed.n, SplineSolver::symmetric, {}, regions)) {
        const std::vector<float> started = displacements;
        const PatchShifts placed =
            alignPatches(displacements, points, fixed, run.mask, moving, run.field.data(), patches);
        auto movedFar = [&](size_t q) {
            double squared = 0.0;
            for (size_t a = 3 * q; a < 3 * q + 3; a++) {
                const double moved = double(displacements[a]) - double(started[a]);
                squared += moved * moved;
            }
            return std::sqrt(squared) > fillShiftMost;
        };
        for (size_t q = 0; q < points.size(); q++)
            if (placed.shifted[q] && !(structure.fill[q] && movedFar(q))) {
                work.keypoints.push_back(points[q]);
                work.displacements.insert(work.displacements.end(), &displacements[3 * q], &displacements[3 * q] + 3);
                shifts.shifted.push_back(1);
                shifts.variance.insert(shifts.variance.end(), &placed.variance[3 * q], &placed.variance[3 * q] + 3);
                added++;
            }
    }
    relaxByVariance(work, shifts, regions);
    sortByVoxel(work);
    return added;
}

// Accurate path, each level: every correspondence aligned on the scans'
// intensities to a continuous displacement, and more correspondences on
// structure between the keypoints, started from the spline through the
// aligned ones; those the alignment cannot place are left out.
void alignCorrespondences(LevelWork& work)
{
    timeval start = wallClock();
    const Image& fixed = work.run.fixed;
    int added = 0;
    try {
        added = alignAndAdd(work);
    } catch (const std::bad_alloc&) {
        // The run's seven planes, both volumes smoothed, the moving one's gradient and the map of taken voxels.
        gridOutOfMemory(fixed.m, fixed.n, fixed.o, 7 + 2 + 3 + 1);
    }
    printf("Patch alignment of correspondences, %d added, %4.2f secs.\n", added, secondsSince(start));
}

bool runLevel(LevelWork& work, bool lastLevel)
{
    findKeypoints(work);
    work.offsets.resize(3 * size_t(work.K()));
    // The forward matching's prior is the field itself on the accurate path.
    work.fieldAt(work.keypoints, !work.p.accurate);
    describeVolumes(work);
    matchForward(work);
    timeval start = wallClock();
    matchBackward(work);
    subVoxelResult(work);
    if (work.p.accurate)
        keepConsistent(work, agreementLimit[work.level]);
    printf("Backward matching symmetric marginals %4.2f secs.\n", secondsSince(start));
    if (work.p.accurate)
        alignCorrespondences(work);
    bool written = !lastLevel || writeRecords(work);
    if (work.level == 0)
        denseFieldBetweenLevels(work);
    return written;
}

}  // namespace

bool registerLevel(const RegistrationParameters& p, int level, bool lastLevel, RegistrationRun& run)
{
    LevelWork work(p, run, level);
    progressContext("level %d", level);
    try {
        return runLevel(work, lastLevel);
    } catch (const std::bad_alloc&) {
        outOfMemory(level, work.K(), labelCount(p.searchRadius[level]));
    }
}

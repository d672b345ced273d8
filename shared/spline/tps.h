// Thin-plate-spline interpolation of keypoint displacements to a dense field.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// field: 3 planes of m*n*o (u along j, v along i, w along k), written.
// displacements: 3 per keypoint (along i, j, k), in voxels. Returns false,
// after reporting, when the spline system has no finite solution (fewer than
// four keypoints, all in one plane); the field is then left zero. The system
// is solved by the QR below unless splineSolverOverride() names another way.
bool tpsDenseField(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o);

// How a spline system is solved: the Householder QR of the whole system
// (the reference arithmetic), or the null-space method: the kernel block
// projected onto the null space of the affine constraints is positive
// definite and gets a Cholesky factorisation, about a quarter of the QR's
// work and half its memory. The two fields differ by a few 1e-4 voxels.
enum class SplineSolver { qr, symmetric };

// How a field is fitted and placed: solver, unless splineSolverOverride()
// names one; smoothing (voxels, at least 0) relaxes the interpolation of each
// keypoint (the kernel block's diagonal becomes -smoothing, which keeps it
// conditionally negative definite, so either solver takes it);
// centred puts each coarse sample of the field at the voxel it was evaluated
// at (3c + 1) instead of stretching the coarse grid over the volume.
// regions (centred only): voxel labels on the grid, each value's nearest
// integer, 0 (below 0.5) for none, or null. Each label holding at least
// tpsRegionMinimum keypoints gets the spline through its own keypoints alone
// on its voxels, so motion does not carry across the labels' borders (lobes
// sliding along their fissures); the other voxels keep the spline through all.
// The fields are blended across the borders by box averages of each one's
// voxels over regionBlend voxels either side along i, j and k (0: cut), so
// the field stays continuous. With slide, a voxel within a blend takes the
// blend's motion across the border (no gap, no overlap) and mostly its own
// label's along it: the tangential part of the blend's difference from the
// own field is scaled by 1 - f (2 w - 1) for own weight w (at least 0), so
// the slide is the full blend at the border (w = 1/2, continuous) and
// each label's own from w = 1/2 + 1/(2f). The fade f starts at 8 (the own
// motion from an eighth of the blend's width); wherever the field's Jacobian
// determinant then falls below slideFloor, at a blend voxel or next to one,
// the blend voxels around take the next gentler of 8, 4, 2 and 1, until none
// does or all there have f = 1. The border's normal is the gradient of the
// voxel's own blend weight, in mm by voxelSize.
struct TpsSettings {
    double smoothing = 0.0;
    bool centred = false;
    SplineSolver solver = SplineSolver::qr;
    const float* regions = nullptr;
    int regionBlend[3] = {0, 0, 0};
    bool slide = false;
    float voxelSize[3] = {1.0f, 1.0f, 1.0f};
    double slideFloor = 0.25;
};

// The fewest keypoints a region needs for a spline of its own.
const int tpsRegionMinimum = 20;

// A voxel's or keypoint's region: its label's nearest integer, 0 for none.
long regionLabel(float value);

// The most regions a labelled mask may hold: more are no segmentation (a
// scan given as the mask makes a region of every value).
const long tpsRegionLimit = 64;

// Throws a ProgramError naming path when count voxel labels hold more than
// tpsRegionLimit regions; else whether they hold more than one (a lobe mask
// rather than a plain 0/1 mask).
bool requireFewRegions(const float* labels, int64_t count, const std::string& path);

// How far (mm) either side of a border between regions their splines'
// fields are blended.
const double regionBlendMm = 3.0;

// settings keep to each region of regions (labels on the field's grid of
// voxelSize mm): a spline per region, blended over regionBlendMm either
// side of the borders, each region's own motion kept along them (slide).
void slideAcrossRegions(TpsSettings& settings, const float* regions, const float* voxelSize);

// tpsDenseField with settings; the default settings give tpsDenseField's field.
bool tpsDenseFieldWith(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o,
                       const TpsSettings& settings);

// The same field with the spline system solved by Eigen's single-threaded
// Householder QR: the reference for the blocked factorisation, and what
// tpsDenseField falls back to when that is not built.
bool tpsDenseFieldPlain(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o);

// The blocked, multithreaded Householder QR of a column-major t x t matrix in
// place (R above the diagonal, reflectors below). Exposed for benchmarks;
// returns false, leaving a untouched, when only the plain path is built.
bool tpsFactoriseBlocked(double* a, int t);

// A process-wide choice of solver that overrides every caller's own: until
// set, what the environment variable VORLITH_SPLINE_SOLVER names ("qr" or
// "symmetric"), none when it is unset or names neither (which is reported on
// standard error).
std::optional<SplineSolver> splineSolverOverride();
void setSplineSolverOverride(std::optional<SplineSolver> solver);

// The same field with the spline system solved by the null-space method (a
// tiled, multithreaded Cholesky factorisation on OpenBLAS, Eigen's LLT
// without it). When the factorisation fails or its condition estimate, the
// squared ratio of the factor's largest to smallest diagonal entry, exceeds
// the limit, it says so on standard error and solves by QR instead.
bool tpsDenseFieldSymmetric(float* field, const float* displacements, std::vector<int> keypoints, int m, int n,
                            int o);

// The limit on that condition estimate (default 1e8; typical systems stay
// below 1e3). Process-wide.
void setSplineConditionLimit(double limit);

// The spline's weights alone, by the given solver, as doubles: (K+4) x 3,
// column-major, each column K kernel weights then a0..a3. For benchmarks of
// the solve; false when tpsDenseField would refuse the keypoints (m x n:
// the grid's first two dimensions, to decode them, or relaxation is neither
// empty nor one per keypoint). relaxation (voxels, at least 0, one per
// keypoint) relaxes each keypoint by its own amount, as TpsSettings'
// smoothing does all alike.
bool tpsSplineWeights(std::vector<double>& weights, const float* displacements, const std::vector<int>& keypoints,
                      int m, int n, SplineSolver solver, const std::vector<double>& relaxation = {});

// The spline through the keypoints' displacements (interpolating, or relaxed
// as tpsSplineWeights) evaluated at points (voxel indices on the same grid,
// m x n its first two dimensions): out gets 3 per point (along i, j, k,
// voxels), summed in double. False, with out empty, as tpsSplineWeights.
bool tpsDisplacementsAt(std::vector<float>& out, const float* displacements, const std::vector<int>& keypoints,
                        const std::vector<int>& points, int m, int n, SplineSolver solver,
                        const std::vector<double>& relaxation = {});

// tpsDisplacementsAt with regions as in TpsSettings (labels of the voxels
// keypoints and points index; null for none): a point in a label with at least
// tpsRegionMinimum keypoints gets the spline through that label's keypoints
// (relaxed by their own relaxation), the others the spline through all.
bool tpsDisplacementsByRegion(std::vector<float>& out, const float* displacements, const std::vector<int>& keypoints,
                              const std::vector<int>& points, int m, int n, SplineSolver solver,
                              const std::vector<double>& relaxation, const float* regions);

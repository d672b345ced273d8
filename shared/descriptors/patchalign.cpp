// Gauss-Newton alignment of intensity patches around correspondences.
#include "patchalign.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "runtime/parallel.h"
#include "volume/grid.h"
#include "volume/interp.h"

namespace {

// One patch: the fixed voxels taken, their mean, and where each one lands in
// the moving volume before the shift.
struct Patch {
    std::vector<double> fixedValues, at;  // at: 3 per voxel (i, j, k), voxels
    double fixedMean = 0.0;
    // A one-sided patch's voxels: each one's offset from the point along the
    // direction to their mean, voxels (empty for other patches).
    std::vector<double> inward;
};

// The squared residual's normal equations, both sides less their patch
// means, for K unknowns: the shift (3), and for a one-sided patch also its
// change per voxel inwards (K = 6, the voxel at at + shift + inward · change).
template <int K>
struct NormalOf {
    double H[K][K] = {}, b[K] = {}, cost = 0.0;
};
using Normal = NormalOf<3>;

template <int K>
NormalOf<K> normalEquations(const Patch& patch, const AlignmentTarget& target, const double theta[K],
                            std::vector<double>& scratch)
{
    static_assert(K == 3 || K == 6, "a shift, or a shift and its change");
    const size_t P = patch.fixedValues.size();
    scratch.resize((1 + K) * P);
    double* values = scratch.data();
    double* J = values + P;  // the residual's derivatives, K per voxel
    double mean = 0.0, Jmean[K] = {};
    const Image& moving = *target.moving;
    const size_t N = moving.data.size();
    for (size_t q = 0; q < P; q++) {
        double at[3] = {patch.at[3 * q] + theta[0], patch.at[3 * q + 1] + theta[1], patch.at[3 * q + 2] + theta[2]};
        if constexpr (K == 6)
            for (int a = 0; a < 3; a++)
                at[a] = patch.at[3 * q + size_t(a)] + theta[a] + patch.inward[q] * theta[3 + a];
        const TrilinearCorners corners = trilinearCorners(moving.m, moving.n, moving.o, at[0], at[1], at[2]);
        values[q] = corners.of(moving.data.data());
        mean += values[q];
        for (int a = 0; a < 3; a++) {
            const double g = corners.of(target.gradient.data() + a * N);
            J[K * q + size_t(a)] = g;
            if constexpr (K == 6)
                J[K * q + 3 + size_t(a)] = patch.inward[q] * g;
        }
        for (int a = 0; a < K; a++)
            Jmean[a] += J[K * q + size_t(a)];
    }
    mean /= double(P);
    for (double& g : Jmean)
        g /= double(P);
    NormalOf<K> eq;
    for (size_t q = 0; q < P; q++) {
        const double r = (patch.fixedValues[q] - patch.fixedMean) - (values[q] - mean);
        double g[K];
        for (int a = 0; a < K; a++)
            g[a] = J[K * q + size_t(a)] - Jmean[a];
        eq.cost += r * r;
        for (int a = 0; a < K; a++) {
            eq.b[a] += g[a] * r;
            for (int c = 0; c < K; c++)
                eq.H[a][c] += g[a] * g[c];
        }
    }
    return eq;
}

double determinant(const double A[3][3])
{
    return A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) - A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
           A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
}

// The damped Gauss-Newton step (Levenberg: a thousandth of the trace on the
// diagonal keeps a patch without texture along one axis from running off);
// false when the system is singular.
bool gaussNewtonStep(const Normal& eq, double step[3])
{
    const double damping = 1e-3 * (eq.H[0][0] + eq.H[1][1] + eq.H[2][2]);
    double A[3][3];
    for (int a = 0; a < 3; a++)
        for (int c = 0; c < 3; c++)
            A[a][c] = eq.H[a][c] + (a == c ? damping : 0.0);
    const double det = determinant(A);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det))
        return false;
    for (int r = 0; r < 3; r++) {
        double B[3][3];
        for (int a = 0; a < 3; a++)
            for (int c = 0; c < 3; c++)
                B[a][c] = c == r ? eq.b[a] : A[a][c];
        step[r] = determinant(B) / det;
    }
    return std::isfinite(step[0]) && std::isfinite(step[1]) && std::isfinite(step[2]);
}

// The residual's variance (three shifts fitted) times the diagonal of the
// inverse of the undamped normal matrix at the solution, into variance[0..2];
// where that matrix is singular the shift is not pinned down at all.
void shiftVariance(const Normal& eq, size_t voxels, double* variance)
{
    const double det = determinant(eq.H), residual = eq.cost / double(voxels - 3);
    const double cofactors[3] = {eq.H[1][1] * eq.H[2][2] - eq.H[1][2] * eq.H[2][1],
                                 eq.H[0][0] * eq.H[2][2] - eq.H[0][2] * eq.H[2][0],
                                 eq.H[0][0] * eq.H[1][1] - eq.H[0][1] * eq.H[1][0]};
    for (int a = 0; a < 3; a++) {
        const double v = residual * cofactors[a] / det;
        variance[a] = std::isfinite(v) && v >= 0.0 ? v : INFINITY;
    }
}

Patch patchAround(int point, const float* displacement, const Image& fixed, const Image& mask, const float* prior,
                  const PatchAlignment& settings)
{
    const Grid grid = fixed.grid();
    const int64_t N = grid.voxelCount();
    const float *u = fieldPlane(prior, fieldPlaneU, N), *v = fieldPlane(prior, fieldPlaneV, N),
                *w = fieldPlane(prior, fieldPlaneW, N);
    const VoxelCoordinates c = voxelCoordinates(point, grid);
    // The displacement beyond the prior at the point moves the whole patch.
    const double beyond[3] = {double(displacement[0]) - v[point], double(displacement[1]) - u[point],
                              double(displacement[2]) - w[point]};
    const long own = std::lround(mask.data[size_t(point)]);
    // The patch's voxels inside the mask (of the point's label, with ownLabel), in index order.
    auto forEachVoxel = [&](auto&& visit) {
        for (int k = std::max(c.k - settings.radiusK, 0); k <= std::min(c.k + settings.radiusK, grid.o - 1); k++)
            for (int j = std::max(c.j - settings.radius, 0); j <= std::min(c.j + settings.radius, grid.n - 1); j++)
                for (int i = std::max(c.i - settings.radius, 0); i <= std::min(c.i + settings.radius, grid.m - 1);
                     i++) {
                    const int64_t x = voxelIndex(i, j, k, grid);
                    const float label = mask.data[size_t(x)];
                    if (label >= 0.5f && (!settings.ownLabel || std::lround(label) == own))
                        visit(i, j, k, x);
                }
    };
    Patch patch;
    double centre[3] = {0.0, 0.0, 0.0};
    forEachVoxel([&](int i, int j, int k, int64_t x) {
        patch.fixedValues.push_back(fixed.data[size_t(x)]);
        patch.fixedMean += fixed.data[size_t(x)];
        patch.at.push_back(i + v[x] + beyond[0]);
        patch.at.push_back(j + u[x] + beyond[1]);
        patch.at.push_back(k + w[x] + beyond[2]);
        centre[0] += i - c.i;
        centre[1] += j - c.j;
        centre[2] += k - c.k;
    });
    const size_t P = patch.fixedValues.size();
    if (P == 0)
        return patch;
    patch.fixedMean /= double(P);
    for (double& a : centre)
        a /= double(P);
    const double apart = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
    if (settings.shearRadius > 0.0 && apart > settings.oneSided) {
        patch.inward.reserve(P);
        forEachVoxel([&](int i, int j, int k, int64_t) {
            patch.inward.push_back(((i - c.i) * centre[0] + (j - c.j) * centre[1] + (k - c.k) * centre[2]) / apart);
        });
    }
    return patch;
}

// The change of a one-sided patch's shift per voxel inwards (3, voxels per
// voxel), by damped Gauss-Newton from no shift; false where the fit does not
// lower the squared difference or its shift leaves the limit.
bool fitShear(const Patch& patch, const AlignmentTarget& target, const PatchAlignment& settings,
              std::vector<double>& scratch, double change[3])
{
    // A change steeper than this is no motion the scans show.
    const double steepest = 0.3, stepMost = 0.1;
    double theta[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    NormalOf<6> eq = normalEquations<6>(patch, target, theta, scratch);
    const double startCost = eq.cost;
    for (int it = 0; it < settings.iterations; it++) {
        using Matrix6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;
        using Vector6 = Eigen::Matrix<double, 6, 1>;
        Matrix6 A = Eigen::Map<const Matrix6>(&eq.H[0][0]);
        A.diagonal().array() += 1e-3 * (eq.H[0][0] + eq.H[1][1] + eq.H[2][2]) / 3.0;
        const Vector6 step = A.partialPivLu().solve(Eigen::Map<const Vector6>(eq.b));
        if (!step.allFinite())
            return false;
        for (int a = 0; a < 3; a++)
            theta[a] += std::min(0.5, std::max(-0.5, step[a]));
        for (int a = 3; a < 6; a++)
            theta[a] = std::min(steepest,
                                std::max(-steepest, theta[a] + std::min(stepMost, std::max(-stepMost, step[a]))));
        eq = normalEquations<6>(patch, target, theta, scratch);
        if (step.cwiseAbs().maxCoeff() < 1e-3)
            break;
    }
    const double length = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
    if (!(eq.cost < startCost) || !(length <= settings.limit))
        return false;
    std::copy_n(theta + 3, 3, change);
    return true;
}

// Where a one-sided patch's texture places its shift along each axis: its
// voxels' inward offsets weighted by the moving volume's squared gradient
// along that axis at the shift (less the patch's mean gradient), voxels.
void textureCentre(const Patch& patch, const AlignmentTarget& target, const double delta[3], double centre[3])
{
    const size_t P = patch.fixedValues.size();
    const Image& moving = *target.moving;
    const size_t N = moving.data.size();
    std::vector<double> gradients(3 * P);
    double mean[3] = {0.0, 0.0, 0.0};
    for (size_t q = 0; q < P; q++) {
        const TrilinearCorners corners = trilinearCorners(moving.m, moving.n, moving.o, patch.at[3 * q] + delta[0],
                                                          patch.at[3 * q + 1] + delta[1], patch.at[3 * q + 2] + delta[2]);
        for (int a = 0; a < 3; a++) {
            gradients[3 * q + a] = corners.of(target.gradient.data() + a * N);
            mean[a] += gradients[3 * q + a];
        }
    }
    double weighted[3] = {0.0, 0.0, 0.0}, total[3] = {0.0, 0.0, 0.0};
    for (size_t q = 0; q < P; q++)
        for (int a = 0; a < 3; a++) {
            const double g = gradients[3 * q + a] - mean[a] / double(P);
            weighted[a] += g * g * patch.inward[q];
            total[a] += g * g;
        }
    for (int a = 0; a < 3; a++)
        centre[a] = total[a] > 0.0 ? weighted[a] / total[a] : 0.0;
}

// Each one-sided patch's shift moved from where its texture places it to its
// point, by the mean change of the one-sided patches within radius voxels:
// one patch's change is too noisy to extrapolate by.
void moveToPoints(std::vector<float>& displacements, const std::vector<int>& points, const Grid& grid,
                  const std::vector<double>& change, const std::vector<char>& hasChange,
                  const std::vector<double>& centre, const std::vector<char>& hasCentre, double radius)
{
    // The patches that measured a change, with their points' voxel coordinates.
    std::vector<size_t> measured;
    std::vector<VoxelCoordinates> at;
    for (size_t t = 0; t < points.size(); t++)
        if (hasChange[t]) {
            measured.push_back(t);
            at.push_back(voxelCoordinates(points[t], grid));
        }
    // Only the changes are read, so each displacement is moved in place.
    parallelFor(
        int64_t(points.size()),
        [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; t++) {
                if (!hasCentre[size_t(t)])
                    continue;
                const VoxelCoordinates c = voxelCoordinates(points[size_t(t)], grid);
                double sum[3] = {0.0, 0.0, 0.0};
                int count = 0;
                for (size_t q = 0; q < measured.size(); q++) {
                    const double di = at[q].i - c.i, dj = at[q].j - c.j, dk = at[q].k - c.k;
                    if (di * di + dj * dj + dk * dk > radius * radius)
                        continue;
                    for (int a = 0; a < 3; a++)
                        sum[a] += change[3 * measured[q] + size_t(a)];
                    count++;
                }
                if (count == 0)
                    continue;
                for (int a = 0; a < 3; a++) {
                    float& d = displacements[3 * size_t(t) + size_t(a)];
                    d = float(double(d) - sum[a] / count * centre[3 * size_t(t) + size_t(a)]);
                }
            }
        },
        64);
}

}  // namespace

AlignmentTarget alignmentTarget(const Image& moving)
{
    const Grid grid = moving.grid();
    const int64_t N = grid.voxelCount();
    AlignmentTarget target{&moving, std::vector<float>(3 * size_t(N))};
    const float* in = moving.data.data();
    parallelFor(int64_t(grid.n) * grid.o, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++) {
            const int j = int(r % grid.n), k = int(r / grid.n);
            for (int i = 0; i < grid.m; i++) {
                const int64_t x = voxelIndex(i, j, k, grid);
                auto at = [&](int a, int b, int c) {
                    return in[voxelIndex(clampIndex(a, grid.m), clampIndex(b, grid.n), clampIndex(c, grid.o), grid)];
                };
                target.gradient[size_t(x)] = 0.5f * (at(i + 1, j, k) - at(i - 1, j, k));
                target.gradient[size_t(N + x)] = 0.5f * (at(i, j + 1, k) - at(i, j - 1, k));
                target.gradient[size_t(2 * N + x)] = 0.5f * (at(i, j, k + 1) - at(i, j, k - 1));
            }
        }
    });
    return target;
}

PatchShifts alignPatches(std::vector<float>& displacements, const std::vector<int>& points, const Image& fixed,
                         const Image& mask, const Image& moving, const float* prior,
                         const PatchAlignment& settings)
{
    return alignPatches(displacements, points, fixed, mask, alignmentTarget(moving), prior, settings);
}

PatchShifts alignPatches(std::vector<float>& displacements, const std::vector<int>& points, const Image& fixed,
                         const Image& mask, const AlignmentTarget& target, const float* prior,
                         const PatchAlignment& settings)
{
    PatchShifts result{std::vector<char>(points.size(), 0), std::vector<double>(3 * points.size(), 0.0)};
    // A patch of a few voxels has no say on three shifts.
    const size_t fewest = 27;
    // One-sided patches: the change each one fits, and where its texture
    // places its shift (3 per point each, where has*).
    std::vector<double> change(3 * points.size()), centre(3 * points.size());
    std::vector<char> hasChange(points.size(), 0), hasCentre(points.size(), 0);
    parallelFor(
        int64_t(points.size()),
        [&](int64_t begin, int64_t end) {
            std::vector<double> scratch;
            for (int64_t t = begin; t < end; t++) {
                float* d = &displacements[3 * size_t(t)];
                const Patch patch = patchAround(points[size_t(t)], d, fixed, mask, prior, settings);
                if (patch.fixedValues.size() < fewest)
                    continue;
                const bool oneSided = !patch.inward.empty();
                if (oneSided)
                    hasChange[size_t(t)] = fitShear(patch, target, settings, scratch, &change[3 * size_t(t)]);
                double delta[3] = {0.0, 0.0, 0.0};
                Normal eq = normalEquations<3>(patch, target, delta, scratch);
                const double startCost = eq.cost;
                bool solved = true;
                for (int it = 0; it < settings.iterations; it++) {
                    double step[3];
                    solved = gaussNewtonStep(eq, step);
                    if (!solved)
                        break;
                    for (int a = 0; a < 3; a++)
                        delta[a] += std::min(0.5, std::max(-0.5, step[a]));
                    eq = normalEquations<3>(patch, target, delta, scratch);
                    // Converged: a thousandth of a voxel is far below what the scans resolve.
                    if (std::max({std::fabs(step[0]), std::fabs(step[1]), std::fabs(step[2])}) < 1e-3)
                        break;
                }
                const double length = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
                if (!solved || !(eq.cost < startCost) || !(length <= settings.limit))
                    continue;
                for (int a = 0; a < 3; a++)
                    d[a] = float(double(d[a]) + delta[a]);
                if (oneSided) {
                    textureCentre(patch, target, delta, &centre[3 * size_t(t)]);
                    hasCentre[size_t(t)] = 1;
                }
                result.shifted[size_t(t)] = 1;
                shiftVariance(eq, patch.fixedValues.size(), &result.variance[3 * size_t(t)]);
            }
        },
        16);
    moveToPoints(displacements, points, fixed.grid(), change, hasChange, centre, hasCentre, settings.shearRadius);
    return result;
}

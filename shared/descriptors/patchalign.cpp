// Gauss-Newton alignment of intensity patches around correspondences.
#include "patchalign.h"

#include <algorithm>
#include <cmath>

#include "runtime/parallel.h"
#include "volume/grid.h"
#include "volume/interp.h"

namespace {

// One patch: the fixed voxels taken, their mean, and where each one lands in
// the moving volume before the shift.
struct Patch {
    std::vector<double> fixedValues, at;  // at: 3 per voxel (i, j, k), voxels
    double fixedMean = 0.0;
};

// The squared residual's normal equations at a shift, both sides less their
// patch means.
struct Normal {
    double H[3][3] = {}, b[3] = {}, cost = 0.0;
};

Normal normalEquations(const Patch& patch, const AlignmentTarget& target, const double delta[3], std::vector<double>& scratch)
{
    const size_t P = patch.fixedValues.size();
    scratch.resize(4 * P);
    double* values = scratch.data();
    double* gradients = values + P;
    double mean = 0.0, gradientMean[3] = {0.0, 0.0, 0.0};
    const Image& moving = *target.moving;
    const size_t N = moving.data.size();
    for (size_t q = 0; q < P; q++) {
        const TrilinearCorners corners = trilinearCorners(moving.m, moving.n, moving.o, patch.at[3 * q] + delta[0],
                                                          patch.at[3 * q + 1] + delta[1], patch.at[3 * q + 2] + delta[2]);
        values[q] = corners.of(moving.data.data());
        mean += values[q];
        for (int a = 0; a < 3; a++) {
            const double g = corners.of(target.gradient.data() + a * N);
            gradients[3 * q + a] = g;
            gradientMean[a] += g;
        }
    }
    mean /= double(P);
    for (double& g : gradientMean)
        g /= double(P);
    Normal eq;
    for (size_t q = 0; q < P; q++) {
        const double r = (patch.fixedValues[q] - patch.fixedMean) - (values[q] - mean);
        const double g[3] = {gradients[3 * q] - gradientMean[0], gradients[3 * q + 1] - gradientMean[1],
                             gradients[3 * q + 2] - gradientMean[2]};
        eq.cost += r * r;
        for (int a = 0; a < 3; a++) {
            eq.b[a] += g[a] * r;
            for (int c = 0; c < 3; c++)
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
                  int radius, int radiusK)
{
    const Grid grid = fixed.grid();
    const int64_t N = grid.voxelCount();
    const float *u = fieldPlane(prior, fieldPlaneU, N), *v = fieldPlane(prior, fieldPlaneV, N),
                *w = fieldPlane(prior, fieldPlaneW, N);
    const VoxelCoordinates c = voxelCoordinates(point, grid);
    // The displacement beyond the prior at the point moves the whole patch.
    const double beyond[3] = {double(displacement[0]) - v[point], double(displacement[1]) - u[point],
                              double(displacement[2]) - w[point]};
    Patch patch;
    for (int k = std::max(c.k - radiusK, 0); k <= std::min(c.k + radiusK, grid.o - 1); k++)
        for (int j = std::max(c.j - radius, 0); j <= std::min(c.j + radius, grid.n - 1); j++)
            for (int i = std::max(c.i - radius, 0); i <= std::min(c.i + radius, grid.m - 1); i++) {
                const int64_t x = voxelIndex(i, j, k, grid);
                if (!(mask.data[size_t(x)] >= 0.5f))
                    continue;
                patch.fixedValues.push_back(fixed.data[size_t(x)]);
                patch.fixedMean += fixed.data[size_t(x)];
                patch.at.push_back(i + v[x] + beyond[0]);
                patch.at.push_back(j + u[x] + beyond[1]);
                patch.at.push_back(k + w[x] + beyond[2]);
            }
    if (!patch.fixedValues.empty())
        patch.fixedMean /= double(patch.fixedValues.size());
    return patch;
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
    parallelFor(
        int64_t(points.size()),
        [&](int64_t begin, int64_t end) {
            std::vector<double> scratch;
            for (int64_t t = begin; t < end; t++) {
                float* d = &displacements[3 * size_t(t)];
                const Patch patch = patchAround(points[size_t(t)], d, fixed, mask, prior, settings.radius, settings.radiusK);
                if (patch.fixedValues.size() < fewest)
                    continue;
                double delta[3] = {0.0, 0.0, 0.0};
                Normal eq = normalEquations(patch, target, delta, scratch);
                const double startCost = eq.cost;
                bool solved = true;
                for (int it = 0; it < settings.iterations; it++) {
                    double step[3];
                    solved = gaussNewtonStep(eq, step);
                    if (!solved)
                        break;
                    for (int a = 0; a < 3; a++)
                        delta[a] += std::min(0.5, std::max(-0.5, step[a]));
                    eq = normalEquations(patch, target, delta, scratch);
                    // Converged: a thousandth of a voxel is far below what the scans resolve.
                    if (std::max({std::fabs(step[0]), std::fabs(step[1]), std::fabs(step[2])}) < 1e-3)
                        break;
                }
                const double length = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
                if (!solved || !(eq.cost < startCost) || !(length <= settings.limit))
                    continue;
                for (int a = 0; a < 3; a++)
                    d[a] = float(double(d[a]) + delta[a]);
                result.shifted[size_t(t)] = 1;
                shiftVariance(eq, patch.fixedValues.size(), &result.variance[3 * size_t(t)]);
            }
        },
        16);
    return result;
}

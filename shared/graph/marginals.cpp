// From min-marginals to sub-voxel displacements and matched voxels.
#include "marginals.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "volume/grid.h"

namespace {

// Vertex of the parabola through (-1, lo), (0, c0), (+1, hi), with the mixed
// single/double rounding the results are defined by.
float parabolaVertex(float lo, float c0, float hi)
{
    float negSum = -lo - hi;
    // A is c0 minus the mean of lo and hi, so it is negative at a strict minimum, and bracket
    // comes to (lo - hi) / 2. With lo 3, c0 1, hi 2: A = -1.5, bracket = 0.5, u = 1/6, towards the
    // smaller neighbour.
    float A = static_cast<float>(static_cast<double>(negSum) * 0.5 + static_cast<double>(c0));
    float bracket = (A - c0) + lo;
    float u = static_cast<float>(static_cast<double>(-bracket) / (2.0 * static_cast<double>(A)));
    // 0/0 for a flat neighbourhood; with nearly equal neighbours A can also
    // round to 0 while the bracket does not, giving an infinite vertex.
    if (!std::isfinite(u))
        u = 0.0f;
    return u;
}

}  // namespace

void subMin(const float* row, float* subLabel, int r, int l)
{
    const int D = labelSide(r);
    const auto [li, lj, lk] = labelCoordinates(l, D);
    float c0 = row[l];
    // On a face of the cube the outer neighbour clamps to l itself and equals c0. If the inner
    // neighbour is larger, the vertex then lies exactly half a step outward.
    auto at = [&](int i, int j, int k) {
        return row[labelIndex(clampIndex(i, D), clampIndex(j, D), clampIndex(k, D), D)];
    };
    float ui = parabolaVertex(at(li - 1, lj, lk), c0, at(li + 1, lj, lk));
    float uj = parabolaVertex(at(li, lj - 1, lk), c0, at(li, lj + 1, lk));
    float uk = parabolaVertex(at(li, lj, lk - 1), c0, at(li, lj, lk + 1));
    subLabel[0] = ui + static_cast<float>(li - r);
    subLabel[1] = uj + static_cast<float>(lj - r);
    subLabel[2] = uk + static_cast<float>(lk - r);
}

void subMinimum(float* displacements, const float* marginals, const float* field, std::vector<int> keypoints, int r,
                int q, int N)
{
    int J = labelCount(r);
    const float* u = fieldPlane(field, fieldPlaneU, N);
    const float* v = fieldPlane(field, fieldPlaneV, N);
    const float* w = fieldPlane(field, fieldPlaneW, N);
    float step = static_cast<float>(q);
    for (size_t t = 0; t < keypoints.size(); t++) {
        const float* row = marginals + t * static_cast<size_t>(J);
        int l = 0;
        // The strict compare keeps the first of equal minima, the same tie rule as
        // firstSmallestLabel, so the refinement starts from the label that regularisation reports.
        for (int x = 1; x < J; x++)
            if (row[x] < row[l])
                l = x;
        float s[3];
        subMin(row, s, r, l);
        // Rows of marginals follow the order of keypoints, but the field planes are indexed by
        // voxel.
        size_t p = static_cast<size_t>(keypoints[t]);
        // Only the label part is scaled by q, as the field is already in voxels: s[0] = -1.5, q =
        // 4 and v[p] = 2 give -4.
        displacements[3 * t] = s[0] * step + v[p];
        displacements[3 * t + 1] = s[1] * step + u[p];
        displacements[3 * t + 2] = s[2] * step + w[p];
    }
}

std::vector<int> correspondencePoints(std::vector<int> keypoints, const int* labels, int r, int q, int m, int n,
                                      int o)
{
    const Grid grid{m, n, o};
    const int J = labelCount(r);
    // Tabulated once per label, since many keypoints can share one; labels[t] indexes it unchecked
    // and must lie in 0..J-1.
    std::vector<VoxelCoordinates> shift(J);
    for (int l = 0; l < J; l++)
        shift[l] = labelDisplacement(l, r, q);
    std::vector<int> matched;
    matched.reserve(keypoints.size());
    for (size_t t = 0; t < keypoints.size(); t++) {
        const auto [i, j, k] = voxelCoordinates(keypoints[t], grid);
        const VoxelCoordinates d = shift[labels[t]];
        // Clamping comes before flattening, because an overshoot on one axis would otherwise carry
        // into another. Keypoints may land on the same voxel; duplicates stay, so entry t still
        // matches keypoints[t].
        matched.push_back(
            int(voxelIndex(clampIndex(i + d.i, m), clampIndex(j + d.j, n), clampIndex(k + d.k, o), grid)));
    }
    return matched;
}

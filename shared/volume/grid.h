// The grid conventions every volume, keypoint, label cube and field follows,
// written once: voxel order, clamping to the grid, the label cube of a search
// radius and the planes of a displacement field.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

// An m x n x o voxel grid; i runs fastest, then j, then k.
struct Grid {
    int m = 0;
    int n = 0;
    int o = 0;
    // m*n*o, formed in 64 bits.
    int64_t voxelCount() const { return int64_t(m) * n * o; }
};

struct VoxelCoordinates {
    int i;
    int j;
    int k;
};

// Voxel (i, j, k) lies at i + m*(j + n*k), formed in 64 bits; volumes this
// system reads hold at most 2^31 - 1 voxels, so the index fits an int.
inline int64_t voxelIndex(int i, int j, int k, const Grid& grid)
{
    return i + int64_t(grid.m) * (j + int64_t(grid.n) * k);
}

// The inverse of voxelIndex for an index inside the grid.
inline VoxelCoordinates voxelCoordinates(int64_t index, const Grid& grid)
{
    const int64_t slice = int64_t(grid.m) * grid.n;
    const int64_t k = index / slice;
    const int64_t rest = index - k * slice;
    const int64_t j = rest / grid.m;
    return {int(rest - j * grid.m), int(j), int(k)};
}

// c moved onto 0 .. extent - 1: positions past a border repeat the edge voxel.
inline int clampIndex(int c, int extent) { return std::min(std::max(c, 0), extent - 1); }

// The label cube of search radius r: side 2r + 1, label l at li + D*(lj + D*lk)
// for its position (li, lj, lk) on the cube, displacement ((li - r)q,
// (lj - r)q, (lk - r)q) voxels for quantisation step q.
inline int labelSide(int r) { return 2 * r + 1; }

// Number of labels (2r + 1)^3, formed as a double power and truncated.
inline int labelCount(int r) { return static_cast<int>(std::pow(double(2 * r + 1), 3.0)); }

// Position (li, lj, lk) of label l on the cube of side D.
inline VoxelCoordinates labelCoordinates(int l, int D)
{
    const int lk = l / (D * D);
    const int rest = l - lk * D * D;
    const int lj = rest / D;
    return {rest - lj * D, lj, lk};
}

inline int labelIndex(int li, int lj, int lk, int D) { return li + D * (lj + D * lk); }

// Displacement in voxels (along i, j, k) of label l for radius r and step q.
inline VoxelCoordinates labelDisplacement(int l, int r, int q)
{
    const VoxelCoordinates c = labelCoordinates(l, labelSide(r));
    return {(c.i - r) * q, (c.j - r) * q, (c.k - r) * q};
}

// A dense displacement field in voxels is three planes of the grid's voxels,
// in this order: u along j, v along i, w along k.
enum FieldPlane { fieldPlaneU = 0, fieldPlaneV = 1, fieldPlaneW = 2 };
const int fieldPlaneCount = 3;

// The plane holding the displacement along axis 0 (i), 1 (j) or 2 (k).
inline FieldPlane fieldPlaneOfAxis(int axis)
{
    return axis == 0 ? fieldPlaneV : axis == 1 ? fieldPlaneU : fieldPlaneW;
}

// The axis (0 i, 1 j, 2 k) whose displacement a plane holds.
inline int axisOfFieldPlane(size_t plane) { return plane == fieldPlaneV ? 0 : plane == fieldPlaneU ? 1 : 2; }

// The start of a plane of a field over voxelCount voxels.
inline float* fieldPlane(float* field, FieldPlane plane, int64_t voxelCount)
{
    return field + size_t(plane) * size_t(voxelCount);
}
inline const float* fieldPlane(const float* field, FieldPlane plane, int64_t voxelCount)
{
    return field + size_t(plane) * size_t(voxelCount);
}

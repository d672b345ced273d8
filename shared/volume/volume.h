// The volume record: voxel values on a grid, owned by the record.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "grid.h"
#include "io/niftigeometry.h"

// A volume of m x n x o float voxels, voxel (i, j, k) at voxelIndex(i, j, k).
// The record owns its voxels; it is moved, and copied only by copy(). geometry
// is what the volume's file declared (the defaults for a volume made here).
struct Image {
    std::vector<float> data;  // m*n*o voxel values
    int m = 0;
    int n = 0;
    int o = 0;
    NiftiGeometry geometry;

    Image() = default;
    // A zero-filled volume on grid.
    explicit Image(const Grid& grid) : data(size_t(grid.voxelCount()), 0.0f), m(grid.m), n(grid.n), o(grid.o) {}
    // Takes voxels (m*n*o values) as the volume's own.
    Image(std::vector<float> voxels, const Grid& grid) : data(std::move(voxels)), m(grid.m), n(grid.n), o(grid.o) {}
    Image(Image&&) = default;
    Image& operator=(Image&&) = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Image copy() const
    {
        Image twin(data, grid());
        twin.geometry = geometry;
        return twin;
    }
    Grid grid() const { return {m, n, o}; }
};

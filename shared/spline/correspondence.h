// Loading a correspondence file as the keypoints and displacements of a grid,
// and the dense field that follows from it.
#pragma once
#include <vector>

#include "runtime/timer.h"
#include "spline/tps.h"
#include "volume/grid.h"

// Reads the records of path (fixed i, j, k, moving i, j, k per 24 bytes; a
// trailing partial record is ignored) onto the m x n x o grid: keypoints gets
// trunc(i) + m*trunc(j) + m*n*trunc(k) per record, displacements the moving
// minus the fixed position (along i, j, k), in file order. Returns false after
// printing a message naming the file when it is missing or empty, holds fewer
// than four records or a value that is not finite, or a fixed position lies
// outside the grid; the outputs are then empty.
bool loadCorrespondences(const char* path, int m, int n, int o, std::vector<int>& keypoints,
                         std::vector<float>& displacements);

// The field of a correspondence file is a result, not the start of another
// matching, so its spline is solved by the symmetric method: a few 1e-4
// voxels from the QR's field at a quarter of the work.
const TpsSettings correspondenceFieldSettings{0.0, false, SplineSolver::symmetric};

// tpsDenseFieldWith over loaded correspondences (field: 3 planes of m*n*o). When
// the spline system does not fit in memory the program ends with a message
// naming its size; otherwise as tpsDenseFieldWith.
bool fitCorrespondenceField(float* field, const std::vector<float>& displacements, const std::vector<int>& keypoints,
                            int m, int n, int o, const TpsSettings& settings = correspondenceFieldSettings);

// The dense field of a correspondence file on a grid, and how far it got.
struct CorrespondenceField {
    bool loaded = false;       // the file's correspondences were read onto the grid
    bool solved = false;       // the spline gave the field
    std::vector<float> field;  // fieldPlaneCount planes of the grid's voxels (voxels; zero unless solved)
    timeval fitStart{};        // when the spline fit began, for the programs' timing line
};

// The whole path from file to field: loadCorrespondences onto grid, the field
// allocated (when it does not fit the program ends through gridOutOfMemory,
// naming planesHeld planes: the field's and the caller's own), then
// fitCorrespondenceField. Messages are those of the steps.
CorrespondenceField correspondenceField(const char* path, const Grid& grid, int planesHeld,
                                        const TpsSettings& settings = correspondenceFieldSettings);

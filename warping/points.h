// Carrying points of the fixed volume into the moving volume's space through
// a dense field.
#pragma once
#include <string>

#include "io/niftigeometry.h"
#include "volume/grid.h"

// How the coordinates of a point file are meant.
enum class PointSpace {
    world,  // x, y, z in mm of the NIfTI (RAS) world of the volume's header, as nibabel's affine gives
    lps,    // the same with x and y negated, as ITK-based tools give
    voxel,  // i, j, k of the volume's grid, from 0
};

// "ras" or "world", "lps", "voxel"; false for anything else.
bool parsePointSpace(const std::string& name, PointSpace& space);

// Reads the rows x, y, z of inPath (comma, semicolon or white space between;
// a first line that is not three numbers is a header, copied to the output) as
// points of the fixed volume in space, moves each by the field (planes u, v, w
// on grid, voxels) sampled trilinearly at it, and writes the moved points in
// the moving volume's space, one row per input row in order. A point outside
// the grid gives a row of nan and a warning on standard error. Returns false
// after reporting when the file cannot be read or written or a row is not
// three numbers.
bool movePoints(const std::string& inPath, const std::string& outPath, PointSpace space, const float* field,
                const Grid& grid, const NiftiGeometry& fixed, const NiftiGeometry& moving);

// The geometry a NIfTI-1 header declares: voxel size and the voxel -> world
// map (NIfTI world: +x right, +y anterior, +z superior, in mm).
#pragma once
#include <string>

struct NiftiGeometry {
    float voxelSize[3] = {1.0f, 1.0f, 1.0f};  // pixdim[1..3] in mm; 1 where not positive and finite
    // Row-major 4 x 4: world (x, y, z, 1) = toWorld * (i, j, k, 1), voxels from 0.
    double toWorld[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int qformCode = 0;
    int sformCode = 0;
    // Which map toWorld holds: 's' sform, 'q' qform, 'p' the voxel size alone.
    char source = 'p';
};

// Reads the header of a NIfTI-1 file (compressed or not). toWorld is the
// sform when its code is above 0, else the qform when its code is, else the
// scaling by the voxel size. Returns false, with the defaults above, when the
// file cannot be opened or its header is incomplete; prints nothing.
bool readNiftiGeometry(const std::string& path, NiftiGeometry& geometry);

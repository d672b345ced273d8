// The geometry a NIfTI-1 header declares: voxel size, the voxel -> world maps
// (NIfTI world: +x right, +y anterior, +z superior, in mm) and the intensity
// scaling, with the header fields they come from so that a volume derived from
// another can be written with its reference's geometry.
#pragma once
#include <string>

struct NiftiGeometry {
    // Not an aggregate: a braced list of three voxel sizes never reads as a geometry.
    NiftiGeometry() {}

    float voxelSize[3] = {1.0f, 1.0f, 1.0f};  // pixdim[1..3] in mm; 1 where not positive and finite
    // Row-major 4 x 4: world (x, y, z, 1) = toWorld * (i, j, k, 1), voxels from 0.
    double toWorld[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int qformCode = 0;
    int sformCode = 0;
    // Which map toWorld holds: 's' sform, 'q' qform, 'p' the voxel size alone.
    char source = 'p';

    // The two maps as the header states them, whatever their codes.
    double qform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // from the quaternion
    double sform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // srow_x, srow_y, srow_z
    // Stored fields, kept as read for writing back.
    float pixdim0 = 0.0f;  // qfac: -1 flips the qform's k axis, anything else keeps it
    float quatern[3] = {0.0f, 0.0f, 0.0f};  // quatern_b, quatern_c, quatern_d
    float qoffset[3] = {0.0f, 0.0f, 0.0f};  // qoffset_x, qoffset_y, qoffset_z
    float srow[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    int xyztUnits = 0;
    // Stored value v means scl_slope * v + scl_inter when the slope is non-zero and finite.
    float sclSlope = 0.0f;
    float sclInter = 0.0f;
    bool bigEndian = false;  // the file's byte order
};

// What the first four bytes (sizeof_hdr) of a header say about the file.
enum class NiftiKind {
    nifti1,           // 348 in this machine's (little-endian) order
    nifti1BigEndian,  // 348 byte-swapped: every field and voxel is big-endian
    nifti2,           // 540 in either order
    unknown,          // anything else; read as a little-endian NIfTI-1 header
};
NiftiKind niftiKind(const unsigned char* header);

// Fills geometry from the 348 bytes of a NIfTI-1 header in the given byte
// order. toWorld is the sform when its code is above 0, else the qform when its
// code is, else the scaling by the voxel size; a map holding a non-finite value
// falls back to the voxel size.
void parseNiftiGeometry(const unsigned char* header, bool bigEndian, NiftiGeometry& geometry);

// Reads the header of a NIfTI-1 file (compressed or not, either byte order).
// Returns false, with the defaults above, when the file cannot be opened, its
// header is incomplete or it is a NIfTI-2 file; prints nothing.
bool readNiftiGeometry(const std::string& path, NiftiGeometry& geometry);

// The geometry this system gives a volume it makes with this voxel size (mm):
// sform code 1, world x = s0·i + 1, y = 1 − s1·j, z = 1 − s2·k; no qform.
NiftiGeometry voxelSizeGeometry(const float* voxelSize);

// out (16, row-major) = a * b for 4 x 4 matrices; out may not alias a or b.
void multiply4(const double* a, const double* b, double* out);
// The inverse of an affine 4 x 4 map (last row 0 0 0 1); false when singular.
bool invertAffine(const double* t, double* inverse);
// world = t * (p, 1) for a point p of three coordinates.
void applyAffine(const double* t, const double* p, double* world);

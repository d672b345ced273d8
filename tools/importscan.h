// A user's own pair of chest CT scans made ready for vorlith: any NIfTI-1
// geometry brought to the prepared volumes' axis order (i along +x, j along
// -y, k along -z of the NIfTI world), resampled to isotropic voxels, cropped
// to the fixed lungs' bounding box plus a margin and, with pre-alignment, the
// moving lung box stretched onto the fixed grid as the dataset preparation
// stretches the exhale box. Each imported volume's header maps its voxels into
// its own scan's world, so points carried by vorlithwarp -F land in mm of the
// scans themselves.
#pragma once
#include <cstdint>
#include <string>

#include "volume/volume.h"

struct ImportSettings {
    double voxelMm = 1.0;   // isotropic voxel size of the imported volumes
    bool prealign = true;   // stretch the moving lung box onto the fixed grid
    double marginMm = 8.0;  // added around the lungs' bounding box on every side
};

// Voxels lo .. hi along each axis, both ends inclusive; lo may be negative and
// hi beyond the grid once a margin is added.
struct VoxelBox {
    int lo[3] = {0, 0, 0};
    int hi[3] = {-1, -1, -1};
    int size(int axis) const { return hi[axis] - lo[axis] + 1; }
};

// The canonical axis order of a scan: imported axis c runs along scan axis
// axis[c], in the scan's index direction when sign[c] is 1 and against it
// when -1.
struct AxisOrder {
    int axis[3] = {0, 1, 2};
    int sign[3] = {1, 1, 1};
};

// What the import found in one scan, for its report.
struct ScanReport {
    Grid grid;                   // the scan's own grid
    double voxelMm[3] = {1, 1, 1};  // lengths of the voxel -> world map's columns
    char source = 'p';           // 's' sform, 'q' qform, 'p' pixdim alone
    AxisOrder order;
    Grid isotropic;              // the whole scan at the import voxel size, canonical axes
    VoxelBox lungs;              // the lung mask's bounding box on that grid
    bool lungsMeasured = false;  // false for the moving scan without pre-alignment
    int64_t nonFinite = 0;       // voxels that were NaN or infinite, now -1024 HU
};

struct ImportedPair {
    Image fixed;   // HU, clamped at -1024
    Image moving;  // on the fixed volume's grid
    Image mask;    // 1 in the fixed lungs, 0 elsewhere
    ScanReport fixedScan, movingScan;
    VoxelBox fixedBox;   // the fixed volume on the fixed scan's isotropic grid
    VoxelBox movingBox;  // the box stretched onto it, on the moving scan's isotropic grid (pre-alignment)
    double stretch[3] = {1, 1, 1};  // moving isotropic voxels per imported voxel along each axis
};

// Reads, resamples and crops both scans. Throws ProgramError (status 1) when
// a scan cannot be read, holds more than one volume, has sheared axes, shows
// no lungs, or its grid at this voxel size does not fit in memory or a NIfTI
// header.
ImportedPair importScans(const std::string& fixedPath, const std::string& movingPath, const ImportSettings& settings);

// The axis order that brings a voxel -> world map (row-major 4 x 4) closest to
// the prepared volumes' diagonal with signs (+, -, -).
AxisOrder canonicalAxes(const double* toWorld);

// The largest |cosine| between two columns of a voxel -> world map: 0 for
// perpendicular voxel axes.
double axisShear(const double* toWorld);

// out (grid) = scan sampled trilinearly at scan voxel map * (i, j, k, 1) (map:
// three rows of four, scan voxels from 0), -1024 where that lies outside the
// scan. Along a scan axis that the output steps over by more than one voxel
// the scan is first smoothed with a Gaussian, so that coarser voxels average
// rather than alias.
Image resampleScan(const Image& scan, const double* map, const Grid& grid);

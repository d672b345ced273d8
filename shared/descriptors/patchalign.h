// Intensity alignment of a correspondence's patch: the continuous
// counterpart of the discrete similarity search, for sub-voxel accuracy
// where the scans show structure.
#pragma once
#include <vector>

#include "volume/volume.h"

struct PatchAlignment {
    int radius = 5;       // the patch's half-width along i and j around the fixed point, voxels
    int radiusK = 7;      // and along k: scans resampled from thick slices carry less detail along it
    int iterations = 6;   // Gauss-Newton steps, each clamped to half a voxel per axis
    double limit = 2.0;   // the largest shift accepted, voxels
    // A patch cut by the mask's border is one-sided: its voxels' mean lies
    // more than oneSided voxels from its point, and its shift is the motion
    // of that inner point. Where the motion changes across the patch, the
    // shift is moved to the point by the motion's change along the inward
    // direction, as the one-sided patches within shearRadius voxels measure
    // it on average (0: no correction).
    double oneSided = 1.0;
    double shearRadius = 40.0;
    // A mask of labels (lobes, which slide against each other): a patch keeps
    // to the voxels of its point's own label (the nearest integer), as it
    // keeps to the mask, so another lobe's motion does not pull its shift.
    bool ownLabel = false;
};

// The moving volume with its central differences along i, j, k (clamped at
// the border), made once for any number of alignments against it.
struct AlignmentTarget {
    const Image* moving = nullptr;
    std::vector<float> gradient;  // 3 planes of the moving grid's voxels
};
AlignmentTarget alignmentTarget(const Image& moving);

// What an alignment did to each point: whether it shifted it, and how well
// the patch pins the shift down along each axis: the residual's variance per
// patch voxel times the diagonal of the inverse normal matrix, the estimated
// variance of the shift along i, j and k (3 per point, voxels squared); 0
// where not shifted.
struct PatchShifts {
    std::vector<char> shifted;
    std::vector<double> variance;
};

// For each point (a voxel index on fixed's grid) with its displacement
// (3 per point along i, j, k, voxels, in displacements): the patch's fixed
// voxels where the mask is 0.5 or more are compared with the moving volume at
// x + prior(x) + (d - prior(point)) for each patch voxel x, so the prior
// field (fieldPlaneCount planes on fixed's grid, voxels) shapes the patch.
// Both sides less their patch means, the shift that minimises the squared
// differences is found by Gauss-Newton and added to the displacement when it
// lowers them and stays within the limit. A one-sided patch also fits a
// change of the shift along its inward direction (six unknowns); the mean
// change of its neighbours moves its shift from where the patch's texture
// places it to the point itself.
// Points are independent: the result does not depend on the worker count.
PatchShifts alignPatches(std::vector<float>& displacements, const std::vector<int>& points, const Image& fixed,
                         const Image& mask, const AlignmentTarget& moving, const float* prior,
                         const PatchAlignment& settings = PatchAlignment());

// The same against a moving volume whose target is made for this call.
PatchShifts alignPatches(std::vector<float>& displacements, const std::vector<int>& points, const Image& fixed,
                         const Image& mask, const Image& moving, const float* prior,
                         const PatchAlignment& settings = PatchAlignment());

// Lung segmentation of a chest CT volume in HU: air-like voxels that are not
// air outside the body, the largest one or two such regions, made solid.
#pragma once
#include <cstdint>

// Voxels below this value count as air-like.
const float lungMaskThreshold = -400.0f;

// Writes 1 for lung and 0 elsewhere into mask (m*n*o floats) and returns the
// number of lung voxels; 0 when no region is large enough to be a lung.
// Regions that touch the side faces of the volume (first and last i or j)
// over more than 1% of their voxels are taken as air outside the body; a
// region kept must have at least max(27, voxels/2000) voxels, and the second
// largest is kept only when it has at least a tenth of the largest. Vessels
// and other holes are filled slice by slice after a closing with a 5-voxel
// cube.
int64_t lungMask(const float* hu, int m, int n, int o, float* mask);

// MIND-SSC self-similarity descriptors and their packing into 64-bit words.
// Voxels and rows run on workerCount() threads; results never depend on it.
#pragma once

#include <cstdint>

#include "descriptor.h"
#include "volume/volume.h"

// out(i, j, k) = in(i + si, j + sj, k + sk) when that lies in the grid, else
// in(i, j, k). Note the argument order: the axis-2 shift comes first.
void imshift(const float* in, float* out, int sj, int si, int sk, int m, int n, int o);

// Twelve MIND-SSC channels per voxel, channel-major (channel c of voxel p at
// c*N + p), for neighbour spacing q and patch Gaussian sigma (voxels).
void descriptor(float* out, const float* in, int m, int n, int o, int q, float sigma);

// Level 0..5 of one descriptor value: level k begins where 6v (single
// precision) reaches k + 0.5; not-a-number gives 0.
int quantiseLevel(float v);

// One row of m words from its twelve channel rows (channel c at
// channels + c*m), their minimum mn and clamped variance: channel c's level
// of expf(-(channel - mn) / clamped) as a thermometer code in bits 5c..5c+4.
void packDescriptorRow(uint64_t* words, const float* channels, const float* mn, const float* clamped, int m);

// Packs the descriptor of image into one word per voxel (channel c in bits
// 5c..5c+4 as a thermometer code of its level 0..5), on image's grid.
Descriptor quantisedMIND(const Image& image, int q, float sigma);

// The packed descriptor record: one 64-bit word per voxel of a grid.
#pragma once
#include <cstdint>

#include "runtime/buffer.h"
#include "volume/grid.h"

// Descriptor words of an m x n x o volume, word of voxel (i, j, k) at
// voxelIndex(i, j, k). The record owns its words; it is moved, never copied.
struct Descriptor {
    AlignedBuffer<uint64_t> words;  // m*n*o words
    int m = 0;
    int n = 0;
    int o = 0;

    Grid grid() const { return {m, n, o}; }
};

// Min-convolution of label cubes with a shifted squared-distance penalty.
#pragma once

// values(j) = min_p values(p) + (j - offset - p)^2 along one strided line, in
// place; indices follow the minimiser. Work arrays: positions (n ints),
// boundaries (n + 1 floats), valueCopy (n floats), indexCopy (n ints).
void dt1sq(float* values, int* indices, int n, float offset, int stride, int* positions, float* boundaries,
           float* valueCopy, int* indexCopy);

// Min-convolution of a D^3 cube in place, passes along the second, first and
// third coordinate with offsets a (second), b (first), c (third); the result
// is shifted to minimum 0. indexCube receives the minimising positions.
// Runs on the active instruction-set path ("graph.dt3x", and
// "graph.dt3xValues" below); every path gives the same bits.
void dt3x(float* cube, int* indexCube, int D, float a, float b, float c);

// dt3x without the index cube (for callers that do not read it): the same
// values, less work on the vector path.
void dt3xValues(float* cube, int D, float a, float b, float c);

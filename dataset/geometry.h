// The lung CT landmark dataset's compiled-in geometry: in-plane spacing and
// crop boxes per case, the prepared 1 mm grid, the transforms between raw scan
// voxels and that grid, and the resampling of raw scans onto it.
#pragma once
#include <cstdint>

#include "volume/volume.h"

const int copdCases = 10;
const int copdSliceSamples = 512 * 512;
const float copdSliceSpacing = 2.5f;  // mm between raw slices

// True for case numbers 1 to 10.
bool copdCaseValid(int caseNumber);

// Throws ProgramError (status -1, a message naming the valid range) unless
// caseNumber is a case of the dataset (the value given to -C).
void requireCopdCase(int caseNumber);

// In-plane voxel spacing (mm) of the raw scans of a case.
float copdSpacing(int caseNumber);

// Twelve values: inhale box x0 y0 z0 x1 y1 z1, then exhale box, in raw voxels
// counted from 1, both ends inside the box.
const float* copdCropBoxes(int caseNumber);

// The prepared grid X x Y x Z (1 mm voxels over the inhale box).
void copdPreparedGrid(int caseNumber, int& X, int& Y, int& Z);

// 4 x 4 row-major transforms: prepared grid -> inhale raw voxels (from 0),
// prepared grid -> exhale raw voxels, inhale raw voxels -> prepared grid.
void copdTransforms(int caseNumber, float* inhale, float* exhale, float* inverseInhale);

// The voxel size (mm) of a scan resampled onto the prepared grid: 1 mm for the
// inhale scan ('i'), whose grid it defines; for the exhale scan ('e') the raw
// spacing times the exhale transform's scale, as its box is stretched onto
// the inhale grid (about 0.930 x 0.859 x 0.924 mm for case 1).
void copdVoxelSize(int caseNumber, char letter, float* size);

// The raw scan "folder/copd<case>_<letter>BHCT.img" of a valid case resampled
// onto the case's prepared grid, in HU clamped at -1024. letter is 'i' or 'e'.
// Throws ProgramError (status 1) when the scan is missing, holds less than one
// slice or does not fit in memory.
Image copdAffine(const char* folder, int caseNumber, char letter);

// The same check copdAffine makes, without reading the scan: lets a program
// refuse a missing scan before it writes anything.
void copdRequireRawScan(const char* folder, int caseNumber, char letter);

// out (m x n x o) = in (mi x ni x oi) trilinearly at transform * position;
// positions whose floor is outside or on the last voxel of an axis take the
// smallest input sample.
void warpAffine(float* out, const int16_t* in, const float* transform, int m, int n, int o, int mi, int ni, int oi);

// Applies the first three rows of a 4 x 4 row-major transform to count points
// stored in planes (all first coordinates, then second, then third).
void homogMult(float* out, const float* transform, const float* in, int count);

// NIfTI-1 reading and writing of volumes (gzip through zlib).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "output.h"
#include "volume/volume.h"

// Reads a NIfTI-1 file (compressed or not) of datatype 2, 4, 8, 16 or 64 into
// floats; prints the read line. Throws ProgramError (status 1) on failure.
Image readImage(const std::string& path);

// The voxel size (pixdim[1..3], mm) a NIfTI file declares; 1 where it declares
// none that is positive and finite, or cannot be read.
std::vector<float> readVoxelSize(const std::string& path);

// Fills the 352-byte header of a float volume with the given voxel size (mm).
void createNiftiHeader(char* header, int m, int n, int o, std::vector<float> voxelSize, int type);

// Writes image as a gzip-compressed float NIfTI file. The file appears under
// its name only when complete. Returns false (after reporting) on failure.
bool writeImage(const std::string& path, const Image& image, std::vector<float> voxelSize);

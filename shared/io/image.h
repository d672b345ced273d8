// The volume record and NIfTI-1 reading and writing (gzip through zlib).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A volume of m x n x o voxels; voxel (i, j, k) is element i + m*(j + n*k).
// The record owns nothing: whoever made the buffers keeps and frees them.
struct Image {
    float* data = nullptr;      // m*n*o voxel values
    uint64_t* mind = nullptr;   // m*n*o packed descriptor words (quantisedMIND only)
    int m = 0;
    int n = 0;
    int o = 0;
};

// Reads a NIfTI-1 file (compressed or not) of datatype 2, 4, 8, 16 or 64 into
// floats; prints the read line. Throws ProgramError (status 1) on failure.
// The caller owns the returned data (delete[]).
Image readImage(const std::string& path);

// The voxel size (pixdim[1..3], mm) a NIfTI file declares; 1 where it declares
// none that is positive and finite, or cannot be read.
std::vector<float> readVoxelSize(const std::string& path);

// Fills the 352-byte header of a float volume with the given voxel size (mm).
void createNiftiHeader(char* header, int m, int n, int o, std::vector<float> voxelSize, int type);

// Writes image as a gzip-compressed float NIfTI file. The file appears under
// its name only when complete. Returns false (after reporting) on failure.
bool writeImage(const std::string& path, Image image, std::vector<float> voxelSize);

// Writes bytes to path through a temporary file renamed into place; reports a
// failure naming the file. gzip selects compression.
bool writeFileAtomically(const std::string& path, const std::vector<std::pair<const void*, size_t>>& parts,
                         bool gzip);

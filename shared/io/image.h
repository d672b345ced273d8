// NIfTI-1 reading and writing of volumes (gzip through zlib).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "output.h"
#include "volume/volume.h"

// Reads a NIfTI-1 file (compressed or not, either byte order) of datatype 2, 4,
// 8, 16 or 64 into floats as stored (no intensity scaling), with the header's
// geometry; prints the read line. Throws ProgramError (status 1) on
// failure, a NIfTI-2 file among them.
Image readImage(const std::string& path);

// readImage of every path, side by side on the workers (decompression is
// serial within a file), returned in path order; the read lines and the
// first failure in path order are those of reading them one after another.
std::vector<Image> readImages(const std::vector<std::string>& paths);

// readImage, then each value v becomes scl_slope * v + scl_inter when the
// header's slope is non-zero and finite (a non-finite intercept counts as 0):
// values in the file's physical units (HU for CT).
Image readImageInPhysicalUnits(const std::string& path);

// How many voxels of image are NaN or infinite (a file of float or double
// voxels may hold them; the kernels would spread them).
int64_t nonFiniteCount(const Image& image);

// Throws ProgramError (status 1) when image holds voxels that are not finite,
// naming what it is ("fixed volume"), its file and their count.
void requireFiniteVoxels(const Image& image, const char* what, const std::string& path);

// readImageInPhysicalUnits for scans made elsewhere: also datatypes 256
// (int8), 512 (uint16) and 768 (uint32).
Image readScanInPhysicalUnits(const std::string& path);

// The voxel size (pixdim[1..3], mm) a NIfTI file declares; 1 where it declares
// none that is positive and finite, or cannot be read.
std::vector<float> readVoxelSize(const std::string& path);

// Fills the 352-byte header of a float volume with the given voxel size (mm)
// and the matching sform of voxelSizeGeometry.
void createNiftiHeader(char* header, int m, int n, int o, std::vector<float> voxelSize, int type);

// The same with a geometry's stored fields: pixdim, qform and sform with their
// codes, xyzt_units. The scaling is not carried over: the voxels written are
// the values meant.
void createNiftiHeader(char* header, int m, int n, int o, const NiftiGeometry& geometry);

// Writes image as a gzip-compressed float NIfTI file. The file appears under
// its name only when complete. Returns false (after reporting) on failure.
bool writeImage(const std::string& path, const Image& image, std::vector<float> voxelSize);
// The same with the header of geometry: a volume derived from another carries
// its reference's geometry. compression as writeFileAtomically takes it.
bool writeImage(const std::string& path, const Image& image, const NiftiGeometry& geometry,
                Compression compression = Compression::gzip);

// Exporting a displacement field for other imaging tools: a NIfTI-1 vector
// volume in millimetres, reading it back, and the Jacobian determinant of the
// mapping.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "niftigeometry.h"
#include "volume/grid.h"

// Writes field (planes u along j, v along i, w along k, in voxels; m*n*o each)
// as one gzip NIfTI-1 vector volume: dim = 5, m, n, o, 1, 3; intent VECTOR
// (1007); float32; component 0 = v*voxelSize[0], 1 = u*voxelSize[1],
// 2 = w*voxelSize[2], i.e. millimetres in the axis order (i, j, k). The grid
// is the one writeImage gives the volumes. The file appears only when
// complete; returns false after reporting a failure.
bool writeDisplacementField(const std::string& path, const float* field, int m, int n, int o,
                            std::vector<float> voxelSize);
// The same with the header of geometry (its voxel size scales the components).
bool writeDisplacementField(const std::string& path, const float* field, int m, int n, int o,
                            const NiftiGeometry& geometry);

// The field of a file writeDisplacementField wrote, back in planes u, v, w
// (fieldPlaneCount planes of grid's voxels, in voxels): component a divided by
// the header's voxel size along axis a. Exact when that size is a power of
// two (1 on the prepared grids); otherwise a product two voxel values round to
// comes back as the one nearer the quotient, at most one unit in the last
// place from the value written. Prints the read line. Throws ProgramError
// (status 1, the message naming path) when the file cannot be read, is not
// such a field (an ITK field of writeItkDisplacementField among them: it
// cannot give back the same numbers) or its grid is not grid, the grid of the
// volume named gridOwner.
std::vector<float> readDisplacementField(const std::string& path, const Grid& grid, const std::string& gridOwner);

// The voxel value a stored component came from: the float nearest
// stored / voxelSize whose product with voxelSize, as the writer forms it, is
// stored again (the quotient itself when none is).
float voxelComponent(float stored, float voxelSize);

// out (m*n*o) = det of the Jacobian of x -> x + d(x), from the planes u, v, w
// of field. Derivatives by central differences inside the grid, one-sided at
// its faces, 0 along an axis of extent 1; formed in double, stored as float.
// The value is in voxel units and equally the determinant in millimetres for
// any voxel size (diagonal scaling cancels in the determinant).
void jacobianDeterminant(float* out, const float* field, int m, int n, int o);

// The same determinant at one voxel (i, j, k), in double.
double jacobianAt(const float* field, int i, int j, int k, int m, int n, int o);

struct JacobianSummary {
    double minimum;         // over the voxels counted
    double maximum;
    double stdLog;          // population std of log(det) over voxels with det > 0 (0 if none)
    double foldingPercent;  // share of voxels whose det is not > 0 (NaN included), in %
    double mean;            // over the voxels counted whose det is a number
    int64_t voxels;         // the voxels counted
};

// The figures of a determinant volume of count voxels (count >= 1); with a
// mask (count values) only its voxels above 0 are counted.
JacobianSummary jacobianSummary(const float* det, int64_t count, const float* mask = nullptr);

// "Jacobian determinant: min %.4f, max %.4f, std of log %.4f, folding %.3f%% of voxels\n"
std::string jacobianSummaryLine(const JacobianSummary& summary);

// The line with the mean, and the mask's voxel count when masked:
// "Jacobian determinant[ inside the mask (N voxels)]: min, max, mean, std of log, folding".
std::string jacobianMeanSummaryLine(const JacobianSummary& summary, bool masked);

// det of the 3 x 3 part of the moving voxel -> world map over that of the
// fixed one: the factor from the voxel map's determinant to the physical one.
double physicalVolumeFactor(const double* fixedToWorld, const double* movingToWorld);

// The field in ITK's convention: for fixed voxel p (3 planes of m*n*o, the
// components x, y, z in LPS millimetres), Tm (p + d(p)) - Tf p with x and y
// negated; d from the planes u, v, w of field (voxels), Tf and Tm the fixed
// and moving voxel -> world (RAS) maps.
void itkDisplacement(float* out, const float* field, int m, int n, int o, const double* fixedToWorld,
                     const double* movingToWorld);

// Writes the three component planes (ITK LPS mm) as a 5-D vector NIfTI with
// the fixed volume's header: ITK-based tools read it as a displacement field
// from fixed to moving points.
bool writeItkDisplacementField(const std::string& path, const float* components, int m, int n, int o,
                               const NiftiGeometry& fixedGeometry);

// Displacement fields for other tools: vector NIfTI export and Jacobians.
#include "fieldexport.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "image.h"

namespace {

const int headerBytes = 352;
const char* const fieldConvention = "fixed voxel x maps to moving position x + d(x), mm, (i,j,k)";
const char* const itkConvention = "fixed point p maps to moving point p + d(p), mm, LPS";

// Derivative along one axis of extent size at position p with stride step.
double derivative(const float* plane, int64_t at, int p, int size, int64_t step)
{
    if (size == 1)
        return 0.0;
    if (p == 0)
        return double(plane[at + step]) - double(plane[at]);
    if (p == size - 1)
        return double(plane[at]) - double(plane[at - step]);
    return (double(plane[at + step]) - double(plane[at - step])) * 0.5;
}

}  // namespace

bool writeDisplacementField(const std::string& path, const float* field, int m, int n, int o,
                            std::vector<float> voxelSize)
{
    if (voxelSize.size() < 3) {
        printf("File error. Could not write file %s: three voxel sizes are needed.\n", path.c_str());
        return false;
    }
    return writeDisplacementField(path, field, m, n, o, voxelSizeGeometry(voxelSize.data()));
}

namespace {

// Writes three component planes (m*n*o each) as one gzip NIfTI-1 vector volume.
bool writeVectorVolume(const std::string& path, const float* components, int m, int n, int o,
                       const NiftiGeometry& geometry, const char* convention)
{
    if (m < 1 || n < 1 || o < 1 || m > 32767 || n > 32767 || o > 32767) {
        printf("File error. Could not write file %s: a displacement field of %dx%dx%d voxels does not fit "
               "a NIfTI-1 header.\n",
               path.c_str(), m, n, o);
        return false;
    }
    char header[headerBytes];
    createNiftiHeader(header, m, n, o, geometry);
    auto putShort = [&](int offset, int16_t v) { memcpy(header + offset, &v, 2); };
    putShort(40, 5);     // dim[0]: the vector components lie along dim[5]
    putShort(50, 3);     // dim[5]
    putShort(68, 1007);  // intent_code NIFTI_INTENT_VECTOR
    header[123] = 2;     // xyzt_units: millimetres
    strncpy(header + 148, convention, 79);
    strncpy(header + 328, "displacement", 15);
    const size_t bytes = size_t(3 * int64_t(m) * n * o) * sizeof(float);
    if (!writeFileAtomically(path, {{header, headerBytes}, {components, bytes}}, true))
        return false;
    printf("File %s written.\n", path.c_str());
    return true;
}

}  // namespace

bool writeDisplacementField(const std::string& path, const float* field, int m, int n, int o,
                            const NiftiGeometry& geometry)
{
    if (m < 1 || n < 1 || o < 1)
        return writeVectorVolume(path, field, m, n, o, geometry, fieldConvention);
    const float* voxelSize = geometry.voxelSize;
    const int64_t count = int64_t(m) * n * o;
    const float* u = field;
    const float* v = field + count;
    const float* w = field + 2 * count;
    std::vector<float> vectors(size_t(3 * count));
    for (int64_t x = 0; x < count; x++) {
        vectors[size_t(x)] = v[x] * voxelSize[0];
        vectors[size_t(count + x)] = u[x] * voxelSize[1];
        vectors[size_t(2 * count + x)] = w[x] * voxelSize[2];
    }
    return writeVectorVolume(path, vectors.data(), m, n, o, geometry, fieldConvention);
}

bool writeItkDisplacementField(const std::string& path, const float* components, int m, int n, int o,
                               const NiftiGeometry& fixedGeometry)
{
    return writeVectorVolume(path, components, m, n, o, fixedGeometry, itkConvention);
}

void itkDisplacement(float* out, const float* field, int m, int n, int o, const double* fixedToWorld,
                     const double* movingToWorld)
{
    const int64_t count = int64_t(m) * n * o;
    const float* u = field;
    const float* v = field + count;
    const float* w = field + 2 * count;
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                const int64_t at = i + int64_t(m) * (j + int64_t(n) * k);
                const double p[3] = {double(i), double(j), double(k)};
                const double q[3] = {i + double(v[at]), j + double(u[at]), k + double(w[at])};
                double from[3], to[3];
                applyAffine(fixedToWorld, p, from);
                applyAffine(movingToWorld, q, to);
                out[at] = float(-(to[0] - from[0]));  // RAS -> LPS
                out[count + at] = float(-(to[1] - from[1]));
                out[2 * count + at] = float(to[2] - from[2]);
            }
}

namespace {

double det3(const double* t)
{
    return t[0] * (t[5] * t[10] - t[6] * t[9]) - t[1] * (t[4] * t[10] - t[6] * t[8]) +
           t[2] * (t[4] * t[9] - t[5] * t[8]);
}

}  // namespace

double physicalVolumeFactor(const double* fixedToWorld, const double* movingToWorld)
{
    return det3(movingToWorld) / det3(fixedToWorld);
}

void jacobianDeterminant(float* out, const float* field, int m, int n, int o)
{
    const int64_t count = int64_t(m) * n * o;
    const int64_t sj = m, sk = int64_t(m) * n;
    // Rows of the Jacobian follow the axes i, j, k: their displacements are
    // the planes v, u, w.
    const float* rows[3] = {field + count, field, field + 2 * count};
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                int64_t at = i + sj * j + sk * k;
                double J[3][3];
                for (int r = 0; r < 3; r++) {
                    J[r][0] = derivative(rows[r], at, i, m, 1);
                    J[r][1] = derivative(rows[r], at, j, n, sj);
                    J[r][2] = derivative(rows[r], at, k, o, sk);
                    J[r][r] += 1.0;
                }
                double det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) -
                             J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                             J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
                out[at] = float(det);
            }
}

JacobianSummary jacobianSummary(const float* det, int64_t count, const float* mask)
{
    JacobianSummary s{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0,
                      std::numeric_limits<double>::quiet_NaN(), 0};
    int64_t positive = 0, folded = 0, numbers = 0;
    double sumLog = 0.0, sum = 0.0;
    bool any = false;
    auto counted = [&](int64_t x) { return mask == nullptr || mask[x] > 0.0f; };
    for (int64_t x = 0; x < count; x++) {
        if (!counted(x))
            continue;
        s.voxels++;
        double d = det[x];
        if (!std::isnan(d)) {
            if (!any || d < s.minimum)
                s.minimum = d;
            if (!any || d > s.maximum)
                s.maximum = d;
            any = true;
            sum += d;
            numbers++;
        }
        if (d > 0.0) {
            positive++;
            sumLog += std::log(d);
        } else {
            folded++;
        }
    }
    if (numbers > 0)
        s.mean = sum / double(numbers);
    if (positive > 0) {
        // Two passes: the spread of log(det) is small beside its mean.
        double mean = sumLog / double(positive), squares = 0.0;
        for (int64_t x = 0; x < count; x++)
            if (counted(x) && det[x] > 0.0f) {
                double e = std::log(double(det[x])) - mean;
                squares += e * e;
            }
        s.stdLog = std::sqrt(squares / double(positive));
    }
    s.foldingPercent = s.voxels > 0 ? 100.0 * double(folded) / double(s.voxels) : 0.0;
    return s;
}

std::string jacobianMeanSummaryLine(const JacobianSummary& s, bool masked)
{
    char where[64] = "";
    if (masked)
        snprintf(where, sizeof(where), " inside the mask (%lld voxels)", static_cast<long long>(s.voxels));
    char line[300];
    snprintf(line, sizeof(line),
             "Jacobian determinant%s: min %.4f, max %.4f, mean %.4f, std of log %.4f, folding %.3f%% of voxels\n",
             where, s.minimum, s.maximum, s.mean, s.stdLog, s.foldingPercent);
    return line;
}

std::string jacobianSummaryLine(const JacobianSummary& s)
{
    char line[200];
    snprintf(line, sizeof(line), "Jacobian determinant: min %.4f, max %.4f, std of log %.4f, folding %.3f%% of voxels\n",
             s.minimum, s.maximum, s.stdLog, s.foldingPercent);
    return line;
}

// Displacement fields for other tools: vector NIfTI export and import, and Jacobians.
#include "fieldexport.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "image.h"
#include "runtime/fail.h"

namespace {

// The 348 bytes of a NIfTI-1 header plus the 4 extension bytes that follow it; the voxels written
// here start right after.
const int headerBytes = 352;
// These two texts are part of the file format: checkFieldHeader compares the description with them
// exactly, so a changed wording makes fields already on disk unreadable. They must stay within the
// 79 characters that writeVectorVolume copies.
const char* const fieldConvention = "fixed voxel x maps to moving position x + d(x), mm, (i,j,k)";
const char* const itkConvention = "fixed point p maps to moving point p + d(p), mm, LPS";

// Derivative along one axis of extent size at position p with stride step.
double derivative(const float* plane, int64_t at, int p, int size, int64_t step)
{
    // The extent decides first, because a single layer has no neighbour on either side. For the
    // values 1, 4, 9 along an axis the results are 3 at the first, (9 - 1) / 2 = 4 in the middle
    // and 5 at the last.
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
    // Checked before data() is passed on, since the geometry is built from three values.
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
    // The header stores each extent as a signed 16-bit number, hence the limit of 32767.
    if (m < 1 || n < 1 || o < 1 || m > 32767 || n > 32767 || o > 32767) {
        printf("File error. Could not write file %s: a displacement field of %dx%dx%d voxels does not fit "
               "a NIfTI-1 header.\n",
               path.c_str(), m, n, o);
        return false;
    }
    char header[headerBytes];
    createNiftiHeader(header, m, n, o, geometry);
    // memcpy is used because a char buffer gives no alignment guarantee for an int16_t.
    auto putShort = [&](int offset, int16_t v) { memcpy(header + offset, &v, 2); };
    // These fields are set after createNiftiHeader has filled the buffer, so that its own values
    // do not replace them.
    putShort(40, 5);     // dim[0]: the vector components lie along dim[5]
    putShort(50, 3);     // dim[5]
    putShort(68, 1007);  // intent_code NIFTI_INTENT_VECTOR
    header[123] = 2;     // xyzt_units: millimetres
    // The description field has 80 bytes and the intent name 16; copying one less leaves the last
    // byte of each to the header's creator.
    strncpy(header + 148, convention, 79);
    strncpy(header + 328, "displacement", 15);
    // Multiplied in 64 bits: at 12 bytes a voxel, a 600x600x600 field already takes 2,592,000,000
    // bytes, more than an int holds.
    const size_t bytes = size_t(3 * int64_t(m) * n * o) * sizeof(float);
    if (!writeFileAtomically(path, {{header, headerBytes}, {components, bytes}}, Compression::blocks))
        return false;
    printf("File %s written.\n", path.c_str());
    return true;
}

}  // namespace

bool writeDisplacementField(const std::string& path, const float* field, int m, int n, int o,
                            const NiftiGeometry& geometry)
{
    // An empty or negative grid goes straight to writeVectorVolume, which reports it without
    // touching the field, before the count below is used to size a vector.
    if (m < 1 || n < 1 || o < 1)
        return writeVectorVolume(path, field, m, n, o, geometry, fieldConvention);
    const float* voxelSize = geometry.voxelSize;
    const int64_t count = int64_t(m) * n * o;
    const float* u = field;
    const float* v = field + count;
    const float* w = field + 2 * count;
    std::vector<float> vectors(size_t(3 * count));
    for (int64_t x = 0; x < count; x++) {
        // The planes change places as well as units: the file wants the i component first, which
        // is the second plane in memory. A v of 2 voxels at 1.5 mm is stored as 3.0 in component
        // 0. The results go to a new vector, so the caller's field stays in voxels.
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

float voxelComponent(float stored, float voxelSize)
{
    // The division rounds, so the quotient may miss the value that was multiplied by one unit in
    // the last place. Multiplying back tests it and then its two neighbours; the quotient comes
    // first so that it wins when several fit. A NaN matches nothing and is returned as NaN.
    const float quotient = stored / voxelSize;
    for (float candidate : {quotient, std::nextafter(quotient, -HUGE_VALF), std::nextafter(quotient, HUGE_VALF)})
        if (candidate * voxelSize == stored)
            return candidate;
    return quotient;
}

namespace {

[[noreturn]] void refuseField(const std::string& message)
{
    // The message is set between a fixed start and end, so callers pass full sentences with their
    // final full stop.
    throw ProgramError("File error. " + message + " Exiting.\n", 1);
}

// Reads exactly bytes into out; false at the end of the stream or on an error.
bool readBytes(gzFile file, char* out, int64_t bytes)
{
    while (bytes > 0) {
        // gzread takes an unsigned length but returns an int, so a request is capped at 1 GiB to
        // keep the result representable. A short read simply continues the loop. Zero marks the
        // end of the stream and -1 an error; a request for 0 bytes succeeds without reading.
        const int got = gzread(file, out, unsigned(std::min<int64_t>(bytes, 1 << 30)));
        if (got <= 0)
            return false;
        out += got;
        bytes -= got;
    }
    return true;
}

// The header checks of readDisplacementField: the file is one of ours in the
// fixed-voxel convention, on grid.
void checkFieldHeader(const unsigned char* header, const std::string& path, const Grid& grid,
                      const std::string& gridOwner)
{
    auto shortAt = [&](int offset) {
        int16_t v;
        memcpy(&v, header + offset, 2);
        return int(v);
    };
    // The format is settled first, since the offsets and the byte order used below hold only for
    // this kind of file.
    if (niftiKind(header) != NiftiKind::nifti1)
        refuseField(path + " is not a little-endian NIfTI-1 file; give the field vorlithwarp -D wrote.");
    // In order: five dimensions, a single time point, three components, the vector intent and data
    // type 16, which is float32.
    if (shortAt(40) != 5 || shortAt(48) != 1 || shortAt(50) != 3 || shortAt(68) != 1007 || shortAt(70) != 16)
        refuseField(path + " is not a displacement field as vorlithwarp -D writes it (a float32 vector volume of "
                           "three components, dim 5 and intent 1007).");
    // One byte more than the field and zeroed, so the text ends even when all 80 bytes are used.
    char description[81] = {};
    memcpy(description, header + 148, 80);
    // An ITK field has passed the shape test above, as both kinds are written by
    // writeVectorVolume; only the description tells them apart.
    if (strcmp(description, itkConvention) == 0)
        refuseField(path + " holds a field in ITK's convention (LPS mm, from vorlithwarp -F), which does not give "
                           "back the voxel field exactly; give the field vorlithwarp -D writes without -F.");
    if (strcmp(description, fieldConvention) != 0)
        refuseField(path + " does not state the convention of vorlithwarp -D in its description (\"" +
                    std::string(fieldConvention) + "\"); give the field vorlithwarp -D wrote.");
    const int m = shortAt(42), n = shortAt(44), o = shortAt(46);
    if (m != grid.m || n != grid.n || o != grid.o)
        refuseField(formatted("%s holds a field of %dx%dx%d voxels but %s has %dx%dx%d; give the field made on "
                              "that volume's grid.",
                              path.c_str(), m, n, o, gridOwner.c_str(), grid.m, grid.n, grid.o));
}

}  // namespace

std::vector<float> readDisplacementField(const std::string& path, const Grid& grid, const std::string& gridOwner)
{
    // gzopen can fail without setting errno, and a value left from an earlier call would then give
    // a false reason.
    errno = 0;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        refuseField("Could not open the displacement field " + path + ": " +
                    (errno != 0 ? strerror(errno) : "cannot be opened") + ".");
    unsigned char header[headerBytes];
    const bool headerRead = readBytes(file, reinterpret_cast<char*>(header), headerBytes);
    std::vector<float> field;
    try {
        // The result of the header read is tested inside the try, so that the throw passes through
        // the handler that closes the file.
        if (!headerRead)
            refuseField(path + " is not a displacement field: its header is incomplete or unreadable.");
        checkFieldHeader(header, path, grid, gridOwner);
        float voxOffset;
        memcpy(&voxOffset, header + 108, 4);
        // The voxels may start later than the header's end: an offset of 416 skips 64 bytes.
        // Offsets up to 352, NaN and values from 1e9 on skip nothing, which also keeps the
        // conversion to an integer defined.
        const int64_t skip = voxOffset > headerBytes && voxOffset < 1e9f ? int64_t(voxOffset) - headerBytes : 0;
        std::vector<char> scratch(size_t(std::max<int64_t>(skip, 1)));
        const int64_t count = grid.voxelCount();
        std::vector<float> component;  // one component as stored
        try {
            field.resize(fieldPlaneCount * size_t(count));
            component.resize(size_t(count));
        } catch (const std::bad_alloc&) {
            // 16 bytes a voxel are three floats of the result and one of the component buffer; a
            // 512x512x512 grid needs 2.0 GiB.
            refuseField(formatted("Not enough memory to read %s: its %dx%dx%d voxels of three components need "
                                  "%.1f GiB.",
                                  path.c_str(), grid.m, grid.n, grid.o,
                                  double(count) * 16.0 / (1024.0 * 1024.0 * 1024.0)));
        }
        if (!readBytes(file, scratch.data(), skip))
            refuseField(path + " ends before its voxels begin.");
        NiftiGeometry geometry;
        parseNiftiGeometry(header, false, geometry);
        for (int a = 0; a < 3; a++) {
            if (!readBytes(file, reinterpret_cast<char*>(component.data()), count * int64_t(sizeof(float))))
                refuseField(formatted("%s is truncated or damaged: its %dx%dx%d voxels of three components need "
                                      "%lld bytes after the header.",
                                      path.c_str(), grid.m, grid.n, grid.o, static_cast<long long>(count * 12)));
            // The file holds the components in axis order while memory holds u, v, w, so the plane
            // is looked up by axis. This undoes the exchange made in writeDisplacementField.
            // Reading one component at a time keeps the extra memory to a single plane.
            float* plane = fieldPlane(field.data(), fieldPlaneOfAxis(a), count);
            const float voxelSize = geometry.voxelSize[a];
            for (int64_t x = 0; x < count; x++)
                plane[x] = voxelComponent(component[size_t(x)], voxelSize);
        }
        // Read to the end so that a compressed file's check sum is verified.
        char rest[1 << 14];
        while (gzread(file, rest, sizeof(rest)) > 0) {
        }
        // The loop above stops alike at the end and on an error; gzerror tells which. Its text
        // belongs to the open file, so the message is built before gzclose.
        int err = Z_OK;
        const char* why = gzerror(file, &err);
        if (err != Z_OK)
            refuseField(path + " is damaged: " + why + ".");
    } catch (...) {
        // Each failure above leaves through here, so the file is closed once on either path.
        gzclose(file);
        throw;
    }
    gzclose(file);
    printf("Read displacement field with dimensions %dx%dx%d\n", grid.m, grid.n, grid.o);
    return field;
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
                // The field adds to the voxel index before the moving map is applied. Even a zero
                // field therefore gives a displacement wherever the two maps differ.
                const double q[3] = {i + double(v[at]), j + double(u[at]), k + double(w[at])};
                double from[3], to[3];
                applyAffine(fixedToWorld, p, from);
                applyAffine(movingToWorld, q, to);
                // The difference is formed in double and rounded once at the end. With both maps
                // scaling by 2 mm along x, a v of 1 gives 2 in RAS and -2 here; z points the same
                // way in both conventions and keeps its sign.
                out[at] = float(-(to[0] - from[0]));  // RAS -> LPS
                out[count + at] = float(-(to[1] - from[1]));
                out[2 * count + at] = float(to[2] - from[2]);
            }
}

namespace {

double det3(const double* t)
{
    // The map is stored by rows of four, so entries 3, 7 and 11 are the translation and do not
    // enter the determinant.
    return t[0] * (t[5] * t[10] - t[6] * t[9]) - t[1] * (t[4] * t[10] - t[6] * t[8]) +
           t[2] * (t[4] * t[9] - t[5] * t[8]);
}

}  // namespace

double physicalVolumeFactor(const double* fixedToWorld, const double* movingToWorld)
{
    // The fixed map must be invertible. With 1 mm fixed and 2 mm moving voxels the factor is 8.
    return det3(movingToWorld) / det3(fixedToWorld);
}

double jacobianAt(const float* field, int i, int j, int k, int m, int n, int o)
{
    const int64_t count = int64_t(m) * n * o;
    const int64_t sj = m, sk = int64_t(m) * n;
    const int64_t at = i + sj * j + sk * k;
    // Rows of the Jacobian follow the axes i, j, k: their displacements are
    // the planes v, u, w.
    const float* rows[3] = {field + count, field, field + 2 * count};
    double J[3][3];
    for (int r = 0; r < 3; r++) {
        J[r][0] = derivative(rows[r], at, i, m, 1);
        J[r][1] = derivative(rows[r], at, j, n, sj);
        J[r][2] = derivative(rows[r], at, k, o, sk);
        // The mapping is x + d(x), so the identity is added to the derivatives of d. A zero field
        // gives 1, and a v growing by 0.5 per voxel along i gives 1.5.
        J[r][r] += 1.0;
    }
    return J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) - J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
           J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
}

// out must not overlap field: the derivatives of later voxels still read their neighbours there.
void jacobianDeterminant(float* out, const float* field, int m, int n, int o)
{
    const int64_t sj = m, sk = int64_t(m) * n;
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++)
                out[i + sj * j + sk * k] = float(jacobianAt(field, i, j, k, m, n, o));
}

JacobianSummary jacobianSummary(const float* det, int64_t count, const float* mask)
{
    // Minimum, maximum and mean stay NaN when no counted voxel holds a number, so an empty result
    // cannot pass for a measured 0.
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
        // A NaN is left out of the extremes and the mean, yet it fails the test for d > 0 below
        // and counts as folded. For 0.5, 2, -1 and NaN the minimum is -1, the maximum 2, the mean
        // 0.5 and the folding 50%.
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
        // This pass must select the same voxels as the first, because it divides by the count
        // found there. For 0.5 and 2 the mean log is 0 and the spread is log 2, about 0.693.
        for (int64_t x = 0; x < count; x++)
            if (counted(x) && det[x] > 0.0f) {
                double e = std::log(double(det[x])) - mean;
                squares += e * e;
            }
        s.stdLog = std::sqrt(squares / double(positive));
    }
    // A mask that selects nothing gives 0 instead of 0 / 0.
    s.foldingPercent = s.voxels > 0 ? 100.0 * double(folded) / double(s.voxels) : 0.0;
    return s;
}

std::string jacobianMeanSummaryLine(const JacobianSummary& s, bool masked)
{
    // The text stays empty without a mask, so the colon follows the title directly.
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

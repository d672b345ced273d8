// Reading the geometry of a NIfTI-1 header in either byte order.
#include "niftigeometry.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Reads header fields of the file's byte order.
struct FieldReader {
    // Borrowed, not copied: the header bytes must outlive the reader.
    const unsigned char* h;
    bool swap;

    void bytes(int offset, int width, void* out) const
    {
        unsigned char* o = static_cast<unsigned char*>(out);
        // A swapped field is read from its last byte to its first: four bytes at offset 76 come
        // from 79, 78, 77 and 76. The header itself is not changed.
        for (int b = 0; b < width; b++)
            o[b] = h[offset + (swap ? width - 1 - b : b)];
    }
    float real(int offset) const
    {
        float v;
        bytes(offset, 4, &v);
        return v;
    }
    int16_t shortAt(int offset) const
    {
        int16_t v;
        bytes(offset, 2, &v);
        return v;
    }
};

int32_t int32At(const unsigned char* h, bool swap)
{
    int32_t v;
    FieldReader{h, swap}.bytes(0, 4, &v);
    return v;
}

// The quaternion map: rotation from (b, c, d) with a = sqrt(1 - b² - c² - d²),
// the k column negated when qfac (pixdim[0]) is -1, scaled by the voxel size.
void qformMatrix(const NiftiGeometry& g, double* t)
{
    double b = g.quatern[0], c = g.quatern[1], d = g.quatern[2];
    double a2 = 1.0 - (b * b + c * c + d * d);
    // Rounding can push this slightly below zero for a half turn, where the root would give NaN.
    // In that branch the sum of squares is close to 1 or more, so the norm is never zero. A NaN
    // quaternion fails the test, passes through the root and is caught later by finiteMap.
    double a;
    if (a2 < 1e-7) {  // a 180-degree rotation: renormalise (b, c, d)
        const double norm = std::sqrt(b * b + c * c + d * d);
        a = 0.0, b /= norm, c /= norm, d /= norm;
    } else {
        a = std::sqrt(a2);
    }
    const double qfac = g.pixdim0 < 0.0f ? -1.0 : 1.0;
    // For b = c = 0 and d = 1, a is 0 and the matrix is diag(-1, -1, 1), a half turn about z. All
    // three at zero give the identity.
    const double r[9] = {a * a + b * b - c * c - d * d, 2 * (b * c - a * d),         2 * (b * d + a * c),
                         2 * (b * c + a * d),         a * a + c * c - b * b - d * d, 2 * (c * d - a * b),
                         2 * (b * d - a * c),         2 * (c * d + a * b),         a * a + d * d - c * c - b * b};
    // Scaling works on columns because each column is the step in world space for one voxel along
    // that axis.
    const double scale[3] = {g.voxelSize[0], g.voxelSize[1], g.voxelSize[2] * qfac};
    for (int row = 0; row < 3; row++) {
        for (int col = 0; col < 3; col++)
            t[4 * row + col] = r[3 * row + col] * scale[col];
        t[4 * row + 3] = g.qoffset[row];
    }
    t[12] = 0, t[13] = 0, t[14] = 0, t[15] = 1;
}

bool finiteMap(const double* t)
{
    // Only the upper three rows are tested; the last row is always 0 0 0 1.
    for (int e = 0; e < 12; e++)
        if (!std::isfinite(t[e]))
            return false;
    return true;
}

}  // namespace

NiftiKind niftiKind(const unsigned char* header)
{
    if (int32At(header, false) == 348)
        return NiftiKind::nifti1;
    if (int32At(header, true) == 348)
        return NiftiKind::nifti1BigEndian;
    if (int32At(header, false) == 540 || int32At(header, true) == 540)
        return NiftiKind::nifti2;
    return NiftiKind::unknown;
}

void parseNiftiGeometry(const unsigned char* header, bool bigEndian, NiftiGeometry& geometry)
{
    // The reset matters when the object is reused: a voxel size rejected below keeps the default
    // 1, not the value of an earlier file.
    geometry = NiftiGeometry();
    NiftiGeometry& g = geometry;
    const FieldReader f{header, bigEndian};
    g.bigEndian = bigEndian;
    for (int a = 0; a < 3; a++) {
        const float v = f.real(80 + 4 * a);
        if (std::isfinite(v) && v > 0.0f)
            g.voxelSize[a] = v;
    }
    g.pixdim0 = f.real(76);
    g.sclSlope = f.real(112);
    g.sclInter = f.real(116);
    g.xyztUnits = header[123];
    g.qformCode = f.shortAt(252);
    g.sformCode = f.shortAt(254);
    for (int a = 0; a < 3; a++) {
        g.quatern[a] = f.real(256 + 4 * a);
        g.qoffset[a] = f.real(268 + 4 * a);
    }
    for (int e = 0; e < 12; e++) {
        g.srow[e] = f.real(280 + 4 * e);
        g.sform[e] = g.srow[e];
    }
    // This comes after the voxel size, pixdim0, quaternion and offset have been filled in, as it
    // reads them all. It runs even when the qform code is 0.
    qformMatrix(g, g.qform);

    const double* chosen = nullptr;
    if (g.sformCode > 0)
        chosen = g.sform, g.source = 's';
    else if (g.qformCode > 0)
        chosen = g.qform, g.source = 'q';
    // An sform with a non-finite value leads straight to the voxel size; the qform is not tried in
    // its place.
    if (chosen != nullptr && finiteMap(chosen)) {
        memcpy(g.toWorld, chosen, sizeof(g.toWorld));
    } else {
        // A map that does not hold numbers is no map: fall back to the voxel size.
        for (int e = 0; e < 16; e++)
            g.toWorld[e] = e % 5 == 0 ? (e == 15 ? 1.0 : double(g.voxelSize[e / 5])) : 0.0;
        g.source = 'p';
    }
}

bool readNiftiGeometry(const std::string& path, NiftiGeometry& geometry)
{
    geometry = NiftiGeometry();
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    unsigned char h[348];
    const int got = gzread(file, h, sizeof(h));
    gzclose(file);
    // A read error, which gives a negative count, fails here as well as a short file. The geometry
    // has only its defaults at this point.
    if (got != int(sizeof(h)))
        return false;
    const NiftiKind kind = niftiKind(h);
    if (kind == NiftiKind::nifti2)
        return false;
    parseNiftiGeometry(h, kind == NiftiKind::nifti1BigEndian, geometry);
    return true;
}

NiftiGeometry voxelSizeGeometry(const float* voxelSize)
{
    NiftiGeometry g;
    for (int a = 0; a < 3; a++)
        g.voxelSize[a] = voxelSize[a];
    // Voxel (0, 0, 0) lands on (1, 1, 1). With a size of 2 on each axis, voxel (3, 3, 3) lands on
    // (7, -5, -5).
    const float rows[12] = {voxelSize[0], 0, 0, 1, 0, -voxelSize[1], 0, 1, 0, 0, -voxelSize[2], 1};
    for (int e = 0; e < 12; e++) {
        g.srow[e] = rows[e];
        g.sform[e] = rows[e];
    }
    memcpy(g.toWorld, g.sform, sizeof(g.toWorld));
    // A code above 0 is what makes parseNiftiGeometry choose this sform when the written header is
    // read back.
    g.sformCode = 1;
    g.source = 's';
    return g;
}

void multiply4(const double* a, const double* b, double* out)
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            double s = 0.0;
            for (int k = 0; k < 4; k++)
                s += a[4 * r + k] * b[4 * k + c];
            out[4 * r + c] = s;
        }
}

bool invertAffine(const double* t, double* inverse)
{
    const double a = t[0], b = t[1], c = t[2], d = t[4], e = t[5], f = t[6], g = t[8], h = t[9], i = t[10];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    // The negated comparison also catches a NaN determinant, and the second test an overflowed
    // one. inverse is left untouched in these cases.
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det))
        return false;
    const double r[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                         (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                         (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
    for (int row = 0; row < 3; row++) {
        double offset = 0.0;
        for (int col = 0; col < 3; col++) {
            inverse[4 * row + col] = r[3 * row + col];
            // The new offset is minus the inverted 3 x 3 part times the old offset: a scale of 2
            // with offset 1 gives 0.5 and -0.5, so 7 maps back to 3. Offsets of t are read after
            // parts of inverse are written, so the two must not overlap.
            offset -= r[3 * row + col] * t[4 * col + 3];
        }
        inverse[4 * row + 3] = offset;
    }
    inverse[12] = 0, inverse[13] = 0, inverse[14] = 0, inverse[15] = 1;
    return true;
}

void applyAffine(const double* t, const double* p, double* world)
{
    // world must not be the same array as p, because later rows still read the coordinates that
    // the first would have overwritten.
    for (int r = 0; r < 3; r++)
        world[r] = t[4 * r] * p[0] + t[4 * r + 1] * p[1] + t[4 * r + 2] * p[2] + t[4 * r + 3];
}

// Reading the voxel -> world map of a NIfTI-1 header.
#include "niftigeometry.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

float floatAt(const unsigned char* h, int offset)
{
    float v;
    memcpy(&v, h + offset, 4);
    return v;
}

int16_t shortAt(const unsigned char* h, int offset)
{
    int16_t v;
    memcpy(&v, h + offset, 2);
    return v;
}

// The quaternion map: rotation from (b, c, d) with a = sqrt(1 - b² - c² - d²),
// the k column negated when qfac (pixdim[0]) is -1, scaled by the voxel size.
void qformMatrix(const unsigned char* h, const float* size, double* t)
{
    double b = floatAt(h, 256), c = floatAt(h, 260), d = floatAt(h, 264);
    double a2 = 1.0 - (b * b + c * c + d * d);
    double a;
    if (a2 < 1e-7) {  // a 180-degree rotation: renormalise (b, c, d)
        const double norm = std::sqrt(b * b + c * c + d * d);
        a = 0.0, b /= norm, c /= norm, d /= norm;
    } else {
        a = std::sqrt(a2);
    }
    const double qfac = floatAt(h, 76) < 0.0f ? -1.0 : 1.0;
    const double r[9] = {a * a + b * b - c * c - d * d, 2 * (b * c - a * d),         2 * (b * d + a * c),
                         2 * (b * c + a * d),         a * a + c * c - b * b - d * d, 2 * (c * d - a * b),
                         2 * (b * d - a * c),         2 * (c * d + a * b),         a * a + d * d - c * c - b * b};
    const double scale[3] = {size[0], size[1], size[2] * qfac};
    const double offset[3] = {floatAt(h, 268), floatAt(h, 272), floatAt(h, 276)};
    for (int row = 0; row < 3; row++) {
        for (int col = 0; col < 3; col++)
            t[4 * row + col] = r[3 * row + col] * scale[col];
        t[4 * row + 3] = offset[row];
    }
}

}  // namespace

bool readNiftiGeometry(const std::string& path, NiftiGeometry& geometry)
{
    geometry = NiftiGeometry();
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    unsigned char h[348];
    const int got = gzread(file, h, sizeof(h));
    gzclose(file);
    if (got != int(sizeof(h)))
        return false;
    for (int a = 0; a < 3; a++) {
        const float v = floatAt(h, 80 + 4 * a);
        if (std::isfinite(v) && v > 0.0f)
            geometry.voxelSize[a] = v;
    }
    geometry.qformCode = shortAt(h, 252);
    geometry.sformCode = shortAt(h, 254);
    double* t = geometry.toWorld;
    bool finite = true;
    if (geometry.sformCode > 0) {
        for (int e = 0; e < 12; e++)
            t[e] = floatAt(h, 280 + 4 * e);
        geometry.source = 's';
    } else if (geometry.qformCode > 0) {
        qformMatrix(h, geometry.voxelSize, t);
        geometry.source = 'q';
    }
    for (int e = 0; e < 12; e++)
        finite = finite && std::isfinite(t[e]);
    if (geometry.source == 'p' || !finite) {
        // A map that does not hold numbers is no map: fall back to the voxel size.
        for (int e = 0; e < 12; e++)
            t[e] = e % 5 == 0 ? double(geometry.voxelSize[e / 5]) : 0.0;
        geometry.source = 'p';
    }
    t[12] = 0, t[13] = 0, t[14] = 0, t[15] = 1;
    return true;
}

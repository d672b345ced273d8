// Reading a raw dataset scan and resampling its crop box onto the prepared grid.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "runtime/fail.h"
#include "geometry.h"
#include "io/rawio.h"

namespace {

// Turns a raw 16-bit scan into a float volume on the case's prepared grid, and supplies the matrix
// routines for voxels and for point lists. copdAffine reads the samples, derives the slice count,
// takes grid and matrices from the geometry tables and hands them to warpAffine, then shifts and
// clamps the result. copdRequireRawScan builds the same file name but looks only at the file size,
// so it can run well before the costly read. Both report a scan shorter than one slice through
// rawScanFailure.
std::string rawScanName(const char* folder, int caseNumber, char letter)
{
    // Formed without a fixed buffer so that a long folder never truncates the name.
    char tail[64];
    // Case 1 with letter 'i' gives "/copd1_iBHCT.img"; only an int and a char vary, so 64 bytes
    // hold any tail.
    snprintf(tail, sizeof(tail), "/copd%d_%cBHCT.img", caseNumber, letter);
    return std::string(folder) + tail;
}

// Never returns, so callers need no return or else after it.
[[noreturn]] void rawScanFailure(const std::string& name, int64_t samples)
{
    throw ProgramError("Raw scan " + name + " is missing or holds less than one 512 x 512 slice (" +
                           std::to_string(samples) + " samples). Exiting.\n",
                       1);
}

}  // namespace

// Returns quietly or throws. The smallest file accepted has exactly 262144 samples, which is
// 524288 bytes.
void copdRequireRawScan(const char* folder, int caseNumber, char letter)
{
    std::string name = rawScanName(folder, caseNumber, letter);
    std::ifstream file(name, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file size in bytes. A file that does not open counts as 0
    // samples, and an odd last byte is dropped by the division.
    int64_t samples = file ? int64_t(file.tellg()) / int64_t(sizeof(int16_t)) : 0;
    if (samples < copdSliceSamples)
        rawScanFailure(name, samples < 0 ? 0 : samples);
    // Sample counts are 32-bit ints: a larger scan would be read in part.
    if (samples > INT32_MAX) {
        throw ProgramError("Raw scan " + name + " holds " + std::to_string(samples) +
                               " samples, more than this system can index. Exiting.\n",
                           1);
    }
}

Image copdAffine(const char* folder, int caseNumber, char letter)
{
    std::string name = rawScanName(folder, caseNumber, letter);
    printf("reading binary volume from: %s\n", name.c_str());

    std::vector<int16_t> raw;
    try {
        raw = readFile<int16_t>(name.c_str());
    } catch (const std::bad_alloc&) {
        throw ProgramError("Raw scan " + name + " does not fit in memory. Exiting.\n", 1);
    }
    int samples = static_cast<int>(raw.size());
    // Integer division drops an incomplete last slice: 600000 samples give 2 slices and the
    // remaining 75712 samples are not used.
    int D = samples / copdSliceSamples;
    printf("size (%d) of raw scan is %d x %d x %d\n", samples, 512, 512, D);
    if (D < 1)
        rawScanFailure(name, samples);

    int X, Y, Z;
    copdPreparedGrid(caseNumber, X, Y, Z);
    float inhale[16], exhale[16], inverseInhale[16];
    // One call fills all three matrices; the letter then picks the inhale or exhale one for the
    // warp.
    copdTransforms(caseNumber, inhale, exhale, inverseInhale);
    printf("new size of (cropped) affine scan is %d x %d x %d\n", X, Y, Z);

    Image image(Grid{X, Y, Z});
    const int64_t count = image.grid().voxelCount();
    if (letter == 'i')
        warpAffine(image.data.data(), raw.data(), inhale, X, Y, Z, 512, 512, D);
    else if (letter == 'e')
        warpAffine(image.data.data(), raw.data(), exhale, X, Y, Z, 512, 512, D);
    else
        printf("requires letter to be either 'e' for exhale or 'i' for inhale\n");

    // Moves the stored values down by 1024 after interpolation: 1024 becomes 0, while a blended
    // value of -5 would become -1029 and is held at -1024.
    for (int64_t x = 0; x < count; x++)
        image.data[x] = std::max(image.data[x] - 1024.0f, -1024.0f);
    return image;
}

// Works backwards from the output: each output voxel is mapped to an input position and sampled
// there, so every output element gets exactly one value. Both volumes are stored with the first
// axis fastest, and the fourth matrix row is not read.
void warpAffine(float* out, const int16_t* in, const float* transform, int m, int n, int o, int mi, int ni, int oi)
{
    const int64_t inCount = int64_t(mi) * ni * oi;
    // An empty input must skip min_element, whose result would then be the end pointer and could
    // not be read. No position passes the range test in that case, so the whole output is 0.
    const float background = inCount > 0 ? static_cast<float>(*std::min_element(in, in + inCount)) : 0.0f;
    const float* r = transform;
    const int64_t sliceIn = int64_t(mi) * ni;
    for (int k = 0; k < o; k++) {
        for (int j = 0; j < n; j++) {
            for (int i = 0; i < m; i++) {
                const float x = static_cast<float>(i), y = static_cast<float>(j), z = static_cast<float>(k);
                const float px = ((r[0] * x + r[1] * y) + r[2] * z) + r[3];
                const float py = ((r[4] * x + r[5] * y) + r[6] * z) + r[7];
                const float pz = ((r[8] * x + r[9] * y) + r[10] * z) + r[11];
                const float fx = std::floor(px), fy = std::floor(py), fz = std::floor(pz);
                // Kept unless all eight neighbours exist. With mi = 512 the last usable floor is
                // 510: position 510.9 blends samples 510 and 511, while exactly 511 stays
                // background because c[1] would lie past the row.
                float value = background;
                // Compared as floats so that huge or non-finite positions never reach an int.
                if (fx >= 0.0f && fx < float(mi - 1) && fy >= 0.0f && fy < float(ni - 1) && fz >= 0.0f &&
                    fz < float(oi - 1)) {
                    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy), z0 = static_cast<int>(fz);
                    // Fractions in [0, 1) whose eight products sum to 1. With dx = 0.25, dy = dz =
                    // 0 and neighbours 100 and 200, the sum is 0.75 * 100 + 0.25 * 200 = 125.
                    const double dx = double(px) - x0, dy = double(py) - y0, dz = double(pz) - z0;
                    // Steps of 1, mi and sliceIn from c reach the next sample along each axis; the
                    // 64-bit factors keep large offsets from overflowing.
                    const int16_t* c = in + x0 + int64_t(mi) * y0 + sliceIn * z0;
                    double sum = (1.0 - dx) * (1.0 - dy) * (1.0 - dz) * c[0];
                    sum += dx * (1.0 - dy) * (1.0 - dz) * c[1];
                    sum += (1.0 - dx) * dy * (1.0 - dz) * c[mi];
                    sum += dx * dy * (1.0 - dz) * c[mi + 1];
                    sum += (1.0 - dx) * (1.0 - dy) * dz * c[sliceIn];
                    sum += dx * (1.0 - dy) * dz * c[sliceIn + 1];
                    sum += (1.0 - dx) * dy * dz * c[sliceIn + mi];
                    sum += dx * dy * dz * c[sliceIn + mi + 1];
                    value = static_cast<float>(sum);
                }
                out[i + int64_t(m) * (j + int64_t(n) * k)] = value;
            }
        }
    }
}

void homogMult(float* out, const float* transform, const float* in, int count)
{
    for (int i = 0; i < count; i++) {
        // The fourth component of 1 brings in the translation column. All three coordinates are
        // copied before any is written, so out may be the same array as in. With count 300, point
        // 5 sits at 5, 305 and 605.
        const float v[4] = {in[i], in[count + i], in[2 * count + i], 1.0f};
        for (int r = 0; r < 3; r++) {
            float sum = 0.0f;
            for (int c = 0; c < 4; c++)
                sum += transform[4 * r + c] * v[c];
            out[i + r * count] = sum;
        }
    }
}

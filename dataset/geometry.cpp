// Dataset geometry tables and the transforms derived from them.
#include "geometry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"

namespace {

// Holds the spacing and crop boxes of each case and derives the prepared grid and the voxel
// matrices from them. The lookups use caseNumber - 1 without a range check, so requireCopdCase or
// copdCaseValid has to come first. copdPreparedGrid sizes the grid from the inhale box,
// copdTransforms needs that rounded size for the exhale scale, and copdVoxelSize reads its scales
// back from the exhale matrix.
const float spacingTable[copdCases] = {0.625f, 0.645f, 0.652f, 0.59f, 0.647f,
                                       0.633f, 0.625f, 0.586f, 0.664f, 0.742f};

const float boxTable[copdCases][12] = {
    {55, 103, 1, 454, 444, 121, 69, 156, 1, 440, 449, 112},
    {38, 103, 3, 479, 436, 98, 44, 120, 5, 472, 440, 95},
    {33, 102, 3, 472, 420, 120, 46, 107, 4, 466, 420, 108},
    {34, 98, 3, 469, 408, 116, 55, 143, 3, 438, 413, 90},
    {44, 73, 9, 459, 412, 125, 63, 121, 11, 440, 413, 105},
    {52, 117, 5, 455, 387, 107, 66, 151, 8, 439, 402, 98},
    {46, 115, 6, 470, 403, 112, 56, 127, 3, 466, 404, 101},
    {39, 107, 6, 473, 419, 115, 56, 125, 6, 456, 414, 97},
    {33, 103, 5, 469, 410, 110, 51, 113, 6, 458, 411, 93},
    {35, 95, 7, 467, 400, 112, 57, 104, 13, 457, 401, 101},
};

// Rounds half away from zero, as the prepared grid is defined.
int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

// Scales land at 0, 5 and 10 and offsets at 3, 7 and 11, the row-major places that warpAffine and
// homogMult read.
void diagonalTransform(float* t, float si, float sj, float sk, float oi, float oj, float ok)
{
    const float values[16] = {si, 0, 0, oi, 0, sj, 0, oj, 0, 0, sk, ok, 0, 0, 0, 1};
    memcpy(t, values, sizeof(values));
}

}  // namespace

bool copdCaseValid(int caseNumber) { return caseNumber >= 1 && caseNumber <= copdCases; }

void requireCopdCase(int caseNumber)
{
    if (!copdCaseValid(caseNumber))
        refuseOption("Invalid case number " + std::to_string(caseNumber) + " for -C: the dataset has cases 1 to " +
                     std::to_string(copdCases) + ".");
}

float copdSpacing(int caseNumber) { return spacingTable[caseNumber - 1]; }

const float* copdCropBoxes(int caseNumber) { return boxTable[caseNumber - 1]; }

void copdPreparedGrid(int caseNumber, int& X, int& Y, int& Z)
{
    const float* b = copdCropBoxes(caseNumber);
    double a = copdSpacing(caseNumber);
    // The added 1 counts both end voxels. Case 1 gives 400 * 0.625 = 250, 342 * 0.625 = 213.75,
    // rounded to 214, and 121 * 2.5 = 302.5, rounded to 303.
    X = roundHalfAway((double(b[3]) - double(b[0]) + 1.0) * a);
    Y = roundHalfAway((double(b[4]) - double(b[1]) + 1.0) * a);
    Z = roundHalfAway((double(b[5]) - double(b[2]) + 1.0) * double(copdSliceSpacing));
}

void copdTransforms(int caseNumber, float* inhale, float* exhale, float* inverseInhale)
{
    const float* b = copdCropBoxes(caseNumber);
    float a = copdSpacing(caseNumber);
    int X, Y, Z;
    copdPreparedGrid(caseNumber, X, Y, Z);
    // The offsets subtract 1 because the boxes count from 1, and 0.4 is 1 / 2.5. In case 1
    // prepared x = 0 maps to raw voxel 54 and x = 1 to 55.6.
    diagonalTransform(inhale, 1.0f / a, 1.0f / a, 0.4f, b[0] - 1.0f, b[1] - 1.0f, b[2] - 1.0f);
    // Raw exhale voxels per prepared voxel, taken from the rounded grid so that the exhale box is
    // stretched over the same grid: 372 / 250 = 1.488 for case 1 in x.
    float ei = 1.0f / (float(X) / (b[9] - b[6] + 1.0f));
    float ej = 1.0f / (float(Y) / (b[10] - b[7] + 1.0f));
    float ek = 1.0f / (float(Z) / (b[11] - b[8] + 1.0f));
    diagonalTransform(exhale, ei, ej, ek, b[6] - 1.0f, b[7] - 1.0f, b[8] - 1.0f);
    // Undoes the inhale matrix, so the offset is scaled too: in case 1 raw x = 54 gives 54 * 0.625
    // - 33.75 = 0.
    diagonalTransform(inverseInhale, a, a, 2.5f, -(b[0] - 1.0f) * a, -(b[1] - 1.0f) * a, 2.5f * (-(b[2] - 1.0f)));
}

void copdVoxelSize(int caseNumber, char letter, float* size)
{
    size[0] = size[1] = size[2] = 1.0f;
    if (letter != 'e')
        return;
    float inhale[16], exhale[16], inverse[16];
    copdTransforms(caseNumber, inhale, exhale, inverse);
    const float a = copdSpacing(caseNumber);
    size[0] = exhale[0] * a;
    size[1] = exhale[5] * a;
    size[2] = exhale[10] * copdSliceSpacing;
}

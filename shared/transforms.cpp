// Min-convolution with a shifted squared-distance penalty: the lower envelope
// of parabolas along one line, applied along the three axes of a label cube.
#include "transforms.h"

#include <algorithm>
#include <vector>

namespace {

const float minusInfinity = -1e10f;
const float plusInfinity = 1e10f;

// Intersection of the parabolas rooted at v and p (p < v) over the line's
// values f: single-precision sums, double-precision division.
inline float intersection(const float* f, int v, int p)
{
    float difference = (float(v * v) + f[v]) - (float(p * p) + f[p]);
    return float(double(difference) / double(2 * (v - p)));
}

// One line whose values and indices already sit contiguously in valueCopy and
// indexCopy; results go to the strided line.
void transformLine(float* values, int* indices, int n, float offset, int stride, int* positions, float* boundaries,
                   const float* valueCopy, const int* indexCopy)
{
    int h = 0;
    positions[0] = 0;
    boundaries[0] = minusInfinity;
    boundaries[1] = plusInfinity;
    for (int v = 1; v < n; v++) {
        float z = intersection(valueCopy, v, positions[h]);
        // boundaries[0] stands for minus infinity: the first parabola is never
        // dropped, even when z lies at or below -1e10 (huge costs).
        while (h > 0 && boundaries[h] >= z) {
            h--;
            z = intersection(valueCopy, v, positions[h]);
        }
        h++;
        positions[h] = v;
        boundaries[h] = z;
        boundaries[h + 1] = plusInfinity;
    }

    const int last = h;
    h = 0;
    for (int j = 0; j < n; j++) {
        float t = float(j) - offset;
        // The bound on h keeps evaluation inside the envelope when t passes +1e10.
        while (h < last && boundaries[h + 1] < t)
            h++;
        int p = positions[h];
        float d = t - float(p);
        values[size_t(j) * stride] = d * d + valueCopy[p];
        indices[size_t(j) * stride] = indexCopy[p];
    }
}

}  // namespace

void dt1sq(float* values, int* indices, int n, float offset, int stride, int* positions, float* boundaries,
           float* valueCopy, int* indexCopy)
{
    if (n <= 0)
        return;
    // The envelope is built from the copy: the line is unchanged until the
    // evaluation writes it, so this is the same arithmetic on contiguous data.
    for (int p = 0; p < n; p++) {
        valueCopy[p] = values[size_t(p) * stride];
        indexCopy[p] = indices[size_t(p) * stride];
    }
    transformLine(values, indices, n, offset, stride, positions, boundaries, valueCopy, indexCopy);
}

void dt3x(float* cube, int* indexCube, int D, float a, float b, float c)
{
    if (D <= 0)
        return;
    const size_t D2 = size_t(D) * D;
    const size_t J = D2 * D;
    for (size_t l = 0; l < J; l++)
        indexCube[l] = int(l);

    std::vector<int> positions(D);
    std::vector<float> boundaries(size_t(D) + 1);
    std::vector<float> valueCopy(D);
    std::vector<int> indexCopy(D);
    auto line = [&](size_t start, float offset, int stride) {
        dt1sq(cube + start, indexCube + start, D, offset, stride, positions.data(), boundaries.data(),
              valueCopy.data(), indexCopy.data());
    };

    for (int lk = 0; lk < D; lk++)
        for (int li = 0; li < D; li++)
            line(size_t(li) + D2 * lk, -a, D);
    for (int lk = 0; lk < D; lk++)
        for (int lj = 0; lj < D; lj++)
            line(size_t(D) * lj + D2 * lk, -b, 1);
    for (int lj = 0; lj < D; lj++)
        for (int li = 0; li < D; li++)
            line(size_t(li) + size_t(D) * lj, -c, int(D2));

    float smallest = cube[0];
    for (size_t l = 1; l < J; l++)
        if (cube[l] < smallest)
            smallest = cube[l];
    for (size_t l = 0; l < J; l++)
        cube[l] = cube[l] - smallest;
}

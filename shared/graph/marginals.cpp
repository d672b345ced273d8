// From min-marginals to sub-voxel displacements and matched voxels.
#include "marginals.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

int labelCount(int r) { return static_cast<int>(pow(2.0 * r + 1.0, 3.0)); }

// Vertex of the parabola through (-1, lo), (0, c0), (+1, hi), with the mixed
// single/double rounding the results are defined by.
float parabolaVertex(float lo, float c0, float hi)
{
    float negSum = -lo - hi;
    float A = static_cast<float>(static_cast<double>(negSum) * 0.5 + static_cast<double>(c0));
    float bracket = (A - c0) + lo;
    float u = static_cast<float>(static_cast<double>(-bracket) / (2.0 * static_cast<double>(A)));
    // 0/0 for a flat neighbourhood; with nearly equal neighbours A can also
    // round to 0 while the bracket does not, giving an infinite vertex.
    if (!std::isfinite(u))
        u = 0.0f;
    return u;
}

}  // namespace

void subMin(const float* row, float* subLabel, int r, int l)
{
    int D = 2 * r + 1;
    int lk = l / (D * D);
    int e = l - lk * D * D;
    int lj = e / D;
    int li = e - lj * D;
    float c0 = row[l];
    auto at = [&](int i, int j, int k) {
        i = std::min(std::max(i, 0), D - 1);
        j = std::min(std::max(j, 0), D - 1);
        k = std::min(std::max(k, 0), D - 1);
        return row[i + D * (j + D * k)];
    };
    float ui = parabolaVertex(at(li - 1, lj, lk), c0, at(li + 1, lj, lk));
    float uj = parabolaVertex(at(li, lj - 1, lk), c0, at(li, lj + 1, lk));
    float uk = parabolaVertex(at(li, lj, lk - 1), c0, at(li, lj, lk + 1));
    subLabel[0] = ui + static_cast<float>(li - r);
    subLabel[1] = uj + static_cast<float>(lj - r);
    subLabel[2] = uk + static_cast<float>(lk - r);
}

void subMinimum(float* displacements, const float* marginals, const float* field, std::vector<int> keypoints, int r,
                int q, int N)
{
    int J = labelCount(r);
    size_t planeSize = static_cast<size_t>(N);
    float step = static_cast<float>(q);
    for (size_t t = 0; t < keypoints.size(); t++) {
        const float* row = marginals + t * static_cast<size_t>(J);
        int l = 0;
        for (int x = 1; x < J; x++)
            if (row[x] < row[l])
                l = x;
        float s[3];
        subMin(row, s, r, l);
        size_t p = static_cast<size_t>(keypoints[t]);
        displacements[3 * t] = s[0] * step + field[planeSize + p];
        displacements[3 * t + 1] = s[1] * step + field[p];
        displacements[3 * t + 2] = s[2] * step + field[2 * planeSize + p];
    }
}

std::vector<int> correspondencePoints(std::vector<int> keypoints, const int* labels, int r, int q, int m, int n,
                                      int o)
{
    int D = 2 * r + 1;
    int J = labelCount(r);
    std::vector<int> di(J), dj(J), dk(J);
    for (int l = 0; l < J; l++) {
        int lk = l / (D * D);
        int e = l - lk * D * D;
        int lj = e / D;
        int li = e - lj * D;
        di[l] = (li - r) * q;
        dj[l] = (lj - r) * q;
        dk[l] = (lk - r) * q;
    }
    int mn = m * n;
    std::vector<int> matched;
    matched.reserve(keypoints.size());
    for (size_t t = 0; t < keypoints.size(); t++) {
        int p = keypoints[t];
        int k = p / mn;
        int e = p - k * mn;
        int j = e / m;
        int i = e - j * m;
        int l = labels[t];
        int i2 = std::min(std::max(i + di[l], 0), m - 1);
        int j2 = std::min(std::max(j + dj[l], 0), n - 1);
        int k2 = std::min(std::max(k + dk[l], 0), o - 1);
        matched.push_back(i2 + m * j2 + mn * k2);
    }
    return matched;
}

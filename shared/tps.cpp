// Thin-plate-spline interpolation of keypoint displacements to a dense field.
#include "tps.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "interp.h"

namespace {

// Why the spline system would be singular, or an empty string when it is not:
// it needs four keypoints not in one plane, and no keypoint twice.
std::string singularReason(const std::vector<int>& keypoints, const std::vector<int64_t>& pos)
{
    int K = static_cast<int>(keypoints.size());
    if (K < 4)
        return "only " + std::to_string(K) + " keypoints were given";
    std::vector<int> sorted(keypoints);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return "a keypoint (voxel index " + std::to_string(*std::adjacent_find(sorted.begin(), sorted.end())) +
               ") appears twice";
    // Exact integer test for four affinely independent positions.
    auto diff = [&](int p, int c) { return pos[3 * p + c] - pos[c]; };
    int64_t cross[3] = {0, 0, 0};
    bool spanned = false;
    for (int p = 2; p < K && !spanned; p++) {
        cross[0] = diff(1, 1) * diff(p, 2) - diff(1, 2) * diff(p, 1);
        cross[1] = diff(1, 2) * diff(p, 0) - diff(1, 0) * diff(p, 2);
        cross[2] = diff(1, 0) * diff(p, 1) - diff(1, 1) * diff(p, 0);
        spanned = cross[0] != 0 || cross[1] != 0 || cross[2] != 0;
    }
    for (int p = 3; p < K && spanned; p++)
        if (cross[0] * diff(p, 0) + cross[1] * diff(p, 1) + cross[2] * diff(p, 2) != 0)
            return "";
    return "all " + std::to_string(K) + " keypoints lie in one plane";
}

// Fits the spline and stores its weights as floats, column by column (K kernel
// weights, then a0..a3). The system is built and factorised in place, since it
// is the one allocation that grows with K squared; it is gone on return.
bool solveSpline(float* weights, const std::vector<int64_t>& pos, const float* displacements, int K)
{
    int t = K + 4;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(t, t);
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(t, 3);
    for (int q = 0; q < K; q++) {
        for (int p = 0; p < K; p++) {
            int64_t di = pos[3 * p] - pos[3 * q], dj = pos[3 * p + 1] - pos[3 * q + 1];
            int64_t dk = pos[3 * p + 2] - pos[3 * q + 2];
            double d2 = static_cast<double>(di * di + dj * dj + dk * dk);
            A(p, q) = std::sqrt(std::max(d2, 1e-20));
        }
        for (int c = 0; c < 4; c++) {
            double affine = c == 0 ? 1.0 : static_cast<double>(pos[3 * q + c - 1]);
            A(q, K + c) = affine;
            A(K + c, q) = affine;
        }
        for (int c = 0; c < 3; c++)
            B(q, c) = static_cast<double>(pos[3 * q + c]) + static_cast<double>(displacements[3 * size_t(q) + c]);
    }
    Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(A);
    Eigen::MatrixXd W = qr.solve(B);
    if (!W.allFinite())
        return false;
    for (int c = 0; c < 3; c++)
        for (int p = 0; p < t; p++)
            weights[size_t(c) * t + p] = static_cast<float>(W(p, c));
    return true;
}

// Spline value at (x, y, z) for one output column: kernel terms in list order,
// then the affine part term by term.
struct Spline {
    int K;
    const float *ki, *kj, *kk;  // keypoint positions
    const float* w[3];          // K kernel weights then a0..a3, per column
};

void evaluatePoint(const Spline& s, float x, float y, float z, float* f)
{
    float f0 = 0.0f, f1 = 0.0f, f2 = 0.0f;
    for (int p = 0; p < s.K; p++) {
        float dx = x - s.ki[p], dy = y - s.kj[p], dz = z - s.kk[p];
        float r = std::sqrt(dx * dx + dy * dy + dz * dz);
        f0 += s.w[0][p] * r;
        f1 += s.w[1][p] * r;
        f2 += s.w[2][p] * r;
    }
    float acc[3] = {f0, f1, f2};
    for (int c = 0; c < 3; c++) {
        const float* a = s.w[c] + s.K;
        f[c] = acc[c] + a[0] + a[1] * x + a[2] * y + a[3] * z;
    }
}

#ifdef __SSE2__
// Eight points along x at once; each lane adds its terms in the same order as
// evaluatePoint, so the results are identical.
void evaluateEight(const Spline& s, const float* x, float y, float z, float (*f)[8])
{
    __m128 xa = _mm_loadu_ps(x), xb = _mm_loadu_ps(x + 4);
    __m128 f0a = _mm_setzero_ps(), f1a = _mm_setzero_ps(), f2a = _mm_setzero_ps();
    __m128 f0b = _mm_setzero_ps(), f1b = _mm_setzero_ps(), f2b = _mm_setzero_ps();
    for (int p = 0; p < s.K; p++) {
        float dy = y - s.kj[p], dz = z - s.kk[p];
        __m128 dy2 = _mm_set1_ps(dy * dy), dz2 = _mm_set1_ps(dz * dz);
        __m128 ip = _mm_set1_ps(s.ki[p]);
        __m128 dxa = _mm_sub_ps(xa, ip), dxb = _mm_sub_ps(xb, ip);
        __m128 ra = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dxa, dxa), dy2), dz2));
        __m128 rb = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dxb, dxb), dy2), dz2));
        __m128 w0 = _mm_set1_ps(s.w[0][p]), w1 = _mm_set1_ps(s.w[1][p]), w2 = _mm_set1_ps(s.w[2][p]);
        f0a = _mm_add_ps(f0a, _mm_mul_ps(w0, ra));
        f0b = _mm_add_ps(f0b, _mm_mul_ps(w0, rb));
        f1a = _mm_add_ps(f1a, _mm_mul_ps(w1, ra));
        f1b = _mm_add_ps(f1b, _mm_mul_ps(w1, rb));
        f2a = _mm_add_ps(f2a, _mm_mul_ps(w2, ra));
        f2b = _mm_add_ps(f2b, _mm_mul_ps(w2, rb));
    }
    float acc[3][8];
    _mm_storeu_ps(acc[0], f0a), _mm_storeu_ps(acc[0] + 4, f0b);
    _mm_storeu_ps(acc[1], f1a), _mm_storeu_ps(acc[1] + 4, f1b);
    _mm_storeu_ps(acc[2], f2a), _mm_storeu_ps(acc[2] + 4, f2b);
    for (int c = 0; c < 3; c++) {
        const float* a = s.w[c] + s.K;
        for (int l = 0; l < 8; l++)
            f[c][l] = acc[c][l] + a[0] + a[1] * x[l] + a[2] * y + a[3] * z;
    }
}
#endif

// Coarse field (planes u, v, w of mc*nc*oc): spline value minus the position
// at every coarse point (3a+1, 3b+1, 3c+1).
void evaluateCoarse(float* coarse, const Spline& s, int mc, int nc, int oc)
{
    size_t plane = size_t(int64_t(mc) * nc * oc);
    for (int c = 0; c < oc; c++)
        for (int b = 0; b < nc; b++) {
            float y = static_cast<float>(3 * b + 1), z = static_cast<float>(3 * c + 1);
            size_t row = size_t(int64_t(mc) * (b + int64_t(nc) * c));
            int a = 0;
#ifdef __SSE2__
            for (; a < mc; a += 8) {
                float x[8], f[3][8];
                for (int l = 0; l < 8; l++)
                    x[l] = static_cast<float>(3 * (a + l) + 1);  // lanes past the row are dropped
                evaluateEight(s, x, y, z, f);
                for (int l = 0; l < 8 && a + l < mc; l++) {
                    coarse[row + a + l] = f[1][l] - y;
                    coarse[plane + row + a + l] = f[0][l] - x[l];
                    coarse[2 * plane + row + a + l] = f[2][l] - z;
                }
            }
#endif
            for (; a < mc; a++) {
                float x = static_cast<float>(3 * a + 1), f[3];
                evaluatePoint(s, x, y, z, f);
                coarse[row + a] = f[1] - y;
                coarse[plane + row + a] = f[0] - x;
                coarse[2 * plane + row + a] = f[2] - z;
            }
        }
}

}  // namespace

bool tpsDenseField(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o)
{
    memset(field, 0, sizeof(float) * 3 * size_t(int64_t(m) * n * o));
    if (m < 3 || n < 3 || o < 3) {
        printf("Dense field not computed: the grid %dx%dx%d has fewer than 3 voxels along an axis.\n", m, n, o);
        return false;
    }
    int K = static_cast<int>(keypoints.size());
    int64_t mn = int64_t(m) * n;
    std::vector<int64_t> pos(3 * size_t(K));
    for (int p = 0; p < K; p++) {
        int64_t k = keypoints[p] / mn, rest = keypoints[p] - k * mn;
        int64_t j = rest / m;
        pos[3 * p] = rest - j * m, pos[3 * p + 1] = j, pos[3 * p + 2] = k;
    }
    std::string reason = singularReason(keypoints, pos);
    if (!reason.empty()) {
        printf("Dense field not computed: %s; the thin-plate spline needs at least four distinct keypoints not all "
               "in one plane.\n", reason.c_str());
        return false;
    }

    int t = K + 4;
    std::vector<float> weights(3 * size_t(t));
    if (!solveSpline(weights.data(), pos, displacements, K)) {
        printf("Dense field not computed: the thin-plate-spline system of %d keypoints has no finite solution.\n", K);
        return false;
    }
    std::vector<float> ki(K), kj(K), kk(K);
    for (int p = 0; p < K; p++) {
        ki[p] = static_cast<float>(pos[3 * p]);
        kj[p] = static_cast<float>(pos[3 * p + 1]);
        kk[p] = static_cast<float>(pos[3 * p + 2]);
    }
    Spline spline{K, ki.data(), kj.data(), kk.data(), {weights.data(), weights.data() + t, weights.data() + 2 * t}};
    int mc = m / 3, nc = n / 3, oc = o / 3;
    std::vector<float> coarse(3 * size_t(int64_t(mc) * nc * oc));
    evaluateCoarse(coarse.data(), spline, mc, nc, oc);
    upsampleDeformations2(field, coarse.data(), m, n, o, mc, nc, oc);
    return true;
}

// Thin-plate-spline interpolation of keypoint displacements to a dense field.
#include "tps.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "volume/grid.h"
#include "volume/interp.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "runtime/simd.h"

#ifdef VORLITH_X86_SIMD
#include <immintrin.h>
#endif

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

// The spline system: kernel block, affine border (1, i, j, k) and a zero
// corner, with the keypoints' target positions as right-hand sides. Columns
// are filled in parallel; every element is computed on its own.
void assembleSystem(Eigen::MatrixXd& A, Eigen::MatrixXd& B, const std::vector<int64_t>& pos,
                    const float* displacements, int K)
{
    int t = K + 4;
    A.resize(t, t);
    B.resize(t, 3);
    parallelFor(t, [&](int64_t begin, int64_t end) {
        for (int64_t q = begin; q < end; q++) {
            double* col = A.data() + q * t;
            if (q < K) {
                for (int p = 0; p < K; p++) {
                    int64_t di = pos[3 * p] - pos[3 * q], dj = pos[3 * p + 1] - pos[3 * q + 1];
                    int64_t dk = pos[3 * p + 2] - pos[3 * q + 2];
                    double d2 = static_cast<double>(di * di + dj * dj + dk * dk);
                    col[p] = std::sqrt(std::max(d2, 1e-20));
                }
                for (int c = 0; c < 4; c++)
                    col[K + c] = c == 0 ? 1.0 : static_cast<double>(pos[3 * q + c - 1]);
            } else {
                int c = static_cast<int>(q - K);
                for (int p = 0; p < K; p++)
                    col[p] = c == 0 ? 1.0 : static_cast<double>(pos[3 * p + c - 1]);
                for (int r = K; r < t; r++)
                    col[r] = 0.0;
            }
        }
    }, 16);
    B.setZero();
    for (int q = 0; q < K; q++)
        for (int c = 0; c < 3; c++)
            B(q, c) = static_cast<double>(pos[3 * q + c]) + static_cast<double>(displacements[3 * size_t(q) + c]);
}

#ifdef VORLITH_HAVE_OPENBLAS
}  // namespace

// LAPACK and BLAS from OpenBLAS, called single-threaded from our own workers.
extern "C" {
void dgeqrt3_(const int* m, const int* n, double* a, const int* lda, double* t, const int* ldt, int* info);
void dlarfb_(const char* side, const char* trans, const char* direct, const char* storev, const int* m, const int* n,
             const int* k, const double* v, const int* ldv, const double* t, const int* ldt, double* c, const int* ldc,
             double* work, const int* ldwork, size_t, size_t, size_t, size_t);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, size_t, size_t, size_t,
            size_t);
void openblas_set_num_threads(int);
}

namespace {

// Panel width and trailing column block width. Both are fixed, so every
// column sees the same sequence of block reflectors, computed the same way,
// whatever the number of workers.
const int panelWidth = 128, blockWidth = 256;

// Householder QR in place, panel by panel: the panel's reflectors and their
// triangular factor come from a recursive QR (dgeqrt3), then the trailing
// columns are updated block by block, one worker per block. The worker that
// updates the next panel factorises it at once, so the panels, the one serial
// step, overlap with the rest of the update. rhs (t x nrhs, may be null)
// receives Q^T rhs.
void blockedQr(double* a, int t, double* rhs, int nrhs)
{
    openblas_set_num_threads(1);
    int panels = (t + panelWidth - 1) / panelWidth;
    std::vector<double> factors(2 * size_t(panelWidth) * panelWidth);
    auto factor = [&](int k) {
        int j0 = k * panelWidth, w = std::min(panelWidth, t - j0), rows = t - j0, info = 0;
        double* T = factors.data() + size_t(k % 2) * panelWidth * panelWidth;
        dgeqrt3_(&rows, &w, a + j0 + size_t(j0) * t, &t, T, &panelWidth, &info);
    };
    struct Block {
        double* c;
        int width, ldc;
        bool panel;
    };
    progressStart("factorising the spline system", panels);
    factor(0);
    for (int k = 0; k < panels; k++) {
        int j0 = k * panelWidth, w = std::min(panelWidth, t - j0), rows = t - j0;
        const double* V = a + j0 + size_t(j0) * t;
        const double* T = factors.data() + size_t(k % 2) * panelWidth * panelWidth;
        std::vector<Block> blocks;
        int next = j0 + w;
        if (next < t)
            blocks.push_back({a + j0 + size_t(next) * t, std::min(panelWidth, t - next), t, true});
        for (int c = next + panelWidth; c < t; c += blockWidth)
            blocks.push_back({a + j0 + size_t(c) * t, std::min(blockWidth, t - c), t, false});
        if (rhs)
            blocks.push_back({rhs + j0, nrhs, t, false});
        parallelFor(static_cast<int64_t>(blocks.size()), [&](int64_t begin, int64_t end) {
            std::vector<double> work;
            for (int64_t b = begin; b < end; b++) {
                const Block& blk = blocks[b];
                work.resize(size_t(blk.width) * w);
                dlarfb_("L", "T", "F", "C", &rows, &blk.width, &w, V, &t, T, &panelWidth, blk.c, &blk.ldc,
                        work.data(), &blk.width, 1, 1, 1, 1);
                if (blk.panel)
                    factor(k + 1);
            }
        });
        progressAdvance(1);
    }
    progressEnd();
}

// The blocked QR, then R W = Q^T B by back substitution; as Eigen's solve.
Eigen::MatrixXd solveBlocked(Eigen::MatrixXd& A, Eigen::MatrixXd B)
{
    int t = static_cast<int>(A.rows()), nrhs = static_cast<int>(B.cols());
    blockedQr(A.data(), t, B.data(), nrhs);
    double one = 1.0;
    dtrsm_("L", "U", "N", "N", &t, &nrhs, &one, A.data(), &t, B.data(), &t, 1, 1, 1, 1);
    return B;
}
#endif

// Fits the spline and stores its weights as floats, column by column (K kernel
// weights, then a0..a3). The system is built and factorised in place, since it
// is the one allocation that grows with K squared; it is gone on return.
bool solveSpline(float* weights, const std::vector<int64_t>& pos, const float* displacements, int K, bool plain,
                 double smoothing = 0.0)
{
    int t = K + 4;
    Eigen::MatrixXd A, B, W;
    assembleSystem(A, B, pos, displacements, K);
    if (smoothing > 0)
        for (int q = 0; q < K; q++)
            A(q, q) -= smoothing;
#ifdef VORLITH_HAVE_OPENBLAS
    // LAPACK's 32-bit indices bound the size of the fast path.
    if (!plain && int64_t(t) * t < (int64_t(1) << 31))
        W = solveBlocked(A, B);
    else
#endif
    {
        (void)plain;
        Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(A);
        W = qr.solve(B);
    }
    A.resize(0, 0);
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

#ifdef VORLITH_X86_SIMD
// Eight points along x at once; each lane adds its terms in the same order as
// evaluatePoint, so the results are identical.
__attribute__((target("sse2"))) void evaluateEight(const Spline& s, const float* x, float y, float z, float (*f)[8])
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

// Sixteen points along x in two registers of eight; the same operations per
// lane as evaluatePoint (no fused multiply-add, a correctly rounded sqrt).
__attribute__((target("avx2"))) void evaluateSixteen(const Spline& s, const float* x, float y, float z,
                                                      float (*f)[16])
{
    __m256 xa = _mm256_loadu_ps(x), xb = _mm256_loadu_ps(x + 8);
    __m256 f0a = _mm256_setzero_ps(), f1a = _mm256_setzero_ps(), f2a = _mm256_setzero_ps();
    __m256 f0b = _mm256_setzero_ps(), f1b = _mm256_setzero_ps(), f2b = _mm256_setzero_ps();
    for (int p = 0; p < s.K; p++) {
        float dy = y - s.kj[p], dz = z - s.kk[p];
        __m256 dy2 = _mm256_set1_ps(dy * dy), dz2 = _mm256_set1_ps(dz * dz);
        __m256 ip = _mm256_set1_ps(s.ki[p]);
        __m256 dxa = _mm256_sub_ps(xa, ip), dxb = _mm256_sub_ps(xb, ip);
        __m256 ra = _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dxa, dxa), dy2), dz2));
        __m256 rb = _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dxb, dxb), dy2), dz2));
        __m256 w0 = _mm256_set1_ps(s.w[0][p]), w1 = _mm256_set1_ps(s.w[1][p]), w2 = _mm256_set1_ps(s.w[2][p]);
        f0a = _mm256_add_ps(f0a, _mm256_mul_ps(w0, ra));
        f0b = _mm256_add_ps(f0b, _mm256_mul_ps(w0, rb));
        f1a = _mm256_add_ps(f1a, _mm256_mul_ps(w1, ra));
        f1b = _mm256_add_ps(f1b, _mm256_mul_ps(w1, rb));
        f2a = _mm256_add_ps(f2a, _mm256_mul_ps(w2, ra));
        f2b = _mm256_add_ps(f2b, _mm256_mul_ps(w2, rb));
    }
    float acc[3][16];
    _mm256_storeu_ps(acc[0], f0a), _mm256_storeu_ps(acc[0] + 8, f0b);
    _mm256_storeu_ps(acc[1], f1a), _mm256_storeu_ps(acc[1] + 8, f1b);
    _mm256_storeu_ps(acc[2], f2a), _mm256_storeu_ps(acc[2] + 8, f2b);
    for (int c = 0; c < 3; c++) {
        const float* a = s.w[c] + s.K;
        for (int l = 0; l < 16; l++)
            f[c][l] = acc[c][l] + a[0] + a[1] * x[l] + a[2] * y + a[3] * z;
    }
}

#endif

// One row (b, c) of the coarse field: spline value minus the position at
// every coarse point (3a+1, 3b+1, 3c+1), one point at a time.
void evaluateRowPlain(float* coarse, const Spline& s, int mc, int nc, int oc, int b, int c)
{
    size_t plane = size_t(int64_t(mc) * nc * oc);
    float y = static_cast<float>(3 * b + 1), z = static_cast<float>(3 * c + 1);
    size_t row = size_t(int64_t(mc) * (b + int64_t(nc) * c));
    for (int a = 0; a < mc; a++) {
        float x = static_cast<float>(3 * a + 1), f[3];
        evaluatePoint(s, x, y, z, f);
        coarse[row + a] = f[1] - y;
        coarse[plane + row + a] = f[0] - x;
        coarse[2 * plane + row + a] = f[2] - z;
    }
}

#ifdef VORLITH_X86_SIMD
// The row in groups of Lanes points; lanes past the row are dropped.
template <int Lanes, void (*group)(const Spline&, const float*, float, float, float (*)[Lanes])>
void evaluateRowGroups(float* coarse, const Spline& s, int mc, int nc, int oc, int b, int c)
{
    size_t plane = size_t(int64_t(mc) * nc * oc);
    float y = static_cast<float>(3 * b + 1), z = static_cast<float>(3 * c + 1);
    size_t row = size_t(int64_t(mc) * (b + int64_t(nc) * c));
    for (int a = 0; a < mc; a += Lanes) {
        float x[Lanes], f[3][Lanes];
        for (int l = 0; l < Lanes; l++)
            x[l] = static_cast<float>(3 * (a + l) + 1);
        group(s, x, y, z, f);
        for (int l = 0; l < Lanes && a + l < mc; l++) {
            coarse[row + a + l] = f[1][l] - y;
            coarse[plane + row + a + l] = f[0][l] - x[l];
            coarse[2 * plane + row + a + l] = f[2][l] - z;
        }
    }
}
#endif

using RowEvaluator = void (*)(float*, const Spline&, int, int, int, int, int);
const SimdKernel<RowEvaluator> rowKernel("spline.row", evaluateRowPlain
#ifdef VORLITH_X86_SIMD
                                         ,
                                         {{SimdPath::sse2, evaluateRowGroups<8, evaluateEight>},
                                          {SimdPath::avx2, evaluateRowGroups<16, evaluateSixteen>}}
#endif
);

// The coarse field, row by row on all workers; each point is computed alone,
// so the split cannot change a value.
void evaluateCoarse(float* coarse, const Spline& s, int mc, int nc, int oc)
{
    int64_t rows = int64_t(nc) * oc;
    progressStart("evaluating the spline", rows);
    const RowEvaluator evaluateRow = rowKernel.select();
    parallelFor(rows, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++)
            evaluateRow(coarse, s, mc, nc, oc, static_cast<int>(r % nc), static_cast<int>(r / nc));
        progressAdvance(end - begin);
    });
    progressEnd();
}

// The coarse field (samples at 3c + 1) upsampled with every sample at its
// own voxel, trilinear between samples, the border samples held outside.
void upsampleCentred(float* field, const float* coarse, int m, int n, int o, int mc, int nc, int oc)
{
    const size_t fine = size_t(int64_t(m) * n * o), planeSize = size_t(int64_t(mc) * nc * oc);
    auto axis = [](int x, int count, int& a, float& t) {
        float f = std::min(std::max((float(x) - 1.0f) / 3.0f, 0.0f), float(count - 1));
        a = std::min(int(f), count - 2 < 0 ? 0 : count - 2);
        t = f - float(a);
    };
    parallelFor(int64_t(n) * o, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++) {
            int j = int(r % n), k = int(r / n), b = 0, c = 0;
            float tb = 0, tc = 0;
            axis(j, nc, b, tb);
            axis(k, oc, c, tc);
            int b1 = std::min(b + 1, nc - 1), c1 = std::min(c + 1, oc - 1);
            for (int i = 0; i < m; i++) {
                int a = 0;
                float ta = 0;
                axis(i, mc, a, ta);
                int a1 = std::min(a + 1, mc - 1);
                for (int plane = 0; plane < 3; plane++) {
                    const float* q = coarse + plane * planeSize;
                    auto at = [&](int x, int y, int z) { return q[x + size_t(mc) * (y + size_t(nc) * z)]; };
                    float v0 = (1 - ta) * at(a, b, c) + ta * at(a1, b, c);
                    float v1 = (1 - ta) * at(a, b1, c) + ta * at(a1, b1, c);
                    float v2 = (1 - ta) * at(a, b, c1) + ta * at(a1, b, c1);
                    float v3 = (1 - ta) * at(a, b1, c1) + ta * at(a1, b1, c1);
                    field[plane * fine + size_t(i) + size_t(m) * size_t(r)] =
                        (1 - tc) * ((1 - tb) * v0 + tb * v1) + tc * ((1 - tb) * v2 + tb * v3);
                }
            }
        }
    });
}

bool denseField(float* field, const float* displacements, const std::vector<int>& keypoints, int m, int n, int o,
                bool plain, const TpsSettings& settings = TpsSettings())
{
    memset(field, 0, sizeof(float) * 3 * size_t(int64_t(m) * n * o));
    if (m < 3 || n < 3 || o < 3) {
        printf("Dense field not computed: the grid %dx%dx%d has fewer than 3 voxels along an axis.\n", m, n, o);
        return false;
    }
    int K = static_cast<int>(keypoints.size());
    std::vector<int64_t> pos(3 * size_t(K));
    for (int p = 0; p < K; p++) {
        const VoxelCoordinates c = voxelCoordinates(keypoints[p], Grid{m, n, o});
        pos[3 * p] = c.i, pos[3 * p + 1] = c.j, pos[3 * p + 2] = c.k;
    }
    std::string reason = singularReason(keypoints, pos);
    if (!reason.empty()) {
        printf("Dense field not computed: %s; the thin-plate spline needs at least four distinct keypoints not all "
               "in one plane.\n", reason.c_str());
        return false;
    }

    int t = K + 4;
    std::vector<float> weights(3 * size_t(t));
    if (!solveSpline(weights.data(), pos, displacements, K, plain, settings.smoothing)) {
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
    if (settings.centred)
        upsampleCentred(field, coarse.data(), m, n, o, mc, nc, oc);
    else
        upsampleDeformations2(field, coarse.data(), m, n, o, mc, nc, oc);
    return true;
}

}  // namespace

bool tpsDenseField(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o)
{
    return denseField(field, displacements, keypoints, m, n, o, false);
}

bool tpsDenseFieldWith(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o,
                       const TpsSettings& settings)
{
    return denseField(field, displacements, keypoints, m, n, o, false, settings);
}

bool tpsDenseFieldPlain(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o)
{
    return denseField(field, displacements, keypoints, m, n, o, true);
}

bool tpsFactoriseBlocked(double* a, int t)
{
#ifdef VORLITH_HAVE_OPENBLAS
    if (t > 0 && int64_t(t) * t < (int64_t(1) << 31)) {
        blockedQr(a, t, nullptr, 0);
        return true;
    }
#endif
    (void)a, (void)t;
    return false;
}

// Thin-plate-spline interpolation of keypoint displacements to a dense field.
#include "tps.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "io/fieldexport.h"
#include "volume/filters.h"
#include "volume/grid.h"
#include "volume/interp.h"
#include "runtime/fail.h"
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
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, size_t, size_t);
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, size_t, size_t);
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

// The lower triangle of a symmetric n x n matrix in square tiles of
// tileSize (the last row and column of tiles narrower), each tile
// column-major with its own height as leading dimension: about half the
// memory of the full matrix. Tiles are allocated by allocate(i, j), so the
// workers that fill them also touch their pages first.
const int tileSize = 256;

struct LowerTiles {
    int n = 0, count = 0;
    std::vector<std::vector<double>> tiles;  // tile (i, j), i >= j, at i (i + 1) / 2 + j

    explicit LowerTiles(int size)
        : n(size), count((size + tileSize - 1) / tileSize), tiles(size_t(count) * (count + 1) / 2)
    {
    }
    int height(int i) const { return std::min(tileSize, n - i * tileSize); }
    double* allocate(int i, int j)
    {
        std::vector<double>& t = tiles[size_t(i) * (i + 1) / 2 + j];
        t.resize(size_t(height(i)) * height(j));
        return t.data();
    }
    double* tile(int i, int j) { return tiles[size_t(i) * (i + 1) / 2 + j].data(); }
};

// Right-looking tiled Cholesky factorisation L L^T in place. Every tile sees
// the same sequence of operations whatever the number of workers, so the
// factor is the same to the bit. False when a pivot is not positive.
bool tiledCholesky(LowerTiles& a)
{
    openblas_set_num_threads(1);
    const double one = 1.0, minusOne = -1.0;
    progressStart("Factorising the spline system", a.count);
    for (int k = 0; k < a.count; k++) {
        int hk = a.height(k), info = 0;
        dpotrf_("L", &hk, a.tile(k, k), &hk, &info, 1);
        if (info != 0) {
            progressEnd();
            return false;
        }
        parallelFor(a.count - k - 1, [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; b++) {
                int i = k + 1 + static_cast<int>(b), hi = a.height(i);
                dtrsm_("R", "L", "T", "N", &hi, &hk, &one, a.tile(k, k), &hk, a.tile(i, k), &hi, 1, 1, 1, 1);
            }
        });
        std::vector<std::pair<int, int>> updates;
        for (int i = k + 1; i < a.count; i++)
            for (int j = k + 1; j <= i; j++)
                updates.push_back({i, j});
        parallelFor(static_cast<int64_t>(updates.size()), [&](int64_t begin, int64_t end) {
            for (int64_t u = begin; u < end; u++) {
                int i = updates[u].first, j = updates[u].second, hi = a.height(i), hj = a.height(j);
                if (i == j)
                    dsyrk_("L", "N", &hi, &hk, &minusOne, a.tile(i, k), &hi, &one, a.tile(i, i), &hi, 1, 1);
                else
                    dgemm_("N", "T", &hi, &hj, &hk, &minusOne, a.tile(i, k), &hi, a.tile(j, k), &hj, &one,
                           a.tile(i, j), &hi, 1, 1);
            }
        });
        progressAdvance(1);
    }
    progressEnd();
    return true;
}

// L L^T x = b for the columns of b (n x nrhs, column-major) in place: forward
// then back substitution tile row by tile row.
void tiledCholeskySolve(LowerTiles& l, double* b, int nrhs)
{
    const double one = 1.0, minusOne = -1.0;
    int n = l.n;
    for (int k = 0; k < l.count; k++) {
        int hk = l.height(k);
        double* bk = b + size_t(k) * tileSize;
        dtrsm_("L", "L", "N", "N", &hk, &nrhs, &one, l.tile(k, k), &hk, bk, &n, 1, 1, 1, 1);
        parallelFor(l.count - k - 1, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; r++) {
                int i = k + 1 + static_cast<int>(r), hi = l.height(i);
                dgemm_("N", "N", &hi, &nrhs, &hk, &minusOne, l.tile(i, k), &hi, bk, &n, &one,
                       b + size_t(i) * tileSize, &n, 1, 1);
            }
        });
    }
    for (int k = l.count - 1; k >= 0; k--) {
        int hk = l.height(k);
        double* bk = b + size_t(k) * tileSize;
        dtrsm_("L", "L", "T", "N", &hk, &nrhs, &one, l.tile(k, k), &hk, bk, &n, 1, 1, 1, 1);
        parallelFor(k, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; i++) {
                int hi = l.height(static_cast<int>(i));
                dgemm_("T", "N", &hi, &nrhs, &hk, &minusOne, l.tile(k, static_cast<int>(i)), &hk, bk, &n, &one,
                       b + size_t(i) * tileSize, &n, 1, 1);
            }
        });
    }
}
#endif

// The symmetric solve of the spline system [A P; P^T 0] [w; c] = [b; 0].
// With P = [1 i j k] = Q [R; 0] and Q = [Q1 Q2], P^T w = 0 makes w = Q2 y,
// and then Z y = -Q2^T b with Z = -Q2^T A Q2, positive definite for distinct
// keypoints (the kernel r is conditionally negative definite); the affine
// part follows from R c = Q1^T (b - A w).

double kernelAt(const std::vector<int64_t>& pos, int p, int q)
{
    int64_t di = pos[3 * p] - pos[3 * q], dj = pos[3 * p + 1] - pos[3 * q + 1], dk = pos[3 * p + 2] - pos[3 * q + 2];
    return std::sqrt(std::max(static_cast<double>(di * di + dj * dj + dk * dk), 1e-20));
}

// P's Householder QR with Q = I - V T V^T: V (K x 4, column-major) unit lower
// trapezoidal, T upper triangular, R upper triangular (both [row][column]).
struct AffineQr {
    int K = 0;
    std::vector<double> V;
    double T[4][4] = {}, R[4][4] = {};

    // x (K x nrhs, column-major) <- Q^T x, or Q x when transpose is false.
    void apply(double* x, int nrhs, bool transpose) const
    {
        for (int s = 0; s < nrhs; s++) {
            double* col = x + size_t(s) * K;
            double proj[4] = {0, 0, 0, 0}, mixed[4] = {0, 0, 0, 0};
            for (int c = 0; c < 4; c++)
                for (int p = 0; p < K; p++)
                    proj[c] += V[size_t(c) * K + p] * col[p];
            for (int r = 0; r < 4; r++)
                for (int c = 0; c < 4; c++)
                    mixed[r] += (transpose ? T[c][r] : T[r][c]) * proj[c];
            for (int c = 0; c < 4; c++)
                for (int p = 0; p < K; p++)
                    col[p] -= V[size_t(c) * K + p] * mixed[c];
        }
    }
};

// False when P is rank deficient in floating point.
bool affineQr(AffineQr& f, const std::vector<int64_t>& pos, int K)
{
    f.K = K;
    f.V.assign(4 * size_t(K), 0.0);
    std::vector<double> P(4 * size_t(K));
    for (int p = 0; p < K; p++) {
        P[p] = 1.0;
        for (int c = 1; c < 4; c++)
            P[size_t(c) * K + p] = static_cast<double>(pos[3 * p + c - 1]);
    }
    double tau[4];
    for (int c = 0; c < 4; c++) {
        double* x = P.data() + size_t(c) * K;
        double* v = f.V.data() + size_t(c) * K;
        double below = 0.0;
        for (int p = c + 1; p < K; p++)
            below += x[p] * x[p];
        double alpha = x[c], beta = -std::copysign(std::sqrt(alpha * alpha + below), alpha);
        if (beta == 0.0 || !std::isfinite(beta))
            return false;
        v[c] = 1.0;
        if (below == 0.0) {  // nothing to annihilate: the reflector is the identity
            tau[c] = 0.0;
            beta = alpha;
        } else {
            tau[c] = (beta - alpha) / beta;
            for (int p = c + 1; p < K; p++)
                v[p] = x[p] / (alpha - beta);
        }
        f.R[c][c] = beta;
        for (int d = c + 1; d < 4; d++) {
            double* y = P.data() + size_t(d) * K;
            double dot = 0.0;
            for (int p = c; p < K; p++)
                dot += v[p] * y[p];
            for (int p = c; p < K; p++)
                y[p] -= tau[c] * dot * v[p];
            f.R[c][d] = y[c];
        }
    }
    // The block reflector's triangle, column by column (forward, columnwise).
    for (int c = 0; c < 4; c++) {
        double overlap[4] = {0, 0, 0, 0};
        for (int j = 0; j < c; j++)
            for (int p = c; p < K; p++)
                overlap[j] += f.V[size_t(j) * K + p] * f.V[size_t(c) * K + p];
        for (int r = 0; r < c; r++) {
            double sum = 0.0;
            for (int j = r; j < c; j++)
                sum += f.T[r][j] * overlap[j];
            f.T[r][c] = -tau[c] * sum;
        }
        f.T[c][c] = tau[c];
    }
    return true;
}

// Q^T A Q = A - U V^T - V U^T with U = A V T - V S / 2, S = T^T V^T A V T:
// every entry of the projected kernel block from A's own entry and a rank-8
// correction, so neither A nor Q2 is ever stored. A is the kernel block with
// any relaxation on its diagonal, which keeps Z positive definite.
struct ProjectedKernel {
    const std::vector<int64_t>& pos;
    const AffineQr& qr;
    std::vector<double> U;  // K x 4, column-major
    const std::vector<double>& relax;

    double relaxedBy(int p) const { return relax.empty() ? 0.0 : relax[size_t(p)]; }

    // relaxation: empty, or one per keypoint subtracted on A's diagonal.
    ProjectedKernel(const std::vector<int64_t>& positions, const AffineQr& f, const std::vector<double>& relaxation)
        : pos(positions), qr(f), relax(relaxation)
    {
        int K = f.K;
        std::vector<double> G(4 * size_t(K));  // A V
        parallelFor(K, [&](int64_t begin, int64_t end) {
            for (int64_t p = begin; p < end; p++) {
                double sum[4] = {0, 0, 0, 0};
                for (int q = 0; q < K; q++) {
                    double a = kernelAt(pos, static_cast<int>(p), q) - (p == q ? relaxedBy(q) : 0.0);
                    for (int c = 0; c < 4; c++)
                        sum[c] += a * f.V[size_t(c) * K + q];
                }
                for (int c = 0; c < 4; c++)
                    G[size_t(c) * K + p] = sum[c];
            }
        }, 16);
        double Y[4][4] = {}, S[4][4] = {};  // V^T A V, then T^T Y T
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                for (int p = 0; p < K; p++)
                    Y[r][c] += f.V[size_t(r) * K + p] * G[size_t(c) * K + p];
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                for (int x = 0; x < 4; x++)
                    for (int y = 0; y < 4; y++)
                        S[r][c] += f.T[x][r] * Y[x][y] * f.T[y][c];
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < r; c++)
                S[r][c] = S[c][r] = 0.5 * (S[r][c] + S[c][r]);
        U.assign(4 * size_t(K), 0.0);
        for (int p = 0; p < K; p++)
            for (int c = 0; c < 4; c++) {
                double u = 0.0;
                for (int j = 0; j < 4; j++)
                    u += G[size_t(j) * K + p] * f.T[j][c];
                for (int d = 0; d < 4; d++)
                    u -= 0.5 * f.V[size_t(d) * K + p] * S[d][c];
                U[size_t(c) * K + p] = u;
            }
    }

    // (Q^T A Q)(p, q).
    double operator()(int p, int q) const
    {
        double m;
        column(q, p, 1, 1.0, &m);
        return m;
    }

    // out[r] = sign (Q^T A Q)(p0 + r, q) for r < count, the same value as the
    // entry alone.
    void column(int q, int p0, int count, double sign, double* out) const
    {
        int K = qr.K;
        const double *u[4], *v[4];
        double uq[4], vq[4];
        for (int c = 0; c < 4; c++) {
            u[c] = U.data() + size_t(c) * K, v[c] = qr.V.data() + size_t(c) * K;
            uq[c] = u[c][q], vq[c] = v[c][q];
        }
        int64_t iq = pos[3 * q], jq = pos[3 * q + 1], kq = pos[3 * q + 2];
        for (int r = 0; r < count; r++) {
            int p = p0 + r;
            int64_t di = pos[3 * p] - iq, dj = pos[3 * p + 1] - jq, dk = pos[3 * p + 2] - kq;
            double m = std::sqrt(std::max(static_cast<double>(di * di + dj * dj + dk * dk), 1e-20));
            if (p == q)
                m -= relaxedBy(p);
            for (int c = 0; c < 4; c++)
                m -= u[c][p] * vq[c] + v[c][p] * uq[c];
            out[r] = sign * m;
        }
    }
};

std::atomic<double> conditionLimit{1e8};

// Z y = rhs for the n = K - 4 unknowns (rhs n x 3, overwritten by y); false
// when Z is not positive definite or its condition estimate is over the limit,
// which is then in estimate.
bool solveProjected(const ProjectedKernel& kernel, int n, double* rhs, double& estimate)
{
    double smallest = INFINITY, largest = 0.0;
#ifdef VORLITH_HAVE_OPENBLAS
    LowerTiles z(n);
    std::vector<std::pair<int, int>> tiles;
    for (int i = 0; i < z.count; i++)
        for (int j = 0; j <= i; j++)
            tiles.push_back({i, j});
    parallelFor(static_cast<int64_t>(tiles.size()), [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; t++) {
            int ti = tiles[t].first, tj = tiles[t].second, hi = z.height(ti), hj = z.height(tj);
            double* a = z.allocate(ti, tj);
            for (int c = 0; c < hj; c++)
                kernel.column(4 + tj * tileSize + c, 4 + ti * tileSize, hi, -1.0, a + size_t(c) * hi);
        }
    });
    if (!tiledCholesky(z))
        return false;
    for (int k = 0; k < z.count; k++)
        for (int d = 0; d < z.height(k); d++) {
            double v = z.tile(k, k)[size_t(d) * z.height(k) + d];
            smallest = std::min(smallest, v), largest = std::max(largest, v);
        }
    estimate = (largest / smallest) * (largest / smallest);
    if (!(estimate <= conditionLimit))
        return false;
    tiledCholeskySolve(z, rhs, 3);
#else
    Eigen::MatrixXd z(n, n);
    parallelFor(n, [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; c++)
            kernel.column(4 + static_cast<int>(c), 4 + static_cast<int>(c), n - static_cast<int>(c), -1.0,
                          &z(static_cast<int>(c), static_cast<int>(c)));
    }, 16);
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(z);
    if (llt.info() != Eigen::Success)
        return false;
    for (int d = 0; d < n; d++)
        smallest = std::min(smallest, z(d, d)), largest = std::max(largest, z(d, d));
    estimate = (largest / smallest) * (largest / smallest);
    if (!(estimate <= conditionLimit))
        return false;
    Eigen::Map<Eigen::MatrixXd> b(rhs, n, 3);
    llt.solveInPlace(b);
#endif
    return true;
}

// The spline's weights by the null-space method, as solveSpline stores them
// in W (t x 3). False, with the reason in why, when the factorisation cannot be
// trusted.
bool solveSymmetric(Eigen::MatrixXd& W, const std::vector<int64_t>& pos, const float* displacements, int K,
                    const std::vector<double>& relaxation, std::string& why)
{
    int n = K - 4;
    AffineQr qr;
    if (!affineQr(qr, pos, K)) {
        why = "the affine part is rank deficient";
        return false;
    }
    ProjectedKernel kernel(pos, qr, relaxation);
    std::vector<double> b(3 * size_t(K));  // Q^T b
    for (int p = 0; p < K; p++)
        for (int c = 0; c < 3; c++)
            b[size_t(c) * K + p] = static_cast<double>(pos[3 * p + c]) + static_cast<double>(displacements[3 * size_t(p) + c]);
    qr.apply(b.data(), 3, true);
    std::vector<double> y(3 * size_t(n));
    for (int c = 0; c < 3; c++)
        for (int p = 0; p < n; p++)
            y[size_t(c) * n + p] = -b[size_t(c) * K + 4 + p];
    double estimate = 0.0;
    if (!solveProjected(kernel, n, y.data(), estimate)) {
        why = estimate > 0.0 ? "its condition estimate " + std::to_string(estimate) + " is over the limit"
                             : "the projected kernel block is not positive definite";
        return false;
    }
    // w = Q [0; y]; then R c = (Q^T b)[0:4] - (Q^T A Q)[0:4, 4:] y.
    std::vector<double> w(3 * size_t(K), 0.0);
    for (int c = 0; c < 3; c++)
        for (int p = 0; p < n; p++)
            w[size_t(c) * K + 4 + p] = y[size_t(c) * n + p];
    qr.apply(w.data(), 3, false);
    W.resize(K + 4, 3);
    for (int s = 0; s < 3; s++) {
        double rhs[4];
        for (int r = 0; r < 4; r++) {
            double sum = 0.0;
            for (int q = 0; q < n; q++)
                sum += kernel(r, 4 + q) * y[size_t(s) * n + q];
            rhs[r] = b[size_t(s) * K + r] - sum;
        }
        for (int r = 3; r >= 0; r--) {
            double v = rhs[r];
            for (int d = r + 1; d < 4; d++)
                v -= qr.R[r][d] * W(K + d, s);
            W(K + r, s) = v / qr.R[r][r];
        }
        for (int p = 0; p < K; p++)
            W(p, s) = w[size_t(s) * K + p];
    }
    if (!W.allFinite()) {
        why = "its solution is not finite";
        return false;
    }
    return true;
}

enum class Method { blockedQr, plainQr, symmetric };

// Fits the spline: W is t x 3, K kernel weights then a0..a3 per column. The
// QR's system is built and factorised in place, since it is the one
// allocation that grows with K squared; it is gone on return. The symmetric
// solve falls back to the QR when it cannot be trusted.
// relaxation: empty (interpolate) or one per keypoint, subtracted on the
// kernel block's diagonal.
bool solveWeights(Eigen::MatrixXd& W, const std::vector<int64_t>& pos, const float* displacements, int K,
                  Method method, const std::vector<double>& relaxation = {})
{
    if (method == Method::symmetric) {
        std::string why;
        if (solveSymmetric(W, pos, displacements, K, relaxation, why))
            return true;
        fprintf(stderr, "Spline system of %d keypoints: the symmetric solve is not reliable (%s); solving it by QR.\n",
                K, why.c_str());
        method = Method::blockedQr;
    }
    Eigen::MatrixXd A, B;
    assembleSystem(A, B, pos, displacements, K);
    // The kernel block is conditionally negative definite: relaxing the
    // interpolation subtracts on its diagonal.
    if (!relaxation.empty())
        for (int q = 0; q < K; q++)
            A(q, q) -= relaxation[size_t(q)];
#ifdef VORLITH_HAVE_OPENBLAS
    // LAPACK's 32-bit indices bound the size of the fast path.
    int t = K + 4;
    if (method == Method::blockedQr && int64_t(t) * t < (int64_t(1) << 31))
        W = solveBlocked(A, B);
    else
#endif
    {
        Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(A);
        W = qr.solve(B);
    }
    A.resize(0, 0);
    return W.allFinite();
}

// The weights as floats, column by column.
bool solveSpline(float* weights, const std::vector<int64_t>& pos, const float* displacements, int K, Method method,
                 const std::vector<double>& relaxation = {})
{
    int t = K + 4;
    Eigen::MatrixXd W;
    if (!solveWeights(W, pos, displacements, K, method, relaxation))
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
const SimdKernel<RowEvaluator> rowKernel("spline.row", evaluateRowPlain,
                                         VORLITH_FAST_BODIES({SimdPath::sse2, evaluateRowGroups<8, evaluateEight>},
                                                             {SimdPath::avx2, evaluateRowGroups<16, evaluateSixteen>}));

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

// The labels that have at least tpsRegionMinimum of the keypoints, ascending.
std::vector<long> regionsOfKeypoints(const std::vector<int>& keypoints, const float* regions)
{
    std::map<long, int> count;
    for (int p : keypoints)
        if (long label = regionLabel(regions[size_t(p)]))
            count[label]++;
    std::vector<long> labels;
    for (const auto& entry : count)
        if (entry.second >= tpsRegionMinimum)
            labels.push_back(entry.first);
    return labels;
}

// The keypoints of one region in list order, with their displacements and
// relaxations.
struct RegionKeypoints {
    std::vector<int> keypoints;
    std::vector<float> displacements;
    std::vector<double> relaxation;
};
RegionKeypoints keypointsOfRegion(long label, const std::vector<int>& keypoints, const float* displacements,
                                  const std::vector<double>& relaxation, const float* regions)
{
    RegionKeypoints part;
    for (size_t p = 0; p < keypoints.size(); p++)
        if (regionLabel(regions[size_t(keypoints[p])]) == label) {
            part.keypoints.push_back(keypoints[p]);
            part.displacements.insert(part.displacements.end(), displacements + 3 * p, displacements + 3 * p + 3);
            if (!relaxation.empty())
                part.relaxation.push_back(relaxation[p]);
        }
    return part;
}

// The coarse field (samples at 3c + 1) trilinear at every voxel with every
// sample at its own voxel, the border samples held outside: put(at, x,
// value) for each plane of each voxel x that wants(x), at being the plane's
// entry for x.
template <class Wants, class Put>
void centredSamples(const float* coarse, int m, int n, int o, int mc, int nc, int oc, const Wants& wants,
                    const Put& put)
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
                const size_t x = size_t(i) + size_t(m) * size_t(r);
                if (!wants(x))
                    continue;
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
                    put(plane * fine + x, x, (1 - tc) * ((1 - tb) * v0 + tb * v1) + tc * ((1 - tb) * v2 + tb * v3));
                }
            }
        }
    });
}

void upsampleCentred(float* field, const float* coarse, int m, int n, int o, int mc, int nc, int oc)
{
    centredSamples(
        coarse, m, n, o, mc, nc, oc, [](size_t) { return true; }, [&](size_t at, size_t, float v) { field[at] = v; });
}

// weight = the indicator of the voxels in(x) box-averaged over 2r+1 voxels
// along each axis (edges repeated), so the weights of classes that cover
// every voxel once add up to one everywhere; scratch is overwritten.
template <class In>
void blendWeight(std::vector<float>& weight, std::vector<float>& scratch, int m, int n, int o, const int* radius,
                 const In& in)
{
    for (size_t x = 0; x < weight.size(); x++)
        weight[x] = in(x) ? 1.0f : 0.0f;
    for (int axis = 1; axis <= 3; axis++) {
        const int r = std::max(radius[axis - 1], 0);
        if (r == 0)
            continue;
        const std::vector<float> box(size_t(2 * r + 1), 1.0f / float(2 * r + 1));
        filter1(weight.data(), scratch.data(), m, n, o, box.data(), int(box.size()), axis);
        weight.swap(scratch);
    }
}

// The sliding blend's fades, sharpest first: the tangential part of the
// blend's difference from a voxel's own field is kept in proportion
// 1 - fade (2 w - 1) of its own weight w, so from w = 1/2 + 1/(2 fade) on the
// voxel has its own label's motion along the border. 1 is the gentlest.
const double slideFades[] = {8.0, 4.0, 2.0, 1.0};
const int gentlestFade = int(sizeof(slideFades) / sizeof(slideFades[0])) - 1;

// The voxels whose own blend weight lies below one (within a blend of a
// region's border), each with its border's normal (the weight's central
// differences), its own region's field, both along i, j, k, and its fade.
class SlideBand {
public:
    SlideBand(int m, int n, int o) : m_(m), n_(n), o_(o), slot_(size_t(m) * size_t(n) * size_t(o), -1) {}
    SlideBand() = default;

    // The voxels in(x) that weight (in's blend weight) places in a blend;
    // their own field is field's where field is given (3 planes).
    template <class In>
    void add(const std::vector<float>& weight, const In& in, const float* field)
    {
        const int m = m_, n = n_, o = o_;
        const size_t N = weight.size();
        auto at = [&](int i, int j, int k) { return weight[size_t(i) + size_t(m) * (size_t(j) + size_t(n) * k)]; };
        std::vector<std::vector<Entry>> slabs(static_cast<size_t>(o));
        parallelFor(o, [&](int64_t begin, int64_t end) {
            for (int k = int(begin); k < int(end); k++)
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < m; i++) {
                        const size_t x = size_t(i) + size_t(m) * (size_t(j) + size_t(n) * k);
                        if (!(weight[x] < 1.0f - 1e-4f) || !in(x))
                            continue;
                        Entry e{uint32_t(x),
                                {at(std::min(i + 1, m - 1), j, k) - at(std::max(i - 1, 0), j, k),
                                 at(i, std::min(j + 1, n - 1), k) - at(i, std::max(j - 1, 0), k),
                                 at(i, j, std::min(k + 1, o - 1)) - at(i, j, std::max(k - 1, 0))},
                                {0.0f, 0.0f, 0.0f},
                                {0.0f, 0.0f, 0.0f},
                                weight[x],
                                0};
                        for (int a = 0; a < 3; a++)
                            e.own[a] = field ? field[size_t(fieldPlaneOfAxis(a)) * N + x] : 0.0f;
                        slabs[size_t(k)].push_back(e);
                    }
        });
        size_t added = 0;
        for (const std::vector<Entry>& slab : slabs)
            added += slab.size();
        entries_.reserve(entries_.size() + added);
        for (const std::vector<Entry>& slab : slabs)
            for (const Entry& e : slab) {
                slot_[e.x] = int(entries_.size());
                entries_.push_back(e);
            }
    }

    // Records a band voxel's own field in one plane.
    void own(size_t plane, size_t x, float v)
    {
        if (slot_[x] >= 0)
            entries_[size_t(slot_[x])].own[axisOfFieldPlane(plane)] = v;
    }

    // Each band voxel's field (the blend on entry): its own, plus the blend's
    // difference from it along the normal (in mm) and a fading share of it
    // along the border, at the sharpest fade that keeps the Jacobian
    // determinant at floor or above nearby (see TpsSettings).
    void slide(float* field, const float* voxelSize, double floor)
    {
        const size_t N = slot_.size();
        parallelFor(int64_t(entries_.size()), [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; b++) {
                Entry& e = entries_[size_t(b)];
                for (int a = 0; a < 3; a++)
                    e.blend[a] = field[size_t(fieldPlaneOfAxis(a)) * N + e.x];
                slideOne(e, field, N, voxelSize);
            }
        });
        std::vector<size_t> low = foldingVoxels(field, floor);
        // Each pass eases the fade around the voxels below the floor and
        // measures again where the field changed; a voxel whose blend voxels
        // all have the gentlest fade stays as it is. Every pass eases some
        // voxel's fade or ends the passes, so they end.
        std::vector<char> below(low.empty() ? 0 : N, 0);
        for (size_t x : low)
            below[x] = 1;
        std::vector<char> easing(entries_.size(), 0);
        while (!low.empty()) {
            std::vector<int> eased;
            for (size_t x : low)
                forEachFaceOf(x, [&](size_t z) {
                    if (slot_[z] < 0)
                        return;
                    forEachWithin(z, 1, [&](size_t y) {
                        const int s = slot_[y];
                        if (s >= 0 && entries_[size_t(s)].fade < gentlestFade && !easing[size_t(s)]) {
                            easing[size_t(s)] = 1;
                            eased.push_back(s);
                        }
                    });
                });
            if (eased.empty())
                break;
            std::vector<size_t> changed;
            for (int s : eased) {
                easing[size_t(s)] = 0;
                entries_[size_t(s)].fade++;
                forEachFaceOf(entries_[size_t(s)].x, [&](size_t y) { changed.push_back(y); });
            }
            parallelFor(int64_t(eased.size()), [&](int64_t begin, int64_t end) {
                for (int64_t b = begin; b < end; b++)
                    slideOne(entries_[size_t(eased[size_t(b)])], field, N, voxelSize);
            });
            std::sort(changed.begin(), changed.end());
            changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
            parallelFor(int64_t(changed.size()), [&](int64_t begin, int64_t end) {
                for (int64_t c = begin; c < end; c++)
                    below[changed[size_t(c)]] = jacobianOf(field, changed[size_t(c)]) < floor;
            });
            std::vector<size_t> next;
            for (size_t x : low)
                if (below[x])
                    next.push_back(x);
            for (size_t y : changed)
                if (below[y] && !std::binary_search(low.begin(), low.end(), y))
                    next.push_back(y);
            std::sort(next.begin(), next.end());
            low.swap(next);
        }
    }

private:
    struct Entry {
        uint32_t x;       // voxel indices are ints throughout
        float normal[3];  // along i, j, k
        float own[3];
        float blend[3];   // the blended field before the slide
        float weight;
        int8_t fade;      // into slideFades
    };

    VoxelCoordinates coordinates(size_t x) const
    {
        return voxelCoordinates(int64_t(x), Grid{m_, n_, o_});
    }

    double jacobianOf(const float* field, size_t x) const
    {
        const VoxelCoordinates c = coordinates(x);
        return jacobianAt(field, c.i, c.j, c.k, m_, n_, o_);
    }

    // Each voxel of the grid within r voxels of x along each axis, in index order.
    template <class Visit>
    void forEachWithin(size_t x, int r, const Visit& visit) const
    {
        const VoxelCoordinates c = coordinates(x);
        for (int k = std::max(c.k - r, 0); k <= std::min(c.k + r, o_ - 1); k++)
            for (int j = std::max(c.j - r, 0); j <= std::min(c.j + r, n_ - 1); j++)
                for (int i = std::max(c.i - r, 0); i <= std::min(c.i + r, m_ - 1); i++)
                    visit(size_t(i) + size_t(m_) * (size_t(j) + size_t(n_) * size_t(k)));
    }

    // x and its face neighbours on the grid.
    template <class Visit>
    void forEachFaceOf(size_t x, const Visit& visit) const
    {
        const VoxelCoordinates c = coordinates(x);
        visit(x);
        if (c.i > 0)
            visit(x - 1);
        if (c.i + 1 < m_)
            visit(x + 1);
        if (c.j > 0)
            visit(x - size_t(m_));
        if (c.j + 1 < n_)
            visit(x + size_t(m_));
        if (c.k > 0)
            visit(x - size_t(m_) * size_t(n_));
        if (c.k + 1 < o_)
            visit(x + size_t(m_) * size_t(n_));
    }

    // The voxels at or next to a band voxel (the field's change reaches their
    // derivatives) whose Jacobian determinant lies below floor, ascending.
    std::vector<size_t> foldingVoxels(const float* field, double floor) const
    {
        const int m = m_, n = n_, o = o_;
        std::vector<std::vector<size_t>> slabs(static_cast<size_t>(o));
        parallelFor(o, [&](int64_t begin, int64_t end) {
            for (int k = int(begin); k < int(end); k++)
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < m; i++) {
                        const size_t x = size_t(i) + size_t(m) * (size_t(j) + size_t(n) * size_t(k));
                        auto band = [&](int a, int b, int c) {
                            return a >= 0 && a < m && b >= 0 && b < n && c >= 0 && c < o &&
                                   slot_[size_t(a) + size_t(m) * (size_t(b) + size_t(n) * size_t(c))] >= 0;
                        };
                        if (!band(i, j, k) && !band(i - 1, j, k) && !band(i + 1, j, k) && !band(i, j - 1, k) &&
                            !band(i, j + 1, k) && !band(i, j, k - 1) && !band(i, j, k + 1))
                            continue;
                        if (jacobianAt(field, i, j, k, m, n, o) < floor)
                            slabs[size_t(k)].push_back(x);
                    }
        });
        std::vector<size_t> low;
        for (const std::vector<size_t>& slab : slabs)
            low.insert(low.end(), slab.begin(), slab.end());
        return low;
    }

    static void slideOne(const Entry& e, float* field, size_t N, const float* voxelSize)
    {
        double normal[3], length = 0, along = 0;
        for (int a = 0; a < 3; a++) {
            normal[a] = double(e.normal[a]) / double(voxelSize[a]);
            length += normal[a] * normal[a];
        }
        if (!(length > 1e-12))
            return;  // no direction: the blend stays
        length = std::sqrt(length);
        float* at[3];
        for (int a = 0; a < 3; a++) {
            at[a] = field + size_t(fieldPlaneOfAxis(a)) * N + e.x;
            normal[a] /= length;
            along += normal[a] * (double(e.blend[a]) - double(e.own[a])) * double(voxelSize[a]);
        }
        const double keep =
            std::min(std::max(1.0 - slideFades[e.fade] * (2.0 * double(e.weight) - 1.0), 0.0), 1.0);
        for (int a = 0; a < 3; a++) {
            const double o = e.own[a], blend = e.blend[a];
            const double normalPart = normal[a] * along / double(voxelSize[a]);
            *at[a] = float(o + normalPart + keep * ((blend - o) - normalPart));
        }
    }

    int m_ = 0, n_ = 0, o_ = 0;
    std::vector<int> slot_;
    std::vector<Entry> entries_;
};

// Keypoint positions (i, j, k per keypoint) decoded from their voxel indices.
std::vector<int64_t> keypointPositions(const std::vector<int>& keypoints, const Grid& grid)
{
    int K = static_cast<int>(keypoints.size());
    std::vector<int64_t> pos(3 * size_t(K));
    for (int p = 0; p < K; p++) {
        const VoxelCoordinates c = voxelCoordinates(keypoints[p], grid);
        pos[3 * p] = c.i, pos[3 * p + 1] = c.j, pos[3 * p + 2] = c.k;
    }
    return pos;
}

// The spline through the keypoints (positions pos) evaluated on the coarse
// grid; false when its system has no finite solution.
bool coarseField(float* coarse, const std::vector<int64_t>& pos, const float* displacements, int K, Method method,
                 const std::vector<double>& relaxation, int mc, int nc, int oc)
{
    const int t = K + 4;
    std::vector<float> weights(3 * size_t(t));
    if (!solveSpline(weights.data(), pos, displacements, K, method, relaxation))
        return false;
    std::vector<float> ki(K), kj(K), kk(K);
    for (int p = 0; p < K; p++) {
        ki[p] = static_cast<float>(pos[3 * p]);
        kj[p] = static_cast<float>(pos[3 * p + 1]);
        kk[p] = static_cast<float>(pos[3 * p + 2]);
    }
    Spline spline{K, ki.data(), kj.data(), kk.data(), {weights.data(), weights.data() + t, weights.data() + 2 * t}};
    evaluateCoarse(coarse, spline, mc, nc, oc);
    return true;
}

bool denseField(float* field, const float* displacements, const std::vector<int>& keypoints, int m, int n, int o,
                Method method, const TpsSettings& settings = TpsSettings())
{
    memset(field, 0, sizeof(float) * 3 * size_t(int64_t(m) * n * o));
    if (m < 3 || n < 3 || o < 3) {
        printf("Dense field not computed: the grid %dx%dx%d has fewer than 3 voxels along an axis.\n", m, n, o);
        return false;
    }
    int K = static_cast<int>(keypoints.size());
    std::vector<int64_t> pos = keypointPositions(keypoints, Grid{m, n, o});
    std::string reason = singularReason(keypoints, pos);
    if (!reason.empty()) {
        printf("Dense field not computed: %s; the thin-plate spline needs at least four distinct keypoints not all "
               "in one plane.\n", reason.c_str());
        return false;
    }

    const std::vector<double> relaxation(settings.smoothing > 0 ? size_t(K) : 0, settings.smoothing);
    const int mc = m / 3, nc = n / 3, oc = o / 3;
    std::vector<float> coarse(3 * size_t(int64_t(mc) * nc * oc));
    if (!coarseField(coarse.data(), pos, displacements, K, method, relaxation, mc, nc, oc)) {
        printf("Dense field not computed: the thin-plate-spline system of %d keypoints has no finite solution.\n", K);
        return false;
    }
    if (!settings.centred) {
        upsampleDeformations2(field, coarse.data(), m, n, o, mc, nc, oc);
        return true;
    }
    upsampleCentred(field, coarse.data(), m, n, o, mc, nc, oc);
    if (settings.regions == nullptr)
        return true;
    // Each region's own spline; one whose system has no solution stays with
    // the spline through all.
    const float* regions = settings.regions;
    std::vector<long> labels;
    std::vector<std::vector<float>> own;
    for (long label : regionsOfKeypoints(keypoints, regions)) {
        const RegionKeypoints part = keypointsOfRegion(label, keypoints, displacements, relaxation, regions);
        const std::vector<int64_t> partPos = keypointPositions(part.keypoints, Grid{m, n, o});
        std::vector<float> partCoarse(coarse.size());
        if (!singularReason(part.keypoints, partPos).empty() ||
            !coarseField(partCoarse.data(), partPos, part.displacements.data(), int(part.keypoints.size()), method,
                         part.relaxation, mc, nc, oc))
            continue;
        labels.push_back(label);
        own.push_back(std::move(partCoarse));
    }
    if (labels.empty())
        return true;
    // The fields blended by weights that add up to one, so the field stays
    // continuous across the regions' borders (no folding there).
    const size_t N = size_t(int64_t(m) * n * o);
    std::vector<float> weight(N), scratch(N);
    auto ownLabel = [&](size_t x) {
        return std::binary_search(labels.begin(), labels.end(), regionLabel(regions[x]));
    };
    SlideBand band = settings.slide ? SlideBand(m, n, o) : SlideBand();
    blendWeight(weight, scratch, m, n, o, settings.regionBlend, [&](size_t x) { return !ownLabel(x); });
    if (settings.slide)
        band.add(weight, [&](size_t x) { return !ownLabel(x); }, field);
    for (int plane = 0; plane < 3; plane++)
        for (size_t x = 0; x < N; x++)
            field[plane * N + x] *= weight[x];
    for (size_t r = 0; r < labels.size(); r++) {
        auto inRegion = [&](size_t x) { return regionLabel(regions[x]) == labels[r]; };
        blendWeight(weight, scratch, m, n, o, settings.regionBlend, inRegion);
        if (settings.slide)
            band.add(weight, inRegion, nullptr);
        centredSamples(
            own[r].data(), m, n, o, mc, nc, oc, [&](size_t x) { return weight[x] > 0.0f; },
            [&](size_t at, size_t x, float v) {
                field[at] += weight[x] * v;
                if (settings.slide && inRegion(x))
                    band.own(at / N, x, v);
            });
    }
    if (settings.slide)
        band.slide(field, settings.voxelSize, settings.slideFloor);
    return true;
}

// -1: no override.
int solverFromEnvironment()
{
    const char* name = getenv("VORLITH_SPLINE_SOLVER");
    if (name == nullptr)
        return -1;
    if (strcmp(name, "qr") == 0)
        return static_cast<int>(SplineSolver::qr);
    if (strcmp(name, "symmetric") == 0)
        return static_cast<int>(SplineSolver::symmetric);
    fprintf(stderr, "VORLITH_SPLINE_SOLVER=%s is not a spline solver (qr or symmetric); ignoring it.\n", name);
    return -1;
}

std::atomic<int>& solverSetting()
{
    static std::atomic<int> solver{solverFromEnvironment()};
    return solver;
}

Method methodFor(SplineSolver preferred)
{
    SplineSolver solver = splineSolverOverride().value_or(preferred);
    return solver == SplineSolver::symmetric ? Method::symmetric : Method::blockedQr;
}

}  // namespace

void setSplineSolverOverride(std::optional<SplineSolver> solver)
{
    solverSetting() = solver ? static_cast<int>(*solver) : -1;
}

std::optional<SplineSolver> splineSolverOverride()
{
    int setting = solverSetting().load();
    if (setting < 0)
        return std::nullopt;
    return static_cast<SplineSolver>(setting);
}

void setSplineConditionLimit(double limit) { conditionLimit = limit; }

bool tpsDenseField(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o)
{
    return denseField(field, displacements, keypoints, m, n, o, methodFor(SplineSolver::qr));
}

bool tpsDenseFieldWith(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o,
                       const TpsSettings& settings)
{
    return denseField(field, displacements, keypoints, m, n, o, methodFor(settings.solver), settings);
}

bool tpsDenseFieldPlain(float* field, const float* displacements, std::vector<int> keypoints, int m, int n, int o)
{
    return denseField(field, displacements, keypoints, m, n, o, Method::plainQr);
}

bool tpsDenseFieldSymmetric(float* field, const float* displacements, std::vector<int> keypoints, int m, int n,
                            int o)
{
    return denseField(field, displacements, keypoints, m, n, o, Method::symmetric);
}

bool tpsSplineWeights(std::vector<double>& weights, const float* displacements, const std::vector<int>& keypoints,
                      int m, int n, SplineSolver solver, const std::vector<double>& relaxation)
{
    weights.clear();
    // Decoding an index needs only the plane size m x n.
    std::vector<int64_t> pos = keypointPositions(keypoints, Grid{m, n, 1});
    if (!singularReason(keypoints, pos).empty())
        return false;
    Eigen::MatrixXd W;
    int K = static_cast<int>(keypoints.size());
    if (!relaxation.empty() && relaxation.size() != keypoints.size())
        return false;
    if (!solveWeights(W, pos, displacements, K, solver == SplineSolver::symmetric ? Method::symmetric : Method::blockedQr,
                      relaxation))
        return false;
    weights.assign(W.data(), W.data() + W.size());
    return true;
}

bool tpsDisplacementsAt(std::vector<float>& out, const float* displacements, const std::vector<int>& keypoints,
                        const std::vector<int>& points, int m, int n, SplineSolver solver,
                        const std::vector<double>& relaxation)
{
    out.clear();
    std::vector<double> weights;
    if (!tpsSplineWeights(weights, displacements, keypoints, m, n, solver, relaxation))
        return false;
    const Grid plane{m, n, 1};
    const std::vector<int64_t> pos = keypointPositions(keypoints, plane);
    const std::vector<int64_t> at = keypointPositions(points, plane);
    const size_t K = keypoints.size(), column = K + 4;
    out.assign(3 * points.size(), 0.0f);
    parallelFor(
        int64_t(points.size()),
        [&](int64_t begin, int64_t end) {
            for (int64_t q = begin; q < end; q++) {
                const double x[3] = {double(at[3 * q]), double(at[3 * q + 1]), double(at[3 * q + 2])};
                double sum[3] = {0.0, 0.0, 0.0};
                for (size_t p = 0; p < K; p++) {
                    const double di = x[0] - double(pos[3 * p]), dj = x[1] - double(pos[3 * p + 1]),
                                 dk = x[2] - double(pos[3 * p + 2]);
                    const double r = std::sqrt(di * di + dj * dj + dk * dk);
                    for (int c = 0; c < 3; c++)
                        sum[c] += weights[c * column + p] * r;
                }
                // The spline gives the moving position; the displacement is its difference.
                for (int c = 0; c < 3; c++) {
                    const double* a = &weights[c * column + K];
                    out[3 * size_t(q) + c] = float(sum[c] + a[0] + a[1] * x[0] + a[2] * x[1] + a[3] * x[2] - x[c]);
                }
            }
        },
        64);
    return true;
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

bool tpsDisplacementsByRegion(std::vector<float>& out, const float* displacements, const std::vector<int>& keypoints,
                              const std::vector<int>& points, int m, int n, SplineSolver solver,
                              const std::vector<double>& relaxation, const float* regions)
{
    if (regions == nullptr)
        return tpsDisplacementsAt(out, displacements, keypoints, points, m, n, solver, relaxation);
    out.clear();
    if (!relaxation.empty() && relaxation.size() != keypoints.size())
        return false;
    std::vector<float> result(3 * points.size());
    std::vector<char> placed(points.size(), 0);
    std::vector<float> part;
    for (long label : regionsOfKeypoints(keypoints, regions)) {
        std::vector<int> at, places;
        for (size_t q = 0; q < points.size(); q++)
            if (regionLabel(regions[size_t(points[q])]) == label) {
                at.push_back(points[q]);
                places.push_back(int(q));
            }
        if (at.empty())
            continue;
        const RegionKeypoints own = keypointsOfRegion(label, keypoints, displacements, relaxation, regions);
        if (!tpsDisplacementsAt(part, own.displacements.data(), own.keypoints, at, m, n, solver, own.relaxation))
            continue;
        for (size_t q = 0; q < places.size(); q++) {
            std::copy_n(&part[3 * q], 3, &result[3 * size_t(places[q])]);
            placed[size_t(places[q])] = 1;
        }
    }
    // The spline through all only where no label's own one has placed a point.
    std::vector<int> rest, restPlaces;
    for (size_t q = 0; q < points.size(); q++)
        if (!placed[q]) {
            rest.push_back(points[q]);
            restPlaces.push_back(int(q));
        }
    if (!rest.empty()) {
        if (!tpsDisplacementsAt(part, displacements, keypoints, rest, m, n, solver, relaxation))
            return false;
        for (size_t q = 0; q < restPlaces.size(); q++)
            std::copy_n(&part[3 * q], 3, &result[3 * size_t(restPlaces[q])]);
    }
    out.swap(result);
    return true;
}

long regionLabel(float value) { return value >= 0.5f && value < 2e9f ? std::lround(value) : 0; }

void slideAcrossRegions(TpsSettings& settings, const float* regions, const float* voxelSize)
{
    settings.regions = regions;
    for (int a = 0; a < 3; a++) {
        settings.regionBlend[a] = int(std::lround(regionBlendMm / double(voxelSize[a])));
        settings.voxelSize[a] = voxelSize[a];
    }
    settings.slide = true;
}

bool requireFewRegions(const float* labels, int64_t count, const std::string& path)
{
    std::set<long> seen;
    long last = 0;  // labels come in runs: the set sees each run once
    for (int64_t x = 0; x < count; x++)
        if (long label = regionLabel(labels[x])) {
            if (label == last)
                continue;
            last = label;
            seen.insert(label);
            if (long(seen.size()) > tpsRegionLimit)
                throw ProgramError(formatted("The mask %s holds more than %ld labels: with --accurate a mask is 0 and "
                                             "1, or labels 1, 2, ... of a few regions (lobes), not a scan. Exiting.\n",
                                             path.c_str(), tpsRegionLimit),
                                   1);
        }
    return seen.size() > 1;
}

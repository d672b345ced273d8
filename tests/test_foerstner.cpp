// Foerstner response, the volume distance transform and keypoint selection,
// checked against per-voxel references and brute-force distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "volume/filters.h"
#include "keypoints/foerstner.h"
#include "runtime/parallel.h"

namespace {

const float derivative[5] = {0.0833333358f, -0.666666687f, 0.0f, 0.666666687f, -0.0833333358f};

struct Volume {
    int m, n, o;
    std::vector<float> v;
    Volume(int m_, int n_, int o_, float fill = 0.0f) : m(m_), n(n_), o(o_), v(size_t(m_ * n_ * o_), fill) {}
    float& at(int i, int j, int k) { return v[i + m * (j + n * k)]; }
    Image image() const { return Image(v, {m, n, o}); }
};

Volume randomVolume(int m, int n, int o, unsigned seed, float low = 0.0f, float high = 100.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(low, high);
    Volume vol(m, n, o);
    for (float& x : vol.v)
        x = value(rng);
    return vol;
}

// Runs the operator and takes the response into a vector.
std::vector<float> responseOf(Volume& vol, float sigma)
{
    Image r = foerstnerOperator(vol.image(), sigma);
    EXPECT_EQ(vol.m, r.m);
    EXPECT_EQ(vol.n, r.n);
    EXPECT_EQ(vol.o, r.o);
    EXPECT_EQ(vol.v.size(), r.data.size());
    return std::move(r.data);
}

bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof(float)) == 0; }

// The six smoothed tensor planes, formed and smoothed one after the other.
std::vector<std::vector<float>> tensorPlanes(Volume& vol, float sigma)
{
    size_t N = vol.v.size();
    std::vector<float> g[3];
    for (int a = 0; a < 3; a++) {
        g[a].resize(N);
        filter1(vol.v.data(), g[a].data(), vol.m, vol.n, vol.o, derivative, 5, a + 1);
    }
    std::vector<std::vector<float>> S(6, std::vector<float>(N));
    // Sii, Sij, Sik, Sjj, Sjk, Skk as gi gi, gj gi, gk gi, gj gj, gk gj, gk gk.
    const int order[6][2] = {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {2, 2}};
    for (int t = 0; t < 6; t++) {
        for (size_t p = 0; p < N; p++)
            S[t][p] = g[order[t][0]][p] * g[order[t][1]][p];
        volfilter(S[t].data(), vol.m, vol.n, vol.o, sigma);
    }
    return S;
}

// One voxel's response, every rounding step in its own statement.
float referenceResponse(float Sii, float Sij, float Sik, float Sjj, float Sjk, float Skk)
{
    volatile float a = Sik * Sij;
    volatile float t1 = Sjk * a;
    volatile float b = Sjj * Sii;
    volatile float t2 = Skk * b;
    volatile float c = Sij * Sjk;
    volatile float t3 = Sik * c;
    volatile float inner = t2 + t3;
    volatile float det = t1 + inner;
    volatile float d = Sjj * Sik;
    volatile float t4 = Sik * d;
    det = det - t4;
    volatile float e = Sij * Sij;
    volatile float t5 = Skk * e;
    det = det - t5;
    volatile float f = Sjk * Sii;
    volatile float t6 = Sjk * f;
    det = det - t6;
    volatile float V = 1.0f / det;
    volatile float c00a = Sjj * Skk, c00b = Sjk * Sjk;
    volatile float c00 = c00a - c00b;
    volatile float inv00 = c00 * V;
    volatile float c11a = Sii * Skk, c11b = Sik * Sik;
    volatile float c11 = c11a - c11b;
    volatile float inv11 = c11 * V;
    volatile float c22a = Sii * Sjj, c22b = Sij * Sij;
    volatile float c22 = c22a - c22b;
    volatile float inv22 = c22 * V;
    volatile float sum = inv11 + inv00;
    sum = inv22 + sum;
    return 1.0f / sum;
}

// The same with the determinant's products fused into its additions: what a
// contracting compiler could make of the stated expression.
float fusedResponse(float Sii, float Sij, float Sik, float Sjj, float Sjk, float Skk)
{
    float det = std::fma(Sjk, Sik * Sij, std::fma(Skk, Sjj * Sii, Sik * (Sij * Sjk)));
    det = std::fma(-Sik, Sjj * Sik, det);
    det = std::fma(-Skk, Sij * Sij, det);
    det = std::fma(-Sjk, Sjk * Sii, det);
    float V = 1.0f / det;
    float inv00 = std::fma(Sjj, Skk, -Sjk * Sjk) * V;
    float inv11 = std::fma(Sii, Skk, -Sik * Sik) * V;
    float inv22 = std::fma(Sii, Sjj, -Sij * Sij) * V;
    return 1.0f / (inv22 + (inv11 + inv00));
}

}  // namespace

// The gradient step: interior voxels of a ramp see slope 1, the two voxels at
// each end see the repeated edge voxel.
TEST(FoerstnerGradient, RampDerivativeAtBorders)
{
    EXPECT_EQ(1.0f / 12.0f, derivative[0]);
    EXPECT_EQ(2.0f / 3.0f, derivative[3]);
    const int extent = 9;
    for (int axis = 1; axis <= 3; axis++) {
        int m = axis == 1 ? extent : 2, n = axis == 2 ? extent : 3, o = axis == 3 ? extent : 2;
        Volume ramp(m, n, o), g(m, n, o);
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++)
                    ramp.at(i, j, k) = float(axis == 1 ? i : axis == 2 ? j : k);
        filter1(ramp.v.data(), g.v.data(), m, n, o, derivative, 5, axis);
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++) {
                    int c = axis == 1 ? i : axis == 2 ? j : k;
                    int fromEdge = std::min(c, extent - 1 - c);
                    double expected = fromEdge == 0 ? 0.5 : fromEdge == 1 ? 13.0 / 12.0 : 1.0;
                    ASSERT_NEAR(expected, g.at(i, j, k), 1e-6) << "axis " << axis << " c " << c;
                }
    }
}

// Bit-exact against a per-voxel reference in the stated single-precision order;
// a fused evaluation differs somewhere, so the comparison has teeth.
TEST(FoerstnerOperator, MatchesStatedArithmeticBitForBit)
{
    // Voxel counts 504 and 105: whole blocks of eight, and a remainder.
    struct Shape {
        int m, n, o;
        float sigma;
    };
    for (Shape s : {Shape{9, 8, 7, 1.0f}, Shape{5, 7, 3, 1.4f}}) {
        Volume vol = randomVolume(s.m, s.n, s.o, 11);
        std::vector<float> response = responseOf(vol, s.sigma);
        std::vector<std::vector<float>> S = tensorPlanes(vol, s.sigma);
        int fusedDiffers = 0, positive = 0;
        for (size_t p = 0; p < response.size(); p++) {
            float ref = referenceResponse(S[0][p], S[1][p], S[2][p], S[3][p], S[4][p], S[5][p]);
            ASSERT_TRUE(sameBits(ref, response[p])) << "voxel " << p << ": " << ref << " vs " << response[p];
            float fused = fusedResponse(S[0][p], S[1][p], S[2][p], S[3][p], S[4][p], S[5][p]);
            fusedDiffers += !sameBits(fused, ref);
            positive += ref > 0.0f;
        }
        EXPECT_GT(fusedDiffers, 0);
        EXPECT_GT(positive, int(response.size()) / 2);
    }
}

// The float taps do not cancel exactly for every value: a constant line of 1
// has derivative -2.2e-8. Where they do cancel (0, 3, ...), a volume constant
// along an axis has a singular tensor with a zero cofactor, and 0 times the
// infinite 1/det is NaN everywhere.
TEST(FoerstnerOperator, NotANumberWithoutVariationAlongSomeAxis)
{
    const int m = 7, n = 6, o = 5;
    auto derivativeOfConstant = [](float x) {
        float line[5] = {x, x, x, x, x}, g[5];
        filter1(line, g, 5, 1, 1, derivative, 5, 1);
        return g[2];
    };
    // Pattern values whose constant continuation has an exactly zero derivative.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> value(-400, 400);
    std::vector<float> exact;
    while (exact.size() < 64) {
        float x = float(value(rng)) * 0.25f;
        if (derivativeOfConstant(x) == 0.0f)
            exact.push_back(x);
    }
    ASSERT_NE(0.0f, derivativeOfConstant(1.0f));
    std::uniform_int_distribution<size_t> pick(0, exact.size() - 1);
    // Which axes the pattern varies along: none, one, or two.
    const bool varies[][3] = {{false, false, false}, {true, false, false}, {false, true, false},
                              {false, false, true},  {true, true, false},  {true, false, true},
                              {false, true, true}};
    for (const bool* along : varies) {
        SCOPED_TRACE(testing::Message() << along[0] << along[1] << along[2]);
        std::vector<float> pattern(size_t(m * n * o));
        for (float& x : pattern)
            x = exact[pick(rng)];
        Volume vol(m, n, o);
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++)
                    vol.at(i, j, k) = pattern[(along[0] ? i : 0) + m * ((along[1] ? j : 0) + n * (along[2] ? k : 0))];
        for (float r : responseOf(vol, 1.0f))
            ASSERT_TRUE(std::isnan(r)) << r;
    }
}

// Constant volumes: NaN, or -inf where the rounding residue of the taps gives
// a rank-one tensor whose determinant rounds to a tiny negative; never a
// value the keypoint test accepts.
TEST(FoerstnerOperator, ConstantVolumeNeverPositive)
{
    struct Case {
        float value;
        bool nan;
    };
    const Case cases[] = {{0.0f, true}, {1.0f, true}, {-1000.0f, true}, {37.3f, true}, {10000.0f, false}};
    for (Case c : cases) {
        Volume vol(6, 5, 4, c.value);
        for (float r : responseOf(vol, 1.0f)) {
            ASSERT_FALSE(r > 0.0f) << c.value << ": " << r;
            ASSERT_EQ(c.nan, std::isnan(r)) << c.value << ": " << r;
        }
    }
}

// Mirroring an axis through a symmetric pattern flips the signs of two
// off-diagonal tensor elements; the response is unchanged up to the rounding
// of sums taken in mirrored order.
TEST(FoerstnerOperator, MirrorSymmetry)
{
    const int m = 11, n = 9, o = 13;
    // A bright voxel at the centre, and a random pattern made symmetric about it.
    for (bool random : {false, true})
        for (int axis = 1; axis <= 3; axis++) {
            SCOPED_TRACE(testing::Message() << "random " << random << " axis " << axis);
            Volume vol = random ? randomVolume(m, n, o, 40 + axis) : Volume(m, n, o);
            if (!random)
                vol.at(m / 2, n / 2, o / 2) = 1000.0f;
            auto mirror = [&](int& i, int& j, int& k) {
                if (axis == 1)
                    i = m - 1 - i;
                if (axis == 2)
                    j = n - 1 - j;
                if (axis == 3)
                    k = o - 1 - k;
            };
            for (int k = 0; k < o; k++)
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < m; i++) {
                        int a = i, b = j, c = k;
                        mirror(a, b, c);
                        vol.at(a, b, c) = vol.at(i, j, k);
                    }
            std::vector<float> r = responseOf(vol, 1.0f);
            int compared = 0;
            for (int k = 0; k < o; k++)
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < m; i++) {
                        int a = i, b = j, c = k;
                        mirror(a, b, c);
                        float x = r[i + m * (j + n * k)], y = r[a + m * (b + n * c)];
                        if (std::isnan(x)) {
                            ASSERT_TRUE(std::isnan(y));
                            continue;
                        }
                        ASSERT_NEAR(x, y, 1e-3f * std::max(std::abs(x), std::abs(y))) << i << " " << j << " " << k;
                        compared += x > 0.0f;
                    }
            EXPECT_GT(compared, 20);
        }
}

// Intensities times s give responses times s^2; powers of two scale every
// rounding step exactly.
TEST(FoerstnerOperator, ResponseScalesWithSquaredIntensity)
{
    Volume base = randomVolume(8, 7, 6, 5);
    std::vector<float> r = responseOf(base, 0.8f);
    for (float s : {2.0f, 0.5f, 3.0f, 0.1f}) {
        SCOPED_TRACE(testing::Message() << "s " << s);
        Volume scaled = base;
        for (float& x : scaled.v)
            x *= s;
        std::vector<float> rs = responseOf(scaled, 0.8f);
        bool exact = s == 2.0f || s == 0.5f;
        for (size_t p = 0; p < r.size(); p++) {
            float expected = r[p] * (s * s);
            if (exact) {
                ASSERT_TRUE(sameBits(expected, rs[p])) << p;
            } else {
                ASSERT_NEAR(expected, rs[p], 1e-3f * std::abs(expected)) << p;
            }
        }
    }
}

TEST(Dt1sqi, LowerEnvelopeOnStridedLines)
{
    struct Case {
        std::vector<float> in, out;
    };
    const Case cases[] = {{{0, 1e10f, 1e10f, 1e10f}, {0, 1, 4, 9}},
                          {{1e10f, 0, 1e10f}, {1, 0, 1}},
                          {{1e10f, 1e10f, 0, 1e10f, 1e10f, 1e10f, 0}, {4, 1, 0, 1, 4, 1, 0}},
                          {{3, 0, 5, 5, 2}, {1, 0, 1, 3, 2}},
                          {{7}, {7}}};
    for (const Case& c : cases)
        for (int stride : {1, 3}) {
            int length = int(c.in.size());
            std::vector<float> line(size_t(length * stride), -77.0f);
            for (int q = 0; q < length; q++)
                line[q * stride] = c.in[q];
            std::vector<int> v(length);
            std::vector<float> d(length), z(length + 1);
            dt1sqi(line.data(), length, stride, v.data(), d.data(), z.data());
            for (int x = 0; x < length * stride; x++)
                EXPECT_EQ(x % stride == 0 ? c.out[x / stride] : -77.0f, line[x]) << "element " << x;
        }
}

// Squared distance to the nearest zero of an indicator, against brute force.
TEST(Dt3x, MatchesBruteForceSquaredDistance)
{
    struct Shape {
        int m, n, o;
        double outsideFraction;
    };
    const Shape shapes[] = {{9, 7, 6, 0.1}, {5, 8, 7, 0.02}, {1, 6, 7, 0.2}, {6, 1, 5, 0.2}, {7, 6, 1, 0.2}};
    std::mt19937 rng(9);
    for (Shape s : shapes) {
        std::bernoulli_distribution outside(s.outsideFraction);
        Volume vol(s.m, s.n, s.o);
        for (float& x : vol.v)
            x = outside(rng) ? 0.0f : 1e10f;
        Volume brute = vol;
        for (int k = 0; k < s.o; k++)
            for (int j = 0; j < s.n; j++)
                for (int i = 0; i < s.m; i++) {
                    float best = 1e30f;
                    for (int c = 0; c < s.o; c++)
                        for (int b = 0; b < s.n; b++)
                            for (int a = 0; a < s.m; a++)
                                if (vol.at(a, b, c) == 0.0f)
                                    best = std::min(best, float((a - i) * (a - i) + (b - j) * (b - j) +
                                                                (c - k) * (c - k)));
                    brute.at(i, j, k) = best;
                }
        dt3x(vol.v.data(), s.m, s.n, s.o);
        for (size_t p = 0; p < vol.v.size(); p++)
            ASSERT_EQ(brute.v[p], vol.v[p]) << s.m << "x" << s.n << "x" << s.o << " voxel " << p;
    }
    // No zero at all: everything stays near the 1e10 stand-in.
    Volume none(4, 5, 6, 1e10f);
    dt3x(none.v.data(), 4, 5, 6);
    for (float x : none.v)
        ASSERT_GE(x, 1e10f);
}

namespace {

std::vector<int> keypointsOf(Volume& response, Volume& mask, int length, float threshold = 1e-25f)
{
    return foerstnerKeypoints(response.image(), mask.image(), length, threshold);
}

std::vector<int> range(int count)
{
    std::vector<int> all(count);
    for (int p = 0; p < count; p++)
        all[p] = p;
    return all;
}

}  // namespace

// With a flat positive response every voxel is a maximum, so the list is
// exactly the distance test's outcome.
TEST(FoerstnerKeypoints, MaskDistanceTest)
{
    const int s = 7;
    Volume flat(s, s, s, 1.0f);
    Volume inside(s, s, s, 1.0f), outside(s, s, s, 0.0f), single(s, s, s, 0.0f), cube(s, s, s, 0.0f);
    single.at(3, 3, 3) = 1.0f;
    for (int k = 2; k <= 4; k++)
        for (int j = 2; j <= 4; j++)
            for (int i = 2; i <= 4; i++)
                cube.at(i, j, k) = 1.0f;
    Volume nanMask(s, s, s, NAN);
    EXPECT_EQ(range(s * s * s), keypointsOf(flat, inside, 3));
    EXPECT_EQ(range(s * s * s), keypointsOf(flat, nanMask, 3));
    EXPECT_TRUE(keypointsOf(flat, outside, 3).empty());
    EXPECT_TRUE(keypointsOf(flat, single, 3).empty());
    EXPECT_EQ(std::vector<int>{3 + s * (3 + s * 3)}, keypointsOf(flat, cube, 3));

    // One outside voxel: its face neighbours drop out, edge and corner
    // neighbours (sqrt 2, sqrt 3) stay.
    Volume hole(s, s, s, 1.0f);
    hole.at(3, 3, 3) = 0.49f;
    std::vector<int> kept = keypointsOf(flat, hole, 1);
    EXPECT_EQ(size_t(s * s * s - 7), kept.size());
    for (int p : {3 + s * (3 + s * 3), 2 + s * (3 + s * 3), 3 + s * (4 + s * 3), 3 + s * (3 + s * 2)})
        EXPECT_FALSE(std::binary_search(kept.begin(), kept.end(), p)) << p;
    for (int p : {2 + s * (2 + s * 3), 4 + s * (4 + s * 4), 0})
        EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), p)) << p;
}

TEST(FoerstnerKeypoints, MaximaThresholdAndNotANumber)
{
    const int s = 9;
    Volume mask(s, s, s, 1.0f);
    int a = 3 + s * (4 + s * 4), b = 5 + s * (4 + s * 4);  // two apart along i
    Volume r(s, s, s, 0.0f);
    r.v[a] = 5.0f;
    r.v[b] = 5.0f;
    EXPECT_EQ((std::vector<int>{a, b}), keypointsOf(r, mask, 6));
    r.v[b] = std::nextafter(5.0f, 6.0f);
    EXPECT_EQ(std::vector<int>{b}, keypointsOf(r, mask, 6));
    EXPECT_EQ(std::vector<int>{b}, keypointsOf(r, mask, 6, 5.0f));
    EXPECT_TRUE(keypointsOf(r, mask, 6, r.v[b]).empty());

    // Zero responses are maxima of their windows but not above the threshold.
    Volume zero(s, s, s, 0.0f);
    EXPECT_TRUE(keypointsOf(zero, mask, 3, 0.0f).empty());
    Volume tiny(s, s, s, 1e-25f);
    EXPECT_TRUE(keypointsOf(tiny, mask, 3).empty());

    Volume nan(s, s, s, NAN);
    EXPECT_TRUE(keypointsOf(nan, mask, 3).empty());
    Volume flat(s, s, s, 2.0f);
    flat.v[a] = NAN;
    std::vector<int> kept = keypointsOf(flat, mask, 1);
    EXPECT_EQ(size_t(s * s * s - 1), kept.size());
    EXPECT_FALSE(std::binary_search(kept.begin(), kept.end(), a));
}

// Random response and mask against direct cube maxima and brute-force
// distances; a larger cube keeps a subset of a smaller one's keypoints.
TEST(FoerstnerKeypoints, MatchesBruteForceSelection)
{
    const int m = 10, n = 9, o = 8;
    Volume response = randomVolume(m, n, o, 21, -1.0f, 1.0f);
    Volume mask = randomVolume(m, n, o, 22, 0.0f, 1.0f);
    for (float& x : mask.v)
        x = x < 0.12f ? 0.0f : 1.0f;
    std::vector<int> previous;
    for (int length : {1, 3, 4, 6}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        int h = (length - 1) / 2;
        std::vector<int> expected;
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++) {
                    if (mask.at(i, j, k) < 0.5f)
                        continue;
                    int nearest = 1 << 30;
                    float best = -INFINITY;
                    for (int c = 0; c < o; c++)
                        for (int b = 0; b < n; b++)
                            for (int a = 0; a < m; a++) {
                                if (mask.at(a, b, c) < 0.5f)
                                    nearest = std::min(nearest, (a - i) * (a - i) + (b - j) * (b - j) +
                                                                    (c - k) * (c - k));
                                bool inWindow = a >= std::min(std::max(i - h, 0), m - 1) && a <= i - h + length - 1 &&
                                                b >= std::min(std::max(j - h, 0), n - 1) && b <= j - h + length - 1 &&
                                                c >= std::min(std::max(k - h, 0), o - 1) && c <= k - h + length - 1;
                                if (inWindow)
                                    best = std::max(best, response.at(a, b, c));
                            }
                    float r = response.at(i, j, k);
                    if (nearest > 1 && r == best && r > 1e-25f)
                        expected.push_back(i + m * (j + n * k));
                }
        std::vector<int> kept = keypointsOf(response, mask, length);
        EXPECT_EQ(expected, kept);
        EXPECT_FALSE(kept.empty());
        if (!previous.empty()) {
            EXPECT_TRUE(std::includes(previous.begin(), previous.end(), kept.begin(), kept.end()));
        }
        previous = kept;
    }
}

namespace {

// Sets the worker count for one scope and restores the default after it.
struct Workers {
    explicit Workers(int count) { setWorkerCount(count); }
    ~Workers() { setWorkerCount(0); }
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// Voxels, lines and slices are split among the workers: the response, the
// distance transform and the keypoint list keep their bits for any count.
TEST(Workers, OperatorDistancesAndKeypointsForAnyWorkerCount)
{
    const int m = 53, n = 47, o = 41;
    Volume image = randomVolume(m, n, o, 30);
    Volume mask = randomVolume(m, n, o, 31, 0.0f, 1.0f);
    for (float& x : mask.v)
        x = x < 0.05f ? 0.0f : 1.0f;
    std::vector<float> response, distance;
    std::vector<int> keypoints;
    auto run = [&]() {
        response = responseOf(image, 1.4f);
        distance = mask.v;
        for (float& x : distance)
            x = x < 0.5f ? 0.0f : 1e10f;
        dt3x(distance.data(), m, n, o);
        Volume r(m, n, o);
        r.v = response;
        keypoints = keypointsOf(r, mask, 3);
    };
    {
        Workers one(1);
        run();
    }
    // The single-worker response still follows the stated arithmetic.
    std::vector<std::vector<float>> S = tensorPlanes(image, 1.4f);
    for (size_t p = 0; p < response.size(); p += 97)
        ASSERT_TRUE(sameBits(referenceResponse(S[0][p], S[1][p], S[2][p], S[3][p], S[4][p], S[5][p]), response[p]))
            << "voxel " << p;
    ASSERT_FALSE(keypoints.empty());
    std::vector<float> singleResponse = response, singleDistance = distance;
    std::vector<int> singleKeypoints = keypoints;
    for (int count : {2, 7}) {
        SCOPED_TRACE(testing::Message() << count << " workers");
        Workers several(count);
        run();
        EXPECT_TRUE(sameBits(singleResponse, response));
        EXPECT_TRUE(sameBits(singleDistance, distance));
        EXPECT_EQ(singleKeypoints, keypoints);
    }
}

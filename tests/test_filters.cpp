// filter1, volfilter and maxfilt against direct per-voxel sums and maxima.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "volume/filters.h"
#include "runtime/parallel.h"

namespace {

struct Shape {
    int m, n, o;
};

// Includes extent-1 axes, where every tap reads the same voxel, and rows long
// enough for an interior between the clamped ends.
const Shape shapes[] = {{7, 6, 5}, {1, 5, 4}, {5, 1, 4}, {4, 5, 1}, {1, 1, 1}, {2, 3, 9}, {23, 19, 4}};

std::vector<float> randomVolume(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v)
        x = value(rng);
    return v;
}

int clampTo(int c, int extent) { return std::min(std::max(c, 0), extent - 1); }

// Direct correlation: each voxel summed from zero in tap order over clamped neighbours.
std::vector<float> directFilter(const std::vector<float>& in, Shape s, const std::vector<float>& kernel, int axis)
{
    int h = (int(kernel.size()) - 1) / 2;
    std::vector<float> out(in.size());
    for (int k = 0; k < s.o; k++)
        for (int j = 0; j < s.n; j++)
            for (int i = 0; i < s.m; i++) {
                float sum = 0.0f;
                for (int t = 0; t < int(kernel.size()); t++) {
                    int ii = i, jj = j, kk = k;
                    if (axis == 1)
                        ii = clampTo(i + t - h, s.m);
                    if (axis == 2)
                        jj = clampTo(j + t - h, s.n);
                    if (axis == 3)
                        kk = clampTo(k + t - h, s.o);
                    sum += kernel[t] * in[ii + s.m * (jj + s.n * kk)];
                }
                out[i + s.m * (j + s.n * k)] = sum;
            }
    return out;
}

// The normalised Gaussian taps as the smoothing defines them.
std::vector<float> gaussianTaps(float sigma)
{
    double s = sigma;
    int r = int(std::ceil((s * 3.0) * 0.5));
    std::vector<float> w(static_cast<size_t>(2 * r + 1));
    float sum = 0.0f;
    for (int t = 0; t <= 2 * r; t++) {
        double d = t - r;
        w[t] = float(std::exp(-(d * d) / (2.0 * (s * s))));
        sum += w[t];
    }
    for (float& x : w)
        x /= sum;
    return w;
}

// Direct maximum over the (clamped) cube c - h ... c - h + length - 1 per axis.
std::vector<float> directMax(const std::vector<float>& in, Shape s, int length)
{
    int h = (length - 1) / 2;
    std::vector<float> out(in.size());
    for (int k = 0; k < s.o; k++)
        for (int j = 0; j < s.n; j++)
            for (int i = 0; i < s.m; i++) {
                float best = -INFINITY;
                for (int c = 0; c < length; c++)
                    for (int b = 0; b < length; b++)
                        for (int a = 0; a < length; a++) {
                            int ii = clampTo(i - h + a, s.m), jj = clampTo(j - h + b, s.n),
                                kk = clampTo(k - h + c, s.o);
                            best = std::max(best, in[ii + s.m * (jj + s.n * kk)]);
                        }
                out[i + s.m * (j + s.n * k)] = best;
            }
    return out;
}

// The three passes voxel by voxel, each window gathered and walked from its
// first slot: the NaN behaviour the cube maximum above cannot express.
std::vector<float> directMaxPasses(const std::vector<float>& in, Shape s, int length)
{
    int h = (length - 1) / 2;
    std::vector<float> a = in, b(in.size());
    for (int axis = 1; axis <= 3; axis++) {
        for (int k = 0; k < s.o; k++)
            for (int j = 0; j < s.n; j++)
                for (int i = 0; i < s.m; i++) {
                    std::vector<float> window;
                    for (int t = 0; t < length; t++) {
                        int ii = i, jj = j, kk = k;
                        if (axis == 1)
                            ii = clampTo(i - h + t, s.m);
                        if (axis == 2)
                            jj = clampTo(j - h + t, s.n);
                        if (axis == 3)
                            kk = clampTo(k - h + t, s.o);
                        window.push_back(a[ii + s.m * (jj + s.n * kk)]);
                    }
                    float best = window[0];
                    for (int t = 1; t < length; t++)
                        if (window[t] > best)
                            best = window[t];
                    b[i + s.m * (j + s.n * k)] = best;
                }
        std::swap(a, b);
    }
    return a;
}

void expectBitEqual(const std::vector<float>& expected, const std::vector<float>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t p = 0; p < expected.size(); p++)
        ASSERT_EQ(0, memcmp(&expected[p], &actual[p], sizeof(float)))
            << "voxel " << p << ": " << expected[p] << " vs " << actual[p];
}

// Sets the worker count for one scope and restores the default after it.
struct Workers {
    explicit Workers(int count) { setWorkerCount(count); }
    ~Workers() { setWorkerCount(0); }
};

}  // namespace

TEST(Filter1, MatchesDirectSumsOnEveryAxis)
{
    unsigned seed = 1;
    for (Shape s : shapes)
        for (int length : {1, 2, 3, 4, 5, 7})
            for (int axis = 1; axis <= 3; axis++) {
                SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.o << " length " << length
                                                << " axis " << axis);
                std::vector<float> in = randomVolume(s.m * s.n * s.o, seed++);
                std::vector<float> kernel = randomVolume(length, seed++);
                std::vector<float> out(in.size(), 123.0f);
                filter1(in.data(), out.data(), s.m, s.n, s.o, kernel.data(), length, axis);
                expectBitEqual(directFilter(in, s, kernel, axis), out);
            }
}

TEST(Filter1, IdentityTapAndInvalidAxis)
{
    Shape s{6, 5, 4};
    std::vector<float> in = randomVolume(s.m * s.n * s.o, 7);
    float one = 1.0f;
    std::vector<float> out(in.size(), 5.0f);
    for (int axis = 1; axis <= 3; axis++) {
        filter1(in.data(), out.data(), s.m, s.n, s.o, &one, 1, axis);
        expectBitEqual(in, out);
    }
    float kernel[3] = {1.0f, 2.0f, 3.0f};
    for (int axis : {0, 4, -1}) {
        std::fill(out.begin(), out.end(), 5.0f);
        filter1(in.data(), out.data(), s.m, s.n, s.o, kernel, 3, axis);
        expectBitEqual(std::vector<float>(in.size(), 0.0f), out);
    }
}

TEST(Volfilter, MatchesThreeDirectPasses)
{
    unsigned seed = 100;
    for (Shape s : shapes)
        for (float sigma : {0.5f, 0.8f, 1.4f, 2.0f}) {
            SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.o << " sigma " << sigma);
            std::vector<float> in = randomVolume(s.m * s.n * s.o, seed++);
            std::vector<float> taps = gaussianTaps(sigma);
            std::vector<float> expected =
                directFilter(directFilter(directFilter(in, s, taps, 1), s, taps, 2), s, taps, 3);
            std::vector<float> volume = in;
            volfilter(volume.data(), s.m, s.n, s.o, sigma);
            expectBitEqual(expected, volume);
        }
}

// The impulse response's support along i is the tap count, and far from the
// borders it is the product of three copies of the normalised 1-D kernel.
TEST(Volfilter, TapCountFromImpulseResponse)
{
    struct Case {
        float sigma;
        int taps;
    };
    // 0.6f and the float just below 2/3 round below the radius-1 limit; the
    // float nearest 2/3 lies above 2/3 and already gets radius 2.
    const Case cases[] = {{0.6f, 3},
                          {0.1f, 3},
                          {std::nextafter(2.0f / 3.0f, 0.0f), 3},
                          {2.0f / 3.0f, 5},
                          {0.8f, 5},
                          {1.4f, 7},
                          {2.0f, 7}};
    const int side = 15, c = 7;
    for (Case cs : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << cs.sigma);
        std::vector<float> volume(side * side * side, 0.0f);
        volume[c + side * (c + side * c)] = 1.0f;
        volfilter(volume.data(), side, side, side, cs.sigma);
        std::vector<float> w = gaussianTaps(cs.sigma);
        ASSERT_EQ(size_t(cs.taps), w.size());
        int h = cs.taps / 2;
        for (int k = 0; k < side; k++)
            for (int j = 0; j < side; j++)
                for (int i = 0; i < side; i++) {
                    float value = volume[i + side * (j + side * k)];
                    bool inside = std::abs(i - c) <= h && std::abs(j - c) <= h && std::abs(k - c) <= h;
                    float expected = inside ? w[k - c + h] * (w[j - c + h] * w[i - c + h]) : 0.0f;
                    ASSERT_EQ(expected, value) << i << " " << j << " " << k;
                }
    }
}

// Every voxel, border or not, sums the same taps times the same value.
TEST(Volfilter, ConstantVolumeStaysConstantAtBorders)
{
    for (Shape s : shapes)
        for (float sigma : {0.6f, 1.4f, 3.0f}) {
            std::vector<float> volume(size_t(s.m * s.n * s.o), 3.7f);
            volfilter(volume.data(), s.m, s.n, s.o, sigma);
            for (float v : volume) {
                ASSERT_EQ(volume[0], v);
                ASSERT_NEAR(3.7f, v, 3.7f * 1e-6f);
            }
        }
}

TEST(Maxfilt, MatchesDirectCubeMaxima)
{
    unsigned seed = 200;
    for (Shape s : shapes)
        for (int length : {1, 2, 3, 4, 5, 6, 12}) {
            SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.o << " length " << length);
            std::vector<float> in = randomVolume(s.m * s.n * s.o, seed++);
            std::vector<float> out(in.size(), 1e30f);
            maxfilt(out.data(), in.data(), s.m, s.n, s.o, length);
            expectBitEqual(directMax(in, s, length), out);
        }
}

// A bright voxel spreads over p - h ... p - h + length - 1 reflected: an even
// length reaches one voxel further towards lower coordinates.
TEST(Maxfilt, BrightVoxelBecomesCube)
{
    struct Case {
        int length, low, high;  // offsets of the cube's ends from the bright voxel
    };
    const Case cases[] = {{1, 0, 0}, {3, -1, 1}, {4, -2, 1}, {6, -3, 2}};
    const int side = 11, p = 5;
    for (Case cs : cases) {
        SCOPED_TRACE(testing::Message() << "length " << cs.length);
        std::vector<float> in(side * side * side, 0.0f), out(in.size());
        in[p + side * (p + side * p)] = 1.0f;
        maxfilt(out.data(), in.data(), side, side, side, cs.length);
        for (int k = 0; k < side; k++)
            for (int j = 0; j < side; j++)
                for (int i = 0; i < side; i++) {
                    auto within = [&](int c) { return c >= p + cs.low && c <= p + cs.high; };
                    float expected = within(i) && within(j) && within(k) ? 1.0f : 0.0f;
                    ASSERT_EQ(expected, out[i + side * (j + side * k)]) << i << " " << j << " " << k;
                }
    }
}

// The running maximum replaces only on a greater value, so a NaN survives only
// in a window's first slot.
TEST(Maxfilt, NotANumberOnlyInFirstSlot)
{
    std::vector<float> in = {1.0f, 2.0f, NAN, 3.0f, 0.5f};
    std::vector<float> out(in.size());
    maxfilt(out.data(), in.data(), 5, 1, 1, 3);
    EXPECT_EQ(2.0f, out[0]);
    EXPECT_EQ(2.0f, out[1]);  // window 0..2: NaN in the last slot passed over
    EXPECT_EQ(3.0f, out[2]);  // window 1..3: 2, NaN, 3
    EXPECT_TRUE(std::isnan(out[3]));  // window 2..4 starts with the NaN
    EXPECT_EQ(3.0f, out[4]);

    // Scattered NaNs in rows long enough for the blocked interior.
    Shape s{29, 11, 10};
    std::vector<float> volume = randomVolume(s.m * s.n * s.o, 300);
    for (size_t p = 0; p < volume.size(); p += 37)
        volume[p] = NAN;
    for (int length : {2, 3, 4, 6}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        std::vector<float> result(volume.size());
        maxfilt(result.data(), volume.data(), s.m, s.n, s.o, length);
        expectBitEqual(directMaxPasses(volume, s, length), result);
    }
}

// Rows are split among the workers in chunks: a volume of several chunks per
// worker, odd sizes so chunks end mid-plane, and NaNs for the maximum filter.
TEST(Workers, EveryFilterGivesTheSameBitsForAnyWorkerCount)
{
    Shape s{61, 47, 43};
    std::vector<float> in = randomVolume(s.m * s.n * s.o, 400);
    for (size_t p = 0; p < in.size(); p += 101)
        in[p] = NAN;
    std::vector<float> kernel = randomVolume(5, 401);
    std::vector<float> taps = gaussianTaps(1.4f);
    auto run = [&]() {
        std::vector<std::vector<float>> results;
        for (int axis = 1; axis <= 3; axis++) {
            std::vector<float> out(in.size());
            filter1(in.data(), out.data(), s.m, s.n, s.o, kernel.data(), 5, axis);
            results.push_back(out);
        }
        std::vector<float> smooth = in;
        volfilter(smooth.data(), s.m, s.n, s.o, 1.4f);
        results.push_back(smooth);
        std::vector<float> scratch(in.size(), 9.0f);
        smooth = in;
        volfilter(smooth.data(), s.m, s.n, s.o, 1.4f, scratch.data());
        results.push_back(smooth);
        std::vector<float> maximum(in.size());
        maxfilt(maximum.data(), in.data(), s.m, s.n, s.o, 4);
        results.push_back(maximum);
        return results;
    };
    std::vector<std::vector<float>> single;
    {
        Workers one(1);
        single = run();
    }
    for (int axis = 1; axis <= 3; axis++)
        expectBitEqual(directFilter(in, s, kernel, axis), single[axis - 1]);
    std::vector<float> smoothed = directFilter(directFilter(directFilter(in, s, taps, 1), s, taps, 2), s, taps, 3);
    expectBitEqual(smoothed, single[3]);
    expectBitEqual(smoothed, single[4]);
    expectBitEqual(directMaxPasses(in, s, 4), single[5]);
    for (int count : {2, 7}) {
        SCOPED_TRACE(testing::Message() << count << " workers");
        Workers several(count);
        std::vector<std::vector<float>> results = run();
        for (size_t r = 0; r < results.size(); r++)
            expectBitEqual(single[r], results[r]);
    }
}

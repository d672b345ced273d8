// MIND-SSC descriptor, imshift and the packed words, against direct sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "volume/filters.h"
#include "descriptors/mind.h"
#include "runtime/parallel.h"

namespace {

// The seed fixes the sequence, so a test gets the same volume on each run, and different seeds
// keep the tests' data apart. Values lie between 0 and 100.
std::vector<float> noiseVolume(int m, int n, int o, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    std::vector<float> v(size_t(m) * n * o);
    for (float& x : v)
        x = value(rng);
    return v;
}

TEST(Imshift, LineAlongAxisOne)
{
    // A voxel takes the value at its own index plus the shift, and keeps its own value when that
    // index leaves the line. With shift 1, indices 0 to 2 read 2, 3, 4, while index 3 would read
    // index 4 and so keeps 4. Shifts of 4 and -7 leave the line everywhere and give back the
    // input.
    const float line[4] = {1, 2, 3, 4};
    float out[4];
    imshift(line, out, 0, 1, 0, 4, 1, 1);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{2, 3, 4, 4}));
    imshift(line, out, 0, -1, 0, 4, 1, 1);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 1, 2, 3}));
    imshift(line, out, 0, 4, 0, 4, 1, 1);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 2, 3, 4}));
    imshift(line, out, 0, -7, 0, 4, 1, 1);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Imshift, MatchesDirectRuleOnEveryAxis)
{
    const int m = 5, n = 4, o = 3;
    std::vector<float> in = noiseVolume(m, n, o, 1), out(in.size());
    // The mixed shifts pin that one axis leaving the grid is enough to fall back to the voxel's
    // own value; the axes are not clamped one by one. The shift of 4 equals n, so there the whole
    // volume comes back unchanged.
    const int shifts[][3] = {{1, 0, 0}, {0, -2, 0}, {0, 0, 1}, {-1, 1, -1}, {2, 3, 0}, {0, 4, 0}};
    for (const auto& s : shifts) {
        // Arguments: axis 2 first, then axis 1, then axis 3.
        imshift(in.data(), out.data(), s[1], s[0], s[2], m, n, o);
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++) {
                    int a = i + s[0], b = j + s[1], c = k + s[2];
                    bool inside = a >= 0 && a < m && b >= 0 && b < n && c >= 0 && c < o;
                    float expected = inside ? in[a + m * (b + n * c)] : in[i + m * (j + n * k)];
                    ASSERT_EQ(out[i + m * (j + n * k)], expected) << s[0] << " " << s[1] << " " << s[2];
                }
    }
}

// The Gaussian that volfilter applies for sigma, normalised in float as it does.
std::vector<double> gaussian(float sigma)
{
    // The radius is 1.5 sigma rounded up: sigma 0.8 gives 1.2, hence radius 2 and five weights.
    int r = int(std::ceil(double(sigma) * 3.0 * 0.5));
    std::vector<double> w(2 * r + 1);
    double sum = 0;
    for (int t = 0; t <= 2 * r; t++)
        sum += w[t] = std::exp(-double((t - r) * (t - r)) / (2.0 * sigma * sigma));
    for (double& x : w)
        x /= sum;
    return w;
}

// Recomputes each channel straight from the intensities, without the shared difference volumes
// that plainDescriptor goes through. The twelve pairs are the face neighbours that are not
// opposite each other: 15 possible pairs less the 3 opposite ones. Offsets are one voxel because q
// is 1.
TEST(Descriptor, InteriorChannelsComparePatchesOfTheNamedNeighbours)
{
    const int m = 16, n = 15, o = 14, q = 1;
    const float sigma = 0.8f;
    std::vector<float> in = noiseVolume(m, n, o, 2);
    std::vector<float> out(12 * in.size());
    descriptor(out.data(), in.data(), m, n, o, q, sigma);
    auto at = [&](int i, int j, int k) { return double(in[i + m * (j + n * k)]); };
    // The two face neighbours (axis-1, axis-2, axis-3 offsets) compared by each channel.
    const int pairs[12][2][3] = {
        {{0, -1, 0}, {1, 0, 0}},  {{-1, 0, 0}, {0, 1, 0}},  {{0, -1, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}},
        {{0, 0, -1}, {0, -1, 0}}, {{0, 1, 0}, {0, 0, 1}},   {{0, 0, -1}, {-1, 0, 0}}, {{1, 0, 0}, {0, 0, 1}},
        {{0, 0, -1}, {0, 1, 0}},  {{0, -1, 0}, {0, 0, 1}},  {{0, 0, -1}, {1, 0, 0}},  {{-1, 0, 0}, {0, 0, 1}}};
    std::vector<double> w = gaussian(sigma);
    int h = int(w.size()) / 2;
    // Each probe reads up to 3 voxels away, 2 for the window and 1 for the neighbour. These
    // positions keep that inside the grid on every axis, so the border fallback of imshift, which
    // the direct sum does not model, never comes into play.
    const int probes[][3] = {{7, 7, 7}, {5, 8, 6}, {9, 6, 8}};
    for (const auto& p : probes) {
        double d[12];
        for (int c = 0; c < 12; c++) {
            d[c] = 0;
            for (int a = -h; a <= h; a++)
                for (int b = -h; b <= h; b++)
                    for (int e = -h; e <= h; e++) {
                        int i = p[0] + e, j = p[1] + b, k = p[2] + a;
                        const int* u = pairs[c][0];
                        const int* v = pairs[c][1];
                        double diff = at(i + u[0], j + u[1], k + u[2]) - at(i + v[0], j + v[1], k + v[2]);
                        d[c] += w[a + h] * w[b + h] * w[e + h] * diff * diff;
                    }
        }
        // The smallest distance is subtracted first, so the best matching channel becomes exp(0) =
        // 1. The divisor is the mean of the twelve remainders, and the limits that the descriptor
        // puts on it are not modelled here.
        double mn = d[0], var = 0;
        for (double x : d)
            mn = std::min(mn, x);
        for (double x : d)
            var += (x - mn) / 12;
        size_t x = p[0] + m * (p[1] + n * p[2]);
        for (int c = 0; c < 12; c++)
            EXPECT_NEAR(out[c * in.size() + x], std::exp(-(d[c] - mn) / var), 1e-4) << "channel " << c;
    }
}

// With no contrast all distances are 0 and so is the mean variance. Both clamp limits are
// multiples of that mean, so they cannot lift the divisor above 0, and 0 / 0 gives NaN. The packed
// words must still be defined, with NaN taken as level 0.
TEST(Descriptor, ConstantVolumeGivesNotANumberAndLevelZero)
{
    const int m = 6, n = 5, o = 4;
    std::vector<float> in(size_t(m) * n * o, 42.0f), out(12 * in.size());
    descriptor(out.data(), in.data(), m, n, o, 1, 0.8f);
    for (float v : out)
        ASSERT_TRUE(std::isnan(v));
    const Image image(in, {m, n, o});
    Descriptor packed = quantisedMIND(image, 1, 0.8f);
    EXPECT_EQ(packed.words.size(), in.size());
    EXPECT_EQ(packed.m, m);
    EXPECT_EQ(packed.n, n);
    EXPECT_EQ(packed.o, o);
    for (size_t p = 0; p < in.size(); p++)
        ASSERT_EQ(packed.words[p], 0u);
}

TEST(Descriptor, SingleSpikeLeavesDistantVoxelsAtOneAndAllOnesWords)
{
    const int m = 20, n = 20, o = 20;
    std::vector<float> in(size_t(m) * n * o, 5.0f), out(12 * in.size());
    in[3 + m * (3 + n * 3)] = 50.0f;
    descriptor(out.data(), in.data(), m, n, o, 1, 0.8f);
    const Image image(in, {m, n, o});
    Descriptor packed = quantisedMIND(image, 1, 0.8f);
    // Far from the spike the twelve distances are 0, as in a constant volume, but the spike makes
    // the mean variance positive. The lower limit then lifts the divisor above 0, and exp(0) is
    // exactly 1. Level 5 in twelve channels fills 12 * 5 = 60 bits.
    size_t far = 15 + m * (15 + n * 15);
    for (int c = 0; c < 12; c++)
        EXPECT_EQ(out[c * in.size() + far], 1.0f);
    EXPECT_EQ(packed.words[far], (uint64_t(1) << 60) - 1);
}

// Squared differences grow by the square of the factor, and so do the variance and its limits, so
// the ratio in the exponent stays the same. Factor 3 introduces rounding, hence the tolerance in
// place of equality.
TEST(Descriptor, ScalingTheIntensitiesLeavesTheDescriptor)
{
    const int m = 12, n = 11, o = 10;
    std::vector<float> in = noiseVolume(m, n, o, 3), base(12 * in.size()), scaled(12 * in.size());
    descriptor(base.data(), in.data(), m, n, o, 2, 1.2f);
    // A power of two scales every intermediate exactly.
    std::vector<float> times4(in), times3(in);
    for (float& v : times4)
        v *= 4.0f;
    for (float& v : times3)
        v *= 3.0f;
    descriptor(scaled.data(), times4.data(), m, n, o, 2, 1.2f);
    EXPECT_EQ(scaled, base);
    descriptor(scaled.data(), times3.data(), m, n, o, 2, 1.2f);
    for (size_t p = 0; p < base.size(); p++)
        ASSERT_NEAR(scaled[p], base[p], 1e-5f);
}

TEST(Quantise, Thresholds)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A value exactly on a threshold belongs to the upper level: 0.25 gives 1, and the next float
    // below gives 0. Values above 1 stay at level 5, while negative values and NaN go to level 0.
    const struct {
        float v;
        int level;
    } cases[] = {{0.0f, 0},  {std::nextafter(0.25f, 0.0f), 0}, {0.25f, 1}, {2.5f / 6, 2}, {0.75f, 4},
                 {1.0f, 5},  {std::nextafter(0.75f, 0.0f), 3}, {7.0f, 5},  {-3.0f, 0},   {nan, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(quantiseLevel(c.v), c.level) << c.v;
}

TEST(Quantise, WordsHoldThermometerCodesWhoseDistanceIsTheLevelDifference)
{
    const int m = 9, n = 8, o = 7;
    std::vector<float> in = noiseVolume(m, n, o, 4), values(12 * size_t(m) * n * o);
    descriptor(values.data(), in.data(), m, n, o, 1, 0.8f);
    const Image image(in, {m, n, o});
    Descriptor packed = quantisedMIND(image, 1, 0.8f);
    const size_t N = in.size();
    for (size_t p = 0; p < N; p++) {
        uint64_t word = 0;
        // Level L becomes L low one bits in the channel's own 5-bit field, so level 3 is 00111.
        // Fields cannot overlap because the level never exceeds 5.
        for (int c = 0; c < 12; c++)
            word |= ((uint64_t(1) << quantiseLevel(values[c * N + p])) - 1) << (5 * c);
        ASSERT_EQ(packed.words[p], word) << p;
    }
    for (size_t p = 0; p + 1 < N; p += 5) {
        // The multiplication picks a scattered partner voxel. Levels 3 and 5 give 00111 xor 11111
        // = 11000, two set bits for a difference of 2, and the sum over the channels is the
        // popcount of the whole word.
        size_t x = (p * 7919) % N;
        int levels = 0;
        for (int c = 0; c < 12; c++)
            levels += std::abs(quantiseLevel(values[c * N + p]) - quantiseLevel(values[c * N + x]));
        ASSERT_EQ(__builtin_popcountll(packed.words[p] ^ packed.words[x]), levels);
    }
}

}  // namespace

namespace {

// Sets the worker count for one scope and restores the default after it.
struct Workers {
    explicit Workers(int count) { setWorkerCount(count); }
    // Runs even when a failed ASSERT leaves the test early, so the count does not leak into later
    // tests.
    ~Workers() { setWorkerCount(0); }
};

// The descriptor's steps one after the other over whole volumes, each in its
// own loop, as the method states them.
std::vector<float> plainDescriptor(const std::vector<float>& in, int m, int n, int o, int q, float sigma)
{
    const size_t N = in.size();
    const int diffShift[6][3] = {{q, q, 0}, {-q, q, 0}, {0, -q, q}, {-q, 0, q}, {0, q, q}, {q, 0, q}};
    // Two channels share each difference volume, read at different shifts. Channel 0 reads volume
    // 0 at (0, -q, 0), where it compares that place with the one (q, q, 0) further on, which is
    // (q, 0, 0): the first pair of the interior test.
    const int source[12] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    const int shift[12][3] = {{0, -q, 0}, {-q, 0, 0}, {0, -q, 0}, {q, 0, 0},  {0, 0, -q}, {0, q, 0},
                              {0, 0, -q}, {q, 0, 0},  {0, 0, -q}, {0, -q, 0}, {0, 0, -q}, {-q, 0, 0}};
    std::vector<float> D(6 * N), working(N), out(12 * N), variance(N);
    for (int e = 0; e < 6; e++) {
        imshift(in.data(), working.data(), diffShift[e][1], diffShift[e][0], diffShift[e][2], m, n, o);
        for (size_t p = 0; p < N; p++)
            working[p] = (working[p] - in[p]) * (working[p] - in[p]);
        // Smoothing comes before the second shift, so six filter passes serve twelve channels. At
        // the border this order also matters, because the later imshift falls back to a distance
        // that is already smoothed.
        volfilter(working.data(), m, n, o, sigma);
        std::copy(working.begin(), working.end(), D.begin() + e * N);
    }
    for (int c = 0; c < 12; c++)
        imshift(D.data() + source[c] * N, out.data() + c * N, shift[c][1], shift[c][0], shift[c][2], m, n, o);
    for (size_t p = 0; p < N; p++) {
        float mn = 1e20f;
        for (int c = 0; c < 12; c++)
            mn = out[c * N + p] < mn ? out[c * N + p] : mn;
        for (int c = 0; c < 12; c++)
            out[c * N + p] -= mn;
    }
    for (size_t p = 0; p < N; p++) {
        float sum = 0.0f;
        for (int c = 0; c < 12; c++)
            sum += out[c * N + p];
        variance[p] = sum / 12.0f;
    }
    // Float addition depends on its order, so this must remain a single running sum in voxel
    // order. Partial sums could change the last bits of the mean, and through the limits also the
    // clamped voxels.
    float total = 0.0f;
    for (float v : variance)
        total += v;
    float mean = total / float(N);
    float low = 0.001f * mean, high = 1000.0f * mean;
    for (float& v : variance) {
        if (low > v)
            v = low;
        if (high < v)
            v = high;
    }
    for (int c = 0; c < 12; c++)
        for (size_t p = 0; p < N; p++)
            out[c * N + p] = expf(-out[c * N + p] / variance[p]);
    return out;
}

}  // namespace

// Voxels and rows are split among the workers while the mean stays one sum
// in voxel order: the descriptor, its words and imshift keep their bits.
TEST(Workers, DescriptorAndWordsForAnyWorkerCount)
{
    // The three sizes are prime, so neither 2 nor 7 workers can divide an axis evenly, and uneven
    // shares are covered.
    const int m = 47, n = 41, o = 37;
    std::vector<float> in = noiseVolume(m, n, o, 40);
    const size_t N = in.size();
    const Image image(in, {m, n, o});
    std::vector<float> values(12 * N), shifted(N);
    std::vector<uint64_t> words(N);
    auto run = [&]() {
        descriptor(values.data(), in.data(), m, n, o, 2, 0.8f);
        imshift(in.data(), shifted.data(), -3, 2, 1, m, n, o);
        Descriptor packed = quantisedMIND(image, 1, 0.8f);
        std::copy(packed.words.begin(), packed.words.end(), words.begin());
    };
    {
        Workers one(1);
        run();
        std::vector<float> plain = plainDescriptor(in, m, n, o, 2, 0.8f);
        // Bytes are compared, not values, so even a zero of the other sign would fail. This ties
        // the single-worker result to the plain steps; the runs below are then tied to the
        // single-worker result.
        ASSERT_EQ(0, memcmp(plain.data(), values.data(), plain.size() * sizeof(float)));
    }
    std::vector<float> singleValues = values, singleShifted = shifted;
    std::vector<uint64_t> singleWords = words;
    for (int count : {2, 7}) {
        SCOPED_TRACE(testing::Message() << count << " workers");
        Workers several(count);
        run();
        EXPECT_EQ(0, memcmp(singleValues.data(), values.data(), values.size() * sizeof(float)));
        EXPECT_EQ(0, memcmp(singleShifted.data(), shifted.data(), shifted.size() * sizeof(float)));
        EXPECT_EQ(singleWords, words);
    }
}

// The words are built without the twelve channel volumes; they must still be
// the packing of descriptor's values, border rows and thin volumes (where a
// shift leaves the grid along a whole axis) included.
TEST(Quantise, WordsArePackedDescriptorValues)
{
    struct Case {
        int m, n, o, q;
        float sigma;
    };
    // A size of 1 puts every shift along that axis outside. In the 3x3x3 case q is 4, so all
    // shifts leave the grid, the differences are 0 and the values become NaN, which must pack as
    // level 0.
    const Case cases[] = {{23, 19, 17, 1, 0.8f}, {23, 19, 17, 2, 0.8f}, {9, 1, 12, 1, 0.8f},
                          {1, 6, 5, 1, 1.6f},    {3, 3, 3, 4, 0.5f},    {31, 8, 2, 2, 1.2f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.o << " q=" << c.q);
        std::vector<float> in = noiseVolume(c.m, c.n, c.o, unsigned(c.m * 100 + c.q));
        in[in.size() / 2] = 5000.0f;  // a spike makes some variances clamp
        const size_t N = in.size();
        std::vector<float> values(12 * N);
        descriptor(values.data(), in.data(), c.m, c.n, c.o, c.q, c.sigma);
        Descriptor packed = quantisedMIND(Image(in, {c.m, c.n, c.o}), c.q, c.sigma);
        ASSERT_EQ(N, packed.words.size());
        for (size_t p = 0; p < N; p++) {
            uint64_t word = 0;
            for (int ch = 0; ch < 12; ch++)
                word |= ((uint64_t(1) << quantiseLevel(values[ch * N + p])) - 1) << (5 * ch);
            ASSERT_EQ(word, packed.words[p]) << "voxel " << p;
        }
    }
}

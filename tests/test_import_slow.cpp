// The full-size check behind the half-size import test: the phantom of case 1
// at the dataset's geometry and 1 mm, once as the dataset's raw case prepared
// by vorlithprep and scored by vorlithscore, once as a user's own scans
// through vorlithimport with the truth as world points. Both routes place the
// landmarks about as well, and their mean Jacobian inside the lungs is the
// motion's true volume ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dataset/geometry.h"
#include "io/image.h"
#include "testutil.h"
#include "tools/phantom.h"
#include "tools/synthcase.h"

namespace {

const int caseNumber = 1;
const uint64_t seed = 1;
const std::string threads = " -T 4";

void runOk(const std::string& command, std::string* out = nullptr)
{
    const RunResult run = runCommand(command);
    ASSERT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
    if (out)
        *out = run.out;
}

double distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double meanDistance(const std::vector<double>& a, const std::vector<double>& b)
{
    double sum = 0.0;
    for (size_t p = 0; p < a.size(); p += 3)
        sum += distance(&a[p], &b[p]);
    return sum / double(a.size() / 3);
}

// The number after key in a program's output (0 when it is missing).
double numberAfter(const std::string& out, const std::string& key)
{
    const size_t at = out.find(key);
    return at == std::string::npos ? 0.0 : std::stod(out.substr(at + key.size()));
}

Image quietRead(const std::string& path)
{
    testing::internal::CaptureStdout();
    Image image = readImage(path);
    testing::internal::GetCapturedStdout();
    return image;
}

// The true mean Jacobian of fixed mm -> moving mm over a mask's voxels: the
// phantom's motion maps exhale to inhale, so the determinant at inhale point p
// is 1 / det(toInhale) at p's exhale position. toPhantom gives the phantom's
// inhale mm of a mask voxel. Slices are shared out over four threads.
template <typename ToPhantom>
double trueJacobianMean(const Phantom& phantom, const Image& mask, ToPhantom toPhantom)
{
    const int workers = 4;
    std::vector<double> sums(workers, 0.0);
    std::vector<int64_t> counts(workers, 0);
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; w++)
        pool.emplace_back([&, w] {
            for (int k = w; k < mask.o; k += workers)
                for (int j = 0; j < mask.n; j++)
                    for (int i = 0; i < mask.m; i++) {
                        if (mask.data[size_t(voxelIndex(i, j, k, mask.grid()))] < 0.5f)
                            continue;
                        double inhale[3], exhale[3];
                        toPhantom(i, j, k, inhale);
                        phantomToExhale(phantom, inhale, exhale);
                        sums[w] += 1.0 / phantomJacobian(phantom, exhale);
                        counts[w]++;
                    }
        });
    for (std::thread& t : pool)
        t.join();
    double sum = 0.0;
    int64_t count = 0;
    for (int w = 0; w < workers; w++)
        sum += sums[w], count += counts[w];
    return sum / double(count);
}

struct RouteResult {
    double before = 0, after = 0;    // mean landmark error, mm
    double jacobian = 0, truth = 0;  // mean Jacobian inside the mask: printed and true
};

}  // namespace

// Full size, 1 mm: the user route's landmarks land within 0.25 mm of the
// dataset route's error, and on both routes the mean Jacobian inside the
// lungs is within 2 % of the true volume ratio.
TEST(ImportFullSize, UserScansRegisterAsWellAsTheDatasetCase)
{
    const std::string dir = makeTempDir();
    const Phantom phantom = copdSynthPhantom(caseNumber, seed);
    const std::string c = " -C " + std::to_string(caseNumber), s = " -s " + std::to_string(seed);
    RouteResult user, dataset;
    std::string out;

    // The raw case -> vorlithprep -> vorlithmask -> vorlith -> vorlithscore.
    const std::string d = dir + "/case";
    runOk("mkdir -p " + d);
    runOk(std::string(VORLITHSYNTH_EXE) + " -f " + d + c + s + threads);
    runOk(std::string(VORLITHPREP_EXE) + " -f " + d + c + " -F " + d + "/fixed.nii.gz -M " + d + "/moving.nii.gz" +
          threads);
    runOk(std::string(VORLITHMASK_EXE) + " -F " + d + "/fixed.nii.gz -O " + d + "/mask.nii.gz" + threads);
    runOk(std::string(VORLITH_EXE) + " -F " + d + "/fixed.nii.gz -M " + d + "/moving.nii.gz -m " + d +
          "/mask.nii.gz -O " + d + "/c.dat" + threads);
    runOk(std::string(VORLITHSCORE_EXE) + " -f " + d + c + " -F " + d + "/fixed.nii.gz -O " + d + "/c.dat" + threads,
          &out);
    dataset.after = numberAfter(out, "Average TRE for case#" + std::to_string(caseNumber) + ": ");
    // The exhale scan's header states its stretched voxels: the Jacobian is the physical one.
    runOk(std::string(VORLITHWARP_EXE) + " -F " + d + "/fixed.nii.gz -M " + d + "/moving.nii.gz -O " + d +
              "/c.dat -W " + d + "/warped.nii.gz -J " + d + "/jacobian.nii.gz -m " + d + "/mask.nii.gz" + threads,
          &out);
    dataset.jacobian = numberAfter(out, ", mean ");
    {
        // Prepared voxel (i, j, k) lies at the inhale box's corner + (i, j, k) mm of the raw frame.
        const Image mask = quietRead(d + "/mask.nii.gz");
        const PhantomLayout layout = copdSynthLayout(caseNumber);
        dataset.truth = trueJacobianMean(phantom, mask, [&](int i, int j, int k, double* p) {
            const int v[3] = {i, j, k};
            for (int a = 0; a < 3; a++)
                p[a] = layout.inhaleBox.lo[a] + v[a];
        });
    }
    // The motion at the landmarks; and as the dataset's exhale landmarks are
    // whole raw voxels (2.5 mm slices), the distance from each to its
    // landmark's exact exhale image: a floor under the route's error.
    double floor = 0.0;
    {
        std::vector<int> inhale, exhale;
        copdSynthLandmarks(phantom, caseNumber, 300, inhale, exhale);
        ASSERT_EQ(inhale.size(), 900u);
        const double spacing[3] = {copdSpacing(caseNumber), copdSpacing(caseNumber), copdSliceSpacing};
        for (size_t p = 0; p < inhale.size(); p += 3) {
            double pi[3], pe[3], rounded[3];
            for (int a = 0; a < 3; a++)
                pi[a] = (inhale[p + a] - 1) * spacing[a], rounded[a] = (exhale[p + a] - 1) * spacing[a];
            phantomToExhale(phantom, pi, pe);
            dataset.before += distance(pi, rounded) / 300.0;
            floor += distance(pe, rounded) / 300.0;
        }
    }

    // The same phantom as user scans -> vorlithimport -> vorlith -> vorlithwarp -X.
    const std::string u = dir + "/user", in = dir + "/imported";
    runOk(std::string(VORLITHSYNTH_EXE) + " -U " + u + c + s + threads);
    runOk(std::string(VORLITHIMPORT_EXE) + " -F " + u + "_inhale.nii.gz -M " + u + "_exhale.nii.gz -O " + in +
          " -r 1" + threads);
    runOk(std::string(VORLITH_EXE) + " -F " + in + "/fixed.nii.gz -M " + in + "/moving.nii.gz -m " + in +
          "/mask.nii.gz -O " + in + "/c.dat" + threads);
    runOk(std::string(VORLITHWARP_EXE) + " -F " + in + "/fixed.nii.gz -M " + in + "/moving.nii.gz -O " + in +
              "/c.dat -W " + in + "/warped.nii.gz -J " + in + "/jacobian.nii.gz -m " + in + "/mask.nii.gz -X " + u +
              "_inhale_points.csv -Y " + in + "/moved.csv" + threads,
          &out);
    user.jacobian = numberAfter(out, ", mean ");
    const std::vector<double> inhale = readPoints(u + "_inhale_points.csv"), exhale = readPoints(u + "_exhale_points.csv"),
                              moved = readPoints(in + "/moved.csv");
    ASSERT_EQ(inhale.size(), 900u);
    ASSERT_EQ(moved.size(), inhale.size());
    user.before = meanDistance(inhale, exhale);
    user.after = meanDistance(moved, exhale);
    {
        const Image mask = quietRead(in + "/mask.nii.gz");
        user.truth = trueJacobianMean(phantom, mask, [&](int i, int j, int k, double* p) {
            const double v[3] = {double(i), double(j), double(k)};
            double world[3];
            applyAffine(mask.geometry.toWorld, v, world);
            synthUserGridPosition(world, p);
        });
    }

    fprintf(stderr,
            "dataset case: %.3f mm before, %.3f mm after (exhale landmarks' rounding alone %.3f mm); Jacobian %.4f "
            "(true %.4f)\nuser scans: %.3f mm before, %.3f mm after; Jacobian %.4f (true %.4f)\n",
            dataset.before, dataset.after, floor, dataset.jacobian, dataset.truth, user.before, user.after,
            user.jacobian, user.truth);
    EXPECT_GT(user.before, 10.0);
    EXPECT_GT(dataset.before, 10.0);
    // The dataset route's error stands on the rounding of its exhale landmarks
    // (0.69 mm of its 0.80); the user's points are exact (0.40 mm).
    EXPECT_LT(user.after, dataset.after + 0.25);
    // Both routes come out 1.9 % more compressed than the truth: the field is
    // the registration's own, the same through either preparation.
    for (const RouteResult* r : {&user, &dataset})
        EXPECT_NEAR(r->jacobian / r->truth, 1.0, 0.02);
    removeTree(dir);
}

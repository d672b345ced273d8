// The error (mm) of a voxel displacement field at the vessel branch points of
// a synthetic case, against the phantom's exact motion: a finer score than
// the 300 landmarks, which vorlithscore rounds to the exhale scan's voxels.
// Usage: branch_error CASE SEED HARD field.nii.gz mask.nii.gz
//   the case as vorlithsynth -C, -s and -H made it; the field as
//   vorlithwarp -D writes it without -F (or vorlith's grid); the mask only
//   names the prepared grid. Prints one line: the mean over the branch points
//   at least 4 mm inside a lung, those within 5 mm of a sliding surface and
//   the rest.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dataset/geometry.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "tools/synthcase.h"
#include "volume/grid.h"
#include "volume/interp.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "Usage: %s CASE SEED HARD field.nii.gz mask.nii.gz\n", argv[0]);
        return 2;
    }
    try {
        const int c = atoi(argv[1]);
        requireCopdCase(c);
        const Phantom phantom = copdSynthPhantom(c, strtoull(argv[2], nullptr, 10), atoi(argv[3]) != 0);
        const Image mask = readImage(argv[5]);
        const Grid grid = mask.grid();
        const std::vector<float> field = readDisplacementField(argv[4], grid, argv[5]);
        const int64_t N = grid.voxelCount();
        // Prepared grid -> raw voxels (diagonal maps), raw voxels -> mm.
        float inhale[16], exhale[16], inverse[16], exhaleVoxel[3];
        copdTransforms(c, inhale, exhale, inverse);
        copdVoxelSize(c, 'e', exhaleVoxel);
        const double a = copdSpacing(c), spacing[3] = {a, a, 2.5};
        const float* plane[3] = {fieldPlane(field.data(), fieldPlaneOfAxis(0), N),
                                 fieldPlane(field.data(), fieldPlaneOfAxis(1), N),
                                 fieldPlane(field.data(), fieldPlaneOfAxis(2), N)};
        double sum[2] = {0.0, 0.0};
        long count[2] = {0, 0};
        for (size_t q = 0; q + 2 < phantom.branchPoints.size(); q += 3) {
            const double* mm = &phantom.branchPoints[q];
            if (!phantomInLung(phantom, mm, 4.0))
                continue;
            double f[3];
            for (int r = 0; r < 3; r++)
                f[r] = (mm[r] / spacing[r] - inhale[4 * r + 3]) / inhale[4 * r + r];
            if (f[0] < 0 || f[1] < 0 || f[2] < 0 || f[0] > grid.m - 1 || f[1] > grid.n - 1 || f[2] > grid.o - 1)
                continue;
            double moved[3];
            phantomToExhale(phantom, mm, moved);
            double e2 = 0.0;
            for (int r = 0; r < 3; r++) {
                const double truth = (moved[r] / spacing[r] - exhale[4 * r + 3]) / exhale[4 * r + r];
                const double d = f[r] + sampleTrilinear(plane[r], grid.m, grid.n, grid.o, f[0], f[1], f[2]) - truth;
                e2 += d * exhaleVoxel[r] * d * exhaleVoxel[r];
            }
            char which = 0;
            const int near = phantomSlidingDistance(phantom, mm, &which) < 5.0 ? 1 : 0;
            sum[near] += std::sqrt(e2);
            count[near]++;
        }
        const long all = count[0] + count[1];
        if (all == 0) {
            fprintf(stderr, "No branch point of case %d lies on the grid of %s.\n", c, argv[5]);
            return 1;
        }
        printf("Branch points %ld: mean %.3f mm; near %ld: %.3f mm; far %ld: %.3f mm\n", all,
               (sum[0] + sum[1]) / double(all), count[1], count[1] ? sum[1] / double(count[1]) : 0.0, count[0],
               count[0] ? sum[0] / double(count[0]) : 0.0);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}

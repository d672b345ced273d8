// Loading a correspondence file as the keypoints and displacements of a grid.
#include "correspondence.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>

#include "runtime/memory.h"
#include "io/rawio.h"
#include "tps.h"

// Turns a file of float records into keypoint voxel indices and displacements, then into a dense
// spline field. The loader checks every record before it fills its outputs, so a refused file
// leaves them empty. correspondenceField runs the steps in order: load, allocate the field, fit. A
// bad file or an unsolvable spline is reported through return values and flags, while running out
// of memory for the field or the spline goes to handlers that end the program.
bool loadCorrespondences(const char* path, int m, int n, int o, std::vector<int>& keypoints,
                         std::vector<float>& displacements)
{
    keypoints.clear();
    displacements.clear();
    // Opened at the end so that tellg gives the file's size before anything is read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        printf("Correspondence file %s could not be opened.\n", path);
        return false;
    }
    // Element counts are 32-bit ints: a larger file would be read in part.
    const long long bytes = static_cast<long long>(file.tellg());
    if (bytes / 4 > INT32_MAX) {
        printf("Correspondence file %s holds %lld bytes, more than the 2^31 values this system can index.\n", path,
               bytes);
        return false;
    }
    std::vector<float> values;
    try {
        values = readFile<float>(path);
    } catch (const std::bad_alloc&) {
        printf("Correspondence file %s (%lld bytes) does not fit in memory.\n", path, bytes);
        return false;
    }
    // Integer division drops a partial record: 25 floats give K = 4 and the last float is ignored.
    size_t K = values.size() / 6;
    if (K < 4) {
        printf("Correspondence file %s holds %zu correspondences; at least four are needed.\n", path, K);
        return false;
    }
    const int size[3] = {m, n, o};
    for (size_t p = 0; p < K; p++) {
        const float* record = &values[6 * p];
        for (int c = 0; c < 6; c++)
            if (!std::isfinite(record[c])) {
                printf("Correspondence file %s: record %zu holds a value that is not a finite number.\n", path, p);
                return false;
            }
        // Tested before truncation, since -0.5 would otherwise become voxel 0. With m = 10, 9.9
        // passes and lands in voxel 9, while 10.0 is refused.
        for (int c = 0; c < 3; c++)
            if (!(record[c] >= 0.0f && record[c] < static_cast<float>(size[c]))) {
                printf("Correspondence file %s: record %zu has fixed position (%g, %g, %g), outside the grid of "
                       "%dx%dx%d voxels.\n", path, p, record[0], record[1], record[2], m, n, o);
                return false;
            }
    }
    keypoints.resize(K);
    displacements.resize(3 * K);
    const Grid grid{m, n, o};
    for (size_t p = 0; p < K; p++) {
        const float* record = &values[6 * p];
        int i = static_cast<int>(record[0]), j = static_cast<int>(record[1]), k = static_cast<int>(record[2]);
        // Two records within one voxel get the same index; the spline fit refuses such duplicates
        // and returns false.
        keypoints[p] = int(voxelIndex(i, j, k, grid));
        // Uses the untruncated position: fixed 4.7 and moving 6.2 give voxel 4 but displacement
        // 1.5.
        for (int c = 0; c < 3; c++)
            displacements[3 * p + c] = record[3 + c] - record[c];
    }
    return true;
}

bool fitCorrespondenceField(float* field, const std::vector<float>& displacements, const std::vector<int>& keypoints,
                            int m, int n, int o, const TpsSettings& settings)
{
    try {
        return tpsDenseFieldWith(field, displacements.data(), keypoints, m, n, o, settings);
    } catch (const std::bad_alloc&) {
        // This call must not return, as no value follows it.
        splineOutOfMemory(int(keypoints.size()));
    }
}

CorrespondenceField correspondenceField(const char* path, const Grid& grid, int planesHeld,
                                        const TpsSettings& settings)
{
    CorrespondenceField result;
    std::vector<int> keypoints;
    std::vector<float> displacements;
    if (!loadCorrespondences(path, grid.m, grid.n, grid.o, keypoints, displacements))
        return result;
    // Set before the fit, so a caller can tell an unreadable file (both flags false) from a spline
    // that failed (only solved false).
    result.loaded = true;
    try {
        result.field.resize(fieldPlaneCount * size_t(grid.voxelCount()));
    } catch (const std::bad_alloc&) {
        gridOutOfMemory(grid.m, grid.n, grid.o, planesHeld);
    }
    // Taken after loading and allocation, so the timing covers the fit alone.
    result.fitStart = wallClock();
    result.solved =
        fitCorrespondenceField(result.field.data(), displacements, keypoints, grid.m, grid.n, grid.o, settings);
    return result;
}

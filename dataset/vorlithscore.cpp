// vorlithscore: the target registration error of a correspondence file (or of
// the field vorlithwarp -D made from it) on a lung CT case's landmarks (mean,
// median and maximum in mm).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cli/cli.h"
#include "spline/correspondence.h"
#include "runtime/fail.h"
#include "geometry.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "io/output.h"
#include "landmarks.h"
#include "runtime/memory.h"
#include "scoreoptions.h"
#include "runtime/timer.h"
#include "volume/interp.h"

namespace {

[[noreturn]] void refuseInput(const std::string& message)
{
    throw ProgramError(message + " Exiting.\n", 1);
}

// Both landmark files hold the case's landmarks; otherwise the run ends with
// the messages the comparison would give, the unreadable files named on
// standard error.
void requireCompleteLandmarks(const ScoreOptions& p)
{
    const int L = copdLandmarkCount;
    std::vector<float> planes(3 * L);
    int read[2];
    std::string unreadable;
    for (int s = 0; s < 2; s++) {
        const std::string path = landmarkName(p.folder.c_str(), p.caseNumber, "ie"[s]);
        read[s] = readLandmarks(path, planes.data()) / 3;
        if (access(path.c_str(), R_OK) != 0)
            unreadable += path + ": " + strerror(errno) + "\n";
    }
    if (read[0] < L || read[1] < L)
        throw ProgramError(formatted("Error in landmark file, only %d+%d locations founds\n", read[0], read[1]) +
                               "No TRE for case#" + std::to_string(p.caseNumber) + ": the landmark files in " +
                               p.folder + " are incomplete. Exiting.\n",
                           1, unreadable);
}

// Writes one line per landmark to path: index (from 1), the inhale and
// exhale landmarks and the predicted exhale voxel they were compared at, in
// raw scan voxels counted from 1 as the landmark files count, and the
// distance in mm. The predicted voxels follow copdDistance's steps: the
// field sampled at the inhale landmark in the prepared grid, the moved point
// carried into the exhale scan and rounded.
bool writeLandmarkErrors(const char* path, const char* folder, int caseNumber, const float* field, int m, int n, int o,
                         const std::vector<float>& distances)
{
    const int L = copdLandmarkCount;
    const int64_t N = int64_t(m) * n * o;
    std::vector<float> inhale(3 * L, 0.0f), exhale(3 * L, 0.0f);
    readLandmarks(landmarkName(folder, caseNumber, 'i'), inhale.data());
    readLandmarks(landmarkName(folder, caseNumber, 'e'), exhale.data());
    float inhaleTransform[16], exhaleTransform[16], inverseInhale[16];
    copdTransforms(caseNumber, inhaleTransform, exhaleTransform, inverseInhale);
    std::vector<float> p(3 * L), d(3 * L), q(3 * L), r(3 * L);
    homogMult(p.data(), inverseInhale, inhale.data(), L);
    const float *px = p.data(), *py = p.data() + L, *pz = p.data() + 2 * L;
    interp3(d.data(), fieldPlane(field, fieldPlaneV, N), py, px, pz, L, 1, 1, m, n, o, false);
    interp3(d.data() + L, fieldPlane(field, fieldPlaneU, N), py, px, pz, L, 1, 1, m, n, o, false);
    interp3(d.data() + 2 * L, fieldPlane(field, fieldPlaneW, N), py, px, pz, L, 1, 1, m, n, o, false);
    for (int j = 0; j < 3 * L; j++)
        q[j] = p[j] + d[j];
    homogMult(r.data(), exhaleTransform, q.data(), L);

    std::string text = "index,inhale_i,inhale_j,inhale_k,exhale_i,exhale_j,exhale_k,predicted_i,predicted_j,"
                       "predicted_k,error_mm\n";
    for (int j = 0; j < L; j++) {
        char line[256];
        snprintf(line, sizeof(line), "%d,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6f\n", j + 1,
                 double(inhale[j]) + 1, double(inhale[L + j]) + 1, double(inhale[2 * L + j]) + 1,
                 double(exhale[j]) + 1, double(exhale[L + j]) + 1, double(exhale[2 * L + j]) + 1,
                 double(std::round(r[j])) + 1, double(std::round(r[L + j])) + 1,
                 double(std::round(r[2 * L + j])) + 1, double(distances[size_t(j)]));
        text += line;
    }
    return writeFileAtomically(path, {{text.data(), text.size()}}, false);
}

// The dense field of the correspondence file, solved here and timed, or as
// vorlithwarp -D wrote it (no spline to solve).
std::vector<float> denseField(const ScoreOptions& p, const Grid& grid)
{
    if (!p.fieldPath.empty())
        return readDisplacementField(p.fieldPath, grid, "the fixed volume " + p.fixedPath);
    CorrespondenceField dense = correspondenceField(p.correspondencePath.c_str(), grid, fieldPlaneCount);
    if (!dense.loaded)
        throw ProgramError("", 1);  // the loading printed why
    printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(dense.fitStart));
    if (!dense.solved)
        refuseInput(std::string("No dense field follows from ") + p.correspondencePath + ".");
    return std::move(dense.field);
}

int run(int argc, char** argv)
{
    ScoreOptions p = vorlithscore::parseArguments(argc, argv);
    const Grid grid = readImage(p.fixedPath).grid();  // only the grid is needed
    const int m = grid.m, n = grid.n, o = grid.o;
    if (m < 3 || n < 3 || o < 3)
        refuseInput(std::string("The fixed volume ") + p.fixedPath + " is " + std::to_string(m) + "x" +
                    std::to_string(n) + "x" + std::to_string(o) + "; the dense field needs at least 3 voxels per axis.");
    // The landmarks are compared after the dense field: they and the error
    // file's folder are checked before it is made.
    requireCompleteLandmarks(p);
    if (!p.errorsPath.empty())
        requireWritableOutput(p.errorsPath, 'o', "per-landmark error file");
    const std::vector<float> dense = denseField(p, grid);

    const int64_t N = grid.voxelCount();
    const float* field = dense.data();
    std::vector<float> distances(copdLandmarkCount);
    float mean = copdDistance(p.folder.c_str(), distances.data(), fieldPlane(field, fieldPlaneU, N),
                              fieldPlane(field, fieldPlaneV, N), fieldPlane(field, fieldPlaneW, N), m, n, o,
                              p.caseNumber);
    if (std::isnan(mean))
        refuseInput(std::string("No TRE for case#") + std::to_string(p.caseNumber) + ": the landmark files in " +
                    p.folder + " are incomplete.");
    std::vector<float> sorted = distances;
    std::nth_element(sorted.begin(), sorted.begin() + 150, sorted.end());
    float median = sorted[150];
    float maximum = *std::max_element(distances.begin(), distances.end());
    if (!p.errorsPath.empty() &&
        !writeLandmarkErrors(p.errorsPath.c_str(), p.folder.c_str(), p.caseNumber, field, m, n, o, distances))
        return 1;
    printf("Average TRE for case#%d: %4.3f mm, median: %4.3f mm, maximum: %4.3f mm\n", p.caseNumber, mean, median,
           maximum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }

// vorlithscore: the target registration error of a correspondence file on a
// lung CT case's landmarks (mean, median and maximum in mm).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "geometry.h"
#include "image.h"
#include "landmarks.h"
#include "rawio.h"
#include "timer.h"
#include "tps.h"

namespace {

struct ScoreOptions {
    char folder[200] = "";
    int caseNumber = 1;
    char fixedPath[200] = "";
    char correspondencePath[200] = "";
};

const std::string rule(77, '=');

ScoreOptions parseArguments(int argc, char** argv)
{
    ScoreOptions p;
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithscore -f landmark_folder -C casenum -F fixed.nii.gz -O output.dat",
        rule,
    };
    auto name = [](char* buffer) { return [buffer](const char* v) { strcpy(buffer, v); }; };
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume", name(p.fixedPath)},
        {'O', true, true, "correspondence file", name(p.correspondencePath)},
        {'f', true, true, "folder of the landmark files", name(p.folder)},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = atoi(v); }},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4);
    if (!copdCaseValid(p.caseNumber))
        refuseOption("Invalid case number " + std::to_string(p.caseNumber) + " for -C: the dataset has cases 1 to " +
                     std::to_string(copdCases) + ".");
    return p;
}

[[noreturn]] void refuseInput(const std::string& message)
{
    printf("%s Exiting.\n", message.c_str());
    fflush(stdout);
    exit(1);
}

// The keypoint list and interleaved keypoint displacements of the file's whole
// records, on the fixed volume's m x n x o grid.
void buildKeypoints(const std::vector<float>& records, const char* path, int m, int n, int o,
                    std::vector<int>& keypoints, std::vector<float>& displacements)
{
    const size_t K = records.size() / 6;
    keypoints.resize(K);
    displacements.resize(3 * K);
    for (size_t p = 0; p < K; p++) {
        const float* r = &records[6 * p];
        for (int e = 0; e < 6; e++)
            if (!std::isfinite(r[e]))
                refuseInput(std::string("Correspondence file ") + path + " holds a value that is not finite in record " +
                            std::to_string(p) + ".");
        // Fixed positions outside the grid would decode to some other voxel.
        if (!(r[0] > -1.0f && r[0] < m && r[1] > -1.0f && r[1] < n && r[2] > -1.0f && r[2] < o))
            refuseInput(std::string("Correspondence file ") + path + " record " + std::to_string(p) +
                        " has its fixed position outside the " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                        std::to_string(o) + " fixed volume.");
        const int i = static_cast<int>(r[0]), j = static_cast<int>(r[1]), k = static_cast<int>(r[2]);
        keypoints[p] = i + m * j + m * n * k;
        displacements[3 * p] = r[3] - r[0];
        displacements[3 * p + 1] = r[4] - r[1];
        displacements[3 * p + 2] = r[5] - r[2];
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ScoreOptions p = parseArguments(argc, argv);
    std::vector<float> records = readFile<float>(p.correspondencePath);
    if (records.size() / 6 < 4)
        refuseInput(std::string("Correspondence file ") + p.correspondencePath + " is missing or holds " +
                    std::to_string(records.size() / 6) + " correspondences; the dense field needs at least 4.");
    Image fixed = readImage(p.fixedPath);
    const int m = fixed.m, n = fixed.n, o = fixed.o;
    delete[] fixed.data;  // only the grid is needed
    if (m < 3 || n < 3 || o < 3)
        refuseInput(std::string("The fixed volume ") + p.fixedPath + " is " + std::to_string(m) + "x" +
                    std::to_string(n) + "x" + std::to_string(o) + "; the dense field needs at least 3 voxels per axis.");
    std::vector<int> keypoints;
    std::vector<float> displacements;
    buildKeypoints(records, p.correspondencePath, m, n, o, keypoints, displacements);

    const size_t N = size_t(m) * n * o;
    std::vector<float> field(3 * N);
    timeval start = wallClock();
    bool solved = tpsDenseField(field.data(), displacements.data(), keypoints, m, n, o);
    printf("Time for dense TPS interpolation %4.2f secs.\n", secondsSince(start));
    if (!solved)
        refuseInput(std::string("No dense field follows from ") + p.correspondencePath + ".");

    std::vector<float> distances(copdLandmarkCount);
    float mean = copdDistance(p.folder, distances.data(), field.data(), field.data() + N, field.data() + 2 * N, m, n,
                              o, p.caseNumber);
    if (std::isnan(mean))
        refuseInput(std::string("No TRE for case#") + std::to_string(p.caseNumber) + ": the landmark files in " +
                    p.folder + " are incomplete.");
    std::vector<float> sorted = distances;
    std::nth_element(sorted.begin(), sorted.begin() + 150, sorted.end());
    float median = sorted[150];
    float maximum = *std::max_element(distances.begin(), distances.end());
    printf("Average TRE for case#%d: %4.3f mm, median: %4.3f mm, maximum: %4.3f mm\n", p.caseNumber, mean, median,
           maximum);
    return 0;
}

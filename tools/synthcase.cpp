// Synthetic lung CT cases: layout from the case geometry, landmarks, files.
#include "synthcase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dataset/geometry.h"
#include "io/image.h"
#include "io/rawio.h"

namespace {

const int landmarkCount = 300;

bool insideBox(const int* v, const float* box)
{
    for (int c = 0; c < 3; c++)
        if (v[c] < box[c] || v[c] > box[3 + c])
            return false;
    return true;
}

void rawSpacing(int caseNumber, double* spacing)
{
    spacing[0] = spacing[1] = copdSpacing(caseNumber);
    spacing[2] = copdSliceSpacing;
}

// Writes text through the atomic writer so a failed run leaves nothing.
bool writeText(const std::string& path, const std::string& text)
{
    return writeFileAtomically(path, {{text.data(), text.size()}}, false);
}

}  // namespace

PhantomLayout copdSynthLayout(int caseNumber)
{
    const float* b = copdCropBoxes(caseNumber);
    double s[3];
    rawSpacing(caseNumber, s);
    PhantomLayout layout;
    for (int c = 0; c < 3; c++) {
        layout.inhaleBox.lo[c] = (b[c] - 1.0) * s[c];
        layout.inhaleBox.hi[c] = (b[3 + c] - 1.0) * s[c];
        layout.exhaleBox.lo[c] = (b[6 + c] - 1.0) * s[c];
        layout.exhaleBox.hi[c] = (b[9 + c] - 1.0) * s[c];
    }
    return layout;
}

Phantom copdSynthPhantom(int caseNumber, uint64_t seed, bool hard)
{
    // Each case draws its own anatomy and motion from the seed.
    return makePhantom(copdSynthLayout(caseNumber), seed * 0x9E3779B97F4A7C15ull + uint64_t(caseNumber), hard);
}

std::string slidingTable(const Phantom& phantom, const std::vector<double>& inhale)
{
    std::string text = "landmark,distance_mm,surface\n";
    for (size_t p = 0; p + 2 < inhale.size(); p += 3) {
        char which = '-';
        double d = phantomSlidingDistance(phantom, &inhale[p], &which);
        char line[80];
        snprintf(line, sizeof(line), "%d,%.3f,%c\n", int(p / 3) + 1, d, which);
        text += line;
    }
    return text;
}

int copdSynthSlices(int caseNumber)
{
    const float* b = copdCropBoxes(caseNumber);
    return int(std::max(b[5], b[11])) + 4;
}

void copdSynthLandmarks(const Phantom& phantom, int caseNumber, int count, std::vector<int>& inhale,
                        std::vector<int>& exhale)
{
    double s[3];
    rawSpacing(caseNumber, s);
    const float* boxes = copdCropBoxes(caseNumber);
    // Prefer well spread points; relax the spacing until there are enough.
    const double spacings[] = {12, 10, 8, 6, 4, 2, 0};
    for (double spacing : spacings) {
        inhale.clear();
        exhale.clear();
        std::vector<double> candidates = phantomLandmarkCandidates(phantom, 4.0, spacing);
        PhantomRandom jitter(phantom.seed ^ 0x6A09E667F3BCC908ull);
        for (size_t p = 0; p + 2 < candidates.size() && int(inhale.size()) < 3 * count; p += 3) {
            int vi[3], ve[3];
            double pi[3], pe[3];
            for (int c = 0; c < 3; c++) {
                double at = candidates[p + c] + (phantom.hard ? jitter.range(-1.0, 1.0) : 0.0);
                vi[c] = int(std::lround(at / s[c])) + 1;
                pi[c] = (vi[c] - 1) * s[c];
            }
            phantomToExhale(phantom, pi, pe);
            for (int c = 0; c < 3; c++)
                ve[c] = int(std::lround(pe[c] / s[c])) + 1;
            if (!insideBox(vi, boxes) || !insideBox(ve, boxes + 6))
                continue;
            inhale.insert(inhale.end(), vi, vi + 3);
            exhale.insert(exhale.end(), ve, ve + 3);
        }
        if (int(inhale.size()) >= 3 * count)
            return;
    }
}

bool writeSynthCase(const std::string& folder, int caseNumber, uint64_t seed, int threads, bool hard)
{
    Phantom phantom = copdSynthPhantom(caseNumber, seed, hard);
    std::vector<int> inhale, exhale;
    copdSynthLandmarks(phantom, caseNumber, landmarkCount, inhale, exhale);
    if (int(inhale.size()) < 3 * landmarkCount) {
        printf("Only %d landmarks could be placed in case %d.\n", int(inhale.size() / 3), caseNumber);
        return false;
    }
    PhantomGrid grid;
    grid.m = 512, grid.n = 512, grid.o = copdSynthSlices(caseNumber);
    rawSpacing(caseNumber, grid.spacing);
    const int slab = 8;
    std::vector<float> slices(size_t(grid.m) * grid.n * slab);
    std::vector<int16_t> raw(size_t(grid.m) * grid.n * grid.o);
    char name[400];
    for (char letter : {'i', 'e'}) {
        for (int k0 = 0; k0 < grid.o; k0 += slab) {
            int count = std::min(slab, grid.o - k0);
            renderPhantom(phantom, grid, letter == 'e', k0, count, slices.data(), threads);
            int16_t* target = raw.data() + size_t(k0) * grid.m * grid.n;
            for (size_t v = 0; v < size_t(grid.m) * grid.n * count; v++) {
                // Stored as HU + 1024; nothing below -1024 HU.
                long value = std::lround(slices[v]) + 1024;
                target[v] = int16_t(std::min(32767L, std::max(0L, value)));
            }
        }
        snprintf(name, sizeof(name), "%s/copd%d_%cBHCT.img", folder.c_str(), caseNumber, letter);
        if (!writeOutput(raw.data(), name, int(raw.size())))
            return false;
        const std::vector<int>& points = letter == 'i' ? inhale : exhale;
        std::string text;
        for (int p = 0; p < landmarkCount; p++)
            text += std::to_string(points[3 * p]) + "\t" + std::to_string(points[3 * p + 1]) + "\t" +
                    std::to_string(points[3 * p + 2]) + "\n";
        snprintf(name, sizeof(name), "%s/copd%d_300_%cBH_xyz_r1.txt", folder.c_str(), caseNumber, letter);
        if (!writeText(name, text))
            return false;
    }
    if (hard) {
        std::vector<double> at;
        for (int p = 0; p < 3 * landmarkCount; p++)
            at.push_back((inhale[size_t(p)] - 1) * grid.spacing[p % 3]);
        snprintf(name, sizeof(name), "%s/copd%d_300_sliding.csv", folder.c_str(), caseNumber);
        if (!writeText(name, slidingTable(phantom, at)))
            return false;
    }
    return true;
}

PhantomGrid copdSynthPairGrid(int caseNumber, double voxelSize, double scale)
{
    PhantomLayout layout = copdSynthLayout(caseNumber);
    PhantomGrid grid;
    int* sizes[3] = {&grid.m, &grid.n, &grid.o};
    for (int c = 0; c < 3; c++) {
        grid.origin[c] = layout.inhaleBox.lo[c] * scale;
        grid.spacing[c] = voxelSize;
        *sizes[c] = int(std::floor((layout.inhaleBox.hi[c] - layout.inhaleBox.lo[c]) * scale / voxelSize)) + 1;
    }
    grid.scale = scale;
    return grid;
}

bool writeSynthPair(const std::string& prefix, int caseNumber, uint64_t seed, double voxelSize, double scale,
                    int threads, bool hard)
{
    Phantom phantom = copdSynthPhantom(caseNumber, seed, hard);
    PhantomGrid grid = copdSynthPairGrid(caseNumber, voxelSize, scale);
    std::vector<double> candidates;
    for (double spacing : {12.0, 8.0, 4.0, 0.0}) {
        candidates = phantomLandmarkCandidates(phantom, 4.0, spacing);
        if (candidates.size() >= 3 * landmarkCount)
            break;
    }
    // Fixed positions on whole voxels of the grid, moving positions exact.
    std::vector<float> truth;
    std::vector<double> landmarks;  // inhale mm of the phantom
    std::string text;
    for (size_t p = 0; p + 2 < candidates.size() && truth.size() < 6 * size_t(landmarkCount); p += 3) {
        double fixed[3], inhale[3], exhale[3], moving[3];
        bool inside = true;
        for (int c = 0; c < 3; c++) {
            fixed[c] = std::round((candidates[p + c] * scale - grid.origin[c]) / grid.spacing[c]);
            inhale[c] = (grid.origin[c] + fixed[c] * grid.spacing[c]) / scale;
        }
        phantomToExhale(phantom, inhale, exhale);
        const int sizes[3] = {grid.m, grid.n, grid.o};
        for (int c = 0; c < 3; c++) {
            moving[c] = (exhale[c] * scale - grid.origin[c]) / grid.spacing[c];
            inside = inside && fixed[c] >= 0 && fixed[c] <= sizes[c] - 1 && moving[c] >= 0 &&
                     moving[c] <= sizes[c] - 1;
        }
        if (!inside)
            continue;
        char line[160];
        snprintf(line, sizeof(line), "%.0f %.0f %.0f %.4f %.4f %.4f\n", fixed[0], fixed[1], fixed[2], moving[0],
                 moving[1], moving[2]);
        text += line;
        truth.insert(truth.end(), {float(fixed[0]), float(fixed[1]), float(fixed[2]), float(moving[0]),
                                   float(moving[1]), float(moving[2])});
        landmarks.insert(landmarks.end(), inhale, inhale + 3);
    }
    Image image(Grid{grid.m, grid.n, grid.o});
    const std::vector<float> voxelSizes(3, float(voxelSize));
    for (bool exhale : {false, true}) {
        renderPhantom(phantom, grid, exhale, 0, grid.o, image.data.data(), threads);
        for (float& v : image.data)
            v = std::max(v, -1024.0f);
        if (!writeImage(prefix + (exhale ? "_moving.nii.gz" : "_fixed.nii.gz"), image, voxelSizes))
            return false;
    }
    return writeOutput(truth.data(), prefix + "_truth.dat", int(truth.size())) &&
           writeText(prefix + "_truth.txt", text) &&
           (!hard || writeText(prefix + "_sliding.csv", slidingTable(phantom, landmarks)));
}

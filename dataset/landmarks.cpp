// Reading the dataset's landmark files and the target registration error.
#include "landmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

#include "geometry.h"
#include "volume/interp.h"

// Scores a displacement field by how far it carries the inhale landmarks from their exhale
// partners. copdDistance loads both files through readLandmarks, maps the inhale points onto the
// prepared grid, samples the field there, adds the displacement and maps the sum into exhale raw
// voxels. Points stay in three planes of 300 values throughout, the layout homogMult works on. A
// short file does not stop the run but turns the mean into NaN.
std::string landmarkName(const char* folder, int caseNumber, char letter)
{
    char tail[64];
    snprintf(tail, sizeof(tail), "/copd%d_300_%cBH_xyz_r1.txt", caseNumber, letter);
    return std::string(folder) + tail;
}

int readLandmarks(const std::string& path, float* planes)
{
    std::ifstream file(path);
    int count = 0;
    float value;
    while (count < 3 * copdLandmarkCount && file >> value) {
        // Subtracting 1 turns positions counted from 1 into positions from 0. The eighth number
        // has count 7, so it is the second coordinate of landmark 2 and goes to slot 302.
        planes[(count % 3) * copdLandmarkCount + count / 3] = value - 1.0f;
        count++;
    }
    return count;
}

float copdDistance(const char* folder, float* distances, const float* u, const float* v, const float* w, int m, int n,
                   int o, int caseNumber)
{
    const int L = copdLandmarkCount;
    // Zero filling gives unread landmarks defined coordinates, since all 300 pass through the
    // matrices and the interpolation before the missing ones are set aside.
    std::vector<float> inhale(3 * L, 0.0f), exhale(3 * L, 0.0f);
    // Whole landmarks only: 899 numbers count as 299.
    int inhaleRead = readLandmarks(landmarkName(folder, caseNumber, 'i'), inhale.data()) / 3;
    int exhaleRead = readLandmarks(landmarkName(folder, caseNumber, 'e'), exhale.data()) / 3;
    if (inhaleRead < L || exhaleRead < L)
        printf("Error in landmark file, only %d+%d locations founds\n", inhaleRead, exhaleRead);

    float inhaleTransform[16], exhaleTransform[16], inverseInhale[16];
    copdTransforms(caseNumber, inhaleTransform, exhaleTransform, inverseInhale);
    const float a = copdSpacing(caseNumber);

    // Landmark positions in the prepared grid, then the field sampled there.
    std::vector<float> p(3 * L);
    homogMult(p.data(), inverseInhale, inhale.data(), L);
    const float* px = p.data();
    const float* py = p.data() + L;
    const float* pz = p.data() + 2 * L;
    std::vector<float> du(L), dv(L), dw(L);
    interp3(dv.data(), v, py, px, pz, L, 1, 1, m, n, o, false);
    interp3(du.data(), u, py, px, pz, L, 1, 1, m, n, o, false);
    interp3(dw.data(), w, py, px, pz, L, 1, 1, m, n, o, false);

    std::vector<float> q(3 * L), r(3 * L);
    for (int j = 0; j < L; j++) {
        // The v plane moves the first coordinate and u the second, matching the py, px order of
        // the sampling calls. Exchanging them would bend every landmark the wrong way.
        q[j] = px[j] + dv[j];
        q[L + j] = py[j] + du[j];
        q[2 * L + j] = pz[j] + dw[j];
    }
    homogMult(r.data(), exhaleTransform, q.data(), L);

    // A landmark needs both partners, so with 300 and 250 read, entries from 250 on become NaN.
    const int complete = std::min(inhaleRead, exhaleRead);
    const float missing = std::numeric_limits<float>::quiet_NaN();
    float total = 0.0f;
    for (int j = 0; j < L; j++) {
        if (j >= complete) {
            distances[j] = missing;
            continue;
        }
        // Compared as whole raw voxels, then scaled to millimetres: 100.4 against 98 at spacing
        // 0.625 gives 2 * 0.625 = 1.25.
        const float ex = (std::round(r[j]) - exhale[j]) * a;
        const float ey = (std::round(r[L + j]) - exhale[L + j]) * a;
        const float ez = (std::round(r[2 * L + j]) - exhale[2 * L + j]) * copdSliceSpacing;
        float sum = 0.0f;
        // Squares are formed in double and the sum returns to float after each term; regrouping
        // can change the last digits.
        sum = static_cast<float>(sum + double(ex) * double(ex));
        sum = static_cast<float>(sum + double(ey) * double(ey));
        sum = static_cast<float>(sum + double(ez) * double(ez));
        distances[j] = std::sqrt(sum);
        total += distances[j];
    }
    // The total now lacks some landmarks, so dividing by 300 would understate the error.
    if (complete < L)
        return missing;
    return total / float(L);
}
